#include "formats/codec_table.h"

// Each format's adapter header is included here as the format lands.
#include "formats/bmp.h"
#include "formats/jpeg.h"
#include "formats/png.h"

namespace tavrelo {

const TFormatCodec& CodecFor(int formatCode) {
  static const TFormatCodec kNone{};
  static const TFormatCodec kTable[19] = {
      /* 0 none   */ {},
      /* 1 TIFF   */ {},
      /* 2 GIF    */ {},  // GIF is dispatched by the I/O component itself
      /* 3 JPEG   */ {JPEGCodecRead, JPEGCodecWrite, JPEGCodecProbe},
      /* 4 PCX    */ {},
      /* 5 BMP    */ {BMPCodecRead, BMPCodecWrite, BMPCodecProbe},
      /* 6 ICO    */ {},
      /* 7 CUR    */ {},
      /* 8 PNG    */ {PNGCodecRead, PNGCodecWrite, PNGCodecProbe},
      /* 9 WMF    */ {},
      /* 10 EMF   */ {},
      /* 11 TGA   */ {},
      /* 12 PXM   */ {},
      /* 13 JP2   */ {},
      /* 14 J2K   */ {},
      /* 15 AVI   */ {},
      /* 16 WBMP  */ {},
      /* 17 PS    */ {},
      /* 18 PDF   */ {},
  };
  if (formatCode < 0 || formatCode > 18) return kNone;
  return kTable[formatCode];
}

}  // namespace tavrelo
