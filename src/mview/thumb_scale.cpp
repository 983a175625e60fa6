/*
 * Scales a bitmap into a destination of a given size, either by nearest-pixel sampling that keeps
 * one-bit images one-bit, or by interpolation into 24-bit BGR. Both entry points first allocate
 * dst in memory through PrepareDst. They then fill it row by row from source rows that ReadRow
 * unpacks into three bytes per pixel, or one byte for a grey plane. One-bit sources that are
 * reduced are box-averaged rather than interpolated. When src has an alpha plane, ScaleAlpha
 * scales it last, nearest or bilinear to match the colour path.
 */
#include "mview/thumb_scale.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace tavrelo {

namespace {

bool PrepareDst(TIEBitmap& dst, int w, int h, TIEPixelType type) {
  if (w <= 0 || h <= 0) return false;
  // The unlimited file threshold and the RAM hint keep dst's pixels in memory whatever its size.
  // Dropping the old alpha plane means no plane from an earlier image survives; ScaleAlpha fills
  // dst's plane only when src has one.
  dst.SetFileThreshold(std::numeric_limits<int64_t>::max());
  dst.SetLocationHint(ieRam);
  dst.DropAlphaPlane();
  return dst.AllocatePixels(w, h, type);
}

// Row y of src as one value per pixel and channel (channels 3 for colour, 1 for a
// grey plane such as the alpha plane).
void ReadRow(TIEBitmap& src, int y, int channels, std::vector<uint8_t>& out) {
  const int w = src.Width();
  out.resize(size_t(w) * size_t(channels));
  const TIEPixelType t = src.PixelType();
  const uint8_t* r = src.RowPointer(y);
  // A row that cannot be reached reads as zeros: black for colour, fully transparent for an alpha
  // plane.
  if (!r) {
    std::fill(out.begin(), out.end(), 0);
    return;
  }
  if (channels == 1) {
    // One-byte types are copied as stored; any other type is converted to grey pixel by pixel.
    if (t == ie8gray || t == ie8pal) {
      std::memcpy(out.data(), r, size_t(w));
    } else {
      for (int x = 0; x < w; ++x) out[size_t(x)] = uint8_t(IEGrey(src.PixelColor(x, y)));
    }
    return;
  }
  switch (t) {
    case ie24bgr: std::memcpy(out.data(), r, size_t(w) * 3); break;
    case ie1bw:
      for (int x = 0; x < w; ++x) {
        // Bits run from the most significant bit down: x = 10 reads byte 1, bit 5 counted from the
        // right.
        const uint8_t v = ((r[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
        out[size_t(x) * 3] = out[size_t(x) * 3 + 1] = out[size_t(x) * 3 + 2] = v;
      }
      break;
    default:
      for (int x = 0; x < w; ++x) {
        const TIEColorTriple c = src.PixelColor(x, y);
        out[size_t(x) * 3] = c.b;
        out[size_t(x) * 3 + 1] = c.g;
        out[size_t(x) * 3 + 2] = c.r;
      }
  }
}

// Bilinear interpolation of an n-channel plane into dst rows.
void Linear(TIEBitmap& src, TIEBitmap& dst, int channels) {
  const int sw = src.Width(), sh = src.Height(), w = dst.Width(), h = dst.Height();
  std::vector<uint8_t> r0, r1;
  std::vector<int> x0(static_cast<size_t>(w)), fx(static_cast<size_t>(w));
  for (int x = 0; x < w; ++x) {
    // Pixel centres are aligned: for sw = 4 and w = 2, x = 0 maps to 0.5 and x = 1 to 2.5, each
    // halfway between two source columns (fx = 128). Clamping at 0 keeps the first columns of an
    // enlargement on column 0.
    const double sx = std::max(0.0, (x + 0.5) * sw / w - 0.5);
    x0[size_t(x)] = std::min(int(sx), sw - 1);
    // fx is the weight of the right neighbour in 1/256 steps. xb is clamped to the last column
    // below, so the right edge repeats that column.
    fx[size_t(x)] = int((sx - x0[size_t(x)]) * 256);
  }
  // -2 matches no row index, so the first target row always loads its pair of rows. Later rows
  // reload only when y0 changes, which saves reads when enlarging.
  int loaded = -2;
  for (int y = 0; y < h; ++y) {
    const double sy = std::max(0.0, (y + 0.5) * sh / h - 0.5);
    const int y0 = std::min(int(sy), sh - 1);
    const int y1 = std::min(y0 + 1, sh - 1);
    const int fy = int((sy - y0) * 256);
    if (loaded != y0) {
      ReadRow(src, y0, channels, r0);
      ReadRow(src, y1, channels, r1);
      loaded = y0;
    }
    uint8_t* d = dst.RowPointer(y);
    for (int x = 0; x < w; ++x) {
      const int xa = x0[size_t(x)], xb = std::min(xa + 1, sw - 1), f = fx[size_t(x)];
      for (int c = 0; c < channels; ++c) {
        const int a = r0[size_t(xa * channels + c)] * (256 - f) + r0[size_t(xb * channels + c)] * f;
        const int b = r1[size_t(xa * channels + c)] * (256 - f) + r1[size_t(xb * channels + c)] * f;
        // Both weights are in 1/256, so the product is in 1/65536, and adding 32768 rounds before
        // the shift. The largest sum, 255 * 65536, fits an int.
        d[x * channels + c] = uint8_t((a * (256 - fy) + b * fy + 32768) >> 16);
      }
    }
  }
}

// Average of the source pixels covering each target pixel (reduction of 1-bit art).
void Average(TIEBitmap& src, TIEBitmap& dst) {
  const int sw = src.Width(), sh = src.Height(), w = dst.Width(), h = dst.Height();
  std::vector<uint8_t> row;
  std::vector<int64_t> sum(static_cast<size_t>(w) * 3);
  std::vector<int> xs(static_cast<size_t>(w) + 1);
  // xs holds column boundaries, with xs[w] = sw. Target x covers source columns xs[x] up to xs[x +
  // 1] - 1, and always at least one column.
  for (int x = 0; x <= w; ++x) xs[size_t(x)] = int(int64_t(x) * sw / w);
  for (int y = 0; y < h; ++y) {
    int ya = int(int64_t(y) * sh / h), yb = int(int64_t(y + 1) * sh / h);
    // When enlarging, the span can be empty, so it is widened to one row. For sh = 3 and h = 2 the
    // row spans are 0..0 and 1..2.
    if (yb <= ya) yb = ya + 1;
    std::fill(sum.begin(), sum.end(), 0);
    for (int sy = ya; sy < yb && sy < sh; ++sy) {
      ReadRow(src, sy, 3, row);
      for (int x = 0; x < w; ++x) {
        int xa = xs[size_t(x)], xb = std::max(xs[size_t(x) + 1], xa + 1);
        for (int sx = xa; sx < xb && sx < sw; ++sx)
          for (int c = 0; c < 3; ++c) sum[size_t(x) * 3 + size_t(c)] += row[size_t(sx) * 3 + size_t(c)];
      }
    }
    uint8_t* d = dst.RowPointer(y);
    for (int x = 0; x < w; ++x) {
      const int xa = xs[size_t(x)], xb = std::max(xs[size_t(x) + 1], xa + 1);
      // n counts exactly the pixels the loops above summed, clipped to the source. Integer
      // division then rounds the mean down.
      const int64_t n = int64_t(std::min(xb, sw) - xa) * (std::min(yb, sh) - ya);
      for (int c = 0; c < 3; ++c)
        d[x * 3 + c] = uint8_t(n > 0 ? sum[size_t(x) * 3 + size_t(c)] / n : 0);
    }
  }
}

void ScaleAlpha(TIEBitmap& src, TIEBitmap& dst, bool linear) {
  if (!src.HasAlphaPlane()) return;
  TIEBitmap* sa = src.AlphaPlane();
  TIEBitmap* da = dst.AlphaPlane();
  if (!sa || !da || !sa->HasPixels()) return;
  if (linear) {
    Linear(*sa, *da, 1);
    return;
  }
  // Without linear, alpha uses the same floored nearest mapping as ScaleNearest, so it lines up
  // with the colour pixels.
  const int sw = sa->Width(), sh = sa->Height(), w = da->Width(), h = da->Height();
  std::vector<uint8_t> row;
  for (int y = 0; y < h; ++y) {
    ReadRow(*sa, int(int64_t(y) * sh / h), 1, row);
    uint8_t* d = da->RowPointer(y);
    for (int x = 0; x < w; ++x) d[x] = row[size_t(int64_t(x) * sw / w)];
  }
}

}  // namespace

bool ScaleNearest(TIEBitmap& src, TIEBitmap& dst, int w, int h) {
  if (!src.HasPixels()) return false;
  // A one-bit source stays one-bit and is sampled bit by bit; every other type is expanded to BGR
  // by ReadRow.
  const bool bw = src.PixelType() == ie1bw;
  if (!PrepareDst(dst, w, h, bw ? ie1bw : ie24bgr)) return false;
  const int sw = src.Width(), sh = src.Height();
  std::vector<int> xs(static_cast<size_t>(w));
  // The source column is floor(x * sw / w), computed in 64 bits so large products do not overflow.
  for (int x = 0; x < w; ++x) xs[size_t(x)] = int(int64_t(x) * sw / w);
  std::vector<uint8_t> row;
  for (int y = 0; y < h; ++y) {
    const int sy = int(int64_t(y) * sh / h);
    uint8_t* d = dst.RowPointer(y);
    if (bw) {
      const uint8_t* s = src.RowPointer(sy);
      row.assign(s, s + IERowBytes(sw, 1));
      // The target row is cleared first because set bits are only ORed in.
      std::memset(d, 0, size_t(IERowBytes(w, 1)));
      for (int x = 0; x < w; ++x) {
        const int sx = xs[size_t(x)];
        if ((row[size_t(sx >> 3)] >> (7 - (sx & 7))) & 1) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
      }
    } else {
      ReadRow(src, sy, 3, row);
      for (int x = 0; x < w; ++x) std::memcpy(d + x * 3, row.data() + xs[size_t(x)] * 3, 3);
    }
  }
  ScaleAlpha(src, dst, false);
  return true;
}

bool ScaleLinear24(TIEBitmap& src, TIEBitmap& dst, int w, int h) {
  if (!src.HasPixels()) return false;
  if (!PrepareDst(dst, w, h, ie24bgr)) return false;
  // Only a reduction in either direction averages a one-bit source. An enlargement interpolates
  // between the 0/255 values that ReadRow expands the bits to.
  if (src.PixelType() == ie1bw && (w < src.Width() || h < src.Height()))
    Average(src, dst);
  else
    Linear(src, dst, 3);
  ScaleAlpha(src, dst, true);
  return true;
}

}  // namespace tavrelo
