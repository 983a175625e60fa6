// SPDX-License-Identifier: GPL-3.0-or-later
#include "dialogs/preview_loader.h"

#include <QMetaObject>
#include <QPointer>
#include <filesystem>

#include "image/stream.h"
#include "io/image_io.h"
#include "io/image_source.h"
#include "views/image_view.h"
#include "views/thumb_view.h"

namespace tavrelo {

namespace {

// What a picture looks like on screen: 24 bits (or one bit), its alpha kept.
QImage ScreenImage(TIEBitmap& b) {
  // Converts the caller's bitmap in place; ReadSingle calls this after making the fitted copy, so
  // that copy is shrunk from the pixels as read.
  if (b.PixelType() != ie24bgr && b.PixelType() != ie1bw) b.SetPixelType(ie24bgr);
  return ToQImage(b, true);
}

}  // namespace

TPreviewLoader::TPreviewLoader(QObject* parent) : QObject(parent) {
  // The worker lives from construction to destruction and sleeps in Run while no request is
  // pending.
  worker_ = std::thread([this] { Run(); });
}

TPreviewLoader::~TPreviewLoader() {
  {
    std::lock_guard<std::mutex> g(lock_);
    // Setting stop_ under the lock is what makes the worker's wait return and Run exit; the
    // pending request is dropped so it is never started.
    stop_ = true;
    pending_.reset();
  }
  latest_.fetch_add(1);  // a read in progress stops at its next step
  wake_.notify_all();
  // Joining here keeps the worker from touching members after they are destroyed.
  worker_.join();
}

uint64_t TPreviewLoader::Request(const TPreviewRequest& request) {
  // current_ changes only on the loader's thread; latest_ is stored under the lock together with
  // pending_, so the worker never sees one without the other. A pending request not yet taken is
  // replaced, so only the newest is read.
  const uint64_t id = ++current_;
  busy_ = true;
  {
    std::lock_guard<std::mutex> g(lock_);
    pending_.emplace(id, request);
    latest_.store(id);
  }
  wake_.notify_all();
  return id;
}

void TPreviewLoader::Cancel() {
  // A new number with nothing pending makes the read in progress stale and queues nothing; Busy
  // turns false at once.
  const uint64_t id = ++current_;
  busy_ = false;
  std::lock_guard<std::mutex> g(lock_);
  pending_.reset();
  latest_.store(id);
}

void TPreviewLoader::Post(uint64_t id, std::function<void()> fn) {
  if (Stale(id)) return;
  QMetaObject::invokeMethod(
      this,
      [this, id, fn = std::move(fn)] {
        // Checked a second time on the loader's thread, because a Request or Cancel can come
        // between posting and running.
        if (id == current_) fn();
      },
      Qt::QueuedConnection);
}

void TPreviewLoader::Finish(uint64_t id, bool failed, const std::string& why) {
  Post(id, [this, id, failed, why] {
    busy_ = false;
    if (OnDone) OnDone(id, failed, why);
  });
}

void TPreviewLoader::Run() {
  for (;;) {
    std::pair<uint64_t, TPreviewRequest> job;
    {
      std::unique_lock<std::mutex> g(lock_);
      // stop_ is tested before pending_, so a destructor that runs while a request waits still
      // ends the loop.
      wake_.wait(g, [this] { return stop_ || pending_.has_value(); });
      if (stop_) return;
      job = std::move(*pending_);
      pending_.reset();
    }
    const uint64_t id = job.first;
    // Any exception from a codec ends the request as failed instead of ending the worker thread.
    try {
      Work(id, job.second);
    } catch (const std::exception& e) {
      Finish(id, true, e.what());
    } catch (...) {
      Finish(id, true, "read error");
    }
  }
}

void TPreviewLoader::Work(uint64_t id, const TPreviewRequest& r) {
  std::error_code ec;
  const std::filesystem::path path(r.FileName);
  // A missing file, a folder or an empty name fails with "no file"; an error from is_regular_file
  // counts as not a file.
  if (r.FileName.empty() || !std::filesystem::is_regular_file(path, ec)) return Finish(id, true, "no file");
  const int64_t fileSize = int64_t(std::filesystem::file_size(path, ec));
  if (ec) return Finish(id, true, ec.message());

  if (r.ParamsOnly) {
    TImageIO io;
    io.ReadParams(r.FileName, IEIdentifyFile(r.FileName).Format);
    TIOParamsVals& rec = io.ParamRecord();
    // The file counts as recognised only when reading was not aborted and a format was found; the
    // facts are reported for one image.
    const bool recognised = !io.AbortFlag && rec.FileFormat != 0;
    const TPreviewFacts facts = PreviewFactsOf(rec, 1, fileSize);
    Post(id, [this, id, recognised, facts] {
      busy_ = false;
      if (OnParams) OnParams(id, recognised, facts);
      if (OnDone) OnDone(id, false, {});
    });
    return;
  }

  const std::unique_ptr<TIESource> source = TIESource::Open(r.FileName);
  // Opening can take long, so a request replaced meanwhile stops here.
  if (Stale(id)) return;
  // Animations, videos and documents of several pages go into the strip.
  if (r.ShowAllFrames && source->Ok() && source->Identity().ShowsAsFrames()) {
    const int count = source->WholeCount();
    // A video goes into the strip with one frame or more, any other file only with two or more; a
    // single-page file falls back to the single view.
    if (source->Identity().IsVideo() ? count > 0 : count > 1) return ReadFrames(id, fileSize, *source);
  }
  ReadSingle(id, r, fileSize, *source);
}

void TPreviewLoader::ReadSingle(uint64_t id, const TPreviewRequest& r, int64_t fileSize, TIESource& source) {
  TIEBitmap bitmap;
  TImageIO io;
  io.AttachBitmap(&bitmap);
  io.AutoAdjustDPI = r.AutoAdjustDPI;
  io.FilteredAdjustDPI = r.FilteredAdjustDPI;
  TIOParamsVals& rec = io.ParamRecord();
  rec.PixelWidth = r.BoxWidth;
  rec.PixelHeight = r.BoxHeight;
  rec.JPEG_ScaleChoice = 0;
  int reported = -1;
  io.OnProgress = [&](void*, int percent) {
    // Runs on this thread inside the codec: the component's own flag stops it.
    if (Stale(id)) {
      io.AbortFlag = true;
      return;
    }
    // Only a change of percentage is posted, so a codec that reports the same value many times
    // adds no queued calls.
    if (percent == reported) return;
    reported = percent;
    Post(id, [this, id, percent] {
      if (OnProgress) OnProgress(id, percent);
    });
  };
  source.SetOrientationOf(io.ParamRecord());
  io.LoadFromFile(r.FileName, source.Identity());
  if (Stale(id)) return;
  if (io.AbortFlag || !bitmap.HasPixels()) {
    const std::string why = io.Failure.Text();
    // When the codec gives no reason, a fixed one is used.
    return Finish(id, true, why.empty() ? "cannot read the file" : why);
  }
  auto picture = std::make_shared<TPreviewPicture>();
  picture->Facts = PreviewFactsOf(rec, source.Count(), fileSize);
  if (Stale(id)) return;
  const int w = bitmap.Width(), h = bitmap.Height();
  const QSize fit = FitShrink(w, h, r.FitWidth, r.FitHeight);
  // Fitted stays null when FitShrink keeps the size, as TPreviewPicture's users expect.
  if (fit != QSize(w, h)) picture->Fitted = ResampledQImage(bitmap, fit.width(), fit.height(), r.ZoomFilter);
  picture->Picture = ScreenImage(bitmap);
  Post(id, [this, id, picture] {
    busy_ = false;
    if (OnPicture) OnPicture(id, *picture);
    if (OnDone) OnDone(id, false, {});
  });
}

void TPreviewLoader::ReadFrames(uint64_t id, int64_t fileSize, TIESource& source) {
  // A file cut short shows the images before the cut.
  const int count = source.WholeCount();
  const int format = source.Format();
  const bool animated = source.Identity().Animated();
  Post(id, [this, id, count, fileSize, animated] {
    if (OnFramesStart) OnFramesStart(id, count, fileSize, animated);
  });
  TIEFailureInfo why;
  int prevDelay = 100;
  std::atomic<bool> aborted = false;
  for (int i = 0; i < count && !Stale(id); ++i) {
    auto frame = std::make_shared<TPreviewFrame>();
    frame->Index = i;
    frame->Count = count;
    frame->Bitmap = std::make_unique<TIEBitmap>();
    frame->Record = std::make_unique<TIOParamsVals>();
    TIEFrameInfo info;
    TProgressRec progress;
    progress.Aborting = &aborted;
    progress.Failure = &why;
    progress.OnProgress = [&](void*, int) {
      if (Stale(id)) aborted = true;
    };
    if (!source.Read(i, *frame->Bitmap, *frame->Record, progress, &info) || aborted) break;
    frame->Record->FileFormat = format;
    frame->Record->GIF_FrameIndex = i;
    frame->Record->TIFF_PageIndex = i;
    // A frame without a delay of its own (or with 0) shows as long as the one before it.
    const int own = source.OwnDelayMs(i);
    // Example with no delays in the file's own data: frame delays 0, 50, 0 become 100, 50, 50.
    frame->DelayMs = info.DelayMs > 0 ? info.DelayMs : own > 0 ? own : prevDelay;
    prevDelay = frame->DelayMs;
    frame->HasBackground = info.HasBackground;
    frame->Background = info.Background;
    // With 3 frames the percentages are 33, 66 and 100.
    const int percent = (i + 1) * 100 / count;
    Post(id, [this, id, frame, percent] {
      if (OnFrame) OnFrame(id, *frame);
      if (OnProgress) OnProgress(id, percent);
    });
  }
  // A stale read ends without OnDone, so nothing of it reaches the handlers.
  if (Stale(id)) return;
  // A bad frame ends the list with the frames before it kept.
  Finish(id, false, {});
}

}  // namespace tavrelo
