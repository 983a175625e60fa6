#include "mview/multi_image_io.h"

#include <algorithm>
#include <cmath>

#include "image/stream.h"
#include "io/image_io.h"
#include "formats/format_list.h"
#include "io/image_sequence.h"
#include "mview/image_list.h"
#include "mview/virtual_dib_list.h"

namespace tavrelo {

TMultiImageIO::~TMultiImageIO() { SetAttachedMView(nullptr); }

void TMultiImageIO::SetAttachedMView(TIEImageList* view) {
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

void TMultiImageIO::Watch(TIEImageList& view, int flag) {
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
  if (i >= 0 && i < n)
    records_.insert(records_.begin() + i, std::move(rec));
  else
    records_.push_back(std::move(rec));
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

void TMultiImageIO::LoadFileFrames(const std::string& name) {
  const auto first = name.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || !view_) {
    AbortRequested = true;
    return;
  }
  AbortRequested = false;
  Failure.Clear();
  // Files whose format reads many images go in image by image; the others as one
  // entry read by the view. An unreadable file raises to the caller here.
  auto stream = std::make_unique<TIEFileStream>(name, TFileMode::Read);
  const int format = IEDetectFormat(*stream, name);
  if (IEReadsManyImages(format))
    LoadSequence(std::move(stream), format, name);
  else
    LoadSingle(name);
}

void TMultiImageIO::LoadSingle(const std::string& name) {
  const int p = std::max(view_->SelectedIndex(), 0);
  view_->InsertBlank(p);
  view_->LoadImageFile(p, name, &Failure);
}

void TMultiImageIO::LoadSequence(std::unique_ptr<TIEStream> stream, int format, const std::string& name) {
  TIOParamsVals settings;
  auto seq = IEOpenImageSequence(std::move(stream), settings, Failure, format);
  if (!seq) {
    AbortRequested = true;
    FinishLoad();
    return;
  }
  const int n = seq->Count();
  const int defaultDelay = IEDefaultImageDelay(format);
  // Video frames' records name their file, carry no format and keep the frame's
  // display time in milliseconds.
  const TIEFormatDescriptor* d = IEBuiltinFormat(format);
  const bool video = d && d->IsVideo;
  int p = std::max(view_->SelectedIndex(), 0);
  int prevDelay = 10;
  try {
    for (int i = 0; i < n && view_; ++i, ++p) {
      // Stopped from outside while the frames come in (the window's Break): the
      // frames so far stay, and nothing is wrong with the file.
      if (AbortRequested || p > view_->CountImages()) break;
      view_->InsertBlank(p);
      TIOParamsVals* r = ParamsOf(p);
      if (!r) break;
      TIEBitmap frame;
      TIEFrameInfo info;
      TProgressRec progress;
      progress.Sender = this;
      progress.Aborting = &AbortRequested;
      progress.Failure = &Failure;
      if (!seq->Read(i, frame, *r, progress, &info) || AbortRequested) {
        AbortRequested = true;
        if (Failure.Reason == TIEFailure::None) Failure.Reason = TIEFailure::BadData;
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
      if (i == 0 && n > 1) {
        TIEVirtualDIBList& store = view_->Store();
        const int h = view_->PixelsOf(p);
        if (h >= 0) store.Reserve(n - 1, store.Width(h), store.Height(h), store.PixelType(h), false);
      }
      // A frame without a delay of its own shows as long as the one before it.
      const int delay = info.DelayMs > 0 ? info.DelayMs : defaultDelay > 0 ? defaultDelay : prevDelay;
      prevDelay = delay;
      view_->SetDelayOf(p, delay);
      if (video) r->GIF_FrameDelay = delay;
      if (info.HasBackground) view_->SetBackgroundOf(p, TripleToColor(info.Background));
      if (OnProgress) OnProgress(this, int(std::nearbyint(i * 100.0 / n)));
    }
  } catch (...) {
    FinishLoad();
    throw;
  }
  FinishLoad();
}

}  // namespace tavrelo
