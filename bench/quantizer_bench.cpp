// SPDX-License-Identifier: GPL-3.0-or-later
// Quantizer cost per frame as the GIF writer pays it: build the table, then map
// every pixel of a photograph-like 640 x 480 frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "image/bitmap.h"
#include "image/quantizer.h"

using namespace tavrelo;

namespace {

// Smooth two-axis gradient, sensor-like noise, a filled disc and a few bars: many
// thousands of distinct colours with large flat-ish areas, like a photograph.
void MakeFrame(TIEBitmap& bmp, int w, int h) {
  bmp.SetFileThreshold(int64_t(1) << 40);
  bmp.AllocatePixels(w, h, ie24bgr);
  std::mt19937 rng(1234);
  std::normal_distribution<double> noise(0.0, 6.0);
  auto px = [](double v) { return uint8_t(std::clamp(int(std::lround(v)), 0, 255)); };
  for (int y = 0; y < h; ++y) {
    uint8_t* p = bmp.RowPointer(y);
    for (int x = 0; x < w; ++x, p += 3) {
      double r = 40 + 180.0 * x / w, g = 60 + 150.0 * y / h, b = 200 - 120.0 * (x + y) / (w + h);
      const double dx = x - w * 0.6, dy = y - h * 0.45;
      if (dx * dx + dy * dy < (h * 0.25) * (h * 0.25)) {
        r = 230 - 0.2 * dx;
        g = 120 + 0.3 * dy;
        b = 40;
      }
      if ((x / 40) % 4 == 0 && y > h * 3 / 4) {
        r = 20;
        g = 90;
        b = 30 + 0.3 * x;
      }
      p[0] = px(b + noise(rng));
      p[1] = px(g + noise(rng));
      p[2] = px(r + noise(rng));
    }
  }
}

void BM_Quantize(benchmark::State& state) {
  const int k = int(state.range(0));
  TIEBitmap frame;
  MakeFrame(frame, 640, 480);
  std::vector<TIEColorTriple> table(256);
  std::vector<uint8_t> raster(size_t(640) * 480);
  for (auto _ : state) {
    TIEQuantizer q(frame, table.data(), k, -1);
    uint8_t* out = raster.data();
    for (int y = 0; y < 480; ++y) {
      const uint8_t* p = frame.RowPointer(y);
      for (int x = 0; x < 640; ++x, p += 3) *out++ = uint8_t(q.RGBIndex({p[0], p[1], p[2]}));
    }
    benchmark::DoNotOptimize(raster.data());
  }
  state.SetLabel(k >= 128 ? "neural network" : "box split");
  state.SetItemsProcessed(state.iterations() * 640 * 480);
}
BENCHMARK(BM_Quantize)->Arg(256)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
