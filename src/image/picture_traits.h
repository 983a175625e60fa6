// SPDX-License-Identifier: GPL-3.0-or-later
// What a picture holds, as far as choosing how a file stores it goes: how many
// colours, whether they are grey or black and white only, what its alpha plane
// says. Writers and the save path read it to keep what a format can hold.
#pragma once

#include <cstdint>

#include "image/bitmap.h"

namespace tavrelo {

enum class TIEAlphaKind : uint8_t {
  None,     // no alpha plane, or every pixel opaque
  Binary,   // pixels are opaque or fully transparent
  Partial,  // some pixels are partly transparent
};

struct TIEPictureTraits {
  int Width = 0, Height = 0;
  // Distinct colours of the pixels that show (alpha above 0), counted up to
  // kMoreColours, which stands for "more than 256".
  static constexpr int kMoreColours = 257;
  int Colours = 0;
  bool Grey = false;        // red = green = blue wherever a pixel shows
  bool BlackWhite = false;  // black and white only (or one of the two)
  TIEAlphaKind Alpha = TIEAlphaKind::None;

  bool HasAlpha() const { return Alpha != TIEAlphaKind::None; }
  // True when a palette of 2^bits entries holds every colour exactly.
  bool FitsPalette(int bits) const { return bits >= 1 && bits <= 8 && Colours <= (1 << bits); }
};

// Looks at every pixel once (rows in order, so file-backed bitmaps stay cheap).
TIEPictureTraits IEPictureTraitsOf(TIEBitmap& bitmap);

}  // namespace tavrelo
