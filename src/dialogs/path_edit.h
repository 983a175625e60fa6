// SPDX-License-Identifier: GPL-3.0-or-later
// One-line path edit with a "..." button that opens a folder browser (folder
// mode) or a file-open dialog and writes the choice into the edit.
#pragma once

#include <QString>
#include <QWidget>

class QLineEdit;
class QToolButton;

namespace tavrelo {

class TFolderBrowser;

class TPathEdit : public QWidget {
  Q_OBJECT
 public:
  explicit TPathEdit(QWidget* parent = nullptr);

  QString Path() const;
  void SetPath(const QString& path);

  bool FolderMode() const { return folderMode_; }
  void SetFolderMode(bool on) { folderMode_ = on; }
  QString DialogTitle() const { return dialogTitle_; }
  void SetDialogTitle(const QString& title) { dialogTitle_ = title; }
  QString FileFilter() const { return fileFilter_; }
  void SetFileFilter(const QString& filter) { fileFilter_ = filter; }

  // Folder mode: whether the text names an existing folder; otherwise whether
  // it names an existing file. Read only: setting it does nothing.
  bool IsValidPath() const;
  void SetIsValidPath(bool) {}

  QLineEdit* Edit() const { return edit_; }
  QToolButton* Button() const { return button_; }

  // The chooser the button opens; runs it and writes the choice into Path.
  void Browse();

 signals:
  // Every change of the text, typed or set through SetPath.
  void Change();
  // A folder browser was made for the button; lets callers watch or drive it.
  void BrowserCreated(TFolderBrowser* browser);

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  QLineEdit* edit_;
  QToolButton* button_;
  bool folderMode_ = false;
  QString dialogTitle_;
  QString fileFilter_;
};

}  // namespace tavrelo
