// SPDX-License-Identifier: GPL-3.0-or-later
// What `tavrelo-cli info` says about one file: the preview's lines, corrected
// where they would mislead on the command line (the canvas of a GIF, a file that
// stores no resolution, colours of 16-bit and alpha images), with the timing of
// an animation (a GIF's frame delays and loop count; a video's container, codec,
// rate and duration, which its description line names), as text or JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "io/preview_lines.h"
#include "image/params.h"

namespace tavrelo::cli {

struct TInfoFacts {
  TPreviewFacts Preview;      // memory need, description, file size
  int Width = 0, Height = 0;  // the canvas for a GIF, else the picture
  int Frames = 1;
  bool Alpha = false;  // one of the samples is transparency
  int ColorBits = 0;   // bits of colour per pixel, transparency left out
  std::string Colors;  // "16777216", "65536", "2^48"
  int Bits = 0;        // bits per pixel, transparency included
  bool HasResolution = false;
  int ResolutionX = 0, ResolutionY = 0;
  // A video: the clip as its container gives it (frames counted from packets
  // when FramesEstimated).
  bool Video = false;
  std::string Container, Codec;
  double FrameRate = 0, Duration = 0;  // frames per second, seconds
  bool FramesEstimated = false;
  // A GIF: every frame's delay in milliseconds, and the loop count (0 for ever,
  // N repeats after the first showing, -1 none: it plays once).
  bool Animation = false;
  std::vector<int> DelaysMs;
  int LoopCount = -1;

  std::string SizeLine() const;        // "640 x 480 pixel , 3 frames"
  std::string ColorLine() const;       // "2^48 Colors (64 bit, alpha)"
  std::string ResolutionLine() const;  // "72 x 72 dpi" or "no resolution"
  // "delays (ms): 100, 0 (x3), 250; loop 0 (for ever)"; empty but for a GIF.
  std::string TimingLine() const;
};

// Facts of a record read from a file with `frames` images. The record's
// resolution below 2 means the file stores none (the caller reads with no
// default resolution in place).
TInfoFacts InfoFactsOf(const TIOParamsVals& record, int frames, int64_t fileSize);

std::string InfoText(const std::string& file, const TInfoFacts& f);
nlohmann::json InfoJson(const std::string& file, const TIOParamsVals& record, const TInfoFacts& f);

}  // namespace tavrelo::cli
