// The window's output choices beyond the colour depth: what `tavrelo-cli make`
// offers (frame differences, loop count, colour cap, palette refinement,
// dithering, one shared palette, scaling), remembered between sessions. All are
// off by default, so Create writes what it always wrote until the user turns
// one on.
#pragma once

#include <QDialog>

#include "gif/gif_anim_writer.h"
#include "mview/creation_run.h"

class QCheckBox;
class QComboBox;
class QSpinBox;

namespace tavrelo {

struct TOutputOptions {
  bool Optimize = false;      // store each frame as what changed (a rewrite after the run)
  int Loop = 0;               // 0 plays for ever, N > 0 repeats N times, -1 plays once
  int MaxColors = 0;          // 0: as many as the colour depth allows
  int RefinePasses = 0;
  int Dither = 0;             // 0 none, 1 Floyd-Steinberg, 2 ordered
  bool GlobalPalette = false;
  int Width = 0, Height = 0;  // a box every frame is scaled to fit; 0 keeps that side free

  static TOutputOptions Load();  // from QSettings
  void Save() const;
  void ApplyTo(TCreationOptions& options) const;
  TGIFAnimOptions Anim() const;
  // The finished file is rewritten for frame differences or a loop count other than for ever.
  bool NeedsRewrite() const { return Optimize || Loop != 0; }
};

class TOutputOptionsDialog : public QDialog {
 public:
  explicit TOutputOptionsDialog(const TOutputOptions& options, QWidget* parent = nullptr);
  TOutputOptions Options() const;

  QCheckBox* OptimizeBox;
  QComboBox* PlayBox;       // for ever, once, a number of times
  QSpinBox* RepeatBox;      // the number of repeats for the third choice
  QSpinBox* ColoursBox;     // 1 shows "as the depth allows"
  QSpinBox* RefineBox;
  QComboBox* DitherBox;
  QCheckBox* GlobalPaletteBox;
  QSpinBox* WidthBox;       // 0 shows "keep"
  QSpinBox* HeightBox;
};

}  // namespace tavrelo
