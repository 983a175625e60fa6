#include "io/image_io.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <unistd.h>

#include "formats/format_list.h"
#include "gif/gif_lzw.h"
#include "gif/gif_reader.h"
#include "gif/gif_writer.h"
#include "image/settings.h"
#include "io/image_sequence.h"
#include "io/iptc.h"
#include "proc/resample.h"

namespace tavrelo {

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// --- debug channel ---
std::mutex gDebugLock;
TIEDebugSink gDebugSink;

// --- registry ---
std::mutex gRegistryLock;
std::vector<TIEFormatEntry> gRegistry;  // guarded by gRegistryLock
int gBuiltinCount = 0;

// Built-in formats are the descriptors of formats/format_list; the registry adds
// run-time entries behind them.
const TIEFormatDescriptor* Builtin(int code) { return IEBuiltinFormat(code); }
bool IsBuiltinCode(int code) { return Builtin(code) != nullptr; }

bool SuffixListHas(const std::string& suffixes, const std::string& extNoDot);

bool SaveNeeds24(int format) {
  const TIEFormatDescriptor* d = Builtin(format);
  return d && d->SaveNeeds24;
}
bool HasStreamHeader(int format) {
  const TIEFormatDescriptor* d = Builtin(format);
  return d && d->StreamHeaderTag;
}
const char* StreamHeaderTag(int format) { return Builtin(format)->StreamHeaderTag; }

// Extensions handled by the component's own operations (the registry serves the
// rest): a built-in format listing the extension that can load (or save) it.
int FormatOfExtension(const std::string& ext, bool forSave) {
  if (ext.size() < 2 || ext[0] != '.') return 0;
  const std::string bare = ext.substr(1);
  for (const TIEFormatDescriptor* d : IEBuiltinFormats()) {
    if (!(forSave ? d->Write != nullptr : d->Read != nullptr)) continue;
    if (SuffixListHas(d->Suffixes, bare) || SuffixListHas(d->MoreSuffixes, bare)) return d->Code;
  }
  return 0;
}

// Reader of a built-in format outside the component (used by the registry path
// and by the parameters-only reads).
void BuiltinRead(int code, TIEStream& stream, TIEBitmap& bmp, TIOParamsVals& params,
                 TProgressRec& progress, bool paramsOnly, TIEMask* mask) {
  const TIEFormatDescriptor* d = Builtin(code);
  if (!d || !d->Read) {
    progress.Fail(TIEFailure::NoCodec);
    return;
  }
  d->Read(stream, bmp, params, progress, paramsOnly, mask);
}

void BuiltinWrite(int code, TIEStream& stream, TIEBitmap& bmp, TIOParamsVals& params,
                  TProgressRec& progress, TIEMask* mask) {
  const TIEFormatDescriptor* d = Builtin(code);
  if (!d || !d->Write) {
    progress.Fail(TIEFailure::NoCodec);
    return;
  }
  d->Write(stream, bmp, params, progress, mask);
}

void BuildRegistry() {
  std::lock_guard<std::mutex> lock(gRegistryLock);
  gRegistry.clear();
  for (const TIEFormatDescriptor* d : IEBuiltinFormats()) {
    TIEFormatEntry e;
    e.Code = d->Code;
    e.Title = d->Title;
    e.Suffixes = d->Suffixes;
    e.OptionsPage = d->OptionsPage;
    const int code = d->Code;
    if (d->Read)
      e.Reader = [code](TIEStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, bool po,
                        TIEMask* m) { BuiltinRead(code, s, b, p, pr, po, m); };
    if (d->Write)
      e.Writer = [code](TIEStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr,
                        TIEMask* m) { BuiltinWrite(code, s, b, p, pr, m); };
    gRegistry.push_back(std::move(e));
  }
  gBuiltinCount = int(gRegistry.size());
}

bool LookupFormatInfo(int code, std::string& title, std::string& firstSuffix) {
  TIEFormatEntry e;
  if (!IEFindFormatByCode(code, e)) return false;
  title = e.Title;
  firstSuffix = e.Suffixes.substr(0, e.Suffixes.find(';'));
  return true;
}

bool SuffixListHas(const std::string& suffixes, const std::string& extNoDot) {
  const std::string want = Lower(extNoDot);
  size_t start = 0;
  while (start <= suffixes.size()) {
    size_t end = suffixes.find(';', start);
    if (end == std::string::npos) end = suffixes.size();
    if (Lower(suffixes.substr(start, end - start)) == want && !want.empty()) return true;
    start = end + 1;
  }
  return false;
}

// Reads up to n bytes from the stream's position and puts the position back.
std::vector<uint8_t> PeekBytes(TIEStream& s, int64_t n) {
  const int64_t pos = s.Position();
  std::vector<uint8_t> buf(size_t(std::max<int64_t>(n, 0)));
  const int64_t got = s.Read(buf.data(), n);
  buf.resize(size_t(std::max<int64_t>(got, 0)));
  s.SetPosition(pos);
  return buf;
}

// The leading bytes as text, up to the first zero byte within `limit` bytes.
std::string HeadText(const std::vector<uint8_t>& head, size_t limit) {
  std::string t;
  for (size_t i = 0; i < limit && i < head.size() && head[i] != 0; ++i) t += char(head[i]);
  return t;
}

// Runs FinishWork when the operation ends, also when it ends by an exception
// (which then travels on to the caller).
class FinishGuard {
 public:
  explicit FinishGuard(TImageIO& io) : io_(io) {}
  ~FinishGuard() {
    try {
      io_.FinishWork();
    } catch (...) {
      // A failing handler must not replace the operation's own error.
    }
  }
  FinishGuard(const FinishGuard&) = delete;
  FinishGuard& operator=(const FinishGuard&) = delete;

 private:
  TImageIO& io_;
};

// Output file written next to its final name and moved over it only when the
// writer succeeded, so a failed save leaves an existing file as it was.
class SafeOutputFile {
 public:
  explicit SafeOutputFile(const std::string& name) : name_(name) {
    tmp_ = name + ".~" + std::to_string(::getpid()) + "-" +
           std::to_string(reinterpret_cast<uintptr_t>(this) & 0xFFFFFF) + ".tmp";
    try {
      stream_ = std::make_unique<TIEFileStream>(tmp_, TFileMode::Create);
    } catch (const std::exception&) {
      throw IEError("Cannot create file " + name);
    }
  }
  ~SafeOutputFile() {
    if (stream_) {
      stream_.reset();
      std::error_code ec;
      std::filesystem::remove(tmp_, ec);
    }
  }
  SafeOutputFile(const SafeOutputFile&) = delete;
  SafeOutputFile& operator=(const SafeOutputFile&) = delete;
  TIEStream& Stream() { return *stream_; }
  void Commit() {
    stream_->Flush();
    stream_.reset();
    std::error_code ec;
    std::filesystem::rename(tmp_, name_, ec);
    if (ec) {
      std::filesystem::remove(tmp_, ec);
      throw IEError("Cannot write file " + name_);
    }
  }

 private:
  std::string name_, tmp_;
  std::unique_ptr<TIEFileStream> stream_;
};

constexpr int64_t kMaxURLBody = int64_t(512) << 20;

size_t CurlWrite(char* data, size_t size, size_t n, void* user) {
  auto* mem = static_cast<TIEMemoryStream*>(user);
  const size_t bytes = size * n;
  if (mem->Size() + int64_t(bytes) > kMaxURLBody) return 0;  // refuses runaway bodies
  mem->Write(data, int64_t(bytes));
  return bytes;
}

}  // namespace

// ---------------------------------------------------------------------------

void SetIEDebugSink(TIEDebugSink sink) {
  std::lock_guard<std::mutex> lock(gDebugLock);
  gDebugSink = std::move(sink);
}

void IEDebugOutput(const std::string& line) {
  std::lock_guard<std::mutex> lock(gDebugLock);
  if (gDebugSink) gDebugSink(line);
  else std::cerr << line << std::endl;
}

void IEInitialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    InstallDefaultGIFCoders();
    SetTempDirectory("");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (const TIEFormatDescriptor* d : IEBuiltinFormats())
      if (d->Startup) d->Startup();
    BuildRegistry();
    SetFormatInfoLookup(&LookupFormatInfo);
  });
}

bool IERegisterFormat(const TIEFormatEntry& entry) {
  if (entry.Code == 0) return false;
  std::lock_guard<std::mutex> lock(gRegistryLock);
  for (const auto& e : gRegistry)
    if (e.Code == entry.Code) return false;
  TIEFormatEntry e = entry;
  if (e.Title.size() > 80) e.Title.resize(80);
  if (e.Suffixes.size() > 80) e.Suffixes.resize(80);
  gRegistry.push_back(std::move(e));
  return true;
}

bool IEUnregisterFormat(int code) {
  std::lock_guard<std::mutex> lock(gRegistryLock);
  for (size_t i = size_t(gBuiltinCount); i < gRegistry.size(); ++i) {
    if (gRegistry[i].Code == code) {
      gRegistry.erase(gRegistry.begin() + std::ptrdiff_t(i));
      return true;
    }
  }
  return false;
}

std::vector<TIEFormatEntry> IEFormatEntries() {
  std::lock_guard<std::mutex> lock(gRegistryLock);
  return gRegistry;
}

bool IEFindFormatByExtension(const std::string& ext, TIEFormatEntry& out) {
  std::string e = ext;
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  if (e.empty()) return false;
  std::lock_guard<std::mutex> lock(gRegistryLock);
  for (const auto& entry : gRegistry) {
    if (SuffixListHas(entry.Suffixes, e)) {
      out = entry;
      return true;
    }
  }
  return false;
}

bool IEFindFormatByCode(int code, TIEFormatEntry& out) {
  std::lock_guard<std::mutex> lock(gRegistryLock);
  for (const auto& entry : gRegistry) {
    if (entry.Code == code) {
      out = entry;
      return true;
    }
  }
  return false;
}

std::string IEExtractExtension(const std::string& fileName) {
  const size_t dot = fileName.rfind('.');
  if (dot == std::string::npos) return "";
  const size_t slash = fileName.find_last_of('/');
  if (slash != std::string::npos && slash > dot) return "";
  return Lower(fileName.substr(dot));
}

// ---------------------------------------------------------------------------
// Detection

namespace {
// Built-in descriptors with a content test, strongest signatures first.
const std::vector<const TIEFormatDescriptor*>& ProbeOrdered() {
  static const std::vector<const TIEFormatDescriptor*> kOrdered = [] {
    std::vector<const TIEFormatDescriptor*> v;
    for (const TIEFormatDescriptor* d : IEBuiltinFormats())
      if (d->Probe) v.push_back(d);
    std::stable_sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->ProbeOrder < b->ProbeOrder; });
    return v;
  }();
  return kOrdered;
}
}  // namespace

int FindStreamFormat(TIEStream& stream) {
  const int64_t start = stream.Position();
  int result = 0;
  auto probe = [&](const auto& fn) {
    stream.SetPosition(start);
    const bool ok = fn(stream);
    stream.SetPosition(start);
    return ok;
  };
  try {
    const int64_t len = stream.Size() - start;
    for (const auto& e : IEFormatEntries()) {
      if (e.Prober && probe(e.Prober)) {
        result = e.Code;
        break;
      }
    }
    if (result == 0) {
      // Streams may carry a 12-byte header naming the format ("JFIF", "PCX2").
      const std::vector<uint8_t> head = PeekBytes(stream, 16);
      for (const TIEFormatDescriptor* d : IEBuiltinFormats()) {
        if (d->StreamHeaderTag && len > 12 && HeadText(head, 5) == d->StreamHeaderTag) {
          result = d->Code;
          break;
        }
      }
    }
    if (result == 0) {
      for (const TIEFormatDescriptor* d : ProbeOrdered()) {
        if (probe(d->Probe)) {
          result = d->Code;
          break;
        }
      }
    }
  } catch (const std::exception&) {
    result = 0;
  }
  stream.SetPosition(start);
  return result;
}

int FindFileFormat(const std::string& fileName, bool checkExtension) {
  int result = 0;
  try {
    TIEFileStream fs(fileName, TFileMode::Read);
    result = FindStreamFormat(fs);
  } catch (const std::exception&) {
    return 0;
  }
  if (result == 0 || !checkExtension) return result;
  TIEFormatEntry entry;
  if (!IEFindFormatByExtension(IEExtractExtension(fileName), entry)) return 0;
  // Icons and cursors share one content test: the extension tells them apart.
  if ((result == ioICO || result == ioCUR) && (entry.Code == ioICO || entry.Code == ioCUR))
    return entry.Code;
  return result == entry.Code ? result : 0;
}

// ---------------------------------------------------------------------------
// Worker threads

TIEIOThread::TIEIOThread(TImageIO& owner, TKind kind, std::function<void()> op)
    : owner_(owner), kind_(kind), op_(std::move(op)) {}

void TIEIOThread::Execute() {
  {
    std::lock_guard<std::mutex> lock(owner_.threadListLock_);
    id_ = std::this_thread::get_id();
  }
  try {
    op_();
  } catch (const std::exception& e) {
    IEDebugOutput(std::string("Exception in TIEIOThread.Execute: ") + e.what());
    owner_.AbortFlag = true;
  } catch (...) {
    IEDebugOutput("Exception in TIEIOThread.Execute");
    owner_.AbortFlag = true;
  }
  // Last touch of the owner: once we are off its list it may be destroyed.
  std::lock_guard<std::mutex> lock(owner_.threadListLock_);
  auto& list = owner_.runningThreads_;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

// ---------------------------------------------------------------------------
// TImageIO: life and attachment

TImageIO::TImageIO() : params_(this) { Construct(); }

TImageIO::TImageIO(TIEViewContract* holder) : params_(this) {
  Construct();
  if (holder) SetAttachedHolder(holder);
}

void TImageIO::Construct() {
  ownBitmap_ = std::make_unique<TIEBitmap>();
  target_ = ownBitmap_.get();
  ownsBitmap_ = true;
}

TImageIO::~TImageIO() {
  WaitThreads(false);
  CloseAVIFile();
  UnregisterFromView();
}

void TImageIO::UnregisterFromView() {
  if (holder_ && watcherHandle_ >= 0) holder_->RemoveWatcher(watcherHandle_);
  watcherHandle_ = -1;
}

void TImageIO::TakeOwnBitmap() {
  ownBitmap_ = std::make_unique<TIEBitmap>();
  target_ = ownBitmap_.get();
  ownsBitmap_ = true;
  wrapped_ = nullptr;
}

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
  watcherHandle_ =
      holder->AddWatcher([this](TIEViewContract* v, int flag) { ViewChanged(v, flag); }, this);
}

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
  ownBitmap_ = std::make_unique<TIEBitmap>();
  target_ = ownBitmap_.get();
  target_->WrapPlatformBitmap(picture, true);
  wrapped_ = picture;
  attachedTImage_ = picture;
  ownsBitmap_ = false;
}

void TImageIO::AttachBitmap(TIEBitmap* bitmap) {
  if (!bitmap && (holder_ || attachedTImage_)) return;
  UnregisterFromView();
  holder_ = nullptr;
  attachedTImage_ = nullptr;
  wrapped_ = nullptr;
  ownBitmap_.reset();
  target_ = bitmap;
  ownsBitmap_ = false;
}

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

bool TImageIO::OnOwnThread() {
  const auto me = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(threadListLock_);
  for (const TIEIOThread* t : runningThreads_)
    if (t->id_ == me) return true;
  return false;
}

bool TImageIO::StartInBackground(TIEIOThread::TKind kind, std::function<void()> op,
                                 const std::string& fileName, TIEStream* stream, int intArg) {
  if (ownsBitmap_ || !runInBackground_ || OnOwnThread()) return false;
  auto thread = std::make_unique<TIEIOThread>(*this, kind, std::move(op));
  thread->FileName = fileName;
  thread->Stream = stream;
  thread->IntArg = intArg;
  {
    std::lock_guard<std::mutex> lock(threadListLock_);
    runningThreads_.push_back(thread.get());
  }
  try {
    std::thread([t = std::move(thread)]() { t->Execute(); }).detach();
  } catch (...) {
    // No thread could be started: take it off the list again and report.
    std::lock_guard<std::mutex> lock(threadListLock_);
    runningThreads_.pop_back();
    throw;
  }
  return true;
}

int TImageIO::RunningThreadCount() {
  std::lock_guard<std::mutex> lock(threadListLock_);
  return int(runningThreads_.size());
}

void TImageIO::WaitThreads(bool abort) {
  for (;;) {
    size_t n;
    {
      std::lock_guard<std::mutex> lock(threadListLock_);
      if (abort) AbortFlag = true;
      n = runningThreads_.size();
    }
    if (n == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TImageIO::Fail(TIEFailure reason, const std::string& detail) {
  AbortFlag = true;
  if (Failure.Reason == TIEFailure::None) {
    Failure.Reason = reason;
    Failure.Detail = detail;
  }
  FinishWork();
}

bool TImageIO::BeginWork(bool abortUntilOpen) {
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

TProgressRec TImageIO::MakeProgress() {
  TProgressRec pr;
  pr.OnProgress = OnProgress;
  pr.Sender = this;
  pr.Aborting = &AbortFlag;
  pr.Failure = &Failure;
  return pr;
}

void TImageIO::FinishWork() {
  if (OnProgress) OnProgress(this, 100);
  if (OnFinishWork) OnFinishWork(this);
}

// ---------------------------------------------------------------------------
// Loads

int TImageIO::LoadFormatFile(const std::string& fileName, int format) {
  const TIEFormatDescriptor* d = Builtin(format);
  const auto kind = (d && d->CountField) ? TIEIOThread::kFileFunc : TIEIOThread::kFileProc;
  if (StartInBackground(kind, [this, fileName, format] { LoadFormatFile(fileName, format); },
                        fileName))
    return -1;
  if ((d && d->CountField) || format == ioPCX) {
    // These open the file first: a missing file raises before anything happens.
    TIEFileStream fs(fileName, TFileMode::Read);
    if (!BeginWork(false)) return 0;
    FinishGuard finish(*this);
    return ReadFormat(fs, format, true, fileName);
  }
  if (!BeginWork(true)) return 0;
  FinishGuard finish(*this);
  params_.ClearMetadata();
  TIEFileStream fs(fileName, TFileMode::Read);
  AbortFlag = false;
  return ReadFormat(fs, format, true, fileName);
}

int TImageIO::LoadFormatStream(TIEStream& stream, int format) {
  const TIEFormatDescriptor* d = Builtin(format);
  const auto kind = (d && d->CountField) ? TIEIOThread::kStreamFunc : TIEIOThread::kStreamProc;
  TIEStream* s = &stream;
  if (StartInBackground(kind, [this, s, format] { LoadFormatStream(*s, format); }, {}, s))
    return -1;
  if (!BeginWork(false)) return 0;
  FinishGuard finish(*this);
  return ReadFormat(stream, format, false, {});
}

int TImageIO::ReadFormat(TIEStream& stream, int format, bool fileVariant,
                         const std::string& fileName) {
  params_.ClearMetadata();
  if (format == ioPNG) params_.PNG_BackColour = ColorToTriple(Background());
  target_->DropAlphaPlane();
  TProgressRec pr = MakeProgress();

  // Optional 12-byte header in front of JPEG, PCX and TIFF data in streams.
  int64_t dataEnd = -1;
  if (!fileVariant && StreamHeaders && HasStreamHeader(format)) {
    const int64_t start = stream.Position();
    uint8_t hdr[12] = {};
    const int64_t got = stream.Read(hdr, 12);
    std::string tag;
    for (int i = 0; i < 4 && i < got && hdr[i]; ++i) tag += char(hdr[i]);
    if (format == ioPCX && got >= 4 && tag == "PCX") {
      stream.SetPosition(start + 4);  // older header: no length, data to the end
    } else if (got == 12 && tag == StreamHeaderTag(format)) {
      const int64_t len = int64_t(hdr[8]) | (int64_t(hdr[9]) << 8) | (int64_t(hdr[10]) << 16) |
                          (int64_t(hdr[11]) << 24);
      if (start + 12 + len > stream.Size()) {
        AbortFlag = true;
        return 0;
      }
      dataEnd = start + 12 + len;
    } else {
      stream.SetPosition(start);
      AbortFlag = true;
      return 0;
    }
  }

  int result = 0;
  TIEMask mask;
  const TIEFormatDescriptor* d = Builtin(format);
  if (!d || !d->Read) {
    pr.Fail(TIEFailure::NoCodec);
  } else {
    d->Read(stream, *target_, params_, pr, false, d->ReaderHasMask ? &mask : nullptr);
    if (d->CountField) result = params_.*(d->CountField);
  }
  if (dataEnd >= 0) stream.SetPosition(dataEnd);

  if (params_.ResolutionX() < 2) params_.SetResolutionX(DefaultResolutionX);
  if (params_.ResolutionY() < 2) params_.SetResolutionY(DefaultResolutionY);
  AfterRead(format, mask.IsEmpty() ? nullptr : &mask);
  if (AutoAdjustDPI) AdjustDPI();
  params_.FileName = fileVariant ? fileName : std::string();
  params_.FileFormat = format;
  if (holder_) holder_->SetResolution(params_.ResolutionX(), params_.ResolutionY());
  PostLoadUpdate();
  return result;
}

void TImageIO::AfterRead(int format, TIEMask* mask) {
  if (mask && target_->HasPixels()) mask->CopyToAlpha(*target_);
  if (format == ioJPEG) {
    for (const TIEMarker& m : params_.JPEG_Markers) {
      if (m.Kind == 0xED) {
        ParseIPTCSegment(m.Data.data(), int64_t(m.Data.size()), params_.IPTC_Info);
      } else if (m.Kind == 0xE1) {
        const bool wasOneByOne = params_.ResolutionX() == 1 && params_.ResolutionY() == 1;
        if (params_.ReadExifSegment(m.Data.data(), int64_t(m.Data.size())) && wasOneByOne) {
          const double f = params_.TIFF_ResUnit == 3 ? 2.54 : 1.0;
          params_.SetResolutionXRaw(int(params_.ExifTag_XResolution * f));
          params_.SetResolutionYRaw(int(params_.ExifTag_YResolution * f));
        }
      }
    }
  } else if (format == ioPNG) {
    SetBackground(TripleToColor(params_.PNG_BackColour));
  } else if (format == ioGIF) {
    SetBackground(TripleToColor(params_.GIF_UseTransparency ? params_.GIF_TransparentColor
                                                            : params_.GIF_BackgroundColor));
  }
}

void TImageIO::PostLoadUpdate() {
  if (wrapped_) target_->DropAlphaPlane();
  if (holder_) {
    if (OnOwnThread()) holder_->PostRefresh();
    else holder_->Update();
    holder_->ImageChange();
  }
}

void TImageIO::AdjustDPI() {
  const int rx = params_.ResolutionX(), ry = params_.ResolutionY();
  if (rx == ry || rx <= 0 || ry <= 0 || !target_->HasPixels()) return;
  int64_t w = params_.PixelWidth, h = params_.PixelHeight;
  if (h < w) h = int64_t(double(h) / ry * rx);
  else w = int64_t(double(w) / rx * ry);
  // A resolution pair far apart could ask for an enormous image: leave it alone.
  constexpr int64_t kMaxSide = 65535, kMaxPixels = int64_t(1) << 28;
  if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide || w * h > kMaxPixels) return;
  if (params_.PixelHeight < params_.PixelWidth) params_.SetResolutionYRaw(rx);
  else params_.SetResolutionXRaw(ry);
  params_.PixelWidth = int(w);
  params_.PixelHeight = int(h);

  std::unique_ptr<TIEBitmap> alpha;
  if (target_->HasAlphaPlane()) {
    alpha = std::make_unique<TIEBitmap>();
    alpha->CopyFrom(*target_->AlphaPlane());
    target_->DropAlphaPlane();
  }
  TIEBitmap src;
  src.CopyFrom(*target_);
  if (FilteredAdjustDPI) {
    src.SetPixelType(ie24bgr);
    target_->AllocatePixels(int(w), int(h), ie24bgr);
    ResampleInto(src, *target_, rfFastLinear);
  } else {
    target_->AllocatePixels(int(w), int(h), src.PixelType());
    for (int i = 0; i < src.PaletteSize(); ++i) target_->SetPaletteEntry(i, src.PaletteEntry(i));
    ResampleInto(src, *target_, rfNone);
  }
  if (alpha) {
    TIEBitmap* a = target_->AlphaPlane();
    if (a) ResampleInto(*alpha, *a, rfNone);
  }
}

void TImageIO::LoadFromFile(const std::string& fileName) {
  if (!target_) return;
  if (fileName.empty()) {
    Failure.Clear();
    return Fail(TIEFailure::CannotOpen);
  }
  if (Lower(fileName.substr(0, 7)) == "http://") {
    LoadFromURL(fileName);
    return;
  }
  const std::string ext = IEExtractExtension(fileName);
  if (const int format = FormatOfExtension(ext, false)) {
    LoadFormatFile(fileName, format);
    return;
  }
  if (ext == ".wmf" || ext == ".emf") {
    LoadMetafile(fileName, -1, true, -1);
    return;
  }
  if (ext == ".avi") {
    LoadAVIFromFile(fileName);
    return;
  }
  LoadByRegistry(fileName, ext);
}

void TImageIO::LoadByRegistry(const std::string& fileName, const std::string& ext) {
  params_.FileName.clear();
  params_.FileFormat = 0;
  params_.ClearMetadata();
  TIEFormatEntry entry;
  if (!IEFindFormatByExtension(ext, entry) || !entry.Reader) {
    Failure.Clear();
    return Fail(TIEFailure::UnknownFormat);
  }
  if (StartInBackground(TIEIOThread::kFileProc, [this, fileName] { LoadFromFile(fileName); },
                        fileName))
    return;
  if (!BeginWork(true)) return;
  FinishGuard finish(*this);
  TIEFileStream fs(fileName, TFileMode::Read);
  AbortFlag = false;
  TProgressRec pr = MakeProgress();
  params_.FileName = fileName;
  params_.FileFormat = entry.Code;
  target_->DropAlphaPlane();
  TIEMask mask;
  try {
    entry.Reader(fs, *target_, params_, pr, false, &mask);
  } catch (const std::exception&) {
    AbortFlag = true;
  }
  if (AbortFlag) {
    params_.FileFormat = 0;
  } else {
    if (!mask.IsEmpty() && target_->HasPixels()) mask.CopyToAlpha(*target_);
    if (params_.ResolutionX() < 2) params_.SetResolutionX(DefaultResolutionX);
    if (params_.ResolutionY() < 2) params_.SetResolutionY(DefaultResolutionY);
    if (AutoAdjustDPI) AdjustDPI();
    if (holder_) holder_->SetResolution(params_.ResolutionX(), params_.ResolutionY());
  }
  PostLoadUpdate();
}

void TImageIO::LoadFromStream(TIEStream& stream) {
  const int format = FindStreamFormat(stream);
  if (format == 0) {
    Failure.Clear();
    return Fail(TIEFailure::UnknownFormat);
  }
  LoadFromStreamAs(stream, format);
}

void TImageIO::LoadFromFileAs(const std::string& fileName, int format) {
  if (format == ioWMF || format == ioEMF) {
    LoadMetafile(fileName, -1, true, -1);
  } else if (IsBuiltinCode(format)) {
    TIEFormatEntry e;
    if (IEFindFormatByCode(format, e) && e.Reader) {
      LoadFormatFile(fileName, format);
      return;
    }
    AbortFlag = true;
    FinishWork();
  } else {
    TIEFormatEntry e;
    if (!IEFindFormatByCode(format, e)) {
      AbortFlag = true;
      FinishWork();
      return;
    }
    std::string first = e.Suffixes.substr(0, e.Suffixes.find(';'));
    LoadByRegistry(fileName, first);
  }
}

void TImageIO::LoadFromStreamAs(TIEStream& stream, int format) {
  TIEFormatEntry e;
  if (IsBuiltinCode(format) && format != ioWMF && format != ioEMF && IEFindFormatByCode(format, e) &&
      e.Reader) {
    LoadFormatStream(stream, format);
    return;
  }
  if (!IsBuiltinCode(format) && IEFindFormatByCode(format, e) && e.Reader) {
    TIEStream* s = &stream;
    if (StartInBackground(TIEIOThread::kStreamIntProc,
                          [this, s, format] { LoadFromStreamAs(*s, format); }, {}, s, format))
      return;
    if (!BeginWork(false)) return;
    FinishGuard finish(*this);
    params_.ClearMetadata();
    target_->DropAlphaPlane();
    TProgressRec pr = MakeProgress();
    TIEMask mask;
    try {
      e.Reader(stream, *target_, params_, pr, false, &mask);
    } catch (const std::exception&) {
      AbortFlag = true;
    }
    params_.FileName.clear();
    params_.FileFormat = AbortFlag ? 0 : format;
    if (!AbortFlag && !mask.IsEmpty() && target_->HasPixels()) mask.CopyToAlpha(*target_);
    PostLoadUpdate();
    return;
  }
  AbortFlag = true;
  FinishWork();
}

int TImageIO::LoadTIFFFile(const std::string& f) { return LoadFormatFile(f, ioTIFF); }
int TImageIO::LoadTIFFStream(TIEStream& s) { return LoadFormatStream(s, ioTIFF); }
int TImageIO::LoadGIFFile(const std::string& f) { return LoadFormatFile(f, ioGIF); }
int TImageIO::LoadGIFStream(TIEStream& s) { return LoadFormatStream(s, ioGIF); }
void TImageIO::LoadJPEGFile(const std::string& f) { LoadFormatFile(f, ioJPEG); }
void TImageIO::LoadJPEGStream(TIEStream& s) { LoadFormatStream(s, ioJPEG); }
void TImageIO::LoadPCXFile(const std::string& f) { LoadFormatFile(f, ioPCX); }
void TImageIO::LoadPCXStream(TIEStream& s) { LoadFormatStream(s, ioPCX); }
void TImageIO::LoadBMPFile(const std::string& f) { LoadFormatFile(f, ioBMP); }
void TImageIO::LoadBMPStream(TIEStream& s) { LoadFormatStream(s, ioBMP); }
void TImageIO::LoadICOFile(const std::string& f) { LoadFormatFile(f, ioICO); }
void TImageIO::LoadICOStream(TIEStream& s) { LoadFormatStream(s, ioICO); }
void TImageIO::LoadCURFile(const std::string& f) { LoadFormatFile(f, ioCUR); }
void TImageIO::LoadCURStream(TIEStream& s) { LoadFormatStream(s, ioCUR); }
void TImageIO::LoadPNGFile(const std::string& f) { LoadFormatFile(f, ioPNG); }
void TImageIO::LoadPNGStream(TIEStream& s) { LoadFormatStream(s, ioPNG); }
void TImageIO::LoadTGAFile(const std::string& f) { LoadFormatFile(f, ioTGA); }
void TImageIO::LoadTGAStream(TIEStream& s) { LoadFormatStream(s, ioTGA); }
void TImageIO::LoadPXMFile(const std::string& f) { LoadFormatFile(f, ioPXM); }
void TImageIO::LoadPXMStream(TIEStream& s) { LoadFormatStream(s, ioPXM); }
void TImageIO::LoadWBMPFile(const std::string& f) { LoadFormatFile(f, ioWBMP); }
void TImageIO::LoadWBMPStream(TIEStream& s) { LoadFormatStream(s, ioWBMP); }
void TImageIO::LoadJP2File(const std::string& f) { LoadFormatFile(f, ioJP2); }
void TImageIO::LoadJP2Stream(TIEStream& s) { LoadFormatStream(s, ioJP2); }
void TImageIO::LoadJ2KFile(const std::string& f) { LoadFormatFile(f, ioJ2K); }
void TImageIO::LoadJ2KStream(TIEStream& s) { LoadFormatStream(s, ioJ2K); }

void TImageIO::LoadMetafile(const std::string& fileName, int width, bool transparent, int height) {
  if (StartInBackground(
          TIEIOThread::kMetafile,
          [this, fileName, width, transparent, height] {
            LoadMetafile(fileName, width, transparent, height);
          },
          fileName, nullptr, width))
    return;
  // No metafile renderer is built into this program yet.
  AbortFlag = true;
  FinishWork();
}

// ---------------------------------------------------------------------------
// URL

void TImageIO::LoadFromURL(const std::string& url) {
  if (StartInBackground(TIEIOThread::kURL, [this, url] { LoadFromURL(url); }, url)) return;
  DoLoadFromURL(url);
}

void TImageIO::DoLoadFromURL(const std::string& url) {
  Failure.Clear();
  auto fail = [this] { Fail(TIEFailure::Network); };
  if (url.size() < 7 || Lower(url.substr(0, 7)) != "http://") return fail();
  const std::string rest = url.substr(7);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return fail();
  std::string host = rest.substr(0, slash);
  const std::string path = rest.substr(slash);
  int port = 80;
  const size_t colon = host.find(':');
  if (colon != std::string::npos) {
    const std::string p = host.substr(colon + 1);
    host.resize(colon);
    bool digits = !p.empty() && p.size() <= 5;
    for (char c : p) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits) {
      port = std::stoi(p);
      if (port < 1 || port > 65535) port = 80;
    }
  }
  if (host.empty()) return fail();
  // Host and path reach the request line: refuse anything that could split it.
  for (char c : host + path)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return fail();

  CURL* curl = curl_easy_init();
  if (!curl) return fail();
  TIEMemoryStream body;
  const std::string full = "http://" + host + ":" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, full.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Mozilla/4.*");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A server that stalls must not hang the load.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CurlWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 65536L);
  if (!ProxyAddress.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXY, ProxyAddress.c_str());
    if (!ProxyUser.empty()) curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, ProxyUser.c_str());
    if (!ProxyPassword.empty())
      curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, ProxyPassword.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // directly, whatever the environment says
  }
  // Always fetch afresh and never serve from a cache.
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Cache-Control: no-cache");
  headers = curl_slist_append(headers, "Pragma: no-cache");
  headers = curl_slist_append(headers, "Connection: keep-alive");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    Fail(TIEFailure::Network, curl_easy_strerror(rc));
    return;
  }
  body.SetPosition(0);
  LoadFromStream(body);
}

// ---------------------------------------------------------------------------
// Parameters only, counting

void TImageIO::ReadParamsImpl(TIEStream& stream, int format) {
  params_.ClearMetadata();
  if (StreamHeaders && HasStreamHeader(format)) {
    const std::vector<uint8_t> head = PeekBytes(stream, 12);
    const std::string tag = HeadText(head, 4);
    if (head.size() == 12 && tag == StreamHeaderTag(format)) stream.SeekRelative(12);
    else if (format == ioPCX && tag == "PCX") stream.SeekRelative(4);
  }
  TProgressRec pr = MakeProgress();
  TIEBitmap scratch;
  TIEFormatEntry e;
  if (!IEFindFormatByCode(format, e) || !e.Reader) {
    AbortFlag = true;
    return;
  }
  e.Reader(stream, scratch, params_, pr, true, nullptr);
  if (!AbortFlag) params_.FileFormat = format;
}

void TImageIO::ReadParams(const std::string& fileName, int format) {
  if (StartInBackground(TIEIOThread::kFileIntProc,
                        [this, fileName, format] { ReadParams(fileName, format); }, fileName,
                        nullptr, format))
    return;
  AbortFlag = false;
  Failure.Clear();
  try {
    TIEFileStream fs(fileName, TFileMode::Read);
    ReadParamsImpl(fs, format);
  } catch (const std::exception& e) {
    Fail(TIEFailure::CannotOpen, e.what());
  }
  params_.FileName = fileName;
  if (AbortFlag) params_.FileFormat = 0;
  FinishWork();
}

void TImageIO::ReadParamsAuto(const std::string& fileName) {
  const int format = FindFileFormat(fileName, true);
  if (format == 0) {
    AbortFlag = true;
    params_.FileFormat = 0;
    params_.FileName = fileName;
    FinishWork();
    return;
  }
  ReadParams(fileName, format);
}

void TImageIO::ReadParamsStream(TIEStream& stream, int format) {
  TIEStream* s = &stream;
  if (StartInBackground(TIEIOThread::kStreamIntProc,
                        [this, s, format] { ReadParamsStream(*s, format); }, {}, s, format))
    return;
  AbortFlag = false;
  try {
    ReadParamsImpl(stream, format);
  } catch (const std::exception&) {
    AbortFlag = true;
  }
  if (AbortFlag) params_.FileFormat = 0;
  FinishWork();
}

void TImageIO::ReadParamsStreamAuto(TIEStream& stream) {
  const int format = FindStreamFormat(stream);
  if (format == 0) {
    AbortFlag = true;
    params_.FileFormat = 0;
    FinishWork();
    return;
  }
  ReadParamsStream(stream, format);
}

int TImageIO::CountGIFFrames(const std::string& fileName) {
  return ::tavrelo::CountGIFFrames(fileName);
}

int TImageIO::CountTIFFPages(const std::string& fileName) { return IECountImages(fileName, ioTIFF); }

int TImageIO::CountICOImages(const std::string& fileName) { return IECountImages(fileName, ioICO); }

// ---------------------------------------------------------------------------
// Saves

void TImageIO::SaveFormatFile(const std::string& fileName, int format) {
  if (StartInBackground(TIEIOThread::kFileProc,
                        [this, fileName, format] { SaveFormatFile(fileName, format); }, fileName))
    return;
  if (!BeginWork(true)) return;
  FinishGuard finish(*this);
  if (SaveNeeds24(format) && target_->PixelType() != ie24bgr && target_->PixelType() != ie1bw)
    target_->SetPixelType(ie24bgr);
  SafeOutputFile out(fileName);
  AbortFlag = false;
  WriteFormat(out.Stream(), format);
  if (!AbortFlag) out.Commit();
}

void TImageIO::SaveFormatStream(TIEStream& stream, int format) {
  TIEStream* s = &stream;
  if (StartInBackground(TIEIOThread::kStreamProc,
                        [this, s, format] { SaveFormatStream(*s, format); }, {}, s))
    return;
  if (!BeginWork(true)) return;
  FinishGuard finish(*this);
  if (SaveNeeds24(format) && target_->PixelType() != ie24bgr && target_->PixelType() != ie1bw)
    target_->SetPixelType(ie24bgr);
  AbortFlag = false;
  if (StreamHeaders && HasStreamHeader(format)) {
    const int64_t start = stream.Position();
    const uint8_t zero[12] = {};
    stream.WriteBuffer(zero, 12);
    WriteFormat(stream, format);
    const int64_t end = stream.Position();
    const int64_t len = end - start - 12;
    uint8_t hdr[12] = {};
    std::memcpy(hdr, StreamHeaderTag(format), 4);
    for (int i = 0; i < 4; ++i) hdr[8 + i] = uint8_t(len >> (8 * i));
    stream.SetPosition(start);
    stream.WriteBuffer(hdr, 12);
    stream.SetPosition(end);
  } else {
    WriteFormat(stream, format);
  }
}

void TImageIO::WriteFormat(TIEStream& stream, int format) {
  TProgressRec pr = MakeProgress();
  if (format == ioJPEG) {
    auto put = [this](uint8_t kind, std::vector<uint8_t> data) {
      auto& ms = params_.JPEG_Markers;
      auto it = std::find_if(ms.begin(), ms.end(), [kind](const TIEMarker& m) { return m.Kind == kind; });
      if (data.empty()) {
        if (it != ms.end()) ms.erase(it);
      } else if (it != ms.end()) {
        it->Data = std::move(data);
      } else {
        ms.push_back(TIEMarker{kind, std::move(data)});
      }
    };
    if (params_.IPTC_Info.Changed) put(0xED, BuildIPTCSegment(params_.IPTC_Info));
    if (params_.ExifPresent) {
      std::vector<uint8_t> exif = params_.BuildExifSegment();
      if (!exif.empty()) put(0xE1, std::move(exif));
    }
  }
  TIEMask mask;
  TIEMask* maskArg = nullptr;
  const TIEFormatDescriptor* d = Builtin(format);
  if (d && d->WriterTakesMask && target_->HasAlphaPlane()) {
    mask.CopyFromAlpha(*target_);
    maskArg = &mask;
  }
  BuiltinWrite(format, stream, *target_, params_, pr, maskArg);
}

void TImageIO::SaveToFile(const std::string& fileName) {
  const std::string ext = IEExtractExtension(fileName);
  if (const int format = FormatOfExtension(ext, true)) {
    if (format == ioGIF) SaveGIFFile(fileName);
    else SaveFormatFile(fileName, format);
    return;
  }
  SaveByRegistry(fileName, ext);
}

void TImageIO::SaveByRegistry(const std::string& fileName, const std::string& ext) {
  TIEFormatEntry entry;
  if (!IEFindFormatByExtension(ext, entry) || !entry.Writer) {
    Failure.Clear();
    return Fail(TIEFailure::NoCodec);
  }
  if (StartInBackground(TIEIOThread::kFileProc, [this, fileName] { SaveToFile(fileName); },
                        fileName))
    return;
  if (!BeginWork(true)) return;
  FinishGuard finish(*this);
  if (target_->PixelType() != ie24bgr && target_->PixelType() != ie1bw)
    target_->SetPixelType(ie24bgr);
  SafeOutputFile out(fileName);
  AbortFlag = false;
  params_.FileName = fileName;
  params_.FileFormat = entry.Code;
  TProgressRec pr = MakeProgress();
  TIEMask mask;
  TIEMask* maskArg = nullptr;
  if (target_->HasAlphaPlane()) {
    mask.CopyFromAlpha(*target_);
    maskArg = &mask;
  }
  entry.Writer(out.Stream(), *target_, params_, pr, maskArg);
  if (!AbortFlag) out.Commit();
}

void TImageIO::SaveToStreamAs(TIEStream& stream, int format) {
  if (IsBuiltinCode(format)) {
    SaveFormatStream(stream, format);
    return;
  }
  TIEFormatEntry e;
  if (!IEFindFormatByCode(format, e) || !e.Writer) {
    Failure.Clear();
    return Fail(TIEFailure::NoCodec);
  }
  TIEStream* s = &stream;
  if (StartInBackground(TIEIOThread::kStreamIntProc,
                        [this, s, format] { SaveToStreamAs(*s, format); }, {}, s, format))
    return;
  if (!BeginWork(true)) return;
  FinishGuard finish(*this);
  if (target_->PixelType() != ie24bgr && target_->PixelType() != ie1bw)
    target_->SetPixelType(ie24bgr);
  AbortFlag = false;
  TProgressRec pr = MakeProgress();
  e.Writer(stream, *target_, params_, pr, nullptr);
}

void TImageIO::SaveGIFFile(const std::string& f) { SaveFormatFile(f, ioGIF); }
void TImageIO::SaveGIFStream(TIEStream& s) { SaveFormatStream(s, ioGIF); }
void TImageIO::SaveTIFFFile(const std::string& f) { SaveFormatFile(f, ioTIFF); }
void TImageIO::SaveTIFFStream(TIEStream& s) { SaveFormatStream(s, ioTIFF); }
void TImageIO::SaveJPEGFile(const std::string& f) { SaveFormatFile(f, ioJPEG); }
void TImageIO::SaveJPEGStream(TIEStream& s) { SaveFormatStream(s, ioJPEG); }
void TImageIO::SavePCXFile(const std::string& f) { SaveFormatFile(f, ioPCX); }
void TImageIO::SavePCXStream(TIEStream& s) { SaveFormatStream(s, ioPCX); }
void TImageIO::SaveBMPFile(const std::string& f) { SaveFormatFile(f, ioBMP); }
void TImageIO::SaveBMPStream(TIEStream& s) { SaveFormatStream(s, ioBMP); }
void TImageIO::SavePNGFile(const std::string& f) { SaveFormatFile(f, ioPNG); }
void TImageIO::SavePNGStream(TIEStream& s) { SaveFormatStream(s, ioPNG); }
void TImageIO::SaveTGAFile(const std::string& f) { SaveFormatFile(f, ioTGA); }
void TImageIO::SaveTGAStream(TIEStream& s) { SaveFormatStream(s, ioTGA); }
void TImageIO::SavePXMFile(const std::string& f) { SaveFormatFile(f, ioPXM); }
void TImageIO::SavePXMStream(TIEStream& s) { SaveFormatStream(s, ioPXM); }
void TImageIO::SaveICOFile(const std::string& f) { SaveFormatFile(f, ioICO); }
void TImageIO::SaveICOStream(TIEStream& s) { SaveFormatStream(s, ioICO); }
void TImageIO::SaveWBMPFile(const std::string& f) { SaveFormatFile(f, ioWBMP); }
void TImageIO::SaveWBMPStream(TIEStream& s) { SaveFormatStream(s, ioWBMP); }
void TImageIO::SaveJP2File(const std::string& f) { SaveFormatFile(f, ioJP2); }
void TImageIO::SaveJP2Stream(TIEStream& s) { SaveFormatStream(s, ioJP2); }
void TImageIO::SaveJ2KFile(const std::string& f) { SaveFormatFile(f, ioJ2K); }
void TImageIO::SaveJ2KStream(TIEStream& s) { SaveFormatStream(s, ioJ2K); }
void TImageIO::SavePSFile(const std::string& f) { SaveFormatFile(f, ioPS); }
void TImageIO::SavePSStream(TIEStream& s) { SaveFormatStream(s, ioPS); }
void TImageIO::SavePDFFile(const std::string& f) { SaveFormatFile(f, ioPDF); }
void TImageIO::SavePDFStream(TIEStream& s) { SaveFormatStream(s, ioPDF); }

int TImageIO::InsertGIFFrame(const std::string& fileName) {
  if (StartInBackground(TIEIOThread::kFileFunc, [this, fileName] { InsertGIFFrame(fileName); },
                        fileName))
    return -1;
  if (!BeginWork(false)) return 0;
  FinishGuard finish(*this);
  params_.GIF_ScreenWidth =
      std::max(params_.GIF_ScreenWidth, params_.GIF_FrameLeft + target_->Width());
  params_.GIF_ScreenHeight =
      std::max(params_.GIF_ScreenHeight, params_.GIF_FrameTop + target_->Height());
  if (!params_.GIF_LZWEncoder) params_.GIF_LZWEncoder = DefaultGIFEncoder;
  if (!params_.GIF_LZWEncoder) {
    AbortFlag = true;
    return 0;
  }
  TProgressRec pr = MakeProgress();
  const int result = AddGIFFrameToFile(fileName, *target_, params_, pr);
  if (!AbortFlag)
    SetGIFScreenAndLoop(fileName, 0, params_.GIF_ScreenWidth, params_.GIF_ScreenHeight);
  return result;
}

}  // namespace tavrelo
