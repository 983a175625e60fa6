// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes to the Targa content test and reader: with an alpha
// mask, without one, and parameters only.
#include "formats/tga.h"
#include "reader_fuzz.h"

using namespace tavrelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int variant = 0; variant < 3; ++variant)
    FuzzRead(data, size, [&](TIEStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
      TIEMask mask;
      TGAProbe(s);
      s.SetPosition(0);
      TGAReadStream(s, b, p, pr, variant == 1 ? nullptr : &mask, variant == 2);
    });
  return 0;
}
