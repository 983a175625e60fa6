// SPDX-License-Identifier: GPL-3.0-or-later
// The strip's selection: the current entry and, in the multi-selection mode, the
// selected ones.
#include "mview/thumb_grid.h"

#include <algorithm>

namespace tavrelo {

// Ignored during playback or for an index out of range. The previous current entry returns its
// loan and loses its drawn thumbnail. With multi-select, extendSelection_ appends i without
// duplicates; otherwise the list becomes just i. Without multi-select the list is emptied.
void TThumbGrid::MarkSelected(int i) {
  if (animating_ || i < 0 || i >= CountImages()) return;
  if (SelectedIndex() >= 0) {
    ReturnLoan();
    DropDrawn(SelectedIndex());
  }
  strip_.SetCurrent(i);
  std::vector<int>& multiSel = strip_.Selected();
  if (EnableMultiSelect && extendSelection_) {
    // Shift and Ctrl are applied by the pointer handling before this call.
    if (std::find(multiSel.begin(), multiSel.end(), i) == multiSel.end()) multiSel.push_back(i);
  } else if (EnableMultiSelect) {
    multiSel.assign(1, i);
  } else {
    multiSel.clear();
  }
  NotifyWatchers();
}

void TThumbGrid::UnmarkSelected() {
  UnmarkSelectedKeepList();
  strip_.Selected().clear();
}

// Clears only the current entry and leaves the selected list as it is, as a Ctrl-click removal
// needs.
void TThumbGrid::UnmarkSelectedKeepList() {
  if (SelectedIndex() >= 0) {
    ReturnLoan();
    DropDrawn(SelectedIndex());
  }
  strip_.SetCurrent(-1);
}

void TThumbGrid::DropSelection() {
  UnmarkSelected();
  Relayout();
}

void TThumbGrid::SetMultiSelected(const std::vector<int>& list, int current) {
  if (animating_) return;
  UnmarkSelected();
  std::vector<int>& multiSel = strip_.Selected();
  if (EnableMultiSelect)
    for (int i : list)
      if (i >= 0 && i < CountImages() && std::find(multiSel.begin(), multiSel.end(), i) == multiSel.end())
        multiSel.push_back(i);
  // Set so MarkSelected appends current to the list just built instead of replacing it. An invalid
  // current is ignored, leaving no current entry.
  extendSelection_ = true;
  MarkSelected(current);
  extendSelection_ = false;
  Relayout();
}

void TThumbGrid::SelectAt(int i) {
  if (animating_) return;
  MarkSelected(i);
  Relayout();
  if (OnImageSelect) OnImageSelect(*this, SelectedIndex());
}

}  // namespace tavrelo
