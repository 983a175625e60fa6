// SPDX-License-Identifier: GPL-3.0-or-later
// Folder chooser used by the path edit's "..." button.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QFileDialog;
class QWidget;

namespace tavrelo {

enum TBrowseOption : unsigned {
  bfNewDialogStyle = 1u << 0,
  bfFileSystemOnly = 1u << 1,
  bfBrowseIncludeFiles = 1u << 2,
  bfEditBox = 1u << 3,
};
using TBrowseOptions = unsigned;

// Well-known folders the browser can be rooted at. SF_FILESYSTEMFOLDER means
// "the folder named by RootedAtFileSystemFolder".
enum TShellFolder {
  SF_DESKTOP,
  SF_PROGRAMS,
  SF_PERSONAL,
  SF_FAVORITES,
  SF_STARTUP,
  SF_RECENT,
  SF_SENDTO,
  SF_STARTMENU,
  SF_DESKTOPDIRECTORY,
  SF_DRIVES,
  SF_NETWORK,
  SF_FONTS,
  SF_TEMPLATES,
  SF_APPDATA,
  SF_FILESYSTEMFOLDER,
};

// Local folder that a special folder stands for on this system.
QString ShellFolderPath(TShellFolder folder);

class TFolderBrowser : public QObject {
  Q_OBJECT
 public:
  explicit TFolderBrowser(QObject* owner = nullptr);
  ~TFolderBrowser() override;

  QString Title;
  QString Path;  // chosen folder after Execute; the folder selected when it opens

  TBrowseOptions Options() const { return options_; }
  // The new-style dialog and the file-system-only restriction do not go
  // together: when both are asked for, the restriction is dropped.
  void SetOptions(TBrowseOptions options);

  TShellFolder RootedAt() const { return rootedAt_; }
  void SetRootedAt(TShellFolder folder) { rootedAt_ = folder; }
  QString RootedAtFileSystemFolder() const { return rootFolder_; }
  void SetRootedAtFileSystemFolder(const QString& folder);

  // Screen position of the browser; while it is open they read where it is now.
  int DialogLeft() const;
  int DialogTop() const;
  void SetDialogLeft(int x) { left_ = x; }
  void SetDialogTop(int y) { top_ = y; }

  // Runs the browser modally; true when a folder was chosen.
  bool Execute();

  // The browser while Execute runs (null otherwise), so callers can drive it.
  QFileDialog* Dialog() const;

 signals:
  // Raised once the browser is on screen.
  void Shown(TFolderBrowser* sender);

 private:
  QWidget* ParentWindow() const;
  QString RootFolder() const;

  TBrowseOptions options_ = bfNewDialogStyle;
  TShellFolder rootedAt_ = SF_DESKTOP;
  QString rootFolder_;
  int left_ = -1, top_ = -1;
  QPointer<QFileDialog> dialog_;
};

}  // namespace tavrelo
