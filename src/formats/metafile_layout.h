// SPDX-License-Identifier: GPL-3.0-or-later
// A metafile's frame and natural size, and a drawing of it onto an image.
#pragma once

#include <QImage>
#include <QRectF>
#include <cstdint>
#include <vector>

#include "formats/metafile_emf.h"
#include "formats/metafile_wmf.h"

namespace tavrelo::metafile {

struct Layout {
  bool enhanced = false;
  QRectF device;  // the picture's frame in device units of the file
  double pxPerMmX = 96 / 25.4, pxPerMmY = 96 / 25.4;
  int naturalW = 1, naturalH = 1;
  WmfHeader wmf;
  EmfHeader emf;
};

// Reads the header and finds the frame; false with a reason when there is none.
bool MakeLayout(const std::vector<uint8_t>& d, Layout& lay, const TProgressRec& progress);

// Plays the whole metafile with its frame stretched over the image, within the
// work budget of the file's size. False when that budget ran out.
bool PlayInto(const std::vector<uint8_t>& d, const Layout& lay, QImage& img, const TProgressRec& progress);

}  // namespace tavrelo::metafile
