// SPDX-License-Identifier: GPL-3.0-or-later
// Portable bitmap, graymap and pixmap files (PBM, PGM, PPM): plain (P1-P3) and
// raw (P4-P6), 8 and 16 bits per sample on reading; raw P4, P5 and P6 on writing.
#pragma once

#include "formats/format_plugin.h"

namespace tavrelo {

// Reads one image from the stream's position. Header comments go to
// PXM_CommentLines (without their "#").
void PXMReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                   bool paramsOnly);

// Writes P4 (1-bit bitmaps, or BitsPerSample = SamplesPerPixel = 1), P5
// (BitsPerSample 8, SamplesPerPixel 1) or P6, with PXM_CommentLines in the header.
void PXMWriteStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

// True when the stream starts with a complete P1-P6 header.
bool PXMProbe(TIEStream& stream);

const TIEFormatDescriptor& PXMFormat();

}  // namespace tavrelo
