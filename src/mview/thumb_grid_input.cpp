// SPDX-License-Identifier: GPL-3.0-or-later
// Mouse and keys on the strip: selecting by pointer and keys, dragging to scroll.
#include "mview/thumb_grid.h"

#include <algorithm>

namespace tavrelo {

// Records where the press happened and the scroll position at that moment, so MouseMove and
// MouseRelease can scroll by the drag distance. When iemoSelectOnMouseUp is off, the selection
// also changes here rather than on release.
void TThumbGrid::MousePress(int x, int y, bool leftButton, bool doubleClick, bool shift, bool ctrl) {
  if (doubleClick) return;  // the second press of a double click selects nothing
  EnsureLayout();
  HostTakeFocus();
  pressX_ = x;
  pressY_ = y;
  // The drag is measured from the scroll position at the press, so repeated moves do not add up.
  pressSX_ = sx_;
  pressSY_ = sy_;
  pressIndex_ = IndexAt(x, y);
  pressed_ = true;
  // Selects on press only with the left button, with mmiSelect enabled, and when select-on-release
  // is off.
  if (!(MultiSelectionOptions & iemoSelectOnMouseUp) && leftButton && (MouseInteract & mmiSelect)) {
    const int i = IndexAt(x, y);
    if (i >= 0) {
      bool select = true;
      if (EnableMultiSelect && !animating_) {
        std::vector<int>& multiSel = strip_.Selected();
        const int current = SelectedIndex();
        auto it = std::find(multiSel.begin(), multiSel.end(), i);
        // Shift adds the entries strictly between the current one and i. For example, current 2
        // and click 6 adds 3, 4 and 5, and MarkSelected then appends 6 and makes it current.
        if (shift && current >= 0 && i != current) {
          const int a = std::min(current, i), b = std::max(current, i);
          for (int k = a + 1; k < b; ++k)
            if (std::find(multiSel.begin(), multiSel.end(), k) == multiSel.end()) multiSel.push_back(k);
        } else if (ctrl && it != multiSel.end()) {
          // A second Ctrl-click takes the entry out of the selection again.
          multiSel.erase(it);
          // The entry is removed from the list and the current entry is cleared, but the list
          // stays. select is set to false so MarkSelected does not add the entry back.
          UnmarkSelectedKeepList();
          select = false;
        } else if (!ctrl && !shift) {
          // A plain click empties the list, so the entry under the pointer ends up as the only one
          // selected.
          multiSel.clear();
        }
      }
      // extendSelection_ is set only around MarkSelected, so it appends to the list instead of
      // replacing it.
      extendSelection_ = shift || ctrl;
      if (select) MarkSelected(i);
      extendSelection_ = false;
      if (visibleSel_) Relayout();
      NotifyWatchers();
    }
    // Also fires when the press hits no cell, reporting the current selection unchanged.
    if (OnImageSelect) OnImageSelect(*this, SelectedIndex());
  }
}

void TThumbGrid::MouseMove(int x, int y) {
  if (!pressed_) return;
  EnsureLayout();
  // The content follows the pointer. Dragging 30 px to the right from the press makes x equal to
  // pressSX_ - 30, and SetViewXY clamps it to the scroll range.
  if (MouseInteract & mmiScroll) SetViewXY(pressSX_ + pressX_ - x, pressSY_ + pressY_ - y);
}

void TThumbGrid::MouseRelease(int x, int y, bool leftButton) {
  if (!pressed_) return;
  EnsureLayout();
  pressed_ = false;
  // pressed_ is cleared before the early return, so later moves without a press do not scroll.
  if (animating_ || !leftButton) return;
  if ((MultiSelectionOptions & iemoSelectOnMouseUp) && (MouseInteract & mmiSelect)) {
    const int i = IndexAt(x, y);
    if (i >= 0) {
      MarkSelected(i);
      if (visibleSel_) Relayout();
      NotifyWatchers();
    }
    if (OnImageSelect) OnImageSelect(*this, SelectedIndex());
  }
  // The final scroll offset comes from the release point, as in MouseMove.
  if (MouseInteract & mmiScroll) SetViewXY(pressSX_ + pressX_ - x, pressSY_ + pressY_ - y);
}

// Does nothing when i is not an entry or is already fully in sight (VisibilityOf gives 2). upLeft
// puts the cell's top-left corner one border inside the view; otherwise the bottom-right corner is
// put one border inside. X is adjusted only if moving y was not enough.
void TThumbGrid::EnsureVisible(int i, bool upLeft) {
  if (!EntryOf(i) || VisibilityOf(i) == 2) return;
  const TCell& e = CellOf(i);
  if (upLeft) {
    SetViewY(e.y - vBorder_);
    if (VisibilityOf(i) != 2) SetViewX(e.x - hBorder_);
  } else {
    // For example, e.y 500, thumbH_ 100, vBorder_ 10 and clientH_ 400 give a view y of 210, so the
    // cell's bottom edge sits 10 px above the client edge.
    SetViewY(e.y + thumbH_ + vBorder_ - clientH_);
    if (VisibilityOf(i) != 2) SetViewX(e.x + thumbW_ + hBorder_ - clientW_);
  }
}

// Returns false when the key is not handled (during playback, with mkiMoveSelected off, on an
// empty strip, or for TIEKey::Other), so the host can use it.
bool TThumbGrid::KeyPress(TIEKey key, bool shift, bool ctrl) {
  if (animating_ || !(KeyInteract & mkiMoveSelected) || CountImages() == 0) return false;
  EnsureLayout();
  // Shift or Ctrl add the new entry to the selected ones; a plain key starts over.
  extendSelection_ = shift || ctrl;
  // The guard clears extendSelection_ on every return path, including the early return for Other.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{extendSelection_};
  const int s = SelectedIndex(), n = CountImages(), g = ColumnsPerRow();
  // page is the number of entries in one screen of whole rows. With clientH_ 430, vBorder_ 10 and
  // thumbH_ 100 that is 420 / 110 = 3 rows; with 4 columns it gives 12.
  const int page = g * ((clientH_ - vBorder_) / (vBorder_ + thumbH_));
  switch (key) {
    case TIEKey::Left:
      if (s >= 0) {
        SelectAt(s - 1);
        // CellLeft and CellTop are relative to the view, so adding sx_ and sy_ gives content
        // coordinates. The cell then lands one border from the top-left.
        if (VisibilityOf(SelectedIndex()) != 2)
          SetViewXY(CellLeft(SelectedIndex()) + sx_ - hBorder_, CellTop(SelectedIndex()) + sy_ - vBorder_);
      }
      break;
    case TIEKey::Right:
      // With no selection, s is -1 and this selects entry 0. Going past the last entry is ignored
      // by MarkSelected, so the selection stays where it was.
      SelectAt(s + 1);
      if (EntryOf(SelectedIndex()) && VisibilityOf(SelectedIndex()) != 2)
        SetViewXY(CellLeft(SelectedIndex()) + sx_ + thumbW_ + hBorder_ - clientW_,
                  CellTop(SelectedIndex()) + sy_ + thumbH_ + vBorder_ - clientH_);
      break;
    case TIEKey::Up:
      if (s >= 0) {
        // With columns, Up moves one row back and stops at 0. When gridWidth_ is 0, g is 0, so it
        // moves back one entry instead.
        SelectAt(gridWidth_ != 0 ? std::max(s - g, 0) : s - 1);
        EnsureVisible(SelectedIndex(), true);
      }
      break;
    case TIEKey::Down:
      // With columns, Down stops at the last entry.
      SelectAt(gridWidth_ != 0 ? std::min(s + g, n - 1) : s + 1);
      EnsureVisible(SelectedIndex(), false);
      break;
    case TIEKey::Home:
      SelectAt(0);
      SetViewXY(0, 0);
      break;
    case TIEKey::End:
      SelectAt(n - 1);
      EnsureVisible(SelectedIndex(), false);
      break;
    case TIEKey::PageDown:
      // Going past the end is rejected by MarkSelected, so the selection stays put, but the view
      // is still adjusted and relaid out.
      SelectAt(s + page);
      EnsureVisible(SelectedIndex(), false);
      break;
    case TIEKey::PageUp:
      if (s >= 0) {
        SelectAt(s - page);
        EnsureVisible(SelectedIndex(), true);
      }
      break;
    case TIEKey::Other: return false;
  }
  Relayout();
  return true;
}

}  // namespace tavrelo
