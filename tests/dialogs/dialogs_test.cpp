// SPDX-License-Identifier: GPL-3.0-or-later
// Path edit, folder browser and open-image dialog driven through their real
// Qt dialogs (offscreen).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <functional>

#include "dialogs/folder_browser.h"
#include "dialogs/open_image_dialog.h"
#include "dialogs/path_edit.h"
#include "dialogs/dialog_app.h"
#include "support/test_support.h"

using namespace tavrelo;

namespace {

// Writes a one-byte file and returns its absolute path, which is the form the dialogs report back,
// so tests can compare against it directly.
QString Touch(const QString& dir, const QString& name) {
  QFile f(dir + "/" + name);
  f.open(QIODevice::WriteOnly);
  f.write("x");
  return QFileInfo(f).absoluteFilePath();
}

// Types `text` into a running file dialog's name field and confirms it.
void TypeAndAccept(QFileDialog* dlg, const QString& dir, const QString& text) {
  // ASSERT_NE in a void helper leaves only this helper on failure; the calling test goes on and
  // fails at its own checks.
  ASSERT_NE(dlg, nullptr);
  dlg->setDirectory(dir);
  // "fileNameEdit" is the object name of the name field in Qt's widget-based file dialog; the
  // lookup finds it only when that dialog, not a native one, is shown.
  auto* edit = dlg->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(edit, nullptr);
  edit->setText(text);
  // Calls the dialog's own accept at once, as pressing Enter would, so the typed text is resolved
  // against the directory set just above.
  QMetaObject::invokeMethod(dlg, "accept", Qt::DirectConnection);
}

}  // namespace

TEST(PathEdit, ChangeOnEveryEditAndValidity) {
  App();
  TPathEdit edit;
  QSignalSpy changes(&edit, &TPathEdit::Change);
  edit.SetPath("/tmp");
  // SetPath reports one Change.
  EXPECT_EQ(changes.count(), 1);
  edit.Edit()->setFocus();
  QTest::keyClicks(edit.Edit(), "abc");
  // Each of the three keystrokes reports one more: 1 + 3 = 4.
  EXPECT_EQ(changes.count(), 4);
  EXPECT_EQ(edit.Path(), "/tmpabc");

  const QString dir = QString::fromStdString(tavrelo::testing::TempDir());
  const QString file = Touch(dir, "f.bin");
  // In folder mode only an existing directory is valid; in file mode only an existing file; an
  // empty path is never valid.
  struct Case {
    bool folderMode;
    QString path;
    bool valid;
  } cases[] = {{true, dir, true}, {true, file, false}, {true, dir + "/missing", false},
               {true, "", false}, {false, file, true}, {false, dir, false}};
  for (const Case& c : cases) {
    edit.SetFolderMode(c.folderMode);
    edit.SetPath(c.path);
    EXPECT_EQ(edit.IsValidPath(), c.valid) << c.path.toStdString() << " folder mode " << c.folderMode;
    // Forcing the opposite flag does not stick: the next check shows IsValidPath still follows the
    // path.
    edit.SetIsValidPath(!c.valid);
    EXPECT_EQ(edit.IsValidPath(), c.valid);
  }
}

TEST(PathEdit, ButtonIsSquareAndFollowsEnabling) {
  App();
  TPathEdit edit;
  edit.resize(300, edit.height());
  edit.show();
  // Lets the layout run so the geometry read below is final.
  QApplication::processEvents();
  EXPECT_EQ(edit.Button()->width(), edit.Button()->height());
  EXPECT_EQ(edit.Button()->height(), edit.Edit()->height());
  // QRect::right() is left + width - 1, so the button ends flush with the widget's right edge.
  EXPECT_EQ(edit.Button()->geometry().right(), edit.width() - 1);
  // Disabling the composite widget must carry down to both the line edit and the button.
  edit.setEnabled(false);
  EXPECT_FALSE(edit.Edit()->isEnabled());
  EXPECT_FALSE(edit.Button()->isEnabled());
  edit.setEnabled(true);
  EXPECT_TRUE(edit.Button()->isEnabled());
}

TEST(PathEdit, BrowseWritesTheChosenFolderAndCancelKeepsTheText) {
  App();
  const QString root = QString::fromStdString(tavrelo::testing::TempDir());
  QDir(root).mkdir("chosen");
  TPathEdit edit;
  edit.SetFolderMode(true);
  edit.SetPath("/untouched");
  QSignalSpy changes(&edit, &TPathEdit::Change);

  // Each Browse uses whatever drive holds when the browser shows, because the connections made
  // once below capture it by reference.
  std::function<void(TFolderBrowser*)> drive;
  QObject::connect(&edit, &TPathEdit::BrowserCreated, [&](TFolderBrowser* b) {
    // A path edit in folder mode asks its browser for file-system folders only.
    EXPECT_TRUE(b->Options() & bfFileSystemOnly);
    QObject::connect(b, &TFolderBrowser::Shown, [&](TFolderBrowser* s) { drive(s); });
  });

  // A cancelled browse leaves the text alone and reports no Change.
  drive = [&](TFolderBrowser* b) { b->Dialog()->reject(); };
  edit.Browse();
  EXPECT_EQ(edit.Path(), "/untouched");
  EXPECT_EQ(changes.count(), 0);

  drive = [&](TFolderBrowser* b) { TypeAndAccept(b->Dialog(), root, "chosen"); };
  edit.Browse();
  // cleanPath removes trailing and doubled separators, which may differ between the typed path and
  // the stored one.
  EXPECT_EQ(QDir::cleanPath(edit.Path()), QDir::cleanPath(root + "/chosen"));
  EXPECT_EQ(changes.count(), 1);
}

TEST(FolderBrowser, OptionsAndPlacement) {
  App();
  TFolderBrowser b;
  EXPECT_EQ(b.Options(), unsigned(bfNewDialogStyle));
  b.SetOptions(bfNewDialogStyle | bfFileSystemOnly | bfEditBox);
  // bfFileSystemOnly together with bfNewDialogStyle does not survive; set alone, the next lines
  // show it is kept.
  EXPECT_EQ(b.Options(), unsigned(bfNewDialogStyle | bfEditBox));
  b.SetOptions(bfFileSystemOnly);
  EXPECT_EQ(b.Options(), unsigned(bfFileSystemOnly));
  // -1 before any position has been set.
  EXPECT_EQ(b.DialogLeft(), -1);
  EXPECT_EQ(b.DialogTop(), -1);

  const QString root = QString::fromStdString(tavrelo::testing::TempDir());
  b.SetRootedAtFileSystemFolder(root);
  EXPECT_EQ(b.RootedAt(), SF_FILESYSTEMFOLDER);
  b.SetDialogLeft(40);
  b.SetDialogTop(50);
  QPoint seen;
  QString openedIn;
  // Records where and in which folder the dialog opened, then rejects it so Execute can return.
  QObject::connect(&b, &TFolderBrowser::Shown, [&](TFolderBrowser* s) {
    seen = QPoint(s->DialogLeft(), s->DialogTop());
    openedIn = s->Dialog()->directory().absolutePath();
    s->Dialog()->reject();
  });
  // A rejected browser returns false and leaves Path empty.
  EXPECT_FALSE(b.Execute());
  EXPECT_EQ(seen, QPoint(40, 50));
  EXPECT_EQ(QDir::cleanPath(openedIn), QDir::cleanPath(root));
  EXPECT_TRUE(b.Path.isEmpty());
}

TEST(OpenImageDialog, FilterTextBecomesNameFilters) {
  const QStringList f =
      NameFiltersFromFilter("All|*.jpg;;*.avi|TIFF Bitmap (TIF;TIFF)|*.tif;*.tiff|Nothing||all files(.)|*.*");
  ASSERT_EQ(f.size(), 3);
  EXPECT_EQ(f[0], "All (*.jpg *.avi)");
  EXPECT_EQ(f[1], "TIFF Bitmap (TIF;TIFF) (*.tif *.tiff)");
  EXPECT_EQ(f[2], "all files(.) (*.*)");
}

TEST(OpenImageDialog, InitialDirDropsTheFinalSeparatorExceptAtTheRoot) {
  TOpenImageDialog d;
  // The final separator is dropped unless the path is the root itself.
  d.SetInitialDir("/home/user/");
  EXPECT_EQ(d.InitialDir(), "/home/user");
  d.SetInitialDir("/");
  EXPECT_EQ(d.InitialDir(), "/");
  d.SetInitialDir("/a");
  EXPECT_EQ(d.InitialDir(), "/a");
}

TEST(OpenImageDialog, RegistryFilterListsReadableFormatsAndVideo) {
  const QString f = TOpenImageDialog::RegistryFilter();
  const QStringList parts = f.split('|');
  ASSERT_GE(parts.size(), 4);
  EXPECT_EQ(parts[0], "All graphics");
  // The "All graphics" pattern list ends with the video pattern, which also closes the filter as
  // its own last pair.
  EXPECT_TRUE(parts[1].endsWith(";*.avi"));
  EXPECT_TRUE(parts[1].contains("*.bmp"));
  EXPECT_TRUE(parts[1].contains("*.gif"));
  EXPECT_EQ(parts[parts.size() - 2], "Video for Windows (AVI)");
  EXPECT_EQ(parts.last(), "*.avi");
  EXPECT_TRUE(f.contains("(BMP;DIB;RLE)|*.bmp;*.dib;*.rle") || f.contains("(BMP")) << f.toStdString();
}

TEST(OpenImageDialog, MultiSelectionReturnsFullPathsInOrder) {
  App();
  const QString dir = QString::fromStdString(tavrelo::testing::TempDir());
  const QString a = Touch(dir, "one.bmp");
  const QString b = Touch(dir, "two.gif");
  TOpenImageDialog d;
  // Turned off so the Filter given below is the one shown.
  d.AutoSetFilter = false;
  d.Filter = "All|*.bmp;*.gif";
  d.Options = ofHideReadOnly | ofAllowMultiSelect | ofFileMustExist;
  d.Title = "Add file(s)";
  int shows = 0, closes = 0;
  QObject::connect(&d, &TOpenImageDialog::OnShow, [&](TOpenImageDialog* s) {
    ++shows;
    EXPECT_EQ(s->Dialog()->windowTitle(), "Add file(s)");
    ASSERT_NE(s->PreviewArea(), nullptr);
    // Qt's dialog reads several quoted names as a multiple selection.
    TypeAndAccept(s->Dialog(), dir, "\"one.bmp\" \"two.gif\"");
  });
  QObject::connect(&d, &TOpenImageDialog::OnClose, [&] { ++closes; });
  ASSERT_TRUE(d.Execute());
  EXPECT_EQ(shows, 1);
  EXPECT_EQ(closes, 1);
  // Files keep the typed order, and FileName is the first of them.
  ASSERT_EQ(d.Files().size(), 2);
  EXPECT_EQ(d.Files()[0], a);
  EXPECT_EQ(d.Files()[1], b);
  EXPECT_EQ(d.FileName, a);

  // A cancelled dialog reports false.
  QObject::disconnect(&d, &TOpenImageDialog::OnShow, nullptr, nullptr);
  QObject::connect(&d, &TOpenImageDialog::OnShow, [](TOpenImageDialog* s) { s->Dialog()->reject(); });
  EXPECT_FALSE(d.Execute());
}

TEST(OpenImageDialog, CanCloseHoldsTheDialogOpen) {
  App();
  const QString dir = QString::fromStdString(tavrelo::testing::TempDir());
  Touch(dir, "x.bmp");
  TOpenImageDialog d;
  d.AutoSetFilter = false;
  d.Filter = "All|*.bmp";
  int asked = 0;
  QObject::connect(&d, &TOpenImageDialog::OnCanClose, [&](TOpenImageDialog* s, bool& can) {
    // The first ask refuses, keeping the dialog open, and queues a second accept for the next
    // event-loop turn instead of calling it from inside the running accept; the second ask allows
    // closing, so asked ends at 2.
    can = ++asked > 1;
    if (!can) QTimer::singleShot(0, [s, dir] { TypeAndAccept(s->Dialog(), dir, "x.bmp"); });
  });
  QObject::connect(&d, &TOpenImageDialog::OnShow,
                   [&](TOpenImageDialog* s) { TypeAndAccept(s->Dialog(), dir, "x.bmp"); });
  ASSERT_TRUE(d.Execute());
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(d.Files().size(), 1);
}
