// SPDX-License-Identifier: GPL-3.0-or-later
// Decoding speed of the BMP, JPEG and PNG readers on one 4000 x 3000 picture.
// The files are made with Pillow on first use (in $TAVRELO_BENCH_DIR, default
// /tmp/tavrelo-decode-bench); bench/decode_compare times Pillow on the same files.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_files.h"
#include "formats/bmp.h"
#include "formats/jpeg.h"
#include "formats/png.h"

using namespace tavrelo;

namespace {

// The folder the files live in; TAVRELO_BENCH_DIR replaces this default when it is set and not
// empty.
std::string BenchDir() { return bench::BenchDir("/tmp/tavrelo-decode-bench"); }

// The shared drawing lines, then three saves of the same picture im into d: JPEG at quality 90,
// PNG at compression level 6 and an uncompressed BMP.
const char* kMakeScript = TAVRELO_BENCH_PHOTO_PY
    "im.save(os.path.join(d, 'big.jpg'), quality=90)\n"
    "im.save(os.path.join(d, 'big.png'), compress_level=6)\n"
    "im.save(os.path.join(d, 'big.bmp'))\n";

bool EnsureFiles() {
  // The lambda runs once per process and its result is kept in a function-local static, so later
  // benchmarks reuse it without checking the disk again.
  static const bool ok = [] {
    const std::string d = BenchDir();
    // Only when all three files exist is the script skipped; if any one is missing, the script
    // saves all three again.
    if (std::filesystem::exists(d + "/big.bmp") && std::filesystem::exists(d + "/big.png") &&
        std::filesystem::exists(d + "/big.jpg"))
      return true;
    return bench::MakeFiles(kMakeScript, d);
  }();
  return ok;
}

template <typename Decode>
void Run(benchmark::State& state, const char* file, Decode decode) {
  if (!EnsureFiles()) {
    state.SkipWithError("could not make the benchmark files (Pillow missing?)");
    return;
  }
  // Each decode must give a bitmap 4000 pixels wide, the width the script draws; any other width
  // ends the benchmark with an error.
  bench::TimeDecodes(state, BenchDir() + "/" + file, decode, 4000);
}

void BM_DecodeBMP(benchmark::State& state) {
  Run(state, "big.bmp", [](TIEStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
    BMPReadStream(s, b, p, pr, 0, false, false);
  });
}
void BM_DecodeJPEG(benchmark::State& state) {
  Run(state, "big.jpg", [](TIEStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
    ReadJPEGStream(s, nullptr, b, false, false, pr, p);
  });
}
void BM_DecodePNG(benchmark::State& state) {
  Run(state, "big.png", [](TIEStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
    // The mask is made inside the lambda, which TimeDecodes calls in its timed loop, so its
    // construction is counted in every decode.
    TIEMask mask;
    ReadPNGStream(s, b, p, false, &mask, false, pr);
  });
}

}  // namespace

// Each benchmark reports in milliseconds and keeps repeating until at least two seconds have been
// measured.
BENCHMARK(BM_DecodeBMP)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecodeJPEG)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecodePNG)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
