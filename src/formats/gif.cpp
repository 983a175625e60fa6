// SPDX-License-Identifier: GPL-3.0-or-later
// GIF as a format plug-in: the codec itself lives in the gif layer (LZW coder,
// reader with composition, writer with frame insertion); this unit adapts it to
// the descriptor shape.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

#include "formats/format_plugin.h"
#include "formats/write_fit.h"
#include "gif/gif_lzw.h"
#include "gif/gif_reader.h"
#include "gif/gif_writer.h"

namespace tavrelo {

namespace {

// The record's coders, falling back to the built-in LZW routines, so reading works
// whether or not the process start-up has installed the defaults.
void EnsureGIFCoders(TIOParamsVals& params) {
  if (!params.GIF_LZWDecoder) params.GIF_LZWDecoder = DefaultGIFDecoder ? DefaultGIFDecoder : &DecodeGIFRaster;
  if (!params.GIF_LZWEncoder) params.GIF_LZWEncoder = DefaultGIFEncoder ? DefaultGIFEncoder : &EncodeGIFRaster;
}

// True when the bitmap shows at most `limit` distinct colours.
bool ColoursFit(TIEBitmap& bitmap, int limit) {
  std::unordered_set<uint32_t> seen;
  for (int y = 0; y < bitmap.Height(); ++y) {
    for (int x = 0; x < bitmap.Width(); ++x) {
      const TIEColorTriple c = bitmap.PixelColor(x, y);
      seen.insert(uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b);
      if (int(seen.size()) > limit) return false;
    }
  }
  return true;
}

// The record of a composed frame `index` describes the picture handed back, not
// the frame as stored. A picture composed on the logical screen is the whole
// screen: it has no place or row order of its own any more. A later frame is
// shown over the frames before it, so the picture can hold more colours than the
// frame's own table: writers given the table's depth would drop them.
void DescribeComposed(TIEBitmap& bitmap, TIOParamsVals& params, int index) {
  if (params.GIF_FrameCount > 1) {
    params.GIF_FrameLeft = 0;
    params.GIF_FrameTop = 0;
    params.GIF_InterlaceFlag = false;
  }
  if (index > 0 && params.BitsPerSample < 8 && bitmap.HasPixels() && bitmap.PixelType() != ie1bw &&
      !ColoursFit(bitmap, 1 << params.BitsPerSample))
    params.BitsPerSample = 8;
}

void GIFRead(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
             TIEMask* mask) {
  EnsureGIFCoders(params);
  if (paramsOnly) {
    int frames = 0;
    ReadGIFFrameFromStream(stream, bitmap, frames, params, progress, true, mask, mask == nullptr);
    params.GIF_FrameCount = frames;
    return;
  }
  // A load shows frame GIF_FrameIndex as a player does: composed over the ones
  // before it, transparency in the alpha plane.
  params.GIF_FrameCount = LoadGIFComposed(stream, bitmap, params, progress);
  DescribeComposed(bitmap, params, params.GIF_FrameIndex);
}

void GIFWrite(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, TIEMask*) {
  EnsureGIFCoders(params);
  StoreGIFToStream(stream, bitmap, params, progress);
}

bool GIFProbe(TIEStream& stream) {
  uint8_t head[14];
  return stream.Read(head, 14) == 14 && std::memcmp(head, "GIF", 3) == 0;
}

// The frames of a GIF as a player shows them, each composed over the ones before
// it; the reader keeps its canvas, so frames read in order are decoded once.
class TGIFSequence : public TIEImageSequence {
 public:
  explicit TGIFSequence(std::unique_ptr<TIEStream> stream) : stream_(std::move(stream)), reader_(*stream_) {}
  bool Open(TProgressRec& progress) {
    if (!reader_.Open(progress)) return false;
    if (reader_.Count() > 0) return true;
    progress.Fail(TIEFailure::BadData, "no image in the file");
    return false;
  }
  int Count() override { return reader_.Count(); }
  bool Read(int index, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, TIEFrameInfo* info) override {
    // Every read reports the file's comments: keep one copy.
    params.GIF_CommentLines.clear();
    bitmap.DropAlphaPlane();
    bool ok = false;
    IEGuardAllocation(progress, [&] { ok = reader_.ReadComposed(index, bitmap, params, progress); });
    if (ok) DescribeComposed(bitmap, params, index);
    params.FileFormat = ok ? ioGIF : 0;
    if (info) {
      Layout(index, *info);
      info->HasBackground = true;
      info->Background = params.GIF_BackgroundColor;
    }
    return ok && !progress.Aborted();
  }
  bool Layout(int index, TIEFrameInfo& info) override {
    if (index < 0 || index >= Count()) return false;
    const TGIFFrameEntry& f = reader_.Index().Frames[size_t(index)];
    info.DelayMs = 10 * f.Delay;
    info.Left = f.Left;
    info.Top = f.Top;
    info.Width = f.Width;
    info.Height = f.Height;
    // Frames of an animation read as the canvas they are composed on (a lone
    // frame as itself).
    if (canvasWidth_ < 0 && Count() > 1) {
      TProgressRec quiet;
      if (!reader_.CanvasSize(canvasWidth_, canvasHeight_, quiet)) canvasWidth_ = canvasHeight_ = 0;
    }
    info.CanvasWidth = std::max(canvasWidth_, 0);
    info.CanvasHeight = canvasHeight_;
    return true;
  }
  TIEEarlyEnd EarlyEnd() override {
    TIEEarlyEnd end;
    const TGIFFileIndex& index = reader_.Index();
    end.FirstLost = Count();
    if (index.EndsEarly.empty()) return end;
    end.Why.Reason = TIEFailure::Truncated;
    end.Why.Detail = index.EndsEarly;
    if (!index.Frames.empty() && !index.Frames.back().Complete) end.FirstLost = Count() - 1;
    return end;
  }

 private:
  std::unique_ptr<TIEStream> stream_;
  TGIFReader reader_;
  int canvasWidth_ = -1, canvasHeight_ = 0;  // -1: not asked yet
};

std::unique_ptr<TIEImageSequence> GIFOpenSequence(std::unique_ptr<TIEStream> stream, const std::string&, TIOParamsVals&,
                                                  TProgressRec& progress) {
  auto seq = std::make_unique<TGIFSequence>(std::move(stream));
  if (!seq->Open(progress)) return nullptr;
  return seq;
}

// A load takes the file's background (the transparent colour when frames are
// transparent) as the component's.
bool GIFAfterRead(TIOParamsVals& params, TColor& background) {
  background = TripleToColor(params.GIF_UseTransparency ? params.GIF_TransparentColor : params.GIF_BackgroundColor);
  return true;
}

}  // namespace

namespace {

// Fully transparent pixels take the colour of a pixel that shows, so that the
// colours they hide take no room in the colour table.
void HideUnderShownColour(TIEBitmap& bitmap) {
  if (bitmap.PixelType() != ie24bgr || !bitmap.HasAlphaPlane()) return;
  TIEBitmap* alpha = bitmap.AlphaPlane();
  const int w = bitmap.Width(), h = bitmap.Height();
  const uint8_t* shown = nullptr;
  for (int y = 0; y < h && !shown; ++y)
    for (int x = 0; x < w && !shown; ++x)
      if (alpha->RowPointer(y)[x] != 0) shown = bitmap.RowPointer(y) + 3 * x;
  if (!shown) return;
  const uint8_t colour[3] = {shown[0], shown[1], shown[2]};
  for (int y = 0; y < h; ++y) {
    const uint8_t* a = alpha->RowPointer(y);
    uint8_t* p = bitmap.RowPointer(y);
    for (int x = 0; x < w; ++x)
      if (a[x] == 0) std::memcpy(p + 3 * x, colour, 3);
  }
}

// Up to 256 colours, one of them taken by transparency, which is on or off.
void GIFFit(TIEBitmap& bitmap, const TIEPictureTraits& picture, const std::string&, TIOParamsVals& params,
            std::vector<std::string>& losses) {
  IEFitPaletteDepth(picture, params, true);
  if (params.SamplesPerPixel != 1 || params.BitsPerSample > 8) params.BitsPerSample = 8;
  const int room = 256 - (picture.HasAlpha() ? 1 : 0);
  if (picture.Colours > room) IEAddLoss(losses, "colours reduced to " + std::to_string(room));
  else if (picture.HasAlpha()) HideUnderShownColour(bitmap);
  if (picture.Alpha == TIEAlphaKind::Partial) IEAddLoss(losses, kLossPartialAlpha);
}

}  // namespace

const TIEFormatDescriptor& GIFFormat() {
  static const TIEFormatDescriptor d = [] {
    TIEFormatDescriptor f;
    f.Code = ioGIF;
    f.Title = "CompuServe Bitmap";
    f.Suffixes = "GIF";
    f.AnimationOutputs = "GIF=GIF";
    f.AnimationTraits = anLossless | anLossy | anLoop | anComments;
    f.OptionsPage = 16;
    f.Probe = &GIFProbe;
    f.ProbeOrder = 10;
    f.Read = &IEGuardedRead<&GIFRead>;
    f.Write = &GIFWrite;
    f.Fit = &GIFFit;
    f.OpenSequence = &IEGuardedOpen<&GIFOpenSequence>;
    f.CountField = &TIOParamsVals::GIF_FrameCount;
    f.AfterRead = &GIFAfterRead;
    f.Animated = true;
    f.ShowsAsFrames = true;
    f.CarriesOutputChoices = true;
    return f;
  }();
  return d;
}

}  // namespace tavrelo
