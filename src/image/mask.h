// SPDX-License-Identifier: GPL-3.0-or-later
// Transparency masks of the readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrelo {

class TIEBitmap;

// Transparency mask handed back by readers: one byte per pixel (255 opaque, 0
// transparent) or one bit per pixel (1 opaque).
class TIEMask {
 public:
  void AllocateBits(int width, int height, int bitsPerPixel = 8);
  void Fill(uint8_t value);
  bool IsEmpty() const { return width_ <= 0 || height_ <= 0; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  int BitsPerPixel() const { return bpp_; }
  int RowLen() const { return rowLen_; }
  uint8_t* ScanLine(int y) { return bits_.data() + size_t(rowLen_) * size_t(y); }
  uint8_t GetPixel(int x, int y) const;
  void SetPixel(int x, int y, uint8_t v);
  // Copies into the bitmap's alpha plane (created on demand).
  void CopyToAlpha(TIEBitmap& bmp) const;
  // Takes the alpha plane of a bitmap.
  void CopyFromAlpha(TIEBitmap& bmp);

 private:
  int width_ = 0, height_ = 0, bpp_ = 8, rowLen_ = 0;
  std::vector<uint8_t> bits_;
};

}  // namespace tavrelo
