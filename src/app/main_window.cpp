// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's life: what it is made of in order, start-up, show, close, and
// the keys the window takes before its edits and open lists.
#include "app/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMoveEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QUndoStack>
#include <algorithm>

#include "app/about_box.h"
#include "app/frame_history.h"
#include "app/result_window.h"
#include "app/window_snap.h"
#include "io/image_io.h"
#include "mview/creation_run.h"
#include "mview/multi_image_io.h"
#include "views/thumb_view.h"

namespace tavrelo {

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
  IEInitialize();
  BuildEditMenu();
  BuildPanels();
  SetUpStrip();

  MultiImageIO1 = std::make_unique<TMultiImageIO>(ThumbView1);
  MultiImageIO1->FilteredAdjustDPI = true;
  History = std::make_unique<TFrameHistory>(*ThumbView1, *MultiImageIO1);
  History->OnChanged = [this](const std::vector<int>& frames) { HistoryChanged(frames); };
  Creation = std::make_unique<TCreationRun>();

  BuildOpenDialog();
  BuildMenu();
  FormCreate();

  // Centre on the desktop.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect r(QPoint(0, 0), size());
    r.moveCenter(screen->availableGeometry().center());
    move(r.topLeft());
  }
  Edit1->setFocus();
}

TForm1::~TForm1() {
  // The history holds frames of the view, and the loader watches it: both go first.
  History->Stack().disconnect(this);
  History.reset();
  MultiImageIO1.reset();
}

bool TForm1::eventFilter(QObject* watched, QEvent* e) {
  if (watched == ThumbView1 && StripEvent(e)) return true;
  if (e->type() == QEvent::ShortcutOverride) {
    auto* ke = static_cast<QKeyEvent*>(e);
    // Esc belongs to whatever is open on top of the window (a drop-down list, a
    // menu, a dialog): it closes that, and the Quit shortcut must not see it.
    if (ke->key() == Qt::Key_Escape && ke->modifiers() == Qt::NoModifier) {
      QWidget* modal = QApplication::activeModalWidget();
      if (QApplication::activePopupWidget() || (modal && modal != this)) {
        e->accept();
        return true;
      }
    }
    // In the window's edits the window's commands come first (see BuildMenu).
    auto* w = qobject_cast<QWidget*>(watched);
    if (w && w->window() == this) {
      const QKeySequence pressed(ke->keyCombination());
      for (QAction* a : actions()) {
        if (!a->isEnabled() || !a->shortcuts().contains(pressed)) continue;
        // Undo and redo of an edit that has its own come first.
        if (a == pmUndo1 || a == pmRedo1) {
          const bool undo = a == pmUndo1;
          if (auto* line = qobject_cast<QLineEdit*>(w);
              line && (undo ? line->isUndoAvailable() : line->isRedoAvailable()))
            continue;
          if (auto* text = qobject_cast<QPlainTextEdit*>(w);
              text && (undo ? text->document()->isUndoAvailable() : text->document()->isRedoAvailable()))
            continue;
        }
        return true;
      }
    }
  }
  return QWidget::eventFilter(watched, e);
}

void TForm1::contextMenuEvent(QContextMenuEvent* e) {
  // Here the menu opens on the press: its release goes to the menu, not to the
  // view, so the drag that the press started ends now rather than on the next
  // hover over the strip.
  ThumbView1->Tag = 0;
  EndMoveRecord();
  PopupMenu1->popup(e->globalPos());
}

// ---------------------------------------------------------------------------
// start-up, show, close

void TForm1::FormCreate() {
  pmQuit1->setShortcut(QKeySequence(Qt::Key_Escape));
  // Esc reaches the shortcut map from lists, menus and dialogs opened over the
  // window too: the filter hands it to them first (see eventFilter).
  if (qApp) qApp->installEventFilter(this);
}

void TForm1::FormShow() {
  // The output folder, name, delay and depth of the last session (see LoadSettings).
  LoadSettings();
  GifVersBox->setCurrentIndex(0);
  GifActBox->setCurrentIndex(0);
  ThumbView1->SetThumbnailsBorderWidth(1);
  ThumbView1->SetThumbnailsBorderColor(clAppWorkSpace);
}

void TForm1::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (!shownOnce_) {
    shownOnce_ = true;
    FormShow();
    Edit1->setFocus();
  }
}

void TForm1::moveEvent(QMoveEvent* e) {
  QWidget::moveEvent(e);
  QScreen* s = screen();
  if (snapping_ || !isWindow() || !s || (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) return;
  const QRect frame = frameGeometry();
  const QPoint to = SnapToEdges(frame, s->availableGeometry());
  if (to == frame.topLeft()) return;
  snapping_ = true;
  move(to);
  snapping_ = false;
}

bool TForm1::UnwrittenFrames() const { return ThumbView1->CountImages() > 0 && !History->Stack().isClean(); }

bool TForm1::FormCloseQuery() {
  if (converting_) {
    // A run stops after its present frame, as with Break; the file it leaves holds
    // only part of the strip, so it is removed rather than left under the name.
    if (!closingDuringRun_ && !Confirm("StopAndClose", "Stop writing and close?", "Stop and close")) return false;
    closingDuringRun_ = true;
    Tag = 1;
  } else if (AskBeforeDiscarding && UnwrittenFrames()) {
    const int n = ThumbView1->CountImages();
    const QString text =
        n == 1 ? QStringLiteral("Quit and discard 1 frame?") : QStringLiteral("Quit and discard %1 frames?").arg(n);
    if (!Confirm("QuitAndDiscard", text, "Quit", &AskBeforeDiscarding)) return false;
  }
  if (ThumbView1->Animating()) ThumbView1->SetAnimating(false);
  return true;
}

bool TForm1::Confirm(const QString& name, const QString& text, const QString& action, bool* askAgain) {
  QMessageBox box(QMessageBox::Question, "Tavrelo", text, QMessageBox::Cancel, this);
  box.setObjectName(name);
  QPushButton* yes = box.addButton(action, QMessageBox::AcceptRole);
  box.setDefaultButton(yes);
  QCheckBox* dontAsk = nullptr;
  if (askAgain) {
    dontAsk = new QCheckBox("Don't ask again", &box);
    dontAsk->setObjectName("DontAskAgain");
    box.setCheckBox(dontAsk);
  }
  box.exec();
  // Accepted without a button counts as the default answer.
  const bool chosen = box.clickedButton() ? box.clickedButton() == yes : box.result() == QDialog::Accepted;
  if (chosen && dontAsk && dontAsk->isChecked()) *askAgain = false;
  return chosen;
}

void TForm1::closeEvent(QCloseEvent* e) {
  if (!FormCloseQuery()) {
    e->ignore();
    return;
  }
  e->accept();
  SaveSettings();
  if (AboutBox) AboutBox->hide();
  if (ResultWindow) ResultWindow->hide();
  emit Closed();
}

void TForm1::sbAboutClick() {
  if (!AboutBox) {
    AboutBox = new TAboutBox(this);
    AboutBox->setWindowFlag(Qt::Window);
  }
  AboutBox->show();
  AboutBox->raise();
  AboutBox->activateWindow();
}

int TForm1::DelayBoxValue() const {
  bool ok = false;
  const qlonglong typed = SpinEdit1->text().trimmed().toLongLong(&ok);
  if (!ok) return 0;
  // A number beyond the box's range counts as the nearest end, and the box shows it.
  const int v = int(std::clamp<qlonglong>(typed, SpinEdit1->minimum(), SpinEdit1->maximum()));
  if (v != typed) SpinEdit1->setValue(v);
  return v;
}

QStringList TForm1::MemoLines() const {
  const QString text = Memo1->toPlainText();
  if (text.isEmpty()) return {};
  QStringList lines = text.split('\n');
  if (lines.size() > 1 && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

}  // namespace tavrelo
