// SPDX-License-Identifier: GPL-3.0-or-later
// Picking video frames by time range, rate and step, with delays that add up
// to the range's length in hundredths of a second.
#include "mview/video_frames.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace tavrelo {
namespace {

// Builds n start times spaced by period seconds from 0; for example Regular(20, 0.04) gives 0,
// 0.04, …, 0.76, so with an end of 0.8 each frame lasts 40 ms.
std::vector<double> Regular(int n, double period) {
  std::vector<double> s(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) s[size_t(i)] = i * period;
  return s;
}

TEST(PickFrames, RangesRatesAndSteps) {
  const std::vector<double> pal = Regular(20, 0.04);             // 0.8 s at 25 fps
  // 30 periods of 1001/30000 s end at 1.001 s, which is 100 hundredths, so the case below expects
  // 1000 ms in total rather than 1001.
  const std::vector<double> ntsc = Regular(30, 1001.0 / 30000);  // 30 frames at 29.97 fps
  // With an end of 0.7 the frames last 0.1, 0.1, 0.3, 0.1 and 0.1 s, giving the 100, 100, 300,
  // 100, 100 delays of the variable-rate case.
  const std::vector<double> vfr = {0, 0.1, 0.2, 0.5, 0.6};       // a pause after frame 2
  struct Case {
    const char* what;
    const std::vector<double>* starts;
    double end;
    TVideoPick pick;
    std::vector<int> indexes;  // empty: every frame
    std::vector<int> delays;   // empty: not checked one by one
    int totalMs;
  };
  // Worked case: 0.2 to 0.6 at 10 per second samples 0.2, 0.3, 0.4 and 0.5 s, which fall in frames
  // 5, 7 (0.3 / 0.04 = 7.5), 10 and 12. A start at 0.5 lies inside frame 12 (0.48 to 0.52), so
  // that frame keeps only its remaining 20 ms.
  const Case cases[] = {
      {"whole clip", &pal, 0.8, {}, {}, std::vector<int>(20, 40), 800},
      {"range at a lower rate", &pal, 0.8, {0.2, 0.6, 10, 1}, {5, 7, 10, 12}, {100, 100, 100, 100}, 400},
      {"every fifth frame", &pal, 0.8, {0, -1, 0, 5}, {0, 5, 10, 15}, {200, 200, 200, 200}, 800},
      {"range starting inside a frame",
       &pal,
       0.8,
       {0.5, -1, 0, 1},
       {12, 13, 14, 15, 16, 17, 18, 19},
       {20, 40, 40, 40, 40, 40, 40, 40},
       300},
      {"rate above the clip's shows each frame once", &pal, 0.8, {0, -1, 50, 1}, {}, std::vector<int>(20, 40), 800},
      {"range past the end is cut", &pal, 0.8, {0.7, 99, 0, 1}, {17, 18, 19}, {20, 40, 40}, 100},
      {"ntsc keeps its length in hundredths", &ntsc, 30 * 1001.0 / 30000, {}, {}, {}, 1000},
      {"variable rate keeps each frame's time", &vfr, 0.7, {}, {}, {100, 100, 300, 100, 100}, 700},
      {"variable rate sampled", &vfr, 0.7, {0, -1, 5, 1}, {0, 2, 4}, {200, 400, 100}, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<TPickedFrame> got = PickFrames(*c.starts, c.end, c.pick);
    std::vector<int> indexes, delays;
    for (const TPickedFrame& f : got) {
      indexes.push_back(f.Index);
      delays.push_back(f.DelayMs);
      // Delays are whole hundredths written in milliseconds, so each must be a multiple of 10 and
      // none may be zero.
      EXPECT_EQ(f.DelayMs % 10, 0);
      EXPECT_GT(f.DelayMs, 0);
    }
    // An empty list stands for every frame, built as 0 … n-1 with iota.
    if (c.indexes.empty()) {
      std::vector<int> all(c.starts->size());
      std::iota(all.begin(), all.end(), 0);
      EXPECT_EQ(indexes, all);
    } else {
      EXPECT_EQ(indexes, c.indexes);
    }
    // Delays are compared one by one only when listed, but the total is checked in every case.
    if (!c.delays.empty()) EXPECT_EQ(delays, c.delays);
    EXPECT_EQ(std::accumulate(delays.begin(), delays.end(), 0), c.totalMs);
  }
  // Nothing in the range.
  EXPECT_TRUE(PickFrames(pal, 0.8, {0.9, -1, 0, 1}).empty());
  // A start equal to the end is an empty range.
  EXPECT_TRUE(PickFrames(pal, 0.8, {0.5, 0.5, 0, 1}).empty());
  EXPECT_TRUE(PickFrames({}, 0, {}).empty());
}

}  // namespace
}  // namespace tavrelo
