// SPDX-License-Identifier: GPL-3.0-or-later
#include "mview/image_list.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <thread>

#include "io/image_io.h"
#include "io/image_source.h"
#include "mview/multi_image_io.h"
#include "proc/resample.h"

namespace tavrelo {

std::recursive_mutex& ThumbViewLock() {
  static std::recursive_mutex lock;
  return lock;
}

// ------------------------------------------------------------ background reads

// Reads entries' files on worker threads, at most ThreadPoolSize at a time. The
// finished pixels wait in `done` until the user-interface thread collects them.
class TIEStarter {
 public:
  struct Job {
    uint64_t serial = 0;
    std::string file;
    TColor background = 0;
    bool thumb = false;
    int thumbW = 0, thumbH = 0;
    std::atomic<bool> abandoned{false};
    bool failed = false;
    TIEBitmap bitmap;
    TIOParamsVals params;
    TColor readBackground = 0;
  };

  explicit TIEStarter(TIEImageList& list) : list_(list) {
    thread_ = std::thread([this] { Run(); });
  }
  ~TIEStarter() {
    {
      std::lock_guard<std::mutex> g(m_);
      quit_ = true;
      for (auto& j : queue_) j->abandoned = true;
      queue_.clear();
      for (auto& j : running_) j->abandoned = true;
    }
    cv_.notify_all();
    thread_.join();
    for (auto& w : workers_) w.join();
  }

  void Queue(std::shared_ptr<Job> job) {
    {
      std::lock_guard<std::mutex> g(m_);
      queue_.push_back(std::move(job));
    }
    cv_.notify_all();
  }

  // Drops queued and running reads whose entry fails the test.
  template <class Keep>
  void Prune(Keep keep) {
    std::lock_guard<std::mutex> g(m_);
    for (auto& j : running_)
      if (!keep(j->serial)) j->abandoned = true;
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                [&](const std::shared_ptr<Job>& j) { return !keep(j->serial); }),
                 queue_.end());
  }

  bool IsPending(uint64_t serial) {
    std::lock_guard<std::mutex> g(m_);
    for (auto& j : queue_)
      if (j->serial == serial) return true;
    for (auto& j : running_)
      if (j->serial == serial && !j->abandoned) return true;
    return false;
  }

  // Abandons everything and waits a little (at most 10 x 100 ms) for running reads.
  void StopAll() {
    {
      std::lock_guard<std::mutex> g(m_);
      queue_.clear();
      for (auto& j : running_) j->abandoned = true;
      done_.clear();
    }
    for (int k = 0; k < 10; ++k) {
      {
        std::lock_guard<std::mutex> g(m_);
        if (running_.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::vector<std::shared_ptr<Job>> TakeDone() {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::shared_ptr<Job>> out;
    out.swap(done_);
    return out;
  }

  int Pending() {
    std::lock_guard<std::mutex> g(m_);
    return int(queue_.size() + running_.size() + done_.size());
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
      // Suspended while the queue is empty or the pool is full.
      cv_.wait(g, [this] {
        return quit_ || (!queue_.empty() && int(running_.size()) < std::max(1, list_.ThreadPoolSize()));
      });
      if (quit_) return;
      std::shared_ptr<Job> job = queue_.front();
      queue_.pop_front();
      running_.push_back(job);
      workers_.emplace_back([this, job] { Work(job); });
    }
  }

  void Work(std::shared_ptr<Job> job) {
    if (!job->abandoned) {
      TImageIO io;
      io.SetBackground(job->background);
      io.AttachBitmap(&job->bitmap);
      if (job->thumb) {
        io.ParamRecord().PixelWidth = job->thumbW;
        io.ParamRecord().PixelHeight = job->thumbH;
        io.ParamRecord().JPEG_ScaleChoice = 0;
      } else {
        io.ParamRecord().JPEG_ScaleChoice = 1;
      }
      try {
        io.LoadFromFile(job->file);
        job->failed = io.AbortFlag;
      } catch (const std::exception&) {
        job->failed = true;
      }
      job->params.CopyParamsFrom(io.ParamRecord());
      job->readBackground = io.Background();
      io.AttachBitmap(nullptr);
    }
    bool notify = false;
    {
      std::lock_guard<std::mutex> g(m_);
      running_.erase(std::remove(running_.begin(), running_.end(), job), running_.end());
      if (!job->abandoned) {
        done_.push_back(job);
        notify = true;
      }
    }
    cv_.notify_all();
    if (notify) list_.HostBackgroundReadDone();
  }

  TIEImageList& list_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::vector<std::shared_ptr<Job>> running_, done_;
  std::vector<std::thread> workers_;
  std::thread thread_;
  bool quit_ = false;
};

// ------------------------------------------------------------ scaling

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

// ------------------------------------------------------------ construction

TIEImageList::TIEImageList()
    : store_(std::make_unique<TIEVirtualDIBList>(10)),
      drawnStore_(std::make_unique<TIEVirtualDIBList>(64)) {}

TIEImageList::~TIEImageList() { DestroyModel(); }

void TIEImageList::DestroyModel() {
  if (destroying_) return;
  SetAnimating(false);
  HostKillTimer();
  timerMs_ = -1;
  starter_.reset();
  destroying_ = true;
  ReturnLoan();
  while (!entries_.empty()) RemoveEntry(0);
  NotifyDestroying();
  ownMultiIO_.reset();
  io_.reset();
}

// ------------------------------------------------------------ list

void TIEImageList::InsertBlank(int i) {
  SetAnimating(false);
  auto e = std::make_unique<TIEImageEntry>();
  e->background = background_;
  e->serial = nextSerial_++;
  e->upper = std::make_unique<TIEMText>(this, 0, Font, background_);
  e->bottom = std::make_unique<TIEMText>(this, 1, Font, background_);
  e->info = std::make_unique<TIEMText>(this, 2, Font, background_);
  if (i < 0) i = 0;
  if (i < CountImages()) {
    entries_.insert(entries_.begin() + i, std::move(e));
  } else {
    i = CountImages();
    entries_.push_back(std::move(e));
  }
  changeKind_ = iecInserted;
  changeIndex_ = i;
  NotifyWatchers();
  Relayout();
}

void TIEImageList::FreeEntry(TIEImageEntry& e) {
  if (e.pixels >= 0) store_->Remove(e.pixels);
  if (e.drawn >= 0) drawnStore_->Remove(e.drawn);
  e.pixels = e.drawn = -1;
}

bool TIEImageList::RemoveEntry(int i) { return Detach(i, false) != nullptr; }

std::unique_ptr<TIEImageEntry> TIEImageList::TakeEntry(int i) { return Detach(i, true); }

std::unique_ptr<TIEImageEntry> TIEImageList::Detach(int i, bool keepPixels) {
  SetAnimating(false);
  if (i < 0 || i >= CountImages()) return nullptr;
  const int s = selected_;
  UnmarkSelected();
  std::unique_ptr<TIEImageEntry> e = std::move(entries_[size_t(i)]);
  if (keepPixels) {
    // The drawn thumbnail is made again when the entry comes back.
    if (e->drawn >= 0) drawnStore_->Remove(e->drawn);
    e->drawn = -1;
    ++taken_;
  } else {
    FreeEntry(*e);
  }
  entries_.erase(entries_.begin() + i);
  const int n = CountImages();
  if (i != s || i < n) {
    if (s != -1) MarkSelected(i < s ? s - 1 : s);
  } else {
    MarkSelected(n - 1);
  }
  changeKind_ = iecDeleted;
  changeIndex_ = i;
  NotifyWatchers();
  return e;
}

void TIEImageList::PutEntry(int i, std::unique_ptr<TIEImageEntry> e) {
  if (!e) return;
  SetAnimating(false);
  --taken_;
  i = std::clamp(i, 0, CountImages());
  entries_.insert(entries_.begin() + i, std::move(e));
  changeKind_ = iecInserted;
  changeIndex_ = i;
  NotifyWatchers();
  Relayout();
}

void TIEImageList::FreeTaken(std::unique_ptr<TIEImageEntry> e) {
  if (!e) return;
  --taken_;
  FreeEntry(*e);
}

void TIEImageList::DeleteAt(int i) {
  if (RemoveEntry(i)) Relayout();
}

void TIEImageList::RemoveAll() {
  DropSelection();
  StopBackgroundReads();
  while (!entries_.empty()) RemoveEntry(0);
  // Entries taken out keep their pixels in the store.
  if (taken_ == 0) store_ = std::make_unique<TIEVirtualDIBList>(cacheSize_);
  drawnStore_ = std::make_unique<TIEVirtualDIBList>(drawnStore_->CacheSize());
  Relayout();
}

void TIEImageList::Relocate(int a, int b) {
  const int n = CountImages();
  if (a < 0 || a >= n || b < 0 || a == b) return;
  SetAnimating(false);
  const int s = selected_;
  UnmarkSelected();
  int target;
  auto e = std::move(entries_[size_t(a)]);
  entries_.erase(entries_.begin() + a);
  if (b < n) {
    entries_.insert(entries_.begin() + b, std::move(e));
    target = b;
  } else {
    entries_.push_back(std::move(e));
    target = n - 1;
  }
  MarkSelected(a == s ? target : s);
  Relayout();
}

const TIEImageEntry* TIEImageList::EntryOf(int i) const {
  return (i >= 0 && i < CountImages()) ? entries_[size_t(i)].get() : nullptr;
}

TIEMText* TIEImageList::UpperCaptionOf(int i) {
  return EntryOf(i) ? entries_[size_t(i)]->upper.get() : nullptr;
}
TIEMText* TIEImageList::BottomCaptionOf(int i) {
  return EntryOf(i) ? entries_[size_t(i)]->bottom.get() : nullptr;
}
TIEMText* TIEImageList::InfoCaptionOf(int i) {
  return EntryOf(i) ? entries_[size_t(i)]->info.get() : nullptr;
}
int TIEImageList::DelayOf(int i) const { return EntryOf(i) ? EntryOf(i)->delay : 0; }
void TIEImageList::SetDelayOf(int i, int ms) {
  if (EntryOf(i)) entries_[size_t(i)]->delay = ms;
}
void TIEImageList::SetSourceFileOf(int i, const std::string& name) {
  if (!EntryOf(i)) return;
  entries_[size_t(i)]->sourceFile = name;
  entries_[size_t(i)]->id = -1;
}
std::string TIEImageList::SourceFileOf(int i) const {
  return EntryOf(i) ? EntryOf(i)->sourceFile : std::string();
}
void TIEImageList::SetIDOf(int i, int id) {
  if (EntryOf(i)) entries_[size_t(i)]->id = id;
}
TColor TIEImageList::BackgroundOf(int i) const {
  return EntryOf(i) ? EntryOf(i)->background : background_;
}
void TIEImageList::SetBackgroundOf(int i, TColor c) {
  if (!EntryOf(i)) return;
  entries_[size_t(i)]->background = c;
  Relayout();
}
int TIEImageList::PixelsOf(int i) const { return EntryOf(i) ? EntryOf(i)->pixels : -1; }
int TIEImageList::ImageOriginalWidth(int i) const {
  return EntryOf(i) ? store_->OriginalWidth(EntryOf(i)->pixels) : 0;
}
int TIEImageList::ImageOriginalHeight(int i) const {
  return EntryOf(i) ? store_->OriginalHeight(EntryOf(i)->pixels) : 0;
}

bool TIEImageList::CopyImage(int i, TIEBitmap& out) {
  if (loan_ && loanIndex_ == i) {
    out.CopyFrom(*loan_);
    return true;
  }
  TIEBitmap* b = store_->Get(PixelsOf(i));
  if (!b) return false;
  out.CopyFrom(*b);
  return true;
}

TIEBitmap* TIEImageList::LendSelected() {
  if (selected_ < 0) return nullptr;
  if (loan_ && loanIndex_ == selected_) return loan_.get();
  ReturnLoan();
  TIEBitmap* b = store_->Get(PixelsOf(selected_));
  if (!b) return nullptr;
  loan_ = std::make_unique<TIEBitmap>();
  loan_->CopyFrom(*b);
  loanIndex_ = selected_;
  return loan_.get();
}

void TIEImageList::ReturnLoan() {
  if (!loan_) return;
  auto loan = std::move(loan_);
  const int i = loanIndex_;
  loanIndex_ = -1;
  if (!EntryOf(i) || !loan->HasPixels()) return;
  TIEImageEntry& e = *entries_[size_t(i)];
  const int ow = store_->OriginalWidth(e.pixels), oh = store_->OriginalHeight(e.pixels);
  const int h = store_->Add(*loan);
  if (h < 0) return;  // keep the old pixels rather than lose the entry's image
  FreeEntry(e);
  e.pixels = h;
  store_->SetOriginalSize(h, ow, oh);
}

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

TMultiImageIO& TIEImageList::OwnMultiIO() {
  if (!ownMultiIO_) ownMultiIO_ = std::make_unique<TMultiImageIO>(this);
  return *ownMultiIO_;
}

bool TIEImageList::LoadImageFile(int i, const std::string& name, TIEFailureInfo* why, TIESource* source) {
  if (!EntryOf(i)) return false;
  TIEBitmap work;
  if (!io_) io_ = std::make_unique<TImageIO>();
  TImageIO& io = *io_;
  io.SetBackground(ResolveColor(entries_[size_t(i)]->background));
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
    failed = io.AbortFlag || !work.HasPixels();
    if (failed) reason = io.Failure;
  } catch (const std::exception& e) {
    failed = true;
    reason.Reason = TIEFailure::CannotOpen;
    reason.Detail = e.what();
  }
  if (failed && reason.Reason == TIEFailure::None) reason.Reason = TIEFailure::BadData;
  if (why) *why = reason;
  if (failed) DrawPlaceholder(work, i);
  if (TIOParamsVals* rec = OwnMultiIO().ParamsOf(i)) rec->CopyParamsFrom(io.ParamRecord());
  entries_[size_t(i)]->background = io.Background();
  StoreBitmap(i, &work);
  const TIOParamsVals& p = io.ParamRecord();
  const int pix = PixelsOf(i);
  if (!failed && pix >= 0) {
    int w = 0, h = 0;
    IEFullSize(p, w, h);
    store_->SetOriginalSize(pix, w, h);
  }
  io.AttachBitmap(nullptr);
  io.OnProgress = nullptr;
  Relayout();
  return !failed;
}

// Outline glyph used where no font renderer is at hand: hook, stem and dot of a
// question mark, drawn by testing each pixel against the strokes.
static void DrawQuestionGlyph(TIEBitmap& bmp, int cx, int cy, int inkH, TIEColorTriple c) {
  const double t = std::max(1.0, inkH * 0.13);
  const double r = inkH * 0.24;
  const double hookX = cx, hookY = cy - inkH * 0.5 + r + t / 2;
  const double stemTop = hookY + r * 0.55, stemBottom = cy + inkH * 0.22;
  const double dotY = cy + inkH * 0.5 - t * 0.7, dotR = t * 0.7;
  const int w = bmp.Width(), h = bmp.Height();
  for (int y = 0; y < h; ++y) {
    uint8_t* row = bmp.RowPointer(y);
    for (int x = 0; x < w; ++x) {
      const double dx = x + 0.5 - hookX, dy = y + 0.5 - hookY;
      const double d = std::sqrt(dx * dx + dy * dy);
      bool ink = std::fabs(d - r) <= t / 2 && !(dy > 0 && dx < t / 2);
      ink = ink || (std::fabs(x + 0.5 - cx) <= t / 2 && y + 0.5 >= stemTop && y + 0.5 <= stemBottom);
      const double ex = x + 0.5 - cx, ey = y + 0.5 - dotY;
      ink = ink || ex * ex + ey * ey <= dotR * dotR;
      if (ink) {
        row[x * 3] = c.b;
        row[x * 3 + 1] = c.g;
        row[x * 3 + 2] = c.r;
      }
    }
  }
}

void TIEImageList::DrawPlaceholder(TIEBitmap& bmp, int index) {
  bmp.DropAlphaPlane();
  bmp.SetLocationHint(ieRam);
  if (!bmp.AllocatePixels(std::max(1, thumbW_), std::max(1, thumbH_), ie24bgr)) return;
  if (OnWrongImage) {
    bool handled = false;
    bmp.FillAll(double(clWhite));
    OnWrongImage(*this, bmp, handled, index);
    if (handled) return;
  }
  bmp.FillAll(double(clWhite));
  if (DrawPlaceholderGlyph(bmp)) return;
  // A glyph of ThumbHeight points is about 0.72 of its 96-dpi em box in ink.
  const int inkH = int(thumbH_ * 96 / 72 * 0.72);
  DrawQuestionGlyph(bmp, bmp.Width() / 2 + 3, bmp.Height() / 2 + 3, inkH, CreateRGB(128, 128, 128));
  DrawQuestionGlyph(bmp, bmp.Width() / 2, bmp.Height() / 2, inkH, CreateRGB(0, 0, 255));
}

TIEBitmap* TIEImageList::DrawnThumbnail(int i, int boxW, int boxH) {
  if (!EntryOf(i)) return nullptr;
  TIEImageEntry& e = *entries_[size_t(i)];
  if (e.drawn >= 0) {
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

// ------------------------------------------------------------ painting hold

void TIEImageList::HoldPainting() { ++holdCount_; }
void TIEImageList::ReleasePainting() {
  if (holdCount_ > 0 && --holdCount_ == 0) Relayout();
}
void TIEImageList::ReleasePaintingNoLayout() {
  if (holdCount_ > 0) --holdCount_;
}

// ------------------------------------------------------------ watchers

void TIEImageList::NotifyWatchers() {
  TIEViewContract::NotifyWatchers();
  changeKind_ = iecNone;
}

// ------------------------------------------------------------ selection

void TIEImageList::MarkSelected(int i) {
  if (animating_ || i < 0 || i >= CountImages()) return;
  if (selected_ >= 0) {
    ReturnLoan();
    DropDrawn(selected_);
  }
  selected_ = i;
  if (EnableMultiSelect && extendSelection_) {
    // Shift and Ctrl are applied by the pointer handling before this call.
    if (std::find(multiSel_.begin(), multiSel_.end(), i) == multiSel_.end()) multiSel_.push_back(i);
  } else if (EnableMultiSelect) {
    multiSel_.assign(1, i);
  } else {
    multiSel_.clear();
  }
  NotifyWatchers();
}

void TIEImageList::UnmarkSelected() {
  if (selected_ >= 0) {
    ReturnLoan();
    DropDrawn(selected_);
  }
  selected_ = -1;
  multiSel_.clear();
}

void TIEImageList::UnmarkSelectedKeepList() {
  if (selected_ >= 0) {
    ReturnLoan();
    DropDrawn(selected_);
  }
  selected_ = -1;
}

void TIEImageList::DropSelection() {
  UnmarkSelected();
  Relayout();
}

void TIEImageList::SetMultiSelected(const std::vector<int>& list, int current) {
  if (animating_) return;
  UnmarkSelected();
  if (EnableMultiSelect)
    for (int i : list)
      if (i >= 0 && i < CountImages() && std::find(multiSel_.begin(), multiSel_.end(), i) == multiSel_.end())
        multiSel_.push_back(i);
  extendSelection_ = true;
  MarkSelected(current);
  extendSelection_ = false;
  Relayout();
}

void TIEImageList::SelectAt(int i) {
  if (animating_) return;
  MarkSelected(i);
  Relayout();
  if (OnImageSelect) OnImageSelect(*this, selected_);
}

// ------------------------------------------------------------ layout

int TIEImageList::ColumnsPerRow() const {
  if (gridWidth_ >= 0) return gridWidth_;
  return std::max(0, (clientW_ - hBorder_) / (hBorder_ + thumbW_));
}

void TIEImageList::ComputeLayout() {
  const int g = ColumnsPerRow();
  int col = 0, row = 0;
  int maxX = -1, maxY = -1;
  for (auto& e : entries_) {
    e->x = col * (thumbW_ + hBorder_);
    e->y = row * (thumbH_ + vBorder_);
    if (displayMode_ == mdGrid) {
      e->x += hBorder_;
      e->y += vBorder_;
    }
    e->row = row;
    e->col = col;
    maxX = std::max(maxX, e->x);
    maxY = std::max(maxY, e->y);
    ++col;
    if (displayMode_ == mdSingle) {
      col = row = 0;
    } else if (col == g) {
      col = 0;
      ++row;
    }
  }
  if (entries_.empty()) {
    contentW_ = thumbW_ + hBorder_;
    contentH_ = thumbH_ + vBorder_;
  } else {
    contentW_ = maxX + thumbW_ + hBorder_;
    contentH_ = maxY + thumbH_ + vBorder_;
  }
}

int TIEImageList::MaxScrollX() const { return std::max(0, contentW_ - clientW_); }
int TIEImageList::MaxScrollY() const { return std::max(0, contentH_ - clientH_); }

static void FillScrollInfo(TIEScrollInfo& info, bool enabled, int client, int maxScroll, int pos) {
  if (!enabled || maxScroll == 0) {
    info.visible = false;
    info.scale = 1;
    info.page = 0;
    info.position = 0;
    return;
  }
  info.scale = double(client + maxScroll - 1) / 65536.0;
  if (info.scale <= 0) info.scale = 1.0 / 65536.0;
  info.page = int(std::nearbyint(client / info.scale));
  info.position = int(std::nearbyint(pos / info.scale));
  info.visible = true;
}

void TIEImageList::Relayout() {
  if (holdCount_ > 0 || relayouting_ || destroying_) return;
  relayouting_ = true;
  DropDrawnThumbs();
  ComputeLayout();
  for (int round = 0; round < 9; ++round) {
    const int mx = MaxScrollX(), my = MaxScrollY();
    const int nx = std::clamp(sx_, 0, mx), ny = std::clamp(sy_, 0, my);
    if (nx != sx_ || ny != sy_) {
      sx_ = nx;
      sy_ = ny;
      if (OnViewChange) OnViewChange(*this, 0);
    }
    FillScrollInfo(hInfo_, scrollBars_ == ssHorizontal || scrollBars_ == ssBoth, clientW_, mx, sx_);
    FillScrollInfo(vInfo_, scrollBars_ == ssVertical || scrollBars_ == ssBoth, clientH_, my, sy_);
    int cw = clientW_, ch = clientH_;
    HostUpdateScrollBars(cw, ch);
    if (cw == clientW_ && ch == clientH_) break;
    clientW_ = cw;
    clientH_ = ch;
    if (gridWidth_ < 0) ComputeLayout();
  }
  // Keep the drawn thumbnails of every visible cell in memory.
  const int perRow = std::max(1, clientW_ / std::max(1, thumbW_ + hBorder_) + 2);
  const int perCol = std::max(1, clientH_ / std::max(1, thumbH_ + vBorder_) + 2);
  drawnStore_->SetCacheSize(std::max(cacheSize_, perRow * perCol));
  NotifyWatchers();
  relayouting_ = false;
  if (!suppressInvalidate_) HostInvalidate();
}

void TIEImageList::SetClientSize(int w, int h) {
  if (w == clientW_ && h == clientH_) return;
  clientW_ = std::max(0, w);
  clientH_ = std::max(0, h);
  Relayout();
}

int TIEImageList::CellLeft(int i) const { return EntryOf(i) ? EntryOf(i)->x - sx_ : 0; }
int TIEImageList::CellTop(int i) const { return EntryOf(i) ? EntryOf(i)->y - sy_ : 0; }
int TIEImageList::RowOf(int i) const { return EntryOf(i) ? EntryOf(i)->row : 0; }
int TIEImageList::ColumnOf(int i) const { return EntryOf(i) ? EntryOf(i)->col : 0; }

int TIEImageList::IndexAt(int x, int y) const {
  const int g = ColumnsPerRow();
  const int col = (x + sx_) / (hBorder_ + thumbW_);
  const int row = (y + sy_) / (vBorder_ + thumbH_);
  if (x + sx_ < 0 || y + sy_ < 0) return -1;
  const int64_t i = int64_t(col) + int64_t(row) * g;
  if (i < 0 || i >= CountImages()) return -1;
  const int left = CellLeft(int(i)), top = CellTop(int(i));
  if (x >= left && x <= left + thumbW_ - 1 && y >= top && y <= top + thumbH_ - 1) return int(i);
  return -1;
}

int TIEImageList::VisibilityOf(int i) const {
  if (!EntryOf(i)) return 0;
  const int l = CellLeft(i), t = CellTop(i), r = l + thumbW_ - 1, b = t + thumbH_ - 1;
  if (l >= 0 && t >= 0 && r < clientW_ && b < clientH_) return 2;
  if (r >= 0 && b >= 0 && l < clientW_ && t < clientH_) return 1;
  return 0;
}

void TIEImageList::RepaintImage(int i) {
  if (!EntryOf(i)) return;
  suppressInvalidate_ = true;
  Relayout();
  suppressInvalidate_ = false;
  HostInvalidateCell(i);
}

void TIEImageList::SetViewXY(int x, int y) {
  const int nx = std::clamp(x, 0, MaxScrollX()), ny = std::clamp(y, 0, MaxScrollY());
  sx_ = nx;
  sy_ = ny;
  if (hInfo_.visible) hInfo_.position = int(std::nearbyint(sx_ / hInfo_.scale));
  if (vInfo_.visible) vInfo_.position = int(std::nearbyint(sy_ / vInfo_.scale));
  HostScrollPositionChanged();
  HostInvalidate();
}
void TIEImageList::SetViewX(int x) { SetViewXY(x, sy_); }
void TIEImageList::SetViewY(int y) { SetViewXY(sx_, y); }

void TIEImageList::ScrollBy(bool vertical, TScrollAction act, int thumbPos) {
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
    case TScrollAction::Thumb: v = int(std::nearbyint(thumbPos * info.scale)); break;
  }
  if (vertical)
    SetViewY(v);
  else
    SetViewX(v);
}

void TIEImageList::WheelScroll(int delta) {
  int notches = delta / 120;
  if (notches == 0 && delta != 0) notches = delta > 0 ? 1 : -1;
  SetViewY(sy_ - notches * (thumbH_ + vBorder_));
}

void TIEImageList::SetThumbWidth(int v) {
  DropDrawnThumbs();
  SetProp(thumbW_, std::max(1, v));
}
void TIEImageList::SetThumbHeight(int v) {
  DropDrawnThumbs();
  SetProp(thumbH_, std::max(1, v));
}

void TIEImageList::SetDisplayMode(TIEMDisplayMode m) {
  if (animating_) {
    savedMode_ = m;
    return;
  }
  SetProp(displayMode_, m);
}

void TIEImageList::SetImageCacheSize(int n) {
  cacheSize_ = std::max(1, n);
  store_->SetCacheSize(cacheSize_);
}

// ------------------------------------------------------------ mouse and keys

void TIEImageList::MousePress(int x, int y, bool leftButton, bool doubleClick, bool shift,
                              bool ctrl) {
  if (doubleClick) return;  // the second press of a double click selects nothing
  HostTakeFocus();
  pressX_ = x;
  pressY_ = y;
  pressSX_ = sx_;
  pressSY_ = sy_;
  pressIndex_ = IndexAt(x, y);
  pressed_ = true;
  if (!(MultiSelectionOptions & iemoSelectOnMouseUp) && leftButton && (MouseInteract & mmiSelect)) {
    const int i = IndexAt(x, y);
    if (i >= 0) {
      bool select = true;
      if (EnableMultiSelect && !animating_) {
        auto it = std::find(multiSel_.begin(), multiSel_.end(), i);
        if (shift && selected_ >= 0 && i != selected_) {
          const int a = std::min(selected_, i), b = std::max(selected_, i);
          for (int k = a + 1; k < b; ++k)
            if (std::find(multiSel_.begin(), multiSel_.end(), k) == multiSel_.end())
              multiSel_.push_back(k);
        } else if (ctrl && it != multiSel_.end()) {
          // A second Ctrl-click takes the entry out of the selection again.
          multiSel_.erase(it);
          UnmarkSelectedKeepList();
          select = false;
        } else if (!ctrl && !shift) {
          multiSel_.clear();
        }
      }
      extendSelection_ = shift || ctrl;
      if (select) MarkSelected(i);
      extendSelection_ = false;
      if (visibleSel_) Relayout();
      NotifyWatchers();
    }
    if (OnImageSelect) OnImageSelect(*this, selected_);
  }
}

void TIEImageList::MouseMove(int x, int y) {
  if (!pressed_) return;
  if (MouseInteract & mmiScroll) SetViewXY(pressSX_ + pressX_ - x, pressSY_ + pressY_ - y);
}

void TIEImageList::MouseRelease(int x, int y, bool leftButton) {
  if (!pressed_) return;
  pressed_ = false;
  if (animating_ || !leftButton) return;
  if ((MultiSelectionOptions & iemoSelectOnMouseUp) && (MouseInteract & mmiSelect)) {
    const int i = IndexAt(x, y);
    if (i >= 0) {
      MarkSelected(i);
      if (visibleSel_) Relayout();
      NotifyWatchers();
    }
    if (OnImageSelect) OnImageSelect(*this, selected_);
  }
  if (MouseInteract & mmiScroll) SetViewXY(pressSX_ + pressX_ - x, pressSY_ + pressY_ - y);
}

void TIEImageList::EnsureVisible(int i, bool upLeft) {
  if (!EntryOf(i) || VisibilityOf(i) == 2) return;
  const TIEImageEntry& e = *entries_[size_t(i)];
  if (upLeft) {
    SetViewY(e.y - vBorder_);
    if (VisibilityOf(i) != 2) SetViewX(e.x - hBorder_);
  } else {
    SetViewY(e.y + thumbH_ + vBorder_ - clientH_);
    if (VisibilityOf(i) != 2) SetViewX(e.x + thumbW_ + hBorder_ - clientW_);
  }
}

bool TIEImageList::KeyPress(TIEKey key, bool shift, bool ctrl) {
  if (animating_ || !(KeyInteract & mkiMoveSelected) || entries_.empty()) return false;
  // Shift or Ctrl add the new entry to the selected ones; a plain key starts over.
  extendSelection_ = shift || ctrl;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{extendSelection_};
  const int s = selected_, n = CountImages(), g = ColumnsPerRow();
  const int page = g * ((clientH_ - vBorder_) / (vBorder_ + thumbH_));
  switch (key) {
    case TIEKey::Left:
      if (s >= 0) {
        SelectAt(s - 1);
        if (VisibilityOf(selected_) != 2)
          SetViewXY(CellLeft(selected_) + sx_ - hBorder_, CellTop(selected_) + sy_ - vBorder_);
      }
      break;
    case TIEKey::Right:
      SelectAt(s + 1);
      if (EntryOf(selected_) && VisibilityOf(selected_) != 2)
        SetViewXY(CellLeft(selected_) + sx_ + thumbW_ + hBorder_ - clientW_,
                  CellTop(selected_) + sy_ + thumbH_ + vBorder_ - clientH_);
      break;
    case TIEKey::Up:
      if (s >= 0) {
        SelectAt(gridWidth_ != 0 ? std::max(s - g, 0) : s - 1);
        EnsureVisible(selected_, true);
      }
      break;
    case TIEKey::Down:
      SelectAt(gridWidth_ != 0 ? std::min(s + g, n - 1) : s + 1);
      EnsureVisible(selected_, false);
      break;
    case TIEKey::Home:
      SelectAt(0);
      SetViewXY(0, 0);
      break;
    case TIEKey::End:
      SelectAt(n - 1);
      EnsureVisible(selected_, false);
      break;
    case TIEKey::PageDown:
      SelectAt(s + page);
      EnsureVisible(selected_, false);
      break;
    case TIEKey::PageUp:
      if (s >= 0) {
        SelectAt(s - page);
        EnsureVisible(selected_, true);
      }
      break;
    case TIEKey::Other: return false;
  }
  Relayout();
  return true;
}

// ------------------------------------------------------------ playback

void TIEImageList::SetAnimating(bool on) {
  if (on == animating_) return;
  if (on) {
    savedMode_ = displayMode_;
    savedSel_ = selected_;
    DropSelection();
  }
  animating_ = on;
  AnimationStep();
  if (!on) {
    const TIEMDisplayMode m = savedMode_;
    SetProp(displayMode_, m);
    SelectAt(savedSel_);
  }
}

void TIEImageList::AnimationStep() {
  if (stepMark_ || destroying_) return;
  stepMark_ = true;
  if (timerMs_ >= 0) {
    HostKillTimer();
    timerMs_ = -1;
  }
  if (animating_) {
    if (displayMode_ != mdSingle) {
      displayMode_ = mdSingle;
      Relayout();
    }
    const int n = CountImages();
    if (shownFrame_ >= n) shownFrame_ = n - 1;
    if (shownFrame_ < 0) shownFrame_ = 0;
    if (n == 0) {
      stepMark_ = false;
      return;
    }
    const int e = shownFrame_;
    HostPaintNow();
    if (e == n - 1) {
      shownFrame_ = 0;
      NotifyWatchers();
      if (!LoopAnimation) {
        animating_ = false;
        stepMark_ = false;
        return;
      }
    } else {
      ++shownFrame_;
    }
    timerMs_ = std::max(DelayOf(e), 10);
    HostStartTimer(timerMs_);
  }
  stepMark_ = false;
}

void TIEImageList::ShowFrame(int i) {
  if (i == shownFrame_ || i < 0 || i >= CountImages()) return;
  shownFrame_ = i;
  Relayout();
}

// ------------------------------------------------------------ pixels on demand

bool TIEImageList::EnsurePixels(int i) {
  if (!EntryOf(i)) return false;
  TIEImageEntry& e = *entries_[size_t(i)];
  if (e.pixels >= 0) return true;
  std::lock_guard<std::recursive_mutex> g(ThumbViewLock());
  if (e.id >= 0 && (OnImageIDRequestEx || OnImageIDRequest)) {
    TIEBitmap bmp;
    if (OnImageIDRequestEx) {
      OnImageIDRequestEx(*this, e.id, bmp);
    } else {
      TIEPlatformBitmap* pb = nullptr;
      OnImageIDRequest(*this, e.id, pb);
      if (pb && pb->Width > 0 && pb->Height > 0 &&
          pb->Bits.size() >= size_t(pb->RowBytes()) * size_t(pb->Height))
        bmp.CopyFrom(*pb);
    }
    if (bmp.HasPixels()) StoreBitmap(i, &bmp);
    return PixelsOf(i) >= 0;
  }
  if (e.sourceFile.empty()) return false;
  if (i == selected_ || threadPool_ == 0) {
    if (!LoadImageFile(i, e.sourceFile) && RemoveCorrupted) {
      DeleteAt(i);
      return false;
    }
    return PixelsOf(i) >= 0;
  }
  if (!starter_ || !starter_->IsPending(e.serial)) QueueBackgroundRead(i);
  return false;
}

void TIEImageList::QueueBackgroundRead(int i) {
  if (!EntryOf(i) || entries_[size_t(i)]->sourceFile.empty()) return;
  if (!starter_) starter_ = std::make_unique<TIEStarter>(*this);
  // Reads of cells scrolled out of sight are not worth finishing.
  starter_->Prune([this](uint64_t serial) {
    for (int k = 0; k < CountImages(); ++k)
      if (entries_[size_t(k)]->serial == serial) return VisibilityOf(k) > 0;
    return false;
  });
  const TIEImageEntry& e = *entries_[size_t(i)];
  auto job = std::make_shared<TIEStarter::Job>();
  job->serial = e.serial;
  job->file = e.sourceFile;
  job->background = ResolveColor(e.background);
  job->thumb = storeType_ == ietThumb;
  job->thumbW = thumbW_;
  job->thumbH = thumbH_;
  starter_->Queue(std::move(job));
}

int TIEImageList::DeliverBackgroundReads() {
  if (!starter_) return 0;
  std::lock_guard<std::recursive_mutex> g(ThumbViewLock());
  int stored = 0;
  for (auto& job : starter_->TakeDone()) {
    int i = -1;
    for (int k = 0; k < CountImages(); ++k)
      if (entries_[size_t(k)]->serial == job->serial) i = k;
    if (i < 0 || PixelsOf(i) >= 0) continue;
    if (job->failed) DrawPlaceholder(job->bitmap, i);
    if (TIOParamsVals* rec = OwnMultiIO().ParamsOf(i)) rec->CopyParamsFrom(job->params);
    entries_[size_t(i)]->background = job->readBackground;
    StoreBitmap(i, &job->bitmap);
    const int pix = PixelsOf(i);
    if (!job->failed && pix >= 0) {
      const TIOParamsVals& p = job->params;
      int w = 0, h = 0;
      IEFullSize(p, w, h);
      store_->SetOriginalSize(pix, w, h);
    }
    ++stored;
  }
  if (stored) HostInvalidate();
  return stored;
}

void TIEImageList::StopBackgroundReads() {
  if (starter_) starter_->StopAll();
}

int TIEImageList::PendingBackgroundReads() const { return starter_ ? starter_->Pending() : 0; }

// ------------------------------------------------------------ text measuring

int TIEImageList::TextHeight(const TIEFont& font, const std::string& text) {
  if (text.empty()) return 0;
  return int(std::ceil(font.Size * 96.0 / 72.0 * 1.15));
}

int TIEImageList::TextWidth(const TIEFont& font, const std::string& text) {
  int chars = 0;
  for (char c : text)
    if ((uint8_t(c) & 0xC0) != 0x80) ++chars;
  return int(std::ceil(chars * font.Size * 96.0 / 72.0 * 0.55));
}

}  // namespace tavrelo
