// SPDX-License-Identifier: GPL-3.0-or-later
#include "proc/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace tavrelo {

namespace {

using Buffer = std::vector<uint8_t>;

// Fixed-point fractions for the fast linear path use 17 bits, so (b - a) * frac in Lerp stays
// below 255 * 131072 and fits an int.
constexpr int kFracBits = 17;
constexpr int kFracOne = 1 << kFracBits;  // 131072

// Reports a percentage only when it changed, so a handler is not flooded.
class Reporter {
 public:
  Reporter(const TIEProgressEvent& cb, void* sender) : cb_(cb), sender_(sender) {}
  void operator()(double value) {
    if (!cb_) return;
    // Percentages are truncated, and only a change is passed on. last_ starts at -1, so the first
    // value is reported, even 0.
    const int p = int(value);  // truncation toward zero
    if (p == last_) return;
    last_ = p;
    cb_(sender_, p);
  }

 private:
  const TIEProgressEvent& cb_;
  void* sender_;
  int last_ = -1;
};

// Restores the access modes the operation changed, also on an early return.
class AccessScope {
 public:
  // The source is set to read and the destination to write only for the life of the scope. The
  // destructor puts the saved modes back on every return path.
  AccessScope(TIEBitmap& src, TIEBitmap& dst)
      : src_(src), dst_(dst), srcMode_(src.AccessMode), dstMode_(dst.AccessMode) {
    src.AccessMode = TIEBaseBitmap::amRead;
    dst.AccessMode = TIEBaseBitmap::amWrite;
  }
  ~AccessScope() {
    src_.AccessMode = srcMode_;
    dst_.AccessMode = dstMode_;
  }
  AccessScope(const AccessScope&) = delete;
  AccessScope& operator=(const AccessScope&) = delete;

 private:
  TIEBitmap& src_;
  TIEBitmap& dst_;
  uint8_t srcMode_, dstMode_;
};

// --- moving pixels between bitmaps and packed buffers -----------------------
// Packed buffers hold width * channels bytes per row, rows top first.

Buffer ReadPacked(TIEBitmap& b, int channels) {
  // Copies w * channels bytes per row and drops any row padding; each bitmap row must hold at
  // least that many bytes.
  const int w = b.Width(), h = b.Height();
  Buffer out(size_t(w) * size_t(h) * size_t(channels));
  for (int y = 0; y < h; ++y)
    std::memcpy(&out[size_t(y) * size_t(w) * size_t(channels)], b.RowPointer(y), size_t(w) * size_t(channels));
  return out;
}

// One-bit rows as grey 0 / 255, one byte per pixel.
Buffer ReadBitsAsGrey(TIEBitmap& b) {
  const int w = b.Width(), h = b.Height();
  Buffer out(size_t(w) * size_t(h));
  for (int y = 0; y < h; ++y) {
    const uint8_t* r = b.RowPointer(y);
    uint8_t* o = &out[size_t(y) * size_t(w)];
    // Bit x sits in byte x / 8, counted from the most significant bit down; a set bit becomes 255.
    for (int x = 0; x < w; ++x) o[x] = (r[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
  }
  return out;
}

void WritePacked(TIEBitmap& b, const Buffer& buf, int channels) {
  const int w = b.Width(), h = b.Height();
  const int rowBytes = b.RowBytes();
  const size_t n = size_t(w) * size_t(channels);
  for (int y = 0; y < h; ++y) {
    uint8_t* d = b.RowPointer(y);
    std::memcpy(d, &buf[size_t(y) * n], n);
    // Row padding is zeroed so nothing from an earlier image is left in it.
    if (size_t(rowBytes) > n) std::memset(d + n, 0, size_t(rowBytes) - n);
  }
}

// Single-channel grey written to all three channels of an ie24bgr bitmap.
void WriteGreyAs24(TIEBitmap& b, const Buffer& grey) {
  const int w = b.Width(), h = b.Height();
  // The row buffer is as wide as the bitmap's row, so the padding is written as zeros with every
  // row.
  Buffer row(size_t(b.RowBytes()), 0);
  for (int y = 0; y < h; ++y) {
    const uint8_t* g = &grey[size_t(y) * size_t(w)];
    for (int x = 0; x < w; ++x) row[size_t(3 * x)] = row[size_t(3 * x + 1)] = row[size_t(3 * x + 2)] = g[x];
    std::memcpy(b.RowPointer(y), row.data(), row.size());
  }
}

// Makes dest an ie24bgr bitmap of its current size.
bool Ensure24(TIEBitmap& dest) {
  const int w = dest.Width(), h = dest.Height();
  if (w <= 0 || h <= 0) return false;
  // Only the pixel type changes; the size the caller set on dest is kept.
  if (dest.PixelType() != ie24bgr) return dest.AllocatePixels(w, h, ie24bgr);
  return true;
}

// --- nearest pixel ------------------------------------------------------------

void Nearest(TIEBitmap& src, TIEBitmap& dst, Reporter& report) {
  const int sw = src.Width(), sh = src.Height(), dw = dst.Width(), dh = dst.Height();
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
  const TIEPixelType t = src.PixelType();
  // Dest keeps its size but takes the source's pixel type, reallocating when the types differ.
  // Palette images also get the source palette.
  if (dst.PixelType() != t) {
    if (!dst.AllocatePixels(dw, dh, t)) return;
  }
  if (t == ie8pal)
    for (int i = 0; i < src.PaletteSize() && i < 256; ++i) dst.SetPaletteEntry(i, src.PaletteEntry(i));
  const double rx = double(sw) / dw, ry = double(sh) / dh;
  std::vector<int> cmap(static_cast<size_t>(dw));
  // A floored mapping without centring: for sw = 10 and dw = 4, rx = 2.5, so column 3 takes source
  // column 7.
  for (int j = 0; j < dw; ++j) cmap[size_t(j)] = std::min(int(rx * j), sw - 1);
  const int bpp = IEBitsPerPixel(t);
  // Whole bytes per pixel apply to the byte-aligned types; one-bit rows are handled bit by bit
  // below.
  const int bytes = bpp / 8;
  Buffer srow(size_t(src.RowBytes())), drow(size_t(dst.RowBytes()));
  int lastRow = -1;
  for (int l = 0; l < dh; ++l) {
    const int sy = std::min(int(ry * l), sh - 1);
    // A source row is copied again only when it changes, which saves work when enlarging.
    if (sy != lastRow) {
      std::memcpy(srow.data(), src.RowPointer(sy), srow.size());
      lastRow = sy;
    }
    if (t == ie1bw) {
      std::fill(drow.begin(), drow.end(), 0);
      for (int j = 0; j < dw; ++j) {
        const int sx = cmap[size_t(j)];
        if (srow[size_t(sx >> 3)] & (0x80 >> (sx & 7))) drow[size_t(j >> 3)] |= uint8_t(0x80 >> (j & 7));
      }
    } else {
      for (int j = 0; j < dw; ++j)
        std::memcpy(&drow[size_t(j) * size_t(bytes)], &srow[size_t(cmap[size_t(j)]) * size_t(bytes)], size_t(bytes));
    }
    std::memcpy(dst.RowPointer(l), drow.data(), drow.size());
    // Dividing by dh + 0.5 keeps the last report below 100.
    report(l * 100 / (dh + 0.5));
  }
}

// --- fast linear ----------------------------------------------------------------

struct LinearTables {
  std::vector<int> start, frac, end;
};

// For each destination column the tables hold the first source column, its fraction in 1/131072,
// and the last column of the reduction window. For sw = 10 and dw = 4 (dx = 0.4) the windows are
// 0..2, 2..5, 5..7 and 7..7, so neighbouring windows share an edge column.
LinearTables MakeLinearTables(int sw, int dw, double dx) {
  LinearTables t;
  t.start.resize(size_t(dw));
  t.frac.resize(size_t(dw));
  t.end.resize(size_t(dw));
  for (int j = 0; j < dw; ++j) {
    const double f = j / dx;
    const int s = std::min(int(f), sw - 1);
    t.start[size_t(j)] = s;
    t.frac[size_t(j)] = int((f - int(f)) * kFracOne);
    // The 1e-10 lifts a quotient that should be a whole number but lands just below it up to that
    // number.
    const int e = int(std::min(j + 1, dw - 1) / dx + 1e-10);
    t.end[size_t(j)] = std::clamp(e, s, sw - 1);
  }
  return t;
}

// frac is the share of b in 1/131072. The product is shifted arithmetically, so when b < a the
// step rounds toward minus infinity.
inline int Lerp(int a, int b, int frac) { return a + (((b - a) * frac) >> kFracBits); }

// Horizontal pass of C interleaved channels: src sw x sh into work dw x sh.
// enlarge: interpolate between start and its right neighbour; otherwise average
// the window start..end.
void LinearHorizontal(const Buffer& src, int sw, int sh, Buffer& work, int dw, int C, const LinearTables& t,
                      bool enlarge, Reporter& report, double total) {
  work.assign(size_t(dw) * size_t(sh) * size_t(C), 0);
  for (int k = 0; k < sh; ++k) {
    const uint8_t* s = &src[size_t(k) * size_t(sw) * size_t(C)];
    uint8_t* w = &work[size_t(k) * size_t(dw) * size_t(C)];
    for (int j = 0; j < dw; ++j) {
      const int p = t.start[size_t(j)];
      if (enlarge) {
        // Interpolates towards the next column, repeating the last column at the right edge.
        const int q = std::min(p + 1, sw - 1);
        for (int c = 0; c < C; ++c) w[j * C + c] = uint8_t(Lerp(s[p * C + c], s[q * C + c], t.frac[size_t(j)]));
      } else {
        const int e = t.end[size_t(j)];
        // A reduction averages the whole inclusive window and truncates the mean.
        const int n = e - p + 1;
        for (int c = 0; c < C; ++c) {
          int sum = 0;
          for (int x = p; x <= e; ++x) sum += s[x * C + c];
          w[j * C + c] = uint8_t(sum / n);
        }
      }
    }
    // The horizontal pass covers the first sh units of total; the vertical pass continues from sh.
    report(k * 100 / total);
  }
}

// Vertical pass of C channels: work dw x sh into out dw x dh.
void LinearVertical(const Buffer& work, int dw, int sh, Buffer& out, int dh, int C, double dy, bool enlarge,
                    Reporter& report, double total) {
  out.assign(size_t(dw) * size_t(dh) * size_t(C), 0);
  const size_t rowLen = size_t(dw) * size_t(C);
  std::vector<int> sums(rowLen);
  for (int j = 0; j < dh; ++j) {
    uint8_t* o = &out[size_t(j) * rowLen];
    if (enlarge) {
      // Uses the same floored mapping as the horizontal tables, without centring. The last row
      // pairs with itself instead of reading past the buffer.
      const double g = j / dy;
      const int r = std::min(int(g), sh - 1);
      const int frac = int((g - int(g)) * kFracOne);
      const int next = r + 1 < sh ? r + 1 : r;
      const uint8_t* a = &work[size_t(r) * rowLen];
      const uint8_t* b = &work[size_t(next) * rowLen];
      for (size_t i = 0; i < rowLen; ++i) o[i] = uint8_t(Lerp(a[i], b[i], frac));
    } else {
      const int lo = std::min(int(j / dy), sh - 1);
      // The window runs from floor(j / dy) to floor(min(j + 1, dh - 1) / dy) and is never shorter
      // than one row.
      const int hi = std::clamp(int(std::min(j + 1, dh - 1) / dy), lo, sh - 1);
      std::fill(sums.begin(), sums.end(), 0);
      for (int r = lo; r <= hi; ++r) {
        const uint8_t* a = &work[size_t(r) * rowLen];
        for (size_t i = 0; i < rowLen; ++i) sums[i] += a[i];
      }
      const int n = hi - lo + 1;
      for (size_t i = 0; i < rowLen; ++i) o[i] = uint8_t(sums[i] / n);
    }
    report((sh + j) * 100 / total);
  }
}

// Fast linear of C channels, packed in and out.
Buffer FastLinear(const Buffer& src, int sw, int sh, int dw, int dh, int C, Reporter& report) {
  const double dx = double(dw) / sw, dy = double(dh) / sh;
  // Equal sizes return the source unchanged, with no progress reported.
  if (dx == 1.0 && dy == 1.0) return src;
  const double total = sh + dh + 0.5;
  const LinearTables t = MakeLinearTables(sw, dw, dx);
  Buffer work, out;
  // Each axis is interpolated when it grows and averaged when it shrinks or stays the same.
  LinearHorizontal(src, sw, sh, work, dw, C, t, dx > 1.0, report, total);
  LinearVertical(work, dw, sh, out, dh, C, dy, dy > 1.0, report, total);
  return out;
}

// One-bit source (as grey 0/255) into grey.
Buffer OneBitFastLinear(const Buffer& grey, const Buffer& bits01, int sw, int sh, int dw, int dh, Reporter& report) {
  const double dx = double(dw) / sw, dy = double(dh) / sh;
  if (dx == 1.0 && dy == 1.0) return grey;
  // As soon as either axis stays or grows, both passes interpolate, even along an axis that
  // shrinks.
  if (dx >= 1.0 || dy >= 1.0) {
    // Interpolation in both directions, whichever way each ratio goes.
    const double total = sh + dh + 0.5;
    const LinearTables t = MakeLinearTables(sw, dw, dx);
    Buffer work, out;
    LinearHorizontal(grey, sw, sh, work, dw, 1, t, true, report, total);
    LinearVertical(work, dw, sh, out, dh, 1, dy, true, report, total);
    return out;
  }
  // Reduced both ways: share of set bits in a box around each destination pixel.
  const double ry = double(sh) / dh, rx = double(sw) / dw;
  // The rows around each target row run from i * ry - ry / 2 to i * ry + e / 2, with e the whole
  // part of ry. For sh = 10 and dh = 4, row 1 takes source rows 1..3.
  const int e = int(ry);
  std::vector<int> colFrom(static_cast<size_t>(dw)), colTo(static_cast<size_t>(dw));
  for (int j = 0; j < dw; ++j) {
    // Columns are centred on j * rx the same way and clamped to the image.
    colFrom[size_t(j)] = std::clamp(int(rx * j - rx / 2), 0, sw - 1);
    colTo[size_t(j)] = std::clamp(int(rx / 2 + rx * j), 0, sw - 1);
  }
  Buffer out(size_t(dw) * size_t(dh));
  // colCount[c1 + 1] - colCount[c0] gives the set bits of columns c0..c1 in the current rows, so
  // each box needs one subtraction.
  std::vector<int> colCount(size_t(sw) + 1);  // prefix sums of set bits per column
  for (int i = 0; i < dh; ++i) {
    const int r0 = std::clamp(int(ry * i - ry / 2), 0, sh - 1);
    const int r1 = std::clamp(int(e / 2.0 + ry * i), 0, sh - 1);
    std::fill(colCount.begin(), colCount.end(), 0);
    for (int x = 0; x < sw; ++x) {
      int n = 0;
      for (int r = r0; r <= r1; ++r) n += bits01[size_t(r) * size_t(sw) + size_t(x)];
      colCount[size_t(x) + 1] = colCount[size_t(x)] + n;
    }
    const int rows = r1 - r0 + 1;
    for (int j = 0; j < dw; ++j) {
      // Clamping can put colTo before colFrom; the window still keeps at least one column.
      const int c0 = colFrom[size_t(j)], c1 = std::max(colTo[size_t(j)], c0);
      const int set = colCount[size_t(c1) + 1] - colCount[size_t(c0)];
      const int pixels = rows * (c1 - c0 + 1);
      // The share of set bits is scaled to 0..255: 3 set out of 9 gives 85.
      out[size_t(i) * size_t(dw) + size_t(j)] = uint8_t(255 * set / pixels);
    }
    report(i * 100 / (dh + 0.5));
  }
  return out;
}

// --- kernel filters -------------------------------------------------------------

double Sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

struct Contributor {
  int index;
  int weight;
};
using ContribList = std::vector<std::vector<Contributor>>;

ContribList MakeContributors(int srcLen, int dstLen, TResampleFilter filter) {
  const double support = ResampleSupport(filter);
  // Corners are aligned, so the first and last destination pixels land on the first and last
  // source pixels. For example, 5 to 9 gives scale 2, and pixel 8 is centred on source 4. With a
  // length of 1 the plain ratio is used, which avoids dividing by 0.
  const double scale = (srcLen == 1 || dstLen == 1) ? double(dstLen) / srcLen : double(dstLen - 1) / (srcLen - 1);
  ContribList list(static_cast<size_t>(dstLen));
  for (int i = 0; i < dstLen; ++i) {
    const double center = i / scale;
    // When reducing, the kernel is stretched by 1 / scale and its weights shrunk by scale, so each
    // window still sums to about 256, the fixed-point 1.0.
    const double width = scale >= 1.0 ? support : support / scale;
    // At most 2 * width + 1 taps are kept per destination pixel.
    const size_t cap = size_t(2 * width + 1);
    auto& cl = list[size_t(i)];
    const int from = int(std::floor(center - width)), to = int(std::ceil(center + width));
    for (int j = from; j <= to && cl.size() < cap; ++j) {
      const double w = scale >= 1.0 ? ResampleKernel(filter, center - j) * 256.0
                                    : ResampleKernel(filter, (center - j) * scale) * 256.0 * scale;
      const int weight = int(std::nearbyint(w));  // halves to even
      // Taps that round to zero are left out.
      if (weight == 0) continue;
      // Positions past either edge are mirrored back into the image: -1 reads 1, and srcLen reads
      // srcLen - 1. The clamp catches mirrors that still fall outside.
      int n = j < 0 ? -j : (j >= srcLen ? 2 * srcLen - 1 - j : j);
      n = std::clamp(n, 0, srcLen - 1);
      cl.push_back({n, weight});
    }
  }
  return list;
}

inline uint8_t KernelValue(int64_t sum, int64_t total) {
  int64_t v;
  // Sums are divided by the actual weight total, which absorbs rounding in the weights. With a
  // zero total the sum is read as being in 1/256 units. Results are clamped because negative lobes
  // can overshoot.
  if (total != 0) v = sum / total;
  else v = int64_t(uint32_t(sum) >> 8);
  return uint8_t(std::clamp<int64_t>(v, 0, 255));
}

// One source row through the horizontal contributors; sums fit 32 bits (at most
// a few hundred contributors of weight <= 256 times 255).
template <int C>
void KernelRow(const uint8_t* s, uint8_t* w, const ContribList& cx, int dw) {
  for (int i = 0; i < dw; ++i) {
    int32_t weights = 0;
    int32_t sums[C] = {};
    for (const Contributor& c : cx[size_t(i)]) {
      weights += c.weight;
      const uint8_t* px = s + c.index * C;
      for (int ch = 0; ch < C; ++ch) sums[ch] += c.weight * px[ch];
    }
    for (int ch = 0; ch < C; ++ch) w[i * C + ch] = KernelValue(sums[ch], weights);
  }
}

Buffer KernelResample(const Buffer& src, int sw, int sh, int dw, int dh, int C, TResampleFilter filter,
                      Reporter& report) {
  // Progress counts rows in the horizontal pass and columns in the vertical one, so total is sh +
  // dw.
  const double total = sh + dw + 0.5;
  const ContribList cx = MakeContributors(sw, dw, filter);
  Buffer work(size_t(dw) * size_t(sh) * size_t(C));
  for (int k = 0; k < sh; ++k) {
    const uint8_t* s = &src[size_t(k) * size_t(sw) * size_t(C)];
    uint8_t* w = &work[size_t(k) * size_t(dw) * size_t(C)];
    if (C == 3) KernelRow<3>(s, w, cx, dw);
    else KernelRow<1>(s, w, cx, dw);
    report((k + 1) * 100 / total);
  }
  const ContribList cy = MakeContributors(sh, dh, filter);
  Buffer out(size_t(dw) * size_t(dh) * size_t(C));
  const size_t rowLen = size_t(dw) * size_t(C);
  std::vector<int32_t> sums(rowLen);
  for (int i = 0; i < dh; ++i) {
    const auto& cl = cy[size_t(i)];
    std::fill(sums.begin(), sums.end(), 0);
    int32_t weights = 0;
    for (const Contributor& c : cl) {
      weights += c.weight;
      const uint8_t* r = &work[size_t(c.index) * rowLen];
      const int32_t wt = c.weight;
      for (size_t x = 0; x < rowLen; ++x) sums[x] += wt * r[x];
    }
    uint8_t* o = &out[size_t(i) * rowLen];
    for (size_t x = 0; x < rowLen; ++x) o[x] = KernelValue(sums[x], weights);
    // Done row by row for speed; the reports follow the share of columns finished.
    const int columnsDone = int(int64_t(i + 1) * dw / dh);
    report((columnsDone + sh) * 100 / total);
  }
  return out;
}

// True for the filters whose enumerators lie from rfTriangle to rfLinear, which ResampleKernel
// evaluates.
bool IsKernel(TResampleFilter f) { return f >= rfTriangle && f <= rfLinear; }

// The area-weighted interpolations run on the separable machinery with their own
// kernels: a tent for bilinear, a Catmull-Rom cubic for bicubic.
TResampleFilter AreaKernel(TResampleFilter f) { return f == rfBilinear ? rfTriangle : f; }

// Fast linear takes its own path. The kernel path returns an empty buffer for an empty plane or a
// 1 x 1 source, and callers then leave dest untouched.
Buffer FilterPlane(const Buffer& src, int sw, int sh, int dw, int dh, int C, TResampleFilter filter, Reporter& report) {
  if (filter == rfFastLinear) return FastLinear(src, sw, sh, dw, dh, C, report);
  if (sw == 0 || sh == 0 || (sw < 2 && sh < 2)) return {};
  return KernelResample(src, sw, sh, dw, dh, C, AreaKernel(filter), report);
}

// Sets every fully transparent pixel of a 24-bit source to mid grey 128 in place, so the colour
// under it cannot bleed into visible neighbours when filtered. The source stays changed
// afterwards.
void GreyTransparent(TIEBitmap& src) {
  TIEBitmap* a = src.AlphaPlane();
  if (!a) return;
  const int w = src.Width(), h = src.Height();
  Buffer alphaRow(static_cast<size_t>(w));
  const uint8_t oldMode = src.AccessMode;
  // Access is widened to read and write for the in-place edit and restored at the end.
  src.AccessMode = TIEBaseBitmap::amRead | TIEBaseBitmap::amWrite;
  for (int y = 0; y < h; ++y) {
    std::memcpy(alphaRow.data(), a->RowPointer(y), size_t(w));
    uint8_t* r = nullptr;
    for (int x = 0; x < w; ++x) {
      if (alphaRow[size_t(x)] != 0) continue;
      // A row pointer is fetched only for rows that hold a transparent pixel.
      if (!r) r = src.RowPointer(y);
      r[3 * x] = r[3 * x + 1] = r[3 * x + 2] = 128;
    }
  }
  src.AccessMode = oldMode;
}

}  // namespace

// The kernel radius in source pixels; filters without one give 0.
double ResampleSupport(TResampleFilter filter) {
  switch (filter) {
    case rfTriangle:
    case rfHermite:
    case rfNearest:
    case rfLinear: return 1.0;
    case rfBell: return 1.5;
    case rfBSpline:
    case rfMitchell:
    case rfBicubic: return 2.0;
    case rfLanczos3: return 3.0;
    default: return 0.0;
  }
}

// Each kernel is evaluated at distance x in source pixels and is 0 outside its support.
double ResampleKernel(TResampleFilter filter, double x) {
  const double a = std::fabs(x);
  switch (filter) {
    case rfTriangle: return a < 1.0 ? 1.0 - a : 0.0;
    case rfHermite: return a < 1.0 ? (2.0 * a - 3.0) * a * a + 1.0 : 0.0;
    case rfBell:
      if (a < 0.5) return 0.75 - a * a;
      if (a < 1.5) return 0.5 * (a - 1.5) * (a - 1.5);
      return 0.0;
    case rfBSpline:
      if (a < 1.0) return 0.5 * a * a * a - a * a + 2.0 / 3.0;
      if (a < 2.0) return (2.0 - a) * (2.0 - a) * (2.0 - a) / 6.0;
      return 0.0;
    case rfLanczos3: return a < 3.0 ? Sinc(x) * Sinc(x / 3.0) : 0.0;
    case rfMitchell:
      // Mitchell–Netravali with B = C = 1/3.
      if (a < 1.0) return (7.0 * a * a * a - 12.0 * a * a + 16.0 / 3.0) / 6.0;
      if (a < 2.0) return (-(7.0 / 3.0) * a * a * a + 12.0 * a * a - 20.0 * a + 32.0 / 3.0) / 6.0;
      return 0.0;
    // A half-open box, so a sample exactly halfway goes to only one neighbour.
    case rfNearest: return (x > -0.5 && x <= 0.5) ? 1.0 : 0.0;
    case rfLinear: return (x >= -1.0 && x < 1.0) ? 1.0 - a : 0.0;
    case rfBicubic:  // Catmull-Rom
      if (a < 1.0) return 1.5 * a * a * a - 2.5 * a * a + 1.0;
      if (a < 2.0) return -0.5 * a * a * a + 2.5 * a * a - 4.0 * a + 2.0;
      return 0.0;
    default: return 0.0;
  }
}

// Resamples into dest's current size, colour first and then alpha. rfNone copies nearest pixels
// for any type. Other filters handle ie1bw, written as grey into ie24bgr, and ie24bgr. Dest is
// left untouched for other source types or an empty result.
void ResampleInto(TIEBitmap& source, TIEBitmap& dest, TResampleFilter filter, const TIEProgressEvent& progress,
                  void* sender) {
  const int sw = source.Width(), sh = source.Height();
  const int dw = dest.Width(), dh = dest.Height();
  if (!source.HasPixels() || dw <= 0 || dh <= 0) return;
  Reporter report(progress, sender);
  const TIEPixelType st = source.PixelType();
  // A source that is itself an alpha plane gets no alpha pass.
  const bool srcAlpha = source.HasAlphaPlane() && !source.IsAlphaPlane();
  // This runs before the colour pass reads the source, and it edits the source's own pixels.
  if (st == ie24bgr && srcAlpha) GreyTransparent(source);
  {
    // The scope closes before the alpha pass, so the modes are restored before that pass opens its
    // own scope on the planes.
    AccessScope access(source, dest);
    if (filter == rfNone) {
      Nearest(source, dest, report);
    } else if (st == ie1bw) {
      Buffer grey = ReadBitsAsGrey(source);
      Buffer out;
      // Bilinear, bicubic and fast linear on one-bit art share the bit-counting path; bits01 holds
      // 0/1 values for its prefix sums.
      if (filter == rfFastLinear || filter == rfBilinear || filter == rfBicubic) {
        Buffer bits01(grey.size());
        for (size_t i = 0; i < grey.size(); ++i) bits01[i] = grey[i] ? 1 : 0;
        out = OneBitFastLinear(grey, bits01, sw, sh, dw, dh, report);
      } else if (IsKernel(filter)) {
        out = FilterPlane(grey, sw, sh, dw, dh, 1, filter, report);
      }
      if (!out.empty() && Ensure24(dest)) WriteGreyAs24(dest, out);
    } else if (st == ie24bgr) {
      Buffer src = ReadPacked(source, 3);
      Buffer out = FilterPlane(src, sw, sh, dw, dh, 3, filter, report);
      if (!out.empty() && Ensure24(dest)) WritePacked(dest, out, 3);
    }
  }
  if (!srcAlpha) return;
  TIEBitmap* sa = source.AlphaPlane();
  TIEBitmap* da = dest.AlphaPlane();
  if (!sa || !da) return;
  // The dest alpha plane is reallocated as ie8gray at the destination size when it differs.
  if (da->Width() != dw || da->Height() != dh || da->PixelType() != ie8gray) da->AllocatePixels(dw, dh, ie8gray);
  const TIEProgressEvent none;
  // The alpha pass reports no progress.
  Reporter quiet(none, nullptr);
  AccessScope access(*sa, *da);
  if (filter == rfNone) {
    Nearest(*sa, *da, quiet);
    return;
  }
  Buffer a = ReadPacked(*sa, 1);
  // Bilinear and bicubic alpha use fast linear; other filters keep their own kernel.
  const TResampleFilter af = (filter == rfBilinear || filter == rfBicubic) ? rfFastLinear : filter;
  Buffer out = FilterPlane(a, sw, sh, dw, dh, 1, af, quiet);
  if (!out.empty()) WritePacked(*da, out, 1);
}

}  // namespace tavrelo
