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

// Decodes with ImageMagick into RGBA of the given size, alpha included; false on failure.
// With autoOrient the orientation the file notes is applied first.
bool MagickDecodeRgba(const std::string& path, int width, int height, RgbaImage& out, bool autoOrient = false);

// Runs a Pillow script (PIL.Image imported, sys.argv[1] = arg); true when it succeeds.
bool RunPillow(const std::string& script, const std::string& arg);

// Writes a test picture with Pillow: a colour gradient of w x h, with alpha
// rising from 0 (left) to nearly opaque (right) when `alpha`.
bool MakeGradientPng(const std::string& path, int w, int h, bool alpha);

// Largest difference of what two RGBA pictures show: alpha everywhere, colour
// weighted by the larger alpha (the colour of an invisible pixel does not count);
// -1 when the sizes differ.
int MaxShownDiff(const RgbaImage& a, const RgbaImage& b);

// Our bitmap as RGBA (alpha from the mask when given, else 255).
RgbaImage ToRgba(TIEBitmap& bmp, const TIEMask* mask = nullptr);

// Files of a folder with one of the suffixes (lower case, with dot), sorted.
std::vector<std::string> ListFiles(const std::string& dir, const std::vector<std::string>& suffixes,
                                   bool recursive = false);

// Largest channel difference over the pixels where `where` says so (alpha of b
// at 255 by default); -1 when the sizes differ.
int MaxDiff(const RgbaImage& a, const RgbaImage& b, bool compareAlpha, bool onlyOpaqueOfB = true);

}  // namespace tavrelo::testing
