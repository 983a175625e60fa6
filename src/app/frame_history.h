// SPDX-License-Identifier: GPL-3.0-or-later
// Undo and redo of the changes to the frame strip: frames added, removed and
// cleared, moves, delay texts and picture edits. Every change of the list goes through here, so
// the frame positions the steps keep stay true. Frames taken out stay in the
// strip's image store (no copy of their pixels) until their step is dropped.
#pragma once

#include <QUndoStack>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mview/frame_edit.h"

class QPlainTextEdit;

namespace tavrelo {

class TMultiImageIO;
class TThumbView;

// Reorders the strip: the frame at order[k] (an index before the call) goes to k.
void ReorderFrames(TThumbView& view, const std::vector<int>& order);

// The entries' serials in strip order: what a later change is measured against.
std::vector<uint64_t> FrameSerials(const TThumbView& view);

class TFrameHistory {
 public:
  TFrameHistory(TThumbView& view, TMultiImageIO& io);
  // Frees the frames the steps hold: call while the view lives.
  ~TFrameHistory();
  TFrameHistory(const TFrameHistory&) = delete;
  TFrameHistory& operator=(const TFrameHistory&) = delete;

  QUndoStack& Stack() { return stack_; }

  // After an undo or redo: the frames the step brought back or moved (the window
  // selects them; empty: the selection stays as the list left it).
  std::function<void(const std::vector<int>& frames)> OnChanged;

  // Removes the frames at `frames` (ascending).
  void Remove(const std::vector<int>& frames);
  // Removes every frame and empties the memo.
  void Clear(QPlainTextEdit* memo);
  // Sets the delay texts of `frames` to `text`.
  void SetDelays(const std::vector<int>& frames, const std::string& text);
  // Sets each of `frames` its own delay text (texts[k] for frames[k]).
  void SetDelays(const std::vector<int>& frames, const std::vector<std::string>& texts, const QString& name);
  // Reorders the strip: the frame at order[k] goes to k; `moved` are the frames
  // the window selects after it (and after Redo).
  void Reorder(const std::vector<int>& order, const std::vector<int>& moved, const QString& name);
  // A picture edit: pictures[k] (handles held in the strip's store,
  // TThumbGrid::HoldPixels) become the pixels of frames[k], whose edits gain
  // `op`. The step owns the handles from here on.
  void EditPictures(const std::vector<int>& frames, const std::vector<int>& pictures, const TFrameOp& op,
                    const QString& name);
  // Records changes already made: frames that stand where they were not at
  // `before` (serials from FrameSerials) were added; otherwise, a new order of
  // the same frames is a move, `moved` the frames that were carried (now).
  void Added(const std::vector<uint64_t>& before);
  void Moved(const std::vector<uint64_t>& before, const std::vector<int>& moved);

  // Whether Undo/Redo may run now (the window turns them off while a loop
  // reads the list).
  bool Blocked = false;
  void Undo();
  void Redo();

 private:
  void Changed(const std::vector<int>& frames);

  TThumbView& view_;
  TMultiImageIO& io_;
  QUndoStack stack_;
  friend class TFrameStep;
};

}  // namespace tavrelo
