// SPDX-License-Identifier: GPL-3.0-or-later
// Copying a bitmap into another of a different size.
#pragma once

#include <cstdint>

#include "image/bitmap.h"
#include "image/ie_types.h"

namespace tavrelo {

enum TResampleFilter : uint8_t {
  rfNone = 0,      // nearest pixel, every pixel type
  rfTriangle = 1,  // kernel filters, separable, weights scaled by 256
  rfHermite = 2,
  rfBell = 3,
  rfBSpline = 4,
  rfLanczos3 = 5,
  rfMitchell = 6,
  rfNearest = 7,
  rfLinear = 8,
  rfFastLinear = 9,  // integer linear interpolation / box averaging
  rfBilinear = 10,   // area-weighted interpolation
  rfBicubic = 11,
};

// Fills dest, already allocated at the wanted size (with the source's pixel type
// for rfNone), from source. Filtered paths write ie24bgr (dest is reallocated as
// ie24bgr at its size when it is not). A source alpha plane is resampled into
// dest's alpha plane. ie24bgr sources with an alpha plane get their fully
// transparent pixels set to grey 128 first (in the source itself) so that they do
// not bleed black into their neighbours. Filtered resampling of ie8pal, ie8gray,
// ie16gray and ie32f sources writes nothing.
// progress (optional) receives whole percentages with sender.
void ResampleInto(TIEBitmap& source, TIEBitmap& dest, TResampleFilter filter, const TIEProgressEvent& progress = {},
                  void* sender = nullptr);

// Kernel value of a filter (0 outside its support; rfNone, rfFastLinear,
// rfBilinear and rfBicubic have none and give 0) and its support.
double ResampleKernel(TResampleFilter filter, double x);
double ResampleSupport(TResampleFilter filter);

}  // namespace tavrelo
