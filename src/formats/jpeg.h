// SPDX-License-Identifier: GPL-3.0-or-later
// JPEG through libjpeg (6b interface) with our own error manager and stream
// source and destination managers.
#pragma once

#include <cstdint>

#include "image/bitmap.h"
#include "image/ie_types.h"
#include "image/params.h"
#include "image/stream.h"

namespace tavrelo {

// Looks for 0xFF 0xD8 0xFF starting at one of the first 100 positions from the
// stream's position; returns the position found or -1. The position is restored.
int64_t JPEGSignature(TIEStream& stream);

// Reads a JPEG into a 24-bit bitmap. tables: an optional tables-only datastream
// read before the image (TIFF keeps one). plainRGB: deliver the stored
// components without colour conversion. Failure sets progress.Abort(); the
// parameters read so far stay.
void ReadJPEGStream(TIEStream& stream, TIEStream* tables, TIEBitmap& bitmap, bool plainRGB, bool paramsOnly,
                    TProgressRec& progress, TIOParamsVals& params);

// Writes the bitmap (ie24bgr) as JPEG with the record's JPEG_ fields.
void WriteJPEGStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

// CMYK samples (inverted: 255 is no ink, as Adobe files store them) to blue,
// green, red and back, for n pixels.
void IECMYKInvertedToBGR(const uint8_t* cmyk, uint8_t* bgr, int n);
void IEBGRToCMYKInverted(const uint8_t* bgr, uint8_t* cmyk, int n);

// Uniform codec shapes (see format_plugin.h).
void JPEGCodecRead(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                   TIEMask* mask);
void JPEGCodecWrite(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, TIEMask* mask);
bool JPEGCodecProbe(TIEStream& stream);

}  // namespace tavrelo
