// SPDX-License-Identifier: GPL-3.0-or-later
#include "views/ie_view.h"

#include <QEnterEvent>
#include <QPainter>

namespace tavrelo {

TIEView::TIEView(QWidget* parent) : QWidget(parent) {
  // Every pixel is painted by the view itself: no background erase, no flicker.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAutoFillBackground(false);
}

// BorderChanged runs before update so a subclass can redo its layout for the new border width
// before the repaint (TImageView re-clamps its scroll offset there).
void TIEView::SetBorderStyle(TIEBorderStyle s) {
  borderStyle_ = s;
  BorderChanged();
  update();
}

void TIEView::SetCtl3D(bool v) {
  ctl3D_ = v;
  BorderChanged();
  update();
}

// The 3-D look takes two pixels because it draws two rings of lines; a plain border is a single
// one-pixel line.
int TIEView::BorderWidth() const {
  if (borderStyle_ == bsNone) return 0;
  return ctl3D_ ? 2 : 1;
}

QRect TIEView::ClientFrame() const {
  const int b = BorderWidth();
  return rect().adjusted(b, b, -b, -b);
}

void TIEView::PaintBorder(QPainter& p) {
  const int b = BorderWidth();
  if (b == 0) return;
  const QRect r = rect();
  if (b == 1) {
    p.setPen(palette().color(QPalette::WindowText));
    // Shrunk by one because a one-pixel pen's drawRect covers width + 1 pixels; for a 100 x 50
    // widget the outline runs over x 0..99 and y 0..49.
    p.drawRect(r.adjusted(0, 0, -1, -1));
    return;
  }
  // Sunken client edge: dark at the top left, light at the bottom right.
  const QColor dark = palette().color(QPalette::Dark), shadow = palette().color(QPalette::Shadow);
  const QColor light = palette().color(QPalette::Light), mid = palette().color(QPalette::Midlight);
  p.setPen(dark);
  // The dark and shadow lines on the top and left stop short so the light lines drawn next own the
  // bottom-right corners.
  p.drawLine(r.left(), r.top(), r.right() - 1, r.top());
  p.drawLine(r.left(), r.top(), r.left(), r.bottom() - 1);
  p.setPen(shadow);
  p.drawLine(r.left() + 1, r.top() + 1, r.right() - 2, r.top() + 1);
  p.drawLine(r.left() + 1, r.top() + 1, r.left() + 1, r.bottom() - 2);
  p.setPen(light);
  p.drawLine(r.left(), r.bottom(), r.right(), r.bottom());
  p.drawLine(r.right(), r.top(), r.right(), r.bottom());
  p.setPen(mid);
  p.drawLine(r.left() + 1, r.bottom() - 1, r.right() - 1, r.bottom() - 1);
  p.drawLine(r.right() - 1, r.top() + 1, r.right() - 1, r.bottom() - 1);
}

// The base handler runs first, then the optional callback gets the view.
void TIEView::enterEvent(QEnterEvent* e) {
  QWidget::enterEvent(e);
  if (OnMouseEnter) OnMouseEnter(*this);
}

void TIEView::leaveEvent(QEvent* e) {
  QWidget::leaveEvent(e);
  if (OnMouseLeave) OnMouseLeave(*this);
}

}  // namespace tavrelo
