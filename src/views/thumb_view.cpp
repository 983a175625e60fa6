// SPDX-License-Identifier: GPL-3.0-or-later
#include "views/thumb_view.h"

#include <QApplication>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QWheelEvent>
#include <algorithm>
#include <cstring>

namespace tavrelo {

// The stored image as a QImage; with `withAlpha` the alpha plane becomes the
// image's alpha channel.
QImage ToQImage(TIEBitmap& b, bool withAlpha) {
  // Three conversions are chosen by the bitmap's contents: an ARGB image when alpha is wanted and
  // present, a mono image for 1-bit bitmaps, and otherwise a 3-bytes-per-pixel BGR copy. Empty
  // sizes give a null QImage.
  const int w = b.Width(), h = b.Height();
  if (w <= 0 || h <= 0) return {};
  if (withAlpha && b.HasAlphaPlane()) {
    QImage img(w, h, QImage::Format_ARGB32);
    TIEBitmap* a = b.AlphaPlane();
    // The alpha row is copied into this buffer once per row, so the inner loop reads contiguous
    // bytes while colours come pixel by pixel from PixelColor.
    std::vector<uint8_t> alpha(static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) {
      std::memcpy(alpha.data(), a->RowPointer(y), size_t(w));
      auto* d = reinterpret_cast<QRgb*>(img.scanLine(y));
      for (int x = 0; x < w; ++x) {
        const TIEColorTriple c = b.PixelColor(x, y);
        d[x] = qRgba(c.r, c.g, c.b, alpha[size_t(x)]);
      }
    }
    return img;
  }
  if (b.PixelType() == ie1bw) {
    QImage img(w, h, QImage::Format_Mono);
    // Index 0 is black and index 1 is white, so each set bit of the copied rows shows as white.
    img.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    // Bytes per packed 1-bit row, rounded up; for example, a width of 10 needs (10 + 7) / 8 = 2
    // bytes.
    const int n = (w + 7) / 8;
    for (int y = 0; y < h; ++y) std::memcpy(img.scanLine(y), b.RowPointer(y), size_t(n));
    return img;
  }
  QImage img(w, h, QImage::Format_BGR888);
  for (int y = 0; y < h; ++y) std::memcpy(img.scanLine(y), b.RowPointer(y), size_t(w) * 3);
  return img;
}

namespace {

// Styles without a hatch equivalent, including the solid one, fall back to a solid fill.
Qt::BrushStyle HatchOf(TIEBackgroundStyle s) {
  switch (s) {
    case iebsHorizontal: return Qt::HorPattern;
    case iebsVertical: return Qt::VerPattern;
    case iebsFDiagonal: return Qt::FDiagPattern;
    case iebsBDiagonal: return Qt::BDiagPattern;
    case iebsCross: return Qt::CrossPattern;
    case iebsDiagCross: return Qt::DiagCrossPattern;
    default: return Qt::SolidPattern;
  }
}

// One-pixel rectangle outline through the corner pixels (l, t) and (r, b).
void Outline(QPainter& p, int l, int t, int r, int b, const QColor& c) {
  p.setPen(c);
  p.drawLine(l, t, r, t);
  p.drawLine(l, b, r, b);
  p.drawLine(l, t, l, b);
  p.drawLine(r, t, r, b);
}

// 3-D frame: top and left in one colour, bottom and right in the other.
void Frame3D(QPainter& p, int l, int t, int r, int b, const QColor& topLeft, const QColor& bottomRight) {
  p.setPen(topLeft);
  p.drawLine(l, t, r, t);
  p.drawLine(l, t, l, b);
  p.setPen(bottomRight);
  p.drawLine(l, b, r, b);
  p.drawLine(r, t, r, b);
}

}  // namespace

// Both bars stay hidden until HostUpdateScrollBars shows them, and they take no focus, so keyboard
// input stays on the view.
TThumbView::TThumbView(QWidget* parent)
    : TIEView(parent), hbar_(new QScrollBar(Qt::Horizontal, this)), vbar_(new QScrollBar(Qt::Vertical, this)) {
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  hbar_->hide();
  vbar_->hide();
  hbar_->setFocusPolicy(Qt::NoFocus);
  vbar_->setFocusPolicy(Qt::NoFocus);
  connect(hbar_, &QScrollBar::actionTriggered, this, [this](int a) { OnBarAction(false, a); });
  connect(vbar_, &QScrollBar::actionTriggered, this, [this](int a) { OnBarAction(true, a); });
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] { TimerFired(); });
  Font.Name = QApplication::font().family().toStdString();
  // pointSize() is -1 for a font sized in pixels, so the size is held at 1 or more.
  Font.Size = std::max(1, QApplication::font().pointSize());
  // The layout runs last, once the bars and the default font exist.
  Relayout();
}

TThumbView::~TThumbView() {
  // The model's teardown calls back into the hooks: run it while they exist.
  DestroyModel();
}

QFont TThumbView::ToQFont(const TIEFont& f) const {
  QFont q(QString::fromStdString(f.Name));
  // A size below 1 is raised to 1 before it reaches QFont.
  q.setPointSize(std::max(1, f.Size));
  q.setBold(f.Bold);
  q.setItalic(f.Italic);
  return q;
}

QColor TThumbView::QtColor(TColor c) const {
  c = ResolveColor(c);
  // TColor keeps red in the low byte, green in the next and blue in bits 16 to 23; for example,
  // 0x0000FF gives pure red.
  return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF));
}

TColor TThumbView::ResolveColor(TColor c) const {
  // Ordinary colours pass through unchanged; four system colours follow the widget palette, so
  // they track the current theme, and any other system colour uses DefaultSystemColor.
  if (!IsSystemColor(c)) return c;
  QColor q;
  switch (c) {
    case clBtnFace: q = palette().color(QPalette::Button); break;
    case clHighlight: q = palette().color(QPalette::Highlight); break;
    case clHighlightText: q = palette().color(QPalette::HighlightedText); break;
    case clAppWorkSpace: q = palette().color(QPalette::Dark); break;
    default: return DefaultSystemColor(c);
  }
  return TColor(q.red()) | (TColor(q.green()) << 8) | (TColor(q.blue()) << 16);
}

int TThumbView::TextHeight(const TIEFont& font, const std::string& text) {
  // Empty text takes no height, so an absent caption reserves no room; any other text gets the
  // font's full line height, whatever its content.
  if (text.empty()) return 0;
  return QFontMetrics(ToQFont(font)).height();
}

int TThumbView::TextWidth(const TIEFont& font, const std::string& text) {
  return QFontMetrics(ToQFont(font)).horizontalAdvance(QString::fromStdString(text));
}

bool TThumbView::DrawPlaceholderGlyph(TIEBitmap& bmp) {
  // Returns false and leaves the bitmap untouched without a GUI application or for any pixel type
  // other than 24-bit BGR, since only those rows can be copied to and from a BGR888 image.
  if (!QGuiApplication::instance() || bmp.PixelType() != ie24bgr) return false;
  const int w = bmp.Width(), h = bmp.Height();
  QImage img(w, h, QImage::Format_BGR888);
  for (int y = 0; y < h; ++y) std::memcpy(img.scanLine(y), bmp.RowPointer(y), size_t(w) * 3);
  {
    // The painter lives in this block so painting ends before the pixels are copied back into the
    // bitmap.
    QPainter p(&img);
    QFont f("Arial");
    f.setBold(true);
    // The glyph is sized from the thumbnail height and centred from its measured width and line
    // height.
    f.setPointSize(std::max(1, ThumbHeight()));
    p.setFont(f);
    const QFontMetrics fm(f);
    const QString q = QStringLiteral("?");
    const int tw = fm.horizontalAdvance(q), th = fm.height();
    const int x = (w - tw) / 2, y = (h - th) / 2;
    p.setPen(QColor(128, 128, 128));
    // A grey copy offset by 3 pixels is drawn first, so the blue mark on top appears to cast a
    // shadow.
    p.drawText(QRect(x + 3, y + 3, tw, th), Qt::AlignLeft | Qt::AlignTop, q);
    p.setPen(QColor(0, 0, 255));
    p.drawText(QRect(x, y, tw, th), Qt::AlignLeft | Qt::AlignTop, q);
  }
  for (int y = 0; y < h; ++y) std::memcpy(bmp.RowPointer(y), img.constScanLine(y), size_t(w) * 3);
  return true;
}

void TThumbView::SetWallPaper(const QImage& img) {
  wallPaper_ = img;
  Relayout();
}

QPoint TThumbView::ToClient(const QPoint& wp) const { return wp - ClientFrame().topLeft(); }

QRect TThumbView::CellRect(int i) const {
  return QRect(ClientFrame().left() + CellLeft(i), ClientFrame().top() + CellTop(i), ThumbWidth(), ThumbHeight());
}

// ------------------------------------------------------------ scroll bars

void TThumbView::HostUpdateScrollBars(int& clientW, int& clientH) {
  const QRect f = ClientFrame();
  // Each visible bar takes its extent from the client size, clamped at zero, and the reduced size
  // is handed back to the model.
  const int ext = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
  const bool hv = HScrollInfo().visible, vv = VScrollInfo().visible;
  clientW = std::max(0, f.width() - (vv ? ext : 0));
  clientH = std::max(0, f.height() - (hv ? ext : 0));
  hbar_->setVisible(hv);
  vbar_->setVisible(vv);
  PlaceScrollBars();
}

void TThumbView::PlaceScrollBars() {
  const QRect f = ClientFrame();
  const int ext = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
  const bool hv = HScrollInfo().visible, vv = VScrollInfo().visible;
  hbar_->setGeometry(f.left(), f.bottom() + 1 - ext, f.width() - (vv ? ext : 0), ext);
  vbar_->setGeometry(f.right() + 1 - ext, f.top(), ext, f.height() - (hv ? ext : 0));
  // While this flag is set, OnBarAction returns at once, so moving the bars to match the model
  // never feeds a scroll back into it.
  updatingBars_ = true;
  for (auto [bar, info] : {std::pair{hbar_, &HScrollInfo()}, std::pair{vbar_, &VScrollInfo()}}) {
    if (!info->visible) continue;
    // The model scrolls over a fixed scale of 0 to 65535, so the largest value leaves one page at
    // the end; for example, a page of 1000 gives a maximum of 64536.
    bar->setRange(0, std::max(0, 65535 - info->page + 1));
    bar->setPageStep(std::max(1, info->page));
    bar->setSingleStep(1);
    bar->setSliderPosition(info->position);
    bar->setValue(info->position);
  }
  updatingBars_ = false;
}

void TThumbView::HostScrollPositionChanged() {
  updatingBars_ = true;
  if (HScrollInfo().visible) {
    hbar_->setSliderPosition(HScrollInfo().position);
    hbar_->setValue(HScrollInfo().position);
  }
  if (VScrollInfo().visible) {
    vbar_->setSliderPosition(VScrollInfo().position);
    vbar_->setValue(VScrollInfo().position);
  }
  updatingBars_ = false;
}

void TThumbView::OnBarAction(bool vertical, int action) {
  // Only user actions on the bars reach the model; each is mapped to the model's scroll action,
  // and a drag passes the slider position.
  if (updatingBars_) return;
  using A = TThumbGrid::TScrollAction;
  QScrollBar* bar = vertical ? vbar_ : hbar_;
  switch (action) {
    case QAbstractSlider::SliderSingleStepAdd: ScrollBy(vertical, A::LineDown); break;
    case QAbstractSlider::SliderSingleStepSub: ScrollBy(vertical, A::LineUp); break;
    case QAbstractSlider::SliderPageStepAdd: ScrollBy(vertical, A::PageDown); break;
    case QAbstractSlider::SliderPageStepSub: ScrollBy(vertical, A::PageUp); break;
    case QAbstractSlider::SliderToMinimum: ScrollBy(vertical, A::Top); break;
    case QAbstractSlider::SliderToMaximum: ScrollBy(vertical, A::Bottom); break;
    case QAbstractSlider::SliderMove: ScrollBy(vertical, A::Thumb, bar->sliderPosition()); break;
    default: break;
  }
}

void TThumbView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  const QRect f = ClientFrame();
  const int ext = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
  // The current visibility of each bar decides whether its extent is taken off the new client
  // size.
  SetClientSize(f.width() - (vbar_->isVisible() ? ext : 0), f.height() - (hbar_->isVisible() ? ext : 0));
  PlaceScrollBars();
}

void TThumbView::BorderChanged() {
  // A resize to the same size recomputes the client size and bar geometry for the new border.
  QResizeEvent e(size(), size());
  resizeEvent(&e);
}

// ------------------------------------------------------------ repaint requests

void TThumbView::HostInvalidate() { update(); }

void TThumbView::HostInvalidateCell(int i) {
  // The border and the selection frame lie outside the cell.
  const int m = std::max(ThumbnailsBorderWidth(), SelectionWidth()) + 1;
  update(CellRect(i).adjusted(-m, -m, m, m));
}

void TThumbView::HostPaintNow() { repaint(); }

void TThumbView::HostStartTimer(int ms) { timer_.start(ms); }
void TThumbView::HostKillTimer() { timer_.stop(); }

void TThumbView::HostTakeFocus() {
  if (focusPolicy() != Qt::NoFocus && isEnabled()) setFocus(Qt::MouseFocusReason);
}

void TThumbView::HostBackgroundReadDone() {
  // Called on a reader thread: store the pixels on the user-interface thread.
  QMetaObject::invokeMethod(
      this, [this] { DeliverBackgroundReads(); }, Qt::QueuedConnection);
}

bool TThumbView::HostScheduleLayout() {
  // One layout for every insertion of this turn of the event loop.
  if (!layoutPosted_) {
    layoutPosted_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          layoutPosted_ = false;
          EnsureLayout();
        },
        Qt::QueuedConnection);
  }
  // Returning true tells the model a layout has been posted.
  return true;
}

void TThumbView::focusInEvent(QFocusEvent* e) {
  QWidget::focusInEvent(e);
  update();
}
void TThumbView::focusOutEvent(QFocusEvent* e) {
  QWidget::focusOutEvent(e);
  update();
}

// ------------------------------------------------------------ input

namespace {
TIEMouseButton ButtonOf(Qt::MouseButton b) {
  return b == Qt::RightButton ? mbRight : (b == Qt::MiddleButton ? mbMiddle : mbLeft);
}
}  // namespace

void TThumbView::mousePressEvent(QMouseEvent* e) {
  const QPoint c = ToClient(e->position().toPoint());
  // The handler runs before MousePress, so it sees the selection as it was before the click.
  if (OnMouseDown) OnMouseDown(*this, ButtonOf(e->button()), e->modifiers(), c.x(), c.y());
  MousePress(c.x(), c.y(), e->button() == Qt::LeftButton, false, e->modifiers() & Qt::ShiftModifier,
             e->modifiers() & Qt::ControlModifier);
}

void TThumbView::mouseDoubleClickEvent(QMouseEvent* e) {
  const QPoint c = ToClient(e->position().toPoint());
  if (OnMouseDown) OnMouseDown(*this, ButtonOf(e->button()), e->modifiers(), c.x(), c.y());
  // A double click passes no Shift or Control state to the model.
  MousePress(c.x(), c.y(), e->button() == Qt::LeftButton, true, false, false);
}

void TThumbView::mouseMoveEvent(QMouseEvent* e) {
  const QPoint c = ToClient(e->position().toPoint());
  if (OnMouseMove) OnMouseMove(*this, e->modifiers(), c.x(), c.y());
  MouseMove(c.x(), c.y());
}

void TThumbView::mouseReleaseEvent(QMouseEvent* e) {
  const QPoint c = ToClient(e->position().toPoint());
  if (OnMouseUp) OnMouseUp(*this, ButtonOf(e->button()), e->modifiers(), c.x(), c.y());
  MouseRelease(c.x(), c.y(), e->button() == Qt::LeftButton);
}

void TThumbView::keyPressEvent(QKeyEvent* e) {
  if (OnKeyDown) OnKeyDown(*this, e->key(), e->modifiers());
  TIEKey k = TIEKey::Other;
  switch (e->key()) {
    case Qt::Key_Left: k = TIEKey::Left; break;
    case Qt::Key_Right: k = TIEKey::Right; break;
    case Qt::Key_Up: k = TIEKey::Up; break;
    case Qt::Key_Down: k = TIEKey::Down; break;
    case Qt::Key_Home: k = TIEKey::Home; break;
    case Qt::Key_End: k = TIEKey::End; break;
    case Qt::Key_PageUp: k = TIEKey::PageUp; break;
    case Qt::Key_PageDown: k = TIEKey::PageDown; break;
    default: break;
  }
  // Keys that are not navigation keys, and those the model declines, go to the base handler, which
  // lets them travel to the parent.
  if (k == TIEKey::Other || !KeyPress(k, e->modifiers() & Qt::ShiftModifier, e->modifiers() & Qt::ControlModifier))
    QWidget::keyPressEvent(e);
}

void TThumbView::wheelEvent(QWheelEvent* e) {
  // Only the vertical delta scrolls; the event is accepted even when it is zero, so it never
  // reaches the parent.
  const int d = e->angleDelta().y();
  if (d != 0) WheelScroll(d);
  e->accept();
}

// ------------------------------------------------------------ painting

void TThumbView::paintEvent(QPaintEvent*) {
  // While painting is held, nothing is drawn, and the widget keeps whatever it showed before.
  if (PaintingHeld()) return;
  const QRect f = ClientFrame();
  // The buffer is at least 1x1 and is reallocated only when the client size changes, so ordinary
  // repaints reuse it.
  const QSize client(std::max(1, ClientWidth()), std::max(1, ClientHeight()));
  if (backBuffer_.size() != client) backBuffer_ = QImage(client, QImage::Format_RGB32);
  DrawView(backBuffer_);
  QPainter p(this);
  p.drawImage(f.topLeft(), backBuffer_);
  // The corner between two scroll bars.
  if (hbar_->isVisible() && vbar_->isVisible())
    p.fillRect(QRect(vbar_->x(), hbar_->y(), vbar_->width(), hbar_->height()), palette().color(QPalette::Window));
  PaintBorder(p);
}

void TThumbView::FillStyled(QPainter& p, const QRect& r, TColor c, TIEBackgroundStyle style) {
  p.fillRect(r, QBrush(QtColor(c), HatchOf(style)));
}

void TThumbView::DrawView(QImage& target) {
  QPainter p(&target);
  const QRect client(0, 0, target.width(), target.height());
  FillStyled(p, client, BackgroundValue(), BackgroundStyle());
  if (!wallPaper_.isNull()) {
    switch (WallPaperStyle()) {
      case iewoNormal: p.drawImage(0, 0, wallPaper_); break;
      case iewoStretch: p.drawImage(client, wallPaper_); break;
      case iewoTile: p.drawTiledPixmap(client, QPixmap::fromImage(wallPaper_)); break;
    }
  }
  // If reading an entry's pixels removes it, the indices after it shift, so the whole pass starts
  // again over the new count.
  for (bool restart = true; restart;) {
    restart = false;
    int first = 0, last = CountImages() - 1;
    // In single mode, or during playback, only the shown frame is drawn, clamped into range; with
    // no entries, last becomes -1 and nothing is drawn.
    if (DisplayMode() == mdSingle || Animating()) {
      first = last = std::clamp(ShownFrame(), 0, std::max(0, CountImages() - 1));
      if (CountImages() == 0) last = -1;
    }
    const int total = last - first + 1;
    for (int i = first; i <= last; ++i) {
      const QRect cell(CellLeft(i), CellTop(i), ThumbWidth(), ThumbHeight());
      // Cells outside the target are skipped, and their pixels are not read.
      if (!cell.intersects(client)) continue;
      if (PixelsOf(i) < 0) {
        const int before = CountImages();
        EnsurePixels(i);
        if (CountImages() != before) {  // an unreadable entry was removed
          restart = true;
          break;
        }
      }
      const bool marked =
          i == SelectedIndex() ||
          (EnableMultiSelect && std::find(MultiSelected().begin(), MultiSelected().end(), i) != MultiSelected().end());
      const bool sel = marked && VisibleSelection() && DisplayMode() == mdGrid;
      DrawCell(p, i, sel);
      // The percentage is measured from the first drawn entry; for example, with 4 entries, index
      // 2 reports 2 * 100 / 4 = 50.
      if (OnDrawProgress && total > 1) OnDrawProgress(*this, (i - first) * 100 / total, i);
    }
  }
  // A final 100 is always reported, even when nothing was drawn.
  if (OnDrawProgress) OnDrawProgress(*this, 100, 0);
}

void TThumbView::SetEmptyInfoText(const std::string& text) {
  if (text == emptyInfoText_) return;
  emptyInfoText_ = text;
  HostInvalidate();
}

void TThumbView::DrawCaption(QPainter& p, TIEMText& t, int x, int y, bool highlight, bool centred, int cx,
                             const std::string* shown) {
  QFont f = ToQFont(t.Font);
  if (shown) f.setItalic(true);
  const QFontMetrics fm(f);
  const int W = ThumbWidth();
  // The caption is shortened to the thumbnail width, measured with the same font it is drawn in.
  const QString text = QString::fromStdString(ShortenCaption(shown ? *shown : t.Text(), W, [&](const std::string& s) {
    return fm.horizontalAdvance(QString::fromStdString(s));
  }));
  const int tw = fm.horizontalAdvance(text), th = fm.height();
  // Centred text starts at half the spare width; for example, a width of 100 and text 40 wide give
  // cx + 30.
  if (centred) x = cx + (W - tw) / 2;
  const QColor fg = highlight ? QtColor(clHighlightText) : QtColor(t.Font.Color);
  const QColor bg = highlight ? QtColor(clHighlight) : QtColor(t.Background);
  p.setFont(f);
  p.fillRect(QRect(x, y, tw, th), bg);
  p.setPen(fg);
  p.drawText(QRect(x, y, tw, th), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
}

void TThumbView::DrawCell(QPainter& p, int i, bool s) {
  const int cx = CellLeft(i), cy = CellTop(i);
  const int W = ThumbWidth(), H = ThumbHeight(), U = UpperGap(), B = BottomGap();
  if (OnBeforeImageDraw) OnBeforeImageDraw(*this, i, cx, cy, p);
  TIEMText& upper = *UpperCaptionOf(i);
  TIEMText& bottom = *BottomCaptionOf(i);
  TIEMText& info = *InfoCaptionOf(i);
  const bool acdSel = s && SelectionStyle() == iessACD;
  // An entry without a delay text of its own shows the one it will get.
  const bool ownInfo = !info.Text().empty();
  const std::string& infoText = ownInfo ? info.Text() : emptyInfoText_;
  const int hi = infoText.empty() ? 0 : TextHeight(info.Font, infoText);
  // The room left for the picture; for example, a height of 120, gaps of 15 and 20 and an info
  // line of 15 leave 70 pixels.
  const int bh = H - B - U - hi;
  int x0 = cx, y0 = cy + U, w = 0, h = 0;
  bool drewImage = false;
  if (PixelsOf(i) >= 0) {
    const TColor tc = acdSel ? clHighlight : (DrawImageBackground() ? BackgroundOf(i) : ThumbnailsBackground);
    FillStyled(p, QRect(cx, cy, W, H), tc, ThumbnailsBackgroundStyle());
    // No picture is requested when the captions leave no room for it.
    if (TIEBitmap* thumb = bh > 0 ? DrawnThumbnail(i, W, bh) : nullptr) {
      w = thumb->Width();
      h = thumb->Height();
      x0 = cx + (W - w) / 2;
      y0 = cy + U + (bh - h) / 2;
      p.drawImage(x0, y0, ToQImage(*thumb, EnableAlphaChannel()));
      drewImage = true;
    }
    const QColor q = QtColor(tc);
    if (drewImage) {
      // The four fills paint the cell background left, right, above and below the centred picture.
      p.fillRect(QRect(cx, cy, x0 - cx, H), q);
      p.fillRect(QRect(x0 + w, cy, cx + W - (x0 + w), H), q);
      p.fillRect(QRect(x0, cy, w, y0 - cy), q);
      p.fillRect(QRect(x0, y0 + h, w, cy + H - (y0 + h)), q);
    }
  }
  if (!upper.Text().empty()) DrawCaption(p, upper, 0, cy, acdSel, true, cx);
  if (!infoText.empty()) DrawCaption(p, info, 0, cy + H - B - hi, acdSel, true, cx, ownInfo ? nullptr : &infoText);
  int strip = 0;
  if (!bottom.Text().empty()) {
    const QFontMetrics fm(ToQFont(bottom.Font));
    const int hb = fm.height();
    // The bottom strip covers the caption height plus 3 pixels, so the ACD frames below stop above
    // it and frame it separately.
    strip = hb + 3;
    p.fillRect(QRect(cx, cy + H - hb - 1, W, hb + 1), acdSel ? QtColor(clHighlight) : QtColor(bottom.Background));
    const std::string shortText = ShortenCaption(
        bottom.Text(), W, [&](const std::string& t) { return fm.horizontalAdvance(QString::fromStdString(t)); });
    const int tw = fm.horizontalAdvance(QString::fromStdString(shortText));
    // The x offset centres the text within the cell and leaves a one-pixel margin on each side.
    DrawCaption(p, bottom, cx + (W - tw - 2) / 2 + 1, cy + H - hb - 1, acdSel, false, cx);
  }
  if (Style() == iemsACD) {
    const QColor grey(128, 128, 128), white(255, 255, 255), black(0, 0, 0);
    if (drewImage) Frame3D(p, x0, y0, x0 + w - 1, y0 + h - 1, grey, white);
    if (U + B > 0 || !infoText.empty()) Frame3D(p, cx, cy, cx + W - 1, cy + H - 1 - strip, white, black);
    if (!bottom.Text().empty()) Frame3D(p, cx, cy + H - strip + 2, cx + W - 1, cy + H - 1, grey, white);
  }
  if (OnImageDraw) OnImageDraw(*this, i, cx, cy, p);
  // Border rings are drawn outside the cell, one pixel further out for each unit of width.
  for (int k = 1; k <= ThumbnailsBorderWidth(); ++k)
    Outline(p, cx - k, cy - k, cx + W + k - 1, cy + H + k - 1, QtColor(ThumbnailsBorderColor()));
  if (s && SelectionStyle() != iessACD) {
    // Without focus, the selection frame shrinks to a single pixel, which is why focus changes
    // repaint the view.
    const int n = hasFocus() ? SelectionWidth() : 1;
    for (int k = 1; k <= n; ++k) Outline(p, cx - k, cy - k, cx + W + k - 1, cy + H + k - 1, QtColor(SelectionColor()));
  }
}

}  // namespace tavrelo
