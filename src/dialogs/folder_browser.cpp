// SPDX-License-Identifier: GPL-3.0-or-later
#include "dialogs/folder_browser.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>

namespace tavrelo {

namespace {

// Falls back to the home folder when the location is unknown or does not name an existing folder,
// so a missing standard folder never becomes the browser's root or sidebar entry.
QString Standard(QStandardPaths::StandardLocation location) {
  QString p = QStandardPaths::writableLocation(location);
  if (p.isEmpty() || !QFileInfo(p).isDir()) p = QDir::homePath();
  return p;
}

}  // namespace

// SF_FAVORITES, SF_STARTUP, SF_RECENT, SF_SENDTO, SF_TEMPLATES and SF_FILESYSTEMFOLDER have no
// case of their own and go to the default, the home folder.
QString ShellFolderPath(TShellFolder folder) {
  switch (folder) {
    case SF_DESKTOP:
    case SF_DESKTOPDIRECTORY: return Standard(QStandardPaths::DesktopLocation);
    case SF_PERSONAL: return Standard(QStandardPaths::DocumentsLocation);
    case SF_FONTS: return Standard(QStandardPaths::FontsLocation);
    case SF_APPDATA: return Standard(QStandardPaths::GenericDataLocation);
    case SF_PROGRAMS:
    case SF_STARTMENU: return Standard(QStandardPaths::ApplicationsLocation);
    case SF_DRIVES:
    case SF_NETWORK: return QDir::rootPath();
    default: return QDir::homePath();
  }
}

TFolderBrowser::TFolderBrowser(QObject* owner) : QObject(owner) {}
TFolderBrowser::~TFolderBrowser() = default;

QFileDialog* TFolderBrowser::Dialog() const { return dialog_; }

void TFolderBrowser::SetOptions(TBrowseOptions options) {
  // Other bits are kept: bfNewDialogStyle | bfFileSystemOnly | bfEditBox (11) is stored as
  // bfNewDialogStyle | bfEditBox (9).
  if ((options & bfNewDialogStyle) && (options & bfFileSystemOnly)) options &= ~unsigned(bfFileSystemOnly);
  options_ = options;
}

void TFolderBrowser::SetRootedAtFileSystemFolder(const QString& folder) {
  rootFolder_ = folder;
  rootedAt_ = SF_FILESYSTEMFOLDER;
}

int TFolderBrowser::DialogLeft() const { return dialog_ ? dialog_->frameGeometry().left() : left_; }
int TFolderBrowser::DialogTop() const { return dialog_ ? dialog_->frameGeometry().top() : top_; }

// Prefers the window of the nearest widget among the owners, then the active window, then the
// first visible non-modal top-level window; with none of these the dialog opens without a parent.
QWidget* TFolderBrowser::ParentWindow() const {
  for (QObject* o = parent(); o; o = o->parent()) {
    if (auto* w = qobject_cast<QWidget*>(o)) return w->window();
  }
  if (QWidget* w = QApplication::activeWindow()) return w;
  const auto tops = QApplication::topLevelWidgets();
  for (QWidget* w : tops) {
    if (w->isVisible() && !w->isModal()) return w;
  }
  return nullptr;
}

// A folder set by name wins only while it exists. A missing one falls back to the desktop when the
// root is SF_FILESYSTEMFOLDER, and otherwise to the folder of rootedAt_, which SetRootedAt may
// have changed after the name was set.
QString TFolderBrowser::RootFolder() const {
  if (rootedAt_ == SF_FILESYSTEMFOLDER || !rootFolder_.isEmpty()) {
    if (!rootFolder_.isEmpty() && QFileInfo::exists(rootFolder_)) return rootFolder_;
    if (rootedAt_ == SF_FILESYSTEMFOLDER) return ShellFolderPath(SF_DESKTOP);
  }
  return ShellFolderPath(rootedAt_);
}

bool TFolderBrowser::Execute() {
  QFileDialog dlg(ParentWindow(), Title.isEmpty() ? QStringLiteral("Browse for Folder") : Title);
  // dialog_ points at this stack object only while exec runs and is cleared before return; Dialog,
  // DialogLeft and DialogTop read it meanwhile.
  dialog_ = &dlg;
  dlg.setOption(QFileDialog::DontUseNativeDialog, true);
  dlg.setFileMode(QFileDialog::Directory);
  dlg.setAcceptMode(QFileDialog::AcceptOpen);
  dlg.setOption(QFileDialog::ShowDirsOnly, !(options_ & bfBrowseIncludeFiles));
  dlg.setSizeGripEnabled(options_ & bfNewDialogStyle);
  dlg.setSidebarUrls({QUrl::fromLocalFile(RootFolder()), QUrl::fromLocalFile(QDir::homePath()),
                      QUrl::fromLocalFile(QDir::rootPath())});

  QFileInfo current(Path);
  if (!Path.isEmpty() && current.isDir()) {
    // The dialog opens in the folder's parent with the folder selected; a root, whose parent is
    // itself, opens at the root.
    QDir parentDir = current.absoluteDir();
    dlg.setDirectory(current.absoluteFilePath() == parentDir.absolutePath() ? current.absoluteFilePath()
                                                                            : parentDir.absolutePath());
    dlg.selectFile(current.absoluteFilePath());
  } else {
    dlg.setDirectory(RootFolder());
  }

  dlg.adjustSize();
  // A stored position is used only when both coordinates are above 0; the default -1, and also 0,
  // centres the dialog on its screen.
  if (left_ > 0 && top_ > 0) {
    dlg.move(left_, top_);
  } else if (QScreen* screen = dlg.screen()) {
    QRect r = dlg.frameGeometry();
    r.moveCenter(screen->availableGeometry().center());
    dlg.move(r.topLeft());
  }

  // A zero-delay timer runs only once exec's event loop is running, so Shown fires with the dialog
  // on screen; dialog_ is checked in case it has already closed.
  QTimer::singleShot(0, this, [this] {
    if (dialog_) emit Shown(this);
  });
  const bool accepted = dlg.exec() == QDialog::Accepted;
  QString chosen;
  if (accepted) {
    const QStringList files = dlg.selectedFiles();
    if (!files.isEmpty()) chosen = QDir::toNativeSeparators(files.first());
  }
  dialog_ = nullptr;
  // On cancel or an empty selection Path keeps its old value.
  if (!accepted || chosen.isEmpty()) return false;
  Path = chosen;
  return true;
}

}  // namespace tavrelo
