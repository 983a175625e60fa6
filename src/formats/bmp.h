// SPDX-License-Identifier: GPL-3.0-or-later
// Windows and OS/2 device-independent bitmaps: files (.bmp, .dib, .rle) and the
// packed form without a file header that icons and cursors embed.
#pragma once

#include <cstdint>
#include <vector>

#include "image/bitmap.h"
#include "image/ie_types.h"
#include "image/params.h"
#include "image/stream.h"

namespace tavrelo {

// Reads one bitmap from the stream's position. streamSize: bytes that belong to
// the image (0 or less: unknown, the file header's size is used). noFileHeader:
// the stream starts with the info header (packed bitmap). paramsOnly: fill the
// record, leave the bitmap alone. Bad data sets progress.Abort(). An alpha mask of
// 16- and 32-bit bit-field files (in a header of 56 bytes or more, or behind a
// 40-byte one with compression 6) fills alphaMask when given (255 opaque).
void BMPReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                   int64_t streamSize, bool noFileHeader, bool paramsOnly, TIEMask* alphaMask = nullptr);

// Writes the bitmap as a BMP file at the stream's position (1, 4, 8 or 24 bits,
// as the record's BitsPerSample/SamplesPerPixel, BMP_HeaderKind and BMP_RLE say).
void BMPWriteStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

// Uniform codec shapes (see format_plugin.h).
void BMPCodecRead(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                  TIEMask* mask);
void BMPCodecWrite(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, TIEMask* mask);
bool BMPCodecProbe(TIEStream& stream);

// --- helpers shared with the other codecs of this layer ---

// Dots per inch from pixels per metre, rounded half to even; 0 gives the
// start-up default resolution.
int IEDpiFromPixelsPerMetre(int64_t ppm, bool vertical);
// Pixels per metre for a resolution in dots per inch, rounded half to even.
int32_t IEPixelsPerMetreFromDpi(int dpi);
// A channel of `bits` bits (1 to 32) as 8 bits: fewer bits are repeated to fill
// the byte (5-bit 31 is 255, 4-bit 15 is 255), more keep their top 8.
uint8_t IEExpandChannel(uint32_t value, int bits);

// Builds a 1-bit copy of src for a two-colour file: an ie1bw source is copied
// as it is (palette black, white). A source with exactly two colours keeps them,
// the darker (by 21 R + 71 G + 8 B) as entry 0; anything else goes through the
// bitmap's own 1-bit conversion with the palette black, white.
void IEMakeTwoColourBitmap(TIEBitmap& src, TIEBitmap& dst, TIEColorTriple palette[2]);

}  // namespace tavrelo
