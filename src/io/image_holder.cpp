// SPDX-License-Identifier: GPL-3.0-or-later
#include "io/image_holder.h"

namespace tavrelo {

// Wraps the holder's own platform bitmap, which matches the LegacyBitmap default of true.
TImageHolder::TImageHolder() { bitmap_.WrapPlatformBitmap(&platform_, false); }

TImageHolder::~TImageHolder() {
  // The own component detaches through its watcher like any other; it must be gone
  // before the bitmap it works on.
  if (io_) io_->WaitThreads(false);
  NotifyDestroying();
  io_.reset();
}

// Both directions copy the pixels out, release them and reset platform_, then copy them back, so
// the image survives the switch; a call with the current value does nothing.
void TImageHolder::SetLegacyBitmap(bool v) {
  if (v == legacyBitmap_) return;
  legacyBitmap_ = v;
  if (v) {
    // Pixels move into the platform bitmap the holder owns.
    TIEBitmap copy;
    copy.CopyFrom(bitmap_);
    bitmap_.ReleasePixels();
    platform_ = TIEPlatformBitmap{};
    bitmap_.WrapPlatformBitmap(&platform_, false);
    if (copy.HasPixels()) bitmap_.CopyFrom(copy);
  } else {
    TIEBitmap copy;
    copy.CopyFrom(bitmap_);
    bitmap_.ReleasePixels();
    platform_ = TIEPlatformBitmap{};
    bitmap_.SetLocationHint(ieRam);
    if (copy.HasPixels()) bitmap_.CopyFrom(copy);
  }
  NotifyWatchers();
}

TImageIO& TImageHolder::IO() {
  if (!io_) {
    io_ = std::make_unique<TImageIO>(this);
    // The lambda reads OnProgress only when it is called, so a handler assigned after IO() was
    // first used still receives progress.
    io_->OnProgress = [this](void* sender, int percent) {
      if (OnProgress) OnProgress(sender, percent);
    };
  }
  return *io_;
}

void TImageHolder::SetBackground(TColor c) {
  TIEViewContract::SetBackground(c);
  Refresh();
  ImageChange();
}

void TImageHolder::ImageChange() {
  if (OnImageChange) OnImageChange(*this);
}

void TImageHolder::ClearImage() {
  if (!bitmap_.HasPixels()) return;
  // With AutoUndo off or UndoLimit at 0 or below, no step is kept. Oldest steps are dropped first:
  // with UndoLimit 1, a second clear discards the first step.
  if (AutoUndo && UndoLimit > 0) {
    auto saved = std::make_unique<TIEBitmap>();
    saved->SetLocationHint(ieRam);
    saved->CopyFrom(bitmap_);
    undo_.push_back(UndoStep{"Clear", std::move(saved)});
    while (int(undo_.size()) > UndoLimit) undo_.erase(undo_.begin());
  }
  bitmap_.FillAll(double(Background()));
  Refresh();
}

void TImageHolder::EmptyImage() {
  // Pixels are allocated as 1 x 1 24-bit only when there are none. This path records no undo step
  // and does not fire ImageChange.
  if (!bitmap_.HasPixels()) bitmap_.AllocatePixels(1, 1, ie24bgr);
  bitmap_.SetWidthKeep(1);
  bitmap_.SetHeightKeep(1);
  bitmap_.FillAll(double(Background()));
  Refresh();
}

std::string TImageHolder::UndoName(int i) const {
  if (i < 0 || i >= int(undo_.size())) return "";
  return undo_[size_t(i)].name;
}

bool TImageHolder::Undo() {
  if (undo_.empty()) return false;
  // Unlike ClearImage, this fires ImageChange after the restore.
  bitmap_.CopyFrom(*undo_.back().image);
  undo_.pop_back();
  Refresh();
  ImageChange();
  return true;
}

}  // namespace tavrelo
