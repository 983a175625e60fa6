// SPDX-License-Identifier: GPL-3.0-or-later
// Mouse and keys on the strip: selecting by pointer and keys, dragging to scroll.
#include "mview/image_list.h"

#include <algorithm>

namespace tavrelo {

// The press position and scroll origin are stored for drag scrolling in MouseMove. Selection
// happens here unless iemoSelectOnMouseUp delays it to MouseRelease.
void TIEImageList::MousePress(int x, int y, bool leftButton, bool doubleClick, bool shift,
                              bool ctrl) {
  if (doubleClick) return;  // the second press of a double click selects nothing
  EnsureLayout();
  HostTakeFocus();
  pressX_ = x;
  pressY_ = y;
  pressSX_ = sx_;
  pressSY_ = sy_;
  pressIndex_ = IndexAt(x, y);
  pressed_ = true;
  if (!(MultiSelectionOptions & iemoSelectOnMouseUp) && leftButton && (MouseInteract & mmiSelect)) {
    const int i = IndexAt(x, y);
    if (i >= 0) {
      bool select = true;
      if (EnableMultiSelect && !animating_) {
        auto it = std::find(multiSel_.begin(), multiSel_.end(), i);
        // Shift adds the entries strictly between the selected entry and the clicked one. Example:
        // with 2 selected, clicking 6 pushes 3, 4 and 5, and MarkSelected then adds 6.
        if (shift && selected_ >= 0 && i != selected_) {
          const int a = std::min(selected_, i), b = std::max(selected_, i);
          for (int k = a + 1; k < b; ++k)
            if (std::find(multiSel_.begin(), multiSel_.end(), k) == multiSel_.end())
              multiSel_.push_back(k);
        } else if (ctrl && it != multiSel_.end()) {
          // A second Ctrl-click takes the entry out of the selection again.
          multiSel_.erase(it);
          UnmarkSelectedKeepList();
          select = false;
        } else if (!ctrl && !shift) {
          multiSel_.clear();
        }
      }
      // The flag is set only around this MarkSelected, so that Shift or Ctrl add to the selection
      // instead of replacing it.
      extendSelection_ = shift || ctrl;
      if (select) MarkSelected(i);
      extendSelection_ = false;
      if (visibleSel_) Relayout();
      NotifyWatchers();
    }
    // OnImageSelect runs even when the click hit no entry, with the unchanged selected_.
    if (OnImageSelect) OnImageSelect(*this, selected_);
  }
}

void TIEImageList::MouseMove(int x, int y) {
  if (!pressed_) return;
  EnsureLayout();
  // The view moves against the pointer. Pressing at x = 100 with sx_ = 0 and moving to 60 scrolls
  // to x = 40.
  if (MouseInteract & mmiScroll) SetViewXY(pressSX_ + pressX_ - x, pressSY_ + pressY_ - y);
}

void TIEImageList::MouseRelease(int x, int y, bool leftButton) {
  if (!pressed_) return;
  EnsureLayout();
  pressed_ = false;
  // While animating, or for a button other than the left, the release only ends the press.
  if (animating_ || !leftButton) return;
  if ((MultiSelectionOptions & iemoSelectOnMouseUp) && (MouseInteract & mmiSelect)) {
    const int i = IndexAt(x, y);
    if (i >= 0) {
      MarkSelected(i);
      if (visibleSel_) Relayout();
      NotifyWatchers();
    }
    if (OnImageSelect) OnImageSelect(*this, selected_);
  }
  if (MouseInteract & mmiScroll) SetViewXY(pressSX_ + pressX_ - x, pressSY_ + pressY_ - y);
}

// Nothing is done when VisibilityOf(i) is 2. The vertical position is set first, and the
// horizontal one only if VisibilityOf is still not 2. upLeft puts the cell's top-left at the
// border; otherwise its bottom-right edge meets the client area's.
void TIEImageList::EnsureVisible(int i, bool upLeft) {
  if (!EntryOf(i) || VisibilityOf(i) == 2) return;
  const TIEImageEntry& e = *entries_[size_t(i)];
  if (upLeft) {
    SetViewY(e.y - vBorder_);
    if (VisibilityOf(i) != 2) SetViewX(e.x - hBorder_);
  } else {
    SetViewY(e.y + thumbH_ + vBorder_ - clientH_);
    if (VisibilityOf(i) != 2) SetViewX(e.x + thumbW_ + hBorder_ - clientW_);
  }
}

// The Reset guard clears extendSelection_ on every return path.
bool TIEImageList::KeyPress(TIEKey key, bool shift, bool ctrl) {
  if (animating_ || !(KeyInteract & mkiMoveSelected) || entries_.empty()) return false;
  EnsureLayout();
  // Shift or Ctrl add the new entry to the selected ones; a plain key starts over.
  extendSelection_ = shift || ctrl;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{extendSelection_};
  const int s = selected_, n = CountImages(), g = ColumnsPerRow();
  // The rows that fit, times the columns. Example: clientH_ 500, vBorder_ 10 and thumbH_ 110 give
  // 490 / 120 = 4 rows, so 12 entries with 3 columns.
  const int page = g * ((clientH_ - vBorder_) / (vBorder_ + thumbH_));
  switch (key) {
    case TIEKey::Left:
      if (s >= 0) {
        SelectAt(s - 1);
        if (VisibilityOf(selected_) != 2)
          SetViewXY(CellLeft(selected_) + sx_ - hBorder_, CellTop(selected_) + sy_ - vBorder_);
      }
      break;
    case TIEKey::Right:
      SelectAt(s + 1);
      if (EntryOf(selected_) && VisibilityOf(selected_) != 2)
        SetViewXY(CellLeft(selected_) + sx_ + thumbW_ + hBorder_ - clientW_,
                  CellTop(selected_) + sy_ + thumbH_ + vBorder_ - clientH_);
      break;
    case TIEKey::Up:
      if (s >= 0) {
        // With gridWidth_ 0, the key steps by one. Otherwise it moves one row up, clamped at 0.
        SelectAt(gridWidth_ != 0 ? std::max(s - g, 0) : s - 1);
        EnsureVisible(selected_, true);
      }
      break;
    case TIEKey::Down:
      // The move is clamped at the last entry, n - 1.
      SelectAt(gridWidth_ != 0 ? std::min(s + g, n - 1) : s + 1);
      EnsureVisible(selected_, false);
      break;
    case TIEKey::Home:
      SelectAt(0);
      SetViewXY(0, 0);
      break;
    case TIEKey::End:
      SelectAt(n - 1);
      EnsureVisible(selected_, false);
      break;
    case TIEKey::PageDown:
      SelectAt(s + page);
      EnsureVisible(selected_, false);
      break;
    case TIEKey::PageUp:
      if (s >= 0) {
        SelectAt(s - page);
        EnsureVisible(selected_, true);
      }
      break;
    // Other returns false without a relayout, so the caller can handle the key itself.
    case TIEKey::Other: return false;
  }
  Relayout();
  return true;
}

}  // namespace tavrelo
