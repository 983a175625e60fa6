// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/info_report.h"

#include <algorithm>

#include "io/image_io.h"
#include "io/image_source.h"

namespace tavrelo::cli {

namespace {

constexpr int kTIFFPhotometricSeparated = 5;  // CMYK: four samples, no transparency

}  // namespace

TInfoFacts InfoFactsOf(const TIOParamsVals& r, int frames, int64_t fileSize) {
  TInfoFacts f;
  f.Preview = PreviewFactsOf(r, frames, fileSize);
  f.Width = f.Preview.Width;
  f.Height = f.Preview.Height;
  // A GIF's frames lie on its logical screen: that is the picture's size.
  if (r.FileFormat == ioGIF && r.GIF_ScreenWidth > 0 && r.GIF_ScreenHeight > 0) {
    f.Width = r.GIF_ScreenWidth;
    f.Height = r.GIF_ScreenHeight;
  }
  f.Frames = f.Preview.Frames;
  // Both values are clamped to at least 1, so a record with zero samples or bits still gives Bits
  // 1 and Colors "2".
  const int spp = std::max(r.SamplesPerPixel, 1), bps = std::max(r.BitsPerSample, 1);
  // A TIFF with photometric 5 stores four colour samples, so its four samples are not read as
  // RGBA.
  const bool cmyk = r.FileFormat == ioTIFF && r.TIFF_Photometric == kTIFFPhotometricSeparated;
  // Two samples (grey plus alpha) or four (RGBA) are taken as carrying transparency.
  f.Alpha = (spp == 2 || spp == 4) && !cmyk;
  f.Bits = spp * bps;
  // Example: 16-bit RGBA has spp 4 and bps 16, giving Bits 64 and ColorBits 48, so Colors is
  // "2^48". 8-bit RGB gives 24 bits, so Colors is "16777216". Up to 32 bits the exact count is
  // computed with a 64-bit shift.
  f.ColorBits = (f.Alpha ? spp - 1 : spp) * bps;
  f.Colors = f.ColorBits <= 32 ? std::to_string(uint64_t(1) << f.ColorBits) : "2^" + std::to_string(f.ColorBits);
  // Both axes must be at least 2, or the file is reported as storing no resolution.
  f.HasResolution = r.ResolutionX() >= 2 && r.ResolutionY() >= 2;
  f.ResolutionX = f.HasResolution ? r.ResolutionX() : 0;
  f.ResolutionY = f.HasResolution ? r.ResolutionY() : 0;
  if (IEIdentityOf(r.FileFormat).IsVideo()) {
    f.Video = true;
    f.Container = r.AVI_Container;
    f.Codec = r.AVI_Codec;
    f.FrameRate = r.AVI_FrameRate;
    f.Duration = r.AVI_Duration;
    f.FramesEstimated = r.AVI_FramesEstimated;
  }
  if (r.FileFormat == ioGIF) {
    f.Animation = true;
    // The frames the file holds whole (a frame cut by the file's end is not one).
    for (int hundredths : r.GIF_FrameDelays)
      if (int(f.DelaysMs.size()) < f.Frames) f.DelaysMs.push_back(10 * hundredths);
    f.LoopCount = r.GIF_LoopCount;
  }
  return f;
}

std::string TInfoFacts::SizeLine() const {
  // Reuses the preview's picture line with the canvas size swapped in, so a GIF reports its
  // logical screen size.
  TPreviewFacts canvas = Preview;
  canvas.Width = Width;
  canvas.Height = Height;
  return canvas.PictureLine1();
}

std::string TInfoFacts::ColorLine() const {
  return Colors + " Colors (" + std::to_string(Bits) + " bit" + (Alpha ? ", alpha)" : ")");
}

std::string TInfoFacts::ResolutionLine() const {
  if (!HasResolution) return "no resolution";
  return std::to_string(ResolutionX) + " x " + std::to_string(ResolutionY) + " dpi";
}

std::string TInfoFacts::TimingLine() const {
  if (!Animation) return "";
  std::string s = "delays (ms):";
  // Counts each run of equal delays. A run of three or more is printed once as "value (xN)", a run
  // of two as the value twice, and a single value once. Example: 100, 0, 0, 0, 250 gives "delays
  // (ms): 100, 0 (x3), 250".
  for (size_t i = 0; i < DelaysMs.size();) {
    size_t run = 1;
    while (i + run < DelaysMs.size() && DelaysMs[i + run] == DelaysMs[i]) ++run;
    s += (i ? ", " : " ") + std::to_string(DelaysMs[i]) + (run > 2 ? " (x" + std::to_string(run) + ")" : "");
    if (run == 2) s += ", " + std::to_string(DelaysMs[i]);
    i += run;
  }
  // A negative count means no loop extension. Zero means endless looping, and N means N repeats
  // after the first showing.
  if (LoopCount < 0) return s + "; no loop (plays once)";
  if (LoopCount == 0) return s + "; loop 0 (for ever)";
  return s + "; loop " + std::to_string(LoopCount) + " (repeats " + std::to_string(LoopCount) +
         (LoopCount == 1 ? " time)" : " times)");
}

std::string InfoText(const std::string& file, const TInfoFacts& f) {
  std::string timing = f.TimingLine();
  // The timing line appears only for a GIF, indented like the other lines.
  if (!timing.empty()) timing = "\n  " + timing;
  return file + "\n  " + f.Preview.InfoLine1() + "\n  " + f.SizeLine() + timing + "\n  " + f.ColorLine() + "\n  " +
         f.ResolutionLine() + "\n  " + f.Preview.InfoLine2() + "\n";
}

nlohmann::json InfoJson(const std::string& file, const TIOParamsVals& r, const TInfoFacts& f) {
  nlohmann::json j;
  j["file"] = file;
  j["format"] = f.Preview.Description;
  j["format_code"] = r.FileFormat;
  j["width"] = f.Width;
  j["height"] = f.Height;
  j["frames"] = f.Frames;
  j["colors"] = f.Colors;
  j["color_bits"] = f.ColorBits;
  j["alpha"] = f.Alpha;
  j["bits"] = f.Bits;
  j["bits_per_sample"] = r.BitsPerSample;
  j["samples_per_pixel"] = r.SamplesPerPixel;
  // A file that stores no resolution gets JSON null rather than 0.
  j["resolution_x"] = f.HasResolution ? nlohmann::json(f.ResolutionX) : nlohmann::json(nullptr);
  j["resolution_y"] = f.HasResolution ? nlohmann::json(f.ResolutionY) : nlohmann::json(nullptr);
  j["file_size"] = f.Preview.FileSize;
  j["memory"] = f.Preview.MemoryNeed;
  if (f.Video) {
    j["container"] = f.Container;
    j["codec"] = f.Codec;
    j["frames_estimated"] = f.FramesEstimated;
    j["frame_rate"] = f.FrameRate;
    j["duration"] = f.Duration;
  }
  if (f.Animation) {
    j["delays_ms"] = f.DelaysMs;
    j["loop"] = f.LoopCount;
  }
  j["lines"] = {f.Preview.InfoLine1(), f.SizeLine(), f.ColorLine(), f.ResolutionLine(), f.Preview.InfoLine2()};
  // The timing line goes in at index 2, after the size line, so the order matches InfoText.
  if (f.Animation) j["lines"].insert(j["lines"].begin() + 2, f.TimingLine());
  return j;
}

}  // namespace tavrelo::cli
