// SPDX-License-Identifier: GPL-3.0-or-later
// Animations written in formats other than GIF (animated WebP, APNG, MP4, WebM):
// the creation run hands every frame, composed on a canvas of one size, to a
// writer that a format's descriptor opens (OpenAnimationWriter). Which format
// an output name asks for is told by its extension through the descriptors'
// AnimationOutputs (format_list.h: IEAnimationOutputs, IEAnimationOutputOf).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/ie_types.h"

namespace tavrelo {

struct TIEAnimationChoices {
  // As the GIF output takes it: 0 plays for ever, N repeats N times after the
  // first showing, -1 plays once. Formats that count showings store N + 1.
  int LoopCount = 0;
  // 1..100 asks for lossy coding at that quality; -1 is the format's default
  // (lossless where the format has it, WebP; a video's usual quality).
  int Quality = -1;
  // Comment lines, stored where the format has a place for text.
  std::vector<std::string> CommentLines;
};

// What the animations of a format hold (TIEFormatDescriptor::AnimationTraits).
enum : unsigned {
  anLossless = 1,  // frames stored exactly
  anLossy = 2,     // frames coded lossy at a quality
  anLoop = 4,      // a loop count
  anComments = 8,  // comment lines
};

// Takes the frames of one animation in order, each a picture of the canvas's
// size as R G B A rows (top row first) with how long it shows.
class TIEAnimationWriter {
 public:
  virtual ~TIEAnimationWriter() = default;
  // False (with the reason in progress) when the frame cannot be stored.
  virtual bool AddFrame(const uint8_t* rgba, int delayMs, TProgressRec& progress) = 0;
  // Completes the file; nothing is complete before. False with the reason.
  virtual bool Finish(TProgressRec& progress) = 0;
};

// Opens a writer of width x height frames that writes the file at `path`
// (created or truncated). `ext` is the output name's extension in lower case
// with its dot (".mp4"): formats with several kinds of file take it as the
// kind. File-system failures raise IEError; other failures: progress.Fail and
// null.
using TAnimationWriterOpenFn = std::unique_ptr<TIEAnimationWriter> (*)(const std::string& path, const std::string& ext,
                                                                       int width, int height,
                                                                       const TIEAnimationChoices& choices,
                                                                       TProgressRec& progress);

// The showings in all that formats counting them store for a LoopCount (0 for
// ever stays 0).
inline int IEShowingsOf(int loopCount) {
  return loopCount == 0 ? 0 : loopCount < 0 ? 1 : (loopCount + 1 < 65535 ? loopCount + 1 : 65535);
}

// RGBA rows (top first) into a bitmap: ie24bgr with an alpha plane where some
// pixel is not opaque.
void IEBitmapFromRGBA(const uint8_t* rgba, int width, int height, TIEBitmap& bitmap);

}  // namespace tavrelo
