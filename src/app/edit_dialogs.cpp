// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/edit_dialogs.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFontComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "image/bitmap.h"

namespace tavrelo {

// Converts the bitmap into a local RGBA buffer and wraps it as a QImage with 4 bytes per pixel per
// row. copy() is needed because that QImage constructor only points at rgba's memory, which is
// freed when the function returns. A bitmap with no width or height gives a null image.
QImage FrameImage(TIEBitmap& bitmap) {
  std::vector<uint8_t> rgba;
  BitmapToRGBA(bitmap, rgba);
  const int w = bitmap.Width(), h = bitmap.Height();
  if (w <= 0 || h <= 0) return {};
  return QImage(rgba.data(), w, h, w * 4, QImage::Format_RGBA8888).copy();
}

namespace {

// A light and dark checkerboard under transparent pixels.
void PaintChecks(QPainter& p, const QRectF& r) {
  // save and restore keep the clip from reaching the caller's later painting. Cells that overhang
  // the right or bottom edge are cut off by the clip.
  p.save();
  p.setClipRect(r);
  constexpr int kCell = 8;
  // Parity is counted from the rectangle's own corner, so the top-left cell is always white
  // wherever the rectangle lies. For example, the cell 8 px right of that corner gives (1 + 0) % 2
  // = 1, which is grey.
  for (int y = int(r.top()); y < r.bottom(); y += kCell)
    for (int x = int(r.left()); x < r.right(); x += kCell)
      p.fillRect(x, y, kCell, kCell,
                 ((x - int(r.left())) / kCell + (y - int(r.top())) / kCell) % 2 ? QColor(204, 204, 204) : Qt::white);
  p.restore();
}

QString SizeText(const QRect& r) { return QStringLiteral("%1 x %2 pixels").arg(r.width()).arg(r.height()); }

// rgb is packed as 0xRRGGBB, so 0x336699 gives red 0x33, green 0x66 and blue 0x99.
void PaintColourButton(QPushButton* b, uint32_t rgb) {
  QPixmap swatch(28, 14);
  swatch.fill(QColor(int(rgb >> 16), int((rgb >> 8) & 255), int(rgb & 255)));
  b->setIcon(QIcon(swatch));
}

}  // namespace

// ---------------------------------------------------------------------------

TCropView::TCropView(QWidget* parent) : QWidget(parent) {
  setObjectName("CropView");
  setMinimumSize(320, 220);
  setCursor(Qt::CrossCursor);
}

// A new picture resets the selection to the whole of it.
void TCropView::SetImage(const QImage& image) {
  image_ = image;
  selection_ = image.rect();
  update();
}

// The selection is clipped to the picture, so with no picture it becomes empty.
void TCropView::SetSelection(const QRect& r) {
  selection_ = r.intersected(image_.rect());
  update();
}

// Uses the smaller of the two ratios, so the whole picture fits with 4 px to spare on each side
// and is centred; it may be enlarged past 1:1. For example, a 408x308 widget and a 200x100 picture
// give min(400/200, 300/100) = 2, so the picture is drawn at 400x200 from (4, 54).
QRectF TCropView::Shown() const {
  if (image_.isNull()) return {};
  const double scale = std::min(double(width() - 8) / image_.width(), double(height() - 8) / image_.height());
  const double w = image_.width() * scale, h = image_.height() * scale;
  return QRectF((width() - w) / 2, (height() - h) / 2, w, h);
}

// Reverses Shown's mapping and rounds to the nearest pixel boundary. The clamp allows width and
// height themselves, so a drag past the right or bottom edge covers the last column or row. For
// example, with left 4 and scale 2, x = 105 gives 50.5, which rounds to 51. With nothing shown the
// result is (0, 0).
QPoint TCropView::ToImage(const QPointF& p) const {
  const QRectF shown = Shown();
  if (shown.isEmpty()) return {};
  const double scale = shown.width() / image_.width();
  return QPoint(std::clamp(int(std::lround((p.x() - shown.left()) / scale)), 0, image_.width()),
                std::clamp(int(std::lround((p.y() - shown.top()) / scale)), 0, image_.height()));
}

void TCropView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(64, 64, 64));
  const QRectF shown = Shown();
  if (shown.isEmpty()) return;
  PaintChecks(p, shown);
  // Enlarged pixels stay sharp, so a rectangle can be set to the pixel.
  p.setRenderHint(QPainter::SmoothPixmapTransform, shown.width() < image_.width());
  p.drawImage(shown, image_);
  const double scale = shown.width() / image_.width();
  // The selection is mapped from picture pixels to widget coordinates with the same scale as the
  // picture.
  const QRectF sel(shown.left() + selection_.x() * scale, shown.top() + selection_.y() * scale,
                   selection_.width() * scale, selection_.height() * scale);
  // What the crop leaves out is dimmed.
  QPainterPath outside;
  outside.addRect(shown);
  QPainterPath inside;
  inside.addRect(sel);
  // The picture's area minus the selection is the part outside the crop.
  p.fillPath(outside.subtracted(inside), QColor(0, 0, 0, 140));
  p.setPen(QPen(Qt::white, 1, Qt::DashLine));
  // The -1 keeps the dashed outline on the selection's last row and column rather than just past
  // them.
  p.drawRect(sel.adjusted(0, 0, -1, -1));
  const QString text = SizeText(selection_);
  const QFontMetrics fm(font());
  // The size label sits below the selection. If it would pass the widget's bottom it moves above
  // the selection, and if that passes the top it goes just inside the selection's top.
  QRectF label(sel.left(), sel.bottom() + 3, fm.horizontalAdvance(text) + 8, fm.height() + 2);
  if (label.bottom() > height()) label.moveBottom(sel.top() - 3);
  if (label.top() < 0) label.moveTop(sel.top() + 3);
  p.fillRect(label, QColor(0, 0, 0, 180));
  p.setPen(Qt::white);
  p.drawText(label, Qt::AlignCenter, text);
}

void TCropView::mousePressEvent(QMouseEvent* e) {
  // Only the left button starts a drag, and only when there is a picture.
  if (e->button() != Qt::LeftButton || image_.isNull()) return;
  anchor_ = ToImage(e->position());
  dragging_ = true;
}

void TCropView::mouseMoveEvent(QMouseEvent* e) {
  if (!dragging_) return;
  const QPoint at = ToImage(e->position());
  int dx = at.x() - anchor_.x(), dy = at.y() - anchor_.y();
  // With an aspect, the larger pull decides the size and the other side follows it. For example,
  // with Aspect 2, anchor (10, 10) and a pointer at (40, 30), dx = 30 and dy = 20. Since 30 < 20 *
  // 2, w becomes 40 and h stays 20.
  if (Aspect > 0) {
    // The rectangle follows the longer pull and keeps its proportion inside the picture.
    const int sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
    int w = std::abs(dx), h = std::abs(dy);
    if (w >= h * Aspect) h = int(std::lround(w / Aspect));
    else w = int(std::lround(h * Aspect));
    // Room is the distance from the anchor to the picture's edge in the drag's direction.
    // Shrinking the width first and then the height keeps both within it while keeping the
    // proportion.
    const int roomX = sx > 0 ? image_.width() - anchor_.x() : anchor_.x();
    const int roomY = sy > 0 ? image_.height() - anchor_.y() : anchor_.y();
    if (w > roomX) w = roomX, h = int(std::lround(w / Aspect));
    if (h > roomY) h = roomY, w = int(std::lround(h * Aspect));
    dx = sx * w, dy = sy * h;
  }
  // normalized() puts the smaller corner first when the drag goes up or left.
  const QRect r = QRect(anchor_, anchor_ + QPoint(dx, dy)).normalized().adjusted(0, 0, 0, 0);
  // The size comes from dx and dy, not from r, because a QRect built from two points includes both
  // of them and is one pixel larger. Each side is at least 1, so a click without movement still
  // selects 1x1.
  QRect sel(r.x(), r.y(), std::max(1, std::abs(dx)), std::max(1, std::abs(dy)));
  selection_ = sel.intersected(image_.rect());
  update();
  // Emitted only from dragging, not from SetSelection, so typed values do not come back to the
  // dialog.
  emit SelectionChanged(selection_);
}

void TCropView::mouseReleaseEvent(QMouseEvent* e) {
  // Only the left button's release ends the drag, matching the press.
  if (e->button() == Qt::LeftButton) dragging_ = false;
}

// ---------------------------------------------------------------------------

TCropDialog::TCropDialog(const QImage& frame, int frames, QWidget* parent) : QDialog(parent) {
  setObjectName("CropDialog");
  setWindowTitle("Crop");
  auto* layout = new QVBoxLayout(this);
  // Says "1 frame" or "N frames" according to the count.
  auto* hint = new QLabel(QStringLiteral("Drag a rectangle on the frame, or type it. It is cut from %1.")
                              .arg(frames == 1 ? QStringLiteral("1 frame") : QStringLiteral("%1 frames").arg(frames)));
  layout->addWidget(hint);
  view_ = new TCropView(this);
  view_->SetImage(frame);
  layout->addWidget(view_, 1);
  auto* row = new QHBoxLayout;
  // Adds a labelled spin box to the row. The upper bound is never below 1, so a range stays valid
  // for a 1-pixel frame.
  auto spin = [&](const char* label, const char* name, int max) {
    row->addWidget(new QLabel(label));
    auto* s = new QSpinBox(this);
    s->setObjectName(name);
    s->setRange(0, std::max(max, 1));
    row->addWidget(s);
    return s;
  };
  // X and Y reach the last pixel a rectangle can start at, while Width and Height reach the full
  // size.
  x_ = spin("X", "CropX", frame.width() - 1);
  y_ = spin("Y", "CropY", frame.height() - 1);
  w_ = spin("Width", "CropW", frame.width());
  h_ = spin("Height", "CropH", frame.height());
  // A minimum of 1 keeps the typed rectangle from being empty.
  w_->setMinimum(1);
  h_->setMinimum(1);
  lock_ = new QCheckBox("Lock aspect", this);
  lock_->setObjectName("AspectLock");
  row->addWidget(lock_);
  size_ = new QLabel(this);
  size_->setObjectName("CropSize");
  row->addWidget(size_, 1);
  layout->addLayout(row);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setText("Crop");
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(view_, &TCropView::SelectionChanged, this, &TCropDialog::Dragged);
  // Each typed change goes to the view through Typed. While updating_ is set, Typed does nothing.
  for (QSpinBox* s : {x_, y_, w_, h_}) connect(s, &QSpinBox::valueChanged, this, [this] { Typed(); });
  // With the lock on, a new height sets the width to round(h * Aspect); for example, Aspect 1.5
  // and height 100 give width 150. updating_ stops the width's own handlers from running,
  // including the one that would set the height back. Typed is called afterwards, because the
  // generic handler ran before the width was changed.
  connect(h_, &QSpinBox::valueChanged, this, [this] {
    if (!updating_ && lock_->isChecked() && view_->Aspect > 0) {
      updating_ = true;
      w_->setValue(int(std::lround(h_->value() * view_->Aspect)));
      updating_ = false;
      Typed();
    }
  });
  connect(w_, &QSpinBox::valueChanged, this, [this] {
    if (!updating_ && lock_->isChecked() && view_->Aspect > 0) {
      updating_ = true;
      h_->setValue(int(std::lround(w_->value() / view_->Aspect)));
      updating_ = false;
      Typed();
    }
  });
  // Turning the lock on takes the current rectangle's proportion (300x200 gives 1.5). Turning it
  // off sets 0, so dragging is free.
  connect(lock_, &QCheckBox::toggled, this, [this](bool on) {
    const QRect r = Rectangle();
    view_->Aspect = on && r.height() > 0 ? double(r.width()) / r.height() : 0;
  });
  // Fills the spin boxes, the size label and the view with the whole frame.
  SetRectangle(frame.rect());
  resize(760, 560);
}

// Read straight from the four spin boxes.
QRect TCropDialog::Rectangle() const { return QRect(x_->value(), y_->value(), w_->value(), h_->value()); }

// Dragged sets the spin boxes with Typed silenced, so the view is set here explicitly.
void TCropDialog::SetRectangle(const QRect& r) {
  Dragged(r);
  view_->SetSelection(r);
}

void TCropDialog::Typed() {
  // Ignored while Dragged or a lock handler is writing the spin boxes.
  if (updating_) return;
  view_->SetSelection(Rectangle());
  size_->setText(SizeText(Rectangle()));
}

void TCropDialog::Dragged(const QRect& r) {
  // updating_ silences Typed and the lock handlers for each setValue. The spin boxes clamp the
  // values to their ranges, and the label shows r as given.
  updating_ = true;
  x_->setValue(r.x());
  y_->setValue(r.y());
  w_->setValue(r.width());
  h_->setValue(r.height());
  updating_ = false;
  size_->setText(SizeText(r));
}

// ---------------------------------------------------------------------------

TResizeDialog::TResizeDialog(int width, int height, QWidget* parent)
    : QDialog(parent), w0_(std::max(width, 1)), h0_(std::max(height, 1)) {
  // w0_ and h0_ are at least 1, so the aspect handlers never divide by zero.
  setObjectName("ResizeDialog");
  setWindowTitle("Resize");
  auto* grid = new QGridLayout(this);
  bySize_ = new QRadioButton("Size", this);
  byPercent_ = new QRadioButton("Percent", this);
  bySize_->setChecked(true);
  w_ = new QSpinBox(this);
  h_ = new QSpinBox(this);
  w_->setObjectName("ResizeW");
  h_->setObjectName("ResizeH");
  // Both sizes are limited to 1..65535.
  for (QSpinBox* s : {w_, h_}) s->setRange(1, 65535);
  w_->setValue(w0_);
  h_->setValue(h0_);
  percent_ = new QDoubleSpinBox(this);
  percent_->setObjectName("ResizePercent");
  percent_->setRange(1, 1000);
  percent_->setValue(100);
  percent_->setSuffix(" %");
  keep_ = new QCheckBox("Keep the aspect of each frame", this);
  keep_->setChecked(true);
  grid->addWidget(bySize_, 0, 0);
  grid->addWidget(new QLabel("Width"), 0, 1);
  grid->addWidget(w_, 0, 2);
  grid->addWidget(new QLabel("Height"), 0, 3);
  grid->addWidget(h_, 0, 4);
  grid->addWidget(keep_, 1, 1, 1, 4);
  grid->addWidget(byPercent_, 2, 0);
  grid->addWidget(percent_, 2, 2);
  auto* note = new QLabel(
      "Frames are resampled with the Lanczos filter; with the aspect kept, the width sets "
      "each frame's size.",
      this);
  note->setWordWrap(true);
  grid->addWidget(note, 3, 0, 1, 5);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  grid->addWidget(buttons, 4, 0, 1, 5);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // With keep on, a new width sets the height from the original proportion, at least 1: a 640x480
  // original and width 320 give height 240. Using the original size keeps rounding from building
  // up over repeated edits, and updating_ stops the height handler from answering back.
  connect(w_, &QSpinBox::valueChanged, this, [this](int w) {
    if (updating_ || !keep_->isChecked()) return;
    updating_ = true;
    h_->setValue(std::max(1, int(std::lround(double(w) * h0_ / w0_))));
    updating_ = false;
  });
  connect(h_, &QSpinBox::valueChanged, this, [this](int h) {
    if (updating_ || !keep_->isChecked()) return;
    updating_ = true;
    w_->setValue(std::max(1, int(std::lround(double(h) * w0_ / h0_))));
    updating_ = false;
  });
}

TFrameOp TResizeDialog::Operation() const {
  if (byPercent_->isChecked()) return TFrameOp::ResizePercent(percent_->value());
  // With the aspect kept, the height is passed as 0; as the dialog's note says, the width alone
  // then sets each frame's size.
  return keep_->isChecked() ? TFrameOp::Resize(w_->value(), 0) : TFrameOp::Resize(w_->value(), h_->value());
}

// ---------------------------------------------------------------------------

TCaptionDialog::TCaptionDialog(const TCaption& caption, const QImage& frame, int frames, QWidget* parent)
    : QDialog(parent), frame_(frame), colourValue_(caption.Colour), outlineValue_(caption.OutlineColour) {
  setObjectName("CaptionDialog");
  setWindowTitle("Caption");
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  text_ = new QLineEdit(QString::fromStdString(caption.Text), this);
  text_->setObjectName("CaptionText");
  text_->setPlaceholderText("A line of text (empty: no caption)");
  form->addRow("Text", text_);
  font_ = new QFontComboBox(this);
  font_->setCurrentFont(QFont(QString::fromStdString(caption.Font)));
  form->addRow("Font", font_);
  size_ = new QSpinBox(this);
  // Size 0 shows the special text for the automatic size.
  size_->setRange(0, 4096);
  size_->setSpecialValueText("automatic (a tenth of the height)");
  size_->setSuffix(" px");
  size_->setValue(caption.Size);
  form->addRow("Size", size_);
  auto* colours = new QHBoxLayout;
  colour_ = new QPushButton("Colour", this);
  outlineColour_ = new QPushButton("Outline", this);
  outline_ = new QSpinBox(this);
  outline_->setRange(0, 50);
  outline_->setSuffix(" px");
  outline_->setValue(caption.Outline);
  colours->addWidget(colour_);
  colours->addWidget(outlineColour_);
  colours->addWidget(outline_);
  colours->addStretch();
  form->addRow("Colours", colours);
  position_ = new QComboBox(this);
  // The item order must match TCaptionPosition, since the index is cast both ways.
  position_->addItems({"Top", "Centre", "Bottom"});
  position_->setCurrentIndex(int(caption.Position));
  form->addRow("Position", position_);
  auto* range = new QHBoxLayout;
  first_ = new QSpinBox(this);
  last_ = new QSpinBox(this);
  // First runs from 1 and Last from 0, where 0 means the last frame. max(frames, 1) keeps the
  // ranges valid with no frames, and the stored values are clamped into them.
  first_->setRange(1, std::max(frames, 1));
  last_->setRange(0, std::max(frames, 1));
  last_->setSpecialValueText("the last");
  first_->setValue(std::clamp(caption.First, 1, std::max(frames, 1)));
  last_->setValue(std::clamp(caption.Last, 0, std::max(frames, 1)));
  range->addWidget(new QLabel("from"));
  range->addWidget(first_);
  range->addWidget(new QLabel("to"));
  range->addWidget(last_);
  range->addStretch();
  form->addRow("Frames", range);
  layout->addLayout(form);
  preview_ = new QLabel(this);
  preview_->setObjectName("CaptionPreview");
  preview_->setAlignment(Qt::AlignCenter);
  preview_->setMinimumSize(360, 240);
  preview_->setStyleSheet("background: #404040;");
  layout->addWidget(preview_, 1);
  auto* note = new QLabel("The caption stays editable until Create, which draws it on the frames it covers.", this);
  note->setWordWrap(true);
  layout->addWidget(note);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // value refers to colourValue_ or outlineValue_, so a picked colour goes straight into the field
  // Caption() reads. Cancelling gives an invalid colour and changes nothing, and the result is
  // packed back as 0xRRGGBB.
  auto pick = [this](QPushButton* b, uint32_t& value, const char* title) {
    connect(b, &QPushButton::clicked, this, [this, b, &value, title] {
      const QColor c =
          QColorDialog::getColor(QColor(int(value >> 16), int((value >> 8) & 255), int(value & 255)), this, title);
      if (!c.isValid()) return;
      value = (uint32_t(c.red()) << 16) | (uint32_t(c.green()) << 8) | uint32_t(c.blue());
      PaintColourButton(b, value);
      Redraw();
    });
  };
  pick(colour_, colourValue_, "Caption colour");
  pick(outlineColour_, outlineValue_, "Outline colour");
  PaintColourButton(colour_, colourValue_);
  PaintColourButton(outlineColour_, outlineValue_);
  connect(text_, &QLineEdit::textChanged, this, [this] { Redraw(); });
  connect(font_, &QFontComboBox::currentFontChanged, this, [this] { Redraw(); });
  // The frame range is not connected to the preview, which shows one frame.
  for (QSpinBox* s : {size_, outline_}) connect(s, &QSpinBox::valueChanged, this, [this] { Redraw(); });
  connect(position_, &QComboBox::currentIndexChanged, this, [this] { Redraw(); });
  resize(560, 560);
  // Draws the first preview once every widget exists.
  Redraw();
}

TCaption TCaptionDialog::Caption() const {
  TCaption c;
  c.Text = text_->text().toStdString();
  c.Font = font_->currentFont().family().toStdString();
  c.Size = size_->value();
  c.Colour = colourValue_;
  c.OutlineColour = outlineValue_;
  c.Outline = outline_->value();
  c.Position = TCaptionPosition(position_->currentIndex());
  c.First = first_->value();
  c.Last = last_->value();
  return c;
}

void TCaptionDialog::Redraw() {
  if (frame_.isNull()) return;
  // The caption drawn by the same code as Create, on the current frame.
  TIEBitmap bmp;
  // The frame is copied into a 24-bit bitmap whose bytes run blue, green, red, so red and blue are
  // swapped from RGBA8888. Alpha goes into a separate plane, only when the frame has an alpha
  // channel.
  const QImage rgba = frame_.convertToFormat(QImage::Format_RGBA8888);
  bmp.AllocatePixels(rgba.width(), rgba.height(), ie24bgr);
  TIEBitmap* alpha = rgba.hasAlphaChannel() ? bmp.AlphaPlane() : nullptr;
  for (int y = 0; y < rgba.height(); ++y) {
    const uchar* in = rgba.constScanLine(y);
    uint8_t* out = bmp.RowPointer(y);
    for (int x = 0; x < rgba.width(); ++x)
      out[3 * x] = in[4 * x + 2], out[3 * x + 1] = in[4 * x + 1], out[3 * x + 2] = in[4 * x];
    if (alpha)
      for (int x = 0; x < rgba.width(); ++x) alpha->RowPointer(y)[x] = in[4 * x + 3];
  }
  // The same operation Create uses, applied to this copy only.
  ApplyFrameOp(bmp, TFrameOp::Text(Caption()));
  const QImage drawn = FrameImage(bmp);
  QPixmap shown(drawn.size());
  {
    shown.fill(Qt::transparent);
    QPainter p(&shown);
    // A checkerboard is painted under the drawn frame so transparent parts show.
    PaintChecks(p, QRectF(QPointF(0, 0), QSizeF(drawn.size())));
    p.drawImage(0, 0, drawn);
  }
  // Scaled to the label's size, capped at 1600x1200 and at least 360x240, keeping the proportion.
  const QSize box = preview_->size().boundedTo(QSize(1600, 1200));
  preview_->setPixmap(shown.scaled(box.expandedTo(QSize(360, 240)), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

}  // namespace tavrelo
