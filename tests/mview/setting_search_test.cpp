// SPDX-License-Identifier: GPL-3.0-or-later
// Settings picked by content: what the search takes for kinds of frames, and the
// target the quality sets.
#include "mview/setting_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>

namespace tavrelo {
namespace {

using PixelFn = std::function<TIEColorTriple(int x, int y, int frame)>;

// frames runs of `length` consecutive frames of w x h, pixel(x, y, frame) giving
// the colour (blue, green, red).
std::vector<TSampleRun> Sample(int runs, int length, int w, int h, const PixelFn& pixel) {
  std::vector<TSampleRun> sample;
  for (int r = 0; r < runs; ++r) {
    TSampleRun run;
    for (int f = 0; f < length; ++f) {
      auto frame = std::make_unique<TSampleFrame>();
      frame->bitmap.AllocatePixels(w, h, ie24bgr);
      for (int y = 0; y < h; ++y) {
        uint8_t* row = frame->bitmap.RowPointer(y);
        for (int x = 0; x < w; ++x) {
          const TIEColorTriple c = pixel(x, y, r * 10 + f);
          row[x * 3] = c.b, row[x * 3 + 1] = c.g, row[x * 3 + 2] = c.r;
        }
      }
      run.frames.push_back(std::move(frame));
    }
    sample.push_back(std::move(run));
  }
  return sample;
}

TEST(SettingSearch, QualitySetsTheTarget) {
  // Lower quality allows more error; 100 allows the best candidate's only.
  double last = 0;
  for (int q : {100, 90, 70, 40, 1}) {
    const double allowed = AllowedError(10.0, q);
    EXPECT_GE(allowed, last) << q;
    last = allowed;
  }
  EXPECT_DOUBLE_EQ(AllowedError(10.0, 100), 10.0);
  EXPECT_NEAR(10 * std::log10(AllowedError(10.0, 90) / 10.0), 1.5, 0.1);
  // Exact pictures stay exact at the default and above, not below.
  EXPECT_EQ(AllowedError(0, 90), 0);
  EXPECT_EQ(AllowedError(0, 100), 0);
  EXPECT_GT(AllowedError(0, 50), 0);
}

// Kinds of frames and what must come of them.
TEST(SettingSearch, PicksByContent) {
  std::mt19937 rnd(3);
  std::vector<uint8_t> noise(64 * 48);
  for (uint8_t& v : noise) v = uint8_t(rnd());
  // A smooth picture whose colours drift a little from frame to frame (a table per
  // frame would redraw every pixel) and a few colours that fit any table.
  const PixelFn gradient = [](int x, int y, int f) {
    return TIEColorTriple{uint8_t(x * 4 + f), uint8_t(y * 5), uint8_t((x + y) * 2 + f)};
  };
  const PixelFn flat = [](int x, int y, int f) {
    const bool box = x >= 4 + f && x < 20 + f && y >= 10 && y < 30;
    return box ? TIEColorTriple{20, 40, 220} : TIEColorTriple{200, 200, 200};
  };
  const PixelFn grain = [&](int x, int y, int f) {
    const int n = noise[size_t((y * 64 + x + f * 7) % (64 * 48))] / 16;
    return TIEColorTriple{uint8_t(x * 3 + n), uint8_t(y * 4 + n), uint8_t(120 + n)};
  };
  std::vector<TIEColorTriple> grey;
  for (int i = 0; i < 255; ++i) grey.push_back(TIEColorTriple{uint8_t(i), uint8_t(i), uint8_t(i)});

  struct Case {
    const char* name;
    const PixelFn* pixel;
    bool exact;  // every frame must come out exactly
  } cases[] = {
      {"few colours", &flat, true},
      {"gradient", &gradient, false},
      {"grain", &grain, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shared palette a run would take from these frames: here, a cube of
    // colours (good enough for a choice between palettes).
    std::vector<TIEColorTriple> shared;
    for (int r = 0; r < 6; ++r)
      for (int g = 0; g < 7; ++g)
        for (int b = 0; b < 6; ++b) shared.push_back(TIEColorTriple{uint8_t(b * 51), uint8_t(g * 42), uint8_t(r * 51)});
    if (c.pixel == &flat) shared = {{200, 200, 200}, {20, 40, 220}};
    std::map<int, TSearchOutcome> got;
    for (int quality : {100, 90, 30}) {
      std::vector<TSampleRun> sample = Sample(2, 3, 64, 48, *c.pixel);
      got[quality] = SearchSettings(sample, 40, TOutputSettings{}, saAll, quality, shared, true, 1e9);
      EXPECT_GT(got[quality].Candidates, 1);
      EXPECT_GT(got[quality].Bytes, 0);
    }
    // A lower quality never takes a larger file, nor a higher one a worse picture.
    EXPECT_LE(got[90].Bytes, got[100].Bytes);
    EXPECT_LE(got[30].Bytes, got[90].Bytes) << got[30].Settings.Describe() << " / " << got[90].Settings.Describe();
    EXPECT_GE(got[100].Psnr, got[90].Psnr);
    if (c.exact) {
      for (int quality : {100, 90}) {
        const TOutputSettings& s = got[quality].Settings;
        EXPECT_EQ(got[quality].Psnr, 99.0) << s.Describe();
        EXPECT_LT(s.Lossy, 0) << s.Describe();
        EXPECT_EQ(s.Dither, 0) << s.Describe();
      }
    } else {
      EXPECT_LT(got[30].Bytes, got[100].Bytes) << got[30].Settings.Describe();
    }
  }
}

// Settings given are kept; frames whole take no close colours.
TEST(SettingSearch, KeepsWhatWasGiven) {
  std::vector<TSampleRun> sample = Sample(1, 3, 48, 32, [](int x, int y, int f) {
    return TIEColorTriple{uint8_t(x * 5 + f * 3), uint8_t(y * 7), uint8_t(x + y + f)};
  });
  TOutputSettings given;
  given.Dither = 2;
  given.Lossy = 3;
  TSearchOutcome got = SearchSettings(sample, 10, given, saRefine, 90, {}, true, 1e9);
  EXPECT_EQ(got.Settings.Dither, 2);
  EXPECT_EQ(got.Settings.Lossy, 3);
  EXPECT_FALSE(got.Settings.SharedPalette);  // no shared palette to pick
  got = SearchSettings(sample, 10, TOutputSettings{}, saAll, 1, {}, false, 1e9);
  EXPECT_LT(got.Settings.Lossy, 0);
  EXPECT_EQ(TOutputSettings{}.Describe(), "");
  given.SharedPalette = true;
  given.RefinePasses = 4;
  EXPECT_EQ(given.Describe(), "--global-palette --refine 4 --dither ordered --lossy 3");
}

}  // namespace
}  // namespace tavrelo
