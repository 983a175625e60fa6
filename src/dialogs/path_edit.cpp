// SPDX-License-Identifier: GPL-3.0-or-later
#include "dialogs/path_edit.h"

#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QToolButton>

#include "dialogs/folder_browser.h"
#include "dialogs/open_image_dialog.h"

namespace tavrelo {

// The widget's fixed height is the edit's preferred height, so resizeEvent gives the button a
// square of that size.
TPathEdit::TPathEdit(QWidget* parent) : QWidget(parent), edit_(new QLineEdit(this)), button_(new QToolButton(this)) {
  edit_->setObjectName("edit");
  button_->setObjectName("button");
  button_->setText("...");
  button_->setFocusPolicy(Qt::TabFocus);
  // textChanged fires for typed text and for setText alike, so Change fires for both.
  connect(edit_, &QLineEdit::textChanged, this, [this] { emit Change(); });
  connect(button_, &QToolButton::clicked, this, &TPathEdit::Browse);
  setFocusProxy(edit_);
  const int h = edit_->sizeHint().height();
  setFixedHeight(h);
}

QString TPathEdit::Path() const { return edit_->text(); }

void TPathEdit::SetPath(const QString& path) { edit_->setText(path); }

// Empty text is never valid; a relative path is resolved by QFileInfo against the working folder.
bool TPathEdit::IsValidPath() const {
  const QString p = Path();
  if (p.isEmpty()) return false;
  QFileInfo fi(p);
  return folderMode_ ? fi.isDir() : fi.isFile();
}

void TPathEdit::resizeEvent(QResizeEvent*) {
  // The button stays square, as high as the edit, docked at the right.
  const int h = height();
  // On a widget narrower than it is high the button takes the whole width: 20 wide and 24 high
  // gives side 20 and an edit 0 wide.
  const int side = std::min(h, width());
  edit_->setGeometry(0, 0, std::max(0, width() - side), h);
  button_->setGeometry(width() - side, 0, side, h);
}

void TPathEdit::changeEvent(QEvent* e) {
  if (e->type() == QEvent::EnabledChange) {
    edit_->setEnabled(isEnabled());
    button_->setEnabled(isEnabled());
  }
  QWidget::changeEvent(e);
}

void TPathEdit::Browse() {
  if (folderMode_) {
    TFolderBrowser browser(window());
    // Replaces the default bfNewDialogStyle, so the file-system-only restriction is kept and the
    // browser has no size grip.
    browser.SetOptions(bfFileSystemOnly);
    // Emitted before Execute, so a slot can still set the title, root, position or Path the
    // browser opens with.
    emit BrowserCreated(&browser);
    if (browser.Execute()) SetPath(browser.Path);
    return;
  }
  QFileDialog dlg(window(), dialogTitle_);
  dlg.setOption(QFileDialog::DontUseNativeDialog, true);
  dlg.setFileMode(QFileDialog::ExistingFile);
  if (!fileFilter_.isEmpty()) dlg.setNameFilters(NameFiltersFromFilter(fileFilter_));
  // On cancel the text is left as it was.
  if (dlg.exec() == QDialog::Accepted && !dlg.selectedFiles().isEmpty()) SetPath(dlg.selectedFiles().first());
}

}  // namespace tavrelo
