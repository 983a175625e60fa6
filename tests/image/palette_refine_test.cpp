// SPDX-License-Identifier: GPL-3.0-or-later
#include "image/palette_refine.h"

#include <gtest/gtest.h>

#include <random>

namespace tavrelo {
namespace {

double MappingError(const TColourHistogram& h, const TIEColorTriple* table, int k) {
  double err = 0, total = 0;
  for (size_t i = 0; i < h.Distinct(); ++i) {
    const TIEColorTriple c = h.Colours()[i];
    const TIEColorTriple e = table[NearestEntrySq(table, k, c)];
    err += double((c.r - e.r) * (c.r - e.r) + (c.g - e.g) * (c.g - e.g) + (c.b - e.b) * (c.b - e.b)) * h.Counts()[i];
    total += h.Counts()[i];
  }
  return err / total / 3;
}

TEST(PaletteRefine, HistogramCountsRunsAndScatteredPixels) {
  // Row: 5 x red, blue, 3 x red.
  std::vector<uint8_t> row;
  auto put = [&](uint8_t b, uint8_t g, uint8_t r, int n) {
    for (int i = 0; i < n; ++i) row.insert(row.end(), {b, g, r});
  };
  put(0, 0, 255, 5);
  put(255, 0, 0, 1);
  put(0, 0, 255, 3);
  TColourHistogram h;
  for (int i = 0; i < 2000; ++i) h.AddRow(row.data(), 9);  // many rows: the table grows
  for (int i = 0; i < 5000; ++i) h.Add(TIEColorTriple{uint8_t(i), uint8_t(i >> 8), 7});
  ASSERT_EQ(h.Distinct(), 2u + 5000u);
  EXPECT_EQ(h.Counts()[0], 16000u);  // red
  EXPECT_EQ(h.Counts()[1], 2000u);   // blue
}

TEST(PaletteRefine, LowersTheErrorAndServesFewColoursExactly) {
  std::mt19937 rng(7);
  TColourHistogram h;
  // Three clusters plus noise.
  const TIEColorTriple centres[] = {{20, 200, 30}, {200, 30, 40}, {120, 120, 250}};
  for (int i = 0; i < 30000; ++i) {
    const TIEColorTriple c = centres[i % 3];
    auto jitter = [&](uint8_t v) { return uint8_t(std::clamp(int(v) + int(rng() % 21) - 10, 0, 255)); };
    h.Add(TIEColorTriple{jitter(c.b), jitter(c.g), jitter(c.r)});
  }
  // A start as a quantizer that knows nothing of the picture gives: a grey ramp.
  std::vector<TIEColorTriple> table(16);
  for (int i = 0; i < 16; ++i) table[size_t(i)] = TIEColorTriple{uint8_t(i * 17), uint8_t(i * 17), uint8_t(i * 17)};
  const double before = MappingError(h, table.data(), 16);
  std::vector<TIEColorTriple> again = table;
  double last = before;
  for (int passes = 1; passes <= 8; ++passes) {  // every pass keeps or lowers the error
    std::vector<TIEColorTriple> t = table;
    const double e = RefinePalette(h, t.data(), 16, passes);
    EXPECT_LE(e, last + 1e-9) << passes;
    last = e;
  }
  const double after = RefinePalette(h, table.data(), 16, 8);
  EXPECT_LT(after, before / 10);
  EXPECT_NEAR(after, MappingError(h, table.data(), 16), 1e-9);
  RefinePalette(h, again.data(), 16, 8);
  EXPECT_TRUE(again == table);  // deterministic

  // No more colours than entries: every colour gets its own entry.
  TColourHistogram few;
  for (int i = 0; i < 40; ++i)
    few.Add(TIEColorTriple{uint8_t(i * 6), uint8_t(255 - i), uint8_t(i * i)}, uint32_t(i + 1));
  std::vector<TIEColorTriple> t64(64, TIEColorTriple{128, 128, 128});
  EXPECT_EQ(RefinePalette(few, t64.data(), 64, 64), 0.0);
}

TEST(PaletteRefine, SortedSearchAgreesWithTheFullScan) {
  // The refinement's accelerated search must pick what the plain scan picks,
  // ties included: a table with repeated greens and duplicates.
  std::mt19937 rng(3);
  std::vector<TIEColorTriple> table(256);
  for (auto& e : table) e = TIEColorTriple{uint8_t(rng()), uint8_t(rng() % 8 * 32), uint8_t(rng())};
  table[10] = table[200];
  TColourHistogram h;
  for (int i = 0; i < 20000; ++i) h.Add(TIEColorTriple{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())});
  std::vector<TIEColorTriple> t = table;
  const double err = RefinePalette(h, t.data(), 256, 0);  // zero passes: the error of the table as is
  EXPECT_NEAR(err, MappingError(h, table.data(), 256), 1e-9);
}

TEST(PaletteRefine, NearestEntryIsTheFirstOfTheSmallestDistance) {
  // The search keeps a copy of the last table; the answer must be the plain scan's
  // (lowest index among equal distances) for every table size, for tables full of
  // ties, and for a table changed in place between calls.
  auto scan = [](const std::vector<TIEColorTriple>& t, int k, TIEColorTriple c) {
    int best = 0, bestD = 1 << 30;
    for (int i = 0; i < k; ++i) {
      const int d = (t[i].r - c.r) * (t[i].r - c.r) + (t[i].g - c.g) * (t[i].g - c.g) + (t[i].b - c.b) * (t[i].b - c.b);
      if (d < bestD) best = i, bestD = d;
    }
    return best;
  };
  std::mt19937 rng(11);
  struct Case {
    int k, levels;  // entry channels drawn from `levels` values: few levels, many ties
  };
  for (const Case& cs : {Case{1, 256}, Case{7, 4}, Case{8, 256}, Case{9, 3}, Case{31, 2}, Case{64, 256}, Case{129, 5},
                         Case{255, 256}, Case{256, 2}, Case{256, 256}}) {
    std::vector<TIEColorTriple> table(size_t(cs.k));
    const int step = 255 / std::max(cs.levels - 1, 1);
    for (auto& e : table)
      e = TIEColorTriple{uint8_t(rng() % cs.levels * step), uint8_t(rng() % cs.levels * step),
                         uint8_t(rng() % cs.levels * step)};
    for (int round = 0; round < 2; ++round) {
      for (int n = 0; n < 3000; ++n) {
        // Colours between the levels sit at equal distances from several entries.
        const TIEColorTriple c =
            n % 2 ? TIEColorTriple{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())}
                  : TIEColorTriple{uint8_t(rng() % 9 * 32), uint8_t(rng() % 9 * 32), uint8_t(rng() % 9 * 32)};
        ASSERT_EQ(NearestEntrySq(table.data(), cs.k, c), scan(table, cs.k, c)) << "k " << cs.k << " n " << n;
      }
      // The same table, changed in place.
      table[size_t(rng() % cs.k)] = TIEColorTriple{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
      table[0].g ^= 1;
    }
  }
}

}  // namespace
}  // namespace tavrelo
