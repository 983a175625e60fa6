// SPDX-License-Identifier: GPL-3.0-or-later
// The I/O component's life, its attachment to a view, a picture or a bitmap,
// and the steps every operation shares (start, failure, progress, finish).
#include "io/image_io.h"

#include "formats/video.h"

#include "io/io_internal.h"

namespace tavrelo {

namespace ioimpl {

// Runs FinishWork when the guard leaves scope. Letting an exception escape a destructor during
// stack unwinding would terminate the program.
FinishGuard::~FinishGuard() {
  try {
    io_.FinishWork();
  } catch (...) {
    // A failing handler must not replace the operation's own error.
  }
}

}  // namespace ioimpl

// ---------------------------------------------------------------------------
// TImageIO: life and attachment

TImageIO::TImageIO() : params_(this) { Construct(); }

TImageIO::TImageIO(TIEViewContract* holder) : params_(this) {
  Construct();
  // With a null holder, the component keeps the bitmap that Construct created for it.
  if (holder) SetAttachedHolder(holder);
}

void TImageIO::Construct() {
  ownBitmap_ = std::make_unique<TIEBitmap>();
  target_ = ownBitmap_.get();
  ownsBitmap_ = true;
}

TImageIO::~TImageIO() {
  // Worker threads are waited for, without aborting them, before the video file is closed and the
  // watcher is removed.
  WaitThreads(false);
  CloseAVIFile();
  UnregisterFromView();
}

void TImageIO::UnregisterFromView() {
  if (holder_ && watcherHandle_ >= 0) holder_->RemoveWatcher(watcherHandle_);
  // -1 marks that no watcher is registered, so a second call does nothing.
  watcherHandle_ = -1;
}

void TImageIO::TakeOwnBitmap() {
  ownBitmap_ = std::make_unique<TIEBitmap>();
  target_ = ownBitmap_.get();
  ownsBitmap_ = true;
  wrapped_ = nullptr;
}

// The view's TIEBitmap is used when it has one. Otherwise an own bitmap wraps the view's platform
// bitmap, when there is one. ownsBitmap_ is false in both cases. The watcher is registered last,
// after target_ is settled.
void TImageIO::SetAttachedHolder(TIEViewContract* holder) {
  UnregisterFromView();
  holder_ = nullptr;
  attachedTImage_ = nullptr;
  if (!holder) {
    TakeOwnBitmap();
    return;
  }
  wrapped_ = nullptr;
  if (TIEBitmap* b = holder->IEBitmap()) {
    ownBitmap_.reset();
    target_ = b;
  } else {
    ownBitmap_ = std::make_unique<TIEBitmap>();
    target_ = ownBitmap_.get();
    if (TIEPlatformBitmap* p = holder->PlatformBitmap()) {
      wrapped_ = p;
      target_->WrapPlatformBitmap(p, true);
    }
  }
  ownsBitmap_ = false;
  holder_ = holder;
  watcherHandle_ = holder->AddWatcher([this](TIEViewContract* v, int flag) { ViewChanged(v, flag); }, this);
}

// Notices from other views are ignored. When the view is destroyed, the component falls back to a
// bitmap of its own. Otherwise it follows a replaced TIEBitmap or re-wraps the view's platform
// bitmap.
void TImageIO::ViewChanged(TIEViewContract* view, int flag) {
  if (view != holder_) return;
  if (flag == ievwDestroying) {
    watcherHandle_ = -1;  // the view forgets its watchers itself
    holder_ = nullptr;
    TakeOwnBitmap();
    return;
  }
  if (TIEBitmap* b = view->IEBitmap()) {
    if (b != target_) {
      ownBitmap_.reset();
      target_ = b;
      wrapped_ = nullptr;
    }
  } else if (wrapped_ && ownBitmap_) {
    if (TIEPlatformBitmap* p = view->PlatformBitmap()) {
      wrapped_ = p;
      target_->WrapPlatformBitmap(p, false);
    }
  }
}

void TImageIO::SetAttachedTImage(TIEPlatformBitmap* picture) {
  UnregisterFromView();
  holder_ = nullptr;
  if (!picture) {
    attachedTImage_ = nullptr;
    TakeOwnBitmap();
    return;
  }
  // The picture is wrapped by a fresh bitmap owned here, and CheckBitmap re-wraps it before each
  // operation.
  ownBitmap_ = std::make_unique<TIEBitmap>();
  target_ = ownBitmap_.get();
  target_->WrapPlatformBitmap(picture, true);
  wrapped_ = picture;
  attachedTImage_ = picture;
  ownsBitmap_ = false;
}

void TImageIO::AttachBitmap(TIEBitmap* bitmap) {
  // A null bitmap with nothing attached leaves target_ null, and the next BeginWork then fails in
  // CheckBitmap.
  if (!bitmap && (holder_ || attachedTImage_)) return;
  UnregisterFromView();
  holder_ = nullptr;
  attachedTImage_ = nullptr;
  wrapped_ = nullptr;
  ownBitmap_.reset();
  target_ = bitmap;
  ownsBitmap_ = false;
}

// While a view is attached, its colour is used, and SetBackground has no effect.
TColor TImageIO::Background() const { return holder_ ? holder_->Background() : background_; }

void TImageIO::SetBackground(TColor c) {
  if (!holder_) background_ = c;
}

bool TImageIO::OwnerImageSize(int& width, int& height) {
  if (!target_ || !target_->HasPixels()) return false;
  width = target_->Width();
  height = target_->Height();
  return true;
}

bool TImageIO::OwnerViewResolution(int& dpiX, int& dpiY) {
  if (!holder_) return false;
  dpiX = holder_->ResolutionX();
  dpiY = holder_->ResolutionY();
  return true;
}

// ---------------------------------------------------------------------------
// Skeleton

void TImageIO::Fail(TIEFailure reason, const std::string& detail) {
  // Only the first reason of an operation is kept, but FinishWork runs on each call, so the
  // handlers may fire more than once.
  AbortFlag = true;
  if (Failure.Reason == TIEFailure::None) {
    Failure.Reason = reason;
    Failure.Detail = detail;
  }
  FinishWork();
}

bool TImageIO::BeginWork(bool abortUntilOpen) {
  // Failure is cleared here, so Fail's first-reason rule applies per operation.
  AbortFlag = abortUntilOpen;
  Failure.Clear();
  if (CheckBitmap()) return true;
  FinishWork();
  return false;
}

bool TImageIO::CheckBitmap() {
  if (!target_) return false;
  if (wrapped_) target_->WrapPlatformBitmap(wrapped_, false);
  return true;
}

// The record points at AbortFlag and Failure, so it must not outlive this component.
TProgressRec TImageIO::MakeProgress() {
  TProgressRec pr;
  pr.OnProgress = OnProgress;
  pr.Sender = this;
  pr.Aborting = &AbortFlag;
  pr.Failure = &Failure;
  return pr;
}

void TImageIO::FinishWork() {
  // Progress is reported as 100 even after a failure; callers check AbortFlag to tell the cases
  // apart.
  if (OnProgress) OnProgress(this, 100);
  if (OnFinishWork) OnFinishWork(this);
}

}  // namespace tavrelo
