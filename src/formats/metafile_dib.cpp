// SPDX-License-Identifier: GPL-3.0-or-later
// The bitmaps metafile records carry (DIBs), decoded through the BMP reader.
#include <atomic>

#include "formats/bmp.h"
#include "formats/metafile_player.h"
#include "image/bitmap.h"
#include "image/params.h"
#include "image/stream.h"

namespace tavrelo::metafile {

// Accepts a core header (12 bytes) or an info header (16, 64, or 40 and more). It repacks header,
// colour table and bits into one packed DIB and decodes that with BMPReadStream. The result is
// converted to a QImage.
bool Player::Dib(const uint8_t* info, size_t infoLen, const uint8_t* bits, size_t bitsLen, QImage& out, bool keepAlpha,
                 bool* bottomUp, int64_t maxPixels) {
  if (infoLen < 12) return false;
  const uint32_t hs = GetLE32(info);
  // The header size must fit inside the info block, so every field read below lies within infoLen.
  if (hs < 12 || hs > infoLen) return false;
  int64_t w, h;
  int bitCount, compression = 0;
  uint32_t used = 0;
  if (hs == 12) {
    w = GetLE16(info + 4);
    // In the core header the width is unsigned 16-bit and the height signed 16-bit. A negative
    // height means top-down rows, as with the 32-bit fields below.
    h = int16_t(GetLE16(info + 6));
    bitCount = GetLE16(info + 10);
  } else {
    if (hs < 40 && hs != 16 && hs != 64) return false;
    if (infoLen < 20) return false;
    w = int32_t(GetLE32(info + 4));
    h = int32_t(GetLE32(info + 8));
    bitCount = GetLE16(info + 14);
    // Compression and the used-colour count are read only when the header is long enough to hold
    // them; otherwise they stay 0.
    compression = hs >= 20 ? int(GetLE32(info + 16)) : 0;
    used = hs >= 36 ? GetLE32(info + 32) : 0;
  }
  const bool topDown = h < 0;
  if (bottomUp) *bottomUp = !topDown;
  h = std::llabs(h);
  // maxPixels limits one bitmap, and such a bitmap is merely skipped. dibPixels_ adds up every
  // bitmap of the drawing, and passing kMaxDrawingDibPixels fails the whole drawing.
  if (w <= 0 || h <= 0 || w * h > maxPixels) return false;
  dibPixels_ += w * h;
  if (dibPixels_ > kMaxDrawingDibPixels) {
    Fail("the bitmaps come to more than " + std::to_string(kMaxDrawingDibPixels) + " pixels");
    return false;
  }
  // Lay the DIB out packed: header, colour table (and masks), bits.
  int64_t colours = used > 256 ? 0 : used;
  if (colours == 0 && bitCount <= 8) colours = int64_t(1) << bitCount;
  int64_t table = colours * (hs == 12 ? 3 : 4);
  // Compression 3 with a 40-byte header carries three 4-byte colour masks after the table.
  if (compression == 3 && hs == 40) table += 12;
  const size_t head = size_t(hs + table);
  if (!bits) {  // packed: the bits follow the colour table in the same block
    bits = info + std::min(head, infoLen);
    bitsLen = infoLen > head ? infoLen - head : 0;
  }
  // The buffer is zero-filled, so a header or table shorter than its computed size reads as zeros.
  std::vector<uint8_t> packed(head + bitsLen, 0);
  std::memcpy(packed.data(), info, std::min(infoLen, head));
  if (bitsLen) std::memcpy(packed.data() + head, bits, bitsLen);
  TIEMemoryStream ms(std::move(packed));
  TIEBitmap bmp;
  TIOParamsVals params;
  // Decoding reports to a private progress record. The result counts only if pixels came out and
  // its local abort flag is still clear.
  std::atomic<bool> aborted = false;
  TProgressRec pr;
  pr.Aborting = &aborted;
  BMPReadStream(ms, bmp, params, pr, ms.Size(), true, false);
  if (aborted || !bmp.HasPixels()) return false;
  const int bw = bmp.Width(), bh = bmp.Height();
  QImage img(bw, bh, keepAlpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
  if (img.isNull()) return false;
  QRgb c0 = qRgb(0, 0, 0), c1 = qRgb(255, 255, 255);
  // A 1-bit image keeps its first two palette colours; without a palette they default to black and
  // white.
  if (bmp.PixelType() == ie1bw && params.FilePaletteCount >= 2) {
    const TIEColorTriple a = params.FilePalette[0], b = params.FilePalette[1];
    c0 = qRgb(a.r, a.g, a.b);
    c1 = qRgb(b.r, b.g, b.b);
  }
  if (bmp.PixelType() != ie1bw && bmp.PixelType() != ie24bgr) bmp.SetPixelType(ie24bgr);
  for (int y = 0; y < bh; ++y) {
    const uint8_t* row = bmp.RowPointer(y);
    QRgb* o = reinterpret_cast<QRgb*>(img.scanLine(y));
    if (bmp.PixelType() == ie1bw) {
      // 1-bit rows hold the leftmost pixel in the highest bit of each byte.
      for (int x = 0; x < bw; ++x) o[x] = ((row[x >> 3] >> (7 - (x & 7))) & 1) ? c1 : c0;
    } else {
      for (int x = 0; x < bw; ++x) o[x] = qRgb(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
    }
  }
  // Alpha is taken from the raw bits only for uncompressed 32-bit data with enough bytes. Rows
  // count from the bottom unless the DIB is top-down. Each colour channel is clamped to alpha,
  // which keeps the premultiplied format valid.
  if (keepAlpha && bitCount == 32 && compression == 0 && bitsLen >= size_t(w) * size_t(h) * 4) {
    for (int y = 0; y < bh; ++y) {
      const uint8_t* srow = bits + size_t(topDown ? y : bh - 1 - y) * size_t(w) * 4;
      QRgb* o = reinterpret_cast<QRgb*>(img.scanLine(y));
      for (int x = 0; x < bw; ++x) {
        const int a = srow[4 * x + 3];
        o[x] = qRgba(std::min(qRed(o[x]), a), std::min(qGreen(o[x]), a), std::min(qBlue(o[x]), a), a);
      }
    }
  }
  out = img;
  return true;
}

// Pattern sizes add up over the whole drawing. Past kMaxPatternPixelsInAll the image is emptied
// and false is returned, so the caller falls back.
bool Player::KeepPattern(QImage& img) {
  if (img.isNull()) return false;
  patternPixels_ += int64_t(img.width()) * img.height();
  if (patternPixels_ <= kMaxPatternPixelsInAll) return true;
  img = QImage();
  return false;
}

}  // namespace tavrelo::metafile
