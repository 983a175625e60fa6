// SPDX-License-Identifier: GPL-3.0-or-later
#include "mview/multi_image_io.h"

#include <algorithm>
#include <cmath>

#include "image/stream.h"
#include "io/image_io.h"
#include "io/image_source.h"
#include "mview/thumb_grid.h"
#include "mview/virtual_dib_list.h"

namespace tavrelo {

TMultiImageIO::~TMultiImageIO() { SetAttachedMView(nullptr); }

void TMultiImageIO::SetAttachedMView(TThumbGrid* view) {
  if (view_) view_->RemoveWatcher(watcher_);
  watcher_ = -1;
  view_ = view;
  if (!view_) return;
  watcher_ = view_->AddWatcher(
      [this](TIEViewContract*, int flag) {
        if (view_) Watch(*view_, flag);
      },
      this);
  while (int(records_.size()) < view_->CountImages()) InsertRecord(int(records_.size()));
}

void TMultiImageIO::Watch(TThumbGrid& view, int flag) {
  if (flag == 1) {  // the view is going away
    view_ = nullptr;
    watcher_ = -1;
    return;
  }
  switch (view.ChangeKind()) {
    case iecInserted: InsertRecord(view.ChangeIndex()); break;
    case iecDeleted: RemoveRecord(view.ChangeIndex()); break;
    case iecNone: break;
  }
}

TIOParamsVals* TMultiImageIO::ParamsOf(int i) {
  return (i >= 0 && i < int(records_.size())) ? records_[size_t(i)].get() : nullptr;
}

void TMultiImageIO::Renumber() {
  for (size_t k = 0; k < records_.size(); ++k) {
    records_[k]->TIFF_PageIndex = int(k);
    records_[k]->GIF_FrameIndex = int(k);
  }
}

void TMultiImageIO::InsertRecord(int i) {
  auto rec = std::make_unique<TIOParamsVals>(nullptr);
  const int n = int(records_.size());
  if (n > 0) rec->CopyParamsFrom(*records_[size_t(std::clamp(i, 0, n - 1))]);
  if (i >= 0 && i < n) records_.insert(records_.begin() + i, std::move(rec));
  else records_.push_back(std::move(rec));
  Renumber();
}

void TMultiImageIO::RemoveRecord(int i) {
  if (i < 0 || i >= int(records_.size())) return;
  records_.erase(records_.begin() + i);
  Renumber();
}

void TMultiImageIO::FinishLoad() {
  if (view_) view_->Relayout();
  if (OnProgress) OnProgress(this, 100);
  if (OnFinishWork) OnFinishWork(this);
}

void TMultiImageIO::LoadFileFrames(const std::string& name, TIESource* given) {
  const auto first = name.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || !view_) {
    AbortRequested = true;
    return;
  }
  AbortRequested = false;
  Failure.Clear();
  Loaded.clear();
  Listed = 0;
  FirstMissing = 0;
  readFailed_ = false;
  // Files of many images go in image by image; the others as one entry read by
  // the view. A file that cannot be opened raises to the caller here.
  std::unique_ptr<TIESource> own;
  if (!given) own = TIESource::Open(name);
  TIESource* source = given ? given : own.get();
  if (source->Failure().Reason == TIEFailure::CannotOpen) throw IEError(source->Failure().Detail);
  if (source->Identity().ManyImages()) LoadSequence(*source, name);
  else LoadSingle(*source, name);
}

std::string TMultiImageIO::MissingText() const {
  if (Failure.Reason == TIEFailure::None) return {};
  // An image whose read failed is named; a file that ends early, or gives
  // nothing, is told by the reason alone.
  if (readFailed_ && Listed > 1)
    return "image " + std::to_string(FirstMissing) + " of " + std::to_string(Listed) + ": " + Failure.Text();
  return Failure.Text();
}

void TMultiImageIO::LoadSingle(TIESource& source, const std::string& name) {
  const int p = std::max(view_->SelectedIndex(), 0);
  view_->InsertBlank(p);
  // An image that cannot be read stays as the view's placeholder: the entry is
  // there, with the reason in Failure.
  view_->LoadImageFile(p, name, &Failure, &source);
  Loaded.push_back({1, -1});
  Listed = 1;
}

void TMultiImageIO::LoadSequence(TIESource& source, const std::string& name) {
  if (!source.Ok()) {
    Failure = source.Failure();
    AbortRequested = true;
    FinishLoad();
    return;
  }
  const int n = source.Count();
  const int whole = source.WholeCount();
  Listed = n;
  // Video frames' records name their file, carry no format and keep the frame's
  // display time in milliseconds.
  const bool video = source.Identity().IsVideo();
  const int format = source.Format();
  int p = std::max(view_->SelectedIndex(), 0);
  int prevDelay = 10;
  bool stopped = false;
  try {
    for (int i = 0; i < whole && view_; ++i, ++p) {
      // Stopped from outside while the frames come in (the window's Break): the
      // frames so far stay, and nothing is wrong with the file.
      if (AbortRequested || p > view_->CountImages()) {
        stopped = true;
        break;
      }
      view_->InsertBlank(p);
      TIOParamsVals* r = ParamsOf(p);
      if (!r) break;
      TIEBitmap frame;
      TIEFrameInfo info;
      TProgressRec progress;
      progress.Sender = this;
      progress.Aborting = &AbortRequested;
      progress.Failure = &Failure;
      if (!source.Read(i, frame, *r, progress, &info) || AbortRequested) {
        AbortRequested = true;
        if (Failure.Reason == TIEFailure::None) Failure.Reason = TIEFailure::BadData;
        FirstMissing = i + 1;
        readFailed_ = true;
      }
      r->GIF_FrameIndex = p;
      r->TIFF_PageIndex = p;
      r->ICO_IconIndex = p;
      r->FileFormat = video ? 0 : format;
      r->FileName = video ? name : std::string();
      if (AbortRequested) {
        view_->DeleteAt(p);
        break;
      }
      view_->StoreBitmap(p, &frame);
      // The backing file grows once for the whole file rather than frame by frame.
      if (i == 0 && whole > 1) {
        TIEVirtualDIBList& store = view_->Store();
        const int h = view_->PixelsOf(p);
        if (h >= 0) store.Reserve(whole - 1, store.Width(h), store.Height(h), store.PixelType(h), false);
      }
      // The strip shows a frame for its own time (a clip's frame period, where the
      // delay text keeps the clip's time on a running total in hundredths); one
      // without a delay of its own (or with 0) as long as the one before it.
      const int own = source.OwnDelayMs(i);
      const int delay = info.DelayMs > 0 ? info.DelayMs : own > 0 ? own : prevDelay;
      prevDelay = delay;
      view_->SetDelayOf(p, delay);
      if (video) r->GIF_FrameDelay = delay;
      if (info.HasBackground) view_->SetBackgroundOf(p, TripleToColor(info.Background));
      Loaded.push_back({i + 1, own});
      if (OnProgress) OnProgress(this, int(std::nearbyint(i * 100.0 / whole)));
    }
  } catch (...) {
    FinishLoad();
    throw;
  }
  // A file that ends early gives the images before the cut, and says so.
  if (!stopped && FirstMissing == 0 && source.EarlyEnd().Reason != TIEFailure::None) {
    AbortRequested = true;
    Failure = source.EarlyEnd();
    FirstMissing = whole < n ? whole + 1 : 0;
  }
  FinishLoad();
}

}  // namespace tavrelo
