// SPDX-License-Identifier: GPL-3.0-or-later
// The strip's edits: each changes the frames and delays as the edit engine
// says, Undo brings back the frames as they were and Redo the edit, Create
// writes what the strip shows, and tavrelo-cli make with the same option
// writes the same frames.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUndoStack>
#include <functional>

#include "app/application.h"
#include "app/edit_dialogs.h"
#include "app/frame_history.h"
#include "app/main_window.h"
#include "dialogs/path_edit.h"
#include "mview/frame_edit.h"
#include "support/test_support.h"
#include "views/thumb_view.h"

using namespace tavrelo;
namespace tt = tavrelo::testing;

namespace {

QApplication& EditApp() {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return *app;
  static int argc = 1;
  static char name[] = "test_app";
  static char* argv[] = {name, nullptr};
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  auto* a = new TApplication(argc, argv);
  QStandardPaths::setTestModeEnabled(true);
  QCoreApplication::setOrganizationName("tavrelo-test");
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromStdString(tt::TempDir()) + "/settings");
  return *a;
}

// An animation whose first two frames are alike (a still stretch), a third
// frame, and a picture of another size with alpha; every pixel tells where it
// stands, so a turn or a flip shows.
struct EditFixtures {
  QString gif, png;
};

const EditFixtures& EditFiles() {
  static EditFixtures f = [] {
    EditFixtures x;
    const std::string dir = tt::TempDir();
    const std::string script =
        "from PIL import Image\n"
        "def pic(tint):\n"
        "  im = Image.new('RGB', (40, 30))\n"
        "  for y in range(30):\n"
        "    for x in range(40): im.putpixel((x, y), ((x * 6) // 32 * 32, (y * 8) // 32 * 32, tint))\n"
        "  return im\n"
        "pic(0).save('" +
        dir +
        "/strip_a.png')\n"
        "pic(255).save('" +
        dir +
        "/strip_b.png')\n"
        "p = Image.new('RGBA', (20, 10), (250, 120, 0, 255))\n"
        "for x in range(10): p.putpixel((x, 2), (0, 0, 0, 0))\n"
        "p.save('" +
        dir + "/strip.png')\n";
    const std::string path = dir + "/strip_fixtures.py";
    FILE* s = fopen(path.c_str(), "w");
    fputs(script.c_str(), s);
    fclose(s);
    EXPECT_EQ(tt::RunCommand(tt::Python() + " " + path), 0);
    // ImageMagick keeps a frame that repeats the one before, as a screen recorder does.
    EXPECT_EQ(tt::RunCommand("convert -delay 10 " + dir + "/strip_a.png -delay 20 " + dir + "/strip_a.png -delay 30 " +
                             dir + "/strip_b.png -loop 0 " + dir + "/strip.gif"),
              0);
    x.gif = QString::fromStdString(dir + "/strip.gif");
    x.png = QString::fromStdString(dir + "/strip.png");
    return x;
  }();
  return f;
}

// What a strip frame is: its tag, delay text and pixels.
struct Shown {
  std::string tag, delay;
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;
  bool operator==(const Shown&) const = default;
};

// Every frame of a GIF as Pillow decodes it: "W H duration md5" per frame (of
// the RGBA pixels, transparent ones as 0 0 0 0 whatever colour they carry).
std::vector<std::string> DecodedFrames(const std::string& gif) {
  const std::string script = tt::TempDir() + "/frames_of.py";
  if (FILE* s = fopen(script.c_str(), "w")) {
    fputs(
        "import sys, hashlib\nfrom PIL import Image, ImageSequence\n"
        "im = Image.open(sys.argv[1])\n"
        "for f in ImageSequence.Iterator(im):\n"
        "  r = f.convert('RGBA')\n"
        "  px = bytes(b for p in r.getdata() for b in (p if p[3] else (0, 0, 0, 0)))\n"
        "  print(r.size[0], r.size[1], f.info.get('duration'), hashlib.md5(px).hexdigest())\n",
        s);
    fclose(s);
  }
  std::string out;
  EXPECT_EQ(tt::RunCommand(tt::Python() + " " + script + " '" + gif + "'", &out), 0) << out;
  std::vector<std::string> lines;
  for (const QString& l : QString::fromStdString(out).split('\n', Qt::SkipEmptyParts)) lines.push_back(l.toStdString());
  return lines;
}

class FrameEditsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EditApp();
    EditFiles();
    QSettings().clear();
    form = std::make_unique<TForm1>();
    form->show();
    QApplication::processEvents();
    form->PathEdit1->SetPath(QString::fromStdString(tt::TempDir()));
  }
  void TearDown() override { form.reset(); }

  TThumbView& View() { return *form->ThumbView1; }
  std::vector<Shown> Strip() {
    std::vector<Shown> out;
    for (int i = 0; i < View().CountImages(); ++i) {
      Shown s;
      s.tag = View().BottomCaptionOf(i)->Text();
      s.delay = View().InfoCaptionOf(i)->Text();
      TIEBitmap bmp;
      EXPECT_TRUE(View().CopyImage(i, bmp));
      s.w = bmp.Width(), s.h = bmp.Height();
      BitmapToRGBA(bmp, s.rgba);
      out.push_back(std::move(s));
    }
    return out;
  }
  std::string Create(const QString& name) {
    form->Edit1->setText(name);
    form->bConvert->click();
    return (form->PathEdit1->Path() + name + ".GIF").toStdString();
  }
  std::unique_ptr<TForm1> form;
};

// The strip's frames after a picture edit as the engine makes it on each one.
std::vector<Shown> Edited(std::vector<Shown> frames, const TFrameOp& op) {
  for (Shown& s : frames) {
    TIEBitmap bmp;
    bmp.AllocatePixels(s.w, s.h, ie24bgr);
    TIEBitmap* alpha = bmp.AlphaPlane();
    for (int y = 0; y < s.h; ++y)
      for (int x = 0; x < s.w; ++x) {
        const uint8_t* p = &s.rgba[(size_t(y) * size_t(s.w) + size_t(x)) * 4];
        uint8_t* q = bmp.RowPointer(y) + 3 * x;
        q[0] = p[2], q[1] = p[1], q[2] = p[0];
        alpha->RowPointer(y)[x] = p[3];
      }
    EXPECT_TRUE(ApplyFrameOp(bmp, op));
    s.w = bmp.Width(), s.h = bmp.Height();
    BitmapToRGBA(bmp, s.rgba);
  }
  return frames;
}

std::vector<Shown> Picked(const std::vector<Shown>& frames, const std::vector<TFramePick>& picks) {
  std::vector<Shown> out;
  for (const TFramePick& p : picks) {
    out.push_back(frames[size_t(p.From)]);
    if (p.DelayMs >= 0) out.back().delay = std::to_string(p.DelayMs);
  }
  return out;
}

}  // namespace

TEST_F(FrameEditsTest, EachEditUndoRedoAndTheSameFramesAsMake) {
  const EditFixtures& f = EditFiles();
  const std::vector<int> delays = {100, 200, 300, -1};
  struct Case {
    const char* what;
    std::function<bool(TForm1&)> edit;
    std::function<std::vector<Shown>(const std::vector<Shown>&)> want;
    std::vector<std::string> make;  // the make options of the same edit (empty: none)
    bool oneFile = false;           // the animation alone (make takes every Nth of each file)
  };
  const Case cases[] = {
      {"crop",
       [](TForm1& w) { return w.EditPictures(TFrameOp::Crop(5, 2, 12, 7)); },
       [](const auto& s) { return Edited(s, TFrameOp::Crop(5, 2, 12, 7)); },
       {"--crop", "5,2,12,7"}},
      {"resize",
       [](TForm1& w) { return w.EditPictures(TFrameOp::ResizePercent(50)); },
       [](const auto& s) { return Edited(s, TFrameOp::ResizePercent(50)); },
       {}},
      {"rotate",
       [](TForm1& w) { return w.EditPictures(TFrameOp::Rotate(90)); },
       [](const auto& s) { return Edited(s, TFrameOp::Rotate(90)); },
       {"--rotate", "90"}},
      {"flip",
       [](TForm1& w) { return w.EditPictures(TFrameOp::Flip(false)); },
       [](const auto& s) { return Edited(s, TFrameOp::Flip(false)); },
       {"--flip", "h"}},
      {"reverse",
       [](TForm1& w) { return w.ReverseFrames(), true; },
       [](const auto& s) { return Picked(s, ReversePicks(4)); },
       {"--reverse"}},
      {"ping-pong",
       [](TForm1& w) { return w.PingPongFrames(), true; },
       [](const auto& s) { return Picked(s, PingPongPicks(4)); },
       {"--pingpong"}},
      {"speed",
       [](TForm1& w) { return w.SpeedFrames(2), true; },
       [&](const auto& s) { return Picked(s, SpeedPicks(delays, 50, 2)); },
       {"--speed", "2"}},
      {"drop duplicates",
       [](TForm1& w) { return w.DedupeFrames(0), true; },
       [](const auto& s) {
         return Picked(s, {{0, 300}, {2, -1}, {3, -1}});
       },
       {"--dedupe"}},
      {"every second",
       [](TForm1& w) { return w.KeepEveryNth(2), true; },
       [](const auto& s) {
         return Picked(s, {{0, 300}, {2, -1}});
       },
       {"--every", "2"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    form->AddFiles(c.oneFile ? QStringList{f.gif} : QStringList{f.gif, f.png});
    ASSERT_EQ(View().CountImages(), c.oneFile ? 3 : 4);
    const std::vector<Shown> before = Strip();
    ASSERT_TRUE(c.edit(*form)) << form->LastEditError().toStdString();
    const std::vector<Shown> after = Strip();
    EXPECT_TRUE(after == c.want(before));
    EXPECT_EQ(form->PanelFrame->text(), QStringLiteral("frames: %1").arg(after.size()));
    form->History->Undo();
    EXPECT_TRUE(Strip() == before);
    form->History->Redo();
    EXPECT_TRUE(Strip() == after);

    // Create writes what the strip shows; make with the same option the same frames.
    const std::string written = Create(QStringLiteral("edit_%1").arg(&c - cases));
    const std::vector<std::string> frames = DecodedFrames(written);
    EXPECT_EQ(frames.size(), after.size());
    if (!c.make.empty()) {
      const std::string made = tt::TempDir() + "/make_" + std::to_string(&c - cases) + ".gif";
      // The window writes whole frames unless told otherwise.
      std::string cmd =
          std::string(TAVRELO_BINARY_DIR) + "/tavrelo-cli make -q --no-auto --no-optimize -o '" + made + "'";
      for (const std::string& o : c.make) cmd += " '" + o + "'";
      cmd += " '" + f.gif.toStdString() + "'" + (c.oneFile ? "" : " '" + f.png.toStdString() + "'");
      ASSERT_EQ(tt::RunCommand(cmd + " 2>&1"), 0) << cmd;
      EXPECT_EQ(DecodedFrames(made), frames);
    }
    form->bClearClick();
  }
}

TEST_F(FrameEditsTest, SeveralSelectedFramesAreEditedAloneAndAFailedEditChangesNothing) {
  const EditFixtures& f = EditFiles();
  form->AddFiles({f.gif, f.png});
  const std::vector<Shown> before = Strip();
  const int steps = form->History->Stack().count();
  // A crop the small picture lies outside of: nothing changes, the status line says why.
  EXPECT_FALSE(form->EditPictures(TFrameOp::Crop(25, 15, 10, 10)));
  EXPECT_EQ(form->LastEditError().toStdString(), "Frame 4: the crop 25,15,10,10 lies outside the 20x10 picture");
  EXPECT_TRUE(Strip() == before);
  EXPECT_EQ(form->History->Stack().count(), steps);
  // Two selected frames turn; the others stay.
  View().EnableMultiSelect = true;
  View().SetMultiSelected({1, 3}, 1);
  ASSERT_EQ(form->EditedFrames(), (std::vector<int>{1, 3}));
  ASSERT_TRUE(form->EditPictures(TFrameOp::Rotate(180)));
  const std::vector<Shown> after = Strip();
  EXPECT_TRUE(after[0] == before[0]);
  EXPECT_TRUE(after[2] == before[2]);
  EXPECT_TRUE(after[1] == Edited({before[1]}, TFrameOp::Rotate(180))[0]);
  EXPECT_TRUE(after[3] == Edited({before[3]}, TFrameOp::Rotate(180))[0]);
  // The source files are never written.
  EXPECT_EQ(DecodedFrames(f.gif.toStdString()).size(), 3u);
}

TEST_F(FrameEditsTest, TheCaptionStaysEditableUntilCreateDrawsIt) {
  const EditFixtures& f = EditFiles();
  form->AddFiles({f.gif});
  const std::vector<Shown> before = Strip();
  // The dialog opens on the current frame; its text is what Create draws.
  QTimer::singleShot(0, [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<TCaptionDialog*>(w)) {
        d->TextEdit()->setText("Hi");
        QVERIFY(!d->Preview()->pixmap().isNull());
        d->accept();
      }
  });
  form->CaptionClick();
  EXPECT_EQ(form->Caption.Text, "Hi");
  EXPECT_TRUE(Strip() == before);  // nothing drawn on the strip's frames
  form->Caption.First = 2;
  const std::vector<std::string> written = DecodedFrames(Create("captioned"));
  // Frame 1 is as it was, frames 2 and 3 carry the caption: as make draws it.
  const std::string plain = tt::TempDir() + "/plain.gif";
  const std::string texted = tt::TempDir() + "/texted.gif";
  const std::string cli = std::string(TAVRELO_BINARY_DIR) + "/tavrelo-cli make -q --no-auto -o ";
  ASSERT_EQ(tt::RunCommand(cli + plain + " --no-optimize '" + f.gif.toStdString() + "' 2>&1"), 0);
  ASSERT_EQ(tt::RunCommand(cli + texted + " --no-optimize --text Hi '" + f.gif.toStdString() + "' 2>&1"), 0);
  const std::vector<std::string> p = DecodedFrames(plain), t = DecodedFrames(texted);
  ASSERT_EQ(written.size(), 3u);
  ASSERT_EQ(p.size(), 3u);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(written[0], p[0]);
  EXPECT_NE(written[1], p[1]);
  EXPECT_EQ(written[1], t[1]);
  EXPECT_EQ(written[2], t[2]);
}

TEST_F(FrameEditsTest, TheCropDialogTakesADraggedRectangleWithItsSizeAndAspect) {
  QImage frame(200, 100, QImage::Format_RGBA8888);
  frame.fill(Qt::darkGreen);
  TCropDialog dialog(frame, 3);
  dialog.resize(600, 400);
  dialog.show();
  QApplication::processEvents();
  TCropView* view = dialog.View();
  // The picture fills the view's width: a pixel of it is (width - 8) / 200 pixels of the view.
  const double scale = std::min((view->width() - 8) / 200.0, (view->height() - 8) / 100.0);
  const QPointF origin((view->width() - 200 * scale) / 2, (view->height() - 100 * scale) / 2);
  auto at = [&](int x, int y) { return (origin + QPointF(x * scale, y * scale)).toPoint(); };
  QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, at(20, 10));
  QTest::mouseMove(view, at(120, 60));
  QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, at(120, 60));
  EXPECT_EQ(dialog.Rectangle(), QRect(20, 10, 100, 50));
  EXPECT_EQ(dialog.findChild<QLabel*>("CropSize")->text(), "100 x 50 pixels");
  // Locked at 2:1, the rectangle keeps it whichever way it is dragged or typed.
  dialog.AspectLock()->setChecked(true);
  QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, at(10, 10));
  QTest::mouseMove(view, at(50, 80));
  QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, at(50, 80));
  EXPECT_EQ(dialog.Rectangle(), QRect(10, 10, 140, 70));
  dialog.findChild<QSpinBox*>("CropW")->setValue(60);
  EXPECT_EQ(dialog.Rectangle().size(), QSize(60, 30));
}
