// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes to the JPEG reader: parameters only, the whole picture
// in colour, and the stored components as they are at an eighth of the size.
#include <cstddef>
#include <cstdint>

#include "formats/jpeg.h"
#include "image/limits.h"
#include "image/settings.h"

using namespace tavrelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    GlobalFileThreshold = int64_t(1) << 40;  // keep pixels in memory
    TIEImageLimits limits;
    limits.MaxPixels = int64_t(1) << 24;
    SetIEImageLimits(limits);
    return true;
  }();
  (void)once;
  for (int variant = 0; variant < 3; ++variant) {
    TIEMemoryStream stream(data, size);
    TIEBitmap bmp;
    TIOParamsVals params;
    if (variant == 2) params.JPEG_ScaleChoice = 4;
    std::atomic<bool> aborted = false;
    TProgressRec progress;
    progress.Aborting = &aborted;
    ReadJPEGStream(stream, nullptr, bmp, variant == 2, variant == 0, progress, params);
  }
  return 0;
}
