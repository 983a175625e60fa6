// SPDX-License-Identifier: GPL-3.0-or-later
// PC Paintbrush (PCX) pictures: 1-bit, 16-colour (4 bits, or 1 bit in 2 to 4
// planes), 256-colour and 24-bit, run-length coded or plain.
#pragma once

#include "formats/format_plugin.h"

namespace tavrelo {

// Reads one picture from the stream's position. streamSize: bytes of the picture
// from there (the 256-colour palette is its last 768 bytes); 0 or less: up to
// the end of the stream.
void PCXReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                   int64_t streamSize, bool paramsOnly);

// Writes 1 bit (BitsPerSample x SamplesPerPixel = 1), 4 bits, 8 bits or 24 bits
// (anything else), run-length coded when PCX_RLE is set.
void PCXWriteStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

// True for a PCX header (more than 128 bytes) or the 4-byte "PCX" stream header.
bool PCXProbe(TIEStream& stream);

const TIEFormatDescriptor& PCXFormat();

}  // namespace tavrelo
