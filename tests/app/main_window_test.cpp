// SPDX-License-Identifier: GPL-3.0-or-later
// The main window driven as a user would: files chosen in the real open dialog,
// clicks on its buttons and on the frame strip, and the written GIF read back
// with Pillow.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QLocale>
#include <QMap>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QStandardPaths>
#include <QMimeData>
#include <QProcess>
#include <QWheelEvent>
#include <QDropEvent>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <functional>
#include <set>

#include "app/about_box.h"
#include "app/output_options.h"
#include "app/result_window.h"
#include "app/application.h"
#include "image/ie_types.h"
#include "app/main_window.h"
#include "dialogs/open_image_dialog.h"
#include "dialogs/path_edit.h"
#include "io/image_io.h"
#include "mview/multi_image_io.h"
#include "support/test_support.h"
#include "views/thumb_view.h"

using namespace tavrelo;
namespace tt = tavrelo::testing;

namespace {

QApplication& App() {
  static int argc = 1;
  static char name[] = "test_app";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    // No session bus: "Show in folder" never reaches the user's own file manager.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    auto* a = new TApplication(argc, argv);
    // Remembered settings and fetched pictures stay away from the user's own.
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName("tavrelo-test");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(tt::TempDir()) + "/settings");
    return a;
  }();
  return *app;
}

// Pictures made once per test program with Pillow.
struct Fixtures {
  QString dir;
  QString anim1, anim2, rgb, onebit, bad;
};

const Fixtures& Files() {
  static Fixtures f = [] {
    Fixtures x;
    x.dir = QString::fromStdString(tt::TempDir());
    const std::string script = x.dir.toStdString() + "/make.py";
    FILE* s = fopen(script.c_str(), "w");
    fputs(R"PY(
import sys
from PIL import Image
d = sys.argv[1]
def solid(c, size=(40, 30)):
    return Image.new('RGB', size, c).convert('P', palette=Image.ADAPTIVE)
a = [solid((255, 0, 0)), solid((0, 255, 0)), solid((0, 0, 255))]
a[0].save(d + '/anim1.gif', save_all=True, append_images=a[1:], duration=[100, 0, 250], loop=0,
          comment=b'first line', disposal=2)
b = [solid((255, 255, 0), (20, 10)), solid((0, 255, 255), (20, 10))]
b[0].save(d + '/anim2.gif', save_all=True, append_images=b[1:], duration=[300, 40], loop=0)
Image.new('RGB', (50, 20), (10, 200, 30)).save(d + '/rgb.bmp')
bw = Image.new('1', (16, 16), 0)
for i in range(16): bw.putpixel((i, i), 1)
bw.save(d + '/onebit.bmp')
open(d + '/bad.bmp', 'wb').write(b'BM' + b'\xff' * 40)
)PY",
          s);
    fclose(s);
    EXPECT_EQ(tt::RunCommand(tt::Python() + " " + script + " " + x.dir.toStdString()), 0);
    x.anim1 = x.dir + "/anim1.gif";
    x.anim2 = x.dir + "/anim2.gif";
    x.rgb = x.dir + "/rgb.bmp";
    x.onebit = x.dir + "/onebit.bmp";
    x.bad = x.dir + "/bad.bmp";
    return x;
  }();
  return f;
}

// Answers every message box that opens while it lives, remembering the texts: with
// the button named `button` (accept when none), ticking its check box when `tick`.
class BoxCloser {
 public:
  explicit BoxCloser(const QString& button = {}, bool tick = false) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this, button, tick] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      texts.push_back(box->text());
      if (tick && box->checkBox()) box->checkBox()->setChecked(true);
      QAbstractButton* named = nullptr;
      for (QAbstractButton* b : box->buttons())
        if (b->text().remove('&') == button) named = b;
      if (named) named->click();
      else box->accept();
    });
    timer_.start();
  }
  QStringList texts;

 private:
  QTimer timer_;
};

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    Files();
    QSettings().clear();
    form = std::make_unique<TForm1>();
    form->show();
    QApplication::processEvents();
  }
  void TearDown() override { form.reset(); }

  // Add file(s) with the open dialog answered by selecting `names` in one folder.
  void Add(const QStringList& paths) {
    QStringList quoted;
    QString dir;
    for (const QString& p : paths) {
      QFileInfo fi(p);
      dir = fi.absolutePath();
      quoted << '"' + fi.fileName() + '"';
    }
    auto c = QObject::connect(form->OpenImageDialog1, &TOpenImageDialog::OnShow, [&](TOpenImageDialog* d) {
      QFileDialog* fd = d->Dialog();
      fd->setDirectory(dir);
      fd->findChild<QLineEdit*>("fileNameEdit")->setText(quoted.join(' '));
      QMetaObject::invokeMethod(fd, "accept", Qt::DirectConnection);
    });
    form->SpeedButton1->click();
    QObject::disconnect(c);
  }

  TThumbView& View() { return *form->ThumbView1; }
  std::string Tag(int i) {
    TIEMText* t = View().BottomCaptionOf(i);
    return t ? t->Text() : "<no frame>";
  }
  std::string Delay(int i) {
    TIEMText* t = View().InfoCaptionOf(i);
    return t ? t->Text() : "<no frame>";
  }
  static std::string T(const QString& s, int n) { return s.toStdString() + "*" + std::to_string(n); }

  // The GIF's blocks as lines: "screen W H", "loop N", per frame "frame W H DELAY"
  // (hundredths) and per comment extension "comment " + its sub-blocks joined by "|".
  std::vector<std::string> ReadGif(const QString& path) {
    static const std::string script = [] {
      const std::string p = tt::TempDir() + "/gifblocks.py";
      FILE* s = fopen(p.c_str(), "w");
      fputs(R"PY(
import sys, struct
d = open(sys.argv[1], 'rb').read()
assert d[:3] == b'GIF'
w, h, packed = struct.unpack('<HHB', d[6:11])
print('screen', w, h)
pos = 13 + (3 << ((packed & 7) + 1) if packed & 0x80 else 0)
def subblocks(pos):
    out = []
    while d[pos]:
        out.append(d[pos + 1:pos + 1 + d[pos]]); pos += 1 + d[pos]
    return out, pos + 1
delay = None
while d[pos] != 0x3B:
    if d[pos] == 0x21:
        label = d[pos + 1]
        blocks, end = subblocks(pos + 2)
        if label == 0xF9: delay = struct.unpack('<H', blocks[0][1:3])[0]
        elif label == 0xFE: print('comment ' + '|'.join(b.decode('latin-1') for b in blocks))
        elif label == 0xFF and blocks[0] == b'NETSCAPE2.0': print('loop', struct.unpack('<H', blocks[1][1:3])[0])
        pos = end
    elif d[pos] == 0x2C:
        x, y, fw, fh, fp = struct.unpack('<HHHHB', d[pos + 1:pos + 10])
        pos += 10 + (3 << ((fp & 7) + 1) if fp & 0x80 else 0)
        _, pos = subblocks(pos + 1)
        print('frame', fw, fh, delay)
    else:
        raise SystemExit('stray byte at %d' % pos)
)PY",
            s);
      fclose(s);
      return p;
    }();
    std::string out;
    EXPECT_EQ(tt::RunCommand(tt::Python() + " " + script + " '" + path.toStdString() + "'", &out), 0) << out;
    std::vector<std::string> lines;
    for (const QString& l : QString::fromStdString(out).split('\n', Qt::SkipEmptyParts))
      lines.push_back(l.toStdString());
    return lines;
  }
  // Frame count as Pillow sees it (the independent reader).
  int PillowFrames(const QString& path) {
    std::string out;
    tt::RunCommand(tt::Python() +
                       " -c \"import sys\nfrom PIL import Image\nprint(Image.open(sys.argv[1]).n_frames)\" '" +
                       path.toStdString() + "'",
                   &out);
    return QString::fromStdString(out).trimmed().toInt();
  }

  void SetOutput(const QString& name) {
    form->PathEdit1->SetPath(QString::fromStdString(tt::TempDir()));
    form->Edit1->setText(name);
  }
  QString OutputFile() const { return form->PathEdit1->Path() + form->Edit1->text() + ".GIF"; }

  QPoint Centre(int i) {
    return QPoint(View().CellLeft(i) + View().ThumbWidth() / 2, View().CellTop(i) + View().ThumbHeight() / 2);
  }
  // Drops `urls` on `target` at `at` (widget coordinates) as a file manager does:
  // enter, move, drop; returns whether the enter was accepted.
  bool Drop(QWidget* target, const QList<QUrl>& urls, QPoint at) {
    QMimeData data;
    data.setUrls(urls);
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    for (int k = 0; k < 5; ++k) QApplication::processEvents();
    return enter.isAccepted() && drop.isAccepted();
  }
  std::vector<std::string> Tags() {
    std::vector<std::string> out;
    for (int i = 0; i < View().CountImages(); ++i) out.push_back(Tag(i));
    return out;
  }
  std::vector<int> Selected() { return form->SelectedFrames(); }
  void Key(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) { QTest::keyClick(&View(), Qt::Key(key), mods); }
  void Click(int i, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::mouseClick(&View(), Qt::LeftButton, mods, Centre(i));
  }

  std::unique_ptr<TForm1> form;
};

}  // namespace

TEST_F(MainWindowTest, StartState) {
  EXPECT_EQ(form->windowTitle(), "Tavrelo");
  EXPECT_EQ(form->PanelFrame->text(), "frames: 0");
  EXPECT_EQ(form->Edit1->text(), "FileName");
  EXPECT_EQ(form->GifActBox->currentText(), "ioGIF_None");
  EXPECT_EQ(form->GifVersBox->currentText(), "GIF89");
  // The first output folder offered is the user's Pictures folder (or home).
  EXPECT_EQ(form->PathEdit1->Path(), DefaultOutputFolder());
  EXPECT_TRUE(QDir(form->PathEdit1->Path()).exists());
  EXPECT_TRUE(form->AutoBits->isChecked());
  EXPECT_FALSE(form->TrackBar1->isEnabled());
  EXPECT_EQ(form->SpinEdit1->value(), 50);
  EXPECT_EQ(form->focusWidget(), form->Edit1);
  for (QWidget* w : {(QWidget*)form->bConvert, (QWidget*)form->sbBreak, (QWidget*)form->bRemove, (QWidget*)form->bClear,
                     (QWidget*)form->bSetDelayOne, (QWidget*)form->bSetDelayAll})
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  for (QWidget* w : {(QWidget*)form->SpeedButton1, (QWidget*)form->sbAbout, (QWidget*)form->PlayGifButn,
                     (QWidget*)form->StopGifButn})
    EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();

  // Menu: order, captions, shortcuts and states.
  struct Item {
    QAction* action;
    const char* caption;
    QKeySequence key;
    bool enabled;
  } items[] = {
      {form->pmAddFiles1, "AddFile(s)", QKeySequence(Qt::CTRL | Qt::Key_O), true},
      {form->pmSetforselectedimage1, "Set for selected image", QKeySequence(Qt::Key_F9), false},
      {form->pmSetforallimage1, "Set for all image", QKeySequence(Qt::Key_F10), false},
      {form->pmPlay1, "Play", QKeySequence(Qt::Key_F11), false},
      {form->pmStop1, "Stop", QKeySequence(Qt::Key_F12), false},
      {form->pmRemove1, "Remove", QKeySequence(Qt::CTRL | Qt::Key_Delete), false},
      {form->pmClear1, "Clear", QKeySequence(Qt::SHIFT | Qt::Key_Delete), false},
      {form->pmConvert1, "Create", QKeySequence(Qt::Key_F5), false},
      {form->pmBreak1, "Break", QKeySequence(Qt::Key_F6), false},
      {form->pmAbout1, "About", QKeySequence(Qt::Key_F1), true},
      {form->pmQuit1, "Quit", QKeySequence(Qt::Key_Escape), true},
  };
  for (const Item& it : items) {
    EXPECT_EQ(it.action->text(), it.caption);
    EXPECT_EQ(it.action->shortcut(), it.key) << it.caption;
    EXPECT_EQ(it.action->isEnabled(), it.enabled) << it.caption;
  }
  QStringList top;
  for (QAction* a : form->PopupMenu1->actions()) top << (a->isSeparator() ? "-" : a->text());
  EXPECT_EQ(top, QStringList({"AddFile(s)",
                              "-",
                              "Edit",
                              "Delay time",
                              "-",
                              "Play",
                              "Stop",
                              "-",
                              "Remove",
                              "Clear",
                              "Undo",
                              "Redo",
                              "-",
                              "Create",
                              "Break",
                              "Output options...",
                              "-",
                              "Play written file",
                              "Show in folder",
                              "-",
                              "About",
                              "Quit"}));
}

TEST_F(MainWindowTest, SizeLimitsAndAnchors) {
  EXPECT_EQ(form->minimumWidth(), 750);
  EXPECT_EQ(form->minimumHeight(), 570);
  EXPECT_EQ(form->maximumHeight(), 580);
  const QRect break0 = form->sbBreak->geometry();
  const int bar0 = form->ProgressBar2->width();
  const int view0 = form->ThumbView1->width();
  const QPoint add0 = form->SpeedButton1->pos();
  form->resize(950, 575);
  QApplication::processEvents();
  EXPECT_EQ(form->sbBreak->x(), break0.x() + 200);
  EXPECT_EQ(form->ProgressBar2->width(), bar0 + 200);
  EXPECT_EQ(form->ThumbView1->width(), view0 + 200);
  EXPECT_EQ(form->SpeedButton1->pos(), add0);
  EXPECT_EQ(form->GroupBox4->geometry().right() + 1 + 6, form->Panel1->width());
}

TEST_F(MainWindowTest, AddFilesTagsFramesWithSourceAndDelay) {
  const Fixtures& f = Files();
  Add({f.anim1});
  ASSERT_EQ(View().CountImages(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Tag(i), T(f.anim1, i + 1));
  EXPECT_EQ(Delay(0), "100");
  EXPECT_EQ(Delay(1), "0");
  EXPECT_EQ(Delay(2), "250");
  EXPECT_EQ(View().SelectedIndex(), -1);
  EXPECT_EQ(form->PanelFrame->text(), "frames: 3");
  EXPECT_EQ(View().BottomCaptionOf(0)->Background, clBlack);
  EXPECT_EQ(View().BottomCaptionOf(0)->Font.Color, clWhite);
  EXPECT_TRUE(form->bConvert->isEnabled());
  EXPECT_TRUE(form->pmPlay1->isEnabled());
  EXPECT_FALSE(form->bRemove->isEnabled());
  EXPECT_EQ(form->ProgressBar1->value(), 0);

  // A second GIF: its frames keep their own delays; the former last frame stays selected.
  Add({f.anim2});
  ASSERT_EQ(View().CountImages(), 5);
  EXPECT_EQ(Tag(2), T(f.anim1, 3));
  EXPECT_EQ(Tag(3), T(f.anim2, 1));
  EXPECT_EQ(Tag(4), T(f.anim2, 2));
  EXPECT_EQ(Delay(3), "300");
  EXPECT_EQ(Delay(4), "40");
  // Add selected the former last frame only to place the new ones: the user chose
  // nothing, so nothing stays selected.
  EXPECT_EQ(View().SelectedIndex(), -1);
  EXPECT_FALSE(form->bRemove->isEnabled());
  // The select handler read the GIF: its comment and disposal reached the window.
  EXPECT_EQ(form->Memo1->toPlainText(), "first line");
  EXPECT_EQ(form->GifActBox->currentIndex(), 2);

  // Two files chosen at once; a BMP frame has no delay until it is set.
  Add({f.rgb, f.onebit});
  ASSERT_EQ(View().CountImages(), 7);
  EXPECT_EQ(Tag(5), T(f.rgb, 1));
  EXPECT_EQ(Tag(6), T(f.onebit, 1));
  EXPECT_EQ(Delay(5), "");
  EXPECT_EQ(form->PanelFrame->text(), "frames: 7");

  // Selecting a BMP frame leaves the memo and the action box alone; the add
  // above selected a frame of the second GIF, which has no comment.
  EXPECT_EQ(form->Memo1->toPlainText(), "");
  form->Memo1->setPlainText("kept");
  form->GifActBox->setCurrentIndex(1);
  View().SelectAt(5);
  EXPECT_EQ(form->Memo1->toPlainText(), "kept");
  EXPECT_EQ(form->GifActBox->currentIndex(), 1);
}

// Files handed to the program ("Open with", the command line) skip the dialog.
TEST_F(MainWindowTest, FilesGivenAtStartBecomeFrames) {
  const Fixtures& f = Files();
  form->AddFiles({f.anim2, f.rgb});
  ASSERT_EQ(View().CountImages(), 3);
  EXPECT_EQ(Tag(1), T(f.anim2, 2));
  EXPECT_EQ(Tag(2), T(f.rgb, 1));
  EXPECT_EQ(form->PanelFrame->text(), "frames: 3");
  EXPECT_TRUE(form->bConvert->isEnabled());
  EXPECT_TRUE(form->SpeedButton1->isEnabled());
}

TEST_F(MainWindowTest, CancelledDialogChangesNothing) {
  auto c = QObject::connect(form->OpenImageDialog1, &TOpenImageDialog::OnShow,
                            [](TOpenImageDialog* d) { d->Dialog()->reject(); });
  form->SpeedButton1->click();
  QObject::disconnect(c);
  EXPECT_EQ(View().CountImages(), 0);
  EXPECT_FALSE(form->bConvert->isEnabled());
  EXPECT_EQ(form->ProgressBar1->value(), 0);
}

TEST_F(MainWindowTest, FailuresAreShownInOneMessageAndOnlySuccessSounds) {
  BoxCloser closer;
  int sounds = 0;
  QObject::connect(form.get(), &TForm1::SoundPlayed, [&] { ++sounds; });
  // Unreadable files are named with their reasons, all in one message.
  const QString empty = Files().dir + "/empty.png";
  QFile(empty).open(QIODevice::WriteOnly);
  Add({Files().bad, Files().rgb, empty});
  EXPECT_EQ(View().CountImages(), 3);
  EXPECT_EQ(Tag(0), T(Files().bad, 1));
  ASSERT_EQ(closer.texts.size(), 1);
  for (const QString& name : {QString("bad.bmp"), QString("empty.png")})
    EXPECT_TRUE(closer.texts[0].contains(name)) << closer.texts[0].toStdString();
  EXPECT_FALSE(closer.texts[0].contains("rgb.bmp")) << closer.texts[0].toStdString();
  EXPECT_TRUE(form->SpeedButton1->isEnabled());
  EXPECT_TRUE(View().isEnabled());

  // Create writes the good frame, leaves the others out and says so: no sound.
  SetOutput("withbad");
  closer.texts.clear();
  form->bConvert->click();
  EXPECT_EQ(PillowFrames(OutputFile()), 1);
  ASSERT_EQ(closer.texts.size(), 1);
  EXPECT_TRUE(closer.texts[0].contains("bad.bmp")) << closer.texts[0].toStdString();
  EXPECT_TRUE(closer.texts[0].contains("empty.png")) << closer.texts[0].toStdString();
  EXPECT_EQ(sounds, 0);
  EXPECT_TRUE(form->bConvert->isEnabled());

  // An output that cannot be written.
  QDir(form->PathEdit1->Path()).mkdir("taken.GIF");
  form->Edit1->setText("taken");
  closer.texts.clear();
  form->bConvert->click();
  ASSERT_EQ(closer.texts.size(), 1);
  EXPECT_TRUE(closer.texts[0].contains("taken.GIF")) << closer.texts[0].toStdString();
  EXPECT_EQ(sounds, 0);

  // Only the good frame: written, silent success.
  View().SelectAt(2);
  form->bRemove->click();
  View().SelectAt(0);
  form->bRemove->click();
  SetOutput("good");
  closer.texts.clear();
  form->bConvert->click();
  EXPECT_TRUE(closer.texts.isEmpty());
  EXPECT_EQ(sounds, 1);
}

TEST_F(MainWindowTest, RemoveClearAndTheCommandSet) {
  const Fixtures& f = Files();
  Add({f.anim1});
  View().SelectAt(2);
  EXPECT_TRUE(form->bRemove->isEnabled());
  EXPECT_TRUE(form->pmSetforselectedimage1->isEnabled());
  form->bRemove->click();
  EXPECT_EQ(View().CountImages(), 2);
  EXPECT_EQ(View().SelectedIndex(), 1);  // the new last frame
  EXPECT_EQ(form->PanelFrame->text(), "frames: 2");
  form->bRemove->click();
  form->bRemove->click();
  EXPECT_EQ(View().CountImages(), 0);
  for (QWidget* w : {(QWidget*)form->bConvert, (QWidget*)form->bClear, (QWidget*)form->bSetDelayAll,
                     (QWidget*)form->bRemove, (QWidget*)form->bSetDelayOne})
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  EXPECT_FALSE(form->pmPlay1->isEnabled());

  // Delete in the strip removes the selection; in an edit it is the edit's own key.
  Add({f.anim2});
  QApplication::setActiveWindow(form.get());
  View().setFocus();
  View().SelectAt(1);
  Key(Qt::Key_Delete);
  EXPECT_EQ(View().CountImages(), 1);
  form->Edit1->setFocus();
  form->Edit1->setCursorPosition(0);
  View().SelectAt(0);
  QTest::keyClick(form->Edit1, Qt::Key_Delete);
  EXPECT_EQ(View().CountImages(), 1);
  EXPECT_EQ(form->Edit1->text(), "ileName");
  form->Edit1->setText("FileName");
  form->bClearClick();

  Add({f.anim2});
  // Ctrl+Del and Shift+Del reach the window's commands even from an edit, whose
  // own keys they would otherwise be.
  QApplication::setActiveWindow(form.get());
  form->Edit1->setFocus();
  View().SelectAt(0);
  QTest::keyClick(form->Edit1, Qt::Key_Delete, Qt::ControlModifier);
  EXPECT_EQ(View().CountImages(), 1);
  EXPECT_EQ(form->Edit1->text(), "FileName");
  form->Memo1->setPlainText("note");
  QTest::keyClick(form->Edit1, Qt::Key_Delete, Qt::ShiftModifier);
  EXPECT_EQ(View().CountImages(), 0);
  EXPECT_TRUE(form->Memo1->toPlainText().isEmpty());
  EXPECT_EQ(form->PanelFrame->text(), "frames: 0");
  EXPECT_FALSE(form->bClear->isEnabled());
  EXPECT_FALSE(form->pmRemove1->isEnabled());
}

TEST_F(MainWindowTest, SetDelaysOneAndAll) {
  Add({Files().rgb, Files().onebit, Files().anim2});
  ASSERT_EQ(View().CountImages(), 4);
  View().DropSelection();
  form->bSetDelayOne->click();  // nothing selected: nothing happens
  EXPECT_EQ(Delay(1), "");
  View().SelectAt(1);
  form->SpinEdit1->setValue(120);
  form->bSetDelayOne->click();
  EXPECT_EQ(Delay(1), "120");
  EXPECT_EQ(Delay(0), "");
  form->SpinEdit1->setValue(70);
  form->bSetDelayAll->click();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Delay(i), "70");
  // Shortcut of the menu item, with the focus in the file name edit.
  form->SpinEdit1->setValue(30);
  QApplication::setActiveWindow(form.get());
  form->Edit1->setFocus();
  QTest::keyClick(form->Edit1, Qt::Key_F10);
  EXPECT_EQ(Delay(2), "30");
}

TEST_F(MainWindowTest, DraggingMovesTheSelectedFrameCellByCell) {
  const Fixtures& f = Files();
  Add({f.rgb, f.onebit, f.anim2});
  ASSERT_EQ(View().CountImages(), 4);
  const std::string first = Tag(0);
  auto centre = [&](int i) {
    return QPoint(View().CellLeft(i) + View().ThumbWidth() / 2, View().CellTop(i) + View().ThumbHeight() / 2);
  };
  QTest::mousePress(&View(), Qt::LeftButton, Qt::NoModifier, centre(0));
  EXPECT_EQ(View().Tag, 1);
  EXPECT_EQ(View().SelectedIndex(), 0);
  // The gap between two cells moves nothing.
  QTest::mouseMove(&View(), QPoint(View().CellLeft(1) - 2, centre(0).y()));
  EXPECT_EQ(Tag(0), first);
  QTest::mouseMove(&View(), centre(1));
  EXPECT_EQ(Tag(1), first);
  QTest::mouseMove(&View(), centre(2));
  EXPECT_EQ(Tag(2), first);
  EXPECT_EQ(View().SelectedIndex(), 2);
  QTest::mouseRelease(&View(), Qt::LeftButton, Qt::NoModifier, centre(2));
  EXPECT_EQ(View().Tag, 0);
  // Without a pressed button, moving the pointer moves nothing.
  QTest::mouseMove(&View(), centre(3));
  EXPECT_EQ(Tag(2), first);

  // A right press opens the menu, which takes the release: no drag lingers.
  QTest::mousePress(&View(), Qt::RightButton, Qt::NoModifier, centre(2));
  QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, centre(2), View().mapToGlobal(centre(2)));
  QApplication::sendEvent(&View(), &menuEvent);
  EXPECT_TRUE(form->PopupMenu1->isVisible());
  form->PopupMenu1->hide();
  QTest::mouseMove(&View(), centre(0));
  EXPECT_EQ(Tag(2), first);
}

TEST_F(MainWindowTest, PlayCopiesDelaysAndToggles) {
  BoxCloser closer;  // the unreadable file is reported
  Add({Files().rgb, Files().onebit, Files().bad});
  ASSERT_EQ(View().CountImages(), 3);
  View().InfoCaptionOf(0)->AssignText("100");
  View().InfoCaptionOf(1)->AssignText("0");
  View().SelectAt(1);
  form->PlayGifButn->click();
  EXPECT_TRUE(View().Animating());
  EXPECT_EQ(View().DelayOf(0), 100);
  EXPECT_EQ(View().DelayOf(1), 0);
  EXPECT_EQ(View().DelayOf(2), 50);
  EXPECT_EQ(Delay(2), "50");
  EXPECT_EQ(form->MultiImageIO1->ParamsOf(0)->GIF_FrameDelay, 10);
  EXPECT_EQ(form->MultiImageIO1->ParamsOf(2)->GIF_FrameDelay, 5);
  EXPECT_FALSE(form->bRemove->isEnabled());
  // Play again stops and brings back the grid and the selection.
  form->PlayGifButn->click();
  EXPECT_FALSE(View().Animating());
  EXPECT_EQ(View().DisplayMode(), mdGrid);
  EXPECT_EQ(View().SelectedIndex(), 1);
  form->PlayGifButn->click();
  form->StopGifButn->click();
  EXPECT_FALSE(View().Animating());
  EXPECT_EQ(View().DisplayMode(), mdGrid);
  // The window closes with playback stopped.
  form->PlayGifButn->click();
  form->close();  // the closer above answers the question about the frames
  EXPECT_FALSE(View().Animating());
}

TEST_F(MainWindowTest, PlayWithOneFrameDoesNothing) {
  Add({Files().rgb});
  form->PlayGifButn->click();
  EXPECT_FALSE(View().Animating());
  EXPECT_EQ(Delay(0), "");
}

TEST_F(MainWindowTest, CreateWritesEveryFrameWithDelaysCommentAndLoop) {
  const Fixtures& f = Files();
  Add({f.anim1, f.rgb, f.anim2});
  ASSERT_EQ(View().CountImages(), 6);
  View().InfoCaptionOf(1)->AssignText("55");
  form->Memo1->setPlainText("one\n\nthree");
  SetOutput("anim");
  form->bConvert->click();
  EXPECT_EQ(form->Memo1->toPlainText(), "one\n \nthree");
  EXPECT_EQ(Delay(3), "50");  // the empty delay was filled from the delay box
  EXPECT_EQ(form->ProgressBar2->value(), 0);
  EXPECT_TRUE(form->bConvert->isEnabled());
  EXPECT_FALSE(form->sbBreak->isEnabled());
  EXPECT_FALSE(form->pmBreak1->isEnabled());

  // 100, 55 -> 5 (hundredths drop the remainder), 250, 50 from the box, 300, 40.
  EXPECT_EQ(ReadGif(OutputFile()),
            (std::vector<std::string>{"screen 50 30", "loop 0", "frame 50 30 10", "frame 50 30 5", "frame 50 30 25",
                                      "frame 50 30 5", "frame 50 30 30", "frame 50 30 4", "comment one| |three"}));
  EXPECT_EQ(PillowFrames(OutputFile()), 6);
}

// The type box beside the output name: GIF until the user picks another kind,
// which Create then writes under its own extension with every frame's delay.
TEST_F(MainWindowTest, CreateWritesTheKindChosenBesideTheOutputName) {
  const Fixtures& f = Files();
  Add({f.anim1, f.rgb});
  ASSERT_EQ(View().CountImages(), 4);
  View().InfoCaptionOf(1)->AssignText("55");
  SetOutput("kinds");
  ASSERT_EQ(form->OutputTypeBox->currentText(), "GIF");
  std::vector<std::string> kinds;
  for (int i = 0; i < form->OutputTypeBox->count(); ++i)
    kinds.push_back(form->OutputTypeBox->itemText(i).toStdString());
  EXPECT_EQ(kinds, (std::vector<std::string>{"GIF", "WebP", "APNG", "MP4", "WebM"}));
  form->OutputTypeBox->setCurrentText("WebP");
  form->bConvert->click();
  const QString webp = form->PathEdit1->Path() + "kinds.webp";
  ASSERT_TRUE(QFileInfo::exists(webp));
  EXPECT_FALSE(QFileInfo::exists(OutputFile()));
  EXPECT_EQ(PillowFrames(webp), 4);
  // Delays kept to the millisecond (a GIF would store 50 for the 55).
  std::string out;
  tt::RunCommand(tt::Python() +
                     " -c \"import sys\nfrom PIL import Image, ImageSequence\n"
                     "print([f.convert('RGBA') and f.info['duration'] for f in "
                     "ImageSequence.Iterator(Image.open(sys.argv[1]))])\" '" +
                     webp.toStdString() + "'",
                 &out);
  EXPECT_EQ(out, "[100, 55, 250, 50]\n");
  EXPECT_TRUE(form->StatusLine->text().startsWith("4 frames, ")) << form->StatusLine->text().toStdString();
}

TEST_F(MainWindowTest, BreakDuringARunLeavesTheFramesSoFar) {
  const Fixtures& f = Files();
  Add({f.anim1, f.anim2, f.rgb});
  ASSERT_EQ(View().CountImages(), 6);
  SetOutput("broken");
  bool breakWasOn = false;
  auto c = QObject::connect(form->ProgressBar2, &QProgressBar::valueChanged, [&](int v) {
    if (v == 20) {
      EXPECT_EQ(form->ProgressBar2->text(), "frame 2 of 6");
      breakWasOn = form->sbBreak->isEnabled();
      EXPECT_FALSE(form->SpeedButton1->isEnabled());
      form->sbBreak->click();
    }
  });
  form->bConvert->click();
  QObject::disconnect(c);
  EXPECT_TRUE(breakWasOn);
  EXPECT_EQ(form->Tag, 1);
  EXPECT_EQ(form->ProgressBar2->value(), 0);
  EXPECT_FALSE(form->sbBreak->isEnabled());
  EXPECT_TRUE(form->SpeedButton1->isEnabled());
  EXPECT_EQ(PillowFrames(OutputFile()), 2);
  EXPECT_TRUE(form->StatusText().startsWith("Stopped after 2 of 6 frames, ")) << form->StatusText().toStdString();
}

// A clip coming in shows progress, and Break or Clear pressed meanwhile stops it:
// Break keeps the frames read so far, Clear empties the strip; neither is a failure.
TEST_F(MainWindowTest, BreakOrClearWhileAClipComesIn) {
  const QString clip = QString::fromStdString(tt::TempDir()) + "/long.avi";
  ASSERT_EQ(tt::RunCommand("ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 60 -c:v mjpeg '" +
                           clip.toStdString() + "'"),
            0);
  for (QAbstractButton* press :
       {static_cast<QAbstractButton*>(form->sbBreak), static_cast<QAbstractButton*>(form->bClear)}) {
    SCOPED_TRACE(press->objectName().toStdString());
    form->bClearClick();
    BoxCloser boxes;
    bool pressed = false, wasOn = false;
    int framesThen = 0;
    auto c = QObject::connect(form->ProgressBar1, &QProgressBar::valueChanged, [&](int v) {
      if (v > 0 && !pressed) {
        pressed = true;
        wasOn = press->isEnabled();
        framesThen = View().CountImages();
        press->click();
      }
    });
    form->AddFiles({clip});
    QObject::disconnect(c);
    EXPECT_TRUE(pressed);
    EXPECT_TRUE(wasOn);
    EXPECT_GT(framesThen, 0);
    EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join('\n').toStdString();
    if (press == form->sbBreak) {
      EXPECT_GE(View().CountImages(), framesThen);
      EXPECT_LT(View().CountImages(), 60);
      EXPECT_EQ(Tag(0), T(clip, 1));
      EXPECT_TRUE(form->bConvert->isEnabled());
    } else {
      EXPECT_EQ(View().CountImages(), 0);
    }
    EXPECT_FALSE(form->sbBreak->isEnabled());
    EXPECT_FALSE(form->Adding());
  }
}

TEST_F(MainWindowTest, MissingFolderSaysDirectoryNotFound) {
  Add({Files().rgb});
  const QString gone = QString::fromStdString(tt::TempDir()) + "/gone";
  QDir().mkpath(gone);
  form->PathEdit1->SetPath(gone);
  EXPECT_EQ(form->PathEdit1->Path(), gone + "/");
  QDir(gone).removeRecursively();
  BoxCloser closer;
  form->bConvert->click();
  EXPECT_EQ(closer.texts, QStringList({"Directory not found!"}));
  EXPECT_TRUE(form->bConvert->isEnabled());
  EXPECT_FALSE(QFileInfo::exists(gone + "/FileName.GIF"));

  // An empty output name writes nothing and gives the commands back.
  SetOutput("");
  form->bConvert->click();
  EXPECT_TRUE(form->bConvert->isEnabled());
  EXPECT_FALSE(QFileInfo::exists(form->PathEdit1->Path() + ".GIF"));
}

TEST_F(MainWindowTest, AutoBitsDecidesTheColourDepth) {
  const Fixtures& f = Files();
  Add({f.onebit, f.rgb});
  View().SelectAt(0);
  EXPECT_EQ(form->TrackBar1->value(), 1);
  EXPECT_EQ(form->TrackBar2->value(), 1);
  View().SelectAt(1);
  EXPECT_EQ(form->TrackBar1->value(), 8);
  EXPECT_EQ(form->TrackBar2->value(), 3);

  auto colours = [&](const QString& path, int frame) {
    std::string out;
    tt::RunCommand(tt::Python() +
                       " -c \"import sys\nfrom PIL import Image\nim=Image.open(sys.argv[1])\n"
                       "im.seek(" +
                       std::to_string(frame) +
                       ")\nprint(len(im.convert('RGB').getcolors(4096)), max(max(c)-min(c) for n,c in "
                       "im.convert('RGB').getcolors(4096)))\" '" +
                       path.toStdString() + "'",
                   &out);
    return QString::fromStdString(out).trimmed();
  };
  SetOutput("auto");
  form->bConvert->click();
  EXPECT_EQ(colours(OutputFile(), 0), "2 0");  // the 1-bit frame stays black and white

  form->AutoBits->click();
  EXPECT_TRUE(form->TrackBar1->isEnabled());
  EXPECT_TRUE(form->Label3->isEnabled());
  form->TrackBar1->setValue(4);
  form->TrackBar2->setValue(1);
  SetOutput("grey");
  form->bConvert->click();
  // 4 bits per sample: a 16-entry table for every frame.
  for (int frame : {0, 1}) EXPECT_LE(colours(OutputFile(), frame).split(' ').value(0).toInt(), 16);
  form->AutoBits->click();
  EXPECT_FALSE(form->TrackBar2->isEnabled());
}

TEST_F(MainWindowTest, FolderEditGetsItsSeparator) {
  struct {
    QString in, out;
  } cases[] = {{"/tmp", "/tmp/"}, {"/tmp/", "/tmp/"}, {"", ""}, {"/tmp//", "/tmp/"}, {"/tmp//a///b", "/tmp/a/b/"}};
  for (const auto& c : cases) {
    form->PathEdit1->SetPath(c.in);
    EXPECT_EQ(form->PathEdit1->Path(), c.out) << c.in.toStdString();
  }
  // Typing goes on in front of the added separator.
  form->PathEdit1->SetPath("");
  form->PathEdit1->Edit()->setFocus();
  QTest::keyClicks(form->PathEdit1->Edit(), "/ab");
  EXPECT_EQ(form->PathEdit1->Path(), "/ab/");
  // A separator typed where one was added stays one.
  QTest::keyClicks(form->PathEdit1->Edit(), "/c/");
  EXPECT_EQ(form->PathEdit1->Path(), "/ab/c/");
}

TEST_F(MainWindowTest, AboutIsOneModelessWindow) {
  TAboutBox about;
  form->AboutBox = &about;
  QApplication::setActiveWindow(form.get());
  QTest::keyClick(form.get(), Qt::Key_F1);
  QTest::keyClick(form.get(), Qt::Key_F1);
  EXPECT_TRUE(about.isVisible());
  EXPECT_FALSE(about.isModal());
  EXPECT_EQ(QApplication::topLevelWidgets().count(&about), 1);
  EXPECT_EQ(about.size(), QSize(234, 186));
  about.OKButton()->click();
  EXPECT_FALSE(about.isVisible());
  form->AboutBox = nullptr;
}

TEST_F(MainWindowTest, QuitSetsBreakAndCloses) {
  QApplication::setActiveWindow(form.get());
  QTest::keyClick(form->Edit1, Qt::Key_Escape);
  EXPECT_EQ(form->Tag, 1);
  EXPECT_FALSE(form->isVisible());
}

TEST_F(MainWindowTest, AnErrorEscapingAHandlerIsReportedAndTheWindowLivesOn) {
  BoxCloser closer;
  QTimer::singleShot(0, [] { throw IEError("Cannot open /nowhere/x.bmp"); });
  QTest::qWait(100);
  EXPECT_EQ(closer.texts, QStringList({"Cannot open /nowhere/x.bmp"}));
  EXPECT_TRUE(form->isVisible());
}

TEST_F(MainWindowTest, AboutBoxShowsItsTexts) {
  TAboutBox about;
  QStringList texts;
  for (QLabel* l : about.findChildren<QLabel*>())
    if (!l->text().isEmpty()) texts << l->text();
  EXPECT_TRUE(texts.contains("Tavrelo"));
  EXPECT_TRUE(texts.contains("Version 2.1"));
  EXPECT_TRUE(texts.contains("Program for making GIF files."));
  EXPECT_EQ(about.windowTitle(), "About");
  EXPECT_TRUE(about.OKButton()->isDefault());
  // Every text fits inside the panel.
  auto* panel = about.findChild<QFrame*>("Panel1");
  ASSERT_NE(panel, nullptr);
  for (QLabel* l : panel->findChildren<QLabel*>())
    EXPECT_LE(l->geometry().right(), panel->width() - 3) << l->text().toStdString();
}

TEST_F(MainWindowTest, ASourceGoneBeforeCreateIsReportedAndTheCommandsComeBack) {
  const QString copy = Files().dir + "/gone.bmp";
  ASSERT_TRUE(QFile::copy(Files().rgb, copy));
  Add({Files().onebit, copy, Files().anim2});
  ASSERT_EQ(View().CountImages(), 4);
  QFile::remove(copy);
  BoxCloser closer;
  SetOutput("gone");
  form->bConvert->click();
  // The read error ends the run with its message; the frames before it stay written.
  ASSERT_EQ(closer.texts.size(), 1);
  EXPECT_TRUE(closer.texts[0].contains("gone.bmp")) << closer.texts[0].toStdString();
  EXPECT_EQ(PillowFrames(OutputFile()), 1);
  EXPECT_TRUE(form->bConvert->isEnabled());
  EXPECT_TRUE(form->SpeedButton1->isEnabled());
  EXPECT_TRUE(View().isEnabled());
  EXPECT_FALSE(form->sbBreak->isEnabled());
  EXPECT_EQ(form->ProgressBar2->value(), 0);
}

TEST_F(MainWindowTest, RemoveAndSetForSelectedActOnlyOnAFrameTheUserSelected) {
  Add({Files().anim1});
  View().SelectAt(0);
  EXPECT_TRUE(form->bRemove->isEnabled());
  Add({Files().anim2});
  ASSERT_EQ(View().CountImages(), 5);
  QApplication::setActiveWindow(form.get());
  View().setFocus();
  QTest::keyClick(&View(), Qt::Key_Delete, Qt::ControlModifier);
  QTest::keyClick(&View(), Qt::Key_F9);
  EXPECT_EQ(View().CountImages(), 5);
  EXPECT_EQ(Delay(2), "250");
  // A frame clicked in the strip is the one they act on.
  const QPoint cell(View().CellLeft(1) + 20, View().CellTop(1) + 20);
  QTest::mouseClick(&View(), Qt::LeftButton, Qt::NoModifier, cell);
  ASSERT_EQ(View().SelectedIndex(), 1);
  QTest::keyClick(&View(), Qt::Key_Delete, Qt::ControlModifier);
  EXPECT_EQ(View().CountImages(), 4);
  EXPECT_EQ(Tag(1), T(Files().anim1, 3));
}

TEST_F(MainWindowTest, ADelayTypedAboveTheMaximumIsClampedVisibly) {
  Add({Files().rgb, Files().onebit});
  QApplication::setActiveWindow(form.get());
  auto* edit = form->SpinEdit1->findChild<QLineEdit*>("qt_spinbox_lineedit");
  ASSERT_NE(edit, nullptr);
  edit->setFocus();
  edit->selectAll();
  QTest::keyClicks(edit, "7000");
  QTest::keyClick(edit, Qt::Key_F10);
  EXPECT_EQ(Delay(0), "5000");
  EXPECT_EQ(Delay(1), "5000");
  EXPECT_EQ(form->SpinEdit1->text(), "5000");
  edit->setFocus();
  edit->selectAll();
  QTest::keyClicks(edit, "1230");
  QTest::keyClick(edit, Qt::Key_Tab);
  EXPECT_EQ(form->SpinEdit1->value(), 1230);
}

TEST_F(MainWindowTest, EscapeClosesWhatIsOpenBeforeItQuits) {
  QApplication::setActiveWindow(form.get());
  // An open drop-down list.
  form->GifActBox->setFocus();
  form->GifActBox->showPopup();
  QApplication::processEvents();
  ASSERT_NE(QApplication::activePopupWidget(), nullptr);
  // The key reaches the box that has the focus (as on systems where the list does
  // not grab the keyboard) and the list's own view alike.
  QTest::keyClick(form->windowHandle(), Qt::Key_Escape);
  QApplication::processEvents();
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->Tag, 0);
  if (QWidget* popup = QApplication::activePopupWidget()) QTest::keyClick(popup, Qt::Key_Escape);
  QApplication::processEvents();
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->Tag, 0);
  // The strip's menu.
  form->PopupMenu1->popup(form->mapToGlobal(QPoint(100, 300)));
  QApplication::processEvents();
  ASSERT_EQ(QApplication::activePopupWidget(), form->PopupMenu1);
  QTest::keyClick(form->windowHandle(), Qt::Key_Escape);
  EXPECT_TRUE(form->isVisible());
  if (form->PopupMenu1->isVisible()) QTest::keyClick(form->PopupMenu1, Qt::Key_Escape);
  QApplication::processEvents();
  EXPECT_FALSE(form->PopupMenu1->isVisible());
  EXPECT_TRUE(form->isVisible());
  // The open dialog.
  auto c = QObject::connect(form->OpenImageDialog1, &TOpenImageDialog::OnShow,
                            [](TOpenImageDialog* d) { QTest::keyClick(d->Dialog(), Qt::Key_Escape); });
  form->SpeedButton1->click();
  QObject::disconnect(c);
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->Tag, 0);
  // Nothing open: Esc quits, and so does Quit chosen in the menu.
  QApplication::setActiveWindow(form.get());
  QTest::keyClick(form->windowHandle(), Qt::Key_Escape);
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(form->Tag, 1);
  form->Tag = 0;
  form->show();
  form->PopupMenu1->popup(form->mapToGlobal(QPoint(100, 300)));
  QApplication::processEvents();
  QTest::mouseClick(form->PopupMenu1, Qt::LeftButton, Qt::NoModifier,
                    form->PopupMenu1->actionGeometry(form->pmQuit1).center());
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(form->Tag, 1);
}

// Closing during a run asks first; stopping removes the partial file, staying lets
// the run write every frame.
TEST_F(MainWindowTest, ClosingDuringARunAsksThenStopsAndRemovesThePartialFile) {
  Add({Files().anim1, Files().anim2, Files().rgb});
  ASSERT_EQ(View().CountImages(), 6);
  struct Case {
    const char* answer;
    bool closes;
    int frames;  // in the written file, -1: no file
  } cases[] = {{"Cancel", false, 6}, {"Stop and close", true, -1}};
  for (const Case& c : cases) {
    SetOutput(QString("closed_") + (c.closes ? "yes" : "no"));
    form->show();
    BoxCloser answer(c.answer);
    auto conn = QObject::connect(form->ProgressBar2, &QProgressBar::valueChanged, [&](int v) {
      if (v == 20) form->close();
    });
    form->bConvert->click();
    QObject::disconnect(conn);
    EXPECT_EQ(answer.texts, QStringList{"Stop writing and close?"}) << c.answer;
    EXPECT_EQ(form->isVisible(), !c.closes) << c.answer;
    EXPECT_FALSE(form->Converting());
    if (c.frames < 0) EXPECT_FALSE(QFileInfo::exists(OutputFile())) << c.answer;
    else EXPECT_EQ(PillowFrames(OutputFile()), c.frames) << c.answer;
  }
}

// Esc (from the comments box too), the close button and Quit ask before frames
// not yet written go; an empty or written strip closes at once.
TEST_F(MainWindowTest, QuittingWithUnwrittenFramesAsksFirst) {
  QApplication::setActiveWindow(form.get());
  const std::function<void()> ways[] = {
      [&] { QTest::keyClick(form->Memo1, Qt::Key_Escape); },
      [&] { form->close(); },
      [&] { form->pmQuit1->trigger(); },
  };
  // Empty strip: no question.
  {
    BoxCloser none;
    form->close();
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(none.texts.isEmpty());
    form->show();
    QApplication::setActiveWindow(form.get());
  }
  Add({Files().anim1});
  ASSERT_EQ(View().CountImages(), 3);
  for (size_t k = 0; k < std::size(ways); ++k) {
    QApplication::setActiveWindow(form.get());
    BoxCloser cancel("Cancel");
    ways[k]();
    QApplication::processEvents();
    EXPECT_EQ(cancel.texts, QStringList{"Quit and discard 3 frames?"}) << k;
    EXPECT_TRUE(form->isVisible()) << k;
    EXPECT_EQ(form->Tag, 0) << k;
    EXPECT_EQ(View().CountImages(), 3);
  }
  // Written: closes without a word; changed again: asks again.
  SetOutput("unwritten");
  form->bConvert->click();
  ASSERT_EQ(PillowFrames(OutputFile()), 3);
  EXPECT_FALSE(form->UnwrittenFrames());
  {
    BoxCloser none;
    form->close();
    EXPECT_TRUE(none.texts.isEmpty());
    EXPECT_FALSE(form->isVisible());
  }
  form->show();
  Add({Files().rgb});
  EXPECT_TRUE(form->UnwrittenFrames());
  // "Don't ask again" quits and is remembered.
  {
    BoxCloser quit("Quit", true);
    form->close();
    EXPECT_EQ(quit.texts, QStringList{"Quit and discard 4 frames?"});
    EXPECT_FALSE(form->isVisible());
  }
  form = std::make_unique<TForm1>();
  form->show();
  QApplication::processEvents();
  EXPECT_FALSE(form->AskBeforeDiscarding);
  Add({Files().rgb});
  BoxCloser none;
  form->close();
  EXPECT_TRUE(none.texts.isEmpty());
  EXPECT_FALSE(form->isVisible());
}

// ---------------------------------------------------------------------------
// drops, several selected frames, strip navigation

TEST_F(MainWindowTest, DroppedFilesAndFoldersAreInsertedAtTheDropPoint) {
  const Fixtures& f = Files();
  Add({f.rgb, f.onebit});
  // A folder: pictures in name order, every frame of a GIF, other files left out.
  const QString folder = f.dir + "/dropped-folder";
  QDir().mkpath(folder);
  QFile::copy(f.rgb, folder + "/b.bmp");
  QFile::copy(f.anim2, folder + "/a.gif");
  QFile::copy(f.onebit, folder + "/C.bmp");
  QFile(folder + "/notes.txt").open(QIODevice::WriteOnly);
  // Onto the right half of frame 0: the new frames come between frames 0 and 1.
  const QPoint at(View().CellLeft(0) + View().ThumbWidth() * 3 / 4, Centre(0).y());
  {
    // While the files are over the strip a mark stands where they will land.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(folder)});
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&View(), &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&View(), &move);
    ASSERT_NE(form->DropMark(), nullptr);
    EXPECT_TRUE(form->DropMark()->isVisible());
    const int mid = form->DropMark()->geometry().center().x() - (at.x() - View().ToClient(at).x());
    EXPECT_GE(mid, View().CellLeft(0) + View().ThumbWidth() - 2);
    EXPECT_LE(mid, View().CellLeft(1) + 2);
    QDragLeaveEvent leave;
    QApplication::sendEvent(&View(), &leave);
    EXPECT_FALSE(form->DropMark()->isVisible());
  }
  EXPECT_TRUE(Drop(&View(), {QUrl::fromLocalFile(folder)}, at));
  const std::string a = (folder + "/a.gif").toStdString(), b = (folder + "/b.bmp").toStdString(),
                    c = (folder + "/C.bmp").toStdString();
  EXPECT_EQ(Tags(), (std::vector<std::string>{T(f.rgb, 1), a + "*1", a + "*2", b + "*1", c + "*1", T(f.onebit, 1)}));
  EXPECT_EQ(Delay(1), "300");  // a GIF's frames keep their delays, as with Add file(s)
  EXPECT_EQ(Delay(2), "40");
  EXPECT_EQ(form->PanelFrame->text(), "frames: 6");
  EXPECT_TRUE(form->bConvert->isEnabled());
  EXPECT_TRUE(Selected().empty());
  EXPECT_FALSE(form->DropMark()->isVisible());

  // A file dropped anywhere else on the window goes to the end, all its frames.
  Drop(form.get(), {QUrl::fromLocalFile(f.anim1)}, QPoint(300, 5));
  ASSERT_EQ(View().CountImages(), 9);
  EXPECT_EQ(Tag(6), T(f.anim1, 1));
  EXPECT_EQ(Tag(8), T(f.anim1, 3));

  // Onto the left half of the first frame: in front of everything.
  Drop(&View(), {QUrl::fromLocalFile(f.rgb)}, QPoint(View().CellLeft(0) + 5, Centre(0).y()));
  EXPECT_EQ(Tag(0), T(f.rgb, 1));
  EXPECT_EQ(Tag(1), T(f.rgb, 1));
  EXPECT_EQ(View().CountImages(), 10);

  // A dropped file that is no picture is left out, and the message names it.
  {
    BoxCloser closer;
    Drop(&View(), {QUrl::fromLocalFile(folder + "/notes.txt")}, Centre(0));
    EXPECT_EQ(View().CountImages(), 10);
    ASSERT_EQ(closer.texts.size(), 1);
    EXPECT_TRUE(closer.texts[0].contains(folder + "/notes.txt")) << closer.texts[0].toStdString();
  }

  // The frames are written in the order they now stand.
  SetOutput("dropped");
  form->bConvert->click();
  std::vector<std::string> frames;
  for (const std::string& b : ReadGif(OutputFile()))
    if (b.rfind("frame", 0) == 0) frames.push_back(b);
  EXPECT_EQ(PillowFrames(OutputFile()), 10);
  EXPECT_EQ(frames, (std::vector<std::string>{"frame 50 30 5", "frame 50 30 5", "frame 50 30 30", "frame 50 30 4",
                                              "frame 50 30 5", "frame 50 30 5", "frame 50 30 5", "frame 50 30 10",
                                              "frame 50 30 0", "frame 50 30 25"}));
}

// Frames keep their own timing in the window as in make: a clip's frame time,
// 100 ms for pages; a file cut short keeps the frames before the cut, and the
// message names the file and the cut.
TEST_F(MainWindowTest, FramesKeepTheirOwnTimingAndACutFileKeepsItsGoodFrames) {
  const std::string dir = tt::TempDir() + "/timing";
  QDir().mkpath(QString::fromStdString(dir));
  const std::string script = dir + "/make.py";
  FILE* s = fopen(script.c_str(), "w");
  fputs(R"PY(
import sys
from PIL import Image
d = sys.argv[1]
p = [Image.new('RGB', (120, 100), (20 * i, 200 - 15 * i, 60)) for i in range(10)]
p[0].save(d + '/pages.tif', save_all=True, append_images=p[1:3])
p[0].save(d + '/ten.tif', save_all=True, append_images=p[1:])
open(d + '/cut.tif', 'wb').write(open(d + '/ten.tif', 'rb').read()[:300000])
)PY",
        s);
  fclose(s);
  ASSERT_EQ(tt::RunCommand(tt::Python() + " " + script + " " + dir), 0);
  ASSERT_EQ(tt::RunCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=32x24:rate=25 -frames:v 3 -c:v mpeg4 " + dir +
                           "/clip.avi"),
            0);
  const QString d = QString::fromStdString(dir);
  BoxCloser closer;
  form->AddFiles({d + "/pages.tif", d + "/clip.avi", d + "/cut.tif"});
  // 3 pages, 3 clip frames, the 8 whole pages of the cut file.
  ASSERT_EQ(View().CountImages(), 14);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Delay(i), "100") << i;
  for (int i = 3; i < 6; ++i) EXPECT_EQ(Delay(i), "40") << i;
  EXPECT_EQ(Tag(13), T(d + "/cut.tif", 8));
  ASSERT_EQ(closer.texts.size(), 1);
  EXPECT_TRUE(closer.texts[0].contains("cut.tif")) << closer.texts[0].toStdString();
  EXPECT_TRUE(closer.texts[0].contains("truncated")) << closer.texts[0].toStdString();
  EXPECT_TRUE(form->bConvert->isEnabled());

  // The run writes each frame for its own time.
  SetOutput("timing");
  form->bConvert->click();
  std::vector<std::string> frames;
  for (const std::string& b : ReadGif(OutputFile()))
    if (b.rfind("frame", 0) == 0) frames.push_back(b.substr(b.rfind(' ') + 1));
  ASSERT_EQ(frames.size(), 14u);
  EXPECT_EQ(frames[0], "10");
  EXPECT_EQ(frames[3], "4");
}

TEST_F(MainWindowTest, ADroppedWebPictureIsFetchedAndBecomesAFrame) {
  // A small web server over the fixture folder, on a port the system picks.
  QProcess server;
  server.setWorkingDirectory(Files().dir);
  server.setProcessChannelMode(QProcess::MergedChannels);
  server.start(QString::fromStdString(tt::Python()), {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1"});
  ASSERT_TRUE(server.waitForStarted());
  QString banner;
  for (int k = 0; k < 100 && !banner.contains(" port "); ++k) {
    server.waitForReadyRead(100);
    banner += QString::fromUtf8(server.readAll());
  }
  const int port = banner.section(" port ", 1).section(' ', 0, 0).toInt();
  ASSERT_GT(port, 0) << banner.toStdString();

  QDir(form->DownloadFolder()).removeRecursively();
  BoxCloser closer;
  const QString base = "http://127.0.0.1:" + QString::number(port);
  Drop(&View(), {QUrl(base + "/rgb.bmp"), QUrl(base + "/missing.png"), QUrl(base + "/anim1.gif")}, QPoint(10, 10));
  server.kill();
  server.waitForFinished();
  // The picture, and every frame of the animation with its own delays, as the
  // command-line tool reads an address.
  ASSERT_EQ(View().CountImages(), 4);
  const QString local = QString::fromStdString(Tag(0)).section('*', 0, 0);
  EXPECT_TRUE(local.startsWith(form->DownloadFolder())) << local.toStdString();
  EXPECT_TRUE(local.endsWith("rgb.bmp"));
  const QString anim = QString::fromStdString(Tag(1)).section('*', 0, 0);
  EXPECT_TRUE(anim.endsWith("anim1.gif")) << anim.toStdString();
  EXPECT_EQ(Tag(3), T(anim, 3));
  EXPECT_EQ(Delay(1), "100");
  EXPECT_EQ(Delay(3), "250");
  // The address that gave no picture is named in the one message.
  ASSERT_EQ(closer.texts.size(), 1);
  EXPECT_TRUE(closer.texts[0].contains("missing.png")) << closer.texts[0].toStdString();

  SetOutput("fetched");
  form->bConvert->click();
  std::vector<std::string> frames;
  for (const std::string& b : ReadGif(OutputFile()))
    if (b.rfind("frame", 0) == 0) frames.push_back(b);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], "frame 50 30 5");
  EXPECT_EQ(frames[3], "frame 50 30 25");
  EXPECT_EQ(PillowFrames(OutputFile()), 4);
}

TEST_F(MainWindowTest, SeveralSelectedFramesAreRemovedSetAndDraggedTogether) {
  const Fixtures& f = Files();
  form->AddFiles({f.rgb, f.onebit, f.anim2, f.rgb});
  ASSERT_EQ(View().CountImages(), 5);
  const std::vector<std::string> start = Tags();
  Click(0);
  Key(Qt::Key_Right, Qt::ShiftModifier);
  Key(Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_EQ(Selected(), (std::vector<int>{0, 1, 2}));
  Key(Qt::Key_Left, Qt::ShiftModifier);  // Shift back shrinks the run
  EXPECT_EQ(Selected(), (std::vector<int>{0, 1}));
  Click(3, Qt::ControlModifier);
  EXPECT_EQ(Selected(), (std::vector<int>{0, 1, 3}));
  Click(1, Qt::ControlModifier);  // a second Ctrl-click takes a frame out
  EXPECT_EQ(Selected(), (std::vector<int>{0, 3}));
  EXPECT_TRUE(form->bRemove->isEnabled());

  form->SpinEdit1->setValue(120);
  form->bSetDelayOne->click();
  EXPECT_EQ(Delay(0), "120");
  EXPECT_EQ(Delay(1), "");
  EXPECT_EQ(Delay(3), "120");

  // Dragging one of them moves both as one block; the dragged frame lands on the target.
  QTest::mousePress(&View(), Qt::LeftButton, Qt::NoModifier, Centre(3));
  EXPECT_EQ(Selected(), (std::vector<int>{0, 3}));
  QTest::mouseMove(&View(), Centre(4));
  QTest::mouseRelease(&View(), Qt::LeftButton, Qt::NoModifier, Centre(4));
  EXPECT_EQ(Tags(), (std::vector<std::string>{start[1], start[2], start[4], start[0], start[3]}));
  EXPECT_EQ(Selected(), (std::vector<int>{3, 4}));
  // A click on one of them without moving selects it alone.
  Click(3);
  EXPECT_EQ(Selected(), (std::vector<int>{3}));

  Key(Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(Selected(), (std::vector<int>{0, 1, 2, 3, 4}));
  Click(0);
  Click(2, Qt::ShiftModifier);
  EXPECT_EQ(Selected(), (std::vector<int>{0, 1, 2}));
  form->bRemove->click();
  EXPECT_EQ(Tags(), (std::vector<std::string>{start[0], start[3]}));
  EXPECT_EQ(form->PanelFrame->text(), "frames: 2");
  Key(Qt::Key_A, Qt::ControlModifier);
  form->pmRemove1->trigger();
  EXPECT_EQ(View().CountImages(), 0);
  EXPECT_FALSE(form->bConvert->isEnabled());
  EXPECT_FALSE(form->bRemove->isEnabled());
}

TEST_F(MainWindowTest, TheStripScrollsAlongItsRowByWheelKeysAndDragging) {
  const Fixtures& f = Files();
  form->AddFiles({f.rgb, f.onebit, f.rgb, f.onebit, f.rgb, f.onebit, f.rgb, f.onebit});
  ASSERT_EQ(View().CountImages(), 8);
  const int pitch = View().ThumbWidth() + View().HorizBorder();
  ASSERT_GT(View().MaxScrollX(), 2 * pitch);
  auto wheel = [&](int dy) {
    QWheelEvent e(QPointF(50, 50), View().mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, dy), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&View(), &e);
  };
  wheel(-120);
  EXPECT_EQ(View().ScrollX(), pitch);
  EXPECT_EQ(View().ScrollY(), 0);
  wheel(120);
  EXPECT_EQ(View().ScrollX(), 0);

  Click(0);
  Key(Qt::Key_End);
  EXPECT_EQ(Selected(), (std::vector<int>{7}));
  EXPECT_EQ(View().ScrollX(), View().MaxScrollX());
  Key(Qt::Key_Home);
  EXPECT_EQ(Selected(), (std::vector<int>{0}));
  EXPECT_EQ(View().ScrollX(), 0);
  const int page = View().ClientWidth() / pitch;
  Key(Qt::Key_PageDown);
  EXPECT_EQ(View().SelectedIndex(), page);
  Key(Qt::Key_PageUp);
  EXPECT_EQ(View().SelectedIndex(), 0);
  Key(Qt::Key_End, Qt::ShiftModifier);
  EXPECT_EQ(Selected().size(), 8u);
  Key(Qt::Key_Home);

  // Holding a dragged frame at the right edge scrolls the strip and carries it along.
  const std::string first = Tag(0);
  QTest::mousePress(&View(), Qt::LeftButton, Qt::NoModifier, Centre(0));
  QTest::mouseMove(&View(), QPoint(View().ClientWidth() - 3, Centre(0).y()));
  QTest::qWait(400);
  EXPECT_GT(View().ScrollX(), 0);
  QTest::mouseRelease(&View(), Qt::LeftButton, Qt::NoModifier, QPoint(View().ClientWidth() - 3, Centre(0).y()));
  const int scrolled = View().ScrollX();
  QTest::qWait(100);
  EXPECT_EQ(View().ScrollX(), scrolled);  // it stops with the release
  EXPECT_NE(Tag(0), first);
  EXPECT_GE(View().SelectedIndex(), 3);
  EXPECT_EQ(Tag(View().SelectedIndex()), first);
}

namespace {

// Takes the folder the window asks the desktop to open.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  UrlCatcher() { QDesktopServices::setUrlHandler("file", this, "open"); }
  ~UrlCatcher() override { QDesktopServices::unsetUrlHandler("file"); }
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls << url; }
};

QRgb PixelOf(const QImage& img, int x, int y) { return img.pixel(x, y) & 0xFFFFFF; }

}  // namespace

TEST_F(MainWindowTest, TheStatusLineSaysWhatWasWrittenAndTheFileCanBePlayedAndShown) {
  const Fixtures& f = Files();
  Add({f.anim1, f.rgb});  // red 100 ms, green 0 ms, blue 250 ms, a green picture from the box (50 ms)
  ASSERT_EQ(View().CountImages(), 4);
  SetOutput("anim");
  EXPECT_FALSE(form->bViewResult->isEnabled());
  EXPECT_FALSE(form->pmShowResult1->isEnabled());
  form->bConvert->click();
  const QString file = OutputFile();
  ASSERT_EQ(PillowFrames(file), 4);
  const QString size = QLocale::c().formattedDataSize(QFileInfo(file).size(), 1, QLocale::DataSizeTraditionalFormat);
  EXPECT_EQ(form->StatusText(), "4 frames, " + size + ", " + file);
  // The line shortens the path in its middle, never the file name.
  form->resize(750, 575);
  QApplication::processEvents();
  EXPECT_TRUE(form->StatusLine->text().startsWith("4 frames, "));
  EXPECT_TRUE(form->StatusLine->text().endsWith("anim.GIF"));
  EXPECT_LE(form->StatusLine->fontMetrics().horizontalAdvance(form->StatusLine->text()), form->StatusLine->width());

  // Played as a viewer shows it: composed frames, each for its delay (0 counts as 100 ms), for ever.
  form->bViewResult->click();
  TResultWindow* w = form->ResultWindow;
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(w->Error().isEmpty()) << w->Error().toStdString();
  EXPECT_EQ(w->FrameCount(), 4);
  EXPECT_EQ(w->LoopCount(), 0);
  EXPECT_TRUE(w->Playing());
  w->SetPlaying(false);
  struct Shown {
    QRgb colour;
    int delay;
  };
  const Shown expected[] = {{0xFF0000, 100}, {0x00FF00, 100}, {0x0000FF, 250}, {0x0AC81E, 50}, {0xFF0000, 100}};
  for (const Shown& e : expected) {
    EXPECT_EQ(PixelOf(w->Picture(), 5, 5), e.colour) << w->CurrentFrame();
    EXPECT_EQ(w->CurrentDelay(), e.delay) << w->CurrentFrame();
    w->Step();
  }
  EXPECT_EQ(w->Picture().size(), QSize(50, 30));
  EXPECT_TRUE(w->InfoText().contains("of 4")) << w->InfoText().toStdString();
  // And by its own timer.
  w->SetPlaying(true);
  const int before = w->CurrentFrame();
  EXPECT_TRUE(QTest::qWaitFor([&] { return w->CurrentFrame() != before; }, 3000));

  UrlCatcher catcher;
  form->pmShowResult1->trigger();
  EXPECT_EQ(catcher.urls, QList<QUrl>({QUrl::fromLocalFile(QFileInfo(file).absolutePath())}));
  catcher.urls.clear();
  form->bShowResult->click();
  EXPECT_EQ(catcher.urls.size(), 1);
}

// Without a file manager on the bus nor a program that opens folders, "Show in
// folder" says why.
TEST_F(MainWindowTest, ShowInFolderSaysWhyWhenNothingCanShowTheFolder) {
  Add({Files().rgb});
  SetOutput("shown");
  form->bConvert->click();
  ASSERT_TRUE(form->bShowResult->isEnabled());
  BoxCloser closer;
  form->bShowResult->click();  // offscreen: the platform opens no address
  ASSERT_EQ(closer.texts.size(), 1);
  EXPECT_TRUE(closer.texts[0].contains("cannot be shown")) << closer.texts[0].toStdString();
  EXPECT_TRUE(closer.texts[0].contains(OutputFile())) << closer.texts[0].toStdString();
}

TEST_F(MainWindowTest, TheResultWindowPlaysAsOftenAsTheFileSaysAndNamesBadFiles) {
  const QString dir = QString::fromStdString(tt::TempDir());
  ASSERT_EQ(tt::RunCommand(tt::Python() +
                           " -c \"import sys\nfrom PIL import Image\n"
                           "a = [Image.new('P', (8, 8), c) for c in (1, 2)]\n"
                           "a[0].save(sys.argv[1] + '/once.gif', save_all=True, append_images=a[1:])\n"
                           "a[0].save(sys.argv[1] + '/twice.gif', save_all=True, append_images=a[1:], "
                           "loop=1)\" '" +
                           dir.toStdString() + "'"),
            0);
  // Frames shown by Step from the start until the animation stops.
  struct Case {
    const char* name;
    int loopCount;
    std::vector<int> frames;
  } cases[] = {{"once.gif", -1, {0, 1}}, {"twice.gif", 1, {0, 1, 0, 1}}};
  for (const Case& c : cases) {
    TResultWindow w;
    ASSERT_TRUE(w.Open(dir + "/" + c.name)) << c.name;
    EXPECT_EQ(w.LoopCount(), c.loopCount) << c.name;
    std::vector<int> shown{w.CurrentFrame()};
    for (int k = 0; k < 10 && w.Playing(); ++k) {
      w.Step();
      if (w.Playing()) shown.push_back(w.CurrentFrame());
    }
    EXPECT_EQ(shown, c.frames) << c.name;
    EXPECT_FALSE(w.Playing()) << c.name;
  }

  // Not a GIF, a GIF cut in its first frame: the window says why and lives on.
  QFile junk(dir + "/junk.gif");
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("not a picture at all");
  junk.close();
  QFile whole(Files().anim1);
  ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
  QFile cut(dir + "/cut.gif");
  ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
  cut.write(whole.read(40));
  cut.close();
  for (const QString& bad : {junk.fileName(), cut.fileName(), dir + "/missing.gif"}) {
    TResultWindow w;
    w.Open(bad);
    EXPECT_FALSE(w.Error().isEmpty()) << bad.toStdString();
    EXPECT_FALSE(w.Playing());
    w.Step();
  }
}

// The written file plays through all its frames by the window's own timer, in a
// window placed wholly on the main window's screen, which Esc closes.
TEST_F(MainWindowTest, TheResultWindowPlaysEveryFrameOnItsTimerAndEscClosesIt) {
  const QString dir = QString::fromStdString(tt::TempDir());
  ASSERT_EQ(tt::RunCommand(tt::Python() +
                           " -c \"import sys\nfrom PIL import Image\n"
                           "a = [Image.new('RGB', (30, 20), (15 * k, 0, 0)) for k in range(17)]\n"
                           "a[0].save(sys.argv[1] + '/seventeen.gif', save_all=True, "
                           "append_images=a[1:], duration=20, loop=0)\" '" +
                           dir.toStdString() + "'"),
            0);
  Add({dir + "/seventeen.gif"});
  ASSERT_EQ(View().CountImages(), 17);
  SetOutput("seventeen");
  form->bConvert->click();
  // The main window near the screen's corner: the viewer still fits on the screen.
  const QRect room = form->screen()->availableGeometry();
  form->move(room.right() - 100, room.bottom() - 100);
  QApplication::processEvents();
  std::set<int> shown;
  form->bViewResult->click();
  TResultWindow* w = form->ResultWindow;
  ASSERT_NE(w, nullptr);
  QObject::connect(w, &TResultWindow::FrameShown, [&](int i) { shown.insert(i); });
  EXPECT_TRUE(QTest::qWaitFor([&] { return shown.size() == 17; }, 5000)) << shown.size();
  EXPECT_TRUE(w->Playing());
  EXPECT_TRUE(room.contains(w->frameGeometry()))
      << w->frameGeometry().x() << "," << w->frameGeometry().y() << " " << w->frameGeometry().width() << "x"
      << w->frameGeometry().height() << " in " << room.width() << "x" << room.height() << " form at " << form->x()
      << "," << form->y();
  QApplication::setActiveWindow(w);
  QTest::keyClick(w, Qt::Key_Escape);
  EXPECT_FALSE(w->isVisible());
  EXPECT_TRUE(form->isVisible());
}

TEST_F(MainWindowTest, SettingsAreRememberedBetweenSessions) {
  SetOutput("remembered");
  const QString dir = form->PathEdit1->Path();
  form->SpinEdit1->setValue(120);
  form->AutoBits->click();
  form->TrackBar1->setValue(4);
  form->TrackBar2->setValue(2);
  form->close();
  form = std::make_unique<TForm1>();
  form->show();
  QApplication::processEvents();
  EXPECT_EQ(form->PathEdit1->Path(), dir);
  EXPECT_EQ(form->Edit1->text(), "remembered");
  EXPECT_EQ(form->SpinEdit1->value(), 120);
  // Frames without a delay of their own show the remembered value from the start.
  EXPECT_EQ(form->ThumbView1->EmptyInfoText(), "120");
  EXPECT_FALSE(form->AutoBits->isChecked());
  EXPECT_TRUE(form->TrackBar1->isEnabled());
  EXPECT_EQ(form->TrackBar1->value(), 4);
  EXPECT_EQ(form->TrackBar2->value(), 2);

  // A remembered folder that has gone gives way to the default one.
  QSettings().setValue("output/folder", dir + "gone/");
  form = std::make_unique<TForm1>();
  form->show();
  QApplication::processEvents();
  EXPECT_EQ(form->PathEdit1->Path(), DefaultOutputFolder());
}

TEST_F(MainWindowTest, ReplacingAFileIsAskedFirstUntilTheUserSaysNotTo) {
  Add({Files().rgb});
  SetOutput("again");
  const QString file = OutputFile();
  auto writeOld = [&] {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("old");
  };
  auto content = [&] {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  };
  // Answers the question with the button named `button`, ticking "Don't ask again" when asked to.
  auto answer = [&](const QString& button, bool dontAsk) {
    int asked = 0;
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || box->objectName() != "ReplaceFile") return;
      ++asked;
      EXPECT_TRUE(box->text().contains("again.GIF already exists"));
      box->findChild<QCheckBox*>("DontAskAgain")->setChecked(dontAsk);
      for (QAbstractButton* b : box->buttons())
        if (b->text() == button) b->click();
    });
    timer.start();
    form->bConvert->click();
    return asked;
  };
  writeOld();
  EXPECT_EQ(answer("Cancel", true), 1);
  EXPECT_EQ(content(), "old");  // a refusal changes nothing, and its tick is not kept
  EXPECT_TRUE(form->bConvert->isEnabled());
  EXPECT_EQ(answer("Replace", false), 1);
  EXPECT_EQ(PillowFrames(file), 1);
  writeOld();
  EXPECT_EQ(answer("Replace", true), 1);
  EXPECT_EQ(PillowFrames(file), 1);
  writeOld();
  EXPECT_EQ(answer("Replace", false), 0);  // not asked any more, in this session or the next
  EXPECT_EQ(PillowFrames(file), 1);
  EXPECT_FALSE(QSettings().value("output/askBeforeReplacing").toBool());
}

TEST_F(MainWindowTest, FramesWithoutADelayShowTheOneCreateGivesThem) {
  Add({Files().anim2, Files().rgb});
  ASSERT_EQ(View().CountImages(), 3);
  ASSERT_EQ(Delay(2), "");
  // The info strip of the still picture carries text: the box's value in the font's colour.
  auto captionInked = [&] {
    QImage img(View().ClientWidth(), View().ClientHeight(), QImage::Format_RGB32);
    View().DrawView(img);
    const TIEMText& info = *View().InfoCaptionOf(2);
    const QRect cell(View().CellLeft(2), View().CellTop(2), View().ThumbWidth(), View().ThumbHeight());
    const int h = View().TextHeight(info.Font, "0");
    int inked = 0;
    for (int y = cell.bottom() - View().BottomGap() - h; y <= cell.bottom() - View().BottomGap(); ++y)
      for (int x = cell.left(); x <= cell.right(); ++x) inked += (img.pixel(x, y) & 0xFFFFFF) == 0;
    return inked;
  };
  EXPECT_EQ(View().EmptyInfoText(), "50");
  EXPECT_GT(captionInked(), 10);
  // Typed values show at once, beyond the maximum as the maximum Create will use.
  struct Typed {
    const char* keys;
    const char* shown;
    const char* written;  // hundredths of the still picture's frame
  } cases[] = {{"120", "120", "frame 50 20 12"}, {"9999", "5000", "frame 50 20 500"}};
  SetOutput("shown");
  for (const Typed& t : cases) {
    View().InfoCaptionOf(2)->AssignText("");
    form->SpinEdit1->selectAll();
    QTest::keyClicks(form->SpinEdit1, t.keys);
    EXPECT_EQ(View().EmptyInfoText(), t.shown) << t.keys;
    {
      BoxCloser closer;  // the replace question of the second run
      form->bConvert->click();
    }
    EXPECT_EQ(Delay(2), t.shown) << t.keys;
    EXPECT_EQ(ReadGif(OutputFile())[4], t.written) << t.keys;
  }
}

TEST_F(MainWindowTest, UndoAndRedoBringBackRemovedClearedMovedAndDelayedFrames) {
  const Fixtures& f = Files();
  Add({f.anim1, f.rgb});
  ASSERT_EQ(View().CountImages(), 4);
  const std::vector<std::string> start = Tags();
  QApplication::setActiveWindow(form.get());
  auto undo = [&] { QTest::keyClick(&View(), Qt::Key_Z, Qt::ControlModifier); };
  auto redo = [&] { QTest::keyClick(&View(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier); };

  // Remove of two selected frames.
  Click(1);
  Click(3, Qt::ControlModifier);
  form->bRemove->click();
  EXPECT_EQ(Tags(), (std::vector<std::string>{start[0], start[2]}));
  EXPECT_EQ(form->pmUndo1->text(), "Undo Remove frames");
  undo();
  EXPECT_EQ(Tags(), start);
  EXPECT_EQ(Selected(), (std::vector<int>{1, 3}));
  EXPECT_EQ(form->PanelFrame->text(), "frames: 4");
  EXPECT_EQ(Delay(0), "100");
  redo();
  EXPECT_EQ(Tags(), (std::vector<std::string>{start[0], start[2]}));
  undo();

  // A move by dragging.
  QTest::mousePress(&View(), Qt::LeftButton, Qt::NoModifier, Centre(0));
  QTest::mouseMove(&View(), Centre(1));
  QTest::mouseMove(&View(), Centre(2));
  QTest::mouseRelease(&View(), Qt::LeftButton, Qt::NoModifier, Centre(2));
  const std::vector<std::string> moved{start[1], start[2], start[0], start[3]};
  EXPECT_EQ(Tags(), moved);
  EXPECT_EQ(form->pmUndo1->text(), "Undo Move");
  undo();
  EXPECT_EQ(Tags(), start);
  EXPECT_EQ(Selected(), (std::vector<int>{0}));
  redo();
  EXPECT_EQ(Tags(), moved);
  EXPECT_EQ(Selected(), (std::vector<int>{2}));
  undo();

  // A delay set for the selected frame.
  Click(3);
  form->SpinEdit1->setValue(70);
  form->bSetDelayOne->click();
  EXPECT_EQ(Delay(3), "70");
  undo();
  EXPECT_EQ(Delay(3), "");
  redo();
  EXPECT_EQ(Delay(3), "70");

  // Clear, with the memo; undone, the frames come back whole and can be written.
  form->Memo1->setPlainText("note");
  form->bClear->click();
  EXPECT_EQ(View().CountImages(), 0);
  EXPECT_EQ(form->Memo1->toPlainText(), "");
  EXPECT_FALSE(form->bConvert->isEnabled());
  undo();
  EXPECT_EQ(Tags(), start);
  EXPECT_EQ(form->Memo1->toPlainText(), "note");
  EXPECT_TRUE(form->bConvert->isEnabled());
  EXPECT_TRUE(form->bClear->isEnabled());
  for (int i = 0; i < 4; ++i) {
    TIEBitmap pixels;
    EXPECT_TRUE(View().CopyImage(i, pixels)) << i;
  }
  TIEBitmap blue;
  ASSERT_TRUE(View().CopyImage(2, blue));
  EXPECT_EQ(blue.PixelColor(5, 5).b, 255);
  EXPECT_EQ(blue.PixelColor(5, 5).r, 0);
  SetOutput("undone");
  form->bConvert->click();
  EXPECT_EQ(ReadGif(OutputFile()),
            (std::vector<std::string>{"screen 50 30", "loop 0", "frame 50 30 10", "frame 50 30 0", "frame 50 30 25",
                                      "frame 50 30 7", "comment note"}));

  // Adding is a step too.
  form->AddFiles({f.anim2});
  EXPECT_EQ(View().CountImages(), 6);
  undo();
  EXPECT_EQ(Tags(), start);

  // In an edit that has its own undo, Ctrl+Z is the edit's; without one, the strip's.
  redo();
  ASSERT_EQ(View().CountImages(), 6);
  form->Edit1->setFocus();
  QTest::keyClicks(form->Edit1, "x");
  QTest::keyClick(form->Edit1, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(form->Edit1->text(), "undone");
  EXPECT_EQ(View().CountImages(), 6);
  form->Edit1->setText("plain");  // a set text leaves the edit nothing to undo
  QTest::keyClick(form->Edit1, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(View().CountImages(), 4);
}

TEST_F(MainWindowTest, OutputOptionsReachTheWrittenFileAndAreRemembered) {
  const Fixtures& f = Files();
  form->AddFiles({f.anim1, f.anim1});
  ASSERT_EQ(View().CountImages(), 6);
  // By default the file is the run's own: looping for ever, every frame whole.
  SetOutput("plain");
  form->bConvert->click();
  const QString plain = OutputFile();
  std::vector<std::string> blocks = ReadGif(plain);
  EXPECT_EQ(std::count(blocks.begin(), blocks.end(), "loop 0"), 1);

  // Chooses in the dialog, opened from the menu, and presses OK.
  auto choose = [&](bool optimize, int loopItem, int repeat, bool ask, int lossy = -1) {
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] {
      auto* d = qobject_cast<TOutputOptionsDialog*>(QApplication::activeModalWidget());
      if (!d) return;
      d->OptimizeBox->setChecked(optimize);
      EXPECT_EQ(d->LossyBox->isEnabled(), optimize);
      d->LossyBox->setValue(lossy);
      d->LoopBox->setCurrentIndex(loopItem);
      EXPECT_EQ(d->RepeatBox->isEnabled(), loopItem == 2);
      if (loopItem == 2) d->RepeatBox->setValue(repeat);
      d->AskBox->setChecked(ask);
      d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    timer.start();
    form->pmOutputOptions1->trigger();
  };
  struct Case {
    bool optimize;
    int loopItem, repeat;
    const char* loopLine;  // the looping extension written, "" for none
  } cases[] = {{true, 2, 2, "loop 2"}, {false, 1, 0, ""}, {true, 0, 0, "loop 0"}};
  SetOutput("chosen");
  for (const Case& c : cases) {
    choose(c.optimize, c.loopItem, c.repeat, false);
    form->bConvert->click();  // no question: "Ask before replacing" was unticked
    blocks = ReadGif(OutputFile());
    int loops = 0;
    for (const std::string& b : blocks) loops += b.rfind("loop", 0) == 0 ? (b == c.loopLine ? 1 : 100) : 0;
    EXPECT_EQ(loops, *c.loopLine ? 1 : 0) << c.loopLine;
    // What every frame shows is the same as in the run's own file.
    ASSERT_EQ(PillowFrames(OutputFile()), 6);
    for (int i = 0; i < 6; ++i) {
      tt::RgbaImage a, b;
      ASSERT_TRUE(tt::PillowDecode(plain.toStdString(), a, i));
      ASSERT_TRUE(tt::PillowDecode(OutputFile().toStdString(), b, i));
      EXPECT_EQ(a.rgba, b.rgba) << "frame " << i << " " << c.loopLine;
    }
    EXPECT_TRUE(form->StatusText().startsWith("6 frames, ")) << form->StatusText().toStdString();
  }
  // A frame that clears pixels the one before showed: the rewrite clears the frame
  // before it, so the loop count is still set, without a word.
  form->AddFiles({f.rgb});
  choose(false, 2, 3, false);
  {
    BoxCloser closer;
    form->bConvert->click();
    EXPECT_EQ(closer.texts.size(), 0);
  }
  blocks = ReadGif(OutputFile());
  EXPECT_EQ(std::count(blocks.begin(), blocks.end(), "loop 3"), 1);
  EXPECT_EQ(PillowFrames(OutputFile()), 7);

  // Kept for the next session, and shown again by the dialog.
  choose(true, 2, 7, true, 5);
  form->close();
  form = std::make_unique<TForm1>();
  form->show();
  QApplication::processEvents();
  EXPECT_TRUE(form->OutputOptions.Optimize);
  EXPECT_EQ(form->OutputOptions.LoopCount, 7);
  EXPECT_EQ(form->OutputOptions.Lossy, 5);
  EXPECT_TRUE(form->AskBeforeReplacing);
  TOutputOptionsDialog dialog(form->OutputOptions, form->AskBeforeReplacing);
  EXPECT_EQ(dialog.LoopBox->currentIndex(), 2);
  EXPECT_EQ(dialog.RepeatBox->value(), 7);
  EXPECT_TRUE(dialog.OptimizeBox->isChecked());
  EXPECT_EQ(dialog.LossyBox->value(), 5);
}

#include "main_window_test.moc"

TEST_F(MainWindowTest, OutputOptionsScaleAndCapTheFramesAndAreRemembered) {
  const Fixtures& f = Files();
  Add({f.anim1, f.rgb});
  ASSERT_EQ(View().CountImages(), 4);
  QTimer::singleShot(0, [] {
    auto* d = qobject_cast<TOutputOptionsDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(d, nullptr);
    d->ColoursBox->setValue(4);
    d->DitherBox->setCurrentIndex(1);
    d->WidthBox->setValue(20);
    d->accept();
  });
  form->pmOutputOptions1->trigger();
  SetOutput("fitted");
  form->bConvert->click();

  // Every frame fits 20 pixels across: 40x30 becomes 20x15, 50x20 becomes 20x8.
  const std::vector<std::string> blocks = ReadGif(OutputFile());
  ASSERT_GE(blocks.size(), 5u);
  EXPECT_EQ(blocks[0], "screen 20 15");
  EXPECT_EQ(std::count(blocks.begin(), blocks.end(), "frame 20 15 10"), 1);
  EXPECT_EQ(std::count(blocks.begin(), blocks.end(), "frame 20 15 5"), 1);  // 50x20 as 20x8 on the 20x15 canvas
  EXPECT_EQ(PillowFrames(OutputFile()), 4);

  form.reset();
  form = std::make_unique<TForm1>();
  form->show();
  QApplication::processEvents();
  const TOutputOptions& o = form->OutputOptions;
  EXPECT_EQ(o.MaxColors, 4);
  EXPECT_EQ(o.Dither, 1);
  EXPECT_EQ(o.Width, 20);
  EXPECT_EQ(o.Height, 0);
  EXPECT_FALSE(o.GlobalPalette);
  EXPECT_FALSE(o.Optimize);
}

// "Fit within" shrinks larger frames only; enlarging smaller ones is its own choice.
// The canvas is as large as the largest frame once fitted.
TEST_F(MainWindowTest, FitWithinShrinksOnlyUnlessEnlargingIsChosen) {
  const Fixtures& f = Files();
  Add({f.anim1, f.rgb});  // 40x30 frames and a 50x20 picture
  struct Case {
    bool enlarge;
    const char* name;
    std::string screen;  // 40x30 kept or made 45x34, 50x20 made 45x18
  } cases[] = {{false, "shrunk", "screen 45 30"}, {true, "enlarged", "screen 45 34"}};
  for (const Case& c : cases) {
    QTimer::singleShot(0, [&] {
      auto* d = qobject_cast<TOutputOptionsDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(d, nullptr);
      d->WidthBox->setValue(45);
      d->EnlargeBox->setChecked(c.enlarge);
      d->accept();
    });
    form->pmOutputOptions1->trigger();
    EXPECT_EQ(form->OutputOptions.Enlarge, c.enlarge);
    SetOutput(c.name);
    form->bConvert->click();
    const std::vector<std::string> blocks = ReadGif(OutputFile());
    ASSERT_FALSE(blocks.empty()) << c.name;
    EXPECT_EQ(blocks[0], c.screen) << c.name;
  }
}

// A file that cannot be written is reported with the system's reason.
TEST_F(MainWindowTest, AFailedWriteSaysTheSystemsReason) {
  Add({Files().rgb});
  form->PathEdit1->SetPath("/sys/");  // no file can be made there, not even by root
  form->Edit1->setText("denied");
  BoxCloser closer;
  form->bConvert->click();
  ASSERT_EQ(closer.texts.size(), 1);
  EXPECT_TRUE(closer.texts[0].contains("/sys/denied.GIF")) << closer.texts[0].toStdString();
  EXPECT_TRUE(closer.texts[0].contains("Permission denied")) << closer.texts[0].toStdString();
  EXPECT_TRUE(form->UnwrittenFrames());
}

// The open dialog's filter lists every extension the formats read: all of them in
// the first entry, each one in an entry of its own format, the video files (AVI
// among them) in "Video".
TEST_F(MainWindowTest, TheOpenDialogsFilterHoldsEveryExtensionRead) {
  const QStringList parts = form->OpenImageDialog1->Filter.split('|');
  ASSERT_EQ(parts.size() % 2, 0);
  EXPECT_EQ(parts[0], QString::fromUtf8("Вся графика"));
  EXPECT_EQ(parts[parts.size() - 2], "all files(.)");
  const QStringList all = parts[1].split(';');
  QMap<QString, QStringList> entries;
  for (int k = 2; k + 1 < parts.size() - 2; k += 2) entries[parts[k]] = parts[k + 1].split(';');
  for (const char* ext : {"*.pnm", "*.jpx", "*.jpf", "*.win", "*.avi", "*.mp4", "*.webm", "*.gif", "*.j2c"}) {
    EXPECT_TRUE(all.contains(ext)) << ext;
    int holders = 0;
    for (const QStringList& e : entries) holders += e.contains(ext);
    EXPECT_EQ(holders, 1) << ext;
  }
  const QStringList video = entries.value("Video (AVI;MP4;M4V;MOV;MKV;WEBM)");
  EXPECT_TRUE(video.contains("*.avi") && video.contains("*.mkv")) << parts.join('|').toStdString();
  EXPECT_TRUE(entries.value("Portable Pixmap, GrayMap, BitMap (PXM;PPM;PGM;PBM)").contains("*.pnm"));
  EXPECT_TRUE(entries.value("JPEG2000 (JP2)").contains("*.jpx"));
}
