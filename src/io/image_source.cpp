// SPDX-License-Identifier: GPL-3.0-or-later
#include "io/image_source.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "formats/format_list.h"
#include "image/limits.h"
#include "io/image_io.h"
#include "io/io_internal.h"

namespace tavrelo {

using namespace ioimpl;

namespace {

// Format an extension names (".tga"): a built-in format that reads it (video
// included), else a registry entry with a reader; 0 for none.
int FormatOfName(const std::string& ext) {
  // Built-in formats that can load the extension win. After that, a registry entry counts only if
  // it has a reader, so an entry without one gives 0.
  if (const int builtin = FormatOfExtension(ext, false)) return builtin;
  TIEFormatEntry entry;
  return IEFindFormatByExtension(ext, entry) && entry.Reader ? entry.Code : 0;
}

// A file of one image, read through its format's reader (a registry entry's
// when the format was registered at run time).
class TIESingleImage : public TIEImageSequence {
 public:
  // Formats registered at run time have no descriptor, so their registry entry is fetched here to
  // supply its reader.
  TIESingleImage(std::unique_ptr<TIEStream> stream, const TIEIdentity& identity)
      : stream_(std::move(stream)), identity_(identity), start_(stream_->Position()) {
    if (!identity.Descriptor) IEFindFormatByCode(identity.Format, entry_);
  }
  int Count() override { return 1; }

  // The header alone: the record's size and depth, or why the file cannot be read.
  bool ReadHeader(TIOParamsVals& params, TProgressRec& progress) {
    TIEBitmap scratch;
    // A header-only run (paramsOnly true) into a throwaway bitmap fills params with the size
    // without decoding pixels.
    Run(scratch, params, progress, true, nullptr);
    // Readers that check the size only when they allocate are caught here too.
    if (!progress.Aborted() && params.PixelWidth > 0 && params.PixelHeight > 0)
      IECheckImageSize(params.PixelWidth, params.PixelHeight, progress);
    return !progress.Aborted();
  }

  bool Read(int index, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, TIEFrameInfo* info) override {
    if (index != 0) {
      progress.Fail(TIEFailure::NoSuchImage, "image " + std::to_string(index) + " of 1");
      return false;
    }
    TIEMask mask;
    bitmap.DropAlphaPlane();
    // A built-in format gets a mask only if its reader fills one; a registry reader is always
    // offered one.
    const bool wantsMask = identity_.Descriptor ? identity_.Descriptor->ReaderHasMask : true;
    Run(bitmap, params, progress, false, wantsMask ? &mask : nullptr);
    if (progress.Aborted()) return false;
    if (!mask.IsEmpty() && bitmap.HasPixels()) mask.CopyToAlpha(bitmap);
    // FileFormat is set to the identity's code whichever reader ran.
    params.FileFormat = identity_.Format;
    if (info) {
      info->DelayMs = -1;
      info->Width = bitmap.Width();
      info->Height = bitmap.Height();
    }
    return true;
  }

 private:
  // Prefers the descriptor's reader, then the registry entry's; with neither it fails with
  // NoCodec. The rewind sits inside the try, so a stream error is also reported as BadData.
  void Run(TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly, TIEMask* mask) {
    try {
      stream_->SetPosition(start_);
      if (identity_.Descriptor && identity_.Descriptor->Read)
        identity_.Descriptor->Read(*stream_, bitmap, params, progress, paramsOnly, mask);
      else if (entry_.Reader) entry_.Reader(*stream_, bitmap, params, progress, paramsOnly, mask);
      else progress.Fail(TIEFailure::NoCodec);
    } catch (const std::exception& e) {
      progress.Fail(TIEFailure::BadData, e.what());
    }
  }

  std::unique_ptr<TIEStream> stream_;
  TIEIdentity identity_;
  TIEFormatEntry entry_;
  int64_t start_;
};

// A progress context that keeps why a reader gave up.
struct Reasons {
  std::atomic<bool> aborted = false;
  TProgressRec progress;
  explicit Reasons(TIEFailureInfo& why) {
    // The progress record keeps pointers to this struct's flag and to `why`, so both must outlive
    // its use.
    progress.Aborting = &aborted;
    progress.Failure = &why;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Identification

std::string TIEIdentity::Suffix() const {
  std::string list;
  TIEFormatEntry entry;
  if (Descriptor) list = Descriptor->Suffixes;
  else if (Format != 0 && IEFindFormatByCode(Format, entry)) list = entry.Suffixes;
  if (list.empty()) return {};
  // Takes the first entry of the ';' list, lowercased with a dot: "GIF;GFA" gives ".gif".
  return "." + Lower(list.substr(0, list.find(';')));
}

TIEIdentity IEIdentityOf(int format) {
  IEInitialize();
  TIEIdentity id;
  TIEFormatEntry entry;
  id.Descriptor = IEBuiltinFormat(format);
  if (id.Descriptor) id.Title = id.Descriptor->Title;
  else if (format != 0 && IEFindFormatByCode(format, entry)) id.Title = entry.Title;
  // Format stays 0 unless a descriptor or a registry title was found, so Known() is false for such
  // codes.
  if (!id.Descriptor && id.Title.empty()) {
    id.Why.Reason = TIEFailure::UnknownFormat;
    return id;
  }
  id.Format = format;
  return id;
}

TIEIdentity IEIdentify(TIEStream& stream, const std::string& fileName) {
  IEInitialize();
  const std::string ext = IEExtractExtension(fileName);
  const int found = FindStreamFormat(stream);
  // Formats that share one content test (icons and cursors) tell apart by extension.
  TIEIdentity id = IEIdentityOf(found != 0 ? IEFormatByExtensionAmongAlike(found, fileName) : FormatOfName(ext));
  id.ByContent = found != 0;
  // Unknown files carry their extension as the detail of UnknownFormat.
  if (!id.Known()) id.Why.Detail = ext;
  return id;
}

TIEIdentity IEIdentifyFile(const std::string& fileName) {
  try {
    TIEFileStream fs(fileName, TFileMode::Read);
    return IEIdentify(fs, fileName);
  } catch (const std::exception&) {
    // The file cannot be opened, so only its extension can name the format; the later load fails
    // on opening.
    TIEIdentity id = IEIdentityOf(FormatOfName(IEExtractExtension(fileName)));
    if (!id.Known()) id.Why.Detail = IEExtractExtension(fileName);
    return id;
  }
}

void IEFullSize(const TIOParamsVals& record, int& width, int& height) {
  width = record.PixelWidth;
  height = record.PixelHeight;
  const TIEFormatDescriptor* d = IEBuiltinFormat(record.FileFormat);
  if (!d || !d->FullWidthField || !d->FullHeightField) return;
  // An unscaled read may leave the full size unset.
  if (record.*(d->FullWidthField) > 0 && record.*(d->FullHeightField) > 0) {
    width = record.*(d->FullWidthField);
    height = record.*(d->FullHeightField);
  }
}

// ---------------------------------------------------------------------------
// The source

TIESource::~TIESource() = default;

namespace {
// Process-wide switch, read by each Open when it sets the source's orientation switches.
std::atomic<bool> sourcesUpright{true};
}  // namespace

void IESetSourcesUpright(bool upright) { sourcesUpright = upright; }
bool IESourcesUpright() { return sourcesUpright; }

// An open failure is kept rather than returned: the source is still built, identified by
// extension, with CannotOpen in failure_.
std::unique_ptr<TIESource> TIESource::Open(const std::string& fileName, const TIOParamsVals* settings) {
  std::unique_ptr<TIEStream> stream;
  TIEFailureInfo cannot;
  try {
    stream = std::make_unique<TIEFileStream>(fileName, TFileMode::Read);
  } catch (const std::exception& e) {
    cannot.Reason = TIEFailure::CannotOpen;
    cannot.Detail = e.what();
  }
  std::unique_ptr<TIESource> src(new TIESource);
  src->fileName_ = fileName;
  if (settings) src->settings_.CopyParamsFrom(*settings);
  // The orientation switches come from the process-wide switch and override whatever the caller's
  // settings held.
  src->settings_.JPEG_EnableAdjustOrientation = src->settings_.TIFF_AutoOrient = IESourcesUpright();
  if (!stream) {
    src->identity_ = IEIdentifyFile(fileName);
    src->failure_ = cannot;
    return src;
  }
  src->identity_ = IEIdentify(*stream, fileName);
  src->List(std::move(stream));
  return src;
}

std::unique_ptr<TIESource> TIESource::Open(const std::string& fileName, const TIEIdentity& identity,
                                           const TIOParamsVals* settings) {
  std::unique_ptr<TIESource> src(new TIESource);
  src->fileName_ = fileName;
  src->identity_ = identity;
  if (settings) src->settings_.CopyParamsFrom(*settings);
  src->settings_.JPEG_EnableAdjustOrientation = src->settings_.TIFF_AutoOrient = IESourcesUpright();
  try {
    // The identity is taken as given; only the open can fail here.
    src->List(std::make_unique<TIEFileStream>(fileName, TFileMode::Read));
  } catch (const std::exception& e) {
    src->failure_.Reason = TIEFailure::CannotOpen;
    src->failure_.Detail = e.what();
  }
  return src;
}

// fileName_ stays empty, so Release and Read never drop the reader of a stream source, which could
// not be reopened.
std::unique_ptr<TIESource> TIESource::Open(std::unique_ptr<TIEStream> stream, const std::string& name,
                                           const TIOParamsVals* settings) {
  std::unique_ptr<TIESource> src(new TIESource);
  if (settings) src->settings_.CopyParamsFrom(*settings);
  src->settings_.JPEG_EnableAdjustOrientation = src->settings_.TIFF_AutoOrient = IESourcesUpright();
  src->identity_ = IEIdentify(*stream, name);
  src->List(std::move(stream));
  return src;
}

std::unique_ptr<TIEImageSequence> TIESource::OpenReader(std::unique_ptr<TIEStream> stream, TIEFailureInfo& why) {
  why.Clear();
  // An unknown file reports its identity's reason, or UnknownFormat when that holds none.
  if (!identity_.Known()) {
    why = identity_.Why;
    if (why.Reason == TIEFailure::None) why.Reason = TIEFailure::UnknownFormat;
    return nullptr;
  }
  const TIEFormatDescriptor* d = identity_.Descriptor;
  // Registry formats (no descriptor) and formats without a sequence opener become one image,
  // unless the descriptor has no reader at all.
  if (!d || !d->OpenSequence) {
    if (d && !d->Read) {
      why.Reason = TIEFailure::NoCodec;
      return nullptr;
    }
    return std::make_unique<TIESingleImage>(std::move(stream), identity_);
  }
  Reasons r(why);
  std::unique_ptr<TIEImageSequence> seq;
  try {
    seq = d->OpenSequence(std::move(stream), fileName_, settings_, r.progress);
  } catch (const std::exception& e) {
    r.progress.Fail(TIEFailure::BadData, e.what());
    seq.reset();
  }
  // An opener that gave up or returned null without a reason is reported as BadData.
  if (r.aborted || !seq) {
    if (why.Reason == TIEFailure::None) why.Reason = TIEFailure::BadData;
    return nullptr;
  }
  return seq;
}

void TIESource::List(std::unique_ptr<TIEStream> stream) {
  auto reader = OpenReader(std::move(stream), failure_);
  if (!reader) return;
  if (!identity_.ManyImages()) {
    // One image: its header tells the size, or why it cannot be read.
    auto* single = static_cast<TIESingleImage*>(reader.get());
    TIOParamsVals header;
    // The header is read into a copy so the reader's output does not alter settings_.
    header.CopyParamsFrom(settings_);
    Reasons r(failure_);
    if (!single->ReadHeader(header, r.progress)) {
      if (failure_.Reason == TIEFailure::None) failure_.Reason = TIEFailure::BadData;
      return;
    }
    TIEFrameInfo f;
    IEFullSize(header, f.Width, f.Height);
    frames_.push_back(f);
    ownDelays_.push_back(-1);
    wholeCount_ = 1;
    // A file by name is opened again for its pixels: no file stays open meanwhile.
    if (!fileName_.empty()) reader.reset();
    images_ = std::move(reader);
    return;
  }
  // A negative count is treated as 0, which is reported as BadData.
  const int n = std::max(reader->Count(), 0);
  if (n == 0) {
    failure_.Reason = TIEFailure::BadData;
    failure_.Detail = "no image in the file";
    return;
  }
  countExact_ = reader->CountIsExact();
  const TIEEarlyEnd end = reader->EarlyEnd();
  earlyEnd_ = end.Why;
  // With an early end, the first lost index is clamped to the listed count: n 10 with FirstLost 12
  // gives 10.
  wholeCount_ = earlyEnd_.Reason == TIEFailure::None ? n : std::clamp(end.FirstLost, 0, n);
  frames_.resize(size_t(n));
  for (int i = 0; i < n; ++i) reader->Layout(i, frames_[size_t(i)]);
  // A first image over the size limits makes the file as unreadable as a
  // one-image file of that size (later ones fail when they are read).
  if (const TIEFrameInfo& first = frames_.front(); first.Width > 0 && first.Height > 0) {
    Reasons r(failure_);
    if (!IECheckImageSize(first.Width, first.Height, r.progress)) {
      frames_.clear();
      return;
    }
  }
  // Own delays: the stored one, else the format's; files that keep a clock get
  // their frame times on a running total in hundredths, so that the frames last
  // as long as the clip.
  ownDelays_.assign(size_t(n), -1);
  // The format's delay applies only when it is positive; otherwise -1 leaves the caller's delay in
  // force.
  const int fallback = identity_.DefaultDelayMs() > 0 ? identity_.DefaultDelayMs() : -1;
  for (int i = 0; i < n; ++i) {
    const TIEFrameInfo& f = frames_[size_t(i)];
    if (f.StartSeconds >= 0 && f.DurationSeconds >= 0) {
      const double next = i + 1 < n && frames_[size_t(i) + 1].StartSeconds >= 0 ? frames_[size_t(i) + 1].StartSeconds
                                                                                : f.StartSeconds + f.DurationSeconds;
      // Both ends are rounded to hundredths, not the length, so the delays add up to the clip.
      // Starts 0, 0.0333 and 0.0667 with an end at 0.1 round to 0, 3, 7 and 10. That gives 3, 4
      // and 3 hundredths, 100 ms in all.
      const int64_t cs = std::llround(next * 100) - std::llround(f.StartSeconds * 100);
      // Hundredths are held to 0..65535 and then turned into milliseconds: 4 gives 40 ms.
      ownDelays_[size_t(i)] = int(std::clamp<int64_t>(cs, 0, 65535) * 10);
    } else {
      ownDelays_[size_t(i)] = f.DelayMs >= 0 ? f.DelayMs : fallback;
    }
  }
  images_ = std::move(reader);
}

// Out of range gives an empty record, like OwnDelayMs below gives -1.
TIEFrameInfo TIESource::Layout(int i) const { return i >= 0 && i < Count() ? frames_[size_t(i)] : TIEFrameInfo{}; }

int TIESource::OwnDelayMs(int i) const { return i >= 0 && i < Count() ? ownDelays_[size_t(i)] : -1; }

bool TIESource::Read(int i, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, TIEFrameInfo* info) {
  if (!Ok()) {
    // A source that failed at open reports its stored reason on every read.
    progress.Fail(failure_.Reason, failure_.Detail);
    return false;
  }
  if (i < 0 || i >= Count()) {
    // The message counts from 1: i 5 with Count 3 gives "image 6 of 3".
    progress.Fail(TIEFailure::NoSuchImage, "image " + std::to_string(i + 1) + " of " + std::to_string(Count()));
    return false;
  }
  if (!images_) {
    TIEFailureInfo why;
    try {
      // Reopened with the identity from open, without identifying the file again.
      images_ = OpenReader(std::make_unique<TIEFileStream>(fileName_, TFileMode::Read), why);
    } catch (const std::exception& e) {
      why.Reason = TIEFailure::CannotOpen;
      why.Detail = e.what();
    }
    if (!images_) {
      progress.Fail(why.Reason, why.Detail);
      return false;
    }
  }
  bool ok = false;
  // The caller's params get the source's orientation switches before the read.
  SetOrientationOf(params);
  try {
    ok = images_->Read(i, bitmap, params, progress, info);
  } catch (const std::exception& e) {
    progress.Fail(TIEFailure::BadData, e.what());
    ok = false;
  }
  if (!ok || progress.Aborted()) {
    // A failure without a reason is reported as BadData. Otherwise, including when progress has no
    // failure record, the read is aborted.
    if (progress.Failure && progress.Failure->Reason == TIEFailure::None) progress.Fail(TIEFailure::BadData);
    else progress.Abort();
    return false;
  }
  params.FileFormat = identity_.Format;
  // A one-image file by name does not stay open between reads.
  if (!identity_.ManyImages() && !fileName_.empty()) images_.reset();
  return true;
}

void TIESource::Release() {
  // Only sources opened by name drop their reader, since a stream cannot be reopened.
  if (!fileName_.empty()) images_.reset();
}

std::shared_ptr<TIESource> TIESourceSet::Get(const std::string& fileName) {
  std::shared_ptr<TIESource>& slot = byName_[fileName];
  // Open never returns null, so a file that failed is kept too and is not tried again on later
  // calls.
  if (!slot) slot = TIESource::Open(fileName);
  return slot;
}

void TIESourceSet::Put(std::shared_ptr<TIESource> source) {
  // Replaces any source held under the same name; a null source is ignored. A stream source is
  // held under its empty file name.
  if (source) byName_[source->FileName()] = std::move(source);
}

}  // namespace tavrelo
