// SPDX-License-Identifier: GPL-3.0-or-later
// The WMF record player: the header (placeable or plain) and the records.
#pragma once

#include <QRectF>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/metafile_player.h"

namespace tavrelo::metafile {

struct WmfHeader {
  bool placeable = false;
  QRect bbox;  // logical units (placeable)
  int inch = 0;
  size_t recordsAt = 0;  // first record
};

// False when the data starts with no WMF header.
bool ParseWmfHeader(const std::vector<uint8_t>& d, WmfHeader& h);

// The frame of a file without a placeable header, in its device units.
QRectF WmfPlainFrame(const std::vector<uint8_t>& d, const WmfHeader& h);

// Plays the records onto the target; `device` is the picture's frame. False
// when the target's work budget ran out.
bool PlayWmf(const std::vector<uint8_t>& d, const Target& t, const TProgressRec& progress, const WmfHeader& h,
             QRectF device);

}  // namespace tavrelo::metafile
