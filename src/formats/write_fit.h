// SPDX-License-Identifier: GPL-3.0-or-later
// Pieces the formats' fitting steps share (see TCodecFitFn): how deep a palette
// must be to hold a picture, and the words a loss is announced with.
#pragma once

#include <string>
#include <vector>

#include "image/params.h"
#include "image/picture_traits.h"

namespace tavrelo {

// Loss texts, one wording wherever a format drops the same thing.
inline constexpr const char* kLossAlpha = "transparency dropped";
inline constexpr const char* kLossPartialAlpha = "partial transparency reduced to on/off";
inline constexpr const char* kLossToGrey = "colours reduced to grey";
inline constexpr const char* kLossToBlackWhite = "colours reduced to black and white";
// Begins the text of a picture scaled down to fit the format ("scaled down to 256x192 ...").
inline constexpr const char* kLossScaledDown = "scaled down";

void IEAddLoss(std::vector<std::string>& losses, const std::string& text);

// Chooses BitsPerSample and SamplesPerPixel for writers that store one sample
// of 1 to 8 bits through a palette (or a grey ramp for grey pictures), or 8-bit
// colour: keeps the record's choice when it holds the picture exactly, takes a
// deeper palette or true colour otherwise. `twoColours`: the format's 1-bit
// kind stores any two colours (a palette); otherwise black and white only.
// `minBits`: palettes narrower than this are made this deep (formats whose
// narrow kinds other readers refuse).
void IEFitPaletteDepth(const TIEPictureTraits& picture, TIOParamsVals& params, bool twoColours, int minBits = 1);

// The alpha plane goes: a loss when the picture has one that is not opaque.
void IEFitNoAlpha(const TIEPictureTraits& picture, std::vector<std::string>& losses);

}  // namespace tavrelo
