// SPDX-License-Identifier: GPL-3.0-or-later
// Pixels into the strip's store (reduced to the cell for ietThumb) and the drawn
// thumbnails made from them, cached per entry.
#include "mview/thumb_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "proc/resample.h"

namespace tavrelo {

namespace {

// Resamples src to w x h into dst kept in memory: rfNone keeps the pixel type, the
// filtered path writes ie24bgr. The source is not touched (the filter would grey
// the colour of fully transparent pixels in place).
bool ScaleInto(TIEBitmap& src, TIEBitmap& dst, int w, int h, TResampleFilter filter) {
  // Fails when there are no source pixels or the target size is not positive.
  if (!src.HasPixels() || w <= 0 || h <= 0) return false;
  // The largest threshold keeps dst in memory.
  dst.SetFileThreshold(std::numeric_limits<int64_t>::max());
  dst.SetLocationHint(ieRam);
  TIEBitmap copy;
  TIEBitmap* from = &src;
  const TIEPixelType t = src.PixelType();
  // 1-bit sources are never converted. The filtered path converts anything but 24-bit without
  // alpha; rfNone converts anything other than 1-bit or 24-bit.
  if ((filter != rfNone && t != ie1bw && (t != ie24bgr || src.HasAlphaPlane())) ||
      (filter == rfNone && t != ie1bw && t != ie24bgr)) {
    copy.CopyFrom(src);
    if (t != ie1bw) copy.SetPixelType(ie24bgr);
    from = &copy;
  }
  if (!dst.AllocatePixels(w, h, filter == rfNone ? from->PixelType() : ie24bgr)) return false;
  ResampleInto(*from, dst, filter);
  return dst.HasPixels();
}

}  // namespace

// Keeps the aspect ratio: 400×300 into a 100×100 box gives a scale of 0.25, so 100×75.
// Non-positive inputs give 1×1.
void TThumbGrid::FitSize(int w, int h, int boxW, int boxH, int& outW, int& outH) {
  if (w <= 0 || h <= 0 || boxW <= 0 || boxH <= 0) {
    outW = outH = 1;
    return;
  }
  const double scale = std::min(double(boxW) / w, double(boxH) / h);
  outW = std::max(1, int(std::nearbyint(w * scale)));
  outH = std::max(1, int(std::nearbyint(h * scale)));
}

// The drawn thumbnail is dropped first because it was made from the old pixels. For ietThumb the
// pixels are reduced to fit the cell, while the full w and h are still passed to SetPixels.
void TThumbGrid::StoreBitmap(int i, TIEBitmap* bitmap) {
  if (!EntryOf(i) || !bitmap || !bitmap->HasPixels()) return;
  DropDrawn(i);
  const int w = bitmap->Width(), h = bitmap->Height();
  int fw = w, fh = h;
  if (storeType_ == ietThumb) FitSize(w, h, thumbW_, thumbH_, fw, fh);
  bool stored;
  if (fw == w && fh == h) {
    stored = strip_.SetPixels(i, *bitmap, w, h);
  } else {
    TIEBitmap reduced;
    stored = ScaleInto(*bitmap, reduced, fw, fh, rfFastLinear) && strip_.SetPixels(i, reduced, w, h);
  }
  if (stored && i == SelectedIndex()) NotifyWatchers();
}

// Cached by serial. The cached thumbnail is reused only if the box matches and the store still
// holds the handle; otherwise it is removed and rebuilt.
TIEBitmap* TThumbGrid::DrawnThumbnail(int i, int boxW, int boxH) {
  const TStripEntry* e = EntryOf(i);
  if (!e) return nullptr;
  auto found = drawn_.find(e->serial);
  if (found != drawn_.end()) {
    if (found->second.boxW == boxW && found->second.boxH == boxH)
      if (TIEBitmap* b = drawnStore_->Get(found->second.handle)) return b;
    drawnStore_->Remove(found->second.handle);
    drawn_.erase(found);
  }
  TIEBitmap* src = strip_.PixelsShown(i);
  if (!src) return nullptr;
  int w, h;
  FitSize(src->Width(), src->Height(), boxW, boxH, w, h);
  TIEBitmap scaled;
  // A 1-bit source being shrunk goes through the filter, which writes 24-bit. Other sources keep
  // their pixel type.
  const bool reducedBW = src->PixelType() == ie1bw && (w < src->Width() || h < src->Height());
  if (!ScaleInto(*src, scaled, w, h, reducedBW ? rfFastLinear : rfNone)) return nullptr;
  const int handle = drawnStore_->Add(scaled);
  // A failed Add returns null and caches nothing.
  if (handle < 0) return nullptr;
  drawn_[e->serial] = TDrawn{handle, boxW, boxH};
  return drawnStore_->Get(handle);
}

void TThumbGrid::DropDrawn(int i) {
  const TStripEntry* e = EntryOf(i);
  if (!e) return;
  auto found = drawn_.find(e->serial);
  if (found == drawn_.end()) return;
  drawnStore_->Remove(found->second.handle);
  drawn_.erase(found);
}

int TThumbGrid::DrawnHandleOf(int i) const {
  const TStripEntry* e = EntryOf(i);
  if (!e) return -1;
  auto found = drawn_.find(e->serial);
  return found == drawn_.end() ? -1 : found->second.handle;
}

// Empties both the serial map and the store together, so no handle is left pointing at a removed
// bitmap.
void TThumbGrid::DropDrawnThumbs() {
  drawn_.clear();
  drawnStore_->Clear();
}

}  // namespace tavrelo
