// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes to the JPEG 2000 adapter: both content tests, the
// header-only read, the full read, and the writer over small pictures it read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/jpeg2000.h"
#include "image/limits.h"
#include "image/settings.h"

using namespace tavrelo;

namespace {

void Read(TIEStream& stream, TIEBitmap& bmp, TIOParamsVals& params, bool paramsOnly) {
  std::atomic<bool> aborted = false;
  TProgressRec progress;
  progress.Aborting = &aborted;
  ReadJ2KStream(stream, bmp, params, progress, paramsOnly);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    GlobalFileThreshold = int64_t(1) << 40;  // keep pixels in memory
    TIEImageLimits limits;
    limits.MaxPixels = int64_t(1) << 22;  // the library's working memory stays in the fuzzer's bounds
    SetIEImageLimits(limits);
    return true;
  }();
  (void)once;
  {
    TIEMemoryStream stream(data, size);
    IsJP2Stream(stream);
    IsJ2KStream(stream);
    TIEBitmap bmp;
    TIOParamsVals params;
    Read(stream, bmp, params, true);
  }
  TIEMemoryStream stream(data, size);
  TIEBitmap bmp;
  TIOParamsVals params;
  Read(stream, bmp, params, false);
  if (!bmp.HasPixels() || int64_t(bmp.Width()) * bmp.Height() > 48 * 48) return 0;

  // Small pictures go back out: lossy JP2 in YCbCr and lossless grey code stream.
  for (int variant = 0; variant < 2; ++variant) {
    TIOParamsVals out;
    out.J2K_ColorModel = uint8_t(variant == 0 ? 2 : 0);
    out.J2K_CompressionRate = variant == 0 ? 0.2 : 1.0;
    out.J2K_Progression = uint8_t(variant);
    out.BitsPerSample = variant == 0 ? 8 : int(data[size - 1] % 16) + 1;
    TIEMemoryStream written;
    std::atomic<bool> aborted = false;
    TProgressRec progress;
    progress.Aborting = &aborted;
    WriteJ2KStream(written, bmp, out, variant == 0 ? TJ2KContainer::JP2 : TJ2KContainer::CodeStream, progress);
    if (aborted) __builtin_trap();  // the writer takes every picture the reader makes
  }
  return 0;
}
