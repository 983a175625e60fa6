// SPDX-License-Identifier: GPL-3.0-or-later
// TIFF pixel data: strips and tiles (planes included) read and decoded into
// rows, the predictors, samples below 8 bits and floating-point samples; JPEG
// blocks and YCbCr data units.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "formats/jpeg.h"
#include "formats/tiff_coders.h"
#include "formats/tiff_page_reader.h"
#include "image/byte_order.h"

namespace tavrelo {

namespace {

// Row sources: one per strip or tile (and plane), handing out decoded rows.
struct BlockCtx {
  // Settings shared by every RowSource of a page, copied into each one at Open.
  int compression = 1;
  int width = 0;   // pixels of the block
  int rowLen = 0;  // bytes of one row
  TFaxMode fax = TFaxMode::MH;
  int fillOrder = 1;
  TTIFFLZWDecoder lzw = nullptr;
};

// Owns one block's bytes and its decoder state, and hands out one row per Next call. It cannot be
// copied because it owns the zlib stream, the fax decoder and the LZW state, all of which Close
// releases.
class RowSource {
 public:
  RowSource() = default;
  RowSource(const RowSource&) = delete;
  RowSource& operator=(const RowSource&) = delete;
  ~RowSource() { Close(); }

  // Opening again closes the previous decoder first, so one RowSource can serve block after block,
  // as in ReadYCbCr. row_ gets 8 spare bytes past rowLen.
  void Open(std::vector<uint8_t> data, const BlockCtx& ctx) {
    Close();
    data_ = std::move(data);
    ctx_ = ctx;
    pos_ = 0;
    row_.assign(size_t(ctx.rowLen) + 8, 0);
    if (ctx.compression == 2 || ctx.compression == 3 || ctx.compression == 4) {
      fax_ = std::make_unique<TFaxDecoder>(data_.data(), int64_t(data_.size()), ctx.fax, ctx.width, ctx.fillOrder);
    } else if (ctx.compression == 8 || ctx.compression == 32946) {
      z_ = std::make_unique<z_stream>();
      std::memset(z_.get(), 0, sizeof(z_stream));
      inflateInit(z_.get());
      z_->next_in = data_.data();
      z_->avail_in = uInt(std::min<size_t>(data_.size(), 0xFFFFFFFFu));
    } else if (ctx.fillOrder == 2) {
      // Fill order 2 is undone by reversing the bits of every byte, but only for codings other
      // than fax and deflate. The fax decoder is given the fill order itself.
      for (auto& b : data_) b = ReverseBits(b);
    }
  }

  // The next row, or null on a data error.
  const uint8_t* Next() {
    const int n = ctx_.rowLen;
    switch (ctx_.compression) {
      case 1: {
        // Whole uncompressed rows are returned straight from the block. A short last row is copied
        // into row_ and padded with zeros, and every later call returns zeros.
        const size_t left = data_.size() - std::min(data_.size(), pos_);
        if (left >= size_t(n)) {
          const uint8_t* r = data_.data() + pos_;
          pos_ += size_t(n);
          return r;
        }
        std::memset(row_.data(), 0, size_t(n));
        if (left) std::memcpy(row_.data(), data_.data() + pos_, left);
        pos_ = data_.size();
        return row_.data();
      }
      case 2:
      case 3:
      case 4: fax_->DecodeRow(row_.data()); return row_.data();
      case 5: {
        if (!ctx_.lzw) return nullptr;
        // The whole block and lzwState_ are passed on every call. A null row means a data error.
        const uint8_t* row = ctx_.lzw(data_.data(), int64_t(data_.size()), n, lzwState_);
        // Our own decoder tells a strip cut short from a whole one.
        cut_ = row && ctx_.lzw == &TIFFLZWDecode && TIFFLZWStripCut(lzwState_);
        return cut_ ? nullptr : row;
      }
      case 8:
      case 32946: {
        z_->next_out = row_.data();
        z_->avail_out = uInt(n);
        // Inflates until the row is full or the stream ends. Input running out while the row still
        // has room also counts as the end, so later rows come back as zeros rather than failing.
        while (z_->avail_out > 0 && !zEnd_) {
          const int r = inflate(z_.get(), Z_NO_FLUSH);
          if (r == Z_STREAM_END) zEnd_ = true;
          else if (r != Z_OK) return nullptr;
          else if (z_->avail_in == 0 && z_->avail_out > 0) zEnd_ = true;
        }
        // Whatever part of the row inflate left unfilled is zeroed.
        if (z_->avail_out > 0) std::memset(row_.data() + (n - int(z_->avail_out)), 0, z_->avail_out);
        return row_.data();
      }
      case 32773: {
        // pos_ moves on by the count PackBitsDecode returns. The pointer and length are clamped,
        // so a pos_ past the end passes zero bytes.
        pos_ += size_t(PackBitsDecode(data_.data() + std::min(pos_, data_.size()),
                                      int64_t(data_.size() - std::min(pos_, data_.size())), row_.data(), n));
        return row_.data();
      }
      default: return nullptr;
    }
  }

  // The last Next gave nothing because the block's data ends before its rows.
  bool Cut() const { return cut_; }

  void Close() {
    cut_ = false;
    // Whenever an LZW state exists, the decoder is called once with null data and zero length
    // before the state is forgotten.
    if (lzwState_ && ctx_.lzw) ctx_.lzw(nullptr, 0, 0, lzwState_);
    lzwState_ = nullptr;
    if (z_) inflateEnd(z_.get());
    z_.reset();
    zEnd_ = false;
    fax_.reset();
  }

  // Reverses the bit order by swapping nibbles, then bit pairs, then single bits. For example,
  // 0x01 becomes 0x80 and 0x06 becomes 0x60.
  static uint8_t ReverseBits(uint8_t b) {
    b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
  }

 private:
  std::vector<uint8_t> data_;
  BlockCtx ctx_;
  size_t pos_ = 0;
  std::vector<uint8_t> row_;
  void* lzwState_ = nullptr;
  std::unique_ptr<TFaxDecoder> fax_;
  std::unique_ptr<z_stream> z_;
  bool zEnd_ = false;
  bool cut_ = false;
};

}  // namespace

// Reads block index into out, at offs[index] plus base_. A missing or non-positive count reads to
// the end of the file, and any count is cut at the end. For example, offset 900 in a 1000-byte
// file with a count of 500 reads 100 bytes.
bool TIFFPageReader::BlockData(size_t index, const std::vector<int64_t>& offs, const std::vector<int64_t>& counts,
                               std::vector<uint8_t>& out) {
  const int64_t size = s_.Size();
  const int64_t pos = base_ + offs[index];
  if (offs[index] < 0 || pos >= size) {
    out.clear();
    return Fail(TIEFailure::Truncated, "strip or tile " + std::to_string(index) + " starts past the end of the file");
  }
  int64_t n = index < counts.size() ? counts[index] : 0;
  if (n <= 0) n = size - pos;
  n = std::min(n, size - pos);
  out.resize(size_t(n));
  s_.SetPosition(pos);
  if (s_.Read(out.data(), n) != n) return Fail(TIEFailure::Truncated, "strip or tile " + std::to_string(index));
  return true;
}

// Spreads samples below 8 bits into one byte each, most significant bits first. Four bits take a
// nibble path, and other widths read a 16-bit window. For example, the fourth 2-bit sample (i=3)
// starts at bit 6: byte 0, shift 6, and the window shifted right by 8 gives byte 0's low two bits.
void TIFFPageReader::UnpackRow(const uint8_t* src, uint8_t* dst, int pixels, int spp) {
  const int n = pixels * spp;
  if (bits_ == 4) {
    for (int i = 0; i < n; ++i) dst[i] = (i & 1) ? (src[i >> 1] & 15) : (src[i >> 1] >> 4);
    return;
  }
  const int mask = (1 << bits_) - 1;
  int64_t bit = 0;
  for (int i = 0; i < n; ++i, bit += bits_) {
    const int64_t byte = bit >> 3;
    const int sh = int(bit & 7);
    // The next byte is read only when a sample crosses a byte boundary, such as 3 bits at shift 6.
    const unsigned v = (unsigned(src[byte]) << 8 | (sh + bits_ > 8 ? src[byte + 1] : 0)) >> (16 - sh - bits_);
    dst[i] = uint8_t(v & unsigned(mask));
  }
}

// Floating-point samples (after their predictor) to 8-bit levels: 0 and below
// black, 1 and above white.
void TIFFPageReader::FloatsToLevels(uint8_t* row, uint8_t* dst, int pixels, int spp) {
  const int n = pixels * spp;
  const int bytes = bits_ / 8;
  bool bigEndian = !d_.LittleEndian();
  // Predictor 3 first applies an 8-bit running sum over all bytes with stride spp. The bytes,
  // which are stored plane by plane with the most significant plane first, are then regrouped per
  // sample and read big-endian whatever the file's byte order.
  if (predictor_ == 3) {
    // Bytes differenced across the row, then stored as planes of the most
    // significant bytes first.
    const int total = n * bytes;
    for (int i = spp; i < total; ++i) row[i] = uint8_t(row[i] + row[i - spp]);
    std::vector<uint8_t> planes(row, row + total);
    for (int i = 0; i < n; ++i)
      for (int b = 0; b < bytes; ++b) row[i * bytes + b] = planes[size_t(b) * size_t(n) + size_t(i)];
    bigEndian = true;
  } else if (predictor_ == 2) {
    Predict(row, pixels, spp);
  }
  for (int i = 0; i < n; ++i) {
    const uint8_t* p = row + size_t(i) * size_t(bytes);
    uint64_t u = 0;
    for (int b = 0; b < bytes; ++b) u = bigEndian ? u << 8 | p[b] : u | uint64_t(p[b]) << (8 * b);
    double v;
    if (bytes == 8) {
      std::memcpy(&v, &u, 8);
    } else if (bytes == 4) {
      const uint32_t u32 = uint32_t(u);
      float f;
      std::memcpy(&f, &u32, 4);
      v = f;
    } else {
      // Half precision: sign, 5 exponent bits, 10 fraction bits.
      const int e = int(u >> 10) & 31, frac = int(u & 1023);
      // For example, 0x3C00 has e 15 and frac 0, which gives ldexp(1024, -10) = 1.0. When e is 0,
      // the value is frac * 2^-24.
      v = e == 0 ? std::ldexp(frac, -24) : e == 31 ? (frac ? NAN : INFINITY) : std::ldexp(1024 + frac, e - 25);
      if (u & 0x8000) v = -v;
    }
    // NaN and values at or below 0 give 0. For example, 0.5 gives lround(127.5) = 128.
    dst[i] = std::isnan(v) || v <= 0 ? 0 : v >= 1 ? 255 : uint8_t(std::lround(v * 255));
  }
}

// Undoes horizontal differencing: each sample adds the sample spp positions earlier, wrapping
// modulo 256 or 65536. 16-bit samples are read and written in the file's byte order, and other
// sizes are left unchanged.
void TIFFPageReader::Predict(uint8_t* row, int pixels, int spp) {
  if (predictor_ != 2) return;
  if (bits_ == 8) {
    for (int i = spp; i < pixels * spp; ++i) row[i] = uint8_t(row[i] + row[i - spp]);
  } else if (bits_ == 16) {
    const bool le = d_.LittleEndian();
    for (int i = spp; i < pixels * spp; ++i) {
      uint8_t* c = row + 2 * i;
      const uint8_t* l = row + 2 * (i - spp);
      const uint16_t cv = Get16(c, le);
      const uint16_t lv = Get16(l, le);
      const uint16_t v = uint16_t(cv + lv);
      if (le) {
        c[0] = uint8_t(v);
        c[1] = uint8_t(v >> 8);
      } else {
        c[0] = uint8_t(v >> 8);
        c[1] = uint8_t(v);
      }
    }
  }
}

bool TIFFPageReader::ReadBlocks() {
  // Either tile size above 0 makes the page tiled. Without TileOffsets, the strip arrays are read
  // instead.
  const bool tiled = tileW_ > 0 || tileH_ > 0;
  std::vector<int64_t> offs, counts;
  if (tiled && d_.Find(TagTileOffsets)) {
    offs = d_.Array(TagTileOffsets);
    counts = d_.Array(TagTileByteCounts);
  } else {
    offs = d_.Array(TagStripOffsets);
    counts = d_.Array(TagStripByteCounts);
  }
  if (offs.empty()) return Fail(TIEFailure::BadHeader, "no strip or tile offsets");
  if (compression_ == 7) return ReadJpegBlocks(offs, counts, tiled);
  if (ycbcr_) {
    if (tiled) return Fail(TIEFailure::Unsupported, "YCbCr tiles");
    return ReadYCbCr(offs, counts);
  }

  const int w = int(width_);
  // With PlanarConfiguration 2, each sample has its own set of blocks, holding one sample per
  // pixel.
  const int planes = planar_ == 2 ? spp_ : 1;
  const int bspp = planar_ == 2 ? 1 : spp_;  // samples per pixel inside one block
  const int64_t bw = tiled ? tileW_ : width_;
  int64_t bh = tiled ? tileH_ : rowsPerStrip_;
  // A RowsPerStrip of 0 or less, or above the height (including the 0xFFFFFFFF default), makes the
  // whole page one strip.
  if (!tiled && (bh <= 0 || bh > height_)) bh = height_;
  if (tiled && (tileW_ <= 0 || tileH_ <= 0 || tileW_ > 65536 || tileH_ > 65536))
    return Fail(TIEFailure::BadHeader, "tiles of " + std::to_string(tileW_) + "x" + std::to_string(tileH_));
  // For example, width 1000 with 256-pixel tiles gives 4 across, and 3 planes of 4 by 2 tiles need
  // 24 offsets.
  const int64_t across = (width_ + bw - 1) / bw;
  const int64_t down = (height_ + bh - 1) / bh;
  const int64_t needed = across * down * planes;
  if (int64_t(offs.size()) < needed)
    return Fail(TIEFailure::BadHeader,
                std::to_string(offs.size()) + " strips or tiles where the image needs " + std::to_string(needed));
  // 1-bit tiles must start on a byte boundary because they are copied into the full row by whole
  // bytes.
  if (dest_ == ie1bw && tiled && (bw % 8) != 0) return Fail(TIEFailure::Unsupported, "1-bit tiles of odd width");
  if (across * planes > (1 << 16)) return Fail(TIEFailure::Unsupported, std::to_string(across) + " tiles across");

  BlockCtx ctx;
  ctx.compression = compression_;
  ctx.width = int(bw);
  // For example, a 256-pixel tile of 3 samples at 16 bits gives (256*3*16+7)/8 = 1536 bytes.
  ctx.rowLen = int((bw * bspp * bits_ + 7) / 8);
  ctx.fillOrder = fillOrder_;
  ctx.lzw = p_.TIFF_LZWDecoder ? p_.TIFF_LZWDecoder : DefaultTIFFDecoder;
  ctx.fax = compression_ == 2   ? TFaxMode::MH
            : compression_ == 4 ? TFaxMode::G4
            : (t4_ & 1)         ? TFaxMode::G3_2D
                                : TFaxMode::G3_1D;

  // The decoded row of the whole width, samples interleaved.
  const int sb = unpacked_ || float_ ? 1 : sampleBytes_;
  // Samples below 8 bits and floating-point samples are one byte each after conversion, while
  // 1-bit output stays packed.
  const size_t fullLen = dest_ == ie1bw ? size_t((w + 7) / 8) : size_t(w) * size_t(spp_) * size_t(sb);
  std::vector<uint8_t> full(fullLen + 8, 0);
  std::vector<uint8_t> unpack(std::max(size_t(bw) * size_t(bspp), size_t(ctx.rowLen)) + 8);
  std::vector<uint8_t> levels(float_ ? size_t(bw) * size_t(bspp) + 8 : 0);
  // Direct mode covers interleaved strips of 8 or more bits with no predictor. The decoder's row
  // goes to ConvertRow without being copied.
  const bool direct = !tiled && planes == 1 && !unpacked_ && !float_ && predictor_ == 1;

  // One RowSource per block across the band and per plane. All of them are reopened for each band.
  std::vector<RowSource> sources(size_t(across * planes));
  std::vector<uint8_t> data;
  // Blocks of one band do not overlap in a sound file; byte counts that make
  // them (missing counts run to the end of the file) are held to a bound.
  const int64_t bandLimit = int64_t(planes + 1) * s_.Size() + (1 << 20);
  for (int64_t by = 0; by < down; ++by) {
    int64_t bandBytes = 0;
    for (int p = 0; p < planes; ++p)
      for (int64_t bx = 0; bx < across; ++bx) {
        // Offsets run plane by plane, then band by band, then across, so plane p, band by and
        // column bx is at p*across*down + by*across + bx.
        const size_t index = size_t(p * across * down + by * across + bx);
        if (!BlockData(index, offs, counts, data)) return false;
        bandBytes += int64_t(data.size());
        if (bandBytes > bandLimit) return Fail(TIEFailure::BadHeader, "strip or tile byte counts overlap");
        sources[size_t(p * across + bx)].Open(std::move(data), ctx);
        data = {};
      }
    const int64_t y0 = by * bh;
    const int64_t rows = std::min<int64_t>(bh, height_ - y0);
    for (int64_t r = 0; r < rows; ++r) {
      // An abort returns true, and Run then checks the abort and skips orientation.
      if (pr_.Aborted()) return true;
      const uint8_t* rowData = nullptr;
      for (int p = 0; p < planes; ++p)
        for (int64_t bx = 0; bx < across; ++bx) {
          RowSource& source = sources[size_t(p * across + bx)];
          // Each output row takes the next row from every block of the band, in plane then column
          // order.
          const uint8_t* src = source.Next();
          if (!src)
            return Fail(source.Cut() ? TIEFailure::Truncated : TIEFailure::BadData,
                        (source.Cut() ? "strip ends before row " : "compressed data of row ") + std::to_string(y0 + r));
          // Direct mode has one strip across and one plane, so the single source's row is used as
          // it is.
          if (direct) {
            rowData = src;
            continue;
          }
          const uint8_t* samples = src;
          if (unpacked_) {
            UnpackRow(src, unpack.data(), int(bw), bspp);
            samples = unpack.data();
          } else if (float_) {
            std::memcpy(unpack.data(), src, size_t(ctx.rowLen));
            FloatsToLevels(unpack.data(), levels.data(), int(bw), bspp);
            samples = levels.data();
          } else if (predictor_ == 2) {
            std::memcpy(unpack.data(), src, size_t(ctx.rowLen));
            Predict(unpack.data(), int(bw), bspp);
            samples = unpack.data();
          }
          const int64_t x0 = bx * bw;
          const int64_t n = std::min<int64_t>(bw, width_ - x0);
          if (dest_ == ie1bw) {
            // 1-bit blocks land at byte x0/8. Strips start at 0 and tile widths are multiples of
            // 8, so this is always a whole byte.
            std::memcpy(full.data() + x0 / 8, samples, size_t((n + 7) / 8));
          } else if (planes == 1) {
            std::memcpy(full.data() + size_t(x0) * size_t(spp_) * size_t(sb), samples,
                        size_t(n) * size_t(spp_) * size_t(sb));
          } else {
            // Planes are interleaved: plane p's sample goes to offset p within each pixel, every
            // spp*sb bytes.
            uint8_t* dst = full.data() + (size_t(x0) * size_t(spp_) + size_t(p)) * size_t(sb);
            const size_t step = size_t(spp_) * size_t(sb);
            if (sb == 1)
              for (int64_t i = 0; i < n; ++i) dst[size_t(i) * step] = samples[i];
            else
              for (int64_t i = 0; i < n; ++i) {
                dst[size_t(i) * step] = samples[2 * i];
                dst[size_t(i) * step + 1] = samples[2 * i + 1];
              }
          }
        }
      ConvertRow(direct ? rowData : full.data(), int(y0 + r));
    }
  }
  return true;
}

// Each strip or tile is its own JPEG stream, with the JPEGTables bytes passed as a second stream.
// It is decoded into a temporary bitmap, made 24-bit BGR and copied into place. A separate abort
// flag lets a bad block be reported as BadData for that block.
bool TIFFPageReader::ReadJpegBlocks(const std::vector<int64_t>& offs, const std::vector<int64_t>& counts, bool tiled) {
  if (planar_ == 2 && spp_ > 1) return Fail(TIEFailure::Unsupported, "JPEG in separate planes");
  const int64_t bw = tiled ? tileW_ : width_;
  int64_t bh = tiled ? tileH_ : rowsPerStrip_;
  if (!tiled && (bh <= 0 || bh > height_)) bh = height_;
  if (bw <= 0 || bh <= 0) return Fail(TIEFailure::BadHeader, "tile size");
  const int64_t across = (width_ + bw - 1) / bw;
  const int64_t down = (height_ + bh - 1) / bh;
  if (int64_t(offs.size()) < across * down)
    return Fail(TIEFailure::BadHeader, std::to_string(offs.size()) + " strips or tiles where the image needs " +
                                           std::to_string(across * down));
  const std::vector<uint8_t> tables = d_.Find(TagJPEGTables) ? d_.Bytes(TagJPEGTables) : std::vector<uint8_t>();
  // With tables and photometric 2, plain RGB is requested from the decoder, and red and blue are
  // swapped after copying.
  const bool plainRGB = !tables.empty() && photometric_ == 2;
  const int64_t blocks = across * down;
  std::vector<uint8_t> data;
  for (int64_t i = 0; i < blocks; ++i) {
    if (pr_.Aborted()) return true;
    if (!BlockData(size_t(i), offs, counts, data)) return false;
    TIEMemoryStream js(std::move(data));
    data = {};
    std::unique_ptr<TIEMemoryStream> ts;
    if (!tables.empty()) ts = std::make_unique<TIEMemoryStream>(tables);
    TIEBitmap tmp;
    TIOParamsVals jp;
    std::atomic<bool> aborted = false;
    TProgressRec jpr;
    jpr.Aborting = &aborted;
    jpr.Failure = pr_.Failure;
    ReadJPEGStream(js, ts.get(), tmp, plainRGB, false, jpr, jp);
    if (aborted || !tmp.HasPixels()) return Fail(TIEFailure::BadData, "JPEG data of block " + std::to_string(i));
    if (tmp.PixelType() != ie24bgr) tmp.SetPixelType(ie24bgr);
    // Block i sits in column i % across and band i / across. For example, with 4 across and
    // 256-pixel tiles, block 5 starts at x 256, y 256.
    const int64_t x0 = (i % across) * bw, y0 = (i / across) * bh;
    // The copy is bounded by the block size, the page edge and the decoded size, so a smaller JPEG
    // leaves the rest of the area untouched.
    const int64_t cw = std::min<int64_t>({bw, width_ - x0, tmp.Width()});
    const int64_t ch = std::min<int64_t>({bh, height_ - y0, tmp.Height()});
    for (int64_t r = 0; r < ch; ++r) {
      const uint8_t* src = tmp.RowPointer(int(r));
      std::memcpy(destRow_.data(), src, size_t(cw) * 3);
      uint8_t* dst = bmp_->RowPointer(int(y0 + r)) + x0 * 3;
      std::memcpy(dst, destRow_.data(), size_t(cw) * 3);
      if (plainRGB)
        for (int64_t x = 0; x < cw; ++x) std::swap(dst[3 * x], dst[3 * x + 2]);
    }
    pr_.ReportPercent(int((i + 1) * 100 / blocks));
  }
  return true;
}

// YCbCr strips: data units of h x v luma samples followed by one Cb and one Cr,
// converted with the page's coefficients and reference black and white.
bool TIFFPageReader::ReadYCbCr(const std::vector<int64_t>& offs, const std::vector<int64_t>& counts) {
  // Subsampling defaults to 2x2, and only 1, 2 or 4 is accepted in each direction.
  int h = 2, v = 2;
  if (const TIFFEntry* e = d_.Find(TagYCbCrSubSampling)) {
    h = int(d_.Value(*e, 0));
    v = int(d_.Value(*e, 1));
  }
  auto valid = [](int k) { return k == 1 || k == 2 || k == 4; };
  if (!valid(h) || !valid(v))
    return Fail(TIEFailure::BadHeader, "YCbCr subsampling " + std::to_string(h) + "x" + std::to_string(v));
  double luma[3] = {0.299, 0.587, 0.114};
  if (d_.Find(TagYCbCrCoefficients))
    for (uint32_t i = 0; i < 3; ++i) luma[i] = d_.Rational(TagYCbCrCoefficients, i);
  double ref[6] = {0, 255, 128, 255, 128, 255};
  if (d_.Find(TagReferenceBlackWhite))
    for (uint32_t i = 0; i < 6; ++i) ref[i] = d_.Rational(TagReferenceBlackWhite, i);
  // These are the divisors used in convert, rejected up front when zero.
  if (luma[1] == 0 || ref[1] == ref[0] || ref[3] == ref[2] || ref[5] == ref[4])
    return Fail(TIEFailure::BadHeader, "YCbCr coefficients");
  const int w = int(width_), hh = int(height_);
  int64_t bh = rowsPerStrip_;
  if (bh <= 0 || bh > height_) bh = height_;
  const int64_t down = (height_ + bh - 1) / bh;
  if (int64_t(offs.size()) < down)
    return Fail(TIEFailure::BadHeader,
                std::to_string(offs.size()) + " strips where the image needs " + std::to_string(down));
  // A data unit holds h*v luma bytes followed by Cb and Cr. For example, 2x2 gives 6-byte units,
  // and a 100-pixel row has 50 units, 300 bytes, covering 2 image rows.
  const int unit = h * v + 2;
  const int units = (w + h - 1) / h;
  BlockCtx ctx;
  ctx.compression = compression_;
  ctx.width = units;
  ctx.rowLen = units * unit;
  ctx.fillOrder = fillOrder_;
  ctx.lzw = p_.TIFF_LZWDecoder ? p_.TIFF_LZWDecoder : DefaultTIFFDecoder;
  // v buffers, each the size of a bitmap row, collect the image rows that one row of units covers.
  std::vector<std::vector<uint8_t>> rows(size_t(v), std::vector<uint8_t>(destRow_.size(), 0));
  auto convert = [&](int Y, int cb, int cr, uint8_t* out) {
    // The reference pairs scale Y to 0..255 and Cb and Cr to about ±127. G is found by solving Y =
    // Kr·R + Kg·G + Kb·B for G.
    const double y = (Y - ref[0]) * 255.0 / (ref[1] - ref[0]);
    const double b = (cb - ref[4]) * 127.0 / (ref[5] - ref[4]);
    const double r = (cr - ref[2]) * 127.0 / (ref[3] - ref[2]);
    const double R = y + r * (2 - 2 * luma[0]);
    const double B = y + b * (2 - 2 * luma[2]);
    const double G = (y - luma[2] * B - luma[0] * R) / luma[1];
    auto c = [](double x) { return uint8_t(x <= 0 ? 0 : x >= 255 ? 255 : std::lround(x)); };
    out[0] = c(B);
    out[1] = c(G);
    out[2] = c(R);
  };
  RowSource src;
  std::vector<uint8_t> data;
  for (int64_t st = 0; st < down; ++st) {
    if (!BlockData(size_t(st), offs, counts, data)) return false;
    src.Open(std::move(data), ctx);
    data = {};
    const int64_t y0 = st * bh;
    const int64_t rowsHere = std::min<int64_t>(bh, height_ - y0);
    // Each Next call gives one row of units, which covers v image rows.
    for (int64_t ur = 0; ur * v < rowsHere; ++ur) {
      if (pr_.Aborted()) return true;
      const uint8_t* u = src.Next();
      if (!u)
        return Fail(src.Cut() ? TIEFailure::Truncated : TIEFailure::BadData,
                    (src.Cut() ? "strip ends before row " : "compressed data of row ") + std::to_string(y0 + ur * v));
      for (int k = 0; k < units; ++k, u += unit)
        for (int j = 0; j < v; ++j)
          for (int i = 0; i < h && k * h + i < w; ++i)
            convert(u[j * h + i], u[h * v], u[h * v + 1], rows[size_t(j)].data() + 3 * (k * h + i));
      for (int j = 0; j < v; ++j) {
        const int64_t y = y0 + ur * v + j;
        // Rows past the strip or page end are not written. For example, a 5-row strip with v 2
        // writes only the first row of its third unit row.
        if (y >= y0 + rowsHere || y >= hh) break;
        std::memcpy(bmp_->RowPointer(int(y)), rows[size_t(j)].data(), destRow_.size());
        rowCounter_ += 1;
        pr_.Report(rowCounter_);
      }
    }
  }
  return true;
}

}  // namespace tavrelo
