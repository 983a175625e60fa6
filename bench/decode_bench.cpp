// Decoding speed of the BMP, JPEG and PNG readers on one 4000 x 3000 picture.
// The files are made with Pillow on first use (in $TAVRELO_BENCH_DIR, default
// /tmp/tavrelo-decode-bench); bench/decode_compare times Pillow on the same files.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "formats/bmp.h"
#include "formats/jpeg.h"
#include "formats/png.h"

using namespace tavrelo;

namespace {

std::string BenchDir() {
  const char* d = std::getenv("TAVRELO_BENCH_DIR");
  return d && *d ? d : "/tmp/tavrelo-decode-bench";
}

// A photograph-like picture: smooth gradients, a fractal and some noise, so that
// neither JPEG nor deflate gets an unrealistically easy time.
const char* kMakeScript = R"PY(
import sys, os
from PIL import Image
d = sys.argv[1]
os.makedirs(d, exist_ok=True)
w, h = 4000, 3000
r = Image.linear_gradient('L').resize((w, h))
g = Image.effect_mandelbrot((w, h), (-2.2, -1.3, 1.0, 1.3), 120)
b = Image.blend(Image.radial_gradient('L').resize((w, h)), Image.effect_noise((w, h), 40), 0.35)
im = Image.merge('RGB', (r, g, b))
im.save(os.path.join(d, 'big.jpg'), quality=90)
im.save(os.path.join(d, 'big.png'), compress_level=6)
im.save(os.path.join(d, 'big.bmp'))
)PY";

bool EnsureFiles() {
  static const bool ok = [] {
    const std::string d = BenchDir();
    if (std::filesystem::exists(d + "/big.bmp") && std::filesystem::exists(d + "/big.png") &&
        std::filesystem::exists(d + "/big.jpg"))
      return true;
    const std::string script = std::filesystem::temp_directory_path().string() + "/tavrelo_make_bench.py";
    if (FILE* f = std::fopen(script.c_str(), "w")) {
      std::fputs(kMakeScript, f);
      std::fclose(f);
    }
    return std::system(("/usr/bin/python3 " + script + " " + d).c_str()) == 0;
  }();
  return ok;
}

template <typename Decode>
void Run(benchmark::State& state, const char* file, Decode decode) {
  if (!EnsureFiles()) {
    state.SkipWithError("could not make the benchmark files (Pillow missing?)");
    return;
  }
  const std::string path = BenchDir() + "/" + file;
  for (auto _ : state) {
    TIEFileStream stream(path, TFileMode::Read);
    TIEBitmap bmp;
    TIOParamsVals params;
    bool aborted = false;
    TProgressRec progress;
    progress.Aborting = &aborted;
    decode(stream, bmp, params, progress);
    if (aborted || bmp.Width() != 4000) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(bmp.RowPointer(0));
  }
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
    TIEMask mask;
    ReadPNGStream(s, b, p, false, &mask, false, pr);
  });
}

}  // namespace

BENCHMARK(BM_DecodeBMP)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecodeJPEG)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecodePNG)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
