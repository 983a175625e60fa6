// The GIF output options of the window: what `tavrelo-cli make` offers beyond
// the depth and delays, chosen in the Output options dialog and kept between
// sessions. The defaults write the file Create has always written.
#pragma once

#include <QDialog>

#include "gif/gif_anim_writer.h"

class QCheckBox;
class QComboBox;
class QSettings;
class QSpinBox;

namespace tavrelo {

struct TOutputOptions {
  // Store only what changes from frame to frame (the finished file is rewritten,
  // and kept only when that is smaller).
  bool Optimize = false;
  // 0 loops for ever, -1 plays once, N > 0 repeats N times after the first showing.
  int LoopCount = 0;

  // Whether the run's file is rewritten after it was written.
  bool NeedsRewrite() const { return Optimize || LoopCount != 0; }
  TGIFAnimOptions Anim() const;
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
};

}  // namespace tavrelo
