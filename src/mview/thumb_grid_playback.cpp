// SPDX-License-Identifier: GPL-3.0-or-later
// Playback: the frames shown one at a time, each for its delay.
#include "mview/thumb_grid.h"

#include <algorithm>

namespace tavrelo {

void TThumbGrid::SetAnimating(bool on) {
  if (on == animating_) return;
  if (on) {
    savedMode_ = displayMode_;
    savedSel_ = SelectedIndex();
    DropSelection();
    lastShown_ = false;
  }
  animating_ = on;
  AnimationStep();
  if (!on) {
    const TIEMDisplayMode m = savedMode_;
    SetProp(displayMode_, m);
    SelectAt(savedSel_);
  }
}

void TThumbGrid::AnimationStep() {
  if (stepMark_ || destroying_) return;
  stepMark_ = true;
  if (timerMs_ >= 0) {
    HostKillTimer();
    timerMs_ = -1;
  }
  if (animating_ && lastShown_) {
    // A single pass has shown its last frame for its delay: back to the strip.
    lastShown_ = false;
    stepMark_ = false;
    SetAnimating(false);
    NotifyWatchers();
    return;
  }
  if (animating_) {
    if (displayMode_ != mdSingle) {
      displayMode_ = mdSingle;
      Relayout();
    }
    const int n = CountImages();
    if (shownFrame_ >= n) shownFrame_ = n - 1;
    if (shownFrame_ < 0) shownFrame_ = 0;
    if (n == 0) {
      stepMark_ = false;
      return;
    }
    const int e = shownFrame_;
    HostPaintNow();
    if (e == n - 1) {
      shownFrame_ = 0;
      NotifyWatchers();
      // Without looping the last frame still stays for its delay.
      if (!LoopAnimation) lastShown_ = true;
    } else {
      ++shownFrame_;
    }
    timerMs_ = std::max(DelayOf(e), 10);
    HostStartTimer(timerMs_);
  }
  stepMark_ = false;
}

void TThumbGrid::ShowFrame(int i) {
  if (i == shownFrame_ || i < 0 || i >= CountImages()) return;
  shownFrame_ = i;
  Relayout();
}

}  // namespace tavrelo
