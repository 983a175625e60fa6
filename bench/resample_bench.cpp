// SPDX-License-Identifier: GPL-3.0-or-later
// Thumbnail-sized resampling of a full-HD frame: the case the thumbnail view and
// the icon writer hit most.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "image/bitmap.h"
#include "proc/resample.h"

namespace {

using namespace tavrelo;

// Fills a w x h ie24bgr frame in RAM with a gradient plus noise of 0 to 15 from a linear
// congruential generator with a fixed seed, so every run sees the same pixels.
void MakeFrame(TIEBitmap& b, int w, int h) {
  b.SetLocationHint(ieRam);
  b.AllocatePixels(w, h, ie24bgr);
  uint32_t s = 12345;
  for (int y = 0; y < h; ++y) {
    uint8_t* r = b.RowPointer(y);
    // x counts bytes, not pixels: x / 3 is the pixel column, so the three channels of a pixel
    // share the gradient and differ only by noise; pixel 120 on row 60 gives (120 + 60) / 12 = 15
    // before noise.
    for (int x = 0; x < w * 3; ++x) {
      s = s * 1103515245u + 12345u;
      // Smooth gradients with some noise, like a photograph.
      r[x] = uint8_t((x / 3 + y) / 12 + ((s >> 16) & 15));
    }
  }
}

void Run(benchmark::State& state, TResampleFilter filter, int dw, int dh) {
  TIEBitmap src;
  MakeFrame(src, 1920, 1080);
  TIEBitmap dst;
  dst.SetLocationHint(ieRam);
  for (auto _ : state) {
    // The destination is allocated inside the timed loop, so the allocation is measured along with
    // the resampling.
    dst.AllocatePixels(dw, dh, ie24bgr);
    ResampleInto(src, dst, filter);
    benchmark::DoNotOptimize(dst.RowPointer(0));
  }
  // Items are source pixels, so the rate reads as source pixels per second whatever the
  // destination size.
  state.SetItemsProcessed(state.iterations() * int64_t(1920) * 1080);
}

// Each filter shrinks 1920 x 1080 to 240 x 135, one eighth on both axes.
void BM_ThumbFastLinear(benchmark::State& s) { Run(s, rfFastLinear, 240, 135); }
void BM_ThumbLanczos3(benchmark::State& s) { Run(s, rfLanczos3, 240, 135); }
void BM_ThumbTriangle(benchmark::State& s) { Run(s, rfTriangle, 240, 135); }
void BM_ThumbNearest(benchmark::State& s) { Run(s, rfNone, 240, 135); }

}  // namespace

BENCHMARK(BM_ThumbFastLinear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThumbLanczos3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThumbTriangle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThumbNearest)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
