// SPDX-License-Identifier: GPL-3.0-or-later
// The file-open dialog of Add file(s): a file dialog that can return several
// files, with a preview of the file under the cursor on its right.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "dialogs/preview_panel.h"

class QFileDialog;
class QFrame;
class QWidget;

namespace tavrelo {

enum TOpenOption : unsigned {
  ofReadOnly = 1u << 0,
  ofHideReadOnly = 1u << 1,
  ofAllowMultiSelect = 1u << 2,
  ofPathMustExist = 1u << 3,
  ofFileMustExist = 1u << 4,
  ofEnableSizing = 1u << 5,
  ofForceShowHidden = 1u << 6,
  ofNoChangeDir = 1u << 7,
};
using TOpenOptions = unsigned;

enum TMsgLanguage { msSystem, msEnglish };

// Turns "description|patterns|description|patterns..." (patterns joined by ";")
// into name filters of the form "description (*.a *.b)". Empty patterns are
// skipped; an entry without patterns is dropped.
QStringList NameFiltersFromFilter(const QString& filter);

class TOpenImageDialog : public QObject {
  Q_OBJECT
 public:
  explicit TOpenImageDialog(QObject* owner = nullptr);
  ~TOpenImageDialog() override;

  QString Title;
  QString Filter;       // "description|patterns|..."
  int FilterIndex = 1;  // 1-based filter shown first; the one last shown after Execute
  bool AutoSetFilter = true;
  TOpenOptions Options = ofHideReadOnly;
  QString DefaultExt;
  QString FileName;  // the first chosen file after Execute
  bool ShowPlacesBar = true;
  bool ExtendedDialog = true;
  TMsgLanguage MsgLanguage = msSystem;
  TIEPreviewBorderStyle PreviewBorderStyle = iepsDefault;
  TResampleFilter ZoomFilter = rfFastLinear;  // how the preview shrinks pictures to fit
  bool ShowAllFrames = false;
  bool AlwaysAnimate = false;
  bool AutoAdjustDPI = false;
  bool FilteredAdjustDPI = false;

  QString InitialDir() const { return initialDir_; }
  // A final "/" is dropped unless the folder is the file-system root.
  void SetInitialDir(const QString& dir);

  // The chosen files, full paths, in the dialog's order.
  const QStringList& Files() const { return files_; }

  // Runs the dialog modally; true when the user confirmed a choice.
  bool Execute();

  // The dialog while Execute runs (null otherwise) and its preview area.
  QFileDialog* Dialog() const;
  QFrame* PreviewArea() const;
  TPreviewPanel* Preview() const { return preview_; }

  // The filter built from the format registry (what AutoSetFilter installs).
  static QString RegistryFilter();

 signals:
  void OnShow(TOpenImageDialog* sender);
  void OnClose(TOpenImageDialog* sender);
  void OnSelectionChange(TOpenImageDialog* sender);
  void OnFolderChange(TOpenImageDialog* sender);
  void OnTypeChange(TOpenImageDialog* sender);
  void OnCanClose(TOpenImageDialog* sender, bool& canClose);

 private:
  QString initialDir_;
  QStringList files_;
  QPointer<QFileDialog> dialog_;
  QPointer<TPreviewPanel> preview_;
};

}  // namespace tavrelo
