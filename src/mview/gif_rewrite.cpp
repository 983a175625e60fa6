// SPDX-License-Identifier: GPL-3.0-or-later
#include "mview/gif_rewrite.h"

#include <sys/stat.h>

#include <exception>
#include <memory>
#include <unordered_set>
#include <vector>

#include "image/safe_replace.h"
#include "io/image_io.h"
#include "io/image_source.h"

namespace tavrelo {

namespace {

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// Reads frame i of the source as composed; false when it cannot be read (why says why).
bool ReadComposed(TIESource& source, int i, TIEBitmap& bitmap, TIOParamsVals& params, TIEFailureInfo& why,
                  TIEFrameInfo* info) {
  std::atomic<bool> aborted = false;
  TProgressRec pr;
  pr.Aborting = &aborted;
  pr.Failure = &why;
  return source.Read(i, bitmap, params, pr, info) && !aborted && bitmap.HasPixels();
}

// The colours of every frame of the file, in order of first appearance, when
// all frames together use no more than 256; empty otherwise.
std::vector<uint32_t> SharedColours(const std::string& path) {
  TIOParamsVals params;
  TIEFailureInfo why;
  auto seq = TIESource::Open(path);
  if (!seq->Ok()) return {};
  std::unordered_set<uint32_t> seen;
  std::vector<uint32_t> order;
  TIEBitmap bitmap;
  std::vector<uint8_t> rgba;
  for (int i = 0; i < seq->Count(); ++i) {
    if (!ReadComposed(*seq, i, bitmap, params, why, nullptr)) return {};
    BitmapToRGBA(bitmap, rgba);
    for (size_t p = 0; p < rgba.size(); p += 4) {
      if (rgba[p + 3] == 0) continue;
      const uint32_t c = uint32_t(rgba[p]) << 16 | uint32_t(rgba[p + 1]) << 8 | rgba[p + 2];
      if (seen.insert(c).second) {
        if (order.size() == 256) return {};
        order.push_back(c);
      }
    }
  }
  return order;
}

}  // namespace

TGIFRewriteResult RewriteGIFFile(const std::string& path, const TGIFAnimOptions& options) {
  TGIFRewriteResult result;
  result.BytesBefore = result.BytesAfter = FileSize(path);
  const bool loopChange = options.LoopCount != 0;
  if (!options.Optimize && !loopChange) return result;

  TIOParamsVals params;
  TIEFailureInfo why;
  auto seq = TIESource::Open(path);
  if (!seq->Ok()) {
    result.Why = seq->Failure().Text();
    return result;
  }
  // A rewrite needs every frame; a reader that gives only the first would lose the rest.
  if (!seq->Identity().ManyImages()) {
    result.Why = "the frames cannot be read one by one";
    return result;
  }
  const int count = seq->Count();
  // The rewrite goes to a scratch file beside the file (through a link, to the
  // file it names), which replaces it only when it is complete and worth it.
  std::unique_ptr<TIESafeReplace> replace;
  bool ok = count > 0;
  try {
    replace = std::make_unique<TIESafeReplace>(path);
    TIEFileStream out(replace->ScratchPath(), TFileMode::Create);
    TGIFAnimOptions opts = options;
    // Frames that together use no more than 256 colours share one global table.
    if (opts.Optimize && opts.GlobalColours.empty() && count > 1) opts.GlobalColours = SharedColours(path);
    std::unique_ptr<TGIFAnimationWriter> writer;
    TIEBitmap bitmap;
    std::vector<uint8_t> rgba;
    int width = 0, height = 0;
    for (int i = 0; ok && i < count; ++i) {
      TIEFrameInfo info;
      if (!ReadComposed(*seq, i, bitmap, params, why, &info)) {
        result.Why = "frame " + std::to_string(i + 1) + ": " + why.Text();
        ok = false;
        break;
      }
      if (i == 0) {
        width = bitmap.Width();
        height = bitmap.Height();
        if (opts.CommentLines.empty()) opts.CommentLines = params.GIF_CommentLines;
        writer = std::make_unique<TGIFAnimationWriter>(out, width, height, opts);
      } else if (bitmap.Width() != width || bitmap.Height() != height) {
        result.Why = "frame " + std::to_string(i + 1) + " has another size";
        ok = false;
        break;
      }
      BitmapToRGBA(bitmap, rgba);
      const int delayCs = info.DelayMs >= 0 ? info.DelayMs / 10 : params.GIF_FrameDelay;
      if (!writer->AddFrame(rgba.data(), delayCs)) {
        result.Why = "frame " + std::to_string(i + 1) + " cannot be stored exactly";
        ok = false;
        break;
      }
    }
    if (ok) writer->Finish();
  } catch (const std::exception& e) {
    result.Why = e.what();
    ok = false;
  }
  const int64_t newSize = ok ? FileSize(replace->ScratchPath()) : -1;
  if (ok && (loopChange || newSize < result.BytesBefore)) {
    try {
      replace->Commit();
      result.Replaced = true;
      result.BytesAfter = newSize;
      result.Frames = count;
    } catch (const std::exception&) {
      result.Why = "cannot replace the file";
    }
  }
  return result;
}

}  // namespace tavrelo
