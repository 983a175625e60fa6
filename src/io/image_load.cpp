// SPDX-License-Identifier: GPL-3.0-or-later
// Loads of the I/O component: files and streams by extension, by content or
// as a named format, the parameters-only reads and the image counts, all ending
// in one post-read path.
#include <algorithm>
#include <cstring>
#include <memory>

#include "gif/gif_reader.h"
#include "image/limits.h"
#include "image/settings.h"
#include "io/image_io.h"
#include "io/image_source.h"
#include "io/io_internal.h"
#include "proc/resample.h"

namespace tavrelo {

using namespace ioimpl;

// ---------------------------------------------------------------------------
// Loads

int TImageIO::LoadFormatFile(const std::string& fileName, int format) {
  // A format whose descriptor names a count field yields an int, so its background job is queued
  // as a function kind; every other format, including one with no descriptor, goes as a procedure.
  const TIEFormatDescriptor* d = Builtin(format);
  const auto kind = (d && d->CountField) ? TIEIOThread::kFileFunc : TIEIOThread::kFileProc;
  // When StartInBackground takes the call, -1 is returned at once, and the lambda later re-enters
  // this method with the same arguments on the background side.
  if (StartInBackground(
          kind, [this, fileName, format] { LoadFormatFile(fileName, format); }, fileName))
    return -1;
  if (d && (d->CountField || d->LoadOpensFileFirst)) {
    // These open the file first: a missing file raises before anything happens.
    TIEFileStream fs(fileName, TFileMode::Read);
    if (!BeginWork(false)) return 0;
    // Destroyed at every exit from this scope, a throw from ReadFormat included, so the finishing
    // step is tied to leaving the scope however that happens.
    FinishGuard finish(*this);
    return ReadFormat(fs, format, true, fileName);
  }
  if (!BeginWork(true)) return 0;
  FinishGuard finish(*this);
  params_.ClearMetadata();
  TIEFileStream fs(fileName, TFileMode::Read);
  // Cleared only after the file opened, so an open that throws leaves the flag as the earlier call
  // set it.
  AbortFlag = false;
  return ReadFormat(fs, format, true, fileName);
}

int TImageIO::LoadFormatStream(TIEStream& stream, int format) {
  const TIEFormatDescriptor* d = Builtin(format);
  const auto kind = (d && d->CountField) ? TIEIOThread::kStreamFunc : TIEIOThread::kStreamProc;
  // The lambda holds only this pointer, so the caller's stream must stay alive until the
  // background load ends.
  TIEStream* s = &stream;
  if (StartInBackground(
          kind, [this, s, format] { LoadFormatStream(*s, format); }, {}, s))
    return -1;
  if (!BeginWork(false)) return 0;
  FinishGuard finish(*this);
  return ReadFormat(stream, format, false, {});
}

namespace {

// Steps over the stream header in front of a format's data in streams: the
// 12-byte one ("JFIF", four zero bytes, data length; dataEnd is then where the
// data ends) or the format's older 4-byte one (data to the end of the stream).
bool SkipStreamHeader(TIEStream& stream, const TIEFormatDescriptor& d, const TProgressRec& pr, int64_t& dataEnd) {
  const int64_t start = stream.Position();
  uint8_t hdr[12] = {};
  const int64_t got = stream.Read(hdr, 12);
  std::string tag;
  // The tag stops at the first zero byte or at the number of bytes actually read, so a 2-byte
  // stream gives a tag of at most 2 characters.
  for (int i = 0; i < 4 && i < got && hdr[i]; ++i) tag += char(hdr[i]);
  // The short tag is tried first; it only moves past 4 bytes and leaves dataEnd untouched, so the
  // data runs to the end of the stream.
  if (d.ShortStreamHeaderTag && got >= 4 && tag == d.ShortStreamHeaderTag) {
    stream.SetPosition(start + 4);
    return true;
  }
  if (got == 12 && tag == d.StreamHeaderTag) {
    // Bytes 8 to 11 hold the length little-endian: 10 27 00 00 gives 10000, so a header at
    // position 0 makes dataEnd 10012.
    const int64_t len = int64_t(hdr[8]) | (int64_t(hdr[9]) << 8) | (int64_t(hdr[10]) << 16) | (int64_t(hdr[11]) << 24);
    // A length past the stream's size fails as truncated; the position stays after the 12 bytes
    // read and dataEnd stays -1.
    if (start + 12 + len > stream.Size()) {
      pr.Fail(TIEFailure::Truncated, "stream header promises " + std::to_string(len) + " bytes");
      return false;
    }
    dataEnd = start + 12 + len;
    return true;
  }
  stream.SetPosition(start);
  pr.Fail(TIEFailure::BadHeader, "no stream header");
  return false;
}

}  // namespace

// Returns the value the reader left in the descriptor's count field, or 0 when there is none, the
// codec is missing or the header check failed; FinishRead runs in every case.
int TImageIO::ReadFormat(TIEStream& stream, int format, bool fileVariant, const std::string& fileName) {
  BeginRead(format);
  TProgressRec pr = MakeProgress();
  const TIEFormatDescriptor* d = Builtin(format);
  int64_t dataEnd = -1;
  bool readable = true;
  if (!d || !d->Read) {
    pr.Fail(TIEFailure::NoCodec);
    readable = false;
  } else if (!fileVariant && StreamHeaders && d->StreamHeaderTag) {
    readable = SkipStreamHeader(stream, *d, pr, dataEnd);
  }
  int result = 0;
  TIEMask mask;
  if (readable) {
    // The mask is offered only to readers flagged ReaderHasMask and becomes alpha in FinishRead;
    // false is passed here where the parameters-only read passes true with a scratch bitmap.
    IEGuardAllocation(pr, [&] { d->Read(stream, *target_, params_, pr, false, d->ReaderHasMask ? &mask : nullptr); });
    if (d->CountField) result = params_.*(d->CountField);
  }
  // After a 12-byte header the position goes to the promised end whatever the reader consumed, so
  // what follows the data in the stream is found.
  if (dataEnd >= 0) stream.SetPosition(dataEnd);
  FinishRead(format, mask, fileVariant ? fileName : std::string());
  return result;
}

// Like ReadFormat but with a registry reader: it always gets a mask, and a std::exception from it
// becomes a BadData failure so FinishRead still runs and then rewrites FileName and FileFormat.
void TImageIO::ReadByEntry(TIEStream& stream, const TIEFormatEntry& entry, const std::string& fileName) {
  BeginRead(entry.Code);
  params_.FileName = fileName;
  params_.FileFormat = entry.Code;
  TProgressRec pr = MakeProgress();
  TIEMask mask;
  try {
    IEGuardAllocation(pr, [&] { entry.Reader(stream, *target_, params_, pr, false, &mask); });
  } catch (const std::exception& e) {
    pr.Fail(TIEFailure::BadData, e.what());
  }
  FinishRead(entry.Code, mask, fileName);
}

void TImageIO::BeginRead(int format) {
  params_.ClearMetadata();
  const TIEFormatDescriptor* d = Builtin(format);
  if (d && d->BeforeRead) d->BeforeRead(params_, Background());
  // Dropped before each read so the previous image's transparency cannot survive into one that has
  // none.
  target_->DropAlphaPlane();
}

void TImageIO::FinishRead(int format, TIEMask& mask, const std::string& fileName) {
  const TProgressRec pr = MakeProgress();
  // A reader that gave up may leave part of the image: its transparency goes with it.
  IEGuardAllocation(pr, [&] {
    if (!mask.IsEmpty() && target_->HasPixels()) mask.CopyToAlpha(*target_);
  });
  // Values below 2 count as unset: a reader leaving 0 or 1 gets DefaultResolutionX or
  // DefaultResolutionY.
  if (params_.ResolutionX() < 2) params_.SetResolutionX(DefaultResolutionX);
  if (params_.ResolutionY() < 2) params_.SetResolutionY(DefaultResolutionY);
  const TIEFormatDescriptor* d = Builtin(format);
  if (d && d->AfterRead) {
    TColor background = Background();
    // AfterRead may change the background colour; it is applied only when AfterRead returns true.
    if (d->AfterRead(params_, background)) SetBackground(background);
  }
  // Only a read that did not abort goes through AdjustDPI.
  if (AutoAdjustDPI && !AbortFlag) IEGuardAllocation(pr, [&] { AdjustDPI(); });
  params_.FileName = fileName;
  // FileFormat 0 marks an aborted read, while FileName is recorded either way.
  params_.FileFormat = AbortFlag ? 0 : format;
  if (holder_) holder_->SetResolution(params_.ResolutionX(), params_.ResolutionY());
  PostLoadUpdate();
}

void TImageIO::PostLoadUpdate() {
  if (wrapped_) target_->DropAlphaPlane();
  if (holder_) {
    if (OnOwnThread()) holder_->PostRefresh();
    else holder_->Update();
    holder_->ImageChange();
  }
}

// Makes both resolutions equal by stretching one side: landscape images grow in height, others in
// width. With 1000x500 pixels at 200x100, h becomes 500/100*200 = 1000 and ResolutionY becomes
// 200, giving 1000x1000 at 200 on both axes.
void TImageIO::AdjustDPI() {
  const int rx = params_.ResolutionX(), ry = params_.ResolutionY();
  if (rx == ry || rx <= 0 || ry <= 0 || !target_->HasPixels()) return;
  int64_t w = params_.PixelWidth, h = params_.PixelHeight;
  if (h < w) h = int64_t(double(h) / ry * rx);
  else w = int64_t(double(w) / rx * ry);
  // A resolution pair far apart could ask for an image over the size limits:
  // leave it alone.
  const TIEImageLimits limits = IEImageLimits();
  const int64_t maxSide = std::min<int64_t>(limits.MaxSide, INT32_MAX);
  // w > MaxPixels / h tests the pixel count without forming a product that could overflow; the
  // INT32_MAX cap keeps the int casts below exact.
  if (w < 1 || h < 1 || w > maxSide || h > maxSide || w > limits.MaxPixels / h) return;
  if (params_.PixelHeight < params_.PixelWidth) params_.SetResolutionYRaw(rx);
  else params_.SetResolutionXRaw(ry);
  params_.PixelWidth = int(w);
  params_.PixelHeight = int(h);

  // The alpha plane is set aside and dropped so the colour copy carries none; it is resampled on
  // its own at the end, always without filtering.
  std::unique_ptr<TIEBitmap> alpha;
  if (target_->HasAlphaPlane()) {
    alpha = std::make_unique<TIEBitmap>();
    alpha->CopyFrom(*target_->AlphaPlane());
    target_->DropAlphaPlane();
  }
  TIEBitmap src;
  src.CopyFrom(*target_);
  if (FilteredAdjustDPI) {
    // The filtered path works in 24-bit so linear filtering has colour values to blend, which
    // gives up any palette; the plain path keeps the pixel type and copies the palette so indexed
    // pixels keep their meaning.
    src.SetPixelType(ie24bgr);
    target_->AllocatePixels(int(w), int(h), ie24bgr);
    ResampleInto(src, *target_, rfFastLinear);
  } else {
    target_->AllocatePixels(int(w), int(h), src.PixelType());
    for (int i = 0; i < src.PaletteSize(); ++i) target_->SetPaletteEntry(i, src.PaletteEntry(i));
    ResampleInto(src, *target_, rfNone);
  }
  if (alpha) {
    // The alpha copy is resampled only into an alpha plane that the target gives after
    // reallocation.
    TIEBitmap* a = target_->AlphaPlane();
    if (a) ResampleInto(*alpha, *a, rfNone);
  }
}

void TImageIO::LoadFromFile(const std::string& fileName) {
  if (!target_) return;
  // An empty name fails as CannotOpen after clearing any earlier reason; a missing target returns
  // with no failure at all.
  if (fileName.empty()) {
    Failure.Clear();
    return Fail(TIEFailure::CannotOpen);
  }
  if (Lower(fileName.substr(0, 7)) == "http://") {
    LoadFromURL(fileName);
    return;
  }
  LoadFromFile(fileName, IEIdentifyFile(fileName));
}

void TImageIO::LoadFromFile(const std::string& fileName, const TIEIdentity& identity) {
  if (!target_) return;
  // Checked in this order: drawn-at-size content goes to the metafile load with -1 sizes, video
  // next, then formats with a built-in descriptor, and the registry last.
  if (identity.DrawnAtSize()) {
    LoadMetafile(fileName, -1, true, -1);
  } else if (identity.IsVideo()) {
    LoadVideoFromFile(fileName, identity.Format);
  } else if (identity.Descriptor) {
    LoadFormatFile(fileName, identity.Format);
  } else {
    LoadByRegistry(fileName, identity);
  }
}

void TImageIO::LoadByRegistry(const std::string& fileName, const TIEIdentity& identity) {
  // Name, format and metadata are cleared before the checks, so a failed lookup leaves no trace of
  // an earlier load.
  params_.FileName.clear();
  params_.FileFormat = 0;
  params_.ClearMetadata();
  TIEFormatEntry entry;
  if (!identity.Known() || !IEFindFormatByCode(identity.Format, entry) || !entry.Reader) {
    Failure.Clear();
    return Fail(TIEFailure::UnknownFormat, identity.Why.Detail);
  }
  // The background job calls LoadFromFile(fileName), so the file is identified again there instead
  // of reusing this identity.
  if (StartInBackground(
          TIEIOThread::kFileProc, [this, fileName] { LoadFromFile(fileName); }, fileName))
    return;
  if (!BeginWork(true)) return;
  FinishGuard finish(*this);
  TIEFileStream fs(fileName, TFileMode::Read);
  AbortFlag = false;
  ReadByEntry(fs, entry, fileName);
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
  // WMF and EMF always go to the metafile load; a built-in code still needs a registry entry with
  // a reader, else NoCodec; any other code must be registered, and LoadByRegistry then checks its
  // reader.
  if (format == ioWMF || format == ioEMF) {
    LoadMetafile(fileName, -1, true, -1);
  } else if (IsBuiltinCode(format)) {
    TIEFormatEntry e;
    if (IEFindFormatByCode(format, e) && e.Reader) {
      LoadFormatFile(fileName, format);
      return;
    }
    Failure.Clear();
    Fail(TIEFailure::NoCodec);
  } else {
    TIEFormatEntry e;
    if (!IEFindFormatByCode(format, e)) {
      Failure.Clear();
      return Fail(TIEFailure::UnknownFormat);
    }
    LoadByRegistry(fileName, IEIdentityOf(format));
  }
}

void TImageIO::LoadFromStreamAs(TIEStream& stream, int format) {
  TIEFormatEntry e;
  // Streams never reach the metafile load: WMF and EMF fall through to NoCodec.
  if (IsBuiltinCode(format) && format != ioWMF && format != ioEMF && IEFindFormatByCode(format, e) && e.Reader) {
    LoadFormatStream(stream, format);
    return;
  }
  if (!IsBuiltinCode(format) && IEFindFormatByCode(format, e) && e.Reader) {
    TIEStream* s = &stream;
    if (StartInBackground(
            TIEIOThread::kStreamIntProc, [this, s, format] { LoadFromStreamAs(*s, format); }, {}, s, format))
      return;
    if (!BeginWork(false)) return;
    FinishGuard finish(*this);
    ReadByEntry(stream, e, {});
    return;
  }
  Failure.Clear();
  Fail(TIEFailure::NoCodec);
}

// The TIFF and GIF wrappers keep LoadFormatFile's int result, which is -1 when the load went to
// the background; the other wrappers drop it.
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

// ---------------------------------------------------------------------------
// Images of many-image files

bool TImageIO::LoadFromSource(TIESource& source, int index) {
  // A source that failed to open hands over its reason and ends the work without BeginWork being
  // called.
  if (!source.Ok()) {
    Failure = source.Failure();
    AbortFlag = true;
    FinishWork();
    return false;
  }
  // One image by name: the format's own load, with the identity decided at open.
  if (!source.Identity().ManyImages() && !source.FileName().empty()) {
    // A single-image file has only index 0: index 1 fails as image 2 of 1.
    if (index != 0) {
      Failure.Clear();
      Fail(TIEFailure::NoSuchImage, "image " + std::to_string(index + 1) + " of 1");
      return false;
    }
    AbortFlag = false;
    Failure.Clear();
    // The source's orientation is set on params_ before the load runs.
    source.SetOrientationOf(params_);
    LoadFromFile(source.FileName(), source.Identity());
    return !AbortFlag;
  }
  const int format = source.Format();
  if (!BeginWork(false)) return false;
  FinishGuard finish(*this);
  BeginRead(format);
  TProgressRec pr = MakeProgress();
  source.Read(index, *target_, params_, pr, nullptr);
  TIEMask none;  // the source hands transparency back in the alpha plane
  FinishRead(format, none, source.FileName());
  return !AbortFlag;
}

// ---------------------------------------------------------------------------
// Parameters only, counting

void TImageIO::ReadParamsImpl(TIEStream& stream, int format) {
  params_.ClearMetadata();
  const TIEFormatDescriptor* d = Builtin(format);
  // After PeekBytes, only a matching header is stepped over, the full one before the short one;
  // with no match, reading starts where the stream was, and this applies to file streams too.
  if (StreamHeaders && d && d->StreamHeaderTag) {
    const std::vector<uint8_t> head = PeekBytes(stream, 12);
    const std::string tag = HeadText(head, 4);
    if (head.size() == 12 && tag == d->StreamHeaderTag) stream.SeekRelative(12);
    else if (d->ShortStreamHeaderTag && tag == d->ShortStreamHeaderTag) stream.SeekRelative(4);
  }
  TProgressRec pr = MakeProgress();
  // Pixels decode into this scratch bitmap and are thrown away; only params_ keeps what was read.
  TIEBitmap scratch;
  TIEFormatEntry e;
  // Built-in formats by their descriptor (video formats have no registry entry).
  if (d && d->Read) {
    IEGuardAllocation(pr, [&] { d->Read(stream, scratch, params_, pr, true, nullptr); });
  } else if (IEFindFormatByCode(format, e) && e.Reader) {
    IEGuardAllocation(pr, [&] { e.Reader(stream, scratch, params_, pr, true, nullptr); });
  } else {
    pr.Fail(format == 0 ? TIEFailure::UnknownFormat : TIEFailure::NoCodec);
    return;
  }
  // FileFormat is set only when the read did not abort; the callers zero it otherwise.
  if (!AbortFlag) params_.FileFormat = format;
}

void TImageIO::ReadParams(const std::string& fileName, int format) {
  if (StartInBackground(
          TIEIOThread::kFileIntProc, [this, fileName, format] { ReadParams(fileName, format); }, fileName, nullptr,
          format))
    return;
  AbortFlag = false;
  Failure.Clear();
  // The reason goes through the progress context: Fail() would finish twice.
  std::unique_ptr<TIEFileStream> fs;
  try {
    // Opening inside the try turns an open failure into CannotOpen through the progress context,
    // after which no read is tried.
    fs = std::make_unique<TIEFileStream>(fileName, TFileMode::Read);
  } catch (const std::exception& e) {
    MakeProgress().Fail(TIEFailure::CannotOpen, e.what());
  }
  if (fs) {
    try {
      ReadParamsImpl(*fs, format);
    } catch (const std::exception& e) {
      MakeProgress().Fail(TIEFailure::BadData, e.what());
    }
  }
  params_.FileName = fileName;
  if (AbortFlag) params_.FileFormat = 0;
  FinishWork();
}

void TImageIO::ReadParamsAuto(const std::string& fileName) {
  const int format = FindFileFormat(fileName, true);
  // An unknown file still gets its name recorded and FileFormat 0 before the failure.
  if (format == 0) {
    params_.FileFormat = 0;
    params_.FileName = fileName;
    Failure.Clear();
    return Fail(TIEFailure::UnknownFormat);
  }
  ReadParams(fileName, format);
}

void TImageIO::ReadParamsStream(TIEStream& stream, int format) {
  TIEStream* s = &stream;
  if (StartInBackground(
          TIEIOThread::kStreamIntProc, [this, s, format] { ReadParamsStream(*s, format); }, {}, s, format))
    return;
  AbortFlag = false;
  Failure.Clear();
  try {
    ReadParamsImpl(stream, format);
  } catch (const std::exception& e) {
    MakeProgress().Fail(TIEFailure::BadData, e.what());
  }
  if (AbortFlag) params_.FileFormat = 0;
  FinishWork();
}

void TImageIO::ReadParamsStreamAuto(TIEStream& stream) {
  const int format = FindStreamFormat(stream);
  if (format == 0) {
    params_.FileFormat = 0;
    Failure.Clear();
    return Fail(TIEFailure::UnknownFormat);
  }
  ReadParamsStream(stream, format);
}

// The qualified call reaches the free function of the same name rather than recursing into this
// member.
int TImageIO::CountGIFFrames(const std::string& fileName) { return ::tavrelo::CountGIFFrames(fileName); }

namespace {
// Images of a file of the given format: 0 when its content is of another one.
int CountImagesOf(const std::string& fileName, int format) {
  const auto source = TIESource::Open(fileName);
  // A file whose content is another format counts 0: an icon file passed to CountTIFFPages gives
  // 0, not its image count.
  return source->Format() == format ? source->Count() : 0;
}
}  // namespace

int TImageIO::CountTIFFPages(const std::string& fileName) { return CountImagesOf(fileName, ioTIFF); }

int TImageIO::CountICOImages(const std::string& fileName) { return CountImagesOf(fileName, ioICO); }

}  // namespace tavrelo
