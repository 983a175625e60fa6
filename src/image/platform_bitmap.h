// SPDX-License-Identifier: GPL-3.0-or-later
// The platform bitmap: the layout a window system's bitmap has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/ie_types.h"

namespace tavrelo {

// Our device-independent bitmap: 1, 8 or 24 bits per pixel, rows bottom-up and
// padded to 4 bytes, with a palette for 1 and 8 bits. It plays the role of the
// window system's bitmap: views turn its rows into a QImage.
struct TIEPlatformBitmap {
  int Width = 0;
  int Height = 0;
  int BitCount = 24;                    // 1, 8 or 24
  bool Monochrome = false;              // 1-bit with a black/white palette
  std::vector<TIEColorTriple> Palette;  // 2 or 256 entries for 1 and 8 bits
  std::vector<uint8_t> Bits;

  int RowBytes() const { return ((Width * BitCount + 31) / 32) * 4; }
  // Row y counted from the top.
  uint8_t* Row(int y) { return Bits.data() + size_t(RowBytes()) * size_t(Height - 1 - y); }
  const uint8_t* Row(int y) const { return Bits.data() + size_t(RowBytes()) * size_t(Height - 1 - y); }
  // Resizes keeping the pixels at the top left (new pixels are zero).
  void SetSize(int w, int h);
  void SetFormat(int bitCount);
};

}  // namespace tavrelo
