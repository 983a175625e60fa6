// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes to the WBMP reader, whole and parameters only.
#include "formats/wbmp.h"
#include "reader_fuzz.h"

using namespace tavrelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool paramsOnly : {false, true})
    FuzzRead(data, size, [&](TIEStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
      WBMPReadStream(s, b, p, pr, paramsOnly);
    });
  return 0;
}
