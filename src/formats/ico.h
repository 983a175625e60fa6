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
void ICOReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                   TIEMask* mask);
// The same for image CUR_CursorIndex of a cursor; stores the hot spot.
void CURReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                   TIEMask* mask);

// Writes an icon with one image per non-zero pair of ICO_EntrySizes (up to the
// last one), each the bitmap scaled into that size with its aspect kept
// (centred on transparent padding where the aspects differ), at the bit count
// of ICO_EntryBits; 32-bit images of 256 pixels are stored as PNG. Transparency
// comes from mask when given, else the bitmap's alpha plane.
void ICOWriteStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, TIEMask* mask);

// An icon of several pictures (one Add each), 32-bit images. The sizes are the
// non-zero pairs of ICO_EntrySizes of `params`, each made from the picture that
// suits it (the one of that size, else the smallest larger one, else the
// largest); with none, every picture is an image of its own size.
std::unique_ptr<TIEImageSequenceWriter> ICOOpenWriter(TIEStream& stream, const TIOParamsVals& params);

// The size an icon image of a width x height picture takes: its own, or scaled
// to 256 on the longer side keeping the aspect.
void ICOFittingSize(int width, int height, int& w, int& h);

// Image count of the header; the stream position is restored. 0 when the
// header cannot be read.
int ICOCountImages(TIEStream& stream);

// Content test shared by icons and cursors: reserved word 0, type 1 or 2, at
// least one image, and a directory whose entries all point behind themselves.
bool ICOProbe(TIEStream& stream);

const TIEFormatDescriptor& ICOFormat();
const TIEFormatDescriptor& CURFormat();

}  // namespace tavrelo
