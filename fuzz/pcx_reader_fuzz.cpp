// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes to the PCX content test and reader, whole and
// parameters only.
#include "formats/pcx.h"
#include "reader_fuzz.h"

using namespace tavrelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool paramsOnly : {false, true})
    FuzzRead(data, size, [&](TIEStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
      PCXProbe(s);
      s.SetPosition(0);
      PCXReadStream(s, b, p, pr, 0, paramsOnly);
    });
  return 0;
}
