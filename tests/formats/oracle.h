// SPDX-License-Identifier: GPL-3.0-or-later
// Independent decodes for the codec tests: many files through one Pillow run,
// and helpers to turn our bitmaps into the same RGBA layout.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "support/test_support.h"

namespace tavrelo::testing {

// Decodes every path with Pillow in one process; files Pillow cannot open are
// missing from the result.
std::map<std::string, RgbaImage> PillowDecodeMany(const std::vector<std::string>& paths);

// Decodes with ImageMagick into RGBA of the given size (alpha 255); false on failure.
bool MagickDecode(const std::string& path, int width, int height, RgbaImage& out);

// Our bitmap as RGBA (alpha from the mask when given, else 255).
RgbaImage ToRgba(TIEBitmap& bmp, const TIEMask* mask = nullptr);

// Files of a folder with one of the suffixes (lower case, with dot), sorted.
std::vector<std::string> ListFiles(const std::string& dir, const std::vector<std::string>& suffixes,
                                   bool recursive = false);

// Largest channel difference over the pixels where `where` says so (alpha of b
// at 255 by default); -1 when the sizes differ.
int MaxDiff(const RgbaImage& a, const RgbaImage& b, bool compareAlpha, bool onlyOpaqueOfB = true);

}  // namespace tavrelo::testing
