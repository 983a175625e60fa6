// SPDX-License-Identifier: GPL-3.0-or-later
// Frames of a video file for an animation: which frames a time range and a
// frame rate (or step) pick, and how long each picked frame shows. Only the
// container's index is read (no frame is decoded), so a long clip expands at
// once and the creation run decodes each picked frame exactly once.
#pragma once

#include <string>
#include <vector>

#include "image/ie_types.h"
#include "mview/frame_list.h"

namespace tavrelo {

struct TVideoPick {
  double From = 0;  // seconds from the first frame
  double To = -1;   // end of the range in seconds (exclusive); below 0: the clip's end
  double Fps = 0;   // above 0: frames sampled at this rate
  int Every = 1;    // without a rate: every Nth frame of the range
};

struct TPickedFrame {
  int Index = 0;    // frame number in the file, from 0
  int DelayMs = 0;  // a multiple of 10: the animation keeps time in hundredths
};

// Picks frames of a clip whose frame i starts at starts[i] seconds (ascending,
// starts[0] = 0) and which ends at `end`. Each frame shows until the next
// picked one starts (the last until the range ends); delays are rounded on the
// running total, so the animation lasts as long as the range does. A frame
// that would show for less than a hundredth is left out. A rate at or above the
// clip's own (frames over the range's length) keeps every frame of the range
// with its own timing. Empty when the range
// holds no frame.
std::vector<TPickedFrame> PickFrames(const std::vector<double>& starts, double end, const TVideoPick& pick);

class TIESource;

// The frames of a video source as the frame list holds them (source tag
// "<path>*<n>" and delay text) for `pick`, added to `frames`, from the frame
// times the source listed at open (the frames before a cut when the file ends
// early). Returns the number added; 0 with the reason in `why` when the source
// holds no frame or the range is empty.
int AddVideoFrames(TIESource& source, const TVideoPick& pick, std::vector<TFrameEntry>& frames, TIEFailureInfo& why);

}  // namespace tavrelo
