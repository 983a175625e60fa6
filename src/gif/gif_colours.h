// SPDX-License-Identifier: GPL-3.0-or-later
// Colour helpers the GIF reader and writer share: the nearest entry of a colour
// table, the colours of one row whatever the pixel type, and the two-colour
// (bilevel) form of a picture.
#pragma once

#include <memory>
#include <vector>

#include "image/bitmap.h"

namespace tavrelo {

// An ie1bw copy of a bitmap that has one or two colours, 0 bits the darker one
// (a bitmap of one colour: all 0 bits, c0 = c1); null otherwise. c0 / c1 receive
// the colours of the 0 and 1 bits.
std::unique_ptr<TIEBitmap> MakeTwoColourBitmap(TIEBitmap& bitmap, TIEColorTriple& c0, TIEColorTriple& c1);

// Entry of table[0..count-1] nearest to c (sum of channel differences; first wins
// ties). 0 when count <= 0.
int NearestPaletteIndex(const TIEColorTriple* table, int count, TIEColorTriple c);

// Colours of row y, whatever the pixel type. Reads the row once: rows of
// file-backed bitmaps are expensive to map per pixel.
void RowColours(TIEBitmap& bmp, int y, std::vector<TIEColorTriple>& out);

// Y / 100 rounded to the nearest integer, halves to even (the order in which a
// two-colour picture's colours are given their bits).
int RoundedLuma(TIEColorTriple c);

// True when a colour table of exactly two entries holds black then white: the
// frames that read as ie1bw.
bool IsBlackWhiteTable(const TIEColorTriple* table, int count);

}  // namespace tavrelo
