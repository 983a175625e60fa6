// SPDX-License-Identifier: GPL-3.0-or-later
// Which of the window's commands are on: one list ties each command to its
// button and its menu entry, and every change of state goes through it.
#include "app/main_window.h"

#include <QAction>
#include <QMenu>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QUndoStack>

#include "app/frame_history.h"
#include "views/thumb_view.h"

namespace tavrelo {

TForm1::TCommandControls TForm1::ControlsOf(TCommand c) const {
  switch (c) {
    case TCommand::AddFiles: return {SpeedButton1, pmAddFiles1};
    case TCommand::SetDelayOne: return {bSetDelayOne, pmSetforselectedimage1};
    case TCommand::SetDelayAll: return {bSetDelayAll, pmSetforallimage1};
    // The play buttons beside the strip stay usable: playing changes no frame.
    case TCommand::Play: return {nullptr, pmPlay1};
    case TCommand::Stop: return {nullptr, pmStop1};
    case TCommand::Remove: return {bRemove, pmRemove1};
    case TCommand::Clear: return {bClear, pmClear1};
    case TCommand::Create: return {bConvert, pmConvert1};
    case TCommand::Break: return {sbBreak, pmBreak1};
    case TCommand::ViewResult: return {bViewResult, pmViewResult1};
    case TCommand::ShowResult: return {bShowResult, pmShowResult1};
    case TCommand::Undo: return {nullptr, pmUndo1};
    case TCommand::Redo: return {nullptr, pmRedo1};
    case TCommand::Edit: return {bEdit, pmEdit1 ? pmEdit1->menuAction() : nullptr};
  }
  return {nullptr, nullptr};
}

void TForm1::SetCommands(std::initializer_list<TCommand> commands, bool on) {
  for (TCommand c : commands) {
    const TCommandControls controls = ControlsOf(c);
    if (controls.button) controls.button->setEnabled(on);
    if (controls.action) controls.action->setEnabled(on);
  }
}

// An empty strip: nothing to change or write.
void TForm1::EnableButton_False() {
  SetCommands({TCommand::Create, TCommand::Clear, TCommand::SetDelayAll, TCommand::Remove, TCommand::SetDelayOne,
               TCommand::Break, TCommand::Play, TCommand::Stop, TCommand::Edit},
              false);
}

// Frames in the strip: the commands over all of them.
void TForm1::EnableButton_True() {
  SetCommands({TCommand::Create, TCommand::Clear, TCommand::SetDelayAll, TCommand::Play, TCommand::Stop}, true);
  SetCommands({TCommand::Edit}, !converting_ && !adding_);
}

// The commands over the selected frames.
void TForm1::SetSelectedOnly(bool on) { SetCommands({TCommand::SetDelayOne, TCommand::Remove}, on); }

// While frames are being added or written, nothing may change the list under the
// running loop: the view and Add file(s) stay off until the loop is done.
void TForm1::SetListCommandsBlocked(bool blocked) {
  SetCommands({TCommand::AddFiles}, !blocked);
  SetCommands({TCommand::Edit}, !blocked && ThumbView1->CountImages() > 0);
  ThumbView1->setEnabled(!blocked);
  History->Blocked = blocked;
  UpdateHistoryCommands();
}

void TForm1::UpdateHistoryCommands() {
  const QUndoStack& stack = History->Stack();
  const bool free = !History->Blocked;
  SetCommands({TCommand::Undo}, free && stack.canUndo());
  SetCommands({TCommand::Redo}, free && stack.canRedo());
  pmUndo1->setText(stack.canUndo() ? "Undo " + stack.undoText() : QStringLiteral("Undo"));
  pmRedo1->setText(stack.canRedo() ? "Redo " + stack.redoText() : QStringLiteral("Redo"));
}

void TForm1::HistoryChanged(const std::vector<int>& frames) {
  const int n = ThumbView1->CountImages();
  if (!frames.empty()) SelectFrames(frames, frames.front());
  if (n == 0) {
    EnableButton_False();
  } else {
    EnableButton_True();
    SetSelectedOnly(!SelectedFrames().empty());
  }
  SetCounter(n);
}

void TForm1::SetCounter(int n) { PanelFrame->setText(QStringLiteral("frames: %1").arg(n)); }

}  // namespace tavrelo
