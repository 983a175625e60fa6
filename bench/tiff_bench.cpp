// Decoding speed of the TIFF reader on a 4000 x 3000 LZW RGB picture and a
// 2480 x 3508 Group 4 fax page (A4 at 300 dpi). The files are made with Pillow
// and libtiff's tiffcp on first use (in $TAVRELO_BENCH_DIR, default
// /tmp/tavrelo-tiff-bench); bench/tiff_compare times tiff2rgba on the same files.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "formats/tiff.h"

using namespace tavrelo;

namespace {

std::string BenchDir() {
  const char* d = std::getenv("TAVRELO_BENCH_DIR");
  return d && *d ? d : "/tmp/tavrelo-tiff-bench";
}

// A photograph-like picture (gradients, a fractal, noise) saved with LZW, and a
// page of text lines saved as Group 4.
const char* kMakeScript = R"PY(
import sys, os, random
from PIL import Image, ImageDraw
d = sys.argv[1]
os.makedirs(d, exist_ok=True)
w, h = 4000, 3000
r = Image.linear_gradient('L').resize((w, h))
g = Image.effect_mandelbrot((w, h), (-2.2, -1.3, 1.0, 1.3), 120)
b = Image.blend(Image.radial_gradient('L').resize((w, h)), Image.effect_noise((w, h), 40), 0.35)
Image.merge('RGB', (r, g, b)).save(os.path.join(d, 'rgb.tif'))
page = Image.new('1', (2480, 3508), 1)
dr = ImageDraw.Draw(page)
random.seed(1)
y = 200
while y < 3300:
    x = 200
    while x < 2250:
        wl = random.randint(20, 160)
        dr.rectangle((x, y, x + wl, y + 28), fill=0)
        for k in range(0, wl, 9):
            dr.rectangle((x + k + 3, y + 4, x + k + 5, y + 24), fill=1)
        x += wl + 24
    y += 52
page.save(os.path.join(d, 'page.tif'))
)PY";

bool EnsureFiles() {
  static const bool ok = [] {
    const std::string d = BenchDir();
    if (std::filesystem::exists(d + "/lzw.tif") && std::filesystem::exists(d + "/g4.tif")) return true;
    const std::string script = std::filesystem::temp_directory_path().string() + "/tavrelo_make_tiff_bench.py";
    if (FILE* f = std::fopen(script.c_str(), "w")) {
      std::fputs(kMakeScript, f);
      std::fclose(f);
    }
    return std::system(("/usr/bin/python3 " + script + " " + d + " && tiffcp -c lzw " + d + "/rgb.tif " + d +
                        "/lzw.tif && tiffcp -c g4 -r 3508 " + d + "/page.tif " + d + "/g4.tif")
                           .c_str()) == 0;
  }();
  return ok;
}

void Decode(benchmark::State& state, const char* file) {
  if (!EnsureFiles()) {
    state.SkipWithError("could not make the benchmark files (Pillow or tiffcp missing?)");
    return;
  }
  const std::string path = BenchDir() + "/" + file;
  for (auto _ : state) {
    TIEFileStream s(path, TFileMode::Read);
    TIEBitmap bmp;
    TIOParamsVals params;
    bool aborted = false;
    TProgressRec pr;
    pr.Aborting = &aborted;
    TIFFFormat().Read(s, bmp, params, pr, false, nullptr);
    if (aborted) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bmp.RowPointer(0));
  }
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
