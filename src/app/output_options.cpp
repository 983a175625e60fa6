// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/output_options.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSettings>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <initializer_list>

#include "io/image_source.h"
#include "mview/setting_search.h"

namespace tavrelo {

// Copies only Optimize and LoopCount into the animation writer's options; every other choice
// reaches the run through ApplyTo.
TGIFAnimOptions TOutputOptions::Anim() const {
  TGIFAnimOptions anim;
  anim.Optimize = Optimize;
  anim.LoopCount = LoopCount;
  return anim;
}

// Every key is read with a fallback and then forced into range, so a missing or hand-edited
// settings file still gives a usable set. For example, a stored colour count of 1 or 300 becomes
// 0, a refine count of 250 becomes 100, and a loop count of -5 becomes -1.
void TOutputOptions::Load(const QSettings& s) {
  // A default-constructed instance supplies the fallbacks where the default is not zero or false,
  // so Optimize, LoopCount and Quality follow the struct's initializers.
  const TOutputOptions d;
  Optimize = s.value("gif/optimize", d.Optimize).toBool();
  LoopCount = std::clamp(s.value("gif/loop", d.LoopCount).toInt(), -1, 65535);
  const int colours = s.value("gif/colors", 0).toInt();
  // Only 2 to 256 are kept; anything else, including 1, means no cap (0), which matches the
  // dialog, where 1 shows "as the depth allows".
  MaxColors = colours >= 2 && colours <= 256 ? colours : 0;
  RefinePasses = std::clamp(s.value("gif/refine", 0).toInt(), 0, 100);
  Dither = std::clamp(s.value("gif/dither", 0).toInt(), 0, 2);
  GlobalPalette = s.value("gif/globalPalette", false).toBool();
  Width = std::clamp(s.value("gif/width", 0).toInt(), 0, 65535);
  Height = std::clamp(s.value("gif/height", 0).toInt(), 0, 65535);
  Enlarge = s.value("gif/enlarge", false).toBool();
  // -1 is the off value; up to 255 levels are allowed.
  Lossy = std::clamp(s.value("gif/lossy", -1).toInt(), -1, 255);
  Automatic = s.value("gif/automatic", false).toBool();
  Quality = std::clamp(s.value("gif/quality", d.Quality).toInt(), 1, 100);
  KeepOrientation = s.value("read/keepOrientation", false).toBool();
  // Orientation is process-wide state, so it is applied as soon as it is loaded; files read
  // afterwards are turned upright unless KeepOrientation is set.
  IESetSourcesUpright(!KeepOrientation);
  // Any text other than "first", including a missing key, gives the largest-frame canvas; likewise
  // anything but "centre" gives top-left alignment.
  Canvas = s.value("gif/canvas").toString() == "first" ? TCanvasSize::First : TCanvasSize::Largest;
  Align = s.value("gif/align").toString() == "centre" ? TFrameAlign::Centre : TFrameAlign::TopLeft;
}

// Copies every choice into the run's options and then overrides some of them. Lossy passes only
// with Optimize: Optimize off with Lossy 5 gives the run -1.
void TOutputOptions::ApplyTo(TCreationOptions& options) const {
  options.MaxColors = MaxColors;
  options.RefinePasses = RefinePasses;
  options.Dither = Dither;
  options.GlobalPalette = GlobalPalette;
  options.Width = Width;
  options.Height = Height;
  options.Enlarge = Enlarge;
  options.Optimize = Optimize;
  options.LoopCount = LoopCount;
  options.Lossy = Optimize ? Lossy : -1;
  // Automatic sets AutoAxes to saAll; otherwise it is 0.
  options.AutoAxes = Automatic ? saAll : 0;
  options.Quality = Quality;
  options.Canvas = Canvas;
  options.Align = Align;
  // Applied again here so the run reads its files with this instance's orientation choice, even if
  // the process-wide setting changed after Load.
  IESetSourcesUpright(!KeepOrientation);
  // With Automatic on, the search chooses refinement, dithering, the shared palette and close
  // colours itself, so the hand-set values are dropped. MaxColors, the fit box, Enlarge, Quality,
  // canvas and alignment still pass through.
  if (Automatic) {
    options.RefinePasses = 0;
    options.Dither = 0;
    options.GlobalPalette = false;
    options.Lossy = -1;
  }
}

// Writes the same keys Load reads. Canvas and alignment are stored as words so that Load's string
// compare round-trips them. Lossy is stored as it is, even when Optimize is off.
void TOutputOptions::Save(QSettings& s) const {
  s.setValue("gif/optimize", Optimize);
  s.setValue("gif/loop", LoopCount);
  s.setValue("gif/colors", MaxColors);
  s.setValue("gif/refine", RefinePasses);
  s.setValue("gif/dither", Dither);
  s.setValue("gif/globalPalette", GlobalPalette);
  s.setValue("gif/width", Width);
  s.setValue("gif/height", Height);
  s.setValue("gif/enlarge", Enlarge);
  s.setValue("gif/lossy", Lossy);
  s.setValue("gif/automatic", Automatic);
  s.setValue("gif/quality", Quality);
  s.setValue("read/keepOrientation", KeepOrientation);
  s.setValue("gif/canvas", Canvas == TCanvasSize::First ? "first" : "largest");
  s.setValue("gif/align", Align == TFrameAlign::Centre ? "centre" : "top-left");
}

// Builds each control from the given options and wires the rules for which controls are enabled.
// Nothing is written back to the options passed in; the caller reads Options() and
// AskBeforeReplacing() after the dialog is accepted.
TOutputOptionsDialog::TOutputOptionsDialog(const TOutputOptions& options, bool askBeforeReplacing, QWidget* parent)
    : QDialog(parent) {
  setObjectName("OutputOptions");
  setWindowTitle("Output options");
  OptimizeBox = new QCheckBox("Store only what changes between frames (smaller file)", this);
  OptimizeBox->setObjectName("OptimizeBox");
  OptimizeBox->setChecked(options.Optimize);
  LoopBox = new QComboBox(this);
  LoopBox->setObjectName("LoopBox");
  LoopBox->addItems({"Loop for ever", "Play once", "Repeat"});
  RepeatBox = new QSpinBox(this);
  RepeatBox->setObjectName("RepeatBox");
  RepeatBox->setRange(1, 65535);
  RepeatBox->setSuffix(" more times");
  // For a loop count of 0 or -1 the box shows its minimum of 1, so picking "Repeat" starts from
  // one more time.
  RepeatBox->setValue(std::max(1, options.LoopCount));
  // A loop count of 0 selects "Loop for ever", a negative one "Play once", and a positive one
  // "Repeat". For example, LoopCount 3 selects index 2, with RepeatBox showing "3 more times".
  LoopBox->setCurrentIndex(options.LoopCount == 0 ? 0 : options.LoopCount < 0 ? 1 : 2);
  RepeatBox->setEnabled(LoopBox->currentIndex() == 2);
  connect(LoopBox, &QComboBox::currentIndexChanged, this, [this](int i) { RepeatBox->setEnabled(i == 2); });
  AskBox = new QCheckBox("Ask before replacing a file", this);
  AskBox->setObjectName("AskBox");
  AskBox->setChecked(askBeforeReplacing);

  ColoursBox = new QSpinBox(this);
  ColoursBox->setObjectName("ColoursBox");
  ColoursBox->setRange(1, 256);
  ColoursBox->setSpecialValueText("as the depth allows");
  // No cap (0) is shown as 1, the special value; Options() turns 1 back into 0.
  ColoursBox->setValue(options.MaxColors >= 2 ? options.MaxColors : 1);
  RefineBox = new QSpinBox(this);
  RefineBox->setObjectName("RefineBox");
  RefineBox->setRange(0, 100);
  RefineBox->setSpecialValueText("none");
  RefineBox->setSuffix(" passes");
  RefineBox->setValue(options.RefinePasses);
  DitherBox = new QComboBox(this);
  DitherBox->setObjectName("DitherBox");
  DitherBox->addItems({"none", "Floyd-Steinberg", "ordered"});
  DitherBox->setCurrentIndex(std::clamp(options.Dither, 0, 2));
  GlobalPaletteBox = new QCheckBox("One palette for all frames", this);
  GlobalPaletteBox->setObjectName("GlobalPaletteBox");
  GlobalPaletteBox->setChecked(options.GlobalPalette);
  // Width and height share their range, the "keep" text for 0 and the suffix; their object names
  // are set further down.
  for (QSpinBox** box : {&WidthBox, &HeightBox}) {
    *box = new QSpinBox(this);
    (*box)->setRange(0, 65535);
    (*box)->setSpecialValueText("keep");
    (*box)->setSuffix(" px");
  }
  LossyBox = new QSpinBox(this);
  LossyBox->setObjectName("LossyBox");
  LossyBox->setRange(-1, 255);
  LossyBox->setSpecialValueText("off");
  LossyBox->setSuffix(" levels");
  LossyBox->setToolTip(
      "A pixel that changed keeps the colour shown before when that is as close to "
      "the picture, give or take this many levels (needs the option above)");
  // The starting state; the automatic handler below sets it again right away.
  LossyBox->setValue(options.Lossy);
  LossyBox->setEnabled(options.Optimize);
  AutomaticBox = new QCheckBox("Automatic", this);
  AutomaticBox->setObjectName("AutomaticBox");
  AutomaticBox->setToolTip(
      "Try palettes, refinement, dithering and close colours on a sample of the "
      "frames and take the smallest file within the quality");
  AutomaticBox->setChecked(options.Automatic);
  QualityBox = new QSpinBox(this);
  QualityBox->setObjectName("QualityBox");
  QualityBox->setRange(1, 100);
  QualityBox->setValue(options.Quality);
  // The choices the search makes are its own while it is on.
  auto automatic = [this](bool on) {
    QualityBox->setEnabled(on);
    // The list type is spelled out because the three pointers have different types and could not
    // be deduced from the braces.
    for (QWidget* w : std::initializer_list<QWidget*>{RefineBox, DitherBox, GlobalPaletteBox}) w->setEnabled(!on);
    // Close colours need Automatic off and Optimize on. The OptimizeBox handler below applies the
    // same rule, so toggling either box gives the same result.
    LossyBox->setEnabled(!on && OptimizeBox->isChecked());
  };
  // Run once so the initial enabled states match the options before any toggle happens.
  automatic(options.Automatic);
  connect(AutomaticBox, &QCheckBox::toggled, this, automatic);
  connect(OptimizeBox, &QCheckBox::toggled, this,
          [this] { LossyBox->setEnabled(!AutomaticBox->isChecked() && OptimizeBox->isChecked()); });
  WidthBox->setObjectName("WidthBox");
  HeightBox->setObjectName("HeightBox");
  WidthBox->setValue(options.Width);
  HeightBox->setValue(options.Height);
  EnlargeBox = new QCheckBox("Enlarge smaller frames to fit", this);
  EnlargeBox->setObjectName("EnlargeBox");
  EnlargeBox->setChecked(options.Enlarge);

  CanvasBox = new QComboBox(this);
  CanvasBox->setObjectName("CanvasBox");
  CanvasBox->addItems({"as large as the largest frame", "the first frame's size (larger frames cut)"});
  CanvasBox->setCurrentIndex(options.Canvas == TCanvasSize::First ? 1 : 0);
  CanvasBox->setToolTip("Where a frame does not cover the canvas, the GIF is transparent.");
  AlignBox = new QComboBox(this);
  AlignBox->setObjectName("AlignBox");
  AlignBox->addItems({"at the top left", "centred"});
  AlignBox->setCurrentIndex(options.Align == TFrameAlign::Centre ? 1 : 0);
  KeepOrientationBox = new QCheckBox("Keep photos as stored (do not turn them upright)", this);
  KeepOrientationBox->setObjectName("KeepOrientationBox");
  KeepOrientationBox->setChecked(options.KeepOrientation);
  // Pictures added from now on follow the choice.
  connect(this, &QDialog::accepted, this, [this] { IESetSourcesUpright(!KeepOrientationBox->isChecked()); });

  auto* loop = new QHBoxLayout;
  loop->addWidget(LoopBox);
  loop->addWidget(RepeatBox);
  loop->addStretch();
  auto* form = new QFormLayout;
  auto* quality = new QHBoxLayout;
  quality->addWidget(AutomaticBox);
  quality->addWidget(new QLabel("Quality:", this));
  quality->addWidget(QualityBox);
  quality->addStretch();
  // Rows appear in this order; a row made of a single widget spans the whole width of the form.
  form->addRow(OptimizeBox);
  form->addRow("Picture settings:", quality);
  form->addRow("Keep close colours:", LossyBox);
  form->addRow("Animation:", loop);
  form->addRow("Colours at most:", ColoursBox);
  form->addRow("Palette refinement:", RefineBox);
  form->addRow("Dithering:", DitherBox);
  form->addRow(GlobalPaletteBox);
  form->addRow("Fit within width:", WidthBox);
  form->addRow("Fit within height:", HeightBox);
  form->addRow(EnlargeBox);
  form->addRow("Canvas:", CanvasBox);
  form->addRow("Frames of another size:", AlignBox);
  form->addRow(KeepOrientationBox);
  form->addRow(AskBox);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);
}

// Reverses the constructor's mappings. For example, "Repeat" with RepeatBox at 4 gives LoopCount
// 4, and ColoursBox at 1 gives MaxColors 0. Lossy becomes -1 whenever Optimize is unchecked,
// whatever the disabled box shows. The replace prompt is not part of the result; it comes from
// AskBeforeReplacing.
TOutputOptions TOutputOptionsDialog::Options() const {
  TOutputOptions o;
  o.Optimize = OptimizeBox->isChecked();
  o.LoopCount = LoopBox->currentIndex() == 0 ? 0 : LoopBox->currentIndex() == 1 ? -1 : RepeatBox->value();
  o.MaxColors = ColoursBox->value() >= 2 ? ColoursBox->value() : 0;
  o.RefinePasses = RefineBox->value();
  o.Dither = DitherBox->currentIndex();
  o.GlobalPalette = GlobalPaletteBox->isChecked();
  o.Width = WidthBox->value();
  o.Height = HeightBox->value();
  o.Enlarge = EnlargeBox->isChecked();
  o.Lossy = o.Optimize ? LossyBox->value() : -1;
  o.Automatic = AutomaticBox->isChecked();
  o.Quality = QualityBox->value();
  o.KeepOrientation = KeepOrientationBox->isChecked();
  // Index 1 is the first frame's size and the centred placement; index 0 is the default for both.
  o.Canvas = CanvasBox->currentIndex() == 1 ? TCanvasSize::First : TCanvasSize::Largest;
  o.Align = AlignBox->currentIndex() == 1 ? TFrameAlign::Centre : TFrameAlign::TopLeft;
  return o;
}

bool TOutputOptionsDialog::AskBeforeReplacing() const { return AskBox->isChecked(); }

}  // namespace tavrelo
