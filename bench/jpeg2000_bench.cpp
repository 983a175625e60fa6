// SPDX-License-Identifier: GPL-3.0-or-later
// Decoding speed of the JPEG 2000 adapter on a 4000 x 3000 lossy JP2 (9/7
// wavelet, 1:20). The file is made on first use (in $TAVRELO_BENCH_DIR, default
// /tmp/tavrelo-jp2-bench): Pillow draws the picture, opj_compress codes it;
// bench/jpeg2000_compare times opj_decompress on the same file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_files.h"
#include "formats/jpeg2000.h"

using namespace tavrelo;

namespace {

std::string BenchDir() { return bench::BenchDir("/tmp/tavrelo-jp2-bench"); }

const char* kMakeScript = TAVRELO_BENCH_PHOTO_PY "im.save(os.path.join(d, 'photo.ppm'))\n";

bool EnsureFile() {
  static const bool ok = [] {
    const std::string d = BenchDir();
    if (std::filesystem::exists(d + "/lossy.jp2")) return true;
    return bench::MakeFiles(kMakeScript, d,
                            "opj_compress -i " + d + "/photo.ppm -o " + d + "/lossy.jp2 -I -r 20 >/dev/null");
  }();
  return ok;
}

void BM_DecodeLossyJP2(benchmark::State& state) {
  if (!EnsureFile()) {
    state.SkipWithError("could not make the benchmark file (Pillow or opj_compress missing?)");
    return;
  }
  bench::TimeDecodes(
      state, BenchDir() + "/lossy.jp2",
      [](TIEStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) { ReadJ2KStream(s, b, p, pr, false); }, 4000);
}

}  // namespace

BENCHMARK(BM_DecodeLossyJP2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
