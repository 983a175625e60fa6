// SPDX-License-Identifier: GPL-3.0-or-later
#include "proc/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace tavrelo {
namespace {

// A 24-bit bitmap whose blue channel holds values[x] on every row (green and red
// hold 255 - v and v / 2, so channel mix-ups show).
void Fill24(TIEBitmap& b, int w, int h, const std::vector<int>& values) {
  ASSERT_TRUE(b.AllocatePixels(w, h, ie24bgr));
  for (int y = 0; y < h; ++y) {
    uint8_t* r = b.RowPointer(y);
    for (int x = 0; x < w; ++x) {
      // The column is taken modulo the list's size, so a list shorter than the width repeats
      // across the row, as {1, 2, 3} does over 40 columns.
      const int v = values[size_t(x) % values.size()];
      r[3 * x] = uint8_t(v);
      r[3 * x + 1] = uint8_t(255 - v);
      r[3 * x + 2] = uint8_t(v / 2);
    }
  }
}

// Byte 3x of each pixel is blue in BGR order.
std::vector<int> BlueRow(TIEBitmap& b, int y) {
  std::vector<int> out;
  const uint8_t* r = b.RowPointer(y);
  for (int x = 0; x < b.Width(); ++x) out.push_back(r[3 * x]);
  return out;
}

// Each expected list equals floor(j * sw / dw). For example, 5 to 2 gives floor(2.5) = 2 for
// column 1, and 2 to 4 repeats each source column twice.
TEST(ResampleNearest, ColumnMapsForReductionAndEnlargement) {
  struct Case {
    int sw, dw;
    std::vector<int> expectedColumns;
  };
  for (const Case& c : {Case{4, 2, {0, 2}}, Case{2, 4, {0, 0, 1, 1}}, Case{3, 3, {0, 1, 2}}, Case{5, 2, {0, 2}}}) {
    for (TIEPixelType t : {ie8gray, ie24bgr, ie16gray}) {
      TIEBitmap src, dst;
      ASSERT_TRUE(src.AllocatePixels(c.sw, 1, t));
      // Byte k of source column x holds 10x + k + 1, so both the column and the byte within the
      // pixel can be read back, and no source byte is 0.
      const int bytes = IEBitsPerPixel(t) / 8;
      for (int x = 0; x < c.sw; ++x)
        for (int k = 0; k < bytes; ++k) src.RowPointer(0)[x * bytes + k] = uint8_t(10 * x + k + 1);
      ASSERT_TRUE(dst.AllocatePixels(c.dw, 1, t));
      ResampleInto(src, dst, rfNone);
      for (int j = 0; j < c.dw; ++j)
        for (int k = 0; k < bytes; ++k)
          EXPECT_EQ(dst.RowPointer(0)[j * bytes + k], 10 * c.expectedColumns[size_t(j)] + k + 1)
              << c.sw << "->" << c.dw << " type " << int(t) << " column " << j;
    }
  }
}

TEST(ResampleNearest, OneBitKeepsBitsAndRows) {
  TIEBitmap src, dst;
  ASSERT_TRUE(src.AllocatePixels(9, 3, ie1bw));
  for (int y = 0; y < 3; ++y) {
    uint8_t* r = src.RowPointer(y);
    std::fill(r, r + src.RowBytes(), 0);
    // Bits are packed most significant first, so x >> 3 picks the byte and 0x80 >> (x & 7) the
    // bit. Nine columns reach into a second byte.
    for (int x = 0; x < 9; ++x)
      if ((x + y) % 3 == 0) r[x >> 3] |= uint8_t(0x80 >> (x & 7));
  }
  ASSERT_TRUE(dst.AllocatePixels(18, 6, ie1bw));
  ResampleInto(src, dst, rfNone);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 18; ++x) {
      const bool set = dst.RowPointer(y)[x >> 3] & (0x80 >> (x & 7));
      // Doubling both sides means destination pixel (x, y) must equal source pixel (x / 2, y / 2).
      EXPECT_EQ(set, (x / 2 + y / 2) % 3 == 0) << x << "," << y;
    }
}

// Destination column j samples source position j / 2. At 0.5 the interpolated value is floored, so
// {0, 3} and {3, 0} both give 1. Position 1.5 has no right neighbour and repeats the last column.
TEST(ResampleFastLinear, EnlargingTakesTheFloorAndRepeatsTheLastColumn) {
  struct Case {
    std::vector<int> src, expected;
  };
  for (const Case& c : {Case{{0, 200}, {0, 100, 200, 200}}, Case{{200, 0}, {200, 100, 0, 0}},
                        Case{{0, 3}, {0, 1, 3, 3}}, Case{{3, 0}, {3, 1, 0, 0}}}) {
    TIEBitmap src, dst;
    Fill24(src, 2, 1, c.src);
    ASSERT_TRUE(dst.AllocatePixels(4, 1, ie24bgr));
    ResampleInto(src, dst, rfFastLinear);
    EXPECT_EQ(BlueRow(dst, 0), c.expected);
  }
}

TEST(ResampleFastLinear, SameSizeCopiesAndReductionAveragesSharedWindows) {
  TIEBitmap src, same, half;
  Fill24(src, 6, 3, {10, 20, 30, 40, 50, 60});
  ASSERT_TRUE(same.AllocatePixels(6, 3, ie24bgr));
  ResampleInto(src, same, rfFastLinear);
  // 18 bytes are the six 3-byte pixels of a row.
  for (int y = 0; y < 3; ++y) EXPECT_EQ(std::memcmp(same.RowPointer(y), src.RowPointer(y), 18), 0);
  // dx = 0.5: column 0 averages 0..2 (the window ends where column 1 starts),
  // column 1 averages 2..4, and the last column only its start pixel 4.
  ASSERT_TRUE(half.AllocatePixels(3, 3, ie24bgr));
  ResampleInto(src, half, rfFastLinear);
  // (10 + 20 + 30) / 3 = 20 and (30 + 40 + 50) / 3 = 40, while the last column is just 50.
  EXPECT_EQ(BlueRow(half, 0), (std::vector<int>{20, 40, 50}));
}

TEST(ResampleFastLinear, OneBitReductionBoxAverages) {
  TIEBitmap src, dst;
  ASSERT_TRUE(src.AllocatePixels(8, 8, ie1bw));
  // Read most significant bit first, 0x55 sets columns 1, 3, 5 and 7.
  for (int y = 0; y < 8; ++y) src.RowPointer(y)[0] = 0x55;  // odd columns white
  ASSERT_TRUE(dst.AllocatePixels(4, 4, ie24bgr));
  ResampleInto(src, dst, rfFastLinear);
  ASSERT_EQ(dst.PixelType(), ie24bgr);
  // r[0] to r[2] are the three channels of the first destination pixel, and r[3] starts the
  // second.
  const uint8_t* r = dst.RowPointer(0);
  EXPECT_EQ(r[0], 127);
  EXPECT_EQ(r[1], 127);
  EXPECT_EQ(r[2], 127);
  EXPECT_EQ(r[3], 170);
}

TEST(ResampleFastLinear, OneBitEnlargementInterpolatesGrey) {
  TIEBitmap src, dst;
  ASSERT_TRUE(src.AllocatePixels(2, 1, ie1bw));
  // 0x40 sets only the second bit, so column 0 is black and column 1 white. Midway the grey is
  // 127.5, floored to 127, and the last column repeats.
  src.RowPointer(0)[0] = 0x40;  // black, white
  ASSERT_TRUE(dst.AllocatePixels(4, 1, ie24bgr));
  ResampleInto(src, dst, rfFastLinear);
  EXPECT_EQ(BlueRow(dst, 0), (std::vector<int>{0, 127, 255, 255}));
}

TEST(ResampleKernel, SameSizeTriangleIsIdentity) {
  TIEBitmap src, dst;
  Fill24(src, 7, 5, {0, 13, 255, 77, 128, 3, 250});
  ASSERT_TRUE(dst.AllocatePixels(7, 5, ie24bgr));
  ResampleInto(src, dst, rfTriangle);
  // 21 bytes are the seven pixels of a row.
  for (int y = 0; y < 5; ++y) EXPECT_EQ(std::memcmp(dst.RowPointer(y), src.RowPointer(y), 21), 0);
}

TEST(ResampleKernel, LanczosRingingIsClampedNotWrapped) {
  TIEBitmap src, dst;
  // A step from 0 to 255 between columns 3 and 4, enlarged to 29 columns so the kernel's lobes
  // spread on both sides.
  Fill24(src, 8, 2, {0, 0, 0, 0, 255, 255, 255, 255});
  ASSERT_TRUE(dst.AllocatePixels(29, 4, ie24bgr));
  ResampleInto(src, dst, rfLanczos3);
  const std::vector<int> row = BlueRow(dst, 1);
  // Left of the edge the overshoot goes below 0, right of it above 255: both must
  // saturate; a wrapped value would jump to the other end of the range.
  for (int x = 0; x < 12; ++x) EXPECT_LE(row[size_t(x)], 40) << x;
  for (int x = 17; x < 29; ++x) EXPECT_GE(row[size_t(x)], 215) << x;
  EXPECT_EQ(row.front(), 0);
  EXPECT_EQ(row.back(), 255);
}

TEST(ResampleKernel, TinySourcesAndUnsupportedTypesWriteNothing) {
  {
    TIEBitmap src, dst;
    Fill24(src, 1, 1, {99});
    ASSERT_TRUE(dst.AllocatePixels(3, 3, ie24bgr));
    // The destination is prefilled so that an unchanged byte afterwards shows that nothing was
    // written.
    dst.FillAll(0x123456);
    ResampleInto(src, dst, rfBell);
    EXPECT_EQ(dst.RowPointer(2)[0], 0x12);
  }
  {
    TIEBitmap src, dst;
    // An 8-bit grey source with the fast linear filter; the zero-filled destination must stay 0.
    ASSERT_TRUE(src.AllocatePixels(4, 4, ie8gray));
    src.FillAll(200);
    ASSERT_TRUE(dst.AllocatePixels(2, 2, ie24bgr));
    dst.FillAll(0);
    ResampleInto(src, dst, rfFastLinear);
    EXPECT_EQ(dst.RowPointer(0)[0], 0);
  }
}

TEST(ResampleKernel, WeightsFollowTheKernelTable) {
  // Spot values of the kernels at a few points, checked against the formulas.
  EXPECT_DOUBLE_EQ(ResampleKernel(rfHermite, 0.5), 0.5);
  EXPECT_DOUBLE_EQ(ResampleKernel(rfBell, 1.0), 0.125);
  EXPECT_NEAR(ResampleKernel(rfBSpline, 0.0), 2.0 / 3.0, 1e-12);
  EXPECT_NEAR(ResampleKernel(rfMitchell, 0.0), 16.0 / 18.0, 1e-12);
  EXPECT_NEAR(ResampleKernel(rfMitchell, 1.0), 1.0 / 18.0, 1e-12);
  EXPECT_DOUBLE_EQ(ResampleKernel(rfLanczos3, 0.0), 1.0);
  EXPECT_NEAR(ResampleKernel(rfLanczos3, 1.0), 0.0, 1e-12);
  // The box is half-open: +0.5 lies inside and −0.5 outside.
  EXPECT_DOUBLE_EQ(ResampleKernel(rfNearest, 0.5), 1.0);
  EXPECT_DOUBLE_EQ(ResampleKernel(rfNearest, -0.5), 0.0);
  // The triangle is 1 − |x|, so −0.25 gives 0.75 and 1 gives 0.
  EXPECT_DOUBLE_EQ(ResampleKernel(rfLinear, -0.25), 0.75);
  EXPECT_DOUBLE_EQ(ResampleKernel(rfLinear, 1.0), 0.0);
  EXPECT_DOUBLE_EQ(ResampleKernel(rfLanczos3, 3.0), 0.0);
}

TEST(ResampleAlpha, TransparentPixelsBleedGreyAndPlanesAreResampled) {
  TIEBitmap src, dst;
  Fill24(src, 2, 1, {255, 0});
  uint8_t* px = src.RowPointer(0);
  px[3] = px[4] = px[5] = 0;  // second pixel black and fully transparent
  px[0] = px[1] = px[2] = 255;
  src.AlphaPlane()->RowPointer(0)[1] = 0;
  ASSERT_TRUE(dst.AllocatePixels(4, 1, ie24bgr));
  ResampleInto(src, dst, rfFastLinear);
  // 255 + (128 - 255) / 2, floored: grey, not the black the pixel held.
  EXPECT_EQ(BlueRow(dst, 0), (std::vector<int>{255, 191, 128, 128}));
  EXPECT_EQ(src.RowPointer(0)[3], 128);  // the source itself was changed
  ASSERT_TRUE(dst.HasAlphaPlane());
  TIEBitmap* a = dst.AlphaPlane();
  ASSERT_EQ(a->Width(), 4);
  EXPECT_EQ(a->RowPointer(0)[0], 255);
  // Alpha is interpolated like colour: from 255 to 0 the midpoint floors to 127, and the last
  // column repeats 0.
  EXPECT_EQ(a->RowPointer(0)[1], 127);
  EXPECT_EQ(a->RowPointer(0)[3], 0);
}

TEST(ResampleProgress, ReportsRisingPercentagesWithTheSender) {
  // Each filter is run with a callback that must receive the sender pointer given as the last
  // argument. The reported percentages must never fall, stay within 0 to 100 and end at 80 or
  // more.
  for (TResampleFilter f : {rfNone, rfFastLinear, rfLanczos3}) {
    TIEBitmap src, dst;
    Fill24(src, 40, 30, {1, 2, 3});
    ASSERT_TRUE(dst.AllocatePixels(17, 11, ie24bgr));
    std::vector<int> seen;
    int sender = 0;
    ResampleInto(
        src, dst, f,
        [&](void* s, int p) {
          EXPECT_EQ(s, &sender);
          seen.push_back(p);
        },
        &sender);
    ASSERT_FALSE(seen.empty()) << int(f);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << int(f);
    EXPECT_GE(seen.front(), 0);
    EXPECT_LE(seen.back(), 100);
    EXPECT_GE(seen.back(), 80);
  }
}

}  // namespace
}  // namespace tavrelo
