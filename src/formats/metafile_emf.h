// SPDX-License-Identifier: GPL-3.0-or-later
// The EMF record player: the header and the records.
#pragma once

#include <QRectF>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/metafile_player.h"

namespace tavrelo::metafile {

struct EmfHeader {
  QRectF bounds;  // device units
  QRectF frame;   // 0.01 mm
  QSize device, millimetres;
  size_t size = 0;
};

// False when the data starts with no EMF header.
bool ParseEmfHeader(const std::vector<uint8_t>& d, EmfHeader& h);

// Plays the records from byte `first` onto the target. False when the
// target's work budget ran out.
bool PlayEmf(const std::vector<uint8_t>& d, const Target& t, const TProgressRec& progress, size_t first);

}  // namespace tavrelo::metafile
