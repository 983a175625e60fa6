// SPDX-License-Identifier: GPL-3.0-or-later
#include "gif/gif_colours.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tavrelo {

// Copies the row out in one block, then converts each pixel by type; types without a case here
// fall back to asking the bitmap per pixel.
void RowColours(TIEBitmap& bmp, int y, std::vector<TIEColorTriple>& out) {
  const int w = bmp.Width();
  out.resize(size_t(w));
  const TIEPixelType t = bmp.PixelType();
  const int rowBytes = bmp.RowBytes();
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
  std::memcpy(row.data(), bmp.RowPointer(y), row.size());
  const uint8_t* r = row.data();
  for (int x = 0; x < w; ++x) {
    switch (t) {
      case ie1bw: {
        // Bits run from the most significant end of each byte, and a set bit becomes white.
        const uint8_t v = ((r[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
        out[size_t(x)] = {v, v, v};
        break;
      }
      case ie8pal: out[size_t(x)] = bmp.PaletteEntry(r[x]); break;
      case ie8gray: out[size_t(x)] = {r[x], r[x], r[x]}; break;
      // Only the second byte of each two-byte sample is used.
      case ie16gray: out[size_t(x)] = {r[2 * x + 1], r[2 * x + 1], r[2 * x + 1]}; break;
      case ie24bgr: out[size_t(x)] = {r[3 * x], r[3 * x + 1], r[3 * x + 2]}; break;
      default: out[size_t(x)] = bmp.PixelColor(x, y); break;
    }
  }
}

// Y / 100 rounded to the nearest integer, halves to even.
int RoundedLuma(TIEColorTriple c) {
  // The weights sum to 100, so y is 0..25500. For y = 150, q = 1 and rem = 50; q is odd, so the
  // result is 2.
  const int y = 21 * c.r + 71 * c.g + 8 * c.b;
  int q = y / 100;
  const int rem = y % 100;
  if (rem > 50 || (rem == 50 && (q & 1))) ++q;
  return q;
}

int NearestPaletteIndex(const TIEColorTriple* table, int count, TIEColorTriple c) {
  int best = 0;
  // No sum of differences reaches 765, so the first entry always becomes best when count > 0.
  int bestDist = 1 << 30;
  for (int i = 0; i < count; ++i) {
    const int d = std::abs(int(table[i].r) - c.r) + std::abs(int(table[i].g) - c.g) + std::abs(int(table[i].b) - c.b);
    if (d < bestDist) {
      bestDist = d;
      best = i;
    }
  }
  return best;
}

std::unique_ptr<TIEBitmap> MakeTwoColourBitmap(TIEBitmap& bitmap, TIEColorTriple& c0, TIEColorTriple& c1) {
  const int w = bitmap.Width(), h = bitmap.Height();
  if (w <= 0 || h <= 0 || !bitmap.HasPixels()) return nullptr;
  auto out = std::make_unique<TIEBitmap>();
  out->AllocatePixels(w, h, ie1bw);
  std::vector<TIEColorTriple> seen;
  std::vector<TIEColorTriple> colours;
  std::vector<uint8_t> bits(size_t(out->RowBytes()));
  for (int y = 0; y < h; ++y) {
    // A third colour already makes the result null, so the remaining rows are skipped.
    if (seen.size() >= 3) break;
    RowColours(bitmap, y, colours);
    std::fill(bits.begin(), bits.end(), uint8_t(0));
    for (int x = 0; x < w; ++x) {
      const TIEColorTriple c = colours[size_t(x)];
      // seen never grows past three. seen[0] is the first pixel's colour, so the first colour
      // takes the 0 bits until the swap below.
      if (std::find(seen.begin(), seen.end(), c) == seen.end() && seen.size() < 3) seen.push_back(c);
      if (!(c == seen[0])) bits[size_t(x >> 3)] |= uint8_t(0x80 >> (x & 7));
    }
    std::memcpy(out->RowPointer(y), bits.data(), bits.size());
  }
  if (seen.empty() || seen.size() > 2) return nullptr;
  if (seen.size() == 1) {  // one colour (a shape over transparency): every bit 0
    c0 = c1 = seen[0];
    return out;
  }
  TIEColorTriple a = seen[0], b = seen[1];
  // The bits are inverted so that 0 marks the darker colour. On equal luma the first-seen colour
  // keeps bit 0.
  if (RoundedLuma(b) < RoundedLuma(a)) {
    for (int y = 0; y < h; ++y) {
      uint8_t* r = out->RowPointer(y);
      for (int i = 0; i < out->RowBytes(); ++i) r[i] = uint8_t(~r[i]);
    }
    std::swap(a, b);
  }
  c0 = a;
  c1 = b;
  return out;
}

bool IsBlackWhiteTable(const TIEColorTriple* table, int count) {
  return count == 2 && table[0] == TIEColorTriple{0, 0, 0} && table[1] == TIEColorTriple{255, 255, 255};
}

}  // namespace tavrelo
