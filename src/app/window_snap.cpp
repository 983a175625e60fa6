// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/window_snap.h"

#include <cstdlib>

namespace tavrelo {

namespace {

// The new start of a span [start, start + length) along one axis.
int SnapAxis(int start, int length, int areaStart, int areaLength, int distance) {
  const int end = start + length, areaEnd = areaStart + areaLength;
  if (std::abs(start - areaStart) <= distance) return areaStart;
  if (std::abs(end - areaEnd) <= distance) return areaEnd - length;
  return start;
}

}  // namespace

QPoint SnapToEdges(const QRect& frame, const QRect& area, int distance) {
  if (!area.isValid()) return frame.topLeft();
  return {SnapAxis(frame.x(), frame.width(), area.x(), area.width(), distance),
          SnapAxis(frame.y(), frame.height(), area.y(), area.height(), distance)};
}

}  // namespace tavrelo
