// SPDX-License-Identifier: GPL-3.0-or-later
// TIFF as a format: reading a page of a stream, pages as a sequence, and the
// format's descriptor (the directories are in tiff_directory, a page's reading
// in tiff_page_reader and the units it names, writing in tiff_write).
#include "formats/tiff.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "formats/jpeg.h"
#include "formats/tiff_coders.h"
#include "formats/tiff_page_reader.h"
#include "image/limits.h"
#include "image/settings.h"

namespace tavrelo {

// Loads the directory at dirOffset, with its offsets counted from base, and runs a page reader
// over it. Returns 0 only when the directory cannot be loaded; problems met while the page is read
// are reported through progress, and the result is still 1.
int TIFFReadPageAt(TIEStream& stream, int64_t base, const TIFFHeader& header, uint64_t dirOffset, TIEBitmap* bitmap,
                   TIOParamsVals& params, TProgressRec& progress, TIEMask* mask, const TIFFReadFlags& flags) {
  TIFFDirectory d(stream, header.LittleEndian, base, header.Big);
  // An offset above INT64_MAX / 2 counts as past the end, so the conversion to int64_t and the
  // offset sums made later stay in range.
  if (dirOffset > uint64_t(INT64_MAX / 2) || !d.Load(int64_t(dirOffset))) {
    progress.Fail(TIEFailure::Truncated, "directory past the end of the file");
    return 0;
  }
  TIFFPageReader r(stream, d, params, progress, bitmap, mask, flags, base);
  r.Run();
  return 1;
}

int TIFFReadStream(TIEStream& stream, TIEBitmap* bitmap, TIOParamsVals* params, TProgressRec& progress, TIEMask* mask,
                   const TIFFReadFlags& flags) {
  // With OffsetsFromPosition, a TIFF embedded at the current position reads as if it started
  // there, because every file offset is added to this base.
  const int64_t base = flags.OffsetsFromPosition ? stream.Position() : 0;
  TIFFHeader header;
  if (!TIFFReadHeader(stream, base, header)) {
    progress.Fail(TIEFailure::BadHeader, "not a TIFF byte order");
    return 0;
  }
  // A header whose first directory offset is 0 holds no page: the result is 0 and no failure is
  // reported.
  if (header.First == 0) return 0;
  const std::vector<uint64_t> dirs = TIFFWalkChain(stream, base, header);
  const int count = int(dirs.size());
  // A null params means counting only, so the walk's length is the result and no page is read.
  if (!params) return count;
  params->TIFF_IFDCount = count;
  const int page = params->TIFF_PageIndex;
  // When the index is out of range, the failure is reported but the count is still returned, so
  // the caller learns how many pages exist.
  if (page < 0 || page >= count) {
    progress.Fail(TIEFailure::NoSuchImage, "page " + std::to_string(page) + " of " + std::to_string(count));
    return count;
  }
  TIFFReadPageAt(stream, base, header, dirs[size_t(page)], bitmap, *params, progress, mask, flags);
  return count;
}

// Counts pages with a progress record of its own whose abort flag is never set. The flags mean
// offsets from the stream's position and parameters only, and the null params ends the call right
// after the chain walk.
int TIFFCountPages(TIEStream& stream) {
  std::atomic<bool> aborted = false;
  TProgressRec pr;
  pr.Aborting = &aborted;
  return TIFFReadStream(stream, nullptr, nullptr, pr, nullptr, TIFFReadFlags{false, false, true, true});
}

// ===========================================================================
// Format descriptor

namespace {

// Reads through the plain stream interface. Offsets count from the entry position, so a TIFF
// inside a larger stream reads correctly, and a null mask turns alpha off entirely.
void TIFFCodecRead(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                   TIEMask* mask) {
  TIFFReadFlags flags;
  flags.OffsetsFromPosition = true;
  flags.ParamsOnly = paramsOnly;
  flags.NoAlpha = mask == nullptr;
  TIFFReadStream(stream, &bitmap, &params, progress, mask, flags);
}

// Always writes a new file (append false); the mask argument is not used.
void TIFFCodecWrite(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, TIEMask*) {
  TIFFWriteStream(stream, false, bitmap, progress, params);
}

// A byte order mark with more than the 8-byte header behind it.
bool TIFFProbe(TIEStream& stream) {
  // Needs 9 readable bytes, but only the two byte-order letters are compared.
  uint8_t h[9];
  if (stream.Read(h, 9) != 9) return false;
  return (h[0] == 'I' && h[1] == 'I') || (h[0] == 'M' && h[1] == 'M');
}

// Pages as a sequence: the chain is walked once at open, and each page is read
// straight from its directory, so reading every page costs each page once.
class TIFFSequence : public TIEImageSequence {
 public:
  // Captures the LZW decoder, the native-format flag and the orientation flag at open time, so
  // that later Read calls get them even when their own params lack them.
  TIFFSequence(std::unique_ptr<TIEStream> s, const TIFFHeader& header, std::vector<uint64_t> dirs, std::string cut,
               TIOParamsVals& params)
      : s_(std::move(s)),
        header_(header),
        dirs_(std::move(dirs)),
        cut_(std::move(cut)),
        lzw_(params.TIFF_LZWDecoder),
        native_(params.NativePixelFormat),
        autoOrient_(params.TIFF_AutoOrient) {}
  int Count() override { return int(dirs_.size()); }
  // Reloads the page's directory to report its size, clamped to 0..INT32_MAX. When the directory
  // fails to load, the result is still true and info keeps what the caller put in it.
  bool Layout(int index, TIEFrameInfo& info) override {
    if (index < 0 || index >= Count()) return false;
    TIFFDirectory d(*s_, header_.LittleEndian, 0, header_.Big);
    if (d.Load(int64_t(dirs_[size_t(index)]))) {
      info.Width = int(std::clamp<int64_t>(d.Int(TagImageWidth, 0), 0, INT32_MAX));
      info.Height = int(std::clamp<int64_t>(d.Int(TagImageLength, 0), 0, INT32_MAX));
      // A page turned upright by a quarter turn reads with its sides exchanged.
      const int64_t orientation = d.Int(TagOrientation, 1);
      // Orientations 5 to 8 exchange the sides: a 4000x3000 page with orientation 6 reports
      // 3000x4000.
      if (autoOrient_ && orientation >= 5 && orientation <= 8) std::swap(info.Width, info.Height);
    }
    return true;
  }
  // A cut file loses the pages whose directories lie past its end, and the page
  // whose pixel data the cut runs through.
  TIEEarlyEnd EarlyEnd() override {
    TIEEarlyEnd end;
    // Count() as FirstLost means no page is lost.
    end.FirstLost = Count();
    const int64_t size = s_->Size();
    // Pages are checked in order, and the first one with a strip or tile reaching past the
    // stream's size is where the loss begins.
    for (int i = 0; i < Count(); ++i) {
      TIFFDirectory d(*s_, header_.LittleEndian, 0, header_.Big);
      if (!d.Load(int64_t(dirs_[size_t(i)]))) continue;
      const bool tiled = d.Find(TagTileOffsets) != nullptr;
      const std::vector<int64_t> offs = d.Array(tiled ? TagTileOffsets : TagStripOffsets);
      const std::vector<int64_t> counts = d.Array(tiled ? TagTileByteCounts : TagStripByteCounts);
      for (size_t k = 0; k < offs.size() && k < counts.size(); ++k) {
        // For example, with size 1000, an offset of 900 and a count of 200 end at 1100, so this
        // page and every later one count as lost.
        if (offs[k] >= 0 && counts[k] > 0 && offs[k] + counts[k] > size) {
          end.FirstLost = i;
          end.Why.Reason = TIEFailure::Truncated;
          end.Why.Detail = "the file ends inside page " + std::to_string(i + 1);
          return end;
        }
      }
    }
    // When every page's data is whole but the chain walk stopped early, the walk's own message is
    // the reason, and FirstLost stays Count().
    if (!cut_.empty()) {
      end.Why.Reason = TIEFailure::Truncated;
      end.Why.Detail = cut_;
    }
    return end;
  }
  bool Read(int index, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, TIEFrameInfo* info) override {
    if (index < 0 || index >= Count()) {
      progress.Fail(TIEFailure::NoSuchImage, "page " + std::to_string(index) + " of " + std::to_string(Count()));
      return false;
    }
    // The caller's decoder wins; the one captured at open fills in only when the caller has none.
    if (lzw_ && !params.TIFF_LZWDecoder) params.TIFF_LZWDecoder = lzw_;
    params.TIFF_PageIndex = index;
    params.TIFF_IFDCount = Count();
    // Either the caller or the open-time params can turn these flags on; neither can turn the
    // other's off.
    params.NativePixelFormat = params.NativePixelFormat || native_;
    params.TIFF_AutoOrient = params.TIFF_AutoOrient || autoOrient_;
    TIEMask mask;
    // Dropped first so that a page without alpha does not keep the alpha plane of the previously
    // read page.
    bitmap.DropAlphaPlane();
    IEGuardAllocation(progress, [&] {
      // Base 0 and default flags: the sequence owns the whole stream, and alpha is always
      // collected into the local mask, which is then moved into the bitmap.
      TIFFReadPageAt(*s_, 0, header_, dirs_[size_t(index)], &bitmap, params, progress, &mask, TIFFReadFlags{});
      if (!progress.Aborted() && !mask.IsEmpty() && bitmap.HasPixels()) mask.CopyToAlpha(bitmap);
    });
    if (progress.Aborted()) return false;
    params.FileFormat = ioTIFF;
    // A page without a usable resolution gets the default one.
    if (params.ResolutionX() < 2) params.SetResolutionX(DefaultResolutionX);
    if (params.ResolutionY() < 2) params.SetResolutionY(DefaultResolutionY);
    // Every page reports the same 100 ms, matching the descriptor's DefaultDelayMs.
    if (info) info->DelayMs = 100;
    return true;
  }

 private:
  std::unique_ptr<TIEStream> s_;
  TIFFHeader header_;
  std::vector<uint64_t> dirs_;
  std::string cut_;
  TTIFFLZWDecoder lzw_;
  bool native_, autoOrient_;
};

// Reads the header at offset 0 and walks the chain once. With no pages, the failure is Truncated
// when the walk was cut short and BadHeader otherwise.
std::unique_ptr<TIEImageSequence> TIFFOpenSequence(std::unique_ptr<TIEStream> stream, const std::string&,
                                                   TIOParamsVals& params, TProgressRec& progress) {
  TIFFHeader header;
  if (!TIFFReadHeader(*stream, 0, header)) {
    progress.Fail(TIEFailure::BadHeader, "not a TIFF byte order");
    return nullptr;
  }
  std::string cut;
  std::vector<uint64_t> dirs = header.First ? TIFFWalkChain(*stream, 0, header, &cut) : std::vector<uint64_t>();
  if (dirs.empty()) {
    if (!cut.empty()) progress.Fail(TIEFailure::Truncated, cut);
    else progress.Fail(TIEFailure::BadHeader, "no image directory");
    return nullptr;
  }
  // The stream's ownership moves into the sequence, which keeps it for all later Layout, EarlyEnd
  // and Read calls.
  return std::make_unique<TIFFSequence>(std::move(stream), header, std::move(dirs), std::move(cut), params);
}

// Installs the LZW coders as the default TIFF decoder and encoder, and registers the EXIF read and
// build hooks.
void TIFFStartup() {
  DefaultTIFFDecoder = &TIFFLZWDecode;
  DefaultTIFFEncoder = &TIFFLZWEncode;
  SetExifCodec(&TIFFReadExifBlock, &TIFFBuildExifBlock);
}

}  // namespace

const TIEFormatDescriptor& TIFFFormat() {
  // Built once, on the first call, through a function-local static.
  static const TIEFormatDescriptor d = [] {
    TIEFormatDescriptor f;
    f.Code = ioTIFF;
    f.Title = "TIFF Bitmap";
    f.Suffixes = "TIF;TIFF;FAX;G3N;G3F";
    f.OptionsPage = 8;
    f.Probe = &TIFFProbe;
    f.ProbeOrder = 25;
    f.Read = &IEGuardedRead<&TIFFCodecRead>;
    f.Write = &TIFFCodecWrite;
    f.OpenSequence = &IEGuardedOpen<&TIFFOpenSequence>;
    f.OpenSequenceWriter = &TIFFOpenPagesWriter;
    f.Fit = &TIFFFit;
    f.Startup = &TIFFStartup;
    f.ReaderHasMask = true;
    f.StreamHeaderTag = "TIFF";
    // The page count of a read lands in TIFF_IFDCount.
    f.CountField = &TIOParamsVals::TIFF_IFDCount;
    f.DefaultDelayMs = 100;
    f.ShowsAsFrames = true;
    return f;
  }();
  return d;
}

}  // namespace tavrelo
