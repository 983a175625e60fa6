// SPDX-License-Identifier: GPL-3.0-or-later
// The GIF output options of the window: what `tavrelo-cli make` offers beyond
// the depth and delays, chosen in the Output options dialog and kept between
// sessions. The defaults write the file Create has always written.
#pragma once

#include <QDialog>

#include "gif/gif_anim_writer.h"
#include "mview/creation_run.h"

class QCheckBox;
class QComboBox;
class QSettings;
class QSpinBox;

namespace tavrelo {

struct TOutputOptions {
  // Store only what changes from frame to frame (the run writes the animation
  // itself; it shows the same frames).
  bool Optimize = false;
  // 0 loops for ever, -1 plays once, N > 0 repeats N times after the first showing.
  int LoopCount = 0;
  // The picture choices of the run: a colour cap (0: as the depth allows), k-means
  // passes over each table, dithering (0 none, 1 Floyd-Steinberg, 2 ordered), one
  // palette for all frames, a box every frame is scaled to fit (0: that side free).
  int MaxColors = 0;
  int RefinePasses = 0;
  int Dither = 0;
  bool GlobalPalette = false;
  int Width = 0, Height = 0;
  // Frames smaller than the box are enlarged to fit it too (else it only shrinks).
  bool Enlarge = false;
  // With Optimize: changed pixels keep the shown colour when that is as close to
  // the picture give or take this many levels (-1: off).
  int Lossy = -1;
  // The palette, refinement, dithering and close colours picked by content (the
  // choices above for them are then not used): the run tries them on a sample of
  // the frames and takes the smallest file within Quality (1-100).
  bool Automatic = false;
  int Quality = 90;
  // Pictures as their files store them, not turned upright by their orientation
  // tag (a process-wide choice of the road from files to frames: the strip's
  // adds and the run follow it).
  bool KeepOrientation = false;
  // The canvas frames of different sizes are placed on (the largest frame's or
  // the first one's, larger frames cut) and where they go on it.
  TCanvasSize Canvas = TCanvasSize::Largest;
  TFrameAlign Align = TFrameAlign::TopLeft;

  // Whether the run's file is rewritten after it was written: whole frames with
  // another loop count.
  bool NeedsRewrite() const { return !Optimize && LoopCount != 0; }
  TGIFAnimOptions Anim() const;
  void ApplyTo(TCreationOptions& options) const;
  void Load(const QSettings& s);
  void Save(QSettings& s) const;
  bool operator==(const TOutputOptions&) const = default;
};

class TOutputOptionsDialog : public QDialog {
  Q_OBJECT
 public:
  TOutputOptionsDialog(const TOutputOptions& options, bool askBeforeReplacing, QWidget* parent = nullptr);

  TOutputOptions Options() const;
  bool AskBeforeReplacing() const;

  QCheckBox* OptimizeBox;
  QComboBox* LoopBox;   // "Loop for ever", "Play once", "Repeat"
  QSpinBox* RepeatBox;  // times after the first showing, with "Repeat"
  QCheckBox* AskBox;
  QSpinBox* ColoursBox;  // 1 shows "as the depth allows"
  QSpinBox* RefineBox;
  QComboBox* DitherBox;  // none, Floyd-Steinberg, ordered
  QCheckBox* GlobalPaletteBox;
  QSpinBox* WidthBox;  // 0 shows "keep"
  QSpinBox* HeightBox;
  QCheckBox* EnlargeBox;
  QSpinBox* LossyBox;  // -1 shows "off"
  QCheckBox* AutomaticBox;
  QSpinBox* QualityBox;  // with AutomaticBox
  QCheckBox* KeepOrientationBox;
  QComboBox* CanvasBox;  // the largest frame's size, the first frame's
  QComboBox* AlignBox;   // top left, centre
};

}  // namespace tavrelo
