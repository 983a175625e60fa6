// The codecs of every format in one uniform shape, so the I/O component can
// dispatch by format code. Each format unit provides an adapter from its own
// reader/writer signature to these shapes and registers it in codec_table.cpp.
// An entry whose function is null means "this format cannot be read/written":
// the I/O component then answers with AbortFlag set.
#pragma once

#include "image/bitmap.h"
#include "image/ie_types.h"
#include "image/params.h"
#include "image/stream.h"

namespace tavrelo {

// Reads one image (page, frame, icon image as the record's index fields say) from
// the stream's position. paramsOnly: fill the record only. mask: where the format
// has transparency, the reader fills it (may be null when the caller wants none).
// Bad data: set progress.Abort() and return; never raise for bad data.
using TCodecReadFn = void (*)(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params,
                              TProgressRec& progress, bool paramsOnly, TIEMask* mask);
// Writes the bitmap at the stream's position; mask is the alpha plane for formats
// that store transparency (PNG, Targa), else null.
using TCodecWriteFn = void (*)(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params,
                               TProgressRec& progress, TIEMask* mask);
// Content test: true when the stream (read from its position, which the caller
// restores) holds this format.
using TCodecProbeFn = bool (*)(TIEStream& stream);

struct TFormatCodec {
  TCodecReadFn Read = nullptr;
  TCodecWriteFn Write = nullptr;
  TCodecProbeFn Probe = nullptr;
};

// Format codes: 1 TIFF, 2 GIF, 3 JPEG, 4 PCX, 5 BMP, 6 ICO, 7 CUR, 8 PNG, 9 WMF,
// 10 EMF, 11 Targa, 12 PBM/PGM/PPM, 13 JPEG 2000 file, 14 JPEG 2000 code stream,
// 15 AVI, 16 WBMP, 17 PostScript, 18 PDF. Unknown codes give an empty entry.
const TFormatCodec& CodecFor(int formatCode);

}  // namespace tavrelo
