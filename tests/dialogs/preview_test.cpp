// SPDX-License-Identifier: GPL-3.0-or-later
// The open dialog's preview, driven through the real dialog (offscreen): the
// lines it writes, emptying, the thumbnail strip with its play button, the
// "Preview" check box and the preview window. Fixtures are written by Pillow.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <functional>

#include "dialogs/open_image_dialog.h"
#include "mview/multi_image_io.h"
#include "dialogs/dialog_app.h"
#include "support/test_support.h"
#include "views/image_view.h"
#include "views/thumb_view.h"

using namespace tavrelo;

namespace {

// The fixtures, made once: a 640 x 480 photo-like JPEG, a flat 1600 x 1200 one,
// a 100 x 50 one-bit PNG,
// a 64 x 48 GIF of 10 frames, a file of garbage named .jpg and a sub-folder.
struct Fixtures {
  QString dir, jpeg, big, twoColour, gif, garbage, folder;
};

const Fixtures& Files() {
  static Fixtures f = [] {
    Fixtures x;
    x.dir = QString::fromStdString(tavrelo::testing::TempDir());
    x.jpeg = x.dir + "/photo.jpg";
    x.big = x.dir + "/big.jpg";
    x.twoColour = x.dir + "/two.png";
    x.gif = x.dir + "/anim.gif";
    x.garbage = x.dir + "/broken.jpg";
    x.folder = x.dir + "/sub";
    QDir().mkpath(x.folder);
    const std::string script =
        "from PIL import Image, ImageDraw\n"
        "import random\n"
        "random.seed(7)\n"
        "d='" +
        x.dir.toStdString() +
        "'\n"
        "im=Image.new('RGB',(640,480))\n"
        "px=im.load()\n"
        "for y in range(480):\n"
        "  for x in range(640):\n"
        "    px[x,y]=((x*3+random.randint(0,60))%256,(y*2+random.randint(0,60))%256,(x+y)%256)\n"
        "im.save(d+'/photo.jpg',quality=60,dpi=(72,72))\n"
        "Image.new('RGB',(1600,1200),(200,90,40)).save(d+'/big.jpg')\n"
        "b=Image.new('1',(100,50),1)\n"
        "ImageDraw.Draw(b).ellipse((10,5,90,45),fill=0)\n"
        "b.save(d+'/two.png')\n"
        "frames=[]\n"
        "for i in range(10):\n"
        "  f=Image.new('P',(64,48),0)\n"
        "  f.putpalette([0,0,0,255,0,0,0,255,0,0,0,255]+[0]*756)\n"
        "  ImageDraw.Draw(f).rectangle((i*5,10,i*5+10,30),fill=1+i%3)\n"
        "  frames.append(f)\n"
        "frames[0].save(d+'/anim.gif',save_all=True,append_images=frames[1:],duration=80,loop=0)\n";
    QFile py(x.dir + "/make.py");
    py.open(QIODevice::WriteOnly);
    py.write(script.c_str());
    py.close();
    EXPECT_EQ(tavrelo::testing::RunCommand(tavrelo::testing::Python() + " " + py.fileName().toStdString()), 0);
    QFile::remove(py.fileName());
    QFile g(x.garbage);
    g.open(QIODevice::WriteOnly);
    g.write(QByteArray(3000, 'z'));
    return x;
  }();
  return f;
}

QString KbText(qint64 bytes) {
  return bytes > 1023 ? QString("%1 Kb").arg(bytes / 1024) : QString("%1 bytes").arg(bytes);
}

// Runs the dialog on the fixtures' folder; `body` runs once it shows, then the
// dialog is closed.
void WithDialog(TOpenImageDialog& d, const std::function<void(TPreviewPanel&)>& body) {
  App();
  d.AutoSetFilter = false;
  d.Filter = "All|*.*";
  d.SetInitialDir(Files().dir);
  QObject::connect(&d, &TOpenImageDialog::OnShow, [&](TOpenImageDialog* s) {
    ASSERT_NE(s->Preview(), nullptr);
    body(*s->Preview());
    s->Dialog()->reject();
  });
  d.Execute();
}

// Makes `path` the current entry of the dialog's file list, as a click does, and
// waits for the preview to be updated.
bool Select(TOpenImageDialog& d, const QString& path) {
  auto* view = d.Dialog()->findChild<QListView*>("listView");
  auto* model = view ? qobject_cast<QFileSystemModel*>(view->model()) : nullptr;
  if (!model) return false;
  QSignalSpy updated(&d, &TOpenImageDialog::OnSelectionChange);
  view->selectionModel()->setCurrentIndex(model->index(path),
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  return updated.count() > 0 || updated.wait(20000);
}

QStringList Lines(const TPreviewPanel& p) {
  return {p.PictureLine(0), p.PictureLine(1), p.PictureLine(2), p.InfoLine(0), p.InfoLine(1)};
}

// All lines empty, or only the first, saying why the file cannot be read.
void ExpectEmptied(const TPreviewPanel& p, bool unreadable = false) {
  QStringList lines = Lines(p);
  if (unreadable) {
    EXPECT_TRUE(lines.takeFirst().startsWith("Cannot be read: ")) << p.PictureLine(0).toStdString();
  }
  for (const QString& line : lines) EXPECT_TRUE(line.isEmpty()) << line.toStdString();
  EXPECT_FALSE(p.PreviewButton()->isEnabled());
  EXPECT_FALSE(p.ZoomBox()->isEnabled());
  EXPECT_FALSE(p.PlayButton()->isEnabled());
  EXPECT_TRUE(p.SingleView()->IsEmpty());
  EXPECT_EQ(p.ThumbView()->CountImages(), 0);
  EXPECT_FALSE(p.ProgressBar()->isVisible());
}

}  // namespace

TEST(OpenDialogPreview, LinesOfAPhotoATwoColourImageAndAnAnimation) {
  TOpenImageDialog d;
  WithDialog(d, [&](TPreviewPanel& p) {
    const Fixtures& f = Files();
    struct Case {
      QString file;
      QString line1, line2, line3;
      qint64 memory;
    } cases[] = {
        {f.jpeg, "640 x 480 pixel", "16777216 Colors (24 bit)", "72 x 72 dpi", 480 * 1920},
        // One bit per pixel: rows of (100 + 31) / 32 * 4 = 16 bytes.
        {f.twoColour, "100 x 50 pixel", "2 Colors (1 bit)", "", 50 * 16},
        {f.gif, "64 x 48 pixel , 10 frames", "", "", 10 * 48 * 192},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.file.toStdString());
      ASSERT_TRUE(Select(d, c.file));
      EXPECT_EQ(p.PictureLine(0), c.line1);
      if (!c.line2.isEmpty()) EXPECT_EQ(p.PictureLine(1), c.line2);
      if (!c.line3.isEmpty()) EXPECT_EQ(p.PictureLine(2), c.line3);
      EXPECT_FALSE(p.InfoLine(0).isEmpty());
      EXPECT_EQ(p.InfoLine(1), "File: " + KbText(QFileInfo(c.file).size()) + "   Mem: " + KbText(c.memory));
      // One picture in the single view, shrunk to fit where it is larger.
      EXPECT_FALSE(p.SingleView()->IsEmpty());
      EXPECT_EQ(p.ThumbView()->CountImages(), 0);
      EXPECT_TRUE(p.PreviewButton()->isEnabled());
      EXPECT_TRUE(p.ZoomBox()->isEnabled());
      EXPECT_FALSE(p.PlayButton()->isEnabled());
      EXPECT_FALSE(p.ProgressBar()->isVisible());
    }
    // A JPEG's description names its format; a large one is read reduced for the
    // small view, but the lines give its full size.
    ASSERT_TRUE(Select(d, f.big));
    EXPECT_TRUE(p.InfoLine(0).contains("JPEG", Qt::CaseInsensitive)) << p.InfoLine(0).toStdString();
    EXPECT_EQ(p.PictureLine(0), "1600 x 1200 pixel");
    EXPECT_LT(p.SingleView()->Picture().width(), 1600);
    EXPECT_TRUE(p.SingleView()->ZoomFit());
    EXPECT_LE(p.SingleView()->PictureRect().width(), p.SingleView()->ClientRect().width());
  });
}

// A video's description line names its container and codec with the rate and
// the duration, as `tavrelo-cli info` does; the size line counts its frames.
TEST(OpenDialogPreview, AVideoNamesItsContainerAndCodec) {
  const QString clip = Files().dir + "/clip.mp4";
  ASSERT_EQ(tavrelo::testing::RunCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=20:duration=1.5 "
                                         "-c:v mpeg4 '" +
                                         clip.toStdString() + "'"),
            0);
  // In the single view and in the strip of all frames alike.
  for (const bool allFrames : {false, true}) {
    TOpenImageDialog d;
    d.ShowAllFrames = allFrames;
    WithDialog(d, [&](TPreviewPanel& p) {
      ASSERT_TRUE(Select(d, clip));
      EXPECT_EQ(p.InfoLine(0), "MP4 video, MPEG-4 part 2, 20 fps, 1.5 s") << allFrames;
      EXPECT_EQ(p.PictureLine(0), "64 x 48 pixel , 30 frames") << allFrames;
    });
  }
  QFile::remove(clip);
}

TEST(OpenDialogPreview, FoldersAndUnreadableFilesEmptyThePreview) {
  TOpenImageDialog d;
  WithDialog(d, [&](TPreviewPanel& p) {
    const Fixtures& f = Files();
    for (const QString& leave : {f.folder, f.garbage, f.dir + "/gone.png"}) {
      SCOPED_TRACE(leave.toStdString());
      ASSERT_TRUE(Select(d, f.jpeg));
      ASSERT_FALSE(p.PictureLine(0).isEmpty());
      if (leave.endsWith("gone.png")) {
        p.ShowFile(leave);  // a file removed after the list showed it
      } else {
        ASSERT_TRUE(Select(d, leave));
      }
      ExpectEmptied(p, leave == f.garbage);
    }
    // The dialog stays usable: the next file previews again.
    ASSERT_TRUE(Select(d, f.twoColour));
    EXPECT_EQ(p.PictureLine(0), "100 x 50 pixel");
  });
}

TEST(OpenDialogPreview, ATypedFileNameIsPreviewed) {
  TOpenImageDialog d;
  WithDialog(d, [&](TPreviewPanel& p) {
    auto* edit = d.Dialog()->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(edit, nullptr);
    QSignalSpy updated(&d, &TOpenImageDialog::OnSelectionChange);
    QTest::keyClicks(edit, QFileInfo(Files().twoColour).fileName());
    ASSERT_TRUE(updated.count() > 0 || updated.wait(20000));
    EXPECT_EQ(p.FileName(), Files().twoColour);
    EXPECT_EQ(p.PictureLine(0), "100 x 50 pixel");
  });
}

TEST(OpenDialogPreview, AllFramesGoToTheStripAndThePlayButtonPlaysThem) {
  TOpenImageDialog d;
  d.ShowAllFrames = true;
  WithDialog(d, [&](TPreviewPanel& p) {
    const Fixtures& f = Files();
    ASSERT_TRUE(Select(d, f.gif));
    TThumbView* strip = p.ThumbView();
    EXPECT_TRUE(strip->isVisible());
    EXPECT_FALSE(p.SingleView()->isVisible());
    ASSERT_EQ(strip->CountImages(), 10);
    EXPECT_EQ(strip->SelectedIndex(), 0);
    EXPECT_EQ(strip->DelayOf(3), 80);
    EXPECT_EQ(p.PictureLine(0), "64 x 48 pixel , 10 frames");
    ASSERT_TRUE(p.PlayButton()->isEnabled());
    EXPECT_FALSE(p.PlayButton()->isChecked());

    p.PlayButton()->click();
    EXPECT_TRUE(p.PlayButton()->isChecked());
    EXPECT_TRUE(strip->Animating());
    EXPECT_FALSE(p.PreviewButton()->isEnabled());
    EXPECT_FALSE(p.ZoomBox()->isEnabled());
    // The frames follow one another on the view's timer.
    const int first = strip->ShownFrame();
    QSignalSpy never(&d, &TOpenImageDialog::OnClose);
    never.wait(300);
    EXPECT_NE(strip->ShownFrame(), first);

    p.PlayButton()->click();
    EXPECT_FALSE(strip->Animating());
    EXPECT_TRUE(p.PreviewButton()->isEnabled());

    // Choosing a thumbnail fills the lines from its own record (this file's later
    // frames store only the part that changes).
    strip->SelectAt(5);
    const TIOParamsVals* r = p.ThumbIO().ParamsOf(5);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(p.PictureLine(0), QString("%1 x %2 pixel , 10 frames").arg(r->PixelWidth).arg(r->PixelHeight));
    EXPECT_NE(r->PixelWidth, 64);

    // A single-image file goes back to the single view with play off.
    ASSERT_TRUE(Select(d, f.jpeg));
    EXPECT_FALSE(strip->isVisible());
    EXPECT_EQ(strip->CountImages(), 0);
    EXPECT_FALSE(p.PlayButton()->isEnabled());
  });
  // Closing the dialog empties both views.
  EXPECT_EQ(d.Preview(), nullptr);
}

TEST(OpenDialogPreview, AlwaysAnimateStartsPlayingAndHidesThePlayButton) {
  TOpenImageDialog d;
  d.ShowAllFrames = true;
  d.AlwaysAnimate = true;
  WithDialog(d, [&](TPreviewPanel& p) {
    EXPECT_TRUE(p.PlayButton()->isHidden());
    ASSERT_TRUE(Select(d, Files().gif));
    EXPECT_TRUE(p.ThumbView()->Animating());
  });
}

TEST(OpenDialogPreview, UncheckedPreviewReadsParametersOnly) {
  TOpenImageDialog d;
  WithDialog(d, [&](TPreviewPanel& p) {
    const Fixtures& f = Files();
    ASSERT_TRUE(Select(d, f.jpeg));
    p.PreviewCheck()->click();
    ASSERT_FALSE(p.PreviewCheck()->isChecked());
    ExpectEmptied(p);
    EXPECT_EQ(p.ZoomBox()->currentText(), "100%");

    // Lines come from the parameters alone; frames count as one.
    ASSERT_TRUE(Select(d, f.gif));
    EXPECT_EQ(p.PictureLine(0), "64 x 48 pixel");
    EXPECT_TRUE(p.SingleView()->IsEmpty());
    ASSERT_TRUE(Select(d, f.garbage));
    EXPECT_TRUE(p.PictureLine(0).isEmpty());

    // Checking it again previews the file in the dialog.
    ASSERT_TRUE(Select(d, f.twoColour));
    QSignalSpy updated(&d, &TOpenImageDialog::OnSelectionChange);
    p.PreviewCheck()->click();
    ASSERT_TRUE(updated.count() > 0 || updated.wait(20000));
    EXPECT_FALSE(p.SingleView()->IsEmpty());
    EXPECT_EQ(p.SingleView()->Zoom(), 100);
  });
}

TEST(OpenDialogPreview, ANewSelectionWinsOverTheReadItLeft) {
  TOpenImageDialog d;
  WithDialog(d, [&](TPreviewPanel& p) {
    const Fixtures& f = Files();
    // Leave the photo before its read can have finished: only the newest file's
    // lines ever show, and one update is reported for it.
    auto* view = d.Dialog()->findChild<QListView*>("listView");
    auto* model = qobject_cast<QFileSystemModel*>(view->model());
    QSignalSpy updated(&d, &TOpenImageDialog::OnSelectionChange);
    view->selectionModel()->setCurrentIndex(model->index(f.jpeg), QItemSelectionModel::ClearAndSelect);
    view->selectionModel()->setCurrentIndex(model->index(f.twoColour), QItemSelectionModel::ClearAndSelect);
    ASSERT_TRUE(updated.wait(20000));
    updated.wait(300);
    EXPECT_EQ(updated.count(), 1);
    EXPECT_EQ(p.PictureLine(0), "100 x 50 pixel");
    EXPECT_EQ(p.SingleView()->Picture().size(), QSize(100, 50));
  });
}

TEST(OpenDialogPreview, PreviewWindowShowsThePictureAndEscCloses) {
  TOpenImageDialog d;
  WithDialog(d, [&](TPreviewPanel& p) {
    ASSERT_TRUE(Select(d, Files().twoColour));
    QString caption;
    QSize client;
    QTimer::singleShot(0, [&] {
      QWidget* w = QApplication::activeModalWidget();
      ASSERT_NE(w, nullptr);
      caption = w->windowTitle();
      client = w->size();
      QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QApplication::sendEvent(w, &esc);
    });
    p.PreviewButton()->click();
    EXPECT_EQ(caption, ": " + Files().twoColour);
    // 100 x 50 grows to the smallest window of 100 x 100.
    EXPECT_EQ(client, QSize(100, 100));
  });
}

TEST(OpenDialogPreview, LookInBoxNamesTheFolder) {
  TOpenImageDialog d;
  WithDialog(d, [&](TPreviewPanel&) {
    auto* look = d.Dialog()->findChild<QComboBox*>("lookInCombo");
    ASSERT_NE(look, nullptr);
    EXPECT_EQ(look->currentText(), QDir::toNativeSeparators(Files().dir));
    // Wide enough that the path is not cut short (room left for icon and arrow).
    QApplication::processEvents();
    EXPECT_LE(look->fontMetrics().horizontalAdvance(look->currentText()) + 50, look->width());
  });
}
