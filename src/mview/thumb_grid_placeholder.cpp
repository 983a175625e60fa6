// SPDX-License-Identifier: GPL-3.0-or-later
// The "?" placeholder shown for an entry whose file gave no picture.
#include "mview/thumb_grid.h"

#include <algorithm>
#include <cmath>

namespace tavrelo {

namespace {

// Outline glyph used where no font renderer is at hand: hook, stem and dot of a
// question mark, drawn by testing each pixel against the strokes.
void DrawQuestionGlyph(TIEBitmap& bmp, int cx, int cy, int inkH, TIEColorTriple c) {
  const double t = std::max(1.0, inkH * 0.13);
  const double r = inkH * 0.24;
  const double hookX = cx, hookY = cy - inkH * 0.5 + r + t / 2;
  const double stemTop = hookY + r * 0.55, stemBottom = cy + inkH * 0.22;
  const double dotY = cy + inkH * 0.5 - t * 0.7, dotR = t * 0.7;
  const int w = bmp.Width(), h = bmp.Height();
  for (int y = 0; y < h; ++y) {
    uint8_t* row = bmp.RowPointer(y);
    for (int x = 0; x < w; ++x) {
      const double dx = x + 0.5 - hookX, dy = y + 0.5 - hookY;
      const double d = std::sqrt(dx * dx + dy * dy);
      bool ink = std::fabs(d - r) <= t / 2 && !(dy > 0 && dx < t / 2);
      ink = ink || (std::fabs(x + 0.5 - cx) <= t / 2 && y + 0.5 >= stemTop && y + 0.5 <= stemBottom);
      const double ex = x + 0.5 - cx, ey = y + 0.5 - dotY;
      ink = ink || ex * ex + ey * ey <= dotR * dotR;
      if (ink) {
        row[x * 3] = c.b;
        row[x * 3 + 1] = c.g;
        row[x * 3 + 2] = c.r;
      }
    }
  }
}

}  // namespace

void TThumbGrid::DrawPlaceholder(TIEBitmap& bmp, int index) {
  bmp.DropAlphaPlane();
  bmp.SetLocationHint(ieRam);
  if (!bmp.AllocatePixels(std::max(1, thumbW_), std::max(1, thumbH_), ie24bgr)) return;
  if (OnWrongImage) {
    bool handled = false;
    bmp.FillAll(double(clWhite));
    OnWrongImage(*this, bmp, handled, index);
    if (handled) return;
  }
  bmp.FillAll(double(clWhite));
  if (DrawPlaceholderGlyph(bmp)) return;
  // A glyph of ThumbHeight points is about 0.72 of its 96-dpi em box in ink.
  const int inkH = int(thumbH_ * 96 / 72 * 0.72);
  DrawQuestionGlyph(bmp, bmp.Width() / 2 + 3, bmp.Height() / 2 + 3, inkH, CreateRGB(128, 128, 128));
  DrawQuestionGlyph(bmp, bmp.Width() / 2, bmp.Height() / 2, inkH, CreateRGB(0, 0, 255));
}

}  // namespace tavrelo
