// SPDX-License-Identifier: GPL-3.0-or-later
// Truevision Targa (TGA) pictures: colour-mapped, true-colour and grey, plain or
// run-length coded, in either row order, with the version 2 extension area
// (author, job, date, key colour, pixel aspect, gamma) when the file has the
// footer that points to it.
#pragma once

#include "formats/format_plugin.h"

namespace tavrelo {

// Reads one picture from the stream's position; the footer is looked for at the
// stream's end. alphaMask: filled for 32-bit pictures (and grey pictures with
// alpha) whose header gives 8 attribute bits; null when the caller wants none.
void TGAReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                   TIEMask* alphaMask, bool paramsOnly);

// Writes 1 bit (BitsPerSample 1), 4 or 8 bits with a palette (BitsPerSample 4 or
// 8, SamplesPerPixel 1; 8 bits as grey levels when TGA_Grey is set), or 24 bits,
// 32 when an alpha mask with some transparency is given. TGA_RLE codes 8- and
// 24-bit rows; the extension area and the footer always follow the pixels.
void TGAWriteStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                    TIEMask* alphaMask);

// Targa has no signature: true when the 18-byte header holds values a Targa
// header can hold and the stream is long enough for its ID and colour map.
bool TGAProbe(TIEStream& stream);

const TIEFormatDescriptor& TGAFormat();

}  // namespace tavrelo
