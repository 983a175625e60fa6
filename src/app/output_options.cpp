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

namespace tavrelo {

TGIFAnimOptions TOutputOptions::Anim() const {
  TGIFAnimOptions anim;
  anim.Optimize = Optimize;
  anim.LoopCount = LoopCount;
  return anim;
}

void TOutputOptions::Load(const QSettings& s) {
  const TOutputOptions d;
  Optimize = s.value("gif/optimize", d.Optimize).toBool();
  LoopCount = std::clamp(s.value("gif/loop", d.LoopCount).toInt(), -1, 65535);
}

void TOutputOptions::Save(QSettings& s) const {
  s.setValue("gif/optimize", Optimize);
  s.setValue("gif/loop", LoopCount);
}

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
  RepeatBox->setValue(std::max(1, options.LoopCount));
  LoopBox->setCurrentIndex(options.LoopCount == 0 ? 0 : options.LoopCount < 0 ? 1 : 2);
  RepeatBox->setEnabled(LoopBox->currentIndex() == 2);
  connect(LoopBox, &QComboBox::currentIndexChanged, this, [this](int i) { RepeatBox->setEnabled(i == 2); });
  AskBox = new QCheckBox("Ask before replacing a file", this);
  AskBox->setObjectName("AskBox");
  AskBox->setChecked(askBeforeReplacing);

  auto* loop = new QHBoxLayout;
  loop->addWidget(LoopBox);
  loop->addWidget(RepeatBox);
  loop->addStretch();
  auto* form = new QFormLayout;
  form->addRow(OptimizeBox);
  form->addRow("Animation:", loop);
  form->addRow(AskBox);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);
}

TOutputOptions TOutputOptionsDialog::Options() const {
  TOutputOptions o;
  o.Optimize = OptimizeBox->isChecked();
  o.LoopCount = LoopBox->currentIndex() == 0 ? 0 : LoopBox->currentIndex() == 1 ? -1 : RepeatBox->value();
  return o;
}

bool TOutputOptionsDialog::AskBeforeReplacing() const { return AskBox->isChecked(); }

}  // namespace tavrelo
