// SPDX-License-Identifier: GPL-3.0-or-later
#include "io/preview_lines.h"

#include <algorithm>
#include <cstdio>

#include "io/image_io.h"
#include "io/image_source.h"

namespace tavrelo {

std::string SizeText(int64_t bytes) {
  // Whole kilobytes, rounded down: 1023 gives "1023 bytes", 1024 and 2047 both give "1 Kb".
  if (bytes > 1023) return std::to_string(bytes / 1024) + " Kb";
  return std::to_string(bytes) + " bytes";
}

std::string ShortNumber(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", std::clamp(decimals, 0, 9), value);
  std::string s = buf;
  // Zeros are trimmed only after a decimal point, so "2500" keeps its own; 29.970 becomes "29.97",
  // 25.000 becomes "25".
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  // A small negative value such as -0.0001 at 3 decimals prints "-0.000" and trims to "-0", shown
  // as "0".
  return s == "-0" ? "0" : s;
}

std::string VideoDescription(const TIOParamsVals& r) {
  std::string s = (r.AVI_Container.empty() ? std::string("Video") : r.AVI_Container + " video");
  if (!r.AVI_Codec.empty()) s += ", " + r.AVI_Codec;
  if (r.AVI_FrameRate > 0) s += ", " + ShortNumber(r.AVI_FrameRate) + " fps";
  if (r.AVI_Duration > 0) s += ", " + ShortNumber(r.AVI_Duration, 2) + " s";
  return s;
}

TPreviewFacts PreviewFactsOf(const TIOParamsVals& r, int frames, int64_t fileSize) {
  TPreviewFacts f;
  // A JPEG read scaled keeps its full size apart.
  IEFullSize(r, f.Width, f.Height);
  f.Frames = std::max(frames, 1);
  const int spp = r.SamplesPerPixel, bps = r.BitsPerSample;
  f.Bits = spp * bps;
  if (spp == 4 && bps == 8) f.Colors = "16777216";
  else if (spp == 3 && bps == 16) f.Colors = "2^48";
  else f.Colors = std::to_string(uint64_t(1) << (unsigned(f.Bits) & 31u));
  f.ResolutionX = r.ResolutionX();
  f.ResolutionY = r.ResolutionY();
  f.Description = r.Describe();
  if (IEIdentityOf(r.FileFormat).IsVideo()) {
    f.Description = VideoDescription(r);
    f.FramesEstimated = r.AVI_FramesEstimated;
  }
  f.FileSize = fileSize;
  // One bit per pixel for bilevel pictures, else 24.
  const int64_t b = (spp == 1 && bps == 1) ? 1 : 24;
  // Rows are padded to whole 32-bit words: 640 pixels at 24 bits give (15360 + 31) / 32 * 4 = 1920
  // bytes.
  const int64_t rowSize = (int64_t(std::max(f.Width, 0)) * b + 31) / 32 * 4;
  // One frame of 640 x 480 needs 480 x 1920 = 921600 bytes, which SizeText shows as "900 Kb".
  f.MemoryNeed = int64_t(f.Frames) * std::max(f.Height, 0) * rowSize;
  return f;
}

std::string TPreviewFacts::PictureLine1() const {
  std::string s = std::to_string(Width) + " x " + std::to_string(Height) + " pixel";
  if (Frames > 1) s += std::string(" , ") + (FramesEstimated ? "about " : "") + std::to_string(Frames) + " frames";
  return s;
}

std::string TPreviewFacts::PictureLine2() const { return Colors + " Colors (" + std::to_string(Bits) + " bit)"; }

std::string TPreviewFacts::PictureLine3() const {
  return std::to_string(ResolutionX) + " x " + std::to_string(ResolutionY) + " dpi";
}

std::string TPreviewFacts::InfoLine2() const {
  return "File: " + SizeText(FileSize) + "   Mem: " + SizeText(MemoryNeed);
}

}  // namespace tavrelo
