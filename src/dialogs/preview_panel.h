// SPDX-License-Identifier: GPL-3.0-or-later
// The preview beside the open dialog's file list: the picture (or, for files of
// many frames when asked, a strip of their thumbnails that can play), three lines
// about it under the picture and two more on an information panel that the dialog
// places under its file list. Files are read by a TPreviewLoader in the background;
// moving on to another file stops the read of the one left.
#pragma once

#include <QFrame>
#include <QString>
#include <functional>
#include <memory>

#include "dialogs/preview_loader.h"
#include "proc/resample.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QToolButton;
class QStackedWidget;

namespace tavrelo {

class TImageView;
class TThumbView;
class TMultiImageIO;

// How the preview frames its picture.
enum TIEPreviewBorderStyle { iepsDefault, iepsCropped, iepsCropShadow };

class TPreviewPanel : public QFrame {
  Q_OBJECT
 public:
  explicit TPreviewPanel(QWidget* parent = nullptr);
  ~TPreviewPanel() override;

  // Settings, taken at the next preview update.
  void SetBorderStyle(TIEPreviewBorderStyle s);
  void SetZoomFilter(TResampleFilter f);
  bool ShowAllFrames = false;
  bool AlwaysAnimate = false;  // also hides the play button
  bool AutoAdjustDPI = false;
  bool FilteredAdjustDPI = false;
  void SetAlwaysAnimate(bool v);

  // The preview update: shows `fileName` (a missing file or a folder empties the
  // preview). Raises OnUpdated once the file has been read or given up.
  void ShowFile(const QString& fileName);
  const QString& FileName() const { return file_; }
  // Empties the lines and both views and disables the buttons and the zoom list.
  void Empty();
  // The dialog is closing: stops playback and reading, empties both views.
  void Shutdown();
  // True while a file is being read for the preview.
  bool Loading() const { return loader_->Busy(); }

  // Opens the modal window with a copy of the previewed picture (of the selected
  // thumbnail in the thumbnail view). Does nothing while nothing is shown.
  void ShowPreviewWindow();

  // The panel with the two information lines, for the dialog to place.
  QFrame* InfoPanel() const { return infoPanel_; }

  // The five lines: picture lines 0 to 2, information lines 0 and 1.
  QString PictureLine(int i) const;
  QString InfoLine(int i) const;

  QComboBox* ZoomBox() const { return zoomBox_; }
  QToolButton* PreviewButton() const { return previewButton_; }
  QToolButton* PlayButton() const { return playButton_; }
  QCheckBox* PreviewCheck() const { return previewCheck_; }
  QProgressBar* ProgressBar() const { return progress_; }
  TImageView* SingleView() const { return single_; }
  TThumbView* ThumbView() const { return thumbs_; }
  TMultiImageIO& ThumbIO() const { return *thumbIO_; }

  // Raised after every preview update (also when it emptied the preview).
  std::function<void()> OnUpdated;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void StartLoad();
  void SetLines(const TPreviewFacts& facts);
  void ClearLines();
  void EmptyViews();
  void ShowThumbs(bool on);
  void ApplyZoom();
  void PlaceProgress();
  void LoadDone(bool failed, const std::string& why = {});
  void PlayToggled(bool down);
  void PreviewToggled(bool on);
  void ThumbSelected(int index);
  void EnableTools(bool on);

  QComboBox* zoomBox_;
  QToolButton* previewButton_;
  QToolButton* playButton_;
  QStackedWidget* views_;
  TImageView* single_;
  TThumbView* thumbs_;
  QProgressBar* progress_;
  QLabel* lines_[3];
  QFrame* infoPanel_;
  QLabel* info_[2];
  QCheckBox* previewCheck_;
  std::unique_ptr<TMultiImageIO> thumbIO_;
  TPreviewLoader* loader_;

  QString file_;
  int64_t fileSize_ = 0;
  int frameCount_ = 0;
  bool framesAnimated_ = false;  // the strip holds an animation's frames (played at once)
  bool shown_ = false;           // a picture or thumbnails are on show
};

}  // namespace tavrelo
