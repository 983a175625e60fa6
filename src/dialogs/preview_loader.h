// SPDX-License-Identifier: GPL-3.0-or-later
// TPreviewLoader: reads the file the open dialog's preview shows on a worker
// thread of its own, so that moving through a folder never waits for a decoder.
// Only the newest request counts: a new request (or Cancel) stops the read in
// progress at its next progress step, and whatever a stopped read would still
// deliver is dropped. Results arrive on the loader's own (user-interface)
// thread through the handlers below, each tagged with its request number.
#pragma once

#include <QImage>
#include <QObject>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "image/bitmap.h"
#include "image/params.h"
#include "io/preview_lines.h"
#include "proc/resample.h"

namespace tavrelo {

class TIESource;

struct TPreviewRequest {
  std::string FileName;
  bool ParamsOnly = false;          // read the parameters only, no pixels
  bool ShowAllFrames = false;       // a file of several frames goes into the thumbnails
  int BoxWidth = 0, BoxHeight = 0;  // the size the picture is read for (JPEG reduction)
  int FitWidth = 0, FitHeight = 0;  // the box the fitted copy is shrunk into
  TResampleFilter ZoomFilter = rfFastLinear;
  bool AutoAdjustDPI = false, FilteredAdjustDPI = false;
};

// One picture read for the single view.
struct TPreviewPicture {
  QImage Picture;  // as read (transparency in the alpha channel)
  QImage Fitted;   // shrunk into the fit box; null when the picture fits as it is
  TPreviewFacts Facts;
};

// One frame read for the thumbnails.
struct TPreviewFrame {
  int Index = 0, Count = 0;
  std::unique_ptr<TIEBitmap> Bitmap;
  std::unique_ptr<TIOParamsVals> Record;
  int DelayMs = 0;
  bool HasBackground = false;
  TIEColorTriple Background{};
};

class TPreviewLoader : public QObject {
  Q_OBJECT
 public:
  explicit TPreviewLoader(QObject* parent = nullptr);
  ~TPreviewLoader() override;

  // Starts reading for a request; returns its number. Any read in progress stops.
  uint64_t Request(const TPreviewRequest& request);
  // Stops the read in progress; nothing more of it is delivered.
  void Cancel();
  // Number of the newest request (0 before the first).
  uint64_t Current() const { return current_; }
  // True from Request until the newest request's OnDone or OnFailed.
  bool Busy() const { return busy_; }

  // Handlers, called on the loader's thread for the newest request only.
  std::function<void(uint64_t id, int percent)> OnProgress;
  // Parameters read (ParamsOnly); `recognised` is false for a file of no known format.
  std::function<void(uint64_t id, bool recognised, const TPreviewFacts& facts)> OnParams;
  std::function<void(uint64_t id, TPreviewPicture& picture)> OnPicture;
  // The file (of fileSize bytes) goes into the thumbnails: `count` frames follow;
  // `animated` when they are the frames of an animation with their own timing.
  std::function<void(uint64_t id, int count, int64_t fileSize, bool animated)> OnFramesStart;
  std::function<void(uint64_t id, TPreviewFrame& frame)> OnFrame;
  // The request ended; `failed` when nothing could be read (missing file, folder,
  // unknown or broken data), with a reason for the curious.
  std::function<void(uint64_t id, bool failed, const std::string& why)> OnDone;

 private:
  void Run();
  void Work(uint64_t id, const TPreviewRequest& r);
  bool Stale(uint64_t id) const { return id != latest_.load(); }
  // Hands `fn` to the loader's thread; it runs there only while `id` is current.
  void Post(uint64_t id, std::function<void()> fn);
  // Ends request `id` (its OnDone).
  void Finish(uint64_t id, bool failed, const std::string& why);
  void ReadSingle(uint64_t id, const TPreviewRequest& r, int64_t fileSize, TIESource& source);
  void ReadFrames(uint64_t id, int64_t fileSize, TIESource& source);

  std::mutex lock_;
  std::condition_variable wake_;
  std::optional<std::pair<uint64_t, TPreviewRequest>> pending_;  // guarded by lock_
  bool stop_ = false;                                            // guarded by lock_
  std::atomic<uint64_t> latest_{0};                              // the request the worker should be reading
  uint64_t current_ = 0;                                         // the same, as the loader's thread knows it
  bool busy_ = false;
  std::thread worker_;
};

}  // namespace tavrelo
