// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/result_window.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>

#include "gif/gif_reader.h"
#include "image/params.h"
#include "image/stream.h"
#include "views/thumb_view.h"

namespace tavrelo {

namespace {

// The picture on a chequered ground, so transparent parts are seen as such;
// pictures larger than the window are shown smaller, never larger.
class TCanvas : public QWidget {
 public:
  // Keeps a pointer to the window's image and paints whatever that image holds at the time of each
  // repaint.
  explicit TCanvas(const QImage* picture, QWidget* parent) : QWidget(parent), picture_(picture) {
    setMinimumSize(160, 120);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    if (picture_->isNull()) return;
    QSize s = picture_->size();
    // Pictures are only ever shrunk. For example, 800×600 in a 400×400 canvas is drawn at 400×300,
    // while 100×100 stays at its own size, centred.
    if (s.width() > width() || s.height() > height()) s.scale(size(), Qt::KeepAspectRatio);
    const QRect r(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s);
    constexpr int kSquare = 8;
    for (int y = r.top(); y <= r.bottom(); y += kSquare)
      for (int x = r.left(); x <= r.right(); x += kSquare) {
        // Light and dark squares alternate by column plus row, counted from the picture's corner,
        // so the pattern stays anchored to the picture; the squares at the right and bottom edges
        // are cut off by intersected.
        const bool dark = ((x - r.left()) / kSquare + (y - r.top()) / kSquare) % 2;
        p.fillRect(QRect(x, y, kSquare, kSquare).intersected(r), dark ? QColor(204, 204, 204) : Qt::white);
      }
    // Smoothing is used only when the picture is scaled, so pixels shown at their own size stay
    // exact.
    p.setRenderHint(QPainter::SmoothPixmapTransform, s != picture_->size());
    p.drawImage(r, *picture_);
  }

 private:
  const QImage* picture_;
};

}  // namespace

// Delays of 1 hundredth or less, including 0 and negative values, play as 100 ms; any other delay
// is multiplied by 10, e.g. 5 gives 50 ms.
int ViewerDelayMs(int hundredths) { return hundredths <= 1 ? 100 : 10 * hundredths; }

TResultWindow::TResultWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("ResultWindow");
  canvas_ = new TCanvas(&picture_, this);
  canvas_->setObjectName("ResultCanvas");
  info_ = new QLabel(this);
  info_->setObjectName("ResultInfo");
  // The line changes with every frame: it must not make the window grow as it plays.
  info_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  playButton_ = new QPushButton("Pause", this);
  playButton_->setObjectName("ResultPlay");
  auto* close = new QPushButton("Close", this);
  close->setObjectName("ResultClose");
  auto* row = new QHBoxLayout;
  row->addWidget(info_, 1);
  row->addWidget(playButton_);
  row->addWidget(close);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(canvas_, 1);
  layout->addLayout(row);

  // Single-shot, because Step restarts it with each frame's own delay.
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &TResultWindow::Step);
  connect(playButton_, &QPushButton::clicked, this, [this] { SetPlaying(!Playing()); });
  connect(close, &QPushButton::clicked, this, &QWidget::close);
  auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(esc, &QShortcut::activated, this, &QWidget::close);
}

TResultWindow::~TResultWindow() = default;

int TResultWindow::FrameCount() const { return reader_ ? reader_->Count() : 0; }

int TResultWindow::CurrentDelay() const {
  if (current_ < 0 || current_ >= FrameCount()) return 0;
  return ViewerDelayMs(reader_->Index().Frames[size_t(current_)].Delay);
}

// Clears all previous state first, so a failed open leaves an empty window that shows only the
// error. Returns true only if frame 0 was shown.
bool TResultWindow::Open(const QString& path) {
  timer_.stop();
  playing_ = false;
  reader_.reset();
  stream_.reset();
  picture_ = QImage();
  path_ = path;
  error_.clear();
  current_ = -1;
  passes_ = 0;
  setWindowTitle(QFileInfo(path).fileName() + " - Tavrelo");
  try {
    stream_ = std::make_unique<TIEFileStream>(path.toStdString(), TFileMode::Read);
    reader_ = std::make_unique<TGIFReader>(*stream_);
    std::atomic<bool> aborting = false;
    TIEFailureInfo failure;
    TProgressRec progress;
    progress.Aborting = &aborting;
    progress.Failure = &failure;
    if (!reader_->Open(progress) || reader_->Count() == 0) {
      // The reason given is "no image in the file" when the file opened with no frames and was not
      // aborted; otherwise it is the failure's own text.
      error_ = path + " cannot be read (" +
               QString::fromStdString(reader_->Count() == 0 && !aborting ? "no image in the file" : failure.Text()) +
               ")";
      reader_.reset();
    }
  } catch (const std::exception& e) {
    error_ = QString::fromUtf8(e.what());
    reader_.reset();
  }
  // With no reader, the loop count falls back to -1 (plays once).
  loopCount_ = reader_ ? reader_->Index().LoopCount : -1;
  if (reader_ && ShowFrame(0)) {
    // The window fits the picture, within most of the screen.
    QSize want = picture_.size() + QSize(40, 80);
    if (QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen())
      want = want.boundedTo(screen->availableGeometry().size() * 0.8);
    resize(want.expandedTo(QSize(440, 240)));
    SetPlaying(FrameCount() > 1);
  }
  UpdateInfo();
  canvas_->update();
  return current_ == 0;
}

// On failure, playback stops and error_ is set, while current_ and the picture keep the last frame
// that was shown.
bool TResultWindow::ShowFrame(int i) {
  std::atomic<bool> aborting = false;
  TIEFailureInfo failure;
  TProgressRec progress;
  progress.Aborting = &aborting;
  progress.Failure = &failure;
  TIEBitmap bitmap;
  TIOParamsVals params;
  if (!reader_->ReadComposed(i, bitmap, params, progress) || aborting || !bitmap.HasPixels()) {
    error_ = QStringLiteral("frame %1 cannot be read (%2)").arg(i + 1).arg(QString::fromStdString(failure.Text()));
    timer_.stop();
    playing_ = false;
    return false;
  }
  picture_ = ToQImage(bitmap, true);
  current_ = i;
  UpdateInfo();
  canvas_->update();
  emit FrameShown(i);
  return true;
}

void TResultWindow::Step() {
  const int n = FrameCount();
  if (n == 0) return;
  int next = current_ + 1;
  if (next >= n) {
    ++passes_;
    // A loop count of k repeats the animation k times after the first pass.
    const bool again = loopCount_ == 0 || (loopCount_ > 0 && passes_ <= loopCount_);
    if (!again) {
      SetPlaying(false);
      return;
    }
    next = 0;
  }
  // The timer is armed again only if the frame was read and playback is still on.
  if (ShowFrame(next) && Playing()) timer_.start(CurrentDelay());
}

void TResultWindow::SetPlaying(bool on) {
  if (on && FrameCount() > 1) {
    if (!playing_) {
      playing_ = true;
      // Played to its end: start again from the first frame.
      if (current_ == FrameCount() - 1 && loopCount_ != 0) {
        passes_ = 0;
        ShowFrame(0);
      }
      if (playing_) timer_.start(CurrentDelay());
    }
  } else {
    timer_.stop();
    playing_ = false;
  }
  playButton_->setText(Playing() ? "Pause" : "Play");
  playButton_->setEnabled(FrameCount() > 1);
}

// Centres the window on the owner's frame, or on the screen if there is no owner, and then keeps
// it within the available area.
void TResultWindow::PlaceOver(const QWidget* owner) {
  QScreen* screen = owner ? owner->screen() : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect room = screen->availableGeometry();
  // The layout may still widen the window to what its controls need.
  if (layout()) layout()->activate();
  QSize s = size().expandedTo(minimumSizeHint()).boundedTo(room.size());
  resize(s);
  // The frame around the window counts too, once it has one.
  const QSize frame = frameGeometry().size() - geometry().size();
  s += frame;
  QRect r(QPoint(0, 0), s);
  r.moveCenter(owner ? owner->frameGeometry().center() : room.center());
  // The room is 1920 wide starting at 0 and the window is 600 wide: a centred left edge of 1700 is
  // clamped to 1320. For a window wider than the room, the max keeps the left edge at the room's
  // left.
  r.moveLeft(std::clamp(r.left(), room.left(), std::max(room.left(), room.right() + 1 - r.width())));
  r.moveTop(std::clamp(r.top(), room.top(), std::max(room.top(), room.bottom() + 1 - r.height())));
  move(r.topLeft());
}

// Stops playback and drops the reader and the stream; the last picture and the info line stay on
// show.
void TResultWindow::Release() {
  SetPlaying(false);
  reader_.reset();
  stream_.reset();
  playButton_->setEnabled(false);
}

QString TResultWindow::InfoText() const { return info_->text(); }

void TResultWindow::UpdateInfo() {
  if (!reader_) {
    info_->setText(error_);
    return;
  }
  const QString loops = loopCount_ == 0  ? QStringLiteral("loops for ever")
                        : loopCount_ < 0 ? QStringLiteral("plays once")
                                         : QStringLiteral("plays %1 times").arg(loopCount_ + 1);
  QString text = QStringLiteral("frame %1 of %2, %3 × %4, %5")
                     .arg(current_ + 1)
                     .arg(FrameCount())
                     .arg(picture_.width())
                     .arg(picture_.height())
                     .arg(loops);
  // A frame that failed to read during playback is reported after the frame details.
  if (!error_.isEmpty()) text += "; " + error_;
  info_->setText(text);
}

}  // namespace tavrelo
