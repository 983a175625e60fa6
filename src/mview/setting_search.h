// SPDX-License-Identifier: GPL-3.0-or-later
// Output settings picked by content. Candidate settings (one palette for all frames
// or one per frame, refinement passes, dithering, close colours) are tried on a
// sample of the frames: each is written as a small animation in memory and measured
// in bytes and in squared error against the pictures, both scaled to the whole
// animation. The search takes the smallest file whose error stays within a target
// of the best candidate's; the quality (1-100) sets that target.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/params.h"

namespace tavrelo {

struct TOutputSettings {
  bool SharedPalette = false;
  int RefinePasses = 0;
  int Dither = 0;     // 0 none, 1 Floyd-Steinberg, 2 ordered
  double Lossy = -1;  // below 0: off
  // As make's options ("--global-palette --refine 4 --dither fs --lossy 6"); empty
  // for the plain settings.
  std::string Describe() const;
  bool operator==(const TOutputSettings&) const = default;
};

// The settings a search may change; the others stay as given.
enum TSearchAxis : int {
  saSharedPalette = 1,
  saRefine = 2,
  saDither = 4,
  saLossy = 8,
  saAll = 15,
};

// Frames of the sample: runs of consecutive frames of the animation, scaled as
// the run writes them, each with the parameter record the run reduces it with
// (depth, colour cap). A run's first frame stands for the frames stored whole,
// the others for the frames stored as differences.
struct TSampleFrame {
  TIEBitmap bitmap;
  TIOParamsVals params;
};
struct TSampleRun {
  std::vector<std::unique_ptr<TSampleFrame>> frames;
};

struct TSearchOutcome {
  TOutputSettings Settings;
  double Bytes = 0;  // estimated for the whole animation
  double Psnr = 0;   // estimated mean over its frames
  double Error = 0;  // the same as a squared error per channel
  int Candidates = 0;
};

// The squared error (per channel, mean over pixels) allowed at quality 1..100
// when the best candidate reaches bestError: a share of it that grows as the
// quality falls (1.5 dB at 90), plus an amount too small to see that lets files
// whose frames are already near exact give way to smaller ones. When the best
// candidate is exact, nothing is allowed down to quality 90.
double AllowedError(double bestError, int quality);

// Squared error per channel, mean over the pixels, of shown against picture (both
// R G B A of the same size); a pixel transparent in one and opaque in the other
// counts as fully wrong.
double PictureError(const std::vector<uint8_t>& shown, const std::vector<uint8_t>& picture);

// Searches the axes given (TSearchAxis bits) from the given settings, over runs
// of the sample standing for frameCount frames. shared is the palette a shared
// palette candidate uses. Frame differences (and so close colours) only when
// optimize. Frames of the sample larger than pixelsPerFrame are written as eight
// bands of full rows spread over the picture (their table still chosen from the
// whole picture), so the cost of a candidate follows the budget.
TSearchOutcome SearchSettings(std::vector<TSampleRun>& sample, int frameCount, const TOutputSettings& given, int axes,
                              int quality, const std::vector<TIEColorTriple>& shared, bool optimize,
                              double pixelsPerFrame);

}  // namespace tavrelo
