// SPDX-License-Identifier: GPL-3.0-or-later
// What the main window remembers between sessions: the output folder and name,
// the delay, the colour depth, the output options and the answer about replacing
// files.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QStandardPaths>

#include "app/main_window.h"
#include "dialogs/path_edit.h"

namespace tavrelo {

namespace {
QString WithSeparator(QString folder) {
  if (!folder.isEmpty() && !folder.endsWith('/')) folder += '/';
  return folder;
}
}  // namespace

QString DefaultOutputFolder() {
  const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  return WithSeparator(!pictures.isEmpty() && QDir(pictures).exists() ? pictures : QDir::homePath());
}

void TForm1::LoadSettings() {
  QSettings s;
  // A remembered folder that has gone since gives way to the default one.
  const QString folder = s.value("output/folder").toString();
  PathEdit1->SetPath(!folder.isEmpty() && QDir(folder).exists() ? WithSeparator(folder) : DefaultOutputFolder());
  if (s.contains("output/name")) Edit1->setText(s.value("output/name").toString());
  if (const int type = OutputTypeBox->findData(s.value("output/type").toString()); type >= 0)
    OutputTypeBox->setCurrentIndex(type);
  if (s.contains("delay/ms")) SpinEdit1->setValue(s.value("delay/ms").toInt());
  if (s.contains("depth/auto")) {
    AutoBits->setChecked(s.value("depth/auto").toBool());
    AutoBitsClick();
  }
  if (s.contains("depth/bits")) TrackBar1->setValue(s.value("depth/bits").toInt());
  if (s.contains("depth/samples")) TrackBar2->setValue(s.value("depth/samples").toInt());
  AskBeforeReplacing = s.value("output/askBeforeReplacing", true).toBool();
  AskBeforeDiscarding = s.value("strip/askBeforeDiscarding", true).toBool();
  OutputOptions.Load(s);
}

void TForm1::SaveSettings() {
  QSettings s;
  s.setValue("output/folder", PathEdit1->Path());
  s.setValue("output/name", Edit1->text());
  s.setValue("output/type", OutputTypeBox->currentData().toString());
  s.setValue("delay/ms", DelayBoxValue());
  s.setValue("depth/auto", AutoBits->isChecked());
  s.setValue("depth/bits", TrackBar1->value());
  s.setValue("depth/samples", TrackBar2->value());
  s.setValue("output/askBeforeReplacing", AskBeforeReplacing);
  s.setValue("strip/askBeforeDiscarding", AskBeforeDiscarding);
  OutputOptions.Save(s);
}

}  // namespace tavrelo
