// SPDX-License-Identifier: GPL-3.0-or-later
// PNG through libpng with our own stream callbacks.
#pragma once

#include "image/bitmap.h"
#include "image/ie_types.h"
#include "image/params.h"
#include "image/stream.h"

namespace tavrelo {

// Reads 8 bytes and compares the first four with the PNG signature; the stream
// is moved back by what was read.
bool IsPNGStream(TIEStream& stream);

// Reads a PNG from the stream's position. composite: blend the alpha channel
// over the file's bKGD colour (stored into PNG_BackColour) or over
// PNG_BackColour, instead of returning it. alphaMask: receives the alpha channel
// (255 where opaque) when not compositing; may be null. Failure sets progress.Abort().
void ReadPNGStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool composite, TIEMask* alphaMask,
                   bool paramsOnly, TProgressRec& progress);

// Writes the bitmap as PNG; alphaMask (optional, the bitmap's size) adds
// transparency.
void WritePNGStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEMask* alphaMask,
                    TProgressRec& progress);

// Uniform codec shapes (see format_plugin.h).
void PNGCodecRead(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                  TIEMask* mask);
void PNGCodecWrite(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, TIEMask* mask);
bool PNGCodecProbe(TIEStream& stream);

}  // namespace tavrelo
