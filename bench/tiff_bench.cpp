// SPDX-License-Identifier: GPL-3.0-or-later
// Decoding speed of the TIFF reader on a 4000 x 3000 LZW RGB picture and a
// 2480 x 3508 Group 4 fax page (A4 at 300 dpi). The files are made with Pillow
// and libtiff's tiffcp on first use (in $TAVRELO_BENCH_DIR, default
// /tmp/tavrelo-tiff-bench); bench/tiff_compare times tiff2rgba on the same files.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_files.h"
#include "formats/tiff.h"

using namespace tavrelo;

namespace {

std::string BenchDir() { return bench::BenchDir("/tmp/tavrelo-tiff-bench"); }

// The photograph-like picture saved with LZW, and a page of text lines saved
// as Group 4.
const char* kMakeScript = TAVRELO_BENCH_PHOTO_PY
    "import random\n"
    "from PIL import ImageDraw\n"
    "im.save(os.path.join(d, 'rgb.tif'))\n"
    "page = Image.new('1', (2480, 3508), 1)\n"
    "dr = ImageDraw.Draw(page)\n"
    "random.seed(1)\n"
    "y = 200\n"
    "while y < 3300:\n"
    "    x = 200\n"
    "    while x < 2250:\n"
    "        wl = random.randint(20, 160)\n"
    "        dr.rectangle((x, y, x + wl, y + 28), fill=0)\n"
    "        for k in range(0, wl, 9):\n"
    "            dr.rectangle((x + k + 3, y + 4, x + k + 5, y + 24), fill=1)\n"
    "        x += wl + 24\n"
    "    y += 52\n"
    "page.save(os.path.join(d, 'page.tif'))\n";

bool EnsureFiles() {
  static const bool ok = [] {
    const std::string d = BenchDir();
    if (std::filesystem::exists(d + "/lzw.tif") && std::filesystem::exists(d + "/g4.tif")) return true;
    return bench::MakeFiles(kMakeScript, d,
                            "tiffcp -c lzw " + d + "/rgb.tif " + d + "/lzw.tif && tiffcp -c g4 -r 3508 " + d +
                                "/page.tif " + d + "/g4.tif");
  }();
  return ok;
}

void Decode(benchmark::State& state, const char* file) {
  if (!EnsureFiles()) {
    state.SkipWithError("could not make the benchmark files (Pillow or tiffcp missing?)");
    return;
  }
  bench::TimeDecodes(state, BenchDir() + "/" + file,
                     [](TIEStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
                       TIFFFormat().Read(s, b, p, pr, false, nullptr);
                     });
}

void BM_DecodeLZW(benchmark::State& state) { Decode(state, "lzw.tif"); }
void BM_DecodeG4(benchmark::State& state) { Decode(state, "g4.tif"); }

}  // namespace

BENCHMARK(BM_DecodeLZW)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeG4)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  TIFFFormat().Startup();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
