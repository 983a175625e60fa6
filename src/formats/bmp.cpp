// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/bmp.h"
#include "formats/format_plugin.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "formats/write_fit.h"
#include "image/byte_order.h"
#include "image/limits.h"
#include "image/quantizer.h"
#include "image/settings.h"

namespace tavrelo {

namespace {

// Uncompressed rows are only decoded when every byte of them is in the stream;
// run-length data may cover this many pixels per byte at most (a solid picture
// compresses to about 120 pixels per byte), which keeps a tiny hostile file from
// asking for a gigantic bitmap.
constexpr int64_t kMaxRlePixelsPerByte = 1024;

// Succeeds at once when n is zero or negative, without touching the stream; otherwise only a read
// that returns exactly n bytes counts, so a short read at the end of the file is a failure.
bool ReadAll(TIEStream& s, void* buf, int64_t n) { return n <= 0 || s.Read(buf, n) == n; }

// Reports the share of rows done as a whole percent, e.g. row 50 of 200 gives 25; a height of 0
// reports nothing instead of dividing by zero.
void ReportRow(const TProgressRec& progress, int64_t k, int64_t height) {
  if (height > 0) progress.ReportPercent(int(k * 100 / height));
}

// Length of the first run of one-bits, counted from the lowest set bit.
int RunLength(uint32_t mask) {
  // A zero mask returns at once, because the loop below would shift zero forever. Example: 0x03E0
  // is shifted five times down to 0x1F, and then five one-bits are counted.
  if (mask == 0) return 0;
  while (!(mask & 1)) mask >>= 1;
  int n = 0;
  while (mask & 1) {
    ++n;
    mask >>= 1;
  }
  return n;
}

// One channel of a bit-field pixel: the bits under the mask, brought to 8 bits.
struct Channel {
  uint32_t mask = 0;
  int shift = 0, bits = 0;
  // shift counts the zero bits below the mask, and bits is the width of its run; e.g. 0x7C00 gives
  // shift 10 and bits 5. A zero mask leaves both at 0, so Of yields 0.
  explicit Channel(uint32_t m) : mask(m) {
    if (!m) return;
    while (!((m >> shift) & 1)) ++shift;
    bits = RunLength(m);
  }
  uint8_t Of(uint32_t p) const {
    // low keeps only the channel's own bits after the shift; for 32 bits the all-ones constant
    // stands in because shifting 1u by 32 is undefined.
    const uint32_t low = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    // Example: 16-bit pixel 0x7FFF with red mask 0x7C00 gives (p & mask) >> 10 = 31, which
    // IEExpandChannel turns into 255.
    return bits ? IEExpandChannel((p & mask) >> shift & low, bits) : 0;
  }
};

// What keeps us from decoding a BMP of this bit count and compression, or ""
// when we decode it. Rows of 16, 24 and 32 bits are read whatever the
// compression field says (0, bit fields, alpha bit fields), except where it
// names a coding of the rows (run lengths, JPEG, PNG).
std::string UnsupportedVariant(int bitCount, uint32_t compression, uint32_t headerSize) {
  // Compression 4 is read as 24-bit run lengths only with the 64-byte OS/2 header, and as an
  // embedded JPEG otherwise; both are refused with a readable reason.
  if (compression == 4) return headerSize == 64 ? "OS/2 BMP with 24-bit run lengths" : "BMP holding a JPEG picture";
  if (compression == 5) return "BMP holding a PNG picture";
  // Compression 6 is the alpha bit-field case named above; any value beyond it is unknown and
  // refused.
  if (compression > 6) return "BMP compression " + std::to_string(compression);
  switch (bitCount) {
    case 1:
    case 4:
    case 8:
      // For palette depths only plain rows, RLE8 with 8 bits and RLE4 with 4 bits pass.
      if (compression == 0 || (bitCount == 8 && compression == 1) || (bitCount == 4 && compression == 2)) return "";
      if (headerSize == 64 && compression == 3) return "OS/2 BMP with Huffman-coded rows";
      return std::to_string(bitCount) + "-bit BMP with compression " + std::to_string(compression);
    case 16:
    case 24:
    case 32:
      // Values 4 and 5 have already returned, so only the two run-length codes are refused here;
      // 0, 3 and 6 fall through to "".
      if (compression == 1 || compression == 2)
        return std::to_string(bitCount) + "-bit BMP with compression " + std::to_string(compression);
      return "";
    // Any other bit count, e.g. 0 or 2, is refused.
    default: return std::to_string(bitCount) + "-bit BMP";
  }
}

// Sink for decoded palette indices: writes indices (native) or the palette's
// colours (24-bit) into bitmap rows. Pixels the coder skipped stay black.
class IndexSink {
 public:
  // Holds references to the bitmap and to the params' palette vector, so both must outlive the
  // sink; the palette count is copied once, at construction.
  IndexSink(TIEBitmap& bmp, const TIOParamsVals& params, bool native)
      : bmp_(bmp), pal_(params.FilePalette), palCount_(params.FilePaletteCount), native_(native) {}

  // In native mode the bitmap is one byte per pixel, so the indices are copied as they are and the
  // set flags are ignored; skipped pixels are already 0 in the buffer. Otherwise each index is
  // expanded to three bytes in B, G, R order.
  void PutRow(int row, const uint8_t* idx, const uint8_t* set, int width) {
    uint8_t* d = bmp_.RowPointer(row);
    if (native_) {
      std::memcpy(d, idx, size_t(width));
      return;
    }
    for (int x = 0; x < width; ++x) {
      // Indices past the file's palette show black.
      TIEColorTriple c = set[x] && idx[x] < palCount_ ? pal_[idx[x]] : TIEColorTriple{};
      d[3 * x] = c.b;
      d[3 * x + 1] = c.g;
      d[3 * x + 2] = c.r;
    }
  }

 private:
  TIEBitmap& bmp_;
  const std::vector<TIEColorTriple>& pal_;
  int palCount_;
  bool native_;
};

// RLE4/RLE8 decoding from memory. Rows are assembled in a buffer and handed to
// the sink when the coder leaves them, since file-backed bitmaps keep only one
// row pointer valid at a time.
void DecodeRle(const std::vector<uint8_t>& data, bool rle4, int width, int height, bool topDown, IndexSink& sink,
               const TProgressRec& progress) {
  // row collects the current file row's indices; set marks which of them the coder actually wrote.
  std::vector<uint8_t> row(size_t(width), 0), set(size_t(width), 0);
  // k is the file row, counted in file order, and x is the column within it; x may run past width
  // after a delta.
  int64_t k = 0;
  int64_t x = 0;
  bool dirty = false;
  // File rows are stored bottom-up unless topDown; e.g. with height 10, file row 0 lands in bitmap
  // row 9.
  auto target = [&](int64_t fileRow) { return int(topDown ? fileRow : height - 1 - fileRow); };
  auto flush = [&]() {
    // Only rows the coder touched are handed on, and none past the last row; rows jumped over by a
    // delta are never written and keep the zeros the caller filled in.
    if (dirty && k < height) sink.PutRow(target(k), row.data(), set.data(), width);
    std::fill(row.begin(), row.end(), 0);
    std::fill(set.begin(), set.end(), 0);
    dirty = false;
  };
  // Pixels sent past the right edge are dropped: encoders pad odd widths with them.
  auto put = [&](uint8_t v) {
    if (x < width) {
      row[size_t(x)] = v;
      set[size_t(x)] = 1;
      ++x;
    }
    // dirty is set even for a dropped pixel, so a row that received only overflow pixels is still
    // flushed.
    dirty = true;
  };
  size_t p = 0;
  const size_t n = data.size();
  // Every code is two bytes; the loop ends when fewer than two remain, and the final flush below
  // still writes a partial row.
  while (p + 1 < n) {
    const uint8_t cnt = data[p], v = data[p + 1];
    p += 2;
    if (cnt > 0) {
      // An RLE4 run alternates the byte's high and low nibble: count 5 with 0x12 gives 1, 2, 1, 2,
      // 1.
      for (int i = 0; i < cnt; ++i) put(rle4 ? uint8_t((i & 1) ? (v & 15) : (v >> 4)) : v);
      continue;
    }
    if (v == 0) {  // end of line
      // End of line: the row is handed on and decoding moves to the next file row at column 0.
      // Reaching the height ends decoding, and progress and abort are checked once per row.
      flush();
      ++k;
      if (k >= height) return;
      x = 0;
      ReportRow(progress, k, height);
      if (progress.Aborted()) return;
    } else if (v == 1) {  // end of bitmap
      // End of bitmap leaves the loop so the final flush still writes the current row.
      break;
    } else if (v == 2) {  // delta
      // A delta needs two more bytes; without them decoding stops.
      if (p + 1 >= n) break;
      const int dx = data[p], dy = data[p + 1];
      p += 2;
      // A vertical move hands on the current row and skips dy rows. The column is not reset: x
      // keeps its value plus dx, and pixels landing past width are dropped by put.
      if (dy > 0) {
        flush();
        k += dy;
        if (k >= height) return;
      }
      x += dx;
    } else {  // absolute group
      // An absolute group holds v pixels; RLE4 packs two per byte, so v = 5 needs 3 bytes, padded
      // to 4 by the line below so the next code starts on an even byte.
      const size_t bytes = rle4 ? (size_t(v) + 1) / 2 : size_t(v);
      for (int i = 0; i < v; ++i) {
        const size_t at = p + (rle4 ? size_t(i / 2) : size_t(i));
        // On truncated data the group stops early; p still moves past n, which ends the outer
        // loop.
        if (at >= n) break;
        put(rle4 ? uint8_t((i & 1) ? (data[at] & 15) : (data[at] >> 4)) : data[at]);
      }
      p += bytes + (bytes & 1);
    }
  }
  // Writes whatever the last row holds when the data ends without an end-of-line code.
  flush();
}

// Same expansion as IndexSink's colour path, but with no skipped pixels: every index is looked up,
// and those past the palette show black.
void WriteRow24FromPalette(uint8_t* d, const uint8_t* idx, int width, const TIOParamsVals& params) {
  for (int x = 0; x < width; ++x) {
    TIEColorTriple c = idx[x] < params.FilePaletteCount ? params.FilePalette[idx[x]] : TIEColorTriple{};
    d[3 * x] = c.b;
    d[3 * x + 1] = c.g;
    d[3 * x + 2] = c.r;
  }
}

}  // namespace

// Pixels per metre / 100 gives pixels per centimetre, and times 2.54 gives dpi; e.g. 3780 becomes
// 96.01 and then 96. Anything that rounds to 0 (below 20 ppm in either sign) falls back to the
// default resolution of that axis.
int IEDpiFromPixelsPerMetre(int64_t ppm, bool vertical) {
  const int dpi = int(std::nearbyint(double(ppm) / 100.0 * 2.54));
  if (dpi == 0) return vertical ? DefaultResolutionY : DefaultResolutionX;
  return dpi;
}

// Inverse of the conversion above: 96 dpi gives 3779.53 and rounds to 3780.
int32_t IEPixelsPerMetreFromDpi(int dpi) { return int32_t(std::nearbyint(double(dpi) / 2.54 * 100.0)); }

// Expects value to fit in bits bits. Wider channels keep their top 8 bits; narrower ones repeat
// their bit pattern until at least 8 bits are filled and keep the top 8. Example: 5-bit 16 (10000)
// becomes 1000010000, shifted right by 2 to 132; 5-bit 31 gives 255.
uint8_t IEExpandChannel(uint32_t value, int bits) {
  if (bits <= 0) return 0;
  if (bits >= 8) return uint8_t(value >> (bits - 8));
  uint32_t out = 0;
  int filled = 0;
  while (filled < 8) {
    out = out << bits | value;
    filled += bits;
  }
  return uint8_t(out >> (filled - 8));
}

// Fills params from the headers, then decodes the pixels unless paramsOnly. Header faults and
// refused variants go through progress.Fail. A read that ends early in the pixel data calls
// progress.Abort and leaves the rows decoded so far in the bitmap.
void BMPReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                   int64_t streamSize, bool noFileHeader, bool paramsOnly, TIEMask* alphaMask) {
  // The pixel offset in the file header is relative to this position, so a bitmap starting inside
  // a larger stream is found.
  const int64_t start = stream.Position();
  uint8_t fh[14] = {};
  if (noFileHeader) {
    fh[0] = 'B';
    fh[1] = 'M';
    PutLE32(fh + 2, uint32_t(std::min<int64_t>(stream.Size(), 0xFFFFFFFF)));
  } else if (!ReadAll(stream, fh, 14)) {
    progress.Fail(TIEFailure::Truncated, "the file ends in its header");
    return;
  }
  // A streamSize below 1 counts as unknown and is replaced by the file size the header records,
  // when that is non-zero.
  if (streamSize < 1 && GetLE32(fh + 2) != 0) streamSize = GetLE32(fh + 2);
  if (GetLE16(fh) != 0x4D42) {
    progress.Fail(TIEFailure::BadHeader, "no BM signature");
    return;
  }
  // A pixel offset of 0 means no seek is done before the pixels (see the Seek further down).
  const uint32_t pixelOffset = GetLE32(fh + 10);

  // The header size is peeked and the stream stepped back, so the info header below is read from
  // its first byte.
  uint8_t hs[4];
  if (!ReadAll(stream, hs, 4)) {
    progress.Fail(TIEFailure::Truncated, "the file ends in its header");
    return;
  }
  stream.SeekRelative(-4);
  const uint32_t headerSize = GetLE32(hs);
  // Clears any palette left in params, so a truecolour file reports none.
  params.SetFilePalette(nullptr, 0);

  int64_t width = 0, height = 0;
  int bitCount = 0;
  uint32_t compression = 0, imageSize = 0;
  bool topDown = false;
  uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha

  // The 12-byte core header has 16-bit dimensions, no compression field and 3-byte palette
  // entries; BMP_HeaderKind 2 lets the writer produce this form again.
  if (headerSize == 12) {
    uint8_t h[12];
    if (!ReadAll(stream, h, 12)) {
      progress.Fail(TIEFailure::Truncated, "the file ends in its header");
      return;
    }
    params.BMP_HeaderKind = 2;
    width = GetLE16(h + 4);
    height = GetLE16(h + 6);
    bitCount = GetLE16(h + 10);
    params.SetResolutionX(DefaultResolutionX);
    params.SetResolutionY(DefaultResolutionY);
    if (bitCount <= 8) {
      // A full table of 1 << bitCount entries is always expected here, e.g. 16 entries (48 bytes)
      // for 4 bits.
      const int count = 1 << bitCount;
      std::vector<uint8_t> raw(size_t(count) * 3);
      if (!ReadAll(stream, raw.data(), int64_t(raw.size()))) {
        progress.Fail(TIEFailure::Truncated, "the file ends in its header");
        return;
      }
      std::vector<TIEColorTriple> pal(static_cast<size_t>(count));
      // Bytes are kept in file order, which the writer puts back as b, g, r.
      for (int i = 0; i < count; ++i) pal[size_t(i)] = {raw[3 * i], raw[3 * i + 1], raw[3 * i + 2]};
      params.SetFilePalette(pal.data(), count);
    }
  } else {
    // At most the first 64 bytes are kept, in a zeroed buffer, so fields beyond a shorter header,
    // such as the masks, read as 0.
    uint8_t h[64] = {};
    const int64_t take = std::min<int64_t>(headerSize, 64);
    if (!ReadAll(stream, h, take)) {
      progress.Fail(TIEFailure::Truncated, "the file ends in its header");
      return;
    }
    // The rest of a longer header is skipped only after checking that the stream holds it.
    if (headerSize > 64) {
      if (stream.Position() + int64_t(headerSize - 64) > stream.Size()) {
        progress.Fail(TIEFailure::Truncated, "the file ends in its header");
        return;
      }
      stream.SeekRelative(int64_t(headerSize) - 64);
    }
    // 1 marks the 40-byte header and 3 the 64-byte OS/2 one; any other size becomes 0, and the
    // writer writes 40 bytes for both 0 and 1.
    params.BMP_HeaderKind = headerSize == 40 ? 1 : headerSize == 64 ? 3 : 0;
    width = GetSignedLE32(h + 4);
    height = GetSignedLE32(h + 8);
    // A negative height marks rows stored top to bottom; only its size is kept.
    if (height < 0) {
      topDown = true;
      height = -height;
    }
    bitCount = GetLE16(h + 14);
    compression = GetLE32(h + 16);
    imageSize = GetLE32(h + 20);
    params.SetResolutionX(IEDpiFromPixelsPerMetre(GetSignedLE32(h + 24), false));
    params.SetResolutionY(IEDpiFromPixelsPerMetre(GetSignedLE32(h + 28), true));
    uint32_t colours = GetLE32(h + 32);
    // A count over 256 is ignored; a count of 0 at palette depths means a full table, e.g. 256
    // entries of 4 bytes for 8 bits.
    if (colours > 256) colours = 0;
    if (colours == 0 && bitCount <= 8) colours = 1u << bitCount;
    if (colours > 0) {
      std::vector<uint8_t> raw(size_t(colours) * 4);
      if (!ReadAll(stream, raw.data(), int64_t(raw.size()))) {
        progress.Fail(TIEFailure::Truncated, "the file ends in its header");
        return;
      }
      std::vector<TIEColorTriple> pal(colours);
      for (uint32_t i = 0; i < colours; ++i) pal[i] = {raw[4 * i], raw[4 * i + 1], raw[4 * i + 2]};
      params.SetFilePalette(pal.data(), int(colours));
    }
    if (compression == 3 || compression == 6) {
      // Headers of 52 bytes and more (but not the 64-byte OS/2 one) carry the masks
      // themselves at offset 40, those of 56 bytes and more the alpha mask too;
      // only the 40-byte header has them behind the table (with compression 6,
      // the alpha mask as a fourth).
      const bool inHeader = headerSize >= 52 && headerSize != 64;
      // Example: a 40-byte header with compression 3 reads 3 masks from the stream, while a
      // 108-byte header takes 4 from offset 40 of the header buffer.
      const int count = inHeader ? (headerSize >= 56 ? 4 : 3) : (compression == 6 ? 4 : 3);
      if (inHeader) {
        for (int i = 0; i < count; ++i) masks[i] = GetLE32(h + 40 + 4 * i);
      } else {
        uint8_t m[16];
        if (!ReadAll(stream, m, 4 * count)) {
          progress.Fail(TIEFailure::Truncated, "the file ends in its header");
          return;
        }
        for (int i = 0; i < count; ++i) masks[i] = GetLE32(m + 4 * i);
      }
    }
  }

  // Only the width can still be negative here, since a negative height was turned into top-down
  // order above.
  if (width < 0) {
    progress.Fail(TIEFailure::BadHeader, "width " + std::to_string(width));
    return;
  }
  // Size and depth are stored before the variant check, so a refused file still reports them.
  params.PixelWidth = int(width);
  params.PixelHeight = int(height);
  switch (bitCount) {
    case 1: params.BitsPerSample = 1, params.SamplesPerPixel = 1; break;
    case 4: params.BitsPerSample = 4, params.SamplesPerPixel = 1; break;
    case 8: params.BitsPerSample = 8, params.SamplesPerPixel = 1; break;
    case 16: params.BitsPerSample = 5, params.SamplesPerPixel = 3; break;
    case 24:
    case 32: params.BitsPerSample = 8, params.SamplesPerPixel = 3; break;
    default: break;
  }
  // Other compression values leave BMP_RLE as it was.
  if (compression == 0 || compression == 3) params.BMP_RLE = false;
  if (compression == 1 || compression == 2) params.BMP_RLE = true;
  // A variant we cannot decode is refused, never shown blank.
  if (const std::string why = UnsupportedVariant(bitCount, compression, headerSize); !why.empty()) {
    progress.Fail(TIEFailure::Unsupported, why);
    return;
  }
  if (pixelOffset != 0) stream.Seek(start + pixelOffset);

  // Pixel bytes run from here to the end of the declared stream, or to the header's image size
  // when the stream size is unknown, e.g. 5000 - 1078 = 3922. The value is then clamped to what
  // the stream really holds.
  int64_t dataSize = streamSize >= 1 ? streamSize - (stream.Position() - start) : imageSize;
  const int64_t available = std::max<int64_t>(0, stream.Size() - stream.Position());
  dataSize = std::clamp<int64_t>(dataSize, 0, available);

  // A params-only read stops here, with the stream at the pixel data.
  if (width == 0 || height == 0 || paramsOnly) return;

  const bool native = params.NativePixelFormat;
  // Every other variant was refused above: rows are run-length coded or plain.
  const bool rle = (bitCount == 8 && compression == 1) || (bitCount == 4 && compression == 2);
  // Rows are padded to whole 32-bit words; e.g. 3 pixels at 24 bits are 72 bits, which gives 3
  // words, or 12 bytes.
  const int64_t rowLen = ((width * bitCount + 31) / 32) * 4;
  // Refuse pictures whose pixels cannot be there before allocating anything.
  const std::string size = std::to_string(width) + "x" + std::to_string(height) + " pixels";
  if (!IECheckImageSize(width, height, progress)) return;
  // Run-length data may cover at most 1024 pixels per byte, e.g. 100 bytes allow 103,424 pixels;
  // plain rows must all be present in the stream.
  if ((rle && width * height > (dataSize + 1) * kMaxRlePixelsPerByte) || (!rle && rowLen * height > available)) {
    progress.Fail(TIEFailure::Truncated, size);
    return;
  }

  // A 1-bit bitmap is black and white: a 1-bit file with other colours in its palette
  // loads like a 4-bit one so that it keeps them.
  const TIEColorTriple black{0, 0, 0}, white{255, 255, 255};
  // A palette with fewer than two entries, or exactly black and white in either order, loads as
  // ie1bw; a white-first palette is undone by inverting the bits after reading.
  const bool bilevel = bitCount == 1 && (params.FilePaletteCount < 2 ||
                                         (params.FilePalette[0] == black && params.FilePalette[1] == white) ||
                                         (params.FilePalette[0] == white && params.FilePalette[1] == black));
  TIEPixelType type = ie24bgr;
  if (bilevel) type = ie1bw;
  else if ((bitCount == 1 || bitCount == 4 || bitCount == 8) && native) type = ie8pal;
  const int w = int(width), h = int(height);
  if (!bitmap.AllocatePixels(w, h, type)) {
    progress.Fail(TIEFailure::TooLarge, "cannot allocate the bitmap");
    return;
  }
  if (type == ie8pal) {
    // All 256 entries are set; entries past the file's palette are black.
    for (int i = 0; i < 256; ++i)
      bitmap.SetPaletteEntry(i, i < params.FilePaletteCount ? params.FilePalette[size_t(i)] : TIEColorTriple{});
  }
  // per1 is the percentage that each row stands for.
  progress.per1 = 100.0 / h;
  auto target = [&](int k) { return topDown ? k : h - 1 - k; };
  auto zeroRows = [&]() {
    for (int y = 0; y < h; ++y) std::memset(bitmap.RowPointer(y), 0, size_t(bitmap.RowBytes()));
  };

  if (rle) {
    // Pixels and rows the coder skips are never written, so they must start at 0.
    zeroRows();
    // The coded data is read whole; dataSize has already been clamped to the stream.
    std::vector<uint8_t> data(static_cast<size_t>(dataSize));
    // If the read fails, the bitmap stays zeroed and the read is aborted.
    if (!ReadAll(stream, data.data(), dataSize)) {
      progress.Abort();
      return;
    }
    IndexSink sink(bitmap, params, native);
    DecodeRle(data, bitCount == 4, w, h, topDown, sink, progress);
    return;
  }

  std::vector<uint8_t> buf(static_cast<size_t>(rowLen));
  // Reports progress and reads file row k into dst; false ends the decoding.
  auto readRow = [&](int k, uint8_t* dst) {
    ReportRow(progress, k, h);
    if (progress.Aborted()) return false;
    // A short row read aborts the decoding.
    if (ReadAll(stream, dst, rowLen)) return true;
    progress.Abort();
    return false;
  };
  // A 1-bit file with a coloured palette is unpacked to one index per pixel and then handled like
  // the 4-bit case.
  if (bitCount == 1 && !bilevel) {
    std::vector<uint8_t> idx(static_cast<size_t>(w));
    for (int k = 0; k < h; ++k) {
      if (!readRow(k, buf.data())) return;
      // Bit 7 of each byte is the leftmost pixel.
      for (int x = 0; x < w; ++x) idx[size_t(x)] = (buf[size_t(x >> 3)] >> (7 - (x & 7))) & 1;
      uint8_t* d = bitmap.RowPointer(target(k));
      if (native) std::memcpy(d, idx.data(), size_t(w));
      else WriteRow24FromPalette(d, idx.data(), w, params);
    }
    return;
  }
  switch (bitCount) {
    case 24:
    // 24-bit rows and two-tone 1-bit rows are read whole, padding included, straight into the
    // bitmap row.
    case 1:
      for (int k = 0; k < h; ++k)
        if (!readRow(k, bitmap.RowPointer(target(k)))) return;
      // With white first in the palette, every bit is inverted so the bitmap matches a black-first
      // palette.
      if (bitCount == 1 && params.FilePaletteCount == 2 && params.FilePalette[0] == TIEColorTriple{255, 255, 255} &&
          params.FilePalette[1] == TIEColorTriple{0, 0, 0}) {
        for (int y = 0; y < h; ++y) {
          uint8_t* r = bitmap.RowPointer(y);
          for (int i = 0; i < bitmap.RowBytes(); ++i) r[i] = uint8_t(~r[i]);
        }
      }
      break;
    case 32:
    case 16: {
      // Bit fields: the masks of the header, else 8-8-8 (32-bit) or 5-5-5 (16-bit).
      // Channels of fewer than 8 bits fill the byte (5-bit 31 is 255).
      const bool fields = (compression == 3 || compression == 6) && (masks[0] | masks[1] | masks[2]) != 0;
      const Channel red(fields ? masks[0] : bitCount == 32 ? 0xFF0000u : 0x7C00u);
      const Channel green(fields ? masks[1] : bitCount == 32 ? 0x00FF00u : 0x03E0u);
      const Channel blue(fields ? masks[2] : bitCount == 32 ? 0x0000FFu : 0x001Fu);
      const Channel alpha(fields ? masks[3] : 0);
      // The alpha mask is filled only when the caller passed one and the file has alpha bits.
      TIEMask* m = alphaMask && alpha.bits ? alphaMask : nullptr;
      if (m) {
        // The mask starts fully opaque, so rows not reached after an abort stay opaque.
        m->AllocateBits(w, h, 8);
        m->Fill(255);
      }
      bool anyAlpha = false;
      for (int k = 0; k < h; ++k) {
        if (!readRow(k, buf.data())) return;
        uint8_t* d = bitmap.RowPointer(target(k));
        uint8_t* a = m ? m->ScanLine(target(k)) : nullptr;
        for (int x = 0; x < w; ++x) {
          // Pixels are little-endian words of 4 or 2 bytes.
          const uint32_t p = bitCount == 32 ? GetLE32(buf.data() + 4 * x) : GetLE16(buf.data() + 2 * x);
          d[3 * x + 2] = red.Of(p);
          d[3 * x + 1] = green.Of(p);
          d[3 * x] = blue.Of(p);
          // anyAlpha becomes true as soon as one pixel has non-zero alpha.
          if (a) anyAlpha |= (a[x] = alpha.Of(p)) != 0;
        }
      }
      // An alpha mask whose bits are all 0 says nothing: writers leave it empty
      // in opaque pictures, and viewers show them opaque.
      if (m && !anyAlpha) m->Fill(255);
      break;
    }
    case 4: {
      std::vector<uint8_t> idx(static_cast<size_t>(w));
      for (int k = 0; k < h; ++k) {
        if (!readRow(k, buf.data())) return;
        // The high nibble is the left pixel of each pair.
        for (int x = 0; x < w; ++x) idx[size_t(x)] = (x & 1) ? (buf[size_t(x / 2)] & 15) : (buf[size_t(x / 2)] >> 4);
        uint8_t* d = bitmap.RowPointer(target(k));
        if (native) std::memcpy(d, idx.data(), size_t(w));
        else WriteRow24FromPalette(d, idx.data(), w, params);
      }
      break;
    }
    case 8: {
      // All rows are read in one call (their size was checked against the stream above) and then
      // converted row by row.
      std::vector<uint8_t> all(static_cast<size_t>(rowLen * h));
      if (!ReadAll(stream, all.data(), int64_t(all.size()))) {
        progress.Abort();
        return;
      }
      for (int k = 0; k < h; ++k) {
        ReportRow(progress, k, h);
        if (progress.Aborted()) return;
        const uint8_t* s = all.data() + size_t(rowLen) * size_t(k);
        uint8_t* d = bitmap.RowPointer(target(k));
        if (native) std::memcpy(d, s, size_t(w));
        else WriteRow24FromPalette(d, s, w, params);
      }
      break;
    }
    default: break;
  }
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// Wraps the output stream: the first short write sets failed_ and aborts the progress, and every
// later Put is ignored, so callers need to check Failed only at chosen points.
class Writer {
 public:
  Writer(TIEStream& s, const TProgressRec& p) : s_(s), p_(p) {}
  void Put(const void* data, size_t n) {
    if (failed_ || n == 0) return;
    if (s_.Write(data, int64_t(n)) != int64_t(n)) {
      failed_ = true;
      p_.Abort();
    }
  }
  // For short codes given inline, such as the two-byte end-of-bitmap code.
  void Put(std::initializer_list<uint8_t> bytes) { Put(bytes.begin(), bytes.size()); }
  bool Failed() const { return failed_; }

 private:
  TIEStream& s_;
  const TProgressRec& p_;
  bool failed_ = false;
};

// Writes the pending literal indices and empties lit, in chunks of at most 255. Absolute mode
// needs at least 3 pixels, since counts 0 to 2 after a zero byte are escape codes. So 1 or 2
// leftovers become runs: two RLE8 runs of 1, or one RLE4 run of 2 whose alternating nibbles give
// both pixels.
void FlushLiterals(std::vector<uint8_t>& out, std::vector<uint8_t>& lit, bool rle4) {
  size_t i = 0;
  while (i < lit.size()) {
    const size_t n = std::min<size_t>(255, lit.size() - i);
    const uint8_t* c = lit.data() + i;
    if (n == 1) {
      // For RLE4 a single pixel fills both nibbles, so the run of 1 reads back as c[0].
      out.insert(out.end(), {1, uint8_t(rle4 ? (c[0] << 4) | c[0] : c[0])});
    } else if (n == 2) {
      if (rle4) out.insert(out.end(), {2, uint8_t((c[0] << 4) | c[1])});
      else out.insert(out.end(), {1, c[0], 1, c[1]});
    } else {
      out.push_back(0);
      out.push_back(uint8_t(n));
      size_t bytes = 0;
      if (rle4) {
        // RLE4 packs two indices per byte, and an odd count gets a zero low nibble; e.g. 1, 2, 3
        // becomes 0, 3, 0x12, 0x30.
        for (size_t j = 0; j < n; j += 2, ++bytes) out.push_back(uint8_t((c[j] << 4) | (j + 1 < n ? c[j + 1] : 0)));
      } else {
        out.insert(out.end(), c, c + n);
        bytes = n;
      }
      // Pads each group to an even number of data bytes; e.g. RLE8 literals a, b, c are written as
      // 0, 3, a, b, c, 0.
      if (bytes & 1) out.push_back(0);
    }
    i += n;
  }
  lit.clear();
}

// Encodes one row of palette indices, ending it with the end-of-line code.
void EncodeRleRow(const uint8_t* idx, int width, bool rle4, std::vector<uint8_t>& out) {
  std::vector<uint8_t> lit;
  int x = 0;
  while (x < width) {
    if (x + 1 < width && idx[x] == idx[x + 1]) {
      FlushLiterals(out, lit, rle4);
      int n = 2;
      while (x + n < width && n < 255 && idx[x + n] == idx[x]) ++n;
      out.push_back(uint8_t(n));
      // For RLE4, index × 17 puts the index in both nibbles (3 gives 0x33), so the alternating
      // nibbles repeat one value; indices must be below 16.
      out.push_back(rle4 ? uint8_t(idx[x] * 17) : idx[x]);
      x += n;
    } else {
      lit.push_back(idx[x]);
      ++x;
      // A literal list of 256 is flushed as a chunk of 255 plus one run of 1.
      if (lit.size() > 255) FlushLiterals(out, lit, rle4);
    }
  }
  FlushLiterals(out, lit, rle4);
  out.push_back(0);
  out.push_back(0);
}

// A 24-bit copy of any bitmap.
void Copy24(TIEBitmap& src, TIEBitmap& dst) {
  // The writer's palette and 24-bit paths read three bytes per pixel, so any other pixel type goes
  // through this copy.
  dst.CopyFrom(src);
  dst.SetPixelType(ie24bgr);
}

}  // namespace

// The palette defaults to black then white, and an ie1bw source is copied with it. Otherwise the
// source is scanned for distinct colours, stopping at the third. Exactly two colours are sorted by
// weighted brightness, darker first, and set bits mark the lighter one. One colour or three or
// more: a copy changed to ie1bw with black and white.
void IEMakeTwoColourBitmap(TIEBitmap& src, TIEBitmap& dst, TIEColorTriple palette[2]) {
  palette[0] = {0, 0, 0};
  palette[1] = {255, 255, 255};
  const int w = src.Width(), h = src.Height();
  if (src.PixelType() == ie1bw) {
    dst.CopyFrom(src);
    return;
  }
  TIEColorTriple found[2];
  int count = 0;
  // The check on count ends the row loop once a third colour has broken the inner loop.
  for (int y = 0; y < h && count <= 2; ++y) {
    for (int x = 0; x < w; ++x) {
      const TIEColorTriple c = src.PixelColor(x, y);
      if ((count > 0 && c == found[0]) || (count > 1 && c == found[1])) continue;
      if (count == 2) {
        count = 3;
        break;
      }
      found[count++] = c;
    }
  }
  if (count != 2) {
    dst.CopyFrom(src);
    dst.SetPixelType(ie1bw);
    return;
  }
  // The weights sum to 100 and favour green: pure green gives 71 × 255, pure red 21 × 255.
  auto lum = [](TIEColorTriple c) { return 21 * c.r + 71 * c.g + 8 * c.b; };
  if (lum(found[1]) < lum(found[0])) std::swap(found[0], found[1]);
  palette[0] = found[0];
  palette[1] = found[1];
  dst.AllocatePixels(w, h, ie1bw);
  std::vector<uint8_t> bits(static_cast<size_t>(dst.RowBytes()));
  for (int y = 0; y < h; ++y) {
    std::fill(bits.begin(), bits.end(), 0);
    for (int x = 0; x < w; ++x)
      if (src.PixelColor(x, y) == found[1]) bits[size_t(x >> 3)] |= uint8_t(0x80 >> (x & 7));
    std::memcpy(dst.RowPointer(y), bits.data(), bits.size());
  }
}

// Picks the depth from params and builds the palette (the bitmap's own, quantized, or two-colour).
// Writes a provisional header, the palette and the rows bottom-up, then seeks back and rewrites
// the header with the real sizes, so the stream must support seeking.
void BMPWriteStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
  const int w = bitmap.Width(), h = bitmap.Height();
  if (w <= 0 || h <= 0 || !bitmap.HasPixels()) {
    progress.Abort();
    return;
  }
  // 1 or 4 bits are kept as given, any other single-sample depth becomes 8, and everything else
  // 24; e.g. 5 bits × 3 samples is written as 24-bit.
  int b = 24;
  if (params.BitsPerSample == 1 || params.BitsPerSample == 4) b = params.BitsPerSample;
  else if (params.SamplesPerPixel == 1) b = 8;
  const bool core = params.BMP_HeaderKind == 2;
  // The core header stores 16-bit dimensions, so anything larger is aborted.
  if (core && (w > 0xFFFF || h > 0xFFFF)) {
    progress.Abort();
    return;
  }
  const int infoSize = core ? 12 : params.BMP_HeaderKind == 3 ? 64 : 40;
  uint32_t compression = 0;
  // Run lengths apply only to 4 and 8 bits, and never with the core header.
  if (params.BMP_RLE && b == 4) compression = 2;
  if (params.BMP_RLE && b == 8) compression = 1;
  if (core) compression = 0;
  const bool rleRows = compression != 0;
  const int64_t rowLen = IERowBytes(w, b);

  // Palette and the bitmap whose rows are written.
  std::vector<TIEColorTriple> pal;
  TIEBitmap work;
  TIEBitmap* src = &bitmap;
  std::unique_ptr<TIEQuantizer> quant;
  std::vector<TIEColorTriple> qtable(256);
  bool ownIndices = false;
  // An 8-bit palette bitmap whose indices all fit the depth keeps its first k palette entries;
  // otherwise the colours are quantized from a 24-bit source.
  if (b == 4 || b == 8) {
    const int k = 1 << b;
    if (bitmap.PixelType() == ie8pal) {
      int maxIdx = 0;
      for (int y = 0; y < h; ++y) {
        const uint8_t* r = bitmap.RowPointer(y);
        for (int x = 0; x < w; ++x) maxIdx = std::max<int>(maxIdx, r[x]);
      }
      // e.g. at 4 bits a highest index of 15 keeps the palette, while 16 forces quantizing.
      ownIndices = maxIdx < k;
    }
    if (ownIndices) {
      for (int i = 0; i < k; ++i) pal.push_back(bitmap.PaletteEntry(i));
    } else {
      if (bitmap.PixelType() != ie24bgr) {
        Copy24(bitmap, work);
        src = &work;
      }
      quant = std::make_unique<TIEQuantizer>(*src, qtable.data(), k);
      pal.assign(qtable.begin(), qtable.begin() + k);
    }
  } else if (b == 1) {
    TIEColorTriple two[2];
    IEMakeTwoColourBitmap(bitmap, work, two);
    src = &work;
    pal = {two[0], two[1]};
  } else if (bitmap.PixelType() != ie24bgr) {
    Copy24(bitmap, work);
    src = &work;
  }
  // params ends up with the palette that is written; 24-bit output clears it.
  params.SetFilePalette(pal.empty() ? nullptr : pal.data(), int(pal.size()));

  const int64_t start = stream.Position();
  const int palBytes = int(pal.size()) * (core ? 3 : 4);
  // Example: 8 bits with a 40-byte header gives 14 + 40 + 1024 = 1078.
  const uint32_t pixelStart = uint32_t(14 + infoSize + palBytes);

  // Builds the file and info headers. On the provisional pass the file size, pixel offset, bit
  // count and image size stay 0; the final pass fills them.
  auto headers = [&](uint32_t fileSize, uint32_t imageBytes, bool final) {
    std::vector<uint8_t> hd(size_t(14 + infoSize), 0);
    hd[0] = 'B';
    hd[1] = 'M';
    if (final) {
      PutLE32(&hd[2], fileSize);
      PutLE32(&hd[10], pixelStart);
    }
    uint8_t* ih = &hd[14];
    PutLE32(ih, uint32_t(infoSize));
    if (core) {
      PutLE16(ih + 4, uint32_t(w));
      PutLE16(ih + 6, uint32_t(h));
      PutLE16(ih + 8, 1);
      if (final) PutLE16(ih + 10, uint32_t(b));
    } else {
      PutLE32(ih + 4, uint32_t(w));
      PutLE32(ih + 8, uint32_t(h));
      PutLE16(ih + 12, 1);
      if (final) {
        PutLE16(ih + 14, uint32_t(b));
        PutLE32(ih + 20, imageBytes);
      }
      PutLE32(ih + 16, compression);
      PutLE32(ih + 24, uint32_t(IEPixelsPerMetreFromDpi(params.ResolutionX())));
      PutLE32(ih + 28, uint32_t(IEPixelsPerMetreFromDpi(params.ResolutionY())));
      if (b <= 8) PutLE32(ih + 32, 1u << b);
      PutLE32(ih + 36, 1u << b);
    }
    return hd;
  };

  Writer out(stream, progress);
  {
    // Written first only to place the stream at the palette; it is overwritten at the end.
    auto hd = headers(0, 0, false);
    out.Put(hd.data(), hd.size());
    std::vector<uint8_t> pb;
    for (const auto& c : pal) {
      pb.insert(pb.end(), {c.b, c.g, c.r});
      // Core palette entries take 3 bytes, info entries 4 with a zero fourth byte, matching
      // palBytes.
      if (!core) pb.push_back(0);
    }
    out.Put(pb.data(), pb.size());
  }
  progress.per1 = 100.0 / h;
  std::vector<uint8_t> row(static_cast<size_t>(rowLen));
  std::vector<uint8_t> idx(static_cast<size_t>(w));
  std::vector<uint8_t> enc;
  for (int k = 0; k < h && !out.Failed(); ++k) {
    ReportRow(progress, k, h);
    if (progress.Aborted()) break;
    // Rows go out bottom-up: file row k comes from bitmap row h - 1 - k, and the header stores a
    // positive height.
    const int y = h - 1 - k;
    const uint8_t* s = src->RowPointer(y);
    std::fill(row.begin(), row.end(), 0);
    if (b == 24 || b == 1) {
      // The row buffer is zeroed first, so the padding is 0; copying the smaller of the two
      // lengths stays inside both rows.
      std::memcpy(row.data(), s, size_t(std::min<int64_t>(rowLen, src->RowBytes())));
      out.Put(row.data(), row.size());
      continue;
    }
    for (int x = 0; x < w; ++x) {
      if (ownIndices) {
        idx[size_t(x)] = s[x];
      } else {
        const TIEColorTriple c{s[3 * x], s[3 * x + 1], s[3 * x + 2]};
        // A negative quantizer index becomes 0, and the result is masked to the depth's range.
        idx[size_t(x)] = uint8_t(std::max(0, quant->RGBIndex(c)) & ((1 << b) - 1));
      }
    }
    if (rleRows) {
      enc.clear();
      EncodeRleRow(idx.data(), w, b == 4, enc);
      out.Put(enc.data(), enc.size());
      continue;
    }
    if (b == 8) {
      std::memcpy(row.data(), idx.data(), size_t(w));
    } else {
      // Even columns take the high nibble of each byte.
      for (int x = 0; x < w; ++x) row[size_t(x / 2)] |= uint8_t((x & 1) ? idx[size_t(x)] : idx[size_t(x)] << 4);
    }
    out.Put(row.data(), row.size());
  }
  if ((b == 4 || b == 8) && params.BMP_RLE) out.Put({0, 1});
  if (progress.Aborted() || out.Failed()) return;

  const int64_t end = stream.Position();
  const int64_t total = end - start;
  // Sizes over 4 GiB do not fit the 32-bit size field, so the write is aborted.
  if (total > 0xFFFFFFFFLL) {
    progress.Abort();
    return;
  }
  auto hd = headers(uint32_t(total), uint32_t(total - pixelStart), true);
  // The final header overwrites the provisional one; the stream is then returned to the end of the
  // written data.
  stream.Seek(start);
  out.Put(hd.data(), hd.size());
  stream.Seek(end);
}

void BMPCodecRead(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                  TIEMask* mask) {
  // A stream size of 0 makes the reader take the size from the file header.
  BMPReadStream(stream, bitmap, params, progress, 0, false, paramsOnly, mask);
}

void BMPCodecWrite(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, TIEMask*) {
  BMPWriteStream(stream, bitmap, params, progress);
}

bool BMPCodecProbe(TIEStream& stream) {
  uint8_t sig[2];
  // Consumes two bytes from the stream and checks only the signature.
  return stream.Read(sig, 2) == 2 && sig[0] == 'B' && sig[1] == 'M';
}

// Windows bitmaps start with "BM"; anything shorter than a file header is not one.
bool BMPProbe(TIEStream& stream) {
  uint8_t head[15];
  return stream.Read(head, 15) == 15 && head[0] == 'B' && head[1] == 'M';
}

namespace {

// Palettes of 1 to 8 bits or 24-bit colour; no transparency.
void BMPFit(TIEBitmap&, const TIEPictureTraits& picture, const std::string&, TIOParamsVals& params,
            std::vector<std::string>& losses) {
  // Palette depths with transparency are raised to 24-bit colour, and IEFitNoAlpha records the
  // dropped transparency in losses.
  IEFitPaletteDepth(picture, params, true);
  // Pixels that were transparent show now: a palette made for the others
  // would not hold their colours.
  if (picture.HasAlpha() && params.SamplesPerPixel == 1) params.BitsPerSample = 8, params.SamplesPerPixel = 3;
  IEFitNoAlpha(picture, losses);
}

}  // namespace

const TIEFormatDescriptor& BMPFormat() {
  // The descriptor is built once, on first use, and the same object is returned on every call.
  static const TIEFormatDescriptor d = [] {
    TIEFormatDescriptor f;
    f.Code = ioBMP;
    f.Title = "Windows Bitmap";
    f.Suffixes = "BMP;DIB;RLE";
    f.OptionsPage = 32;
    f.Probe = &BMPProbe;
    f.ProbeOrder = 30;
    f.Read = &IEGuardedRead<&BMPCodecRead>;
    f.Write = &BMPCodecWrite;
    f.ReaderHasMask = true;
    f.Fit = &BMPFit;
    return f;
  }();
  return d;
}

}  // namespace tavrelo
