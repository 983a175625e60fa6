// SPDX-License-Identifier: GPL-3.0-or-later
#include "gif/gif_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "gif/gif_blocks.h"
#include "gif/gif_colours.h"
#include "gif/gif_lzw.h"
#include "image/palette_refine.h"
#include "image/quantizer.h"

namespace tavrelo {

namespace {

constexpr int kMaxGIFSide = 65535;

using Bytes = TGIFBytes;

// The bitmap a frame is reduced from, with its colour depth.
struct WorkingBitmap {
  TIEBitmap* bmp = nullptr;
  std::unique_ptr<TIEBitmap> owned;
  int n = 8;    // bits per table index
  int k = 256;  // real colours; entry k is the transparent one when the source has alpha
  bool hasAlpha = false;
  // Table of a bilevel working bitmap: the picture's own two colours when it has
  // exactly two, black and white for an ie1bw source or a thresholded copy.
  TIEColorTriple colour0{0, 0, 0};
  TIEColorTriple colour1{255, 255, 255};
};

// Pixels at least half opaque keep their colour; the rest take the one transparent
// entry a GIF frame has.
constexpr uint8_t kOpaqueFrom = 128;

// An alpha plane in which every pixel is opaque needs no transparent entry: readers such as
// the PNG one hand back a full mask even for opaque pictures, and reserving an entry for it
// would cost every such frame one colour. The plane is scanned rather than trusting
// UniformMax, which direct row writes do not clear.
bool HasTransparentPixels(TIEBitmap& src) {
  if (!src.HasAlphaPlane()) return false;
  TIEBitmap* a = src.AlphaPlane();
  const int w = a->Width(), h = a->Height();
  for (int y = 0; y < h; ++y) {
    const uint8_t* r = a->RowPointer(y);
    for (int x = 0; x < w; ++x)
      if (r[x] < kOpaqueFrom) return true;
  }
  return false;
}

WorkingBitmap ChooseWorkingBitmap(TIEBitmap& src, TIOParamsVals& params) {
  WorkingBitmap w;
  int bps = params.BitsPerSample;
  if (bps < 1 || bps > 8) bps = 8;  // the format holds 1..8 bits only
  w.bmp = &src;
  w.n = bps;
  if (bps == 1 && src.PixelType() != ie1bw) {
    // One bit per pixel for every frame, new file or inserted: a picture of two
    // colours keeps them, any other is made bilevel.
    if (auto two = MakeTwoColourBitmap(src, w.colour0, w.colour1)) {
      w.owned = std::move(two);
    } else {
      w.owned = std::make_unique<TIEBitmap>();
      w.owned->CopyFrom(src);
      w.owned->SetPixelType(ie1bw);
    }
    w.bmp = w.owned.get();
  }
  // Reduce everything that is neither bilevel nor palette through true colour.
  const TIEPixelType t = w.bmp->PixelType();
  const bool bilevelOk = t == ie1bw && bps == 1;
  if (!bilevelOk && t != ie8pal && t != ie24bgr) {
    auto copy = std::make_unique<TIEBitmap>();
    copy->CopyFrom(*w.bmp);
    copy->SetPixelType(ie24bgr);
    w.owned = std::move(copy);
    w.bmp = w.owned.get();
  }
  // A picture with an alpha plane carries its own transparency: the flag follows
  // the plane, so an opaque picture never inherits the flag of an earlier frame.
  // The record's transparent colour serves only pictures without a plane.
  w.hasAlpha = HasTransparentPixels(src);
  // A frame that must name a transparent entry reserves it as one with
  // transparent pixels does (an opaque plane: no pixel takes it).
  if (params.GIF_NameTransparent && !w.hasAlpha) {
    src.AlphaPlane();
    w.hasAlpha = true;
  }
  if (src.HasAlphaPlane()) params.GIF_UseTransparency = w.hasAlpha;
  // Two colours and the transparent entry need a table of four.
  if (w.hasAlpha && w.n == 1) w.n = 2;
  w.k = 1 << w.n;
  if (w.hasAlpha) w.k -= 1;
  // A colour cap (or a shared palette) narrows the table to the smallest size that
  // holds its colours and the transparent entry.
  const int cap = params.GIF_FixedPalette.empty() ? params.GIF_MaxColors : int(params.GIF_FixedPalette.size());
  if (cap > 0 && w.bmp->PixelType() != ie1bw) {
    const int colours = std::clamp(cap, 2, 256);
    int n = 1;
    while ((1 << n) < colours + (w.hasAlpha ? 1 : 0)) ++n;
    if (n < w.n) {
      w.n = n;
      w.k = (1 << n) - (w.hasAlpha ? 1 : 0);
    }
    w.k = std::min(w.k, colours);
  }
  return w;
}

// A frame reduced to a colour table (blue, green, red) and an index raster.
struct ReducedFrame {
  int width = 0, height = 0;
  int n = 8;
  std::array<TIEColorTriple, 256> table{};
  std::vector<uint8_t> raster;
  int background = 0;
  int transparent = 0;
};

class IndexCache {
 public:
  IndexCache() { keys_.fill(kEmpty); }
  template <class F>
  int Get(TIEColorTriple c, F&& compute) {
    const uint32_t key = uint32_t(c.b) | (uint32_t(c.g) << 8) | (uint32_t(c.r) << 16);
    const uint32_t s = (key * 2654435761u) >> 20;
    if (keys_[s] != key) {
      keys_[s] = key;
      vals_[s] = uint8_t(compute(c));
    }
    return vals_[s];
  }

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  std::array<uint32_t, 4096> keys_;
  std::array<uint8_t, 4096> vals_{};
};

uint32_t Key(TIEColorTriple c) { return uint32_t(c.b) | (uint32_t(c.g) << 8) | (uint32_t(c.r) << 16); }

// The colours of a true-colour picture in order of first appearance, written to
// table, with their indexes; none when there are more than k.
std::optional<std::unordered_map<uint32_t, int>> ExactColours(TIEBitmap& bmp, int k, TIEColorTriple* table) {
  std::unordered_map<uint32_t, int> index;
  std::vector<TIEColorTriple> found;
  std::vector<TIEColorTriple> colours;
  uint32_t last = 0xFFFFFFFFu;
  for (int y = 0; y < bmp.Height(); ++y) {
    RowColours(bmp, y, colours);
    for (const TIEColorTriple& c : colours) {
      const uint32_t key = Key(c);
      if (key == last) continue;
      last = key;
      if (index.emplace(key, int(found.size())).second) {
        if (int(found.size()) >= k) return std::nullopt;
        found.push_back(c);
      }
    }
  }
  std::copy(found.begin(), found.end(), table);
  return index;
}

// 8x8 Bayer matrix: thresholds 0..63 spread evenly over every 2x2, 4x4 and 8x8 block.
constexpr uint8_t kBayer8[8][8] = {{0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
                                   {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
                                   {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
                                   {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21}};

// Maps a true-colour picture to table[0..k-1] with dithering: mode 1 is
// Floyd-Steinberg error diffusion in serpentine order, mode 2 an ordered 8x8
// Bayer pattern. A pixel whose four neighbours share its colour lies in a flat
// area: it takes its nearest entry undithered and passes no error on, so flat
// backgrounds stay clean and compress well. Transparent pixels (opacityOf sets
// them 0) take `transparent` and neither take nor pass error. The result
// depends on the pixels only.
template <class Lookup, class Opacity>
void DitherFrame(TIEBitmap& bmp, int mode, const TIEColorTriple* table, int k, Lookup&& lookup, Opacity&& opacityOf,
                 uint8_t* raster, uint8_t transparent) {
  const int W = bmp.Width(), H = bmp.Height();
  std::vector<TIEColorTriple> above, row, below;
  std::vector<uint8_t> opaque(size_t(W), 1);
  RowColours(bmp, 0, row);
  if (H > 1) RowColours(bmp, 1, below);
  // Error of the current and the next row, per channel, with a pixel of margin on
  // either side; in sixteenths.
  std::vector<int> err(size_t(W + 2) * 3, 0), next(size_t(W + 2) * 3, 0);
  // Ordered dithering spreads over about half a step between neighbouring entries of
  // an evenly spread table of k colours.
  int spread = 256;
  for (int c = 1; c * c * c <= k; ++c) spread = 256 / c;
  auto flat = [&](int x) {
    const TIEColorTriple c = row[size_t(x)];
    if (x > 0 && row[size_t(x - 1)] != c) return false;
    if (x + 1 < W && row[size_t(x + 1)] != c) return false;
    if (!above.empty() && above[size_t(x)] != c) return false;
    if (!below.empty() && below[size_t(x)] != c) return false;
    return true;
  };
  auto clamp8 = [](int v) { return uint8_t(std::clamp(v, 0, 255)); };
  constexpr int kMaxCarried = 32;
  for (int y = 0; y < H; ++y) {
    opacityOf(y, opaque);
    uint8_t* out = raster + size_t(y) * size_t(W);
    const bool leftToRight = (y & 1) == 0;
    std::fill(next.begin(), next.end(), 0);
    for (int i = 0; i < W; ++i) {
      const int x = leftToRight ? i : W - 1 - i;
      if (!opaque[size_t(x)]) {
        out[x] = transparent;
        continue;
      }
      const TIEColorTriple c = row[size_t(x)];
      if (flat(x)) {
        out[x] = uint8_t(lookup(c));
        continue;
      }
      if (mode == 2) {
        const int d = (int(kBayer8[y & 7][x & 7]) * 2 - 63) * spread / 256;
        out[x] = uint8_t(lookup(TIEColorTriple{clamp8(c.b + d), clamp8(c.g + d), clamp8(c.r + d)}));
        continue;
      }
      // The error a pixel takes is bounded: where the table cannot reach a colour at
      // all, unbounded error would pile up and smear across the picture.
      const int* e = &err[size_t(x + 1) * 3];
      auto carried = [&](int ch) { return std::clamp(e[ch] / 16, -kMaxCarried, kMaxCarried); };
      const TIEColorTriple want{clamp8(c.b + carried(0)), clamp8(c.g + carried(1)), clamp8(c.r + carried(2))};
      const int idx = lookup(want);
      out[x] = uint8_t(idx);
      const TIEColorTriple got = table[idx];
      const int diff[3] = {int(want.b) - got.b, int(want.g) - got.g, int(want.r) - got.r};
      const int ahead = leftToRight ? 1 : -1;
      for (int ch = 0; ch < 3; ++ch) {
        err[size_t(x + 1 + ahead) * 3 + size_t(ch)] += diff[ch] * 7;
        next[size_t(x + 1 - ahead) * 3 + size_t(ch)] += diff[ch] * 3;
        next[size_t(x + 1) * 3 + size_t(ch)] += diff[ch] * 5;
        next[size_t(x + 1 + ahead) * 3 + size_t(ch)] += diff[ch];
      }
    }
    std::swap(err, next);
    above.swap(row);
    row.swap(below);
    below.clear();
    if (y + 2 < H) RowColours(bmp, y + 2, below);
  }
}

void ReduceFrame(WorkingBitmap& w, TIEBitmap& src, TIOParamsVals& params, ReducedFrame& f) {
  TIEBitmap& bmp = *w.bmp;
  f.width = bmp.Width();
  f.height = bmp.Height();
  f.n = w.n;
  f.table.fill(TIEColorTriple{});
  f.raster.assign(size_t(f.width) * size_t(f.height), 0);
  const int k = w.k;
  const int W = f.width;
  auto nearest = [&](TIEColorTriple c) { return NearestPaletteIndex(f.table.data(), k, c); };

  std::vector<uint8_t> alpha;
  if (w.hasAlpha) alpha.resize(size_t(W));
  auto readAlpha = [&](int y) {
    if (!w.hasAlpha) return;
    TIEBitmap* a = src.AlphaPlane();
    const int aw = std::min(W, a->Width());
    if (y < a->Height()) std::memcpy(alpha.data(), a->RowPointer(y), size_t(aw));
    std::fill(alpha.begin() + aw, alpha.end(), uint8_t(255));
  };
  auto transparentAt = [&](int x) { return w.hasAlpha && alpha[size_t(x)] < kOpaqueFrom; };

  if (bmp.PixelType() == ie1bw) {
    f.table[0] = w.colour0;
    f.table[1] = w.colour1;
    std::vector<uint8_t> row(size_t(bmp.RowBytes()));
    for (int y = 0; y < f.height; ++y) {
      std::memcpy(row.data(), bmp.RowPointer(y), row.size());
      readAlpha(y);
      uint8_t* out = f.raster.data() + size_t(y) * size_t(W);
      for (int x = 0; x < W; ++x) out[x] = transparentAt(x) ? uint8_t(k) : (row[size_t(x >> 3)] >> (7 - (x & 7))) & 1;
    }
    auto nearest2 = [&](TIEColorTriple c) { return NearestPaletteIndex(f.table.data(), 2, c); };
    f.background = nearest2(params.GIF_BackgroundColor);
    f.transparent = w.hasAlpha ? k : nearest2(params.GIF_TransparentColor);
    return;
  }

  if (bmp.PixelType() == ie8pal) {
    TIEQuantizer q(bmp, f.table.data(), std::max(k, 1), -1);
    // Palette values beyond the table go to the table entry nearest their colour.
    std::array<uint8_t, 256> map{};
    for (int v = 0; v < 256; ++v) map[size_t(v)] = v < k ? uint8_t(v) : uint8_t(nearest(bmp.PaletteEntry(v)));
    std::vector<uint8_t> row(size_t(bmp.RowBytes()));
    for (int y = 0; y < f.height; ++y) {
      std::memcpy(row.data(), bmp.RowPointer(y), row.size());
      readAlpha(y);
      uint8_t* out = f.raster.data() + size_t(y) * size_t(W);
      for (int x = 0; x < W; ++x) out[x] = transparentAt(x) ? uint8_t(k) : map[row[size_t(x)]];
    }
    f.background = nearest(params.GIF_BackgroundColor);
    f.transparent = w.hasAlpha ? k : nearest(params.GIF_TransparentColor);
    return;
  }

  // A picture with no more colours than the table holds keeps every one of them; the
  // quantizer's grey ramp would move the levels of a grey picture (white becomes 192
  // in a table of four). A shared palette is taken as it is.
  const bool fixed = !params.GIF_FixedPalette.empty();
  std::optional<std::unordered_map<uint32_t, int>> exact;
  if (!fixed) exact = ExactColours(bmp, k, f.table.data());
  std::unique_ptr<TIEQuantizer> q;
  // After a refinement, with a given table or when dithering (which asks for colours
  // the picture does not hold, where the quantizer's look-up is not exact), colours
  // map to the nearest entry; otherwise the quantizer's own look-up serves.
  bool nearestOnly = fixed || params.GIF_Dither != 0;
  if (fixed) {
    const int n = std::min<int>(k, int(params.GIF_FixedPalette.size()));
    std::copy_n(params.GIF_FixedPalette.begin(), n, f.table.begin());
  } else if (!exact) {
    q = std::make_unique<TIEQuantizer>(bmp, f.table.data(), std::max(k, 1), -1);
    if (params.GIF_RefinePasses > 0) {
      TColourHistogram hist;
      std::vector<TIEColorTriple> colours;
      for (int y = 0; y < f.height; ++y) {
        readAlpha(y);
        if (!w.hasAlpha) {
          hist.AddRow(bmp.RowPointer(y), W);
          continue;
        }
        RowColours(bmp, y, colours);
        for (int x = 0; x < W; ++x)
          if (!transparentAt(x)) hist.Add(colours[size_t(x)]);
      }
      if (hist.Distinct() > 0) RefinePalette(hist, f.table.data(), k, params.GIF_RefinePasses);
      nearestOnly = true;
    }
  }
  auto indexOf = [&](TIEColorTriple c) {
    if (exact) {
      auto it = exact->find(Key(c));
      if (it != exact->end()) return it->second;
      return nearest(c);
    }
    if (nearestOnly) return NearestEntrySq(f.table.data(), k, c);
    const int i = q->RGBIndex(c);
    return (i >= 0 && i < k) ? i : nearest(c);
  };
  IndexCache cache;
  auto lookup = [&](TIEColorTriple c) { return cache.Get(c, indexOf); };
  if (!exact && params.GIF_Dither != 0) {
    DitherFrame(
        bmp, params.GIF_Dither, f.table.data(), k, lookup,
        [&](int y, std::vector<uint8_t>& opaque) {
          readAlpha(y);
          for (int x = 0; x < W; ++x) opaque[size_t(x)] = transparentAt(x) ? 0 : 1;
        },
        f.raster.data(), uint8_t(k));
  } else {
    std::vector<TIEColorTriple> colours;
    for (int y = 0; y < f.height; ++y) {
      RowColours(bmp, y, colours);
      readAlpha(y);
      uint8_t* out = f.raster.data() + size_t(y) * size_t(W);
      for (int x = 0; x < W; ++x) out[x] = transparentAt(x) ? uint8_t(k) : uint8_t(lookup(colours[size_t(x)]));
    }
  }
  f.background = indexOf(params.GIF_BackgroundColor);
  f.transparent = w.hasAlpha ? k : indexOf(params.GIF_TransparentColor);
}

void PutColourTable(Bytes& b, const ReducedFrame& f) { PutGIFColourTable(b, f.table.data(), int(f.table.size()), f.n); }

void PutGraphicControl(Bytes& b, const TIOParamsVals& params, const ReducedFrame& f) {
  // Disposal 2 (restore to background) for every frame we write.
  PutGIFGraphicControl(b, 2, params.GIF_UseTransparency, params.GIF_FrameDelay, f.transparent);
}

void PutImageDescriptor(Bytes& b, const TIOParamsVals& params, const ReducedFrame& f, bool localTable) {
  PutGIFImageDescriptor(b, params.GIF_FrameLeft, params.GIF_FrameTop, f.width, f.height, params.GIF_InterlaceFlag,
                        localTable ? f.n : 0);
}

TGIFLZWEncoder EncoderOf(const TIOParamsVals& params) {
  return params.GIF_LZWEncoder ? params.GIF_LZWEncoder : DefaultGIFEncoder;
}

bool FrameSizeFits(TIEBitmap& bmp) {
  return bmp.Width() >= 1 && bmp.Height() >= 1 && bmp.Width() <= kMaxGIFSide && bmp.Height() <= kMaxGIFSide;
}

// Writes and notes a short write in the abort flag (the writing goes on).
void WatchedWrite(TIEStream& s, const Bytes& b, TProgressRec& progress) {
  if (b.empty()) return;
  if (s.Write(b.data(), int64_t(b.size())) != int64_t(b.size())) progress.Abort();
}

}  // namespace

namespace {

// frameEnd receives the position after the frame's image data (the layout of the
// new file for later insertions).
void StoreGIF(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, int64_t* frameEnd) {
  progress.ReportPercent(0);
  if (progress.Aborted()) return;
  if (!FrameSizeFits(bitmap)) {
    progress.Abort();
    return;
  }
  const TGIFLZWEncoder encode = EncoderOf(params);
  ReducedFrame f;
  {
    WorkingBitmap w = ChooseWorkingBitmap(bitmap, params);
    ReduceFrame(w, bitmap, params, f);
  }
  progress.ReportPercent(30);
  if (progress.Aborted()) return;

  Bytes head;
  // The screen holds the frame where it is placed.
  PutGIFScreen(head, params.GIF_Version, params.GIF_FrameLeft + f.width, params.GIF_FrameTop + f.height, f.n, f.n,
               f.background);
  PutColourTable(head, f);
  PutGraphicControl(head, params, f);
  PutImageDescriptor(head, params, f, false);
  WatchedWrite(stream, head, progress);

  progress.ReportPercent(70);
  if (progress.Aborted()) return;
  if (!encode) {
    progress.Abort();
    return;
  }
  encode(stream, f.height, f.width, params.GIF_InterlaceFlag, f.raster.data(), f.n);
  f.raster = {};
  if (frameEnd) *frameEnd = stream.Position();

  Bytes tail;
  PutGIFComment(tail, params.GIF_CommentLines);
  tail.push_back(0x3B);
  WatchedWrite(stream, tail, progress);
  progress.ReportPercent(100);
}

}  // namespace

bool ReduceGIFFrameToRGBA(TIEBitmap& bitmap, TIOParamsVals& params, std::vector<uint8_t>& rgba) {
  if (!FrameSizeFits(bitmap)) return false;
  ReducedFrame f;
  {
    WorkingBitmap w = ChooseWorkingBitmap(bitmap, params);
    ReduceFrame(w, bitmap, params, f);
  }
  const int transparent = params.GIF_UseTransparency ? f.transparent : -1;
  std::array<uint32_t, 256> colour{};
  for (size_t i = 0; i < 256; ++i) {
    const TIEColorTriple& c = f.table[i];
    colour[i] = int(i) == transparent ? 0u : 0xFF000000u | uint32_t(c.b) << 16 | uint32_t(c.g) << 8 | c.r;
  }
  rgba.resize(f.raster.size() * 4);
  uint8_t* out = rgba.data();
  for (const uint8_t v : f.raster) {
    const uint32_t c = colour[v];
    out[0] = uint8_t(c), out[1] = uint8_t(c >> 8), out[2] = uint8_t(c >> 16), out[3] = uint8_t(c >> 24);
    out += 4;
  }
  return true;
}

bool ChooseGIFFrameColours(TIEBitmap& bitmap, TIOParamsVals& params, std::vector<TIEColorTriple>& table) {
  if (!FrameSizeFits(bitmap)) return false;
  WorkingBitmap w = ChooseWorkingBitmap(bitmap, params);
  if (w.bmp->PixelType() != ie24bgr) return false;
  const int k = std::max(w.k, 1);
  table.assign(256, TIEColorTriple{});
  if (!params.GIF_FixedPalette.empty()) {
    table.assign(params.GIF_FixedPalette.begin(),
                 params.GIF_FixedPalette.begin() + std::min<long>(k, long(params.GIF_FixedPalette.size())));
  } else if (auto exact = ExactColours(*w.bmp, k, table.data())) {
    table.resize(exact->size());
  } else {
    { TIEQuantizer q(*w.bmp, table.data(), k, -1); }
    table.resize(size_t(k));
  }
  return true;
}

void StoreGIFToStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
  StoreGIF(stream, bitmap, params, progress, nullptr);
}

// ---------------------------------------------------------------------------
// Frame insertion.
//
// The result of an insertion is defined as a rewrite of the whole file: header
// (version "89a"), every block copied, stray bytes dropped, the new frame at its
// place. Building an animation frame by frame that way is quadratic, so we only
// write from the first byte where the rewritten image differs from the file, and
// for files whose layout we know from our own last write (same path, inode, size
// and modification time) we start the walk at the insertion point instead of at
// the first block. The bytes that end up in the file are the same either way.

namespace {

// Where frames sit in a file we wrote or walked: positions after each frame's image
// data, and of the first graphic control extension ahead of any image.
struct GIFLayout {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = -1;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  uint64_t fingerprint = 0;  // header and last bytes of the file
  int64_t firstControl = -1;
  std::vector<int64_t> frameEnds;
};

std::mutex gLayoutMutex;
std::map<std::string, GIFLayout>& Layouts() {
  static std::map<std::string, GIFLayout> layouts;
  return layouts;
}

// File time stamps move in steps of a clock tick, so a same-size rewrite by someone
// else within one tick would pass the stat comparison; the fingerprint of the
// header and the last 4 KiB (where the next frame goes) catches that too.
uint64_t Fingerprint(const std::string& path, int64_t size) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const std::vector<uint8_t>& b) {
    for (uint8_t v : b) h = (h ^ v) * 1099511628211ull;
  };
  try {
    TIEFileStream fs(path, TFileMode::Read);
    std::vector<uint8_t> head(size_t(std::min<int64_t>(size, 13)));
    fs.Read(head.data(), int64_t(head.size()));
    mix(head);
    const int64_t tailStart = std::max<int64_t>(0, size - 4096);
    std::vector<uint8_t> tail(size_t(size - tailStart));
    fs.SetPosition(tailStart);
    fs.Read(tail.data(), int64_t(tail.size()));
    mix(tail);
  } catch (const IEError&) {
    return 0;
  }
  return h;
}

bool StatFile(const std::string& path, GIFLayout& id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.ctimeNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  id.fingerprint = Fingerprint(path, id.size);
  return true;
}

bool SameFile(const GIFLayout& a, const GIFLayout& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtimeNs == b.mtimeNs && a.ctimeNs == b.ctimeNs &&
         a.fingerprint == b.fingerprint;
}

std::optional<GIFLayout> KnownLayout(const std::string& path) {
  GIFLayout now;
  if (!StatFile(path, now)) return std::nullopt;
  std::lock_guard<std::mutex> lock(gLayoutMutex);
  auto it = Layouts().find(path);
  if (it == Layouts().end()) return std::nullopt;
  if (!SameFile(it->second, now)) {
    Layouts().erase(it);
    return std::nullopt;
  }
  return it->second;
}

void RememberLayout(const std::string& path, GIFLayout layout) {
  std::lock_guard<std::mutex> lock(gLayoutMutex);
  if (StatFile(path, layout)) Layouts()[path] = std::move(layout);
  else Layouts().erase(path);
}

void ForgetLayout(const std::string& path) {
  std::lock_guard<std::mutex> lock(gLayoutMutex);
  Layouts().erase(path);
}

// The rewritten image of a stream, kept only from the first byte that differs.
class Rewriter {
 public:
  Rewriter(TIEStream& s, int64_t base) : s_(s), base_(base) {}

  int64_t OutPos() const { return outPos_; }
  // The first n bytes stay as they are (a walk that starts past them).
  void SkipUnchanged(int64_t n) {
    if (!diverged_ && outPos_ == 0) outPos_ = n;
  }
  // Bytes that sit unchanged at input position inPos (relative to the base).
  void Copy(int64_t inPos, const uint8_t* p, size_t n) {
    if (!diverged_ && inPos == outPos_) {
      outPos_ += int64_t(n);
      return;
    }
    Emit(p, n);
  }
  void Emit(const uint8_t* p, size_t n) {
    if (!diverged_) {
      diverged_ = true;
      divergeAt_ = outPos_;
    }
    tail_.insert(tail_.end(), p, p + n);
    outPos_ += int64_t(n);
  }
  // Copies up to n bytes from the stream's position; returns how many were there.
  int64_t CopyRange(int64_t n) {
    const int64_t pos = s_.Position();
    const int64_t avail = std::clamp<int64_t>(s_.Size() - pos, 0, n);
    if (!diverged_ && pos - base_ == outPos_) {
      outPos_ += avail;
      s_.SetPosition(pos + avail);
      return avail;
    }
    const size_t old = tail_.size();
    if (!diverged_) {
      diverged_ = true;
      divergeAt_ = outPos_;
    }
    tail_.resize(old + size_t(avail));
    const int64_t got = s_.Read(tail_.data() + old, avail);
    tail_.resize(old + size_t(std::max<int64_t>(got, 0)));
    outPos_ += std::max<int64_t>(got, 0);
    return got;
  }
  // The one write of an insertion.
  void Commit() {
    if (diverged_) {
      s_.SetPosition(base_ + divergeAt_);
      s_.WriteBuffer(tail_.data(), int64_t(tail_.size()));
    }
    if (s_.Size() != base_ + outPos_) s_.SetSize(base_ + outPos_);
    if (auto* f = dynamic_cast<TIEFileStream*>(&s_)) f->Flush();
  }

 private:
  TIEStream& s_;
  int64_t base_;
  int64_t outPos_ = 0;
  bool diverged_ = false;
  int64_t divergeAt_ = 0;
  Bytes tail_;
};

struct WalkState {
  int i = 0;  // frames passed (including the inserted one)
  int t = 0;  // insertion index, -1 once inserted
  bool sawImage = false;
  bool truncated = false;    // an extension ran into the end of the stream
  bool brokenImage = false;  // an image's data ran past the end of the stream
  int64_t firstControl = -1;
  std::vector<int64_t> frameEnds;  // output positions
};

struct InsertJob {
  TIEBitmap& bitmap;
  TIOParamsVals& params;
  TProgressRec& progress;
  WorkingBitmap work;
  Rewriter& out;
  WalkState& st;

  // Reduces and codes the new frame and appends it to the image.
  bool PutFrame() {
    const TGIFLZWEncoder encode = EncoderOf(params);
    if (!encode) {
      progress.Abort();
      return false;
    }
    ReducedFrame f;
    ReduceFrame(work, bitmap, params, f);
    TIEMemoryStream ms;
    Bytes b;
    PutGraphicControl(b, params, f);
    PutImageDescriptor(b, params, f, true);
    PutColourTable(b, f);
    ms.Write(b.data(), int64_t(b.size()));
    encode(ms, f.height, f.width, params.GIF_InterlaceFlag, f.raster.data(), f.n);
    out.Emit(ms.Data().data(), ms.Data().size());
    st.t = -1;
    st.i += 1;
    st.frameEnds.push_back(out.OutPos());
    return true;
  }
};

// The block walk of an insertion from the stream's position: every block is
// copied as it stands, stray bytes between blocks are dropped, and the new frame
// goes in at its place. Returns false when it stopped without reaching the
// trailer or the end of the stream.
bool WalkBlocks(TIEStream& s, int64_t base, InsertJob& job) {
  Rewriter& out = job.out;
  WalkState& st = job.st;
  TProgressRec& progress = job.progress;
  TGIFBlockWalker walker(s);
  TGIFBlock block;
  while (!progress.Aborted()) {
    if (!walker.Next(block)) {
      if (walker.End() == TGIFBlockWalker::CutDescriptor) {
        st.brokenImage = true;
        progress.Abort();
        return false;
      }
      if (st.i == st.t && !job.PutFrame()) return false;
      // A file that ends without its trailer gets one.
      const uint8_t trailer = 0x3B;
      if (walker.End() == TGIFBlockWalker::TrailerByte) out.Copy(walker.TrailerAt() - base, &trailer, 1);
      else out.Emit(&trailer, 1);
      return true;
    }
    if (block.Kind == TGIFBlock::Extension && block.Label == 0xF9) {
      if (!st.sawImage && st.firstControl < 0) st.firstControl = out.OutPos();
      if (st.i == st.t && !job.PutFrame()) return false;
    }
    s.SetPosition(block.Start);
    out.CopyRange(block.End - block.Start);
    s.SetPosition(block.End);
    if (block.Kind == TGIFBlock::Extension) {
      if (!block.Complete) st.truncated = true;
      continue;
    }
    // An image whose data runs past the end of the stream.
    if (!block.Complete) {
      st.brokenImage = true;
      progress.Abort();
      return false;
    }
    st.sawImage = true;
    st.i += 1;
    st.frameEnds.push_back(out.OutPos());
    if (st.i == st.t) {
      progress.ReportPercent(70);
      if (progress.Aborted()) return false;
      if (!job.PutFrame()) return false;
    }
  }
  return false;
}

int AddGIFFrameImpl(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                    const GIFLayout* known, GIFLayout* result) {
  progress.ReportPercent(0);
  if (progress.Aborted()) return 0;
  const int64_t base = stream.Position();
  const int t = params.GIF_FrameIndex;

  uint8_t head[13];
  if (stream.Read(head, 13) != 13 || std::memcmp(head, "GIF", 3) != 0) {
    // Not a GIF: nothing is changed, and the caller must not go on as if the frame
    // had been added.
    progress.Abort();
    return 0;
  }
  if (!FrameSizeFits(bitmap)) {
    progress.Abort();
    return 0;
  }
  const bool headerClean = std::memcmp(head + 3, "89a", 3) == 0;
  uint8_t newHead[13];
  std::memcpy(newHead, head, 13);
  std::memcpy(newHead + 3, "89a", 3);

  Rewriter out(stream, base);
  WalkState st;
  st.t = t;
  InsertJob job{bitmap, params, progress, ChooseWorkingBitmap(bitmap, params), out, st};

  progress.ReportPercent(30);
  if (progress.Aborted()) return 0;

  // Where the walk starts: at the first block, or straight at the insertion point
  // of a file whose layout we know.
  std::vector<int64_t> endsBefore;
  int64_t firstControlBefore = -1;
  bool started = false;
  if (known && headerClean && base == 0 && !known->frameEnds.empty()) {
    const int frames = int(known->frameEnds.size());
    int64_t startPos = -1;
    int startI = 0;
    if (t == 0 && known->firstControl >= 0) {
      startPos = known->firstControl;
    } else if (t >= 1 && t <= frames) {
      startPos = known->frameEnds[size_t(t - 1)];
      startI = t;
    } else {
      // Nothing will be inserted: walk only the blocks after the last frame.
      startPos = known->frameEnds.back();
      startI = frames;
    }
    if (startPos >= 13 && startPos < stream.Size()) {
      stream.SetPosition(startPos);
      const int b = stream.ReadByte();
      if (b == 0x21 || b == 0x2C || b == 0x3B) {
        stream.SetPosition(startPos);
        // The bytes in front are kept as they are: account for them unchanged.
        out.SkipUnchanged(startPos);
        st.i = startI;
        st.sawImage = startI > 0;
        if (startI > 0) {
          endsBefore.assign(known->frameEnds.begin(), known->frameEnds.begin() + startI);
          firstControlBefore = known->firstControl;
          st.firstControl = firstControlBefore;
        }
        started = true;
      }
    }
  }
  if (!started) {
    stream.SetPosition(base + 13);
    if (headerClean) out.Copy(0, newHead, 13);
    else out.Emit(newHead, 13);
    if (head[10] & 0x80) out.CopyRange(int64_t(3) << ((head[10] & 7) + 1));
  }

  bool done = true;
  if (started && st.i == st.t && st.t >= 1) {
    // Started right after frame t-1: this is the insertion point.
    progress.ReportPercent(70);
    if (progress.Aborted()) return 0;
    done = job.PutFrame();
  }
  done = done && WalkBlocks(stream, base, job);
  // A file whose frame data runs past its end is kept as it was; the result is the
  // count reached. Any other stop reports 0.
  if (!done || progress.Aborted()) return st.brokenImage ? st.i : 0;
  out.Commit();
  if (result) {
    result->frameEnds = std::move(endsBefore);
    result->frameEnds.insert(result->frameEnds.end(), st.frameEnds.begin(), st.frameEnds.end());
    result->firstControl = st.firstControl;
    if (st.truncated) result->frameEnds.clear();  // not a layout we can start from
  }
  progress.ReportPercent(100);
  return st.i;
}

}  // namespace

void StoreGIFToFile(const std::string& fileName, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
  ForgetLayout(fileName);
  int64_t frameEnd = -1;
  uint8_t packed = 0;
  {
    TIEFileStream fs(fileName, TFileMode::Create);
    StoreGIF(fs, bitmap, params, progress, &frameEnd);
    fs.Flush();
    if (fs.Size() >= 13) {
      fs.SetPosition(10);
      packed = uint8_t(fs.ReadByte());
    }
  }
  if (progress.Aborted() || frameEnd < 0) return;
  // A file we just wrote: header and global table, its control extension, one frame.
  GIFLayout layout;
  layout.firstControl = 13 + ((packed & 0x80) ? int64_t(3) << ((packed & 7) + 1) : 0);
  layout.frameEnds.push_back(frameEnd);
  RememberLayout(fileName, std::move(layout));
}

int AddGIFFrameToStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
  return AddGIFFrameImpl(stream, bitmap, params, progress, nullptr, nullptr);
}

int AddGIFFrameToFile(const std::string& fileName, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
  std::optional<GIFLayout> known = KnownLayout(fileName);
  GIFLayout result;
  int frames = 0;
  {
    TIEFileStream fs(fileName, TFileMode::ReadWrite);
    frames = AddGIFFrameImpl(fs, bitmap, params, progress, known ? &*known : nullptr, &result);
    fs.Flush();
  }
  if (progress.Aborted() || result.frameEnds.empty()) ForgetLayout(fileName);
  else RememberLayout(fileName, std::move(result));
  return frames;
}

void SetGIFScreenAndLoop(const std::string& fileName, int loopCount, int screenWidth, int screenHeight) {
  std::optional<GIFLayout> known = KnownLayout(fileName);
  TIEFileStream fs(fileName, TFileMode::ReadWrite);
  uint8_t head[13];
  if (fs.Read(head, 13) != 13 || std::memcmp(head, "GIF", 3) != 0) return;
  std::memcpy(head + 3, "89a", 3);
  PutLE16(head + 6, uint32_t(screenWidth));
  PutLE16(head + 8, uint32_t(screenHeight));
  const int64_t gct = (head[10] & 0x80) ? int64_t(3) << ((head[10] & 7) + 1) : 0;
  const int64_t q0 = std::min<int64_t>(13 + gct, fs.Size());

  Bytes loop;
  PutGIFLoop(loop, loopCount);
  // Is a looping extension already there? Only the block right after the table counts.
  uint8_t old[19] = {};
  fs.SetPosition(q0);
  const int64_t got = fs.Read(old, 19);
  bool present = false;
  if (got >= 14 && old[0] == 0x21 && old[1] == 0xFF && old[2] == 11 && std::memcmp(old + 3, "NETSCAPE2.0", 11) == 0)
    present = true;
  // An extension of exactly our shape keeps every later block where it was.
  const bool sameShape = present && got == 19 && old[14] == 0x03 && old[15] == 0x01 && old[18] == 0;

  fs.SetPosition(0);
  fs.WriteBuffer(head, 13);
  int64_t delta = 0;
  if (present && got == 19) {
    fs.SetPosition(q0);
    fs.WriteBuffer(loop.data(), kGIFLoopBytes);
  } else {
    const int64_t q = present ? q0 + 19 : q0;
    std::vector<uint8_t> rest;
    if (q < fs.Size()) {
      rest.resize(size_t(fs.Size() - q));
      fs.SetPosition(q);
      fs.ReadBuffer(rest.data(), int64_t(rest.size()));
    }
    fs.SetPosition(q0);
    fs.WriteBuffer(loop.data(), kGIFLoopBytes);
    if (!rest.empty()) fs.WriteBuffer(rest.data(), int64_t(rest.size()));
    fs.SetSize(q0 + 19 + int64_t(rest.size()));
    delta = q0 + 19 - q;
  }
  fs.Flush();
  if (known && (sameShape || !present)) {
    GIFLayout layout = *known;
    for (int64_t& e : layout.frameEnds)
      if (e >= q0) e += delta;
    if (layout.firstControl >= q0) layout.firstControl += delta;
    RememberLayout(fileName, std::move(layout));
  } else {
    ForgetLayout(fileName);
  }
}

int GIFSharedPaletteBits(size_t colours) {
  int n = 1;
  while (n < 8 && (size_t(1) << n) < colours + 1) ++n;
  return n;
}

}  // namespace tavrelo
