// SPDX-License-Identifier: GPL-3.0-or-later
// Pixel type conversions of TIEBitmap (SetPixelType and the converters behind it),
// the colour of one pixel and the bitmap as R G B A rows.
#include "image/bitmap.h"

#include <algorithm>
#include <cstring>

#include "image/byte_order.h"
#include "image/quantizer.h"

namespace tavrelo {

// Indexed as [x & 7][y & 7] by both dither paths; a pixel turns white where its level is greater
// than the entry, so a higher level lights more cells of each 8x8 tile.
const uint8_t IEDitherMatrix[8][8] = {{0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
                                      {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
                                      {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
                                      {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21}};

namespace {

// Reads pixel x of a row of type t as a colour triple.
inline TIEColorTriple SourceColor(const uint8_t* r, int x, TIEPixelType t, const TIEColorTriple* pal) {
  // ie1bw stores pixels most significant bit first: pixel x is bit 7 - (x & 7) of byte x >> 3, so
  // x = 10 reads mask 0x20 of byte 1. ie8pal needs a non-null pal.
  switch (t) {
    case ie1bw: {
      uint8_t v = ((r[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
      return {v, v, v};
    }
    case ie8pal: return pal[r[x]];
    case ie8gray: return {r[x], r[x], r[x]};
    // The high byte of the little-endian 16-bit sample: 0x1234, stored as 34 12, reads as grey
    // 0x12.
    case ie16gray: return {r[2 * x + 1], r[2 * x + 1], r[2 * x + 1]};
    case ie24bgr: return {r[3 * x], r[3 * x + 1], r[3 * x + 2]};
    case ie32f: {
      float f;
      std::memcpy(&f, r + 4 * x, 4);
      uint8_t v = IEFloatTo8(f);
      return {v, v, v};
    }
    default: return {};
  }
}

// Dither level 0..63 of pixel x.
inline int DitherLevel(const uint8_t* r, int x, TIEPixelType t, const TIEColorTriple* pal) {
  // Every branch gives a quarter of a 0..255 grey: 8-bit 255 gives 63, and 16-bit values divided
  // by 1024 land in the same 0..63 range.
  switch (t) {
    case ie8gray: return r[x] / 4;
    case ie16gray: return GetLE16(r + 2 * x) / 1024;
    case ie32f: {
      float f;
      std::memcpy(&f, r + 4 * x, 4);
      // Out-of-range floats give levels beyond the matrix: all black or all white.
      return int(std::clamp<int64_t>(IETrunc(double(f) * 255) / 4, -1, 64));
    }
    // The weights are IEGrey's, with its division by 100 and the division by 4 combined: white
    // gives 25500 / 400 = 63.
    default: {
      TIEColorTriple c = SourceColor(r, x, t, pal);
      return (c.r * 21 + c.g * 71 + c.b * 8) / 400;
    }
  }
}

inline float ReadF(const uint8_t* r, int x) {
  float f;
  std::memcpy(&f, r + 4 * x, 4);
  return f;
}
inline void WriteF(uint8_t* r, int x, float f) { std::memcpy(r + 4 * x, &f, 4); }
inline uint16_t Read16(const uint8_t* r, int x) { return GetLE16(r + 2 * x); }
inline void Write16(uint8_t* r, int x, uint32_t v) { PutLE16(r + 2 * x, v); }

}  // namespace

TIEColorTriple TIEBitmap::PixelColor(int x, int y) {
  // Out-of-range coordinates and an empty bitmap give black rather than failing.
  if (!HasPixels() || x < 0 || y < 0 || x >= width_ || y >= height_) return {};
  const uint8_t* r = RowPointer(y);
  // A palette index past the table reads as black.
  if (type_ == ie8pal) return PaletteEntry(r[x]);
  return SourceColor(r, x, type_, nullptr);
}

// Precondition: this bitmap is already allocated with the target type and src's size, and both
// have pixels, so the divisions by w and h below never see zero; SetPixelType arranges this.
void TIEBitmap::ConvertFrom(TIEBitmap& src) {
  const TIEPixelType st = src.type_, dt = type_;
  const int w = width_, h = height_;
  const TIEColorTriple* spal = src.palette_.empty() ? nullptr : src.palette_.data();
  std::vector<uint8_t> srow(size_t(src.rowBytes_));

  if (dt == ie1bw) {
    int threshold = 0;
    if (BilevelMethod != 0) {
      // Mean colour: channels averaged per row, row averages averaged.
      int64_t sb = 0, sg = 0, sr = 0;
      for (int y = 0; y < h; ++y) {
        const uint8_t* r = src.RowPointer(y);
        int64_t rb = 0, rg = 0, rr = 0;
        for (int x = 0; x < w; ++x) {
          TIEColorTriple c = SourceColor(r, x, st, spal);
          rb += c.b;
          rg += c.g;
          rr += c.r;
        }
        // Each row's average is truncated before it is summed, so two rows averaging 10.5 and 11.5
        // add 10 and 11 and give a mean of 10.
        sb += rb / w;
        sg += rg / w;
        sr += rr / w;
      }
      TIEColorTriple mean{uint8_t(sb / h), uint8_t(sg / h), uint8_t(sr / h)};
      threshold = IEGrey(mean);
    }
    for (int y = 0; y < h; ++y) {
      std::memcpy(srow.data(), src.RowPointer(y), srow.size());
      uint8_t* d = RowPointer(y);
      std::memset(d, 0, size_t(rowBytes_));
      for (int x = 0; x < w; ++x) {
        bool white;
        if (BilevelMethod == 0) {
          white = IEDitherMatrix[x & 7][y & 7] < DitherLevel(srow.data(), x, st, spal);
        } else {
          // A pixel whose grey equals the mean counts as white, so a uniform image becomes all
          // white.
          white = IEGrey(SourceColor(srow.data(), x, st, spal)) >= threshold;
        }
        if (white) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
      }
    }
    // Both bitmaps release their mapped rows, because at ieTempFile the last row handed out stays
    // mapped until something unmaps it.
    ReleaseMappedRows();
    src.ReleaseMappedRows();
    return;
  }

  if (dt == ie8pal && st == ie24bgr) {
    // The colour count is clamped to 1..256, so QuantizeColors 300 asks for 256; the quantizer
    // receives this bitmap's palette storage.
    TIEQuantizer q(src, palette_.data(), std::clamp(QuantizeColors, 1, 256), -1);
    for (int y = 0; y < h; ++y) {
      std::memcpy(srow.data(), src.RowPointer(y), srow.size());
      uint8_t* d = RowPointer(y);
      for (int x = 0; x < w; ++x) {
        int idx = q.RGBIndex({srow[size_t(3 * x)], srow[size_t(3 * x + 1)], srow[size_t(3 * x + 2)]});
        // A negative index from the quantizer is stored as 255 and larger ones are capped at 255,
        // keeping every value inside one byte.
        d[x] = uint8_t(idx < 0 ? 255 : std::min(idx, 255));
      }
    }
    ReleaseMappedRows();
    src.ReleaseMappedRows();
    return;
  }

  // For other sources the palette becomes a grey ramp (entry i is grey i), so the index written
  // below equals the grey level; a bilevel source uses entries 0 and 1.
  if (dt == ie8pal) {
    if (st == ie1bw) {
      palette_[0] = {0, 0, 0};
      palette_[1] = {255, 255, 255};
    } else {
      for (int i = 0; i < 256; ++i) palette_[size_t(i)] = {uint8_t(i), uint8_t(i), uint8_t(i)};
    }
  }

  for (int y = 0; y < h; ++y) {
    std::memcpy(srow.data(), src.RowPointer(y), srow.size());
    const uint8_t* s = srow.data();
    uint8_t* d = RowPointer(y);
    for (int x = 0; x < w; ++x) {
      switch (dt) {
        case ie8pal:
          switch (st) {
            case ie1bw: d[x] = (s[x >> 3] >> (7 - (x & 7))) & 1; break;
            case ie8gray: d[x] = s[x]; break;
            // 16-bit grey keeps its high byte: 0xABCD becomes 171.
            case ie16gray: d[x] = uint8_t(Read16(s, x) / 256); break;
            case ie32f: d[x] = IEFloatTo8(ReadF(s, x)); break;
            default: break;
          }
          break;
        case ie8gray:
          switch (st) {
            case ie16gray: d[x] = uint8_t(Read16(s, x) / 256); break;
            case ie32f: d[x] = IEFloatTo8(ReadF(s, x)); break;
            default: d[x] = uint8_t(st == ie1bw ? SourceColor(s, x, st, spal).r : IEGrey(SourceColor(s, x, st, spal)));
          }
          break;
        case ie16gray:
          switch (st) {
            case ie1bw: Write16(d, x, SourceColor(s, x, st, spal).r ? 65535 : 0); break;
            // Scaling by 256 maps 255 to 65280, not 65535.
            case ie8gray: Write16(d, x, uint32_t(s[x]) * 256); break;
            // The float is scaled to 0..65535 and truncated, so 0.5 gives 32767; Write16 keeps
            // only the low 16 bits of the result.
            case ie32f: Write16(d, x, uint32_t(IETrunc(double(ReadF(s, x)) * 65535))); break;
            default: Write16(d, x, uint32_t(IEGrey16(SourceColor(s, x, st, spal))));
          }
          break;
        case ie24bgr: {
          TIEColorTriple c;
          if (st == ie16gray) {
            uint8_t v = uint8_t(Read16(s, x) / 256);
            c = {v, v, v};
          } else {
            c = SourceColor(s, x, st, spal);
          }
          // The packed three-byte triple is already in B G R order, the ie24bgr layout.
          std::memcpy(d + 3 * x, &c, 3);
          break;
        }
        case ie32f:
          switch (st) {
            case ie1bw: WriteF(d, x, SourceColor(s, x, st, spal).r ? 1.0f : 0.0f); break;
            case ie8gray: WriteF(d, x, float(s[x] / 255.0)); break;
            case ie16gray: WriteF(d, x, float(Read16(s, x) / 65535.0)); break;
            default: WriteF(d, x, float(IEGreyF(SourceColor(s, x, st, spal))));
          }
          break;
        default: break;
      }
    }
  }
  ReleaseMappedRows();
  src.ReleaseMappedRows();
}

void TIEBitmap::SetPixelType(TIEPixelType t) {
  if (t == type_) return;
  if (!HasPixels() || t == ieNone || type_ == ieNone) {
    // Nothing to convert: reallocate for the new type when there is a size (to
    // ieNone this frees the pixels); the alpha plane stays as it is.
    std::unique_ptr<TIEBitmap> alpha = std::move(alpha_);
    if (width_ > 0 && height_ > 0) {
      // If AllocatePixels throws, the alpha plane is handed back before rethrowing, so a failed
      // reallocation does not lose it.
      try {
        AllocatePixels(width_, height_, t);
      } catch (...) {
        alpha_ = std::move(alpha);
        throw;
      }
    } else {
      type_ = t;
      bitsPerPixel_ = IEBitsPerPixel(t);
    }
    alpha_ = std::move(alpha);
    return;
  }
  const bool atPlatform = (location_ == ieTBitmap);
  if (atPlatform) {
    // Converting inside our own platform layout is the same as in memory; types the
    // platform bitmap cannot hold stay in memory afterwards.
    const bool whiteRule = (type_ == ie24bgr && t == ie1bw && BilevelMethod == 0);
    if (whiteRule) {
      // A 24-bit platform bitmap dithers with the near-white rule.
      TIEBitmap tmp;
      // MoveTo empties this bitmap into tmp; location_ is then set back to ieTBitmap so the new
      // ie1bw pixels are allocated at the platform location.
      MoveTo(tmp);
      location_ = ieTBitmap;
      isAlphaPlane_ = tmp.isAlphaPlane_;
      AllocatePixels(tmp.width_, tmp.height_, ie1bw);
      for (int y = 0; y < height_; ++y) {
        const uint8_t* s = tmp.RowPointer(y);
        uint8_t* d = RowPointer(y);
        std::memset(d, 0, size_t(rowBytes_));
        for (int x = 0; x < width_; ++x) {
          const uint8_t* p = s + 3 * x;
          // The same level as DitherLevel's default branch, read straight from the B G R bytes; a
          // pixel with all three channels at 251 or more is white whatever its dither cell.
          int level = (p[2] * 21 + p[1] * 71 + p[0] * 8) / 400;
          bool white = (p[0] >= 251 && p[1] >= 251 && p[2] >= 251) || IEDitherMatrix[x & 7][y & 7] < level;
          if (white) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
      }
      alpha_ = std::move(tmp.alpha_);
      return;
    }
    ChangeLocation(ieRam);
  }
  TIEBitmap tmp;
  // MoveTo leaves this bitmap empty; the location, the alpha-plane flag and the two settings
  // ConvertFrom reads are copied back from tmp before the new pixels are allocated.
  MoveTo(tmp);
  location_ = tmp.location_;
  isAlphaPlane_ = tmp.isAlphaPlane_;
  BilevelMethod = tmp.BilevelMethod;
  QuantizeColors = tmp.QuantizeColors;
  AllocatePixels(tmp.width_, tmp.height_, t);
  ConvertFrom(tmp);
  alpha_ = std::move(tmp.alpha_);
  if (atPlatform && t != ie16gray && t != ie32f) ChangeLocation(ieTBitmap);
}

void BitmapToRGBA(TIEBitmap& bitmap, std::vector<uint8_t>& rgba) {
  TIEBitmap copy;
  TIEBitmap* bmp = &bitmap;
  // Any other type is converted in a copy, so the caller's bitmap keeps its type.
  if (bitmap.PixelType() != ie24bgr) {
    copy.CopyFrom(bitmap);
    copy.SetPixelType(ie24bgr);
    bmp = &copy;
  }
  const int w = bmp->Width(), h = bmp->Height();
  rgba.resize(size_t(w) * size_t(h) * 4);
  // HasAlphaPlane is checked first because AlphaPlane would create an opaque plane on the caller's
  // bitmap.
  TIEBitmap* alpha = bitmap.HasAlphaPlane() ? bitmap.AlphaPlane() : nullptr;
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = bmp->RowPointer(y);
    // The alpha comes from the original bitmap; rows and columns outside the plane's size come out
    // as 255.
    const uint8_t* a = alpha && y < alpha->Height() ? alpha->RowPointer(y) : nullptr;
    uint8_t* out = rgba.data() + size_t(y) * size_t(w) * 4;
    for (int x = 0; x < w; ++x, p += 3, out += 4) {
      // B G R source bytes are written in R G B order: pixel bytes 10 20 30 give 30 20 10.
      out[0] = p[2], out[1] = p[1], out[2] = p[0];
      out[3] = a && x < alpha->Width() ? a[x] : 255;
    }
  }
}

}  // namespace tavrelo
