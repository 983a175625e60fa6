// SPDX-License-Identifier: GPL-3.0-or-later
// Wireless bitmaps (WBMP, type 0): one bit per pixel, 1 = white, rows padded to
// whole bytes, behind a header of multi-byte integers.
#pragma once

#include "formats/format_plugin.h"

namespace tavrelo {

// Reads one picture from the stream's position.
void WBMPReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                    bool paramsOnly);

// Writes the bitmap as 1 bit (a copy is converted when it has more). Pictures
// wider or taller than 255 pixels are cut (not scaled) to 255 on the longer
// side, the other side in proportion, keeping the top-left corner.
void WBMPWriteStream(TIEStream& stream, TIEBitmap& bitmap, TProgressRec& progress);

const TIEFormatDescriptor& WBMPFormat();

}  // namespace tavrelo
