// SPDX-License-Identifier: GPL-3.0-or-later
// TIEMask: the transparency masks readers hand back, and their exchange with a
// bitmap's alpha plane.
#include "image/mask.h"

#include <algorithm>
#include <cstring>

#include "image/bitmap.h"

namespace tavrelo {

// Negative sizes clamp to zero, and any depth other than 1 becomes 8. One-bit rows round up to
// whole bytes: width 10 takes 2 bytes. Every pixel starts at zero, which is transparent.
void TIEMask::AllocateBits(int width, int height, int bitsPerPixel) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  bpp_ = bitsPerPixel == 1 ? 1 : 8;
  rowLen_ = bpp_ == 1 ? (width_ + 7) / 8 : width_;
  bits_.assign(size_t(rowLen_) * size_t(height_), 0);
}

// In a 1-bit mask any non-zero value sets every bit, padding bits included.
void TIEMask::Fill(uint8_t value) {
  if (bpp_ == 1) std::fill(bits_.begin(), bits_.end(), value ? 0xFF : 0);
  else std::fill(bits_.begin(), bits_.end(), value);
}

// Outside the mask the result is 0, which is transparent. One-bit rows hold the leftmost pixel in
// the high bit, and a bit reads as 255 or 0, so callers see the 8-bit scale either way.
uint8_t TIEMask::GetPixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  const uint8_t* r = bits_.data() + size_t(rowLen_) * size_t(y);
  if (bpp_ == 1) return ((r[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
  return r[x];
}

// Writes outside the mask are ignored. In a 1-bit mask any non-zero v sets the bit.
void TIEMask::SetPixel(int x, int y, uint8_t v) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  uint8_t* r = bits_.data() + size_t(rowLen_) * size_t(y);
  if (bpp_ == 1) {
    if (v) r[x >> 3] |= uint8_t(0x80 >> (x & 7));
    else r[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
  } else {
    r[x] = v;
  }
}

// Without an alpha plane nothing is copied. Only the overlap of the mask and the plane is written.
// UniformMax is set only when every copied value is 255 and the mask covers the whole plane.
void TIEMask::CopyToAlpha(TIEBitmap& bmp) const {
  TIEBitmap* a = bmp.AlphaPlane();
  if (!a) return;
  const int w = std::min(width_, a->Width()), h = std::min(height_, a->Height());
  bool allOpaque = true;
  for (int y = 0; y < h; ++y) {
    uint8_t* d = a->RowPointer(y);
    if (bpp_ == 8) {
      const uint8_t* r = bits_.data() + size_t(rowLen_) * size_t(y);
      std::memcpy(d, r, size_t(w));
      uint8_t all = 255;
      // ANDing the row leaves 255 only if every byte in it is 255.
      for (int x = 0; x < w; ++x) all &= r[x];
      allOpaque &= all == 255;
      continue;
    }
    for (int x = 0; x < w; ++x) {
      d[x] = GetPixel(x, y);
      allOpaque &= d[x] == 255;
    }
  }
  a->UniformMax = allOpaque && w == a->Width() && h == a->Height();
}

// The result is always an 8-bit mask sized to the bitmap. A bitmap without an alpha plane yields a
// fully opaque mask.
void TIEMask::CopyFromAlpha(TIEBitmap& bmp) {
  AllocateBits(bmp.Width(), bmp.Height(), 8);
  if (!bmp.HasAlphaPlane()) {
    Fill(255);
    return;
  }
  TIEBitmap* a = bmp.AlphaPlane();
  for (int y = 0; y < height_; ++y) std::memcpy(ScanLine(y), a->RowPointer(y), size_t(width_));
}

}  // namespace tavrelo
