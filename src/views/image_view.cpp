// SPDX-License-Identifier: GPL-3.0-or-later
#include "views/image_view.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/bitmap.h"
#include "mview/thumb_grid.h"
#include "views/thumb_view.h"

namespace tavrelo {

// A non-positive size gives 1 x 1, and a picture that already fits comes back unchanged. The box
// sides are clamped to at least 1, so a client area smaller than the frame margin never passes a
// zero or negative box to FitSize.
QSize FitShrink(int w, int h, int boxW, int boxH) {
  if (w <= 0 || h <= 0) return {1, 1};
  if (w <= boxW && h <= boxH) return {w, h};
  int fw = 1, fh = 1;
  TThumbGrid::FitSize(w, h, std::max(boxW, 1), std::max(boxH, 1), fw, fh);
  return {fw, fh};
}

// An empty source or a non-positive target size gives a null QImage. Other pixel types are
// converted in a local copy, with the alpha plane copied over explicitly, so the caller's bitmap
// keeps its type.
QImage ResampledQImage(TIEBitmap& source, int w, int h, TResampleFilter filter) {
  if (!source.HasPixels() || w <= 0 || h <= 0) return {};
  TIEBitmap work;
  TIEBitmap* src = &source;
  // The kernel filters read 24-bit pixels only.
  if (source.PixelType() != ie24bgr) {
    work.CopyFrom(source);
    if (source.HasAlphaPlane()) work.AlphaPlane()->CopyFrom(*source.AlphaPlane());
    work.SetPixelType(ie24bgr);
    src = &work;
  }
  TIEBitmap dest;
  dest.AllocatePixels(w, h, ie24bgr);
  // A 24-bit source with alpha gets its fully transparent pixels greyed in place by ResampleInto,
  // so `source` itself can change.
  ResampleInto(*src, dest, filter);
  return ToQImage(dest, true);
}

// The picture is converted to 32 bits so every scan line reads as QRgb, then copied channel by
// channel into a BGR bitmap, with alpha going to its alpha plane when there is one.
QImage ResampledQImage(const QImage& source, int w, int h, TResampleFilter filter) {
  if (source.isNull()) return {};
  const bool alpha = source.hasAlphaChannel();
  const QImage rgb = source.convertToFormat(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  TIEBitmap b;
  b.AllocatePixels(rgb.width(), rgb.height(), ie24bgr);
  TIEBitmap* a = alpha ? b.AlphaPlane() : nullptr;
  for (int y = 0; y < rgb.height(); ++y) {
    const auto* s = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
    uint8_t* d = b.RowPointer(y);
    for (int x = 0; x < rgb.width(); ++x) {
      // Stored as blue, green, red to match the ie24bgr layout.
      d[3 * x] = uint8_t(qBlue(s[x]));
      d[3 * x + 1] = uint8_t(qGreen(s[x]));
      d[3 * x + 2] = uint8_t(qRed(s[x]));
    }
    if (a) {
      uint8_t* ar = a->RowPointer(y);
      for (int x = 0; x < rgb.width(); ++x) ar[x] = uint8_t(qAlpha(s[x]));
    }
  }
  // The bitmap is already ie24bgr, so the other overload resamples it without a conversion copy.
  return ResampledQImage(b, w, h, filter);
}

TImageView::TImageView(QWidget* parent) : TIEView(parent) { setMinimumSize(16, 16); }

void TImageView::SetPicture(const QImage& picture, const QImage& fitted) {
  picture_ = picture;
  fitted_ = fitted;
  scroll_ = {};
  Changed();
}

void TImageView::Clear() {
  picture_ = QImage();
  fitted_ = QImage();
  scroll_ = {};
  update();
}

void TImageView::SetZoomFit() {
  fit_ = true;
  Changed();
}

void TImageView::SetZoomPercent(int percent) {
  fit_ = false;
  // Clamped to 1 so ShownSize and the divisor k in paintEvent never become zero.
  percent_ = std::max(percent, 1);
  Changed();
}

double TImageView::Zoom() const {
  if (!fit_) return percent_;
  if (picture_.isNull()) return 100;
  // For the fit zoom: an 800-pixel-wide picture shown 200 wide gives 25.
  return 100.0 * ShownSize().width() / picture_.width();
}

void TImageView::SetZoomFilter(TResampleFilter f) {
  if (f == filter_) return;
  filter_ = f;
  // Dropping the cached copy makes FittedPicture rebuild it with the new filter at the next paint.
  fitted_ = QImage();
  update();
}

void TImageView::SetFrameStyle(TImageFrameStyle s) {
  frameStyle_ = s;
  update();
}

QSize TImageView::ShownSize() const {
  if (picture_.isNull()) return {0, 0};
  const QRect c = ClientFrame();
  // Room for the frame (and its shadow) around a fitted picture.
  const int margin = frameStyle_ == ifsNone ? 0 : (frameStyle_ == ifsFrame ? 2 : 6);
  if (fit_) return FitShrink(picture_.width(), picture_.height(), c.width() - margin, c.height() - margin);
  // For example, 640 x 480 at 150 % gives 960 x 720; each side is at least 1.
  return {std::max(1, int(std::lround(picture_.width() * percent_ / 100.0))),
          std::max(1, int(std::lround(picture_.height() * percent_ / 100.0)))};
}

QRect TImageView::PictureRect() const {
  const QSize s = ShownSize();
  const QRect c = ClientFrame();
  // A picture smaller than the client area is centred; a larger one scrolls.
  const int x = s.width() <= c.width() ? c.left() + (c.width() - s.width()) / 2 : c.left() - scroll_.x();
  const int y = s.height() <= c.height() ? c.top() + (c.height() - s.height()) / 2 : c.top() - scroll_.y();
  return {QPoint(x, y), s};
}

void TImageView::SetScrollPosition(QPoint p) {
  const QSize s = ShownSize();
  const QRect c = ClientFrame();
  // Shown 1000 wide in a 400-wide client area allows x from 0 to 600; a picture that fits gets 0.
  p.setX(std::clamp(p.x(), 0, std::max(0, s.width() - c.width())));
  p.setY(std::clamp(p.y(), 0, std::max(0, s.height() - c.height())));
  if (p == scroll_) return;
  scroll_ = p;
  update();
}

void TImageView::Changed() {
  // Re-clamps the current offset against the new shown size; update repaints even when the offset
  // is unchanged.
  SetScrollPosition(scroll_);
  update();
}

const QImage& TImageView::FittedPicture() {
  const QSize s = ShownSize();
  // fitted_ is rebuilt only when its size differs from the shown size, so a matching copy from
  // SetPicture is reused, while a resize makes a new one.
  if (s == picture_.size()) return picture_;
  if (fitted_.size() != s) fitted_ = ResampledQImage(picture_, s.width(), s.height(), filter_);
  return fitted_;
}

void TImageView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect c = ClientFrame();
  // The client area is painted white every time because the view paints opaquely and nothing
  // erases the background.
  p.fillRect(c, Qt::white);
  if (!picture_.isNull()) {
    p.setClipRect(c);
    const QRect r = PictureRect();
    // Drawn before the picture, so only the strip offset by 4 shows at the right and bottom.
    if (frameStyle_ == ifsFrameShadow) p.fillRect(r.translated(4, 4), QColor(128, 128, 128));
    if (fit_) {
      p.drawImage(r.topLeft(), FittedPicture());
    } else {
      // Only the visible part is scaled: large zooms of large pictures stay cheap.
      const QRect visible = r.intersected(c);
      // Visible pixels map back to the source by dividing by k: at 200 % with r.left 100 left of
      // visible.left, the source starts at x 50.
      const double k = percent_ / 100.0;
      const QRectF from((visible.left() - r.left()) / k, (visible.top() - r.top()) / k, visible.width() / k,
                        visible.height() / k);
      // Smoothing only when shrinking; enlargements show sharp pixels.
      p.setRenderHint(QPainter::SmoothPixmapTransform, percent_ < 100);
      p.drawImage(QRectF(visible), picture_, from);
    }
    if (frameStyle_ != ifsNone) {
      p.setPen(QColor(64, 64, 64));
      p.setBrush(Qt::NoBrush);
      // drawRect of this rectangle covers one pixel outside the picture on every side.
      p.drawRect(r.adjusted(-1, -1, 0, 0));
    }
    p.setClipping(false);
  }
  PaintBorder(p);
}

void TImageView::resizeEvent(QResizeEvent* e) {
  TIEView::resizeEvent(e);
  Changed();
}

void TImageView::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  dragging_ = true;
  dragFrom_ = e->position().toPoint();
  // Moves are computed from the press point and the scroll offset at the press, not step by step.
  dragScroll_ = scroll_;
}

void TImageView::mouseMoveEvent(QMouseEvent* e) {
  if (!dragging_) return;
  // Dragging 30 pixels right from an offset of (100, 0) gives (70, 0), then clamped, so the
  // picture follows the pointer.
  SetScrollPosition(dragScroll_ - (e->position().toPoint() - dragFrom_));
}

void TImageView::mouseReleaseEvent(QMouseEvent*) { dragging_ = false; }

void TImageView::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && OnDoubleClick) OnDoubleClick(*this);
}

}  // namespace tavrelo
