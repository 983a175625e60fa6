// Scaling of images for thumbnails: the nearest-pixel copy that keeps the pixel
// format (fast redraws) and the linear/averaging path into 24 bits.
#pragma once

#include "image/bitmap.h"

namespace tavrelo {

// Nearest pixel; dst gets src's pixel type (ie1bw stays ie1bw, everything else
// becomes ie24bgr). An alpha plane is scaled along. dst keeps its pixels in memory.
bool ScaleNearest(TIEBitmap& src, TIEBitmap& dst, int w, int h);
// Into ie24bgr: a one-bit source is averaged over the source pixels that fall on
// each target pixel when reduced; other sources are interpolated linearly. An alpha
// plane is interpolated along.
bool ScaleLinear24(TIEBitmap& src, TIEBitmap& dst, int w, int h);

}  // namespace tavrelo
