// SPDX-License-Identifier: GPL-3.0-or-later
// The single-image I/O component: reads one image (or one frame or page) into a
// bitmap with its parameter record, writes a bitmap in a chosen format, knows the
// formats by extension and by content, and can run its work on a worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "formats/format_codes.h"
#include "image/bitmap.h"
#include "image/ie_types.h"
#include "image/params.h"
#include "image/stream.h"
#include "io/view_contract.h"

namespace tavrelo {

class TIEVideoReader;
class TIEImageSequence;
class TIESource;
struct TIEIdentity;

// ---------------------------------------------------------------------------
// Process start-up: default LZW coders, empty temporary folder setting, the
// format registry and the Describe look-up. Safe to call any number of times and
// from any thread; TImageIO's constructor calls it too.
void IEInitialize();

// ---------------------------------------------------------------------------
// Format registry.

// Reader: stream at the image, bitmap, record, progress; paramsOnly fills the
// record only; mask (may be null) receives transparency where the format has it.
// Bad data sets progress.Abort().
using TIEFormatReader = std::function<void(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params,
                                           TProgressRec& progress, bool paramsOnly, TIEMask* mask)>;
// Writer: stream, bitmap, record, progress; mask is the alpha plane for formats
// that store transparency, else null.
using TIEFormatWriter = std::function<void(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params,
                                           TProgressRec& progress, TIEMask* mask)>;
// Content test from the stream's position (the caller restores the position).
using TIEFormatProber = std::function<bool(TIEStream& stream)>;

struct TIEFormatEntry {
  int32_t Code = 0;
  std::string Title;     // at most 80 characters
  std::string Suffixes;  // "TIF;TIFF", no dots, at most 80 characters
  uint16_t OptionsPage = 0;
  TIEFormatReader Reader;  // empty: cannot read
  TIEFormatWriter Writer;  // empty: cannot write
  TIEFormatProber Prober;  // empty: no content test of its own
};

// Appends an entry (titles and suffix lists are cut to 80 characters). Returns
// false when the code is 0 or already registered.
bool IERegisterFormat(const TIEFormatEntry& entry);
// Removes a run-time entry by code; built-in entries stay.
bool IEUnregisterFormat(int code);
// Copies of the entries, in registry order.
std::vector<TIEFormatEntry> IEFormatEntries();
// The video formats besides AVI (which the registry leaves out and the open
// dialog lists on its own): code, title and suffixes ("MP4;M4V;MOV;MKV;WEBM").
std::vector<TIEFormatEntry> IEVideoEntries();
// Open-dialog patterns of those, "*.mp4;*.m4v;..." (empty when there are none).
std::string IEVideoPatterns();
// Entry listing an extension (with or without the dot, any case); false when none.
bool IEFindFormatByExtension(const std::string& ext, TIEFormatEntry& out);
bool IEFindFormatByCode(int code, TIEFormatEntry& out);
// Lower-cased extension of a file name including the dot ("" when none).
std::string IEExtractExtension(const std::string& fileName);

// Debug channel of the component (worker-thread failures); stderr by default.
using TIEDebugSink = std::function<void(const std::string& line)>;
void SetIEDebugSink(TIEDebugSink sink);
void IEDebugOutput(const std::string& line);

// ---------------------------------------------------------------------------
// Format detection (pure functions).

// Format code of the stream's content, or 0; the position is restored.
int FindStreamFormat(TIEStream& stream);
// Opens the file and runs FindStreamFormat; with checkExtension the result must
// agree with the registry entry of the file's extension (else 0). Errors give 0.
int FindFileFormat(const std::string& fileName, bool checkExtension);
// Formats that share one content test (icons and cursors): when `found` is one
// of them and the file's extension names another, the extension's format;
// otherwise `found`.
int IEFormatByExtensionAmongAlike(int found, const std::string& fileName);

// ---------------------------------------------------------------------------

class TImageIO;

// A worker thread running one operation of a TImageIO.
class TIEIOThread {
 public:
  // Operation shapes, as the thread stores them.
  enum TKind : uint8_t {
    kFileProc = 0,
    kStreamProc = 1,
    kFileFunc = 2,
    kStreamFunc = 4,
    kFileIntProc = 5,
    kStreamIntProc = 6,
    kIntProc = 8,
    kMetafile = 9,
    kURL = 10,
  };
  TIEIOThread(TImageIO& owner, TKind kind, std::function<void()> op);
  TIEIOThread(const TIEIOThread&) = delete;
  TIEIOThread& operator=(const TIEIOThread&) = delete;

  TKind Kind() const { return kind_; }
  // Arguments kept for the operation (copied texts, stream reference, integer);
  // the stored call carries all of them, these say what the thread works on.
  std::string FileName;
  TIEStream* Stream = nullptr;
  int IntArg = 0;
  std::thread::id ThreadId() const { return id_; }

 private:
  friend class TImageIO;
  void Execute();
  TImageIO& owner_;
  TKind kind_;
  std::function<void()> op_;
  std::thread::id id_;
};

// Handler types.
using TIENotifyEvent = std::function<void(void* sender)>;
using TIEAcquireBitmapEvent = std::function<void(void* sender, TIEBitmap& bitmap, bool& handled)>;

class TImageIO : public TIEParamsOwner {
 public:
  TImageIO();
  // Attached to a view from the start.
  explicit TImageIO(TIEViewContract* holder);
  ~TImageIO() override;
  TImageIO(const TImageIO&) = delete;
  TImageIO& operator=(const TImageIO&) = delete;

  // --- attachment ---
  TIEViewContract* AttachedHolder() const { return holder_; }
  void SetAttachedHolder(TIEViewContract* holder);
  // A picture control's bitmap used instead of a holder (null releases the pixels).
  TIEPlatformBitmap* AttachedTImage() const { return attachedTImage_; }
  void SetAttachedTImage(TIEPlatformBitmap* picture);
  // Loads into / saves from a bitmap the caller owns. Null is ignored while a view
  // or picture is attached.
  void AttachBitmap(TIEBitmap* bitmap);
  TIEBitmap* TargetBitmap() const { return target_; }
  bool OwnsBitmap() const { return ownsBitmap_; }

  // --- settings ---
  TColor Background() const;
  void SetBackground(TColor c);
  bool NativePixelFormat() const { return params_.NativePixelFormat; }
  void SetNativePixelFormat(bool v) { params_.NativePixelFormat = v; }
  bool RunInBackground() const { return runInBackground_; }
  void SetRunInBackground(bool v) { runInBackground_ = v; }
  bool StreamHeaders = false;
  bool AutoAdjustDPI = false;
  bool FilteredAdjustDPI = false;
  std::string ProxyAddress, ProxyUser, ProxyPassword;
  // Settings of the parameter dialog; carried, never used here.
  int MsgLanguage = 0;
  bool SimplifiedParamsDialogs = true;
  int DialogsMeasureUnit = 0;
  uint32_t PreviewsParams = 0;

  TIOParamsVals& ParamRecord() { return params_; }
  // True when the last operation was aborted or failed. Codecs write it through
  // the progress context; callers read it once the operation has finished. Any
  // thread may raise it to stop an operation running on another.
  std::atomic<bool> AbortFlag{false};
  // Why the last operation failed (None when it did not, or when the failing
  // step gave no reason); cleared when an operation starts.
  TIEFailureInfo Failure;

  TIEProgressEvent OnProgress;
  TIENotifyEvent OnFinishWork;
  TIEAcquireBitmapEvent OnAcquireBitmap;

  // --- loading (file names, or streams read from their position) ---
  // Decides what the file is (IEIdentify: content first) and loads its (first)
  // image with that format's reader; a drawing (metafile) at its natural size.
  void LoadFromFile(const std::string& fileName);
  // The same for a file whose format is decided already (a source's identity):
  // no second identification.
  void LoadFromFile(const std::string& fileName, const TIEIdentity& identity);
  void LoadFromStream(TIEStream& stream);
  void LoadFromFileAs(const std::string& fileName, int format);
  void LoadFromStreamAs(TIEStream& stream, int format);
  int LoadTIFFFile(const std::string& fileName);  // page count
  int LoadTIFFStream(TIEStream& stream);
  int LoadGIFFile(const std::string& fileName);  // frame count
  int LoadGIFStream(TIEStream& stream);
  void LoadJPEGFile(const std::string& fileName);
  void LoadJPEGStream(TIEStream& stream);
  void LoadPCXFile(const std::string& fileName);
  void LoadPCXStream(TIEStream& stream);
  void LoadBMPFile(const std::string& fileName);
  void LoadBMPStream(TIEStream& stream);
  void LoadICOFile(const std::string& fileName);
  void LoadICOStream(TIEStream& stream);
  void LoadCURFile(const std::string& fileName);
  void LoadCURStream(TIEStream& stream);
  void LoadPNGFile(const std::string& fileName);
  void LoadPNGStream(TIEStream& stream);
  void LoadTGAFile(const std::string& fileName);
  void LoadTGAStream(TIEStream& stream);
  void LoadPXMFile(const std::string& fileName);
  void LoadPXMStream(TIEStream& stream);
  void LoadWBMPFile(const std::string& fileName);
  void LoadWBMPStream(TIEStream& stream);
  void LoadJP2File(const std::string& fileName);
  void LoadJP2Stream(TIEStream& stream);
  void LoadJ2KFile(const std::string& fileName);
  void LoadJ2KStream(TIEStream& stream);
  // Draws a WMF or EMF file: width / height -1 keep the natural size (one of
  // them -1 keeps the proportions); transparent builds the alpha plane from
  // what the drawing left untouched.
  void LoadMetafile(const std::string& fileName, int width, bool transparent, int height);
  // "http://host[:port]/path" or "https://..." (prefix in any case).
  void LoadFromURL(const std::string& url);

  // --- a file's images through its source (io/image_source.h) ---
  // Reads image `index` of the source with the steps every load ends in (a
  // one-image file by name through its format's own load, as LoadFromFile would,
  // without identifying it again). Keeping the source open between calls makes
  // reading images in order cost each image once. False with AbortFlag and
  // Failure set when the image cannot be read.
  bool LoadFromSource(TIESource& source, int index);

  // Parameters only, no pixels. On error or abort FileFormat becomes 0.
  void ReadParams(const std::string& fileName, int format);
  void ReadParamsAuto(const std::string& fileName);
  void ReadParamsStream(TIEStream& stream, int format);
  void ReadParamsStreamAuto(TIEStream& stream);

  int CountGIFFrames(const std::string& fileName);
  int CountTIFFPages(const std::string& fileName);
  int CountICOImages(const std::string& fileName);

  // --- AVI (and every other video file the video reader opens) ---
  // Opens the file for frame reading: its frame count, 0 with AbortFlag set and
  // nothing open on failure. Opening closes the file opened before.
  int OpenAVIFile(const std::string& fileName);
  void LoadAVIFrame(int index);
  void CloseAVIFile();

  // --- saving ---
  void SaveToFile(const std::string& fileName);
  void SaveToStreamAs(TIEStream& stream, int format);
  void SaveGIFFile(const std::string& fileName);
  void SaveGIFStream(TIEStream& stream);
  // Inserts TargetBitmap as frame GIF_FrameIndex, grows the logical screen and
  // writes the looping extension. -1 when handed to a worker thread.
  int InsertGIFFrame(const std::string& fileName);
  void SaveTIFFFile(const std::string& fileName);
  void SaveTIFFStream(TIEStream& stream);
  void SaveJPEGFile(const std::string& fileName);
  void SaveJPEGStream(TIEStream& stream);
  void SavePCXFile(const std::string& fileName);
  void SavePCXStream(TIEStream& stream);
  void SaveBMPFile(const std::string& fileName);
  void SaveBMPStream(TIEStream& stream);
  void SavePNGFile(const std::string& fileName);
  void SavePNGStream(TIEStream& stream);
  void SaveTGAFile(const std::string& fileName);
  void SaveTGAStream(TIEStream& stream);
  void SavePXMFile(const std::string& fileName);
  void SavePXMStream(TIEStream& stream);
  void SaveICOFile(const std::string& fileName);
  void SaveICOStream(TIEStream& stream);
  void SaveWBMPFile(const std::string& fileName);
  void SaveWBMPStream(TIEStream& stream);
  void SaveJP2File(const std::string& fileName);
  void SaveJP2Stream(TIEStream& stream);
  void SaveJ2KFile(const std::string& fileName);
  void SaveJ2KStream(TIEStream& stream);
  void SavePSFile(const std::string& fileName);
  void SavePSStream(TIEStream& stream);
  void SavePDFFile(const std::string& fileName);
  void SavePDFStream(TIEStream& stream);

  // OnProgress(100) then OnFinishWork, each when assigned.
  void FinishWork();
  // Waits until no worker thread of this component runs; abort also sets
  // AbortFlag on every round so running codecs stop early.
  void WaitThreads(bool abort);
  int RunningThreadCount();

  // TIEParamsOwner
  bool OwnerImageSize(int& width, int& height) override;
  bool OwnerViewResolution(int& dpiX, int& dpiY) override;

 private:
  friend class TIEIOThread;
  struct Progress;

  void Construct();
  void ViewChanged(TIEViewContract* view, int flag);
  void UnregisterFromView();
  void TakeOwnBitmap();
  // Worker decision: true when the operation was handed to a new thread.
  bool StartInBackground(TIEIOThread::TKind kind, std::function<void()> op, const std::string& fileName = {},
                         TIEStream* stream = nullptr, int intArg = 0);
  bool OnOwnThread();
  bool CheckBitmap();
  // Sets AbortFlag to abortUntilOpen and checks the bitmap; false (after
  // FinishWork) when there is none.
  bool BeginWork(bool abortUntilOpen);
  // AbortFlag set with a reason (the first reason of an operation stays), FinishWork.
  void Fail(TIEFailure reason = TIEFailure::BadData, const std::string& detail = {});
  TProgressRec MakeProgress();

  // Shared load / save paths.
  int LoadFormatFile(const std::string& fileName, int format);
  int LoadFormatStream(TIEStream& stream, int format);
  int ReadFormat(TIEStream& stream, int format, bool fileVariant, const std::string& fileName);
  void SaveFormatFile(const std::string& fileName, int format);
  void SaveFormatStream(TIEStream& stream, int format);
  void WriteFormat(TIEStream& stream, int format);
  // Every load: BeginRead, the reader, FinishRead (the one post-read path:
  // transparency, resolution defaults, the format's own after-read step,
  // resolution equalising, FileName and FileFormat, 0 after a failure, the view).
  void BeginRead(int format);
  void FinishRead(int format, TIEMask& mask, const std::string& fileName);
  // A registry entry's reader; an error it raises fails the load.
  void ReadByEntry(TIEStream& stream, const TIEFormatEntry& entry, const std::string& fileName);
  void PostLoadUpdate();
  void AdjustDPI();
  void LoadByRegistry(const std::string& fileName, const TIEIdentity& identity);
  void LoadVideoFromFile(const std::string& fileName, int format);
  void SaveByRegistry(const std::string& fileName, const std::string& ext);
  void ReadParamsImpl(TIEStream& stream, int format);
  void DoLoadFromURL(const std::string& url);

  // Start-up must run before the record's reset copies the default coders.
  struct InitOnce {
    InitOnce() { IEInitialize(); }
  } init_;
  TIEBitmap* target_ = nullptr;
  std::unique_ptr<TIEBitmap> ownBitmap_;
  bool ownsBitmap_ = true;
  TIEViewContract* holder_ = nullptr;
  int watcherHandle_ = -1;
  TIEPlatformBitmap* attachedTImage_ = nullptr;
  // Platform bitmap our own target wraps (picture control or a view without a
  // TIEBitmap); re-wrapped before every operation since its size may change.
  TIEPlatformBitmap* wrapped_ = nullptr;
  TColor background_ = kIEDefaultBackground;
  bool runInBackground_ = false;
  TIOParamsVals params_;
  std::unique_ptr<TIEVideoReader> avi_;  // the file OpenAVIFile opened

  std::mutex threadListLock_;
  std::vector<TIEIOThread*> runningThreads_;  // guarded by threadListLock_
};

}  // namespace tavrelo
