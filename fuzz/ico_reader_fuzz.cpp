// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes to the icon and cursor readers: the content test, the
// count, the single-image reads (with and without a mask, parameters only), the
// many-image reader over every image, and the icon writer over what was read.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "formats/ico.h"
#include "reader_fuzz.h"

using namespace tavrelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzKeepSmall();
  {
    TIEMemoryStream stream(data, size);
    ICOProbe(stream);
    stream.SetPosition(0);
    ICOCountImages(stream);
  }
  for (int variant = 0; variant < 4; ++variant) {
    TIEMemoryStream stream(data, size);
    TIEBitmap bmp;
    TIEMask mask;
    TIOParamsVals params;
    params.ICO_IconIndex = params.CUR_CursorIndex = variant & 1;
    std::atomic<bool> aborted = false;
    TProgressRec progress;
    progress.Aborting = &aborted;
    const TIEFormatDescriptor& f = variant < 2 ? ICOFormat() : CURFormat();
    f.Read(stream, bmp, params, progress, variant == 3, variant == 1 ? nullptr : &mask);
  }
  for (const TIEFormatDescriptor* f : {&ICOFormat(), &CURFormat()}) {
    TIOParamsVals settings;
    std::atomic<bool> aborted = false;
    TProgressRec progress;
    progress.Aborting = &aborted;
    auto seq = f->OpenSequence(std::make_unique<TIEMemoryStream>(data, size), "", settings, progress);
    if (!seq) continue;
    const int n = seq->Count();
    for (int i = 0; i < n && i < 8; ++i) {
      TIEBitmap bmp;
      TIOParamsVals params;
      std::atomic<bool> a = false;
      TProgressRec p;
      p.Aborting = &a;
      TIEFrameInfo info;
      if (!seq->Read(i, bmp, params, p, &info) || f != &ICOFormat()) continue;
      // Small pictures go back out as a 1-bit and a 4-bit image of other sizes.
      if (int64_t(bmp.Width()) * bmp.Height() > 64 * 64) continue;
      TIOParamsVals out;
      out.ICO_EntrySizes[0] = {bmp.Width() % 7 + 1, bmp.Height() % 5 + 1};
      out.ICO_EntryBits[0] = 1;
      out.ICO_EntrySizes[1] = {9, 3};
      out.ICO_EntryBits[1] = 4;
      TIEMemoryStream written;
      std::atomic<bool> wa = false;
      TProgressRec wp;
      wp.Aborting = &wa;
      ICOWriteStream(written, bmp, out, wp, nullptr);
    }
  }
  return 0;
}
