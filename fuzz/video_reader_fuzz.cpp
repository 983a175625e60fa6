// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes to the video reader: the container parsers behind it,
// the frame index, frames in order, a jump back and the AVI/other-video probes.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "formats/video.h"
#include "image/limits.h"
#include "image/settings.h"

using namespace tavrelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    GlobalFileThreshold = int64_t(1) << 40;  // keep pixels in memory
    TIEImageLimits limits;
    limits.MaxPixels = int64_t(1) << 22;
    SetIEImageLimits(limits);
    return true;
  }();
  (void)once;
  {
    TIEMemoryStream probe(data, size);
    IsAVIStream(probe);
    probe.SetPosition(0);
    IsVideoContainerStream(probe);
  }
  auto stream = std::make_unique<TIEMemoryStream>(data, size);
  TIEStream& s = *stream;
  std::atomic<bool> aborted = false;
  TProgressRec progress;
  progress.Aborting = &aborted;
  auto reader = TIEVideoReader::Open(s, std::move(stream), progress);
  if (!reader) return 0;
  const int n = reader->Count();
  for (int i = 0; i < n && i < 8; ++i) {
    TIEBitmap bmp;
    TIOParamsVals params;
    std::atomic<bool> frameAborted = false;
    TProgressRec pr;
    pr.Aborting = &frameAborted;
    reader->Read(i, bmp, params, pr);
    reader->DelayMsOf(i);
    reader->StartOf(i);
  }
  if (n > 1) {
    TIEBitmap bmp;
    TIOParamsVals params;
    std::atomic<bool> frameAborted = false;
    TProgressRec pr;
    pr.Aborting = &frameAborted;
    reader->Read(n / 2, bmp, params, pr);
    reader->Read(0, bmp, params, pr);
  }
  return 0;
}
