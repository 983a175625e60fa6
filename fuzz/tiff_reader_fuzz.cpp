// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes to the TIFF reader (every page, with and without the
// record's switches), the page sequence and the EXIF segment reader.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "formats/tiff.h"
#include "image/limits.h"
#include "image/settings.h"

using namespace tavrelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    GlobalFileThreshold = int64_t(1) << 40;  // keep pixels in memory
    TIEImageLimits limits;
    limits.MaxPixels = int64_t(1) << 22;  // most seeds fit; small enough to stay quick
    SetIEImageLimits(limits);
    TIFFFormat().Startup();
    return true;
  }();
  (void)once;
  for (int variant = 0; variant < 3; ++variant) {
    TIEMemoryStream stream(data, size);
    TIEBitmap bmp;
    TIOParamsVals params;
    params.NativePixelFormat = variant == 1;
    params.TIFF_AutoOrient = variant == 2;
    params.TIFF_PageIndex = variant;
    TIEMask mask;
    std::atomic<bool> aborted = false;
    TProgressRec progress;
    progress.Aborting = &aborted;
    TIFFFormat().Read(stream, bmp, params, progress, false, variant == 1 ? nullptr : &mask);
  }
  {
    TIOParamsVals params;
    std::atomic<bool> aborted = false;
    TProgressRec progress;
    progress.Aborting = &aborted;
    auto seq = TIFFFormat().OpenSequence(std::make_unique<TIEMemoryStream>(data, size), "", params, progress);
    if (seq) {
      const int n = seq->Count();
      for (int i = 0; i < n && i < 4; ++i) {
        TIEBitmap bmp;
        std::atomic<bool> pageAborted = false;
        TProgressRec pr;
        pr.Aborting = &pageAborted;
        seq->Read(i, bmp, params, pr, nullptr);
      }
    }
  }
  std::vector<uint8_t> exif = {'E', 'x', 'i', 'f', 0, 0};
  exif.insert(exif.end(), data, data + size);
  TIOParamsVals params;
  params.ReadExifSegment(exif.data(), int64_t(exif.size()));
  return 0;
}
