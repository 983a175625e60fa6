// SPDX-License-Identifier: GPL-3.0-or-later
#include "dialogs/preview_panel.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QSignalBlocker>
#include <algorithm>

#include "io/image_io.h"
#include "mview/multi_image_io.h"
#include "views/image_view.h"
#include "views/thumb_view.h"

namespace tavrelo {

namespace {

// ApplyZoom handles "Fit" on its own and reads every other item as a number once its '%' is
// removed. Fit, the first item, is the one selected at start.
const char* const kZoomItems[] = {"Fit", "25%", "50%", "75%", "100%", "125%", "150%", "175%", "200%", "300%", "400%"};

// Builds a selectable text line that takes whatever width its layout gives it. It serves for the
// three picture lines and the two information lines.
QLabel* MakeLine(QWidget* parent, const char* name) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // A long description must not widen the dialog.
  l->setMinimumWidth(1);
  l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  return l;
}

// Builds a flat button with a standard icon of the parent's style. It starts disabled; EnableTools
// or a load enables it once something is on show.
QToolButton* MakeToolButton(QWidget* parent, const char* name, const QString& hint, QStyle::StandardPixmap icon) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setAutoRaise(true);  // flat
  b->setToolTip(hint);
  b->setIcon(parent->style()->standardIcon(icon));
  b->setEnabled(false);
  return b;
}

}  // namespace

TPreviewPanel::TPreviewPanel(QWidget* parent) : QFrame(parent) {
  setObjectName("previewArea");
  setMinimumWidth(220);

  zoomBox_ = new QComboBox(this);
  zoomBox_->setObjectName("zoomBox");
  zoomBox_->setToolTip("Zoom");
  for (const char* z : kZoomItems) zoomBox_->addItem(z);
  zoomBox_->setEnabled(false);
  previewButton_ = MakeToolButton(this, "previewButton", "Preview", QStyle::SP_FileDialogContentsView);
  playButton_ = MakeToolButton(this, "playButton", "Animate", QStyle::SP_MediaPlay);
  playButton_->setCheckable(true);

  // The stack shows either the single picture or the thumbnail strip, and ShowThumbs switches
  // between them.
  views_ = new QStackedWidget(this);
  single_ = new TImageView(views_);
  single_->setObjectName("singleView");
  thumbs_ = new TThumbView(views_);
  thumbs_->setObjectName("thumbView");
  views_->addWidget(single_);
  views_->addWidget(thumbs_);
  views_->setMinimumHeight(160);

  // The strip of frames: one row, scrolled sideways, white.
  thumbs_->SetThumbWidth(100);
  thumbs_->SetThumbHeight(109);
  thumbs_->SetScrollBars(ssHorizontal);
  thumbs_->SetBackground(clWhite);
  thumbs_->MouseInteract = mmiScroll | mmiSelect;
  thumbs_->SetBorderStyle(bsNone);
  // thumbIO_ works over thumbs_, so it is made after it. OnFrame and ThumbSelected reach each
  // frame's parameters through it.
  thumbIO_ = std::make_unique<TMultiImageIO>(thumbs_);

  // The bar is a child of the stack but sits in no layout. PlaceProgress puts it over the bottom
  // of the view at each load start and each resize.
  progress_ = new QProgressBar(views_);
  progress_->setObjectName("progressBar");
  progress_->setRange(0, 100);
  progress_->setTextVisible(false);
  progress_->hide();

  auto* tools = new QHBoxLayout;
  tools->setContentsMargins(0, 0, 0, 0);
  tools->addWidget(zoomBox_, 1);
  tools->addWidget(previewButton_);
  tools->addWidget(playButton_);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(4, 4, 4, 4);
  column->addLayout(tools);
  column->addWidget(views_, 1);
  lines_[0] = MakeLine(this, "pictureLine1");
  lines_[1] = MakeLine(this, "pictureLine2");
  lines_[2] = MakeLine(this, "pictureLine3");
  for (QLabel* l : lines_) column->addWidget(l);
  // Unchecking it runs PreviewToggled. While it stays unchecked, StartLoad asks only for the
  // file's parameters.
  previewCheck_ = new QCheckBox("Preview", this);
  previewCheck_->setObjectName("previewCheck");
  previewCheck_->setChecked(true);
  column->addWidget(previewCheck_);

  // A child of ours until the dialog puts it in its own layout.
  infoPanel_ = new QFrame(this);
  infoPanel_->setObjectName("infoPanel");
  infoPanel_->setFrameShape(QFrame::StyledPanel);
  auto* infoRow = new QHBoxLayout(infoPanel_);
  infoRow->setContentsMargins(4, 2, 4, 2);
  info_[0] = MakeLine(infoPanel_, "infoLine1");
  info_[1] = MakeLine(infoPanel_, "infoLine2");
  infoRow->addWidget(info_[0], 1);
  infoRow->addWidget(info_[1], 1);

  loader_ = new TPreviewLoader(this);
  loader_->OnProgress = [this](uint64_t, int percent) { progress_->setValue(percent); };
  // With the preview off, this is the only callback that fills the lines. An unrecognised file
  // leaves them empty.
  loader_->OnParams = [this](uint64_t, bool recognised, const TPreviewFacts& facts) {
    if (recognised) SetLines(facts);
    else ClearLines();
  };
  loader_->OnPicture = [this](uint64_t, TPreviewPicture& p) {
    single_->SetPicture(p.Picture, p.Fitted);
    SetLines(p.Facts);
    shown_ = true;
  };
  // A file of frames: the strip replaces the single view and the play button is enabled. The zoom
  // list is disabled, since zoom acts only on the single view. The count, file size and animation
  // flag are kept for ThumbSelected and LoadDone.
  loader_->OnFramesStart = [this](uint64_t, int count, int64_t fileSize, bool animated) {
    frameCount_ = count;
    fileSize_ = fileSize;
    framesAnimated_ = animated;
    playButton_->setEnabled(true);
    zoomBox_->setEnabled(false);
    ShowThumbs(true);
  };
  // Each frame is appended at the end of the strip, so frames are expected in order. Selecting the
  // first one makes it the picture ShowPreviewWindow copies until the user picks another.
  loader_->OnFrame = [this](uint64_t, TPreviewFrame& f) {
    const int i = thumbs_->CountImages();
    thumbs_->InsertBlank(i);
    thumbs_->StoreBitmap(i, f.Bitmap.get());
    thumbs_->SetDelayOf(i, f.DelayMs);
    if (f.HasBackground) thumbs_->SetBackgroundOf(i, TripleToColor(f.Background));
    if (TIOParamsVals* r = thumbIO_->ParamsOf(i)) r->CopyParamsFrom(*f.Record);
    shown_ = true;
    if (i == 0) thumbs_->SelectAt(0);
  };
  loader_->OnDone = [this](uint64_t, bool failed, const std::string& why) { LoadDone(failed, why); };

  // Every change of the zoom list goes to ApplyZoom, which acts on the single view.
  connect(zoomBox_, &QComboBox::currentIndexChanged, this, [this] { ApplyZoom(); });
  connect(previewButton_, &QToolButton::clicked, this, [this] { ShowPreviewWindow(); });
  connect(playButton_, &QToolButton::toggled, this, [this](bool down) { PlayToggled(down); });
  connect(previewCheck_, &QCheckBox::toggled, this, [this](bool on) { PreviewToggled(on); });
  single_->OnDoubleClick = [this](TImageView&) { ShowPreviewWindow(); };
  thumbs_->OnImageSelect = [this](TThumbGrid&, int i) { ThumbSelected(i); };
}

TPreviewPanel::~TPreviewPanel() {
  // The loader's thread ends before the views it fills go away.
  delete loader_;
  // Released after the loader, whose OnFrame callback writes through it.
  thumbIO_.reset();
}

// iepsDefault gives a styled frame on the panel, a single border on the view and no frame around
// the picture. iepsCropped draws a frame and iepsCropShadow a frame with a shadow, both with no
// panel or view border. The frame style also sets the fit margin in StartLoad.
void TPreviewPanel::SetBorderStyle(TIEPreviewBorderStyle s) {
  setFrameShape(s == iepsDefault ? QFrame::StyledPanel : QFrame::NoFrame);
  single_->SetFrameStyle(s == iepsDefault ? ifsNone : s == iepsCropped ? ifsFrame : ifsFrameShadow);
  single_->SetBorderStyle(s == iepsDefault ? bsSingle : bsNone);
}

void TPreviewPanel::SetZoomFilter(TResampleFilter f) { single_->SetZoomFilter(f); }

// With AlwaysAnimate the button is hidden, because LoadDone checks it by itself when an animation
// has loaded.
void TPreviewPanel::SetAlwaysAnimate(bool v) {
  AlwaysAnimate = v;
  playButton_->setVisible(!v);
}

// An index out of range gives an empty string.
QString TPreviewPanel::PictureLine(int i) const { return (i >= 0 && i < 3) ? lines_[i]->text() : QString(); }
QString TPreviewPanel::InfoLine(int i) const { return (i >= 0 && i < 2) ? info_[i]->text() : QString(); }

void TPreviewPanel::SetLines(const TPreviewFacts& f) {
  lines_[0]->setText(QString::fromStdString(f.PictureLine1()));
  lines_[1]->setText(QString::fromStdString(f.PictureLine2()));
  lines_[2]->setText(QString::fromStdString(f.PictureLine3()));
  info_[0]->setText(QString::fromStdString(f.InfoLine1()));
  info_[1]->setText(QString::fromStdString(f.InfoLine2()));
}

void TPreviewPanel::ClearLines() {
  for (QLabel* l : lines_) l->clear();
  for (QLabel* l : info_) l->clear();
}

// Stops playback before removing the frames. Clearing shown_ makes ShowPreviewWindow and
// PlayToggled see nothing on show.
void TPreviewPanel::EmptyViews() {
  thumbs_->SetAnimating(false);
  thumbs_->RemoveAll();
  single_->Clear();
  shown_ = false;
}

void TPreviewPanel::ShowThumbs(bool on) { views_->setCurrentWidget(on ? static_cast<QWidget*>(thumbs_) : single_); }

void TPreviewPanel::EnableTools(bool on) {
  previewButton_->setEnabled(on);
  zoomBox_->setEnabled(on);
}

// Cancels the read first, so no callback refills what is being emptied.
void TPreviewPanel::Empty() {
  loader_->Cancel();
  ClearLines();
  {
    // The blocker keeps PlayToggled from running for this change. The block ends before the button
    // is disabled.
    const QSignalBlocker quiet(playButton_);
    playButton_->setChecked(false);
  }
  playButton_->setEnabled(false);
  EnableTools(false);
  EmptyViews();
  ShowThumbs(false);
  progress_->hide();
  unsetCursor();
}

// Unlike Empty, it also forgets the file, so a later PreviewToggled(true) does not reload it.
void TPreviewPanel::Shutdown() {
  Empty();
  file_.clear();
}

// The name is kept even for a missing file, so turning the preview back on tries it again. A
// failed check raises OnUpdated here at once; otherwise LoadDone raises it.
void TPreviewPanel::ShowFile(const QString& fileName) {
  file_ = fileName;
  if (fileName.isEmpty() || !QFileInfo(fileName).isFile()) {
    Empty();
    if (OnUpdated) OnUpdated();
    return;
  }
  StartLoad();
}

void TPreviewPanel::StartLoad() {
  TPreviewRequest r;
  r.FileName = file_.toStdString();
  // With the preview off, only the parameters are read. The views, buttons and progress bar stay
  // as PreviewToggled left them.
  if (!previewCheck_->isChecked()) {
    r.ParamsOnly = true;
    loader_->Request(r);
    return;
  }
  // The busy cursor stays until LoadDone or Empty unsets it.
  setCursor(Qt::BusyCursor);
  {
    const QSignalBlocker quiet(playButton_);
    playButton_->setChecked(false);
  }
  // The previous file's views and lines are cleared before the request, so nothing of it shows
  // beside the new file's picture or frames.
  EmptyViews();
  ClearLines();
  frameCount_ = 0;
  framesAnimated_ = false;
  playButton_->setEnabled(false);
  EnableTools(false);
  ShowThumbs(false);
  progress_->setValue(0);
  // Placed before it is shown, and raised so it draws over the view.
  PlaceProgress();
  progress_->show();
  progress_->raise();

  // The box is the single view's client rectangle. For a 200 x 160 client, ifsFrame gives a fitted
  // size of 198 x 158 and ifsFrameShadow gives 194 x 154.
  const QRect client = single_->ClientRect();
  r.BoxWidth = client.width();
  r.BoxHeight = client.height();
  // The fitted copy leaves room for the frame drawn around the picture.
  const int margin = single_->FrameStyle() == ifsNone ? 0 : single_->FrameStyle() == ifsFrame ? 2 : 6;
  r.FitWidth = client.width() - margin;
  r.FitHeight = client.height() - margin;
  r.ZoomFilter = single_->ZoomFilter();
  r.ShowAllFrames = ShowAllFrames;
  r.AutoAdjustDPI = AutoAdjustDPI;
  r.FilteredAdjustDPI = FilteredAdjustDPI;
  loader_->Request(r);
}

void TPreviewPanel::LoadDone(bool failed, const std::string& why) {
  if (failed) {
    Empty();
    // The first line says why nothing is shown.
    if (!why.empty()) lines_[0]->setText("Cannot be read: " + QString::fromStdString(why));
  } else if (previewCheck_->isChecked()) {
    progress_->hide();
    // Zoom is applied again because the picture arrives after the zoom list was last changed.
    ApplyZoom();
    unsetCursor();
    const bool thumbsShown = views_->currentWidget() == thumbs_;
    // Checking the button runs PlayToggled, which starts the animation and leaves the tools
    // disabled, as the next line also does.
    if (thumbsShown && AlwaysAnimate && framesAnimated_) playButton_->setChecked(true);
    EnableTools(!playButton_->isChecked());
  }
  // Raised whether the read failed, succeeded or read only parameters.
  if (OnUpdated) OnUpdated();
}

// For example "125%" becomes 125. z is copied because remove changes the string it is called on.
void TPreviewPanel::ApplyZoom() {
  const QString z = zoomBox_->currentText();
  if (z == "Fit") single_->SetZoomFit();
  else single_->SetZoomPercent(QString(z).remove('%').toInt());
}

// Playback starts only when the strip holds frames. The tools stay disabled while playing, and
// after stopping they are enabled only if something is shown.
void TPreviewPanel::PlayToggled(bool down) {
  if (down && thumbs_->CountImages() > 0) {
    thumbs_->SetAnimating(true);
  } else {
    thumbs_->SetAnimating(false);
  }
  EnableTools(!down && shown_);
}

// Turning it on reloads the kept file in full. Turning it off empties the views and resets zoom to
// 100%.
void TPreviewPanel::PreviewToggled(bool on) {
  if (on) {
    if (!file_.isEmpty()) ShowFile(file_);
    return;
  }
  loader_->Cancel();
  ClearLines();
  {
    const QSignalBlocker quiet(playButton_);
    playButton_->setChecked(false);
  }
  EmptyViews();
  progress_->hide();
  unsetCursor();
  {
    // Blocked so that ApplyZoom does not run; the next line sets the single view to 100 directly.
    const QSignalBlocker quiet(zoomBox_);
    zoomBox_->setCurrentText("100%");
  }
  single_->SetZoomPercent(100);
  EnableTools(false);
  playButton_->setEnabled(false);
}

// The chosen frame's facts are combined with the frame count and file size kept by OnFramesStart.
// An index with no parameters leaves the lines as they are.
void TPreviewPanel::ThumbSelected(int index) {
  if (TIOParamsVals* r = thumbIO_->ParamsOf(index)) SetLines(PreviewFactsOf(*r, frameCount_, fileSize_));
}

// A 14-pixel bar set 4 pixels in from the bottom and sides of the stack; a 300 x 200 stack gives
// (4, 182, 292, 14). Its width never drops below 1.
void TPreviewPanel::PlaceProgress() {
  const int h = 14;
  progress_->setGeometry(4, views_->height() - h - 4, std::max(views_->width() - 8, 1), h);
}

void TPreviewPanel::resizeEvent(QResizeEvent* e) {
  QFrame::resizeEvent(e);
  PlaceProgress();
}

void TPreviewPanel::ShowPreviewWindow() {
  if (!shown_) return;
  QImage picture;
  // In the strip, the selected frame is copied and turned into 24-bit BGR, unless it is already
  // that or black-and-white, before conversion to a QImage.
  if (views_->currentWidget() == thumbs_) {
    TIEBitmap b;
    if (thumbs_->SelectedIndex() < 0 || !thumbs_->CopyImage(thumbs_->SelectedIndex(), b)) return;
    if (b.PixelType() != ie24bgr && b.PixelType() != ie1bw) b.SetPixelType(ie24bgr);
    picture = ToQImage(b, true);
  } else {
    picture = single_->Picture();
  }
  if (picture.isNull()) return;

  // A modal tool window over the panel's window. exec returns when the user closes it, and the
  // scroll area and label go with the dialog.
  QDialog win(window(), Qt::Tool);
  win.setObjectName("previewWindow");
  win.setWindowTitle(": " + file_);
  win.setSizeGripEnabled(true);
  auto* scroll = new QScrollArea(&win);
  scroll->setObjectName("previewScroll");
  scroll->setAlignment(Qt::AlignCenter);
  scroll->setFrameShape(QFrame::NoFrame);
  QPalette white = scroll->palette();
  white.setColor(QPalette::Window, Qt::white);
  scroll->setPalette(white);
  scroll->setBackgroundRole(QPalette::Window);
  auto* label = new QLabel;
  label->setObjectName("previewPicture");
  label->setPixmap(QPixmap::fromImage(picture));
  label->setAlignment(Qt::AlignCenter);
  scroll->setWidget(label);
  auto* box = new QVBoxLayout(&win);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(scroll);

  // The client area takes the picture's size, from 100 up to the screen's size.
  QSize limit(4096, 4096);
  // Without any screen, the limit stays 4096 x 4096.
  if (QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen()) limit = s->availableGeometry().size();
  // std::max keeps each upper bound at least 100, which std::clamp requires. A 50 x 3000 picture
  // on a 1920 x 1040 area gets a 100 x 1040 window.
  win.resize(std::clamp(picture.width(), 100, std::max(100, limit.width())),
             std::clamp(picture.height(), 100, std::max(100, limit.height())));
  win.exec();
}

}  // namespace tavrelo
