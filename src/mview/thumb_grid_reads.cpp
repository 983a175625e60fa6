// SPDX-License-Identifier: GPL-3.0-or-later
// Pixels of the strip's entries read on demand: from the file at once, through
// the ID request, or on the background readers, and stored the same way.
#include "mview/thumb_grid.h"

#include <mutex>

#include "io/image_io.h"
#include "io/image_source.h"
#include "mview/background_reads.h"
#include "mview/multi_image_io.h"

namespace tavrelo {

// A function-local static, created on first use. It is recursive, so a thread holding it in
// EnsurePixels can take it again further down the same call chain.
std::recursive_mutex& ThumbViewLock() {
  static std::recursive_mutex lock;
  return lock;
}

// What a read gave, into entry i: the placeholder for a failed read, the file's
// record and background, the pixels, and the full size the file gives.
void TThumbGrid::StoreRead(int i, TIEBitmap& bitmap, bool failed, const TIOParamsVals& params, TColor background) {
  // A failed read still stores pixels: the placeholder drawn into the bitmap.
  if (failed) DrawPlaceholder(bitmap, i);
  if (TIOParamsVals* rec = OwnMultiIO().ParamsOf(i)) rec->CopyParamsFrom(params);
  strip_.At(i)->background = background;
  StoreBitmap(i, &bitmap);
  const int pix = PixelsOf(i);
  // The original size is recorded only for a successful read that left pixels in the store.
  if (!failed && pix >= 0) {
    int w = 0, h = 0;
    IEFullSize(params, w, h);
    strip_.Store().SetOriginalSize(pix, w, h);
  }
}

// Reads synchronously into a local bitmap through the reused TImageIO. For ietThumb it passes the
// cell size to the reader. why receives the failure reason, and the return value tells whether
// pixels were read.
bool TThumbGrid::LoadImageFile(int i, const std::string& name, TIEFailureInfo* why, TIESource* source) {
  if (!EntryOf(i)) return false;
  TIEBitmap work;
  if (!io_) io_ = std::make_unique<TImageIO>();
  TImageIO& io = *io_;
  io.SetBackground(ResolveColor(strip_.At(i)->background));
  io.AttachBitmap(&work);
  io.OnProgress = OnIOProgress;
  if (storeType_ == ietThumb) {
    io.ParamRecord().PixelWidth = thumbW_;
    io.ParamRecord().PixelHeight = thumbH_;
    io.ParamRecord().JPEG_ScaleChoice = 0;
  } else {
    io.ParamRecord().JPEG_ScaleChoice = 1;
  }
  bool failed;
  TIEFailureInfo reason;
  try {
    io.AbortFlag = false;
    if (source) io.LoadFromSource(*source, 0);
    else io.LoadFromFile(name);
    // An abort, or a read that left no pixels, counts as a failure.
    failed = io.AbortFlag || !work.HasPixels();
    if (failed) reason = io.Failure;
  } catch (const std::exception& e) {
    failed = true;
    reason.Reason = TIEFailure::CannotOpen;
    reason.Detail = e.what();
  }
  // A failure without a reason is reported as BadData.
  if (failed && reason.Reason == TIEFailure::None) reason.Reason = TIEFailure::BadData;
  if (why) *why = reason;
  StoreRead(i, work, failed, io.ParamRecord(), io.Background());
  // Detached because work is destroyed on return, while io_ outlives this call.
  io.AttachBitmap(nullptr);
  io.OnProgress = nullptr;
  Relayout();
  return !failed;
}

// ------------------------------------------------------------ pixels on demand

bool TThumbGrid::EnsurePixels(int i) {
  // Returns whether entry i has pixels after the call. It tries, in this order: pixels already
  // stored, the ID request callbacks, a synchronous file read (for the selected entry or with no
  // thread pool), and otherwise a background read, returning false for now.
  if (!EntryOf(i)) return false;
  TStripEntry& e = *strip_.At(i);
  if (e.pixels >= 0) return true;
  std::lock_guard<std::recursive_mutex> g(ThumbViewLock());
  if (e.id >= 0 && (OnImageIDRequestEx || OnImageIDRequest)) {
    TIEBitmap bmp;
    if (OnImageIDRequestEx) {
      OnImageIDRequestEx(*this, e.id, bmp);
    } else {
      TIEPlatformBitmap* pb = nullptr;
      OnImageIDRequest(*this, e.id, pb);
      // The platform bitmap is copied only when its bit buffer covers RowBytes × Height.
      if (pb && pb->Width > 0 && pb->Height > 0 && pb->Bits.size() >= size_t(pb->RowBytes()) * size_t(pb->Height))
        bmp.CopyFrom(*pb);
    }
    if (bmp.HasPixels()) StoreBitmap(i, &bmp);
    return PixelsOf(i) >= 0;
  }
  if (e.sourceFile.empty()) return false;
  if (i == SelectedIndex() || threadPool_ == 0) {
    // With RemoveCorrupted, the entry is deleted on a failed read, so index i now refers to the
    // following entry.
    if (!LoadImageFile(i, e.sourceFile) && RemoveCorrupted) {
      DeleteAt(i);
      return false;
    }
    return PixelsOf(i) >= 0;
  }
  // Jobs are keyed by serial, so an entry already waiting is not queued twice.
  if (!starter_ || !starter_->IsPending(e.serial)) QueueBackgroundRead(i);
  return false;
}

void TThumbGrid::QueueBackgroundRead(int i) {
  if (!EntryOf(i) || strip_.At(i)->sourceFile.empty()) return;
  if (!starter_) starter_ = std::make_unique<TIEStarter>(*this);
  // Reads of cells scrolled out of sight are not worth finishing.
  starter_->Prune([this](uint64_t serial) {
    const int k = strip_.IndexOfSerial(serial);
    return k >= 0 && VisibilityOf(k) > 0;
  });
  const TStripEntry& e = *strip_.At(i);
  auto job = std::make_shared<TIEStarter::Job>();
  // The job carries copies of what the reader needs. It is identified by serial because indices
  // shift when entries are deleted.
  job->serial = e.serial;
  job->file = e.sourceFile;
  job->background = ResolveColor(e.background);
  job->thumb = storeType_ == ietThumb;
  job->thumbW = thumbW_;
  job->thumbH = thumbH_;
  starter_->Queue(std::move(job));
}

// Maps each finished job back to an index by serial. It skips entries deleted in the meantime or
// already given pixels, and returns how many were stored.
int TThumbGrid::DeliverBackgroundReads() {
  if (!starter_) return 0;
  std::lock_guard<std::recursive_mutex> g(ThumbViewLock());
  int stored = 0;
  for (auto& job : starter_->TakeDone()) {
    const int i = strip_.IndexOfSerial(job->serial);
    if (i < 0 || PixelsOf(i) >= 0) continue;
    StoreRead(i, job->bitmap, job->failed, job->params, job->readBackground);
    ++stored;
  }
  if (stored) HostInvalidate();
  return stored;
}

void TThumbGrid::StopBackgroundReads() {
  if (starter_) starter_->StopAll();
}

int TThumbGrid::PendingBackgroundReads() const { return starter_ ? starter_->Pending() : 0; }

}  // namespace tavrelo
