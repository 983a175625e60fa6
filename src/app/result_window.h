// SPDX-License-Identifier: GPL-3.0-or-later
// The result window: plays a written GIF the way a viewer shows it, so what the
// file really holds is seen before it is shared. Frames are composed over the
// ones before them by the program's GIF reader; every frame stays for its own
// delay, where delays under 20 ms count as 100 ms (what browsers do), and the
// animation repeats as the file's loop extension says.
#pragma once

#include <QImage>
#include <QTimer>
#include <QWidget>
#include <memory>

class QLabel;
class QPushButton;

namespace tavrelo {

class TGIFReader;
class TIEFileStream;

// How long a viewer shows a frame stored with `hundredths`.
int ViewerDelayMs(int hundredths);

class TResultWindow : public QWidget {
  Q_OBJECT
 public:
  explicit TResultWindow(QWidget* parent = nullptr);
  ~TResultWindow() override;

  // Reads the file and starts playing it from its first frame. False when no
  // frame can be shown; the window then says why.
  bool Open(const QString& path);

  QString FileName() const { return path_; }
  int FrameCount() const;
  int CurrentFrame() const { return current_; }
  // The picture shown: the current frame composed as a viewer composes it.
  const QImage& Picture() const { return picture_; }
  // How long the current frame stays, in milliseconds.
  int CurrentDelay() const;
  // The file's loop count (0: for ever, -1: none, plays once).
  int LoopCount() const { return loopCount_; }
  // Playing: the timer runs, or its single shot is being handled right now.
  bool Playing() const { return playing_; }
  // What went wrong reading the file, empty when nothing did.
  QString Error() const { return error_; }
  // The text under the picture (frame, size, looping).
  QString InfoText() const;

  // Shows the next frame as the timer does; at the end of the last pass the
  // animation stops on its last frame.
  void Step();
  void SetPlaying(bool on);
  // Stops and closes the file, keeping the picture shown (the file is about to
  // be written again).
  void Release();
  // Places the window over `owner`, wholly on the screen `owner` is on.
  void PlaceOver(const QWidget* owner);

 signals:
  void FrameShown(int index);

 private:
  bool ShowFrame(int i);
  void UpdateInfo();

  QString path_;
  std::unique_ptr<TIEFileStream> stream_;
  std::unique_ptr<TGIFReader> reader_;
  QImage picture_;
  int current_ = -1;
  int passes_ = 0;  // passes through the whole animation finished
  int loopCount_ = -1;
  bool playing_ = false;
  QString error_;
  QTimer timer_;
  QWidget* canvas_;
  QLabel* info_;
  QPushButton* playButton_;
};

}  // namespace tavrelo
