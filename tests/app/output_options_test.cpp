// SPDX-License-Identifier: GPL-3.0-or-later
// The "Automatic" choice of the Output options: the dialog, what reaches the run,
// and what is remembered.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QSettings>
#include <QSpinBox>

#include "app/output_options.h"
#include "io/image_source.h"
#include "mview/creation_run.h"
#include "mview/frame_list.h"
#include "mview/setting_search.h"
#include "support/test_support.h"

using namespace tavrelo;
namespace tt = tavrelo::testing;

namespace {

void NeedApp() {
  static int argc = 1;
  static char name[] = "test_app";
  static char* argv[] = {name, nullptr};
  if (!QApplication::instance()) new QApplication(argc, argv);
}

}  // namespace

TEST(OutputOptions, AutomaticTakesOverThePictureChoicesAndIsRemembered) {
  NeedApp();
  TOutputOptions plain;
  EXPECT_FALSE(plain.Automatic);  // the window writes what it always wrote
  TCreationOptions run;
  plain.ApplyTo(run);
  EXPECT_EQ(run.AutoAxes, 0);

  plain.Optimize = true;
  TOutputOptionsDialog dialog(plain, false);
  EXPECT_FALSE(dialog.AutomaticBox->isChecked());
  EXPECT_FALSE(dialog.QualityBox->isEnabled());
  EXPECT_TRUE(dialog.LossyBox->isEnabled());
  dialog.AutomaticBox->setChecked(true);
  dialog.QualityBox->setValue(75);
  // While the search picks them, the choices it makes are not offered.
  for (QWidget* w :
       std::initializer_list<QWidget*>{dialog.RefineBox, dialog.DitherBox, dialog.GlobalPaletteBox, dialog.LossyBox})
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  EXPECT_TRUE(dialog.QualityBox->isEnabled());
  dialog.OptimizeBox->setChecked(false);
  dialog.OptimizeBox->setChecked(true);
  EXPECT_FALSE(dialog.LossyBox->isEnabled());
  const TOutputOptions chosen = dialog.Options();
  EXPECT_TRUE(chosen.Automatic);
  EXPECT_EQ(chosen.Quality, 75);
  chosen.ApplyTo(run);
  EXPECT_EQ(run.AutoAxes, saAll);
  EXPECT_EQ(run.Quality, 75);

  const QString ini = QString::fromStdString(tt::TempDir()) + "/options.ini";
  {
    QSettings s(ini, QSettings::IniFormat);
    chosen.Save(s);
  }
  QSettings s(ini, QSettings::IniFormat);
  TOutputOptions loaded;
  loaded.Load(s);
  EXPECT_EQ(loaded, chosen);
}

// A run with the window's automatic choice writes a file every decoder reads, and
// says what it picked.
TEST(OutputOptions, AutomaticRunWritesTheFramesItWasGiven) {
  const std::string dir = tt::TempDir();
  ASSERT_EQ(tt::RunCommand(tt::Python() + " -c \"" +
                           "from PIL import Image\n"
                           "for i in range(4):\n"
                           "    im = Image.new('RGB', (48, 32), (20, 60, 200))\n"
                           "    im.paste((250, 250, 0), (4 + 8 * i, 8, 12 + 8 * i, 16))\n"
                           "    im.save('" +
                           dir + "/f%d.png' % i)\n\""),
            0);
  std::vector<TFrameEntry> frames;
  for (int i = 0; i < 4; ++i) {
    TFrameEntry e;
    e.SourceTag = MakeSourceTag(dir + "/f" + std::to_string(i) + ".png", 1);
    frames.push_back(e);
  }
  TOutputOptions o;
  o.Optimize = true;
  o.Automatic = true;
  TCreationOptions options;
  options.OutputFolder = dir;
  options.OutputName = "auto";
  o.ApplyTo(options);
  TCreationRun run;
  const TCreationResult r = run.Run(frames, options);
  ASSERT_EQ(r.Status, TCreationStatus::Done) << r.Error;
  EXPECT_TRUE(r.Searched);
  std::string out;
  ASSERT_EQ(tt::RunCommand(tt::Python() + " -c \"from PIL import Image; im = Image.open('" + r.OutputFile +
                               "'); print(im.n_frames)\"",
                           &out),
            0);
  EXPECT_EQ(out, "4\n");
}

// "Keep photos as stored": the dialog's entry sets the road for pictures added
// from then on and for the run, and is remembered.
TEST(OutputOptions, KeepOrientationReachesTheRoadAndIsRemembered) {
  NeedApp();
  TOutputOptions plain;
  EXPECT_FALSE(plain.KeepOrientation);
  {
    TOutputOptionsDialog dialog(plain, false);
    EXPECT_FALSE(dialog.KeepOrientationBox->isChecked());
    dialog.KeepOrientationBox->setChecked(true);
    dialog.accept();
    EXPECT_FALSE(IESourcesUpright());
    EXPECT_TRUE(dialog.Options().KeepOrientation);
  }
  TOutputOptions keep;
  keep.KeepOrientation = true;
  const QString ini = QString::fromStdString(tt::TempDir()) + "/orient.ini";
  {
    QSettings s(ini, QSettings::IniFormat);
    keep.Save(s);
  }
  TCreationOptions run;
  plain.ApplyTo(run);
  EXPECT_TRUE(IESourcesUpright());
  QSettings s(ini, QSettings::IniFormat);
  TOutputOptions loaded;
  loaded.Load(s);
  EXPECT_TRUE(loaded.KeepOrientation);
  EXPECT_FALSE(IESourcesUpright());
  IESetSourcesUpright(true);
}

// The canvas of frames of different sizes and their placement: the dialog's
// entries reach the run and are remembered; the defaults are the largest frame's
// canvas, top left.
TEST(OutputOptions, CanvasAndPlacementReachTheRunAndAreRemembered) {
  NeedApp();
  TOutputOptions plain;
  TOutputOptionsDialog dialog(plain, false);
  EXPECT_EQ(dialog.CanvasBox->currentIndex(), 0);
  EXPECT_EQ(dialog.AlignBox->currentIndex(), 0);
  dialog.CanvasBox->setCurrentIndex(1);
  dialog.AlignBox->setCurrentIndex(1);
  const TOutputOptions chosen = dialog.Options();
  EXPECT_EQ(chosen.Canvas, TCanvasSize::First);
  EXPECT_EQ(chosen.Align, TFrameAlign::Centre);
  TCreationOptions run;
  EXPECT_EQ(run.Canvas, TCanvasSize::Largest);
  EXPECT_EQ(run.Align, TFrameAlign::TopLeft);
  chosen.ApplyTo(run);
  EXPECT_EQ(run.Canvas, TCanvasSize::First);
  EXPECT_EQ(run.Align, TFrameAlign::Centre);
  const QString ini = QString::fromStdString(tt::TempDir()) + "/canvas.ini";
  {
    QSettings s(ini, QSettings::IniFormat);
    chosen.Save(s);
  }
  QSettings s(ini, QSettings::IniFormat);
  TOutputOptions loaded;
  loaded.Load(s);
  EXPECT_EQ(loaded, chosen);
  TOutputOptionsDialog again(loaded, false);
  EXPECT_EQ(again.CanvasBox->currentIndex(), 1);
  EXPECT_EQ(again.AlignBox->currentIndex(), 1);
}
