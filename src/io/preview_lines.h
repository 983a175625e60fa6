// SPDX-License-Identifier: GPL-3.0-or-later
// The lines the open dialog's preview shows about a file, shared with the
// command-line tool's `info`.
#pragma once

#include <cstdint>
#include <string>

#include "image/params.h"

namespace tavrelo {

struct TPreviewFacts {
  int Width = 0, Height = 0;  // JPEG: the full size, else the pixel size
  int Frames = 1;
  bool FramesEstimated = false;  // a video counted from its packets: "about N frames"
  std::string Colors;            // "16777216", "2^48", "256" ...
  int Bits = 0;                  // SamplesPerPixel x BitsPerSample
  int ResolutionX = 0, ResolutionY = 0;
  std::string Description;
  int64_t FileSize = 0;
  int64_t MemoryNeed = 0;  // bytes: frames x height x row size

  // "640 x 480 pixel[ , [about ]10 frames]", "16777216 Colors (24 bit)", "300 x 300
  // dpi", the description (of a video: "MP4 video, H.264, 25 fps, 4 s"), "File:
  // 53 Kb   Mem: 900 Kb".
  std::string PictureLine1() const;
  std::string PictureLine2() const;
  std::string PictureLine3() const;
  std::string InfoLine1() const { return Description; }
  std::string InfoLine2() const;
};

TPreviewFacts PreviewFactsOf(const TIOParamsVals& record, int frames, int64_t fileSize);

// "N Kb" (N = bytes / 1024) above 1023 bytes, else "N bytes".
std::string SizeText(int64_t bytes);

// A number with at most `decimals` decimals, trailing zeros dropped: "25",
// "29.97".
std::string ShortNumber(double value, int decimals = 3);

// The description line of a video: container, codec, frame rate, duration.
std::string VideoDescription(const TIOParamsVals& record);

}  // namespace tavrelo
