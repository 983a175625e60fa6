// SPDX-License-Identifier: GPL-3.0-or-later
// The strip's selection: the current entry and, in the multi-selection mode, the
// selected ones.
#include "mview/image_list.h"

#include <algorithm>

namespace tavrelo {

void TIEImageList::MarkSelected(int i) {
  if (animating_ || i < 0 || i >= CountImages()) return;
  if (selected_ >= 0) {
    ReturnLoan();
    DropDrawn(selected_);
  }
  selected_ = i;
  if (EnableMultiSelect && extendSelection_) {
    // Shift and Ctrl are applied by the pointer handling before this call.
    if (std::find(multiSel_.begin(), multiSel_.end(), i) == multiSel_.end()) multiSel_.push_back(i);
  } else if (EnableMultiSelect) {
    multiSel_.assign(1, i);
  } else {
    multiSel_.clear();
  }
  NotifyWatchers();
}

void TIEImageList::UnmarkSelected() {
  if (selected_ >= 0) {
    ReturnLoan();
    DropDrawn(selected_);
  }
  selected_ = -1;
  multiSel_.clear();
}

void TIEImageList::UnmarkSelectedKeepList() {
  if (selected_ >= 0) {
    ReturnLoan();
    DropDrawn(selected_);
  }
  selected_ = -1;
}

void TIEImageList::DropSelection() {
  UnmarkSelected();
  Relayout();
}

void TIEImageList::SetMultiSelected(const std::vector<int>& list, int current) {
  if (animating_) return;
  UnmarkSelected();
  if (EnableMultiSelect)
    for (int i : list)
      if (i >= 0 && i < CountImages() && std::find(multiSel_.begin(), multiSel_.end(), i) == multiSel_.end())
        multiSel_.push_back(i);
  extendSelection_ = true;
  MarkSelected(current);
  extendSelection_ = false;
  Relayout();
}

void TIEImageList::SelectAt(int i) {
  if (animating_) return;
  MarkSelected(i);
  Relayout();
  if (OnImageSelect) OnImageSelect(*this, selected_);
}

}  // namespace tavrelo
