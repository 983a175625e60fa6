// SPDX-License-Identifier: GPL-3.0-or-later
// Pixels into the strip's store (reduced to the cell for ietThumb) and the drawn
// thumbnails made from them, cached per entry.
#include "mview/image_list.h"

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
  if (!src.HasPixels() || w <= 0 || h <= 0) return false;
  dst.SetFileThreshold(std::numeric_limits<int64_t>::max());
  dst.SetLocationHint(ieRam);
  TIEBitmap copy;
  TIEBitmap* from = &src;
  const TIEPixelType t = src.PixelType();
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

void TIEImageList::FitSize(int w, int h, int boxW, int boxH, int& outW, int& outH) {
  if (w <= 0 || h <= 0 || boxW <= 0 || boxH <= 0) {
    outW = outH = 1;
    return;
  }
  const double scale = std::min(double(boxW) / w, double(boxH) / h);
  outW = std::max(1, int(std::nearbyint(w * scale)));
  outH = std::max(1, int(std::nearbyint(h * scale)));
}

void TIEImageList::StoreBitmap(int i, TIEBitmap* bitmap) {
  if (!EntryOf(i) || !bitmap || !bitmap->HasPixels()) return;
  TIEImageEntry& e = *entries_[size_t(i)];
  if (loanIndex_ == i) {
    loan_.reset();
    loanIndex_ = -1;
  }
  FreeEntry(e);
  const int w = bitmap->Width(), h = bitmap->Height();
  int handle;
  int fw = w, fh = h;
  if (storeType_ == ietThumb) FitSize(w, h, thumbW_, thumbH_, fw, fh);
  if (fw == w && fh == h) {
    handle = store_->Add(*bitmap);
  } else {
    TIEBitmap reduced;
    if (!ScaleInto(*bitmap, reduced, fw, fh, rfFastLinear)) return;
    handle = store_->Add(reduced);
  }
  if (handle < 0) return;
  e.pixels = handle;
  store_->SetOriginalSize(handle, w, h);
  if (i == selected_) NotifyWatchers();
}

TIEBitmap* TIEImageList::DrawnThumbnail(int i, int boxW, int boxH) {
  if (!EntryOf(i)) return nullptr;
  TIEImageEntry& e = *entries_[size_t(i)];
  if (e.drawn >= 0) {
    if (e.drawnBoxW == boxW && e.drawnBoxH == boxH)
      if (TIEBitmap* b = drawnStore_->Get(e.drawn)) return b;
    drawnStore_->Remove(e.drawn);
    e.drawn = -1;
  }
  TIEBitmap* src = (loan_ && loanIndex_ == i) ? loan_.get() : store_->Get(e.pixels);
  if (!src) return nullptr;
  int w, h;
  FitSize(src->Width(), src->Height(), boxW, boxH, w, h);
  TIEBitmap scaled;
  const bool reducedBW =
      src->PixelType() == ie1bw && (w < src->Width() || h < src->Height());
  if (!ScaleInto(*src, scaled, w, h, reducedBW ? rfFastLinear : rfNone)) return nullptr;
  e.drawn = drawnStore_->Add(scaled);
  e.drawnBoxW = boxW;
  e.drawnBoxH = boxH;
  return e.drawn >= 0 ? drawnStore_->Get(e.drawn) : nullptr;
}

void TIEImageList::DropDrawn(int i) {
  if (!EntryOf(i)) return;
  TIEImageEntry& e = *entries_[size_t(i)];
  if (e.drawn >= 0) drawnStore_->Remove(e.drawn);
  e.drawn = -1;
}

void TIEImageList::DropDrawnThumbs() {
  for (auto& e : entries_) e->drawn = -1;
  drawnStore_->Clear();
}

}  // namespace tavrelo
