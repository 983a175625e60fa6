// SPDX-License-Identifier: GPL-3.0-or-later
#include "gif/gif_reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "gif/gif_colours.h"
#include "gif/gif_lzw.h"
#include "image/limits.h"
#include "image/settings.h"

namespace tavrelo {

namespace {

// Size limits. A frame's pixels come from its LZW codes. Codes are at least 3 bits
// wide, and a code's string is at most one pixel longer than the longest string
// made before it since the last clear, so one clear-to-clear cycle (at most 4094
// codes, about 5.6 KiB) yields under 8.4 million pixels: below 1500 pixels per data
// byte, however the codes are chosen. We allow 4096 per byte. A frame larger than
// that, or than the process-wide image limits allow, is refused before anything
// is allocated, so a small file that declares a 65535 x 65535 frame costs nothing.
constexpr int64_t kPixelsPerDataByte = 4096;

// Frames up to this size are allowed whatever their data (a frame without data is
// a valid, blank frame).
constexpr int64_t kFreePixels = int64_t(1) << 16;

int64_t DataBoundPixels(int64_t dataBytes) { return std::max(kFreePixels, dataBytes * kPixelsPerDataByte); }

std::string SizeText(int64_t w, int64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// Colour table as the file gives it: 2^(field+1) entries, missing bytes black.
std::vector<TIEColorTriple> ReadTable(TIEStream& s, int field) {
  const int entries = 1 << ((field & 7) + 1);
  std::vector<uint8_t> raw(size_t(entries) * 3, 0);
  s.Read(raw.data(), int64_t(raw.size()));
  std::vector<TIEColorTriple> t(static_cast<size_t>(entries));
  for (int i = 0; i < entries; ++i)
    t[size_t(i)] = CreateRGB(raw[size_t(3 * i)], raw[size_t(3 * i + 1)], raw[size_t(3 * i + 2)]);
  return t;
}

void PackBilevelRow(const uint8_t* idx, int width, uint8_t* out, int rowBytes) {
  std::memset(out, 0, size_t(rowBytes));
  for (int x = 0; x < width; ++x)
    if (idx[x]) out[x >> 3] |= uint8_t(0x80 >> (x & 7));
}

}  // namespace

// ---------------------------------------------------------------------------
// The index

bool TGIFReader::Open(TProgressRec& progress) {
  index_ = TGIFFileIndex();
  canvas_.ReleasePixels();
  composed_ = -1;
  start_ = s_.Position();
  uint8_t head[13];
  if (s_.Read(head, 13) != 13 || std::memcmp(head, "GIF", 3) != 0) {
    progress.Fail(TIEFailure::BadHeader, "no GIF signature");
    return false;
  }
  index_.Version.assign(reinterpret_cast<const char*>(head), 6);
  index_.ScreenWidth = GetLE16(head + 6);
  index_.ScreenHeight = GetLE16(head + 8);
  index_.PixelAspect = head[12];
  index_.FileBytes = s_.Size() - start_;
  std::vector<TIEColorTriple> global;
  if (head[10] & 0x80) {
    global = ReadTable(s_, head[10] & 7);
    if (head[11] < global.size()) {
      index_.HasBackground = true;
      index_.Background = global[head[11]];
    }
  }
  if (s_.Position() >= s_.Size()) {
    progress.Fail(TIEFailure::Truncated, "the file ends after its header");
    return false;
  }

  TGIFBlockWalker walker(s_);
  TGIFBlock block;
  uint8_t control[4] = {};  // packed, delay low, delay high, transparent index
  while (walker.Next(block)) {
    const int64_t after = s_.Position();
    if (block.Kind == TGIFBlock::Extension && block.Label == 0xF9) {
      uint8_t gce[5] = {};  // block size byte, then the four data bytes
      s_.SetPosition(block.BodyStart);
      s_.Read(gce, 5);
      std::memcpy(control, gce + 1, 4);
    } else if (block.Kind == TGIFBlock::Extension && block.Label == 0xFF && index_.LoopCount < 0) {
      // Application extension: 11 bytes of name, then (looping) 1, count low, high.
      uint8_t app[17] = {};
      s_.SetPosition(block.BodyStart);
      if (s_.Read(app, 17) == 17 && app[0] == 11 &&
          (std::memcmp(app + 1, "NETSCAPE2.0", 11) == 0 || std::memcmp(app + 1, "ANIMEXTS1.0", 11) == 0) &&
          app[12] >= 3 && app[13] == 1)
        index_.LoopCount = app[14] | (app[15] << 8);
    } else if (block.Kind == TGIFBlock::Extension && block.Label == 0xFE) {
      s_.SetPosition(block.BodyStart);
      while (s_.Position() < block.End) {
        const int len = s_.ReadByte();
        if (len <= 0) break;
        std::string text(size_t(len), '\0');
        const int64_t got = s_.Read(text.data(), len);
        text.resize(size_t(std::max<int64_t>(got, 0)));
        text.resize(std::strlen(text.c_str()));
        if (!text.empty()) index_.Comments.push_back(text);
        if (got < len) break;
      }
    } else if (block.Kind == TGIFBlock::Image) {
      const uint8_t* d = block.Descriptor;
      TGIFFrameEntry f;
      f.Left = GetLE16(d);
      f.Top = GetLE16(d + 2);
      f.Width = GetLE16(d + 4);
      f.Height = GetLE16(d + 6);
      f.Interlaced = (d[8] & 0x40) != 0;
      if (d[8] & 0x80) {
        f.TableField = d[8] & 7;
        s_.SetPosition(block.BodyStart + 9);
        f.Table = ReadTable(s_, f.TableField);
      } else {
        f.TableField = head[10] & 7;
        f.Table = global;
      }
      f.Table.resize(size_t(1) << (f.TableField + 1));  // no table at all reads as black
      f.ControlPacked = control[0];
      f.Delay = GetLE16(control + 1);
      f.TransparentIndex = control[3];
      f.DataStart = block.DataStart;
      f.DataBytes = block.DataBytes;
      f.Complete = block.Complete;
      index_.Frames.push_back(std::move(f));
      std::memset(control, 0, sizeof control);
    }
    s_.SetPosition(after);
  }
  if (walker.EndedEarly()) {
    const int n = Count();
    const bool cutFrame = n > 0 && !index_.Frames.back().Complete;
    index_.EndsEarly = cutFrame ? "the file ends inside frame " + std::to_string(n)
                                : "the file ends after frame " + std::to_string(n) + ", before its trailer";
  }
  return true;
}

void TGIFReader::FillParams(int i, TIOParamsVals& params) const {
  params.GIF_Version = index_.Version;
  params.GIF_ScreenWidth = index_.ScreenWidth;
  params.GIF_ScreenHeight = index_.ScreenHeight;
  params.GIF_PixelAspect = index_.PixelAspect;
  if (index_.HasBackground) params.GIF_BackgroundColor = index_.Background;
  params.SamplesPerPixel = 1;
  params.SetResolutionX(DefaultResolutionX);
  params.SetResolutionY(DefaultResolutionY);
  params.GIF_CommentLines.insert(params.GIF_CommentLines.end(), index_.Comments.begin(), index_.Comments.end());
  params.GIF_FrameCount = Count();
  params.GIF_LoopCount = index_.LoopCount;
  params.GIF_FrameDelays.clear();
  if (i < 0 || i >= Count()) return;
  const TGIFFrameEntry& f = index_.Frames[size_t(i)];
  params.GIF_FrameLeft = f.Left;
  params.GIF_FrameTop = f.Top;
  params.PixelWidth = f.Width;
  params.PixelHeight = f.Height;
  params.GIF_FrameDelay = f.Delay;
  params.GIF_UseTransparency = f.UseTransparency();
  params.GIF_TransparentColor = f.TransparentIndex < f.Table.size() ? f.Table[f.TransparentIndex] : TIEColorTriple{};
  params.GIF_InterlaceFlag = f.Interlaced;
  params.GIF_Action = uint8_t(f.Disposal());
  params.BitsPerSample = f.TableField + 1;
  params.SetFilePalette(f.Table.data(), int(f.Table.size()));
}

// ---------------------------------------------------------------------------
// Frames

bool TGIFReader::Decode(int i, std::vector<uint8_t>& raster, const TIOParamsVals& params, TProgressRec& progress) {
  const TGIFFrameEntry& f = index_.Frames[size_t(i)];
  const std::string which = "frame " + std::to_string(i + 1) + " of " + std::to_string(Count());
  const int64_t pixels = int64_t(f.Width) * f.Height;
  raster.clear();
  if (pixels == 0) return true;  // a frame without pixels draws nothing
  if (!IECheckImageSize(f.Width, f.Height, progress)) return false;
  if (pixels > DataBoundPixels(f.DataBytes)) {
    progress.Fail(f.Complete ? TIEFailure::BadData : TIEFailure::Truncated,
                  which + ": " + SizeText(f.Width, f.Height) + " from " + std::to_string(f.DataBytes) + " bytes");
    return false;
  }
  raster.assign(size_t(pixels), 0);
  s_.SetPosition(f.DataStart);
  // The built-in decoder (whatever the start-up installed) tells how far it got;
  // a decoder of the caller's only whether it could read the data.
  TGIFDecodeStatus status = TGIFDecodeStatus::Complete;
  const TGIFLZWDecoder custom = params.GIF_LZWDecoder;
  if (custom && custom != &DecodeGIFRaster) {
    custom(s_, f.Height, f.Width, f.Interlaced, raster.data());
    if (s_.Position() == f.DataStart) status = TGIFDecodeStatus::Broken;
    else if (!f.Complete) status = TGIFDecodeStatus::Short;
  } else {
    status = DecodeGIFRasterStatus(s_, f.Height, f.Width, f.Interlaced, raster.data());
  }
  if (status == TGIFDecodeStatus::Broken) {
    progress.Fail(TIEFailure::BadData, which + ": broken LZW codes");
    return false;
  }
  // A frame the end of the file cuts short is truncated; one whose codes simply
  // end early keeps what they give.
  if (status == TGIFDecodeStatus::Short && !f.Complete) {
    progress.Fail(TIEFailure::Truncated, which);
    return false;
  }
  return true;
}

bool TGIFReader::ReadFrame(int i, TIEBitmap& bitmap, TIEMask* mask, bool native, const TIOParamsVals& params,
                           TProgressRec& progress) {
  if (i < 0 || i >= Count()) {
    progress.Fail(TIEFailure::NoSuchImage, "frame " + std::to_string(i + 1) + " of " + std::to_string(Count()));
    return false;
  }
  std::vector<uint8_t> raster;
  if (!Decode(i, raster, params, progress)) return false;
  const TGIFFrameEntry& f = index_.Frames[size_t(i)];
  const std::vector<TIEColorTriple>& table = f.Table;
  const int width = f.Width, height = f.Height;
  const bool bilevel = IsBlackWhiteTable(table.data(), int(table.size()));
  const TIEPixelType type = bilevel ? ie1bw : (native ? ie8pal : ie24bgr);
  bitmap.AllocatePixels(width, height, type);
  if (mask) {
    mask->AllocateBits(width, height, 8);
    mask->Fill(255);
  }
  if (type == ie8pal) {
    for (size_t k = 0; k < table.size(); ++k) bitmap.SetPaletteEntry(int(k), table[k]);
    bitmap.QuantizeColors = int(table.size());
  }
  if (!bitmap.HasPixels() || raster.empty()) return true;
  std::vector<uint8_t> row(static_cast<size_t>(bitmap.RowBytes()));
  const size_t tableMask = table.size() - 1;
  const bool transparent = mask && f.UseTransparency();
  for (int y = 0; y < height; ++y) {
    const uint8_t* idx = raster.data() + size_t(y) * size_t(width);
    if (type == ie1bw) {
      PackBilevelRow(idx, width, row.data(), int(row.size()));
    } else if (type == ie8pal) {
      std::memcpy(row.data(), idx, size_t(width));
    } else {
      for (int x = 0; x < width; ++x) {
        // Indices beyond a small table wrap inside it rather than read past it.
        const TIEColorTriple c = table[idx[x] & tableMask];
        std::memcpy(row.data() + 3 * size_t(x), &c, 3);
      }
    }
    std::memcpy(bitmap.RowPointer(y), row.data(), row.size());
    if (transparent) {
      uint8_t* mr = mask->ScanLine(y);
      for (int x = 0; x < width; ++x)
        if (idx[x] == f.TransparentIndex) mr[x] = 0;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Composition

namespace {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// Clips a rectangle to the bitmap; false when nothing is left.
bool Clip(TIEBitmap& bmp, Rect& r) {
  const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
  const int x1 = int(std::min<int64_t>(int64_t(r.x) + r.w, bmp.Width()));
  const int y1 = int(std::min<int64_t>(int64_t(r.y) + r.h, bmp.Height()));
  if (x0 >= x1 || y0 >= y1) return false;
  r = {x0, y0, x1 - x0, y1 - y0};
  return true;
}

// Fills a rectangle of the canvas (ie24bgr or ie1bw) and of its alpha plane.
void FillRect(TIEBitmap& canvas, Rect r, TIEColorTriple c, uint8_t alpha) {
  if (!canvas.HasPixels() || !Clip(canvas, r)) return;
  if (canvas.PixelType() == ie24bgr) {
    std::vector<uint8_t> pattern(size_t(r.w) * 3);
    for (int x = 0; x < r.w; ++x) std::memcpy(pattern.data() + 3 * size_t(x), &c, 3);
    for (int y = r.y; y < r.y + r.h; ++y)
      std::memcpy(canvas.RowPointer(y) + size_t(r.x) * 3, pattern.data(), pattern.size());
  } else {
    canvas.FillArea(r.x, r.y, r.x + r.w - 1, r.y + r.h - 1, IEGrey(c) >= 128 ? 1 : 0);
  }
  TIEBitmap* a = canvas.AlphaPlane();
  for (int y = r.y; y < r.y + r.h; ++y) std::memset(a->RowPointer(y) + r.x, alpha, size_t(r.w));
}

// Draws frame (ie1bw or ie24bgr) at (dx, dy) where its mask is opaque; the canvas
// alpha becomes opaque wherever the frame drew.
void DrawThroughMask(TIEBitmap& frame, TIEMask& mask, TIEBitmap& canvas, int dx, int dy) {
  const int fw = frame.Width(), fh = frame.Height();
  const int x0 = std::max(0, -dx), y0 = std::max(0, -dy);
  const int x1 = int(std::min<int64_t>(fw, int64_t(canvas.Width()) - dx));
  const int y1 = int(std::min<int64_t>(fh, int64_t(canvas.Height()) - dy));
  if (x0 >= x1 || y0 >= y1) return;
  const TIEPixelType ft = frame.PixelType(), ct = canvas.PixelType();
  std::vector<uint8_t> src(static_cast<size_t>(frame.RowBytes()));
  TIEBitmap* canvasAlpha = canvas.AlphaPlane();
  for (int y = y0; y < y1; ++y) {
    std::memcpy(src.data(), frame.RowPointer(y), src.size());
    const uint8_t* alpha = mask.ScanLine(y);
    uint8_t* dst = canvas.RowPointer(y + dy);
    uint8_t* ca = canvasAlpha->RowPointer(y + dy);
    for (int x = x0; x < x1; ++x) {
      if (alpha[x] != 255) continue;
      const int cx = x + dx;
      ca[cx] = 255;
      const bool on = ft == ie1bw && ((src[size_t(x >> 3)] >> (7 - (x & 7))) & 1);
      if (ct == ie24bgr) {
        if (ft == ie1bw) std::memset(dst + 3 * size_t(cx), on ? 255 : 0, 3);
        else std::memcpy(dst + 3 * size_t(cx), src.data() + 3 * size_t(x), 3);
      } else if (on) {
        dst[size_t(cx >> 3)] |= uint8_t(0x80 >> (cx & 7));
      } else {
        dst[size_t(cx >> 3)] &= uint8_t(~(0x80 >> (cx & 7)));
      }
    }
  }
}

void CopyWithAlpha(TIEBitmap& from, TIEBitmap& to) {
  to.CopyFrom(from);
  if (!from.HasAlphaPlane()) to.DropAlphaPlane();
}

}  // namespace

// The canvas: the logical screen, at least as large as every frame. A screen far
// larger than the file's data could fill (a few bytes asking for 65535 x 65535)
// shrinks to where the frames reach; beyond that the file is refused.
bool TGIFReader::CanvasSize(int& W, int& H, TProgressRec& progress) const {
  W = index_.ScreenWidth;
  H = index_.ScreenHeight;
  int reachW = 0, reachH = 0;
  for (const TGIFFrameEntry& f : index_.Frames) {
    W = std::max(W, f.Width);
    H = std::max(H, f.Height);
    reachW = std::max(reachW, f.Left + f.Width);
    reachH = std::max(reachH, f.Top + f.Height);
  }
  const TIEImageLimits limits = IEImageLimits();
  const int64_t bound = DataBoundPixels(index_.FileBytes);
  const auto fits = [&](int64_t w, int64_t h) {
    return w * h <= bound && w <= limits.MaxSide && h <= limits.MaxSide && w * h <= limits.MaxPixels;
  };
  if (!fits(W, H)) {
    W = std::min(W, reachW);
    H = std::min(H, reachH);
  }
  if (int64_t(W) * H > bound) {
    progress.Fail(TIEFailure::BadData,
                  "screen of " + SizeText(W, H) + " pixels from " + std::to_string(index_.FileBytes) + " bytes");
    return false;
  }
  return IECheckImageSize(W, H, progress);
}

// One step of the composition: the canvas goes from frame composed_ to the next.
// Frames meet on one canvas (see CanvasSize): a bilevel canvas while every frame so far is bilevel, true colour from
// the first colour frame on (keeping what is drawn). Nothing drawn yet is
// transparent. Disposal 2 clears the frame's rectangle to the background colour,
// transparent; disposal 3 puts the rectangle back as it was before the frame
// was drawn (kept in saved_); 0 and 1 leave the canvas as it is.
bool TGIFReader::ComposeNext(const TIOParamsVals& params, TProgressRec& progress) {
  const int k = composed_ + 1;
  const TGIFFrameEntry& f = index_.Frames[size_t(k)];
  TIEBitmap frame;
  TIEMask mask;
  if (!ReadFrame(k, frame, &mask, false, params, progress)) return false;
  const TIEColorTriple bg = index_.Background;
  if (k == 0 || !canvas_.HasPixels()) {
    int W = 0, H = 0;
    if (!CanvasSize(W, H, progress)) return false;
    canvas_.AllocatePixels(W, H, frame.PixelType() == ie1bw ? ie1bw : ie24bgr);
    canvas_.AlphaPlane();  // made transparent below
    FillRect(canvas_, {0, 0, W, H}, bg, 0);
  } else {
    const TGIFFrameEntry& prev = index_.Frames[size_t(k - 1)];
    if (prev.Disposal() == 2) FillRect(canvas_, {prev.Left, prev.Top, prev.Width, prev.Height}, bg, 0);
    if (prev.Disposal() == 3 && saved_.HasPixels()) {
      saved_.CopyAreaTo(canvas_, 0, 0, savedX_, savedY_, saved_.Width(), saved_.Height());
      saved_.AlphaPlane()->CopyAreaTo(*canvas_.AlphaPlane(), 0, 0, savedX_, savedY_, saved_.Width(), saved_.Height());
    }
    if (canvas_.PixelType() == ie1bw && frame.PixelType() != ie1bw) canvas_.SetPixelType(ie24bgr);
  }
  saved_.ReleasePixels();
  Rect keep{f.Left, f.Top, f.Width, f.Height};
  if (f.Disposal() == 3 && k + 1 < Count() && Clip(canvas_, keep)) {
    saved_.AllocatePixels(keep.w, keep.h, canvas_.PixelType());
    canvas_.CopyAreaTo(saved_, keep.x, keep.y, 0, 0, keep.w, keep.h);
    canvas_.AlphaPlane()->CopyAreaTo(*saved_.AlphaPlane(), keep.x, keep.y, 0, 0, keep.w, keep.h);
    savedX_ = keep.x;
    savedY_ = keep.y;
  }
  if (frame.HasPixels()) {
    if (frame.PixelType() != ie1bw && frame.PixelType() != ie24bgr) frame.SetPixelType(ie24bgr);
    DrawThroughMask(frame, mask, canvas_, f.Left, f.Top);
  }
  composed_ = k;
  progress.ReportPercent(int(int64_t(k) * 100 / Count()));
  return !progress.Aborted();
}

bool TGIFReader::ReadComposed(int i, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
  FillParams(i, params);
  if (i < 0 || i >= Count()) {
    progress.Fail(TIEFailure::NoSuchImage, "frame " + std::to_string(i + 1) + " of " + std::to_string(Count()));
    return false;
  }
  if (Count() == 1) {
    TIEMask mask;
    if (!ReadFrame(0, bitmap, &mask, params.NativePixelFormat, params, progress)) return false;
    bitmap.DropAlphaPlane();
    if (bitmap.HasPixels()) mask.CopyToAlpha(bitmap);
    return true;
  }
  if (i < composed_) {
    canvas_.ReleasePixels();
    saved_.ReleasePixels();
    composed_ = -1;
  }
  while (composed_ < i)
    if (!ComposeNext(params, progress)) return false;
  CopyWithAlpha(canvas_, bitmap);
  return true;
}

// ---------------------------------------------------------------------------
// The operations

void ReadGIFFrameFromStream(TIEStream& stream, TIEBitmap& bitmap, int& frameCounter, TIOParamsVals& params,
                            TProgressRec& progress, bool paramsOnly, TIEMask* mask, bool noMask,
                            std::unique_ptr<TIEMask>* madeMask) {
  progress.ReportPercent(0);
  if (progress.Aborted()) return;
  TGIFReader reader(stream);
  if (!reader.Open(progress)) return;
  const int64_t end = stream.Position();
  const int t = params.GIF_FrameIndex;
  reader.FillParams(t, params);
  frameCounter = reader.Count();
  if (paramsOnly)
    for (const TGIFFrameEntry& f : reader.Index().Frames) params.GIF_FrameDelays.push_back(f.Delay);
  if (t >= 0 && t < reader.Count() && !paramsOnly) {
    progress.ReportPercent(30);
    if (progress.Aborted()) return;
    std::unique_ptr<TIEMask> own;
    TIEMask* m = noMask ? nullptr : mask;
    if (!noMask && !mask) {
      own = std::make_unique<TIEMask>();
      m = own.get();
    }
    if (!reader.ReadFrame(t, bitmap, m, params.NativePixelFormat, params, progress)) return;
    progress.ReportPercent(70);
    if (own && madeMask) *madeMask = std::move(own);
  }
  stream.SetPosition(end);
  if (!progress.Aborted()) progress.ReportPercent(100);
}

int CountGIFFrames(const std::string& fileName) {
  try {
    TIEFileStream s(fileName, TFileMode::Read);
    TGIFReader reader(s);
    std::atomic<bool> aborted = false;
    TProgressRec quiet;
    quiet.Aborting = &aborted;
    return reader.Open(quiet) ? reader.Count() : 0;
  } catch (...) {
    return 0;
  }
}

int LoadGIFComposed(TIEStream& stream, TIEBitmap& target, TIOParamsVals& params, TProgressRec& progress) {
  if (progress.Aborting) *progress.Aborting = false;
  params.ClearMetadata();
  target.DropAlphaPlane();
  const int t = params.GIF_FrameIndex;
  TGIFReader reader(stream);
  if (!reader.Open(progress)) return 0;
  const int64_t end = stream.Position();
  const int count = reader.Count();
  if (count == 0) {
    reader.FillParams(-1, params);
    progress.Fail(TIEFailure::BadData, "no image in the file");
    return 0;
  }
  // Past the last frame: the last one, as a player leaves it.
  reader.ReadComposed(std::clamp(t, 0, count - 1), target, params, progress);
  params.GIF_FrameIndex = t;
  stream.SetPosition(end);
  return count;
}

}  // namespace tavrelo
