// SPDX-License-Identifier: GPL-3.0-or-later
// Windows icons (.ico) and cursors (.cur): a directory of images, each a packed
// device-independent bitmap (colour rows and a 1-bit AND mask) or an embedded
// PNG; icons are written holding several sizes of one picture.
#pragma once

#include "formats/format_plugin.h"

namespace tavrelo {

// Reads image ICO_IconIndex of an icon from the stream's position (the file's
// start) and fills ICO_EntrySizes / ICO_EntryBits from the directory. A file
// that starts with "BM" is a bitmap file under an icon's name and is read as
// one. mask: receives the transparency (AND mask, alpha bytes of 32-bit images,
// a PNG's alpha); null when the caller wants none. An index outside the file
// reads nothing and is no failure.
void ICOReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                   bool paramsOnly, TIEMask* mask);
// The same for image CUR_CursorIndex of a cursor; stores the hot spot.
void CURReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                   bool paramsOnly, TIEMask* mask);

// Writes an icon with one image per non-zero pair of ICO_EntrySizes (up to the
// last one), each the bitmap resampled to that size, at the bit count of
// ICO_EntryBits. Transparency comes from mask when given, else the bitmap's
// alpha plane.
void ICOWriteStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                    TIEMask* mask);

// Image count of the header; the stream position is restored. 0 when the
// header cannot be read.
int ICOCountImages(TIEStream& stream);

// Content test shared by icons and cursors: reserved word 0, type 1 or 2, at
// least one image, and a directory whose entries all point behind themselves.
bool ICOProbe(TIEStream& stream);

const TIEFormatDescriptor& ICOFormat();
const TIEFormatDescriptor& CURFormat();

}  // namespace tavrelo
