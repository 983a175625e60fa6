// SPDX-License-Identifier: GPL-3.0-or-later
// TIFF orientation: pages turned upright as their orientation tag says.
#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/tiff_page_reader.h"

namespace tavrelo {

// Only orientation values 2 to 8 need any work, since 1 is already upright. The mask is passed on
// only when it holds data, so an empty mask is left as it is.
void TIFFPageReader::Orient() {
  if (!p_.TIFF_AutoOrient || orientation_ < 2 || orientation_ > 8) return;
  TIFFOrientBitmap(*bmp_, mask_ && !mask_->IsEmpty() ? mask_ : nullptr, orientation_);
  // Delivered upright: a later save does not turn it a second time.
  p_.SetTIFF_OrientationTag(1);
}

// Rebuilds the bitmap in place. The rows are copied out first because AllocatePixels replaces the
// pixel storage. Each destination pixel then asks from() where its source pixel is.
void TIFFOrientBitmap(TIEBitmap& bmp, TIEMask* mask, int o) {
  const int W = bmp.Width(), H = bmp.Height();
  const int bpp = bmp.BitsPerPixel();
  const int rb = bmp.RowBytes();
  std::vector<uint8_t> src(size_t(rb) * size_t(H));
  for (int y = 0; y < H; ++y) std::memcpy(src.data() + size_t(y) * size_t(rb), bmp.RowPointer(y), size_t(rb));
  // Orientations 5 to 8 swap rows and columns, so a 100x40 page becomes 40x100.
  const bool swap = o >= 5;
  const int nw = swap ? H : W, nh = swap ? W : H;
  // Maps a destination (x, y) to its source pixel. For example, with orientation 6 on a page of
  // W=100 and H=40, destination (0,0) reads source (0, 39), the bottom-left pixel.
  auto from = [&](int x, int y, int& sx, int& sy) {
    switch (o) {
      case 2:
        sx = W - 1 - x;
        sy = y;
        break;
      case 3:
        sx = W - 1 - x;
        sy = H - 1 - y;
        break;
      case 4:
        sx = x;
        sy = H - 1 - y;
        break;
      case 5:
        sx = y;
        sy = x;
        break;
      case 6:
        sx = y;
        sy = H - 1 - x;
        break;
      case 7:
        sx = W - 1 - y;
        sy = H - 1 - x;
        break;
      default:
        sx = W - 1 - y;
        sy = x;
        break;  // 8
    }
  };
  const TIEPixelType type = bmp.PixelType();
  // The palette is copied out before AllocatePixels and written back after it, so palette indices
  // in the moved pixels keep their colours.
  std::vector<TIEColorTriple> pal;
  for (int i = 0; i < bmp.PaletteSize(); ++i) pal.push_back(bmp.PaletteEntry(i));
  bmp.AllocatePixels(nw, nh, type);
  for (int i = 0; i < int(pal.size()); ++i) bmp.SetPaletteEntry(i, pal[size_t(i)]);
  std::vector<uint8_t> row(size_t(bmp.RowBytes()));
  const int bytes = bpp / 8;
  for (int y = 0; y < nh; ++y) {
    // Each row is cleared first because the 1-bit path only ORs set bits into it.
    std::fill(row.begin(), row.end(), 0);
    for (int x = 0; x < nw; ++x) {
      int sx, sy;
      from(x, y, sx, sy);
      const uint8_t* s = src.data() + size_t(sy) * size_t(rb);
      if (bpp == 1) {
        // 1-bit rows are packed with the most significant bit first, so pixel sx sits in byte sx/8
        // at bit 7 - sx%8.
        if ((s[sx >> 3] >> (7 - (sx & 7))) & 1) row[size_t(x >> 3)] |= uint8_t(0x80 >> (x & 7));
      } else {
        std::memcpy(row.data() + size_t(x) * size_t(bytes), s + size_t(sx) * size_t(bytes), size_t(bytes));
      }
    }
    std::memcpy(bmp.RowPointer(y), row.data(), row.size());
  }
  if (mask && !mask->IsEmpty()) {
    // The mask is copied, one byte per pixel at the old size, into a temporary before it is
    // reallocated at the new size.
    TIEMask old;
    old.AllocateBits(W, H, 8);
    for (int y = 0; y < H; ++y) std::memcpy(old.ScanLine(y), mask->ScanLine(y), size_t(W));
    mask->AllocateBits(nw, nh, 8);
    for (int y = 0; y < nh; ++y)
      for (int x = 0; x < nw; ++x) {
        int sx, sy;
        from(x, y, sx, sy);
        mask->ScanLine(y)[x] = old.ScanLine(sy)[sx];
      }
  }
}

}  // namespace tavrelo
