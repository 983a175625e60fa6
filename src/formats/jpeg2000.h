// SPDX-License-Identifier: GPL-3.0-or-later
// JPEG 2000 (JP2 files and raw code streams) through OpenJPEG, over our own
// streams: the library reads and writes through callbacks, never through files.
#pragma once

#include "image/bitmap.h"
#include "image/ie_types.h"
#include "image/params.h"
#include "image/stream.h"

namespace tavrelo {

// Content tests; both read from the stream's position and put it back.
// JP2: the 12-byte signature box. Code stream: SOC followed by SIZ.
bool IsJP2Stream(TIEStream& stream);
bool IsJ2KStream(TIEStream& stream);

// Reads either kind (told apart by the signatures above) into an ie24bgr bitmap,
// or ie1bw for a 1-bit grey image. Fills PixelWidth, PixelHeight, BitsPerSample
// (precision of the first colour component), SamplesPerPixel (1 grey, 3 colour),
// the default resolution, and frees FilePalette. An opacity component (named by
// the JP2 channel definition, or the one beyond grey or RGB) fills `mask` when
// given (255 opaque). Failure: progress.Fail with the library's message as the
// detail; the bitmap is left alone.
void ReadJ2KStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                   TIEMask* mask = nullptr);

enum class TJ2KContainer { JP2, CodeStream };

// Writes the bitmap (ie24bgr or ie1bw) with J2K_ColorModel, J2K_CompressionRate
// (fraction of the uncompressed size; 1 or more is lossless) and
// J2K_Progression (0 LRCP, 1 RLCP, else the encoder's default) at BitsPerSample.
void WriteJ2KStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TJ2KContainer container,
                    TProgressRec& progress);

// Uniform codec shapes (see format_plugin.h).
void J2KCodecRead(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                  TIEMask* mask);
void JP2CodecWrite(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, TIEMask* mask);
void J2KCodecWrite(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, TIEMask* mask);

}  // namespace tavrelo
