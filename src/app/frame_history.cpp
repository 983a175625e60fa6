// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/frame_history.h"

#include <QPlainTextEdit>
#include <algorithm>
#include <numeric>

#include "image/params.h"
#include "mview/multi_image_io.h"
#include "views/thumb_view.h"

namespace tavrelo {

// Afterwards, the frame that stood at order[k] stands at k. cur records which original frame is at
// each position. For each k, the wanted frame is found at some j >= k and moved to k, and cur is
// rotated to match, with the frames between shifting up by one. For example, order {2,0,1}: at k=0
// frame 2 is found at j=2 and moved to 0, so cur becomes {2,0,1} and the later positions already
// match.
void ReorderFrames(TThumbView& view, const std::vector<int>& order) {
  std::vector<int> cur(order.size());
  std::iota(cur.begin(), cur.end(), 0);
  for (int k = 0; k < int(order.size()); ++k) {
    const int j = int(std::find(cur.begin() + k, cur.end(), order[size_t(k)]) - cur.begin());
    if (j == k || j >= int(cur.size())) continue;
    view.Relocate(j, k);
    std::rotate(cur.begin() + k, cur.begin() + j, cur.begin() + j + 1);
  }
}

// The strip's serials in order, used as the before-snapshot for Added and Moved.
std::vector<uint64_t> FrameSerials(const TThumbView& view) {
  std::vector<uint64_t> out;
  for (int i = 0; i < view.CountImages(); ++i) out.push_back(view.EntryOf(i)->serial);
  return out;
}

// One step of the history. Frames a step has taken out of the strip are held
// here with their parameter records and go back to the same places.
class TFrameStep : public QUndoCommand {
 public:
  enum TKind { Remove, Add, Move, Delay, Pictures };
  TFrameStep(TFrameHistory& h, TKind kind, const QString& text) : QUndoCommand(text), h_(h), kind_(kind) {}
  // Entries still held, and the pixels of the side not shown, go back to the view when the step is
  // deleted by the undo limit or by clearing the stack.
  ~TFrameStep() override {
    for (auto& e : entries_)
      if (e) h_.view_.FreeTaken(std::move(e));
    for (int handle : held) h_.view_.FreeHeldPixels(handle);
  }

  // Frames (ascending) that Remove takes out or that Add brought in.
  std::vector<int> at;
  // Clear empties the memo too.
  QPlainTextEdit* memo = nullptr;
  QString memoText;
  // Move: the frame at order[k] before the move stands at k after it; the
  // carried frames before and after.
  std::vector<int> order, movedBefore, movedAfter;
  // Delay: the texts before and the one set.
  std::vector<std::string> textsBefore;
  std::string textAfter;
  // When textsAfter is empty, textAfter is used for every frame.
  std::vector<std::string> textsAfter;  // one per frame, when not empty
  // Pictures: the pixels and edits each frame does not show now (after the
  // edit, those before it, and the other way round).
  std::vector<int> held;
  std::vector<TFrameEdits> otherEdits;
  // The change was made before the step was recorded: the first redo does nothing.
  bool alreadyDone = false;

  // QUndoStack::push calls redo at once. alreadyDone lets Added and Moved record a change that has
  // already happened without repeating it.
  void redo() override {
    if (alreadyDone) {
      alreadyDone = false;
      return;
    }
    Apply(true);
  }
  void undo() override { Apply(false); }

 private:
  void Take() {
    TThumbView& view = h_.view_;
    entries_.resize(at.size());
    records_.resize(at.size());
    // Goes from the last index down, so taking a frame does not shift the indices still to be
    // taken, since at is ascending. Parameters are copied while the frame still has its position.
    for (size_t k = at.size(); k-- > 0;) {
      records_[k] = std::make_unique<TIOParamsVals>();
      if (TIOParamsVals* r = h_.io_.ParamsOf(at[k])) records_[k]->CopyParamsFrom(*r);
      entries_[k] = view.TakeEntry(at[k]);
    }
  }
  void Put() {
    TThumbView& view = h_.view_;
    // Ascending, so each frame returns to its old index once the earlier ones are back. Its
    // parameters are restored after the entry is in place.
    for (size_t k = 0; k < at.size(); ++k) {
      view.PutEntry(at[k], std::move(entries_[k]));
      if (TIOParamsVals* r = h_.io_.ParamsOf(at[k]); r && records_[k]) r->CopyParamsFrom(*records_[k]);
    }
    entries_.clear();
    records_.clear();
  }
  void Apply(bool forward) {
    TThumbView& view = h_.view_;
    switch (kind_) {
      case Remove:
        if (forward) {
          Take();
          if (memo) memo->clear();
          h_.Changed({});
        } else {
          Put();
          // After Clear nothing is selected: a selected GIF frame would fill the memo.
          if (memo) memo->setPlainText(memoText);
          // Undoing Remove selects the restored frames; undoing Clear selects nothing.
          h_.Changed(memo ? std::vector<int>{} : at);
        }
        break;
      case Add:
        if (forward) Put();
        else Take();
        h_.Changed({});
        break;
      case Move: {
        std::vector<int> inverse(order.size());
        // inverse undoes order: {2,0,1} gives {1,2,0}.
        for (size_t k = 0; k < order.size(); ++k) inverse[size_t(order[k])] = int(k);
        ReorderFrames(view, forward ? order : inverse);
        h_.Changed(forward ? movedAfter : movedBefore);
        break;
      }
      case Delay:
        for (size_t k = 0; k < at.size(); ++k) {
          const std::string& after = textsAfter.empty() ? textAfter : textsAfter[k];
          if (TIEMText* info = view.InfoCaptionOf(at[k])) info->AssignText(forward ? after : textsBefore[k]);
          view.RepaintImage(at[k]);
        }
        h_.Changed({});
        break;
      case Pictures:
        // The same exchange both ways.
        for (size_t k = 0; k < at.size(); ++k) {
          // ExchangePixels returns the handle of the pixels it took out. Swapping the edits as
          // well makes a second call restore the first state.
          held[k] = view.ExchangePixels(at[k], held[k]);
          TFrameEdits shown = view.EditsOf(at[k]);
          view.SetEditsOf(at[k], otherEdits[k]);
          otherEdits[k] = std::move(shown);
        }
        h_.Changed({});
        break;
    }
  }

  TFrameHistory& h_;
  TKind kind_;
  std::vector<std::unique_ptr<TStripEntry>> entries_;
  std::vector<std::unique_ptr<TIOParamsVals>> records_;
};

TFrameHistory::TFrameHistory(TThumbView& view, TMultiImageIO& io) : view_(view), io_(io) {
  // Removed frames stay in the image store's file while their step is kept.
  stack_.setUndoLimit(100);
}

// The stack is cleared here so the steps release their frames through view_ while the history is
// still whole.
TFrameHistory::~TFrameHistory() { stack_.clear(); }

// Lays the strip out again, then passes the frames to select to OnChanged.
void TFrameHistory::Changed(const std::vector<int>& frames) {
  view_.Relayout();
  if (OnChanged) OnChanged(frames);
}

void TFrameHistory::Remove(const std::vector<int>& frames) {
  if (frames.empty()) return;
  // push runs redo, which takes the frames out. at is expected to be ascending.
  auto* step = new TFrameStep(*this, TFrameStep::Remove, frames.size() == 1 ? "Remove" : "Remove frames");
  step->at = frames;
  stack_.push(step);
}

// Clear covers every frame and saves the memo's text for undo. memo is read at once, so it must
// not be null.
void TFrameHistory::Clear(QPlainTextEdit* memo) {
  auto* step = new TFrameStep(*this, TFrameStep::Remove, "Clear");
  step->at.resize(size_t(view_.CountImages()));
  std::iota(step->at.begin(), step->at.end(), 0);
  step->memo = memo;
  step->memoText = memo->toPlainText();
  view_.DropSelection();
  stack_.push(step);
}

void TFrameHistory::SetDelays(const std::vector<int>& frames, const std::string& text) {
  if (frames.empty()) return;
  auto* step = new TFrameStep(*this, TFrameStep::Delay, "Delay");
  step->at = frames;
  // A frame without a caption records an empty text.
  for (int i : frames) step->textsBefore.push_back(view_.InfoCaptionOf(i) ? view_.InfoCaptionOf(i)->Text() : "");
  step->textAfter = text;
  stack_.push(step);
}

void TFrameHistory::SetDelays(const std::vector<int>& frames, const std::vector<std::string>& texts,
                              const QString& name) {
  // A list whose length differs from the frames' is ignored.
  if (frames.empty() || texts.size() != frames.size()) return;
  auto* step = new TFrameStep(*this, TFrameStep::Delay, name);
  step->at = frames;
  for (int i : frames) step->textsBefore.push_back(view_.InfoCaptionOf(i) ? view_.InfoCaptionOf(i)->Text() : "");
  step->textsAfter = texts;
  stack_.push(step);
}

void TFrameHistory::Reorder(const std::vector<int>& order, const std::vector<int>& moved, const QString& name) {
  auto* step = new TFrameStep(*this, TFrameStep::Move, name);
  step->order = order;
  step->movedAfter = moved;
  // The moved frames' old positions come from order and are sorted to match movedAfter's ascending
  // form.
  for (int i : moved)
    if (i >= 0 && i < int(order.size())) step->movedBefore.push_back(order[size_t(i)]);
  std::sort(step->movedBefore.begin(), step->movedBefore.end());
  stack_.push(step);
}

void TFrameHistory::EditPictures(const std::vector<int>& frames, const std::vector<int>& pictures, const TFrameOp& op,
                                 const QString& name) {
  // Handles no step will own are freed here.
  if (frames.empty() || pictures.size() != frames.size()) {
    for (int handle : pictures) view_.FreeHeldPixels(handle);
    return;
  }
  auto* step = new TFrameStep(*this, TFrameStep::Pictures, name);
  step->at = frames;
  // pictures are the edited pixels, not shown yet. The redo done by push swaps them in, and held
  // then keeps the old ones. otherEdits starts as the current edits plus op.
  step->held = pictures;
  for (int i : frames) {
    TFrameEdits edits = view_.EditsOf(i);
    edits.push_back(op);
    step->otherEdits.push_back(std::move(edits));
  }
  stack_.push(step);
}

void TFrameHistory::Added(const std::vector<uint64_t>& before) {
  std::vector<uint64_t> old = before;
  std::sort(old.begin(), old.end());
  std::vector<int> added;
  for (int i = 0; i < view_.CountImages(); ++i)
    if (!std::binary_search(old.begin(), old.end(), view_.EntryOf(i)->serial)) added.push_back(i);
  if (added.empty()) return;
  auto* step = new TFrameStep(*this, TFrameStep::Add, "Add");
  step->at = added;
  step->alreadyDone = true;
  stack_.push(step);
}

void TFrameHistory::Moved(const std::vector<uint64_t>& before, const std::vector<int>& moved) {
  const std::vector<uint64_t> now = FrameSerials(view_);
  // No step is recorded if the count changed, nothing moved or any serial is new.
  if (now.size() != before.size() || now == before) return;
  std::vector<int> order;
  for (uint64_t serial : now) {
    const auto it = std::find(before.begin(), before.end(), serial);
    if (it == before.end()) return;  // not the same frames: no move
    order.push_back(int(it - before.begin()));
  }
  auto* step = new TFrameStep(*this, TFrameStep::Move, "Move");
  step->order = order;
  step->movedAfter = moved;
  for (int i : moved)
    if (i >= 0 && i < int(order.size())) step->movedBefore.push_back(order[size_t(i)]);
  std::sort(step->movedBefore.begin(), step->movedBefore.end());
  step->alreadyDone = true;
  stack_.push(step);
}

void TFrameHistory::Undo() {
  // While Blocked, undo and redo are ignored.
  if (!Blocked) stack_.undo();
}

void TFrameHistory::Redo() {
  if (!Blocked) stack_.redo();
}

}  // namespace tavrelo
