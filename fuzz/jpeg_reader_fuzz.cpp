// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes to the JPEG reader: parameters only, the whole picture
// in colour, and the stored components as they are at an eighth of the size.
#include "formats/jpeg.h"
#include "image/limits.h"
#include "reader_fuzz.h"

using namespace tavrelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool limited = [] {
    TIEImageLimits limits;
    limits.MaxPixels = int64_t(1) << 24;
    SetIEImageLimits(limits);
    return true;
  }();
  (void)limited;
  for (int variant = 0; variant < 3; ++variant)
    FuzzRead(data, size, [variant](TIEStream& s, TIEBitmap& bmp, TIOParamsVals& params, TProgressRec& pr) {
      if (variant == 2) params.JPEG_ScaleChoice = 4;
      ReadJPEGStream(s, nullptr, bmp, variant == 2, variant == 0, pr, params);
    });
  return 0;
}
