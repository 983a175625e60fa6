// SPDX-License-Identifier: GPL-3.0-or-later
// What the decoding benchmarks share: the folder their files live in and the
// photograph-like picture they draw with Pillow on first use.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "image/bitmap.h"
#include "image/params.h"
#include "image/stream.h"

namespace tavrelo::bench {

// $TAVRELO_BENCH_DIR, or the given default.
inline std::string BenchDir(const char* fallback) {
  const char* d = std::getenv("TAVRELO_BENCH_DIR");
  return d && *d ? d : fallback;
}

// Python lines that draw a 4000 x 3000 photograph-like picture `im` (smooth
// gradients, a fractal and some noise, so that no coder gets an unrealistically
// easy time) after `d = sys.argv[1]` has named the folder, which they create.
#define TAVRELO_BENCH_PHOTO_PY                                         \
  "import sys, os\n"                                                   \
  "from PIL import Image\n"                                            \
  "d = sys.argv[1]\n"                                                  \
  "os.makedirs(d, exist_ok=True)\n"                                    \
  "w, h = 4000, 3000\n"                                                \
  "r = Image.linear_gradient('L').resize((w, h))\n"                    \
  "g = Image.effect_mandelbrot((w, h), (-2.2, -1.3, 1.0, 1.3), 120)\n" \
  "b = Image.blend(Image.radial_gradient('L').resize((w, h)), "        \
  "Image.effect_noise((w, h), 40), 0.35)\n"                            \
  "im = Image.merge('RGB', (r, g, b))\n"

// Runs the Python script with the folder as its argument (by /usr/bin/python3,
// which has Pillow), then the shell command `after` when it is not empty.
inline bool MakeFiles(const char* script, const std::string& dir, const std::string& after = "") {
  const std::string path = std::filesystem::temp_directory_path().string() + "/tavrelo_bench_" +
                           std::to_string(std::hash<std::string>()(script)) + ".py";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fputs(script, f);
  std::fclose(f);
  std::string cmd = "/usr/bin/python3 " + path + " '" + dir + "'";
  if (!after.empty()) cmd += " && " + after;
  return std::system(cmd.c_str()) == 0;
}

// Times `read(stream, bitmap, record, progress)` over the file, each run from
// a fresh file stream into a fresh bitmap; a failed read (or a bitmap whose
// width is not `width`, when given) ends the benchmark with an error.
template <typename Read>
void TimeDecodes(benchmark::State& state, const std::string& path, Read read, int width = 0) {
  for (auto _ : state) {
    TIEFileStream stream(path, TFileMode::Read);
    TIEBitmap bmp;
    TIOParamsVals params;
    std::atomic<bool> aborted = false;
    TProgressRec progress;
    progress.Aborting = &aborted;
    read(stream, bmp, params, progress);
    if (aborted || (width > 0 && bmp.Width() != width)) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(bmp.RowPointer(0));
  }
}

}  // namespace tavrelo::bench
