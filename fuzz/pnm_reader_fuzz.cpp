// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes to the PBM/PGM/PPM content test and reader, whole and
// parameters only.
#include "formats/pnm.h"
#include "reader_fuzz.h"

using namespace tavrelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool paramsOnly : {false, true})
    FuzzRead(data, size, [&](TIEStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
      PXMProbe(s);
      s.SetPosition(0);
      PXMReadStream(s, b, p, pr, paramsOnly);
    });
  return 0;
}
