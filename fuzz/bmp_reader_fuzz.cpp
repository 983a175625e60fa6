// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes to the BMP reader, as a file and as a packed bitmap.
#include <cstddef>
#include <cstdint>

#include "formats/bmp.h"
#include "image/settings.h"

using namespace tavrelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    GlobalFileThreshold = int64_t(1) << 40;  // keep pixels in memory
    return true;
  }();
  (void)once;
  for (int variant = 0; variant < 3; ++variant) {
    TIEMemoryStream stream(data, size);
    TIEBitmap bmp;
    TIOParamsVals params;
    params.NativePixelFormat = variant == 1;
    std::atomic<bool> aborted = false;
    TProgressRec progress;
    progress.Aborting = &aborted;
    BMPReadStream(stream, bmp, params, progress, 0, variant == 2, false);
  }
  return 0;
}
