// SPDX-License-Identifier: GPL-3.0-or-later
#include "image/quantizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "image/settings.h"

using namespace tavrelo;

namespace {

// (red, green, blue) as the cases are written.
TIEColorTriple Rgb(int r, int g, int b) { return CreateRGB(uint8_t(r), uint8_t(g), uint8_t(b)); }

void SetPixel(TIEBitmap& bmp, int x, int y, TIEColorTriple c) {
  uint8_t* p = bmp.RowPointer(y) + 3 * x;
  p[0] = c.b;
  p[1] = c.g;
  p[2] = c.r;
}

// A one-row-per-width image filled from a pixel list, in reading order.
void FillFromList(TIEBitmap& bmp, int width, const std::vector<TIEColorTriple>& pixels) {
  const int height = int((pixels.size() + size_t(width) - 1) / size_t(width));
  bmp.AllocatePixels(width, height, ie24bgr);
  for (size_t i = 0; i < pixels.size(); ++i) SetPixel(bmp, int(i) % width, int(i) / width, pixels[i]);
}

// Smooth gradient with noise: thousands of colours, like a photograph.
void FillPhoto(TIEBitmap& bmp, int w, int h, unsigned seed) {
  bmp.AllocatePixels(w, h, ie24bgr);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-12, 12);
  auto clamp = [](int v) { return uint8_t(std::clamp(v, 0, 255)); };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      SetPixel(bmp, x, y,
               Rgb(clamp(x * 255 / w + noise(rng)), clamp(y * 255 / h + noise(rng)),
                   clamp((x + y) * 127 / (w + h) + 60 + noise(rng))));
}

int L1(TIEColorTriple a, TIEColorTriple b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }

const TIEColorTriple kUnset = Rgb(1, 2, 3);

std::vector<TIEColorTriple> FreshTable() { return std::vector<TIEColorTriple>(256, kUnset); }

}  // namespace

TEST(Quantizer, ExactListKeepsFirstAppearanceOrder) {
  // 200 distinct colours, each used twice, the second pass in reverse order.
  std::vector<TIEColorTriple> colours, pixels;
  for (int i = 0; i < 200; ++i) colours.push_back(Rgb((i * 37) & 255, (i * 11 + 5) & 255, i));
  pixels = colours;
  pixels.insert(pixels.end(), colours.rbegin(), colours.rend());
  TIEBitmap bmp;
  FillFromList(bmp, 40, pixels);
  auto table = FreshTable();
  TIEQuantizer q(bmp, table.data(), 256, -1);
  EXPECT_TRUE(q.HasExactList());
  EXPECT_EQ(q.Algorithm(), -1);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(table[size_t(i)], colours[size_t(i)]) << i;
    EXPECT_EQ(q.RGBIndex(colours[size_t(i)]), i);
  }
  EXPECT_EQ(table[200], kUnset);
  EXPECT_EQ(q.RGBIndex(Rgb(7, 7, 8)), -1);
}

TEST(Quantizer, OneColourTooManyGivesUpTheExactList) {
  std::vector<TIEColorTriple> pixels;
  for (int i = 0; i < 17; ++i) pixels.push_back(Rgb(i * 15, 0, 255 - i * 15));
  TIEBitmap bmp;
  FillFromList(bmp, 17, pixels);
  auto table = FreshTable();
  TIEQuantizer q16(bmp, table.data(), 16, -1);
  EXPECT_FALSE(q16.HasExactList());
  EXPECT_EQ(q16.Algorithm(), 1);
  TIEQuantizer q17(bmp, table.data(), 17, -1);
  EXPECT_TRUE(q17.HasExactList());
}

TEST(Quantizer, GreyImagesGetARamp) {
  TIEBitmap bmp;
  bmp.AllocatePixels(16, 16, ie24bgr);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) SetPixel(bmp, x, y, Rgb(y * 16 + x, y * 16 + x, y * 16 + x));
  auto table = FreshTable();
  TIEQuantizer q(bmp, table.data(), 256, -1);
  EXPECT_TRUE(q.IsGrey());
  for (int j = 0; j < 256; ++j) EXPECT_EQ(table[size_t(j)], Rgb(j, j, j));
  EXPECT_EQ(q.RGBIndex(Rgb(200, 3, 9)), 200);

  // Any type other than ie24bgr and ie8pal counts as grey; k = 3 gives 0, 85, 170.
  TIEBitmap gray;
  gray.AllocatePixels(4, 4, ie8gray);
  table = FreshTable();
  TIEQuantizer q3(gray, table.data(), 3, -1);
  EXPECT_TRUE(q3.IsGrey());
  EXPECT_EQ(table[0], Rgb(0, 0, 0));
  EXPECT_EQ(table[1], Rgb(85, 85, 85));
  EXPECT_EQ(table[2], Rgb(170, 170, 170));
  EXPECT_EQ(table[3], kUnset);
  EXPECT_EQ(q3.RGBIndex(Rgb(255, 0, 0)), 2);
}

TEST(Quantizer, PalettedBitmapsCopyTheirPalette) {
  TIEBitmap bmp;
  bmp.AllocatePixels(4, 4, ie8pal);
  for (int j = 0; j < 256; ++j) bmp.SetPaletteEntry(j, Rgb(j, 255 - j, j / 2));
  auto table = FreshTable();
  TIEQuantizer q(bmp, table.data(), 16, -1);
  EXPECT_FALSE(q.IsGrey());
  for (int j = 0; j < 16; ++j) EXPECT_EQ(table[size_t(j)], Rgb(j, 255 - j, j / 2));
  EXPECT_EQ(table[16], kUnset);
  // Look-ups search the bitmap's whole palette; a missing colour gives PaletteSize.
  EXPECT_EQ(q.RGBIndex(Rgb(100, 155, 50)), 100);
  EXPECT_EQ(q.RGBIndex(Rgb(100, 100, 100)), 256);
}

TEST(Quantizer, SampleFactorFollowsImageSizeAndQuality) {
  struct Case {
    int64_t pixels;
    int quality;
    int factor;
  } cases[] = {{1999, -1, 1},     {2000, -1, 2},  {10000, -1, 3}, {640 * 480, -1, 29},
               {1000000, -1, 30}, {76000, -1, 8},  // 8.5 exactly: half to even
               {5000, 100, 1},    {5000, 0, 30},  {5000, 50, 15}, {5000, 90, 3}};
  for (auto c : cases)
    EXPECT_EQ(TIEQuantizer::SampleFactor(c.pixels, c.quality), c.factor) << c.pixels << " q" << c.quality;
  // Qualities above 100 must not give a zero factor.
  EXPECT_GE(TIEQuantizer::SampleFactor(5000, 1000), 1);
}

TEST(Quantizer, BoxSplitAlongRed) {
  std::vector<TIEColorTriple> pixels;
  for (int i = 0; i < 10; ++i) pixels.push_back(Rgb(250, 10, 10));
  for (int i = 0; i < 10; ++i) pixels.push_back(Rgb(10, 10, 250));
  for (int i = 0; i < 5; ++i) pixels.push_back(Rgb(240, 20, 20));
  TIEBitmap bmp;
  FillFromList(bmp, 5, pixels);
  auto table = FreshTable();
  TIEQuantizer q(bmp, table.data(), 2, -1);
  ASSERT_EQ(q.Algorithm(), 1);
  EXPECT_EQ(table[0], Rgb(8, 8, 248));
  EXPECT_EQ(table[1], Rgb(248, 8, 8));
  EXPECT_EQ(table[2], kUnset);
  EXPECT_EQ(q.RGBIndex(Rgb(10, 10, 250)), 0);
  EXPECT_EQ(q.RGBIndex(Rgb(250, 10, 10)), 1);
  EXPECT_EQ(q.RGBIndex(Rgb(240, 20, 20)), 1);
}

TEST(Quantizer, BoxSplitOfOneCellMakesOneBox) {
  // 50 colours, all inside the cell (8, 16, 4) of the 32x32x32 grid.
  std::vector<TIEColorTriple> pixels;
  for (int i = 0; i < 50; ++i) pixels.push_back(Rgb(64 + i % 8, 128 + (i / 8) % 8, 32 + i / 40));
  TIEBitmap bmp;
  FillFromList(bmp, 10, pixels);
  auto table = FreshTable();
  TIEQuantizer q(bmp, table.data(), 16, -1);
  ASSERT_EQ(q.Algorithm(), 1);
  EXPECT_EQ(table[0], Rgb(64, 128, 32));
  for (int j = 1; j < 256; ++j) EXPECT_EQ(table[size_t(j)], kUnset) << j;
  EXPECT_EQ(q.RGBIndex(Rgb(70, 130, 33)), 0);
}

TEST(Quantizer, BoxSplitUsesAllBoxesOnAPhoto) {
  TIEBitmap bmp;
  FillPhoto(bmp, 96, 64, 1);
  auto table = FreshTable();
  TIEQuantizer q(bmp, table.data(), 64, -1);
  ASSERT_EQ(q.Algorithm(), 1);
  std::set<int> used;
  int64_t err = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 96; ++x) {
      const TIEColorTriple c = bmp.PixelColor(x, y);
      const int i = q.RGBIndex(c);
      ASSERT_GE(i, 0);
      ASSERT_LT(i, 64);
      used.insert(i);
      err += L1(c, table[size_t(i)]);
    }
  for (int j = 0; j < 64; ++j) {
    EXPECT_EQ(table[size_t(j)].r % 8, 0);
    EXPECT_EQ(table[size_t(j)].g % 8, 0);
    EXPECT_EQ(table[size_t(j)].b % 8, 0);
  }
  EXPECT_EQ(used.size(), 64u);
  EXPECT_LT(double(err) / (96 * 64), 30.0);
}

TEST(Quantizer, NeuralNetworkMapsToTheNearestEntry) {
  TIEBitmap bmp;
  FillPhoto(bmp, 120, 100, 2);
  auto table = FreshTable();
  TIEQuantizer q(bmp, table.data(), 256, -1);
  ASSERT_EQ(q.Algorithm(), 0);
  EXPECT_FALSE(q.IsGrey());
  // The green-index search must find an entry as close as any other in the L1 sense,
  // for colours of the image and for arbitrary ones.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  int64_t err = 0;
  for (int n = 0; n < 3000; ++n) {
    TIEColorTriple c =
        n < 1500 ? bmp.PixelColor(byte(rng) % 120, byte(rng) % 100) : Rgb(byte(rng), byte(rng), byte(rng));
    const int i = q.RGBIndex(c);
    ASSERT_EQ(i, q.NetworkSearch(c)) << n;
    ASSERT_GE(i, 0);
    ASSERT_LT(i, 256);
    int best = 1 << 30;
    for (int j = 0; j < 256; ++j) best = std::min(best, L1(c, table[size_t(j)]));
    ASSERT_EQ(L1(c, table[size_t(i)]), best) << n;
    if (n < 1500) err += best;
  }
  // A network that learned the image represents it closely (an untrained one, still
  // on its grey diagonal, is off by about 100).
  EXPECT_LT(double(err) / 1500, 20.0);
  // The fast look-up agrees with the green-index search, ties included, on a grid
  // through the whole colour cube.
  for (int r = 0; r < 256; r += 9)
    for (int g = 0; g < 256; g += 5)
      for (int b = 1; b < 256; b += 11) ASSERT_EQ(q.RGBIndex(Rgb(r, g, b)), q.NetworkSearch(Rgb(r, g, b)));
  // Building again gives the same table: the learning order is fixed.
  auto again = FreshTable();
  TIEQuantizer q2(bmp, again.data(), 256, -1);
  EXPECT_EQ(table, again);
}

TEST(Quantizer, FileBackedBitmapsQuantizeLikeMemoryOnes) {
  TIEBitmap ram, file;
  ram.SetFileThreshold(int64_t(1) << 40);
  file.SetFileThreshold(1);
  FillPhoto(ram, 80, 60, 3);
  FillPhoto(file, 80, 60, 3);
  ASSERT_EQ(file.Location(), ieTempFile);
  for (int k : {32, 200}) {
    auto a = FreshTable(), b = FreshTable();
    TIEQuantizer qa(ram, a.data(), k, -1), qb(file, b.data(), k, -1);
    EXPECT_EQ(a, b) << k;
    EXPECT_EQ(qa.RGBIndex(Rgb(100, 30, 90)), qb.RGBIndex(Rgb(100, 30, 90)));
  }
}

TEST(Quantizer, EveryTableSizeMapsPixelsInsideTheTable) {
  TIEBitmap bmp;
  FillPhoto(bmp, 37, 23, 4);  // odd sizes: the sampling stride wraps rows
  for (int k : {1, 2, 3, 7, 64, 127, 128, 129, 200, 255, 256}) {
    auto table = FreshTable();
    TIEQuantizer q(bmp, table.data(), k, -1);
    EXPECT_EQ(q.Algorithm(), k < 128 ? 1 : 0) << k;
    for (int j = k; j < 256; ++j) ASSERT_EQ(table[size_t(j)], kUnset) << k << " " << j;
    for (int y = 0; y < 23; ++y)
      for (int x = 0; x < 37; ++x) {
        const int i = q.RGBIndex(bmp.PixelColor(x, y));
        ASSERT_GE(i, 0) << k;
        ASSERT_LT(i, k) << k;
        ASSERT_NE(table[size_t(i)], kUnset) << k;
      }
  }
}

// The network's tables are pinned: the GIF files written from them must not change
// when the learning code is reworked for speed. Sizes not a multiple of the vector
// width, sample factors 1 and above, and widths below the sampling stride.
TEST(Quantizer, NetworkTablesArePinned) {
  struct Case {
    int w, h, k, quality;
    uint64_t hash;
  };
  const Case cases[] = {
      {120, 100, 256, -1, 0x387a8cc64d20f979ull}, {120, 100, 129, -1, 0xba3d676988abdda8ull},
      {301, 157, 255, 50, 0x179c7559572f2c90ull}, {37, 23, 200, -1, 0x0e6696496e932dd2ull},
      {640, 64, 128, 0, 0xddf3b4dcf6243375ull},   {9, 700, 131, 90, 0xf8b2c98790ceae3bull},
  };
  for (const Case& c : cases) {
    TIEBitmap bmp;
    FillPhoto(bmp, c.w, c.h, unsigned(c.w * 31 + c.k));
    auto table = FreshTable();
    TIEQuantizer q(bmp, table.data(), c.k, c.quality);
    ASSERT_EQ(q.Algorithm(), 0);
    uint64_t h = 1469598103934665603ull;  // FNV-1a over the table and some look-ups
    auto mix = [&](int v) { h = (h ^ uint64_t(v & 0xFF)) * 1099511628211ull; };
    for (int j = 0; j < c.k; ++j) mix(table[size_t(j)].r), mix(table[size_t(j)].g), mix(table[size_t(j)].b);
    for (int v = 0; v < 256; v += 3) mix(q.RGBIndex(Rgb(v, 255 - v, (v * 7) & 255)));
    EXPECT_EQ(h, c.hash) << c.w << "x" << c.h << " k=" << c.k;
  }
}
