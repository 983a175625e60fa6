// SPDX-License-Identifier: GPL-3.0-or-later
// TIEBitmap's pixel-level operations: the palette, the alpha plane, fills and
// area copies.
#include "image/bitmap.h"

#include <algorithm>
#include <cstring>

namespace tavrelo {

void TIEBitmap::PushPalette() {
  // Copies the palette into the platform bitmap only when that is an 8-bit platform bitmap holding
  // ie8pal pixels, and at most 256 entries.
  if (location_ != ieTBitmap || !platform_ || platform_->BitCount != 8 || type_ != ie8pal) return;
  for (int i = 0; i < paletteSize_ && i < 256; ++i) platform_->Palette[size_t(i)] = palette_[size_t(i)];
}

TIEColorTriple TIEBitmap::PaletteEntry(int i) const {
  // Indexes outside the palette give black.
  if (i < 0 || i >= paletteSize_) return {};
  return palette_[size_t(i)];
}

void TIEBitmap::SetPaletteEntry(int i, TIEColorTriple c) {
  if (i < 0 || i >= paletteSize_) return;
  palette_[size_t(i)] = c;
  // Keeps an 8-bit platform bitmap's own palette in step with palette_.
  if (location_ == ieTBitmap && platform_ && platform_->BitCount == 8 && i < 256) platform_->Palette[size_t(i)] = c;
}

TIEBitmap* TIEBitmap::AlphaPlane() {
  if (isAlphaPlane_) return nullptr;
  if (!alpha_) {
    alpha_ = std::make_unique<TIEBitmap>();
    alpha_->isAlphaPlane_ = true;
    // A new plane matches the current size, is fully opaque, and never lives at ieTBitmap: a
    // platform bitmap's plane goes to ieRam.
    alpha_->location_ = (location_ == ieTBitmap) ? ieRam : location_;
    alpha_->fileThreshold_ = fileThreshold_;
    alpha_->AllocatePixels(width_, height_, ie8gray);
    alpha_->FillAll(255);
  }
  return alpha_.get();
}

void TIEBitmap::DropAlphaPlane() { alpha_.reset(); }

uint8_t TIEBitmap::AlphaAt(int x, int y) {
  // On a normal bitmap this goes through AlphaPlane, so reading alpha creates an opaque plane when
  // none exists.
  TIEBitmap* plane = isAlphaPlane_ ? this : AlphaPlane();
  if (x < 0 || y < 0 || x >= plane->Width() || y >= plane->Height()) return 0;
  return plane->RowPointer(y)[x];
}

void TIEBitmap::FillAll(double value) {
  if (!HasPixels()) return;
  // The value is truncated for the integer types, while ie32f uses value itself. Its meaning
  // follows the type: any positive value sets every bit of ie1bw, 8-bit types keep the low byte,
  // ie16gray the low 16 bits, and ie24bgr takes a TColor with red in the low byte, so 0x0000FF
  // fills red.
  const int64_t v = (type_ == ie32f) ? 0 : IETrunc(value);
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes_));
  switch (type_) {
    case ie1bw: std::fill(row.begin(), row.end(), v > 0 ? 255 : 0); break;
    case ie8pal:
    case ie8gray: std::fill(row.begin(), row.end(), uint8_t(v)); break;
    case ie16gray:
      for (int x = 0; x < width_; ++x) {
        row[size_t(2 * x)] = uint8_t(v);
        row[size_t(2 * x + 1)] = uint8_t(v >> 8);
      }
      break;
    case ie24bgr: {
      TIEColorTriple c = ColorToTriple(TColor(v));
      for (int x = 0; x < width_; ++x) std::memcpy(&row[size_t(3 * x)], &c, 3);
      break;
    }
    case ie32f: {
      float f = float(value);
      for (int x = 0; x < width_; ++x) std::memcpy(&row[size_t(4 * x)], &f, 4);
      break;
    }
    default: break;
  }
  // One prepared row is copied into each row in turn, which fits the one-row-at-a-time mapping at
  // ieTempFile.
  for (int y = 0; y < height_; ++y) std::memcpy(RowPointer(y), row.data(), row.size());
  ReleaseMappedRows();
  // UniformMax records whether the fill was the type's maximum, that is white.
  switch (type_) {
    case ie1bw: UniformMax = v > 0; break;
    case ie8pal:
    case ie8gray: UniformMax = v == 255; break;
    case ie16gray: UniformMax = v == 65535; break;
    case ie24bgr: UniformMax = (TColor(v) & 0xFFFFFF) == 0xFFFFFF; break;
    case ie32f: UniformMax = value == 1.0; break;
    default: break;
  }
}

void TIEBitmap::FillArea(int x1, int y1, int x2, int y2, double value) {
  if (!HasPixels()) return;
  // The corners are inclusive and may come in any order; they are clipped to the bitmap, so
  // (5,5)-(-3,2) fills x 0..5 and y 2..5.
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, width_ - 1);
  y2 = std::min(y2, height_ - 1);
  if (x1 > x2 || y1 > y2) return;
  const int64_t v = IETrunc(value);
  const TIEColorTriple c = ColorToTriple(TColor(v));
  // ie32f receives the truncated value, so 0.5 writes 0.0; ie1bw sets a bit for any nonzero value,
  // negatives included.
  const float f = float(v);
  for (int y = y1; y <= y2; ++y) {
    uint8_t* r = RowPointer(y);
    for (int x = x1; x <= x2; ++x) {
      switch (type_) {
        case ie1bw:
          if (v) r[x >> 3] |= uint8_t(0x80 >> (x & 7));
          else r[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
          break;
        case ie8pal:
        case ie8gray: r[x] = uint8_t(v); break;
        case ie16gray:
          r[2 * x] = uint8_t(v);
          r[2 * x + 1] = uint8_t(v >> 8);
          break;
        case ie24bgr: std::memcpy(r + 3 * x, &c, 3); break;
        case ie32f: std::memcpy(r + 4 * x, &f, 4); break;
        default: break;
      }
    }
  }
  ReleaseMappedRows();
  // An area fill may break a uniform image, so the flag is cleared.
  UniformMax = false;
}

void TIEBitmap::CopyAreaTo(TIEBitmap& dest, int sx, int sy, int dx, int dy, int w, int h) {
  if (!HasPixels() || !dest.HasPixels()) return;
  const TIEPixelType st = type_, dt = dest.PixelType();
  // Only same-type copies and the bilevel-to-24-bit expansion are done; other pairs return without
  // copying.
  const bool supported = (st == dt) || (st == ie1bw && dt == ie24bgr);
  if (!supported) return;
  // A negative origin on either side shifts the other origin and shrinks the size: dx = -3, sx =
  // 0, w = 10 becomes dx = 0, sx = 3, w = 7.
  if (dx < 0) {
    sx -= dx;
    w += dx;
    dx = 0;
  }
  if (dy < 0) {
    sy -= dy;
    h += dy;
    dy = 0;
  }
  if (sx < 0) {
    dx -= sx;
    w += sx;
    sx = 0;
  }
  if (sy < 0) {
    dy -= sy;
    h += sy;
    sy = 0;
  }
  w = std::min({w, width_ - sx, dest.width_ - dx});
  h = std::min({h, height_ - sy, dest.height_ - dy});
  if (w <= 0 || h <= 0) return;
  // Bytes per pixel for the plain memcpy branch; ie1bw is handled bit by bit, since source and
  // destination offsets need not be byte-aligned.
  const int bpp = bitsPerPixel_ / 8;
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes_));
  for (int y = 0; y < h; ++y) {
    std::memcpy(row.data(), RowPointer(sy + y), row.size());
    uint8_t* d = dest.RowPointer(dy + y);
    if (st == ie1bw && dt == ie1bw) {
      for (int x = 0; x < w; ++x) {
        int bit = (row[size_t((sx + x) >> 3)] >> (7 - ((sx + x) & 7))) & 1;
        int dxx = dx + x;
        if (bit) d[dxx >> 3] |= uint8_t(0x80 >> (dxx & 7));
        else d[dxx >> 3] &= uint8_t(~(0x80 >> (dxx & 7)));
      }
    } else if (st == ie1bw) {
      for (int x = 0; x < w; ++x) {
        int bit = (row[size_t((sx + x) >> 3)] >> (7 - ((sx + x) & 7))) & 1;
        // Each source bit becomes a black or white B G R pixel.
        std::memset(d + 3 * (dx + x), bit ? 255 : 0, 3);
      }
    } else {
      std::memcpy(d + size_t(dx) * bpp, row.data() + size_t(sx) * bpp, size_t(w) * bpp);
    }
  }
  ReleaseMappedRows();
  dest.ReleaseMappedRows();
  dest.UniformMax = false;
}

}  // namespace tavrelo
