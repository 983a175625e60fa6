// SPDX-License-Identifier: GPL-3.0-or-later
// The strip's grid: cell positions, the content and client sizes, scrolling and
// its bars, the properties that change the layout, and text measured without a
// window.
#include "mview/thumb_grid.h"

#include <algorithm>
#include <cmath>

namespace tavrelo {

namespace {

// Maps a pixel range onto a bar range of 65536 units, where scale is pixels per unit. For example,
// client 400 and maxScroll 1200 give a scale of 1599 / 65536 ≈ 0.0244, a page of about 16394
// units, and a position of pos / scale.
void FillScrollInfo(TIEScrollInfo& info, bool enabled, int client, int maxScroll, int pos) {
  // When the bar is hidden, scale stays 1, so the later divisions by scale in SetViewXY and
  // multiplications in ScrollBy stay defined.
  if (!enabled || maxScroll == 0) {
    info.visible = false;
    info.scale = 1;
    info.page = 0;
    info.position = 0;
    return;
  }
  info.scale = double(client + maxScroll - 1) / 65536.0;
  // Guards the case where client + maxScroll - 1 is 0, which would make the scale 0.
  if (info.scale <= 0) info.scale = 1.0 / 65536.0;
  info.page = int(std::nearbyint(client / info.scale));
  info.position = int(std::nearbyint(pos / info.scale));
  info.visible = true;
}

}  // namespace

// A non-negative gridWidth_ is used as is. Otherwise the count is how many cells fit after the
// leading border: clientW_ 450, hBorder_ 10 and thumbW_ 100 give 440 / 110 = 4. The result can be
// 0.
int TThumbGrid::ColumnsPerRow() const {
  EnsureLayout();
  if (gridWidth_ >= 0) return gridWidth_;
  return std::max(0, (clientW_ - hBorder_) / (hBorder_ + thumbW_));
}

// Places the cells in row-major order. mdGrid shifts every cell by one border, and mdSingle puts
// every cell at (0, 0). When g is 0, col never equals g after the increment, so all cells fall
// into a single row.
void TThumbGrid::ComputeLayout() {
  const int g = ColumnsPerRow();
  int col = 0, row = 0;
  int maxX = -1, maxY = -1;
  cells_.resize(size_t(CountImages()));
  for (TCell& e : cells_) {
    e.x = col * (thumbW_ + hBorder_);
    e.y = row * (thumbH_ + vBorder_);
    if (displayMode_ == mdGrid) {
      e.x += hBorder_;
      e.y += vBorder_;
    }
    e.row = row;
    e.col = col;
    maxX = std::max(maxX, e.x);
    maxY = std::max(maxY, e.y);
    ++col;
    if (displayMode_ == mdSingle) {
      col = row = 0;
    } else if (col == g) {
      col = 0;
      ++row;
    }
  }
  // An empty strip still gets the size of one cell as its content.
  if (cells_.empty()) {
    contentW_ = thumbW_ + hBorder_;
    contentH_ = thumbH_ + vBorder_;
  } else {
    // The content ends one thumbnail plus one trailing border after the farthest cell origin.
    contentW_ = maxX + thumbW_ + hBorder_;
    contentH_ = maxY + thumbH_ + vBorder_;
  }
}

int TThumbGrid::MaxScrollX() const {
  EnsureLayout();
  return std::max(0, contentW_ - clientW_);
}
int TThumbGrid::MaxScrollY() const {
  EnsureLayout();
  return std::max(0, contentH_ - clientH_);
}

// Reentry, holds and destruction skip this. The loop repeats because the host may show or hide
// bars, which changes the client size, the automatic column count and the scroll range. It stops
// once the host keeps the size, after at most 9 rounds.
void TThumbGrid::Relayout() {
  if (holdCount_ > 0 || relayouting_ || destroying_) return;
  relayouting_ = true;
  // Cleared first, so a RequestLayout made during this pass can schedule a new one.
  layoutPending_ = false;
  ++layoutPasses_;
  ComputeLayout();
  for (int round = 0; round < 9; ++round) {
    const int mx = MaxScrollX(), my = MaxScrollY();
    const int nx = std::clamp(sx_, 0, mx), ny = std::clamp(sy_, 0, my);
    if (nx != sx_ || ny != sy_) {
      sx_ = nx;
      sy_ = ny;
      // OnViewChange fires only when clamping actually moved the view.
      if (OnViewChange) OnViewChange(*this, 0);
    }
    FillScrollInfo(hInfo_, scrollBars_ == ssHorizontal || scrollBars_ == ssBoth, clientW_, mx, sx_);
    FillScrollInfo(vInfo_, scrollBars_ == ssVertical || scrollBars_ == ssBoth, clientH_, my, sy_);
    int cw = clientW_, ch = clientH_;
    HostUpdateScrollBars(cw, ch);
    // The host writes back the client size left after placing its bars. An unchanged size means
    // the layout has settled.
    if (cw == clientW_ && ch == clientH_) break;
    clientW_ = cw;
    clientH_ = ch;
    // Only automatic columns depend on the client width, so only they need the cells placed again.
    if (gridWidth_ < 0) ComputeLayout();
  }
  // Drawn thumbnails of the cells in sight are kept; those of cells out of sight
  // go, and so does that of the entry whose pixels are lent out (they may have
  // changed): they are made again when drawn.
  for (int i = 0; i < CountImages(); ++i)
    if (HasDrawn(i) && (i == strip_.LoanIndex() || VisibilityOf(i) == 0)) DropDrawn(i);
  // Keep the drawn thumbnails of every visible cell in memory.
  const int perRow = std::max(1, clientW_ / std::max(1, thumbW_ + hBorder_) + 2);
  // The cells that fit on each axis plus 2 for partly visible cells at both edges. For example,
  // clientW_ 450 with a pitch of 110 gives 4 + 2 = 6 per row.
  const int perCol = std::max(1, clientH_ / std::max(1, thumbH_ + vBorder_) + 2);
  drawnStore_->SetCacheSize(std::max(cacheSize_, perRow * perCol));
  NotifyWatchers();
  relayouting_ = false;
  if (!suppressInvalidate_) HostInvalidate();
}

// Repeated requests collapse into one pending layout. If the host cannot schedule it, the layout
// runs at once.
void TThumbGrid::RequestLayout() {
  if (layoutPending_) return;
  layoutPending_ = true;
  if (!HostScheduleLayout()) Relayout();
}

// Negative sizes are stored as 0.
void TThumbGrid::SetClientSize(int w, int h) {
  if (w == clientW_ && h == clientH_) return;
  clientW_ = std::max(0, w);
  clientH_ = std::max(0, h);
  Relayout();
}

int TThumbGrid::CellLeft(int i) const {
  EnsureLayout();
  return EntryOf(i) ? CellOf(i).x - sx_ : 0;
}
int TThumbGrid::CellTop(int i) const {
  EnsureLayout();
  return EntryOf(i) ? CellOf(i).y - sy_ : 0;
}
int TThumbGrid::RowOf(int i) const {
  EnsureLayout();
  return EntryOf(i) ? CellOf(i).row : 0;
}
int TThumbGrid::ColumnOf(int i) const {
  EnsureLayout();
  return EntryOf(i) ? CellOf(i).col : 0;
}

// Divides content coordinates by the cell pitch to get a column and a row, then keeps the index
// only if the point lies inside that cell's thumbnail. For example, a content x of 115 with pitch
// 110 gives column 1, but in mdGrid that cell starts at 120, so the point is in the border and the
// result is -1.
int TThumbGrid::IndexAt(int x, int y) const {
  EnsureLayout();
  const int g = ColumnsPerRow();
  const int col = (x + sx_) / (hBorder_ + thumbW_);
  const int row = (y + sy_) / (vBorder_ + thumbH_);
  // Checked after the division because integer division truncates toward zero: -5 / 110 is 0,
  // which would otherwise hit column 0.
  if (x + sx_ < 0 || y + sy_ < 0) return -1;
  // Computed in 64 bits so row * g cannot overflow before the range check.
  const int64_t i = int64_t(col) + int64_t(row) * g;
  if (i < 0 || i >= CountImages()) return -1;
  const int left = CellLeft(int(i)), top = CellTop(int(i));
  if (x >= left && x <= left + thumbW_ - 1 && y >= top && y <= top + thumbH_ - 1) return int(i);
  return -1;
}

// Returns 2 when the thumbnail is fully inside the client area, 1 when it is partly inside, and 0
// when it is out of sight or i is not an entry.
int TThumbGrid::VisibilityOf(int i) const {
  EnsureLayout();
  if (!EntryOf(i)) return 0;
  const int l = CellLeft(i), t = CellTop(i), r = l + thumbW_ - 1, b = t + thumbH_ - 1;
  if (l >= 0 && t >= 0 && r < clientW_ && b < clientH_) return 2;
  if (r >= 0 && b >= 0 && l < clientW_ && t < clientH_) return 1;
  return 0;
}

// Lays out without invalidating the whole view, then invalidates only cell i.
void TThumbGrid::RepaintImage(int i) {
  if (!EntryOf(i)) return;
  suppressInvalidate_ = true;
  Relayout();
  suppressInvalidate_ = false;
  HostInvalidateCell(i);
}

void TThumbGrid::SetViewXY(int x, int y) {
  EnsureLayout();
  const int nx = std::clamp(x, 0, MaxScrollX()), ny = std::clamp(y, 0, MaxScrollY());
  sx_ = nx;
  sy_ = ny;
  // Keeps the bar positions, in bar units, in step with the new pixel offsets.
  if (hInfo_.visible) hInfo_.position = int(std::nearbyint(sx_ / hInfo_.scale));
  if (vInfo_.visible) vInfo_.position = int(std::nearbyint(sy_ / vInfo_.scale));
  HostScrollPositionChanged();
  HostInvalidate();
}
void TThumbGrid::SetViewX(int x) { SetViewXY(x, sy_); }
void TThumbGrid::SetViewY(int y) { SetViewXY(sx_, y); }

void TThumbGrid::ScrollBy(bool vertical, TScrollAction act, int thumbPos) {
  EnsureLayout();
  const int pitch = vertical ? thumbH_ + vBorder_ : thumbW_ + hBorder_;
  const int client = vertical ? clientH_ : clientW_;
  const int cur = vertical ? sy_ : sx_;
  const int maxS = vertical ? MaxScrollY() : MaxScrollX();
  const TIEScrollInfo& info = vertical ? vInfo_ : hInfo_;
  int v = cur;
  switch (act) {
    case TScrollAction::LineUp: v = cur - pitch; break;
    case TScrollAction::LineDown: v = cur + pitch; break;
    case TScrollAction::PageUp: v = cur - client; break;
    case TScrollAction::PageDown: v = cur + client; break;
    case TScrollAction::Top: v = 0; break;
    case TScrollAction::Bottom: v = maxS; break;
    // thumbPos is in bar units and is turned back into pixels through the same scale.
    case TScrollAction::Thumb: v = int(std::nearbyint(thumbPos * info.scale)); break;
  }
  if (vertical) SetViewY(v);
  else SetViewX(v);
}

// Takes 120 per notch, and any smaller nonzero delta still counts as one notch. A positive delta
// scrolls up: 240 with thumbH_ 100 and vBorder_ 10 lowers sy_ by 220.
void TThumbGrid::WheelScroll(int delta) {
  EnsureLayout();
  int notches = delta / 120;
  if (notches == 0 && delta != 0) notches = delta > 0 ? 1 : -1;
  SetViewY(sy_ - notches * (thumbH_ + vBorder_));
}

// Drawn thumbnails depend on the cell size, so all of them are dropped.
void TThumbGrid::SetThumbWidth(int v) {
  DropDrawnThumbs();
  SetProp(thumbW_, std::max(1, v));
}
void TThumbGrid::SetThumbHeight(int v) {
  DropDrawnThumbs();
  SetProp(thumbH_, std::max(1, v));
}

void TThumbGrid::SetDisplayMode(TIEMDisplayMode m) {
  // During playback the mode is only remembered and is applied when playback ends.
  if (animating_) {
    savedMode_ = m;
    return;
  }
  SetProp(displayMode_, m);
}

// At least 1 entry is cached.
void TThumbGrid::SetImageCacheSize(int n) {
  cacheSize_ = std::max(1, n);
  strip_.Store().SetCacheSize(cacheSize_);
}

// ------------------------------------------------------------ text measuring

int TThumbGrid::TextHeight(const TIEFont& font, const std::string& text) {
  // Line height is 1.15 em at 96 dpi: 12 pt gives 16 px × 1.15 = 18.4, rounded up to 19.
  if (text.empty()) return 0;
  return int(std::ceil(font.Size * 96.0 / 72.0 * 1.15));
}

// Counts UTF-8 code points by skipping continuation bytes (top bits 10) and allows 0.55 em for
// each. For example, 10 characters at 12 pt give 16 × 0.55 × 10 = 88 px.
int TThumbGrid::TextWidth(const TIEFont& font, const std::string& text) {
  int chars = 0;
  for (char c : text)
    if ((uint8_t(c) & 0xC0) != 0x80) ++chars;
  return int(std::ceil(chars * font.Size * 96.0 / 72.0 * 0.55));
}

}  // namespace tavrelo
