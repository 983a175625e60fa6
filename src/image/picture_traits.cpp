// SPDX-License-Identifier: GPL-3.0-or-later
#include "image/picture_traits.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace tavrelo {

namespace {

// Packs a colour as 0xRRGGBB, so black is 0 and white 0xFFFFFF, the only two keys the
// black-and-white test at the end accepts.
uint32_t Key(uint8_t b, uint8_t g, uint8_t r) { return uint32_t(r) << 16 | uint32_t(g) << 8 | b; }

}  // namespace

TIEPictureTraits IEPictureTraitsOf(TIEBitmap& bitmap) {
  TIEPictureTraits t;
  if (!bitmap.HasPixels()) return t;
  const int w = bitmap.Width(), h = bitmap.Height();
  t.Width = w;
  t.Height = h;

  TIEBitmap* alpha = nullptr;
  if (bitmap.HasAlphaPlane() && bitmap.AlphaPlane()->Width() >= w && bitmap.AlphaPlane()->Height() >= h) {
    alpha = bitmap.AlphaPlane();
    // Scanning stops at the first partly transparent pixel; a 0 alone only makes the kind Binary,
    // and a later value between 1 and 254 still raises it to Partial.
    for (int y = 0; y < h && t.Alpha != TIEAlphaKind::Partial; ++y) {
      const uint8_t* p = alpha->RowPointer(y);
      for (int x = 0; x < w; ++x) {
        if (p[x] == 255) continue;
        if (p[x] != 0) {
          t.Alpha = TIEAlphaKind::Partial;
          break;
        }
        t.Alpha = TIEAlphaKind::Binary;
      }
    }
    // An alpha plane that is 255 everywhere is dropped, so the colour pass counts every pixel.
    if (t.Alpha == TIEAlphaKind::None) alpha = nullptr;
  }

  // Colours of the pixels that show; a fully transparent pixel's colour is
  // nothing a file has to keep.
  std::unordered_set<uint32_t> seen;
  bool grey = true;
  const TIEPixelType type = bitmap.PixelType();
  std::vector<uint8_t> row(size_t(w) * 3);
  for (int y = 0; y < h; ++y) {
    const uint8_t* a = alpha ? alpha->RowPointer(y) : nullptr;
    const uint8_t* p = bitmap.RowPointer(y);
    // Other pixel types are turned into a scratch row of blue, green, red bytes, the layout
    // ie24bgr rows already have, so the one loop below serves every type.
    if (type != ie24bgr) {
      for (int x = 0; x < w; ++x) {
        TIEColorTriple c;
        switch (type) {
          case ie1bw:
            c = (p[x >> 3] >> (7 - (x & 7))) & 1 ? TIEColorTriple{255, 255, 255} : TIEColorTriple{0, 0, 0};
            break;
          case ie8pal: c = bitmap.PaletteEntry(p[x]); break;
          case ie8gray: c = {p[x], p[x], p[x]}; break;
          default: c = bitmap.PixelColor(x, y); break;
        }
        row[3 * size_t(x)] = c.b;
        row[3 * size_t(x) + 1] = c.g;
        row[3 * size_t(x) + 2] = c.r;
      }
      p = row.data();
    }
    // No 24-bit key equals this, so the first shown pixel of each row is always counted; runs that
    // repeat the previous pixel are skipped cheaply.
    uint32_t last = 0xFFFFFFFFu;
    for (int x = 0; x < w; ++x, p += 3) {
      if (a && a[x] == 0) continue;
      const uint32_t k = Key(p[0], p[1], p[2]);
      if (k == last) continue;
      last = k;
      if (p[0] != p[1] || p[1] != p[2]) grey = false;
      // The set stops growing at kMoreColours entries, which is all the count needs to report
      // "more than 256".
      if (int(seen.size()) < TIEPictureTraits::kMoreColours) seen.insert(k);
    }
    // Once the cap is reached and grey is already false, no later row can change the result, so
    // the remaining rows are skipped.
    if (!grey && int(seen.size()) >= TIEPictureTraits::kMoreColours) break;
  }
  t.Colours = int(seen.size());
  t.Grey = grey;
  t.BlackWhite = grey && t.Colours <= 2;
  for (uint32_t k : seen)
    if (k != 0 && k != 0xFFFFFFu) t.BlackWhite = false;
  return t;
}

}  // namespace tavrelo
