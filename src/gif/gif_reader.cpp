#include "gif/gif_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "gif/gif_writer.h"
#include "image/settings.h"

namespace tavrelo {

namespace {

// Size limits. A frame's pixels come from its LZW codes. Codes are at least 3 bits
// wide, and a code's string is at most one pixel longer than the longest string
// made before it since the last clear, so one clear-to-clear cycle (at most 4094
// codes, about 5.6 KiB) yields under 8.4 million pixels: below 1500 pixels per data
// byte, however the codes are chosen. We allow 4096 per byte. A frame larger than
// that, or than kGIFMaxFramePixels, is refused before anything is allocated, so a
// small file that declares a 65535 x 65535 frame costs nothing.
constexpr int64_t kPixelsPerDataByte = 4096;

// Frames up to this size are allowed whatever their data (a frame without data is
// a valid, blank frame).
constexpr int64_t kFreePixels = int64_t(1) << 16;

int64_t DataBoundPixels(int64_t dataBytes) {
  return std::max(kFreePixels, dataBytes * kPixelsPerDataByte);
}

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

// Passes data sub-blocks up to the terminator; returns the data bytes they hold and
// whether the terminator was reached inside the stream.
bool SkipSubBlocks(TIEStream& s, int64_t* dataBytes = nullptr) {
  const int64_t size = s.Size();
  int64_t total = 0;
  for (;;) {
    const int len = s.ReadByte();
    if (len < 0) break;
    if (len == 0) {
      if (dataBytes) *dataBytes = total;
      return true;
    }
    const int64_t pos = s.Position();
    total += std::min<int64_t>(len, size - pos);
    if (pos + len > size) {
      s.SetPosition(size);
      break;
    }
    s.SetPosition(pos + len);
  }
  if (dataBytes) *dataBytes = total;
  return false;
}

void PackBilevelRow(const uint8_t* idx, int width, uint8_t* out, int rowBytes) {
  std::memset(out, 0, size_t(rowBytes));
  for (int x = 0; x < width; ++x)
    if (idx[x]) out[x >> 3] |= uint8_t(0x80 >> (x & 7));
}

}  // namespace

void ReadGIFFrameFromStream(TIEStream& stream, TIEBitmap& bitmap, int& frameCounter,
                            TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                            TIEMask* mask, bool noMask, std::unique_ptr<TIEMask>* madeMask) {
  progress.ReportPercent(0);
  if (progress.Aborted()) return;
  uint8_t gcePacked = 0, gceTransparent = 0;
  int gceDelay = 0;
  const int t = params.GIF_FrameIndex;

  uint8_t head[13];
  if (stream.Read(head, 13) != 13 || std::memcmp(head, "GIF", 3) != 0) {
    progress.Abort();
    return;
  }
  params.GIF_Version.assign(reinterpret_cast<const char*>(head), 6);
  params.GIF_ScreenWidth = head[6] | (head[7] << 8);
  params.GIF_ScreenHeight = head[8] | (head[9] << 8);
  params.GIF_PixelAspect = head[12];
  params.SamplesPerPixel = 1;
  params.SetResolutionX(DefaultResolutionX);
  params.SetResolutionY(DefaultResolutionY);
  std::vector<TIEColorTriple> global;
  if (head[10] & 0x80) {
    global = ReadTable(stream, head[10] & 7);
    if (head[11] < global.size()) params.GIF_BackgroundColor = global[head[11]];
  }
  const int64_t size = stream.Size();
  if (stream.Position() >= size) progress.Abort();

  int counter = 0;
  while (!progress.Aborted()) {
    int b = stream.ReadByte();
    if (stream.Position() >= size) b = 0x3B;
    if (b == 0x3B) break;
    if (b == 0x21) {
      const int label = stream.ReadByte();
      if (label == 0xF9 && counter == t) {
        uint8_t gce[6] = {};
        stream.Read(gce, 6);  // size byte, packed, delay, transparent index, terminator
        gcePacked = gce[1];
        gceDelay = gce[2] | (gce[3] << 8);
        gceTransparent = gce[4];
      } else if (label == 0xFE) {
        for (;;) {
          const int len = stream.ReadByte();
          if (len <= 0) break;
          std::string text(size_t(len), '\0');
          const int64_t got = stream.Read(text.data(), len);
          text.resize(size_t(std::max<int64_t>(got, 0)));
          text.resize(std::strlen(text.c_str()));
          if (!text.empty()) params.GIF_CommentLines.push_back(text);
          if (got < len) break;
        }
      } else if (label >= 0) {
        SkipSubBlocks(stream);
      }
      continue;
    }
    if (b != 0x2C) continue;  // stray byte

    uint8_t desc[9] = {};
    stream.Read(desc, 9);
    std::vector<TIEColorTriple> local;
    if (desc[8] & 0x80) local = ReadTable(stream, desc[8] & 7);
    if (counter != t) {
      stream.SeekRelative(1);  // minimum code size
      SkipSubBlocks(stream);
      ++counter;
      continue;
    }

    // The target frame.
    progress.ReportPercent(30);
    if (progress.Aborted()) break;
    const int left = desc[0] | (desc[1] << 8), top = desc[2] | (desc[3] << 8);
    const int width = desc[4] | (desc[5] << 8), height = desc[6] | (desc[7] << 8);
    const bool interlaced = (desc[8] & 0x40) != 0;
    const int field = (desc[8] & 0x80) ? (desc[8] & 7) : (head[10] & 7);
    std::vector<TIEColorTriple> table = (desc[8] & 0x80) ? local : global;
    table.resize(size_t(1) << (field + 1));  // no table at all reads as black

    params.GIF_FrameLeft = left;
    params.GIF_FrameTop = top;
    params.PixelWidth = width;
    params.PixelHeight = height;
    params.GIF_FrameDelay = gceDelay;
    params.GIF_UseTransparency = (gcePacked & 1) != 0;
    params.GIF_TransparentColor = gceTransparent < table.size() ? table[gceTransparent] : TIEColorTriple{};
    params.GIF_InterlaceFlag = interlaced;
    params.GIF_Action = uint8_t((gcePacked >> 2) & 7);
    params.BitsPerSample = field + 1;
    params.SetFilePalette(table.data(), int(table.size()));

    if (paramsOnly) {
      stream.SeekRelative(1);
      SkipSubBlocks(stream);
      ++counter;
      continue;
    }

    // How many pixels can this frame's data possibly give?
    const int64_t dataStart = stream.Position();
    stream.SeekRelative(1);
    int64_t dataBytes = 0;
    SkipSubBlocks(stream, &dataBytes);
    stream.SetPosition(dataStart);
    const int64_t pixels = int64_t(width) * height;
    if (pixels > kGIFMaxFramePixels || pixels > DataBoundPixels(dataBytes)) {
      progress.Abort();
      break;
    }

    std::vector<uint8_t> raster(size_t(pixels), 0);
    const TGIFLZWDecoder decode = params.GIF_LZWDecoder ? params.GIF_LZWDecoder : DefaultGIFDecoder;
    if (decode) {
      const int64_t before = stream.Position();
      decode(stream, height, width, interlaced, raster.data());
      if (stream.Position() == before) {
        progress.Abort();
        break;
      }
    } else {
      stream.SeekRelative(1);
      SkipSubBlocks(stream);
    }
    progress.ReportPercent(70);
    if (progress.Aborted()) break;

    const bool bilevel = table.size() == 2 && table[0] == TIEColorTriple{0, 0, 0} &&
                         table[1] == TIEColorTriple{255, 255, 255};
    const TIEPixelType type = bilevel ? ie1bw : (params.NativePixelFormat ? ie8pal : ie24bgr);
    bitmap.AllocatePixels(width, height, type);

    TIEMask* m = nullptr;
    std::unique_ptr<TIEMask> own;
    if (!noMask) {
      if (mask) {
        m = mask;
      } else {
        own = std::make_unique<TIEMask>();
        m = own.get();
      }
      m->AllocateBits(width, height, 8);
      m->Fill(255);
    }

    if (type == ie8pal) {
      for (size_t i = 0; i < table.size(); ++i) bitmap.SetPaletteEntry(int(i), table[i]);
      bitmap.QuantizeColors = int(table.size());
    }
    if (bitmap.HasPixels()) {
      std::vector<uint8_t> row(static_cast<size_t>(bitmap.RowBytes()));
      const size_t tableMask = table.size() - 1;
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
        if (m && params.GIF_UseTransparency) {
          uint8_t* mr = m->ScanLine(y);
          for (int x = 0; x < width; ++x)
            if (idx[x] == gceTransparent) mr[x] = 0;
        }
      }
    }
    if (own && madeMask) *madeMask = std::move(own);
    ++counter;
  }
  params.GIF_FrameCount = counter;
  frameCounter = counter;
  if (!progress.Aborted()) progress.ReportPercent(100);
}

int CountGIFFrames(const std::string& fileName) {
  try {
    TIEFileStream s(fileName, TFileMode::Read);
    uint8_t head[13];
    if (s.Read(head, 13) != 13 || std::memcmp(head, "GIF", 3) != 0) return 0;
    if (head[10] & 0x80) s.SeekRelative(int64_t(3) << ((head[10] & 7) + 1));
    const int64_t size = s.Size();
    int count = 0;
    for (;;) {
      int b = s.ReadByte();
      if (s.Position() >= size) b = 0x3B;
      if (b == 0x3B) return count;
      if (b == 0x21) {
        if (s.ReadByte() < 0 || !SkipSubBlocks(s)) return count;
      } else if (b == 0x2C) {
        uint8_t desc[9];
        if (s.Read(desc, 9) != 9) return count;
        if (desc[8] & 0x80) s.SeekRelative(int64_t(3) << ((desc[8] & 7) + 1));
        if (s.Position() >= size) return count;
        s.SeekRelative(1);
        if (!SkipSubBlocks(s)) return count;
        ++count;
      }
    }
  } catch (...) {
    return 0;
  }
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

// Fills whole rows at a time: canvases can be large.
void FillRectColour(TIEBitmap& bmp, Rect r, TIEColorTriple c) {
  if (!bmp.HasPixels() || !Clip(bmp, r)) return;
  const TIEPixelType t = bmp.PixelType();
  if (t == ie24bgr || t == ie8pal || t == ie8gray) {
    const int bpp = t == ie24bgr ? 3 : 1;
    std::vector<uint8_t> pattern(size_t(r.w) * bpp);
    if (t == ie24bgr) {
      for (int x = 0; x < r.w; ++x) std::memcpy(pattern.data() + 3 * size_t(x), &c, 3);
    } else {
      const int v = t == ie8pal ? NearestPaletteIndex(bmp.Palette(), std::min(bmp.PaletteSize(), 256), c)
                                : IEGrey(c);
      std::fill(pattern.begin(), pattern.end(), uint8_t(v));
    }
    for (int y = r.y; y < r.y + r.h; ++y)
      std::memcpy(bmp.RowPointer(y) + size_t(r.x) * bpp, pattern.data(), pattern.size());
    return;
  }
  const double value = t == ie1bw ? (IEGrey(c) >= 128 ? 1 : 0) : IEGrey(c);
  bmp.FillArea(r.x, r.y, r.x + r.w - 1, r.y + r.h - 1, value);
}

void FillAlpha(TIEBitmap& bmp, Rect r, uint8_t v) {
  TIEBitmap* a = bmp.AlphaPlane();
  if (!a || !a->HasPixels() || !Clip(*a, r)) return;
  for (int y = r.y; y < r.y + r.h; ++y) std::memset(a->RowPointer(y) + r.x, v, size_t(r.w));
}

// Draws frame at (dx, dy) where its alpha is opaque; the canvas alpha becomes opaque
// wherever the frame drew.
void DrawThroughAlpha(TIEBitmap& frame, TIEBitmap& canvas, int dx, int dy) {
  const int fw = frame.Width(), fh = frame.Height();
  const int cw = canvas.Width(), ch = canvas.Height();
  const int x0 = std::max(0, -dx), y0 = std::max(0, -dy);
  const int x1 = std::min(fw, cw - dx), y1 = std::min(fh, ch - dy);
  if (x0 >= x1 || y0 >= y1) return;
  const TIEPixelType ft = frame.PixelType(), ct = canvas.PixelType();
  const bool hasAlpha = frame.HasAlphaPlane();
  std::vector<uint8_t> src(static_cast<size_t>(frame.RowBytes()));
  std::vector<uint8_t> alpha(static_cast<size_t>(fw), 255);
  std::vector<uint8_t> dst(static_cast<size_t>(canvas.RowBytes()));
  TIEBitmap* canvasAlpha = canvas.AlphaPlane();
  for (int y = y0; y < y1; ++y) {
    std::memcpy(src.data(), frame.RowPointer(y), src.size());
    if (hasAlpha) std::memcpy(alpha.data(), frame.AlphaPlane()->RowPointer(y), size_t(fw));
    std::memcpy(dst.data(), canvas.RowPointer(y + dy), dst.size());
    uint8_t* ca = canvasAlpha->RowPointer(y + dy);
    for (int x = x0; x < x1; ++x) {
      if (alpha[size_t(x)] != 255) continue;
      const int cx = x + dx;
      ca[cx] = 255;
      if (ct == ie24bgr) {
        TIEColorTriple c;
        if (ft == ie1bw) {
          const uint8_t v = ((src[size_t(x >> 3)] >> (7 - (x & 7))) & 1) ? 255 : 0;
          c = {v, v, v};
        } else if (ft == ie8pal) {
          c = frame.PaletteEntry(src[size_t(x)]);
        } else {
          std::memcpy(&c, src.data() + 3 * size_t(x), 3);
        }
        std::memcpy(dst.data() + 3 * size_t(cx), &c, 3);
      } else if (ct == ie1bw) {
        const bool on = (src[size_t(x >> 3)] >> (7 - (x & 7))) & 1;
        if (on) dst[size_t(cx >> 3)] |= uint8_t(0x80 >> (cx & 7));
        else dst[size_t(cx >> 3)] &= uint8_t(~(0x80 >> (cx & 7)));
      } else {
        dst[size_t(cx)] = src[size_t(x)];
      }
    }
    std::memcpy(canvas.RowPointer(y + dy), dst.data(), dst.size());
  }
}

// Grows the canvas to w x h keeping its pixels at the top left.
void EnlargeCanvas(TIEBitmap& canvas, int w, int h, TIEColorTriple background) {
  const int ow = canvas.Width(), oh = canvas.Height();
  if (ow >= w && oh >= h) return;
  const int nw = std::max(ow, w), nh = std::max(oh, h);
  if (nw > ow) canvas.SetWidthKeep(nw);
  if (nh > oh) canvas.SetHeightKeep(nh);
  TIEBitmap* a = canvas.AlphaPlane();
  if (a->Width() != nw || a->Height() != nh) {
    if (nw > a->Width()) a->SetWidthKeep(nw);
    if (nh > a->Height()) a->SetHeightKeep(nh);
  }
  FillRectColour(canvas, {ow, 0, nw - ow, nh}, background);
  FillRectColour(canvas, {0, oh, ow, nh - oh}, background);
  FillAlpha(canvas, {ow, 0, nw - ow, nh}, 255);
  FillAlpha(canvas, {0, oh, ow, nh - oh}, 255);
}

void CopyWithAlpha(TIEBitmap& from, TIEBitmap& to) {
  to.CopyFrom(from);
  if (!from.HasAlphaPlane()) to.DropAlphaPlane();
}

}  // namespace

int LoadGIFComposed(TIEStream& stream, TIEBitmap& target, TIOParamsVals& params,
                    TProgressRec& progress) {
  if (progress.Aborting) *progress.Aborting = false;
  params.ClearMetadata();
  target.DropAlphaPlane();
  const int64_t p0 = stream.Position();
  const int t = params.GIF_FrameIndex;
  TIEBitmap canvas;
  canvas.ChangeLocation(ieTBitmap);
  uint8_t prevDisposal = 0;
  Rect prevRect;
  int fc = 0;
  TProgressRec quiet;
  quiet.Aborting = progress.Aborting;
  bool haveResult = false;

  for (int i = 0;; ++i) {
    TIEBitmap frame;
    stream.SetPosition(p0);
    params.GIF_FrameIndex = i;
    // Every read collects the file's comments again; keep one copy.
    params.GIF_CommentLines.clear();
    std::unique_ptr<TIEMask> mask;
    ReadGIFFrameFromStream(stream, frame, fc, params, quiet, false, nullptr, false, &mask);
    if (progress.Aborted()) break;
    const int W = std::max(params.GIF_ScreenWidth, frame.Width());
    const int H = std::max(params.GIF_ScreenHeight, frame.Height());
    if (mask) mask->CopyToAlpha(frame);
    if (fc > 1) {
      // The canvas follows the same rule as a frame, with all the file's bytes as
      // its data: a few bytes cannot ask for a huge logical screen.
      if (int64_t(W) * H > std::min(kGIFMaxFramePixels, DataBoundPixels(stream.Size() - p0))) {
        progress.Abort();
        break;
      }
      const TIEColorTriple bg = params.GIF_BackgroundColor;
      if (prevDisposal == 2) {
        FillRectColour(canvas, prevRect, bg);
        if (canvas.HasPixels()) FillAlpha(canvas, prevRect, 0);
      }
      TIEPixelType want = frame.PixelType();
      // Bilevel and true-colour frames meet on a true-colour canvas, keeping what is
      // already drawn.
      if (canvas.HasPixels() && want != canvas.PixelType()) {
        const TIEPixelType ct = canvas.PixelType();
        if ((want == ie1bw && ct == ie24bgr) || (want == ie24bgr && ct == ie1bw)) {
          canvas.SetPixelType(ie24bgr);
          want = ie24bgr;
        }
      }
      if (!canvas.HasPixels() || canvas.PixelType() != want) {
        canvas.AllocatePixels(W, H, want);
        if (want == ie8pal)
          for (int k = 0; k < frame.PaletteSize(); ++k) canvas.SetPaletteEntry(k, frame.PaletteEntry(k));
        FillRectColour(canvas, {0, 0, W, H}, bg);
        FillAlpha(canvas, {0, 0, W, H}, 0);
      }
      EnlargeCanvas(canvas, W, H, bg);
      if (frame.HasPixels())
        DrawThroughAlpha(frame, canvas, params.GIF_FrameLeft, params.GIF_FrameTop);
      prevRect = {params.GIF_FrameLeft, params.GIF_FrameTop, frame.Width(), frame.Height()};
      prevDisposal = params.GIF_Action;
    }
    haveResult = true;
    if (fc <= 1) CopyWithAlpha(frame, target);
    progress.ReportPercent(fc > 0 ? int(int64_t(i) * 100 / fc) : 0);
    if (progress.Aborted()) break;
    if (i >= t || i + 1 >= fc) break;
  }
  if (haveResult && fc > 1 && canvas.HasPixels()) CopyWithAlpha(canvas, target);
  params.GIF_FrameIndex = t;
  return fc;
}

}  // namespace tavrelo
