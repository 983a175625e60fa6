// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/write_fit.h"

#include <algorithm>

namespace tavrelo {

void IEAddLoss(std::vector<std::string>& losses, const std::string& text) {
  if (std::find(losses.begin(), losses.end(), text) == losses.end()) losses.push_back(text);
}

void IEFitPaletteDepth(const TIEPictureTraits& picture, TIOParamsVals& params, bool twoColours, int minBits) {
  int bits = params.BitsPerSample;
  const int spp = params.SamplesPerPixel;
  const bool oneSample = spp == 1 && bits >= 1 && bits <= 8;
  if (!oneSample) {
    // Grey of more than 8 bits stays grey (an 8-bit ramp holds it); anything
    // else of several samples is true colour to these writers already.
    if (spp == 1 && !picture.Grey) params.BitsPerSample = 8, params.SamplesPerPixel = 3;
    return;
  }
  bool holds;
  if (bits == 1) holds = picture.BlackWhite || (twoColours && picture.Colours <= 2);
  else if (bits == 8) holds = picture.Colours <= 256;       // exact list, or the full grey ramp
  else holds = picture.FitsPalette(bits) && !picture.Grey;  // a narrow grey ramp misses levels
  if (holds && bits >= minBits) return;
  bits = std::max(bits, minBits);
  if (bits < 8 && !picture.Grey && picture.FitsPalette(bits)) {
    params.BitsPerSample = bits;
  } else if (picture.Colours <= 256) {
    params.BitsPerSample = 8;
  } else {
    params.BitsPerSample = 8;
    params.SamplesPerPixel = 3;
  }
}

void IEFitNoAlpha(const TIEPictureTraits& picture, std::vector<std::string>& losses) {
  if (picture.HasAlpha()) IEAddLoss(losses, kLossAlpha);
}

}  // namespace tavrelo
