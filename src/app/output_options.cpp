#include "app/output_options.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QSettings>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>

namespace tavrelo {

TOutputOptions TOutputOptions::Load() {
  QSettings s;
  TOutputOptions o;
  o.Optimize = s.value("outputOptions/optimize", false).toBool();
  o.Loop = std::clamp(s.value("outputOptions/loop", 0).toInt(), -1, 65535);
  const int colours = s.value("outputOptions/colors", 0).toInt();
  o.MaxColors = colours >= 2 && colours <= 256 ? colours : 0;
  o.RefinePasses = std::clamp(s.value("outputOptions/refine", 0).toInt(), 0, 100);
  o.Dither = std::clamp(s.value("outputOptions/dither", 0).toInt(), 0, 2);
  o.GlobalPalette = s.value("outputOptions/globalPalette", false).toBool();
  o.Width = std::clamp(s.value("outputOptions/width", 0).toInt(), 0, 65535);
  o.Height = std::clamp(s.value("outputOptions/height", 0).toInt(), 0, 65535);
  return o;
}

void TOutputOptions::Save() const {
  QSettings s;
  s.setValue("outputOptions/optimize", Optimize);
  s.setValue("outputOptions/loop", Loop);
  s.setValue("outputOptions/colors", MaxColors);
  s.setValue("outputOptions/refine", RefinePasses);
  s.setValue("outputOptions/dither", Dither);
  s.setValue("outputOptions/globalPalette", GlobalPalette);
  s.setValue("outputOptions/width", Width);
  s.setValue("outputOptions/height", Height);
}

void TOutputOptions::ApplyTo(TCreationOptions& options) const {
  options.MaxColors = MaxColors;
  options.RefinePasses = RefinePasses;
  options.Dither = Dither;
  options.GlobalPalette = GlobalPalette;
  options.Width = Width;
  options.Height = Height;
}

TGIFAnimOptions TOutputOptions::Anim() const {
  TGIFAnimOptions a;
  a.Optimize = Optimize;
  a.LoopCount = Loop;
  return a;
}

TOutputOptionsDialog::TOutputOptionsDialog(const TOutputOptions& o, QWidget* parent) : QDialog(parent) {
  setObjectName("OutputOptionsDialog");
  setWindowTitle("Output options");
  auto* form = new QFormLayout;

  OptimizeBox = new QCheckBox("Store only what changes from frame to frame");
  OptimizeBox->setObjectName("OptimizeBox");
  OptimizeBox->setChecked(o.Optimize);
  form->addRow(OptimizeBox);

  PlayBox = new QComboBox;
  PlayBox->setObjectName("PlayBox");
  PlayBox->addItems({"for ever", "once", "repeated"});
  RepeatBox = new QSpinBox;
  RepeatBox->setObjectName("RepeatBox");
  RepeatBox->setRange(1, 65535);
  RepeatBox->setSuffix(" more times");
  PlayBox->setCurrentIndex(o.Loop == 0 ? 0 : o.Loop < 0 ? 1 : 2);
  RepeatBox->setValue(std::max(1, o.Loop));
  RepeatBox->setEnabled(o.Loop > 0);
  connect(PlayBox, &QComboBox::currentIndexChanged, this, [this](int i) { RepeatBox->setEnabled(i == 2); });
  form->addRow("Play:", PlayBox);
  form->addRow("", RepeatBox);

  ColoursBox = new QSpinBox;
  ColoursBox->setObjectName("ColoursBox");
  ColoursBox->setRange(1, 256);
  ColoursBox->setSpecialValueText("as the depth allows");
  ColoursBox->setValue(o.MaxColors >= 2 ? o.MaxColors : 1);
  form->addRow("Colours at most:", ColoursBox);

  RefineBox = new QSpinBox;
  RefineBox->setObjectName("RefineBox");
  RefineBox->setRange(0, 100);
  RefineBox->setSpecialValueText("none");
  RefineBox->setSuffix(" passes");
  RefineBox->setValue(o.RefinePasses);
  form->addRow("Palette refinement:", RefineBox);

  DitherBox = new QComboBox;
  DitherBox->setObjectName("DitherBox");
  DitherBox->addItems({"none", "Floyd-Steinberg", "ordered"});
  DitherBox->setCurrentIndex(o.Dither);
  form->addRow("Dithering:", DitherBox);

  GlobalPaletteBox = new QCheckBox("One palette for all frames");
  GlobalPaletteBox->setObjectName("GlobalPaletteBox");
  GlobalPaletteBox->setChecked(o.GlobalPalette);
  form->addRow(GlobalPaletteBox);

  for (QSpinBox** box : {&WidthBox, &HeightBox}) {
    *box = new QSpinBox;
    (*box)->setRange(0, 65535);
    (*box)->setSpecialValueText("keep");
    (*box)->setSuffix(" px");
  }
  WidthBox->setObjectName("WidthBox");
  HeightBox->setObjectName("HeightBox");
  WidthBox->setValue(o.Width);
  HeightBox->setValue(o.Height);
  form->addRow("Fit within width:", WidthBox);
  form->addRow("Fit within height:", HeightBox);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);
}

TOutputOptions TOutputOptionsDialog::Options() const {
  TOutputOptions o;
  o.Optimize = OptimizeBox->isChecked();
  o.Loop = PlayBox->currentIndex() == 0 ? 0 : PlayBox->currentIndex() == 1 ? -1 : RepeatBox->value();
  o.MaxColors = ColoursBox->value() >= 2 ? ColoursBox->value() : 0;
  o.RefinePasses = RefineBox->value();
  o.Dither = DitherBox->currentIndex();
  o.GlobalPalette = GlobalPaletteBox->isChecked();
  o.Width = WidthBox->value();
  o.Height = HeightBox->value();
  return o;
}

}  // namespace tavrelo
