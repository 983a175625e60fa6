// SPDX-License-Identifier: GPL-3.0-or-later
#include "dialogs/open_image_dialog.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <algorithm>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include "io/image_io.h"

namespace tavrelo {

namespace {

constexpr int kPreviewWidth = 220;

// Holds the dialog open until the owner agrees.
class CanCloseDialog : public QFileDialog {
 public:
  CanCloseDialog(QWidget* parent, TOpenImageDialog* owner) : QFileDialog(parent), owner_(owner) {}
  void accept() override {
    bool canClose = true;
    emit owner_->OnCanClose(owner_, canClose);
    if (canClose) QFileDialog::accept();
  }

 private:
  TOpenImageDialog* owner_;
};

// The "Look in" box names the folder on show; its tip holds the whole path,
// which the box itself shortens when it is long.
void ShowFolder(QFileDialog& dlg, const QString& dir) {
  auto* look = dlg.findChild<QComboBox*>("lookInCombo");
  if (!look) return;
  look->setToolTip(QDir::toNativeSeparators(dir));
  // The box shortens a path that does not fit in the middle: leave it room.
  look->setMinimumWidth(std::min(look->fontMetrics().horizontalAdvance(dir) + 60, 420));
}

}  // namespace

QStringList NameFiltersFromFilter(const QString& filter) {
  QStringList out;
  const QStringList parts = filter.split('|');
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns;
    for (const QString& p : parts[i + 1].split(';')) {
      const QString t = p.trimmed();
      if (!t.isEmpty()) patterns << t;
    }
    if (patterns.isEmpty()) continue;
    out << QStringLiteral("%1 (%2)").arg(parts[i].trimmed(), patterns.join(' '));
  }
  return out;
}

QString TOpenImageDialog::RegistryFilter() {
  IEInitialize();
  const std::vector<TIEFormatEntry> entries = IEFormatEntries();
  auto suffixes = [](const TIEFormatEntry& e) {
    QStringList out;
    for (const QString& s : QString::fromStdString(e.Suffixes).split(';'))
      if (!s.trimmed().isEmpty()) out << s.trimmed();
    return out;
  };
  auto patterns = [](const QStringList& sfx) {
    QStringList out;
    for (const QString& s : sfx) out << "*." + s.toLower();
    return out.join(';');
  };
  QStringList all;
  QStringList parts;
  for (const TIEFormatEntry& e : entries) {
    const QStringList sfx = suffixes(e);
    if (sfx.isEmpty()) continue;
    if (e.Reader) all << patterns(sfx);
    parts << QStringLiteral("%1 (%2)").arg(QString::fromStdString(e.Title), sfx.join(';').toUpper()) << patterns(sfx);
  }
  // Video files other than AVI join the pictures and get one entry of their own;
  // AVI keeps its place at the end.
  const QString video = QString::fromStdString(IEVideoPatterns());
  if (!video.isEmpty()) all << video;
  QStringList filter;
  filter << "All graphics" << all.join(';') + ";*.avi";
  filter << parts;
  for (const TIEFormatEntry& e : IEVideoEntries())
    filter << QStringLiteral("%1 (%2)").arg(QString::fromStdString(e.Title), QString::fromStdString(e.Suffixes))
           << patterns(suffixes(e));
  filter << "Video for Windows (AVI)"
         << "*.avi";
  return filter.join('|');
}

TOpenImageDialog::TOpenImageDialog(QObject* owner) : QObject(owner) {}
TOpenImageDialog::~TOpenImageDialog() = default;

QFileDialog* TOpenImageDialog::Dialog() const { return dialog_; }
QFrame* TOpenImageDialog::PreviewArea() const { return preview_; }

void TOpenImageDialog::SetInitialDir(const QString& dir) {
  QString d = dir;
  while (d.size() > 1 && (d.endsWith('/') || d.endsWith('\\'))) d.chop(1);
  initialDir_ = d;
}

bool TOpenImageDialog::Execute() {
  if (AutoSetFilter) Filter = RegistryFilter();

  QWidget* parent = nullptr;
  for (QObject* o = this->parent(); o && !parent; o = o->parent())
    if (auto* w = qobject_cast<QWidget*>(o)) parent = w->window();

  CanCloseDialog dlg(parent, this);
  dialog_ = &dlg;
  dlg.setWindowTitle(Title.isEmpty() ? QStringLiteral("Open") : Title);
  dlg.setOption(QFileDialog::DontUseNativeDialog, true);
  dlg.setAcceptMode(QFileDialog::AcceptOpen);
  dlg.setFileMode((Options & ofAllowMultiSelect) ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  dlg.setSizeGripEnabled(Options & ofEnableSizing);
  if (Options & ofForceShowHidden)
    dlg.setFilter(QDir::AllEntries | QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  if (!DefaultExt.isEmpty()) dlg.setDefaultSuffix(DefaultExt);
  if (!ShowPlacesBar) dlg.setSidebarUrls({});
  const QStringList filters = NameFiltersFromFilter(Filter);
  if (!filters.isEmpty()) {
    dlg.setNameFilters(filters);
    dlg.selectNameFilter(filters.value(std::clamp(FilterIndex, 1, int(filters.size())) - 1));
  }
  if (!initialDir_.isEmpty() && QFileInfo(initialDir_).isDir()) dlg.setDirectory(initialDir_);
  // With several files allowed, the last choice's first name would join the next
  // choice instead of being replaced by it.
  if (!FileName.isEmpty() && !(Options & ofAllowMultiSelect)) dlg.selectFile(FileName);

  // Room for the folder path, the file list and the preview side by side.
  QSize size(900, 560);
  if (QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen())
    size = size.boundedTo(screen->availableGeometry().size());
  dlg.resize(size);

  // The preview sits to the right of the file list, over the full height; its
  // information lines go under the file list.
  auto* preview = new TPreviewPanel(&dlg);
  preview->SetBorderStyle(PreviewBorderStyle);
  preview->SetZoomFilter(ZoomFilter);
  preview->ShowAllFrames = ShowAllFrames;
  preview->SetAlwaysAnimate(AlwaysAnimate);
  preview->AutoAdjustDPI = AutoAdjustDPI;
  preview->FilteredAdjustDPI = FilteredAdjustDPI;
  preview_ = preview;
  if (auto* grid = qobject_cast<QGridLayout*>(dlg.layout())) {
    const int rows = grid->rowCount(), columns = grid->columnCount();
    grid->addWidget(preview, 0, columns, rows, 1);
    if (ExtendedDialog) grid->addWidget(preview->InfoPanel(), rows, 0, 1, columns);
  }
  preview->InfoPanel()->setVisible(ExtendedDialog);
  preview->OnUpdated = [this] { emit OnSelectionChange(this); };

  connect(&dlg, &QFileDialog::currentChanged, preview, [preview](const QString& path) { preview->ShowFile(path); });
  // A name typed in the file name box is previewed once it names a file of the folder.
  if (auto* nameEdit = dlg.findChild<QLineEdit*>("fileNameEdit"))
    connect(nameEdit, &QLineEdit::textEdited, preview, [preview, &dlg](const QString& text) {
      const QString name = text.trimmed();
      if (name.isEmpty() || name.startsWith('"')) return;
      const QString path = QDir(dlg.directory()).absoluteFilePath(name);
      if (QFileInfo(path).isFile() && path != preview->FileName()) preview->ShowFile(path);
    });
  connect(&dlg, &QFileDialog::directoryEntered, this, [this, &dlg](const QString& dir) {
    ShowFolder(dlg, dir);
    // A new folder starts with nothing selected.
    if (preview_) preview_->ShowFile({});
    emit OnFolderChange(this);
  });
  connect(&dlg, &QFileDialog::filterSelected, this, [this] { emit OnTypeChange(this); });
  QTimer::singleShot(0, this, [this, &dlg] {
    if (!dialog_) return;
    ShowFolder(dlg, dlg.directory().absolutePath());
    emit OnShow(this);
  });

  const bool accepted = dlg.exec() == QDialog::Accepted;
  if (accepted) {
    files_.clear();
    for (const QString& f : dlg.selectedFiles()) files_ << QFileInfo(f).absoluteFilePath();
    if (!(Options & ofAllowMultiSelect) && files_.size() > 1) files_ = files_.mid(0, 1);
    FileName = files_.value(0);
    const int idx = filters.indexOf(dlg.selectedNameFilter());
    if (idx >= 0) FilterIndex = idx + 1;
  }
  preview->Shutdown();
  dialog_ = nullptr;
  preview_ = nullptr;
  emit OnClose(this);
  return accepted && !files_.isEmpty();
}

}  // namespace tavrelo
