// SPDX-License-Identifier: GPL-3.0-or-later
// Where a window goes when it is moved: edges that come within a few pixels of
// an edge of the screen's work area stick to it.
#pragma once

#include <QPoint>
#include <QRect>

namespace tavrelo {

// How close (in pixels) a window edge must come to a screen edge to stick to it.
constexpr int kSnapDistance = 5;

// The top-left corner for a window whose frame is `frame` inside the work area
// `area`: each side of the frame lying within `distance` pixels of the matching
// side of the area (inside or outside it) is moved onto it; left and top win
// over right and bottom when the window is nearly as large as the area.
QPoint SnapToEdges(const QRect& frame, const QRect& area, int distance = kSnapDistance);

}  // namespace tavrelo
