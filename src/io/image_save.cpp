// SPDX-License-Identifier: GPL-3.0-or-later
// Saves of the I/O component: files (through a safe replacement: a scratch file
// moved over the target only on success) and streams, by extension or as a named format, and
// the GIF frame insertion.
#include <algorithm>
#include <cstring>

#include "gif/gif_lzw.h"
#include "gif/gif_writer.h"
#include "image/safe_replace.h"
#include "io/image_io.h"
#include "io/io_internal.h"

namespace tavrelo {

using namespace ioimpl;

namespace {

// Codes without a built-in descriptor count as not needing 24-bit.
bool SaveNeeds24(int format) {
  const TIEFormatDescriptor* d = Builtin(format);
  return d && d->SaveNeeds24;
}

// Writers that store 24-bit colour or 1-bit images only get the bitmap converted
// in place first (so an attached view's image changes too).
void To24UnlessOneBit(TIEBitmap& bitmap) {
  // ie24bgr and ie1bw stay as they are; every other pixel type becomes ie24bgr.
  if (bitmap.PixelType() != ie24bgr && bitmap.PixelType() != ie1bw) bitmap.SetPixelType(ie24bgr);
}

// A stream on the scratch file of a safe replacement: the target is replaced
// only when the writer succeeded, so a failed save leaves an existing file as it
// was.
class SafeOutputFile {
 public:
  // The scratch file is created here, before any writing, so a failure to create it throws from
  // the constructor.
  explicit SafeOutputFile(const std::string& name)
      : replace_(name), stream_(std::make_unique<TIEFileStream>(replace_.ScratchPath(), TFileMode::Create)) {}
  TIEStream& Stream() { return *stream_; }
  void Commit() {
    // Flushed and closed before replace_.Commit so the file moved over the target is complete and
    // no longer held open.
    stream_->Flush();
    stream_.reset();
    replace_.Commit();
  }

 private:
  TIESafeReplace replace_;  // declared first: the stream closes before the scratch file goes
  std::unique_ptr<TIEFileStream> stream_;
};
}  // namespace

// ---------------------------------------------------------------------------
// Saves

void TImageIO::SaveFormatFile(const std::string& fileName, int format) {
  // The whole save, conversion included, runs on the background side when StartInBackground takes
  // it.
  if (StartInBackground(
          TIEIOThread::kFileProc, [this, fileName, format] { SaveFormatFile(fileName, format); }, fileName))
    return;
  if (!BeginWork(true)) return;
  FinishGuard finish(*this);
  // The conversion changes the target itself and stays even when the save then fails.
  if (SaveNeeds24(format)) To24UnlessOneBit(*target_);
  SafeOutputFile out(fileName);
  AbortFlag = false;
  WriteFormat(out.Stream(), format);
  // On abort Commit is skipped and out is destroyed with the scratch file never moved over the
  // target.
  if (!AbortFlag) out.Commit();
}

void TImageIO::SaveFormatStream(TIEStream& stream, int format) {
  // As for loads, only a pointer to the stream is captured, so it must outlive a background save.
  TIEStream* s = &stream;
  if (StartInBackground(
          TIEIOThread::kStreamProc, [this, s, format] { SaveFormatStream(*s, format); }, {}, s))
    return;
  if (!BeginWork(true)) return;
  FinishGuard finish(*this);
  if (SaveNeeds24(format)) To24UnlessOneBit(*target_);
  AbortFlag = false;
  // The 12-byte header is reserved with zeros, the data written, then the header patched: start
  // 100 and end 1112 give length 1000, stored as E8 03 00 00 in bytes 8 to 11; bytes 4 to 7 stay
  // zero and the position returns to the data's end.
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
  const TIEFormatDescriptor* d = Builtin(format);
  // BeforeWrite may adjust params_ first; the alpha plane travels as a mask only to writers
  // flagged WriterTakesMask, and others get none.
  if (d && d->BeforeWrite) d->BeforeWrite(params_);
  TIEMask mask;
  TIEMask* maskArg = nullptr;
  if (d && d->WriterTakesMask && target_->HasAlphaPlane()) {
    mask.CopyFromAlpha(*target_);
    maskArg = &mask;
  }
  BuiltinWrite(format, stream, *target_, params_, pr, maskArg);
}

void TImageIO::SaveToFile(const std::string& fileName) {
  const std::string ext = IEExtractExtension(fileName);
  // A built-in extension wins; only names without one fall to the registry.
  if (const int format = FormatOfExtension(ext, true)) {
    // A name that says which kind of file of the format it is (".pgm") gets that kind.
    const TIEFormatDescriptor* d = Builtin(format);
    // ExtensionKind runs only on a target with pixels, and before the background hand-off in
    // SaveFormatFile.
    if (d && d->ExtensionKind && target_ && target_->HasPixels()) d->ExtensionKind(Lower(ext), *target_, params_);
    SaveFormatFile(fileName, format);
    return;
  }
  SaveByRegistry(fileName, ext);
}

void TImageIO::SaveByRegistry(const std::string& fileName, const std::string& ext) {
  TIEFormatEntry entry;
  // A missing entry or one without a writer fails as NoCodec before any background hand-off.
  if (!IEFindFormatByExtension(ext, entry) || !entry.Writer) {
    Failure.Clear();
    return Fail(TIEFailure::NoCodec);
  }
  // The background job re-enters SaveToFile, so the extension is looked up again there.
  if (StartInBackground(
          TIEIOThread::kFileProc, [this, fileName] { SaveToFile(fileName); }, fileName))
    return;
  if (!BeginWork(true)) return;
  FinishGuard finish(*this);
  // Registry writers always get the conversion, and any alpha plane as a mask.
  To24UnlessOneBit(*target_);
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
  // Built-in codes go straight to SaveFormatStream without a registry check.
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
  if (StartInBackground(
          TIEIOThread::kStreamIntProc, [this, s, format] { SaveToStreamAs(*s, format); }, {}, s, format))
    return;
  if (!BeginWork(true)) return;
  FinishGuard finish(*this);
  To24UnlessOneBit(*target_);
  AbortFlag = false;
  TProgressRec pr = MakeProgress();
  // Stream saves through the registry get no mask and no stream header.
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

// Returns AddGIFFrameToFile's result, 0 on a missing encoder or refused BeginWork, and -1 when the
// work went to the background.
int TImageIO::InsertGIFFrame(const std::string& fileName) {
  if (StartInBackground(
          TIEIOThread::kFileFunc, [this, fileName] { InsertGIFFrame(fileName); }, fileName))
    return -1;
  if (!BeginWork(false)) return 0;
  FinishGuard finish(*this);
  // The logical screen grows to hold the frame: a screen width of 100 with a frame at left 90 that
  // is 30 wide becomes 120.
  params_.GIF_ScreenWidth = std::max(params_.GIF_ScreenWidth, params_.GIF_FrameLeft + target_->Width());
  params_.GIF_ScreenHeight = std::max(params_.GIF_ScreenHeight, params_.GIF_FrameTop + target_->Height());
  if (!params_.GIF_LZWEncoder) params_.GIF_LZWEncoder = DefaultGIFEncoder;
  // With no encoder set and no default, the call aborts with 0 and records no failure reason.
  if (!params_.GIF_LZWEncoder) {
    AbortFlag = true;
    return 0;
  }
  TProgressRec pr = MakeProgress();
  const int result = AddGIFFrameToFile(fileName, *target_, params_, pr);
  // Screen size and loop are written back to the file only after a frame was added without abort.
  if (!AbortFlag) SetGIFScreenAndLoop(fileName, 0, params_.GIF_ScreenWidth, params_.GIF_ScreenHeight);
  return result;
}

}  // namespace tavrelo
