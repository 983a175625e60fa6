// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes to the WebP and animated PNG readers: the content
// tests, the one-image reads (with and without a mask, parameters only) and
// the many-image readers over their first frames, in order and back again.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "formats/format_list.h"
#include "image/mask.h"
#include "reader_fuzz.h"

using namespace tavrelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzKeepSmall();
  for (const int code : {ioWebP, ioAPNG}) {
    const TIEFormatDescriptor* f = IEBuiltinFormat(code);
    {
      TIEMemoryStream stream(data, size);
      f->Probe(stream);
    }
    for (int variant = 0; variant < 3; ++variant) {
      TIEMemoryStream stream(data, size);
      TIEBitmap bmp;
      TIEMask mask;
      TIOParamsVals params;
      std::atomic<bool> aborted = false;
      TProgressRec progress;
      progress.Aborting = &aborted;
      f->Read(stream, bmp, params, progress, variant == 2, variant == 1 ? nullptr : &mask);
    }
    TIOParamsVals settings;
    std::atomic<bool> aborted = false;
    TProgressRec progress;
    progress.Aborting = &aborted;
    auto seq = f->OpenSequence(std::make_unique<TIEMemoryStream>(data, size), "", settings, progress);
    if (!seq) continue;
    const int n = seq->Count();
    for (const int i : {0, 1, 2, 3, 1, 0, n - 1}) {
      TIEBitmap bmp;
      TIOParamsVals params;
      std::atomic<bool> a = false;
      TProgressRec p;
      p.Aborting = &a;
      TIEFrameInfo info;
      seq->Layout(i, info);
      seq->Read(i, bmp, params, p, &info);
    }
    seq->EarlyEnd();
  }
  return 0;
}
