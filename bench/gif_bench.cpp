// SPDX-License-Identifier: GPL-3.0-or-later
// GIF writer benchmarks:
// - building a 400-frame 320x240 animation by one store and 399 insertions into a
//   temporary file; the time of the first and the last 100 insertions is reported
//   (an insertion must not get slower as the file grows);
// - the LZW encoder's throughput against giflib's encoder on the same raster;
// - the animation writer on 60 scrolled 320x240 frames, and the reader indexing
//   and composing the file it wrote (the block walker and emitter, both coders).
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "gif/gif_anim_writer.h"
#include "gif/gif_lzw.h"
#include "gif/gif_reader.h"
#include "gif/gif_writer.h"
#include "image/bitmap.h"
#include "image/params.h"
#include "image/settings.h"
#include "image/stream.h"

using namespace tavrelo;

namespace {

constexpr int kW = 320, kH = 240, kFrames = 400;

// Process CPU time in ms: on a shared machine it varies far less than wall time.
double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Frame i: one 256-colour picture scrolled by 3 i pixels, so that every frame costs
// the same to reduce and code and only the file's growth could change the time.
void PaintFrame(TIEBitmap& bmp, int i) {
  for (int y = 0; y < kH; ++y) {
    uint8_t* r = bmp.RowPointer(y);
    for (int x = 0; x < kW; ++x) {
      const int sx = (x + 3 * i) % kW;
      r[3 * x] = uint8_t(((sx * 7 + y) % 16) * 16);
      r[3 * x + 1] = uint8_t((y / 15) * 16);
      r[3 * x + 2] = 40;
    }
  }
}

void BM_BuildAnimationByInsertion(benchmark::State& state) {
  InstallDefaultGIFCoders();
  const std::string path = (std::filesystem::temp_directory_path() / "tavrelo_gif_bench_anim.gif").string();
  TIEBitmap bmp;
  bmp.SetLocationHint(ieRam);
  bmp.AllocatePixels(kW, kH, ie24bgr);
  double first = 0, last = 0, firstCpu = 0, lastCpu = 0;
  int64_t fileSize = 0;
  for (auto _ : state) {
    std::atomic<bool> abort = false;
    TProgressRec progress;
    progress.Aborting = &abort;
    TIOParamsVals params;
    params.BitsPerSample = 8;
    params.GIF_FrameDelay = 4;
    PaintFrame(bmp, 0);
    StoreGIFToFile(path, bmp, params, progress);
    first = last = firstCpu = lastCpu = 0;
    for (int i = 1; i < kFrames; ++i) {
      PaintFrame(bmp, i);
      params.GIF_FrameIndex = i;
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = CpuMs();
      // What the I/O component does for every further frame.
      if (AddGIFFrameToFile(path, bmp, params, progress) != i + 1) state.SkipWithError("insertion failed");
      SetGIFScreenAndLoop(path, 0, kW, kH);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      const double cpu = CpuMs() - c0;
      if (i <= 100) {
        first += ms;
        firstCpu += cpu;
      }
      if (i >= kFrames - 100) {
        last += ms;
        lastCpu += cpu;
      }
    }
    fileSize = int64_t(std::filesystem::file_size(path));
  }
  std::filesystem::remove(path);
  state.counters["first100_ms"] = first;
  state.counters["last100_ms"] = last;
  state.counters["last_over_first"] = last / first;
  state.counters["first100_cpu_ms"] = firstCpu;
  state.counters["last100_cpu_ms"] = lastCpu;
  state.counters["cpu_last_over_first"] = lastCpu / firstCpu;
  state.counters["file_MB"] = double(fileSize) / 1e6;
}
BENCHMARK(BM_BuildAnimationByInsertion)->Iterations(1)->Unit(benchmark::kMillisecond);

// A raster with the statistics of a real picture: smooth areas and noise.
std::vector<uint8_t> TestRaster(int w, int h) {
  std::vector<uint8_t> r(size_t(w) * h);
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      const int noise = (seed >> 16) % 7;
      r[size_t(y) * w + x] = uint8_t(((x / 8 + y / 6) * 5 + (x * y % 97 < 20 ? noise : 0)) & 0xFF);
    }
  return r;
}

constexpr int kRW = 1024, kRH = 768;

void BM_EncodeOurs(benchmark::State& state) {
  const auto raster = TestRaster(kRW, kRH);
  int64_t out = 0;
  for (auto _ : state) {
    TIEMemoryStream s;
    EncodeGIFRaster(s, kRH, kRW, false, raster.data(), 8);
    out = s.Size();
    benchmark::DoNotOptimize(s.Data().data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(raster.size()));
  state.counters["coded_bytes"] = double(out);
}
BENCHMARK(BM_EncodeOurs)->Unit(benchmark::kMillisecond);

int CollectOutput(GifFileType* gif, const GifByteType* data, int n) {
  auto* v = static_cast<std::vector<uint8_t>*>(gif->UserData);
  v->insert(v->end(), data, data + n);
  return n;
}

void BM_EncodeGiflib(benchmark::State& state) {
  auto raster = TestRaster(kRW, kRH);
  int64_t out = 0;
  for (auto _ : state) {
    std::vector<uint8_t> bytes;
    int err = 0;
    GifFileType* gif = EGifOpen(&bytes, CollectOutput, &err);
    ColorMapObject* map = GifMakeMapObject(256, nullptr);
    EGifPutScreenDesc(gif, kRW, kRH, 8, 0, map);
    EGifPutImageDesc(gif, 0, 0, kRW, kRH, false, nullptr);
    for (int y = 0; y < kRH; ++y) EGifPutLine(gif, raster.data() + size_t(y) * kRW, kRW);
    EGifCloseFile(gif, &err);
    GifFreeMapObject(map);
    out = int64_t(bytes.size());
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(raster.size()));
  state.counters["file_bytes"] = double(out);
}
BENCHMARK(BM_EncodeGiflib)->Unit(benchmark::kMillisecond);

// Frame i of the animation benchmarks as RGBA: the scrolled picture of PaintFrame.
std::vector<uint8_t> AnimFrame(int i) {
  std::vector<uint8_t> rgba(size_t(kW) * kH * 4);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const int sx = (x + 3 * i) % kW;
      uint8_t* p = rgba.data() + (size_t(y) * kW + size_t(x)) * 4;
      p[0] = 40, p[1] = uint8_t((y / 15) * 16), p[2] = uint8_t(((sx * 7 + y) % 16) * 16), p[3] = 255;
    }
  return rgba;
}

constexpr int kAnimFrames = 60;

std::vector<uint8_t> WriteAnimation(const std::vector<std::vector<uint8_t>>& frames) {
  TIEMemoryStream s;
  TGIFAnimationWriter writer(s, kW, kH, TGIFAnimOptions{});
  for (const auto& frame : frames) writer.AddFrame(frame.data(), 4);
  writer.Finish();
  return std::move(s.Data());
}

std::vector<std::vector<uint8_t>> AnimFrames() {
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < kAnimFrames; ++i) frames.push_back(AnimFrame(i));
  return frames;
}

void BM_AnimationWriter(benchmark::State& state) {
  const auto frames = AnimFrames();
  int64_t out = 0;
  for (auto _ : state) {
    const std::vector<uint8_t> file = WriteAnimation(frames);
    out = int64_t(file.size());
    benchmark::DoNotOptimize(file.data());
  }
  state.counters["file_bytes"] = double(out);
}
BENCHMARK(BM_AnimationWriter)->Unit(benchmark::kMillisecond);

void BM_ReadAnimation(benchmark::State& state) {
  InstallDefaultGIFCoders();
  TIEMemoryStream file(WriteAnimation(AnimFrames()));
  for (auto _ : state) {
    file.SetPosition(0);
    TGIFReader reader(file);
    std::atomic<bool> aborted = false;
    TProgressRec progress;
    progress.Aborting = &aborted;
    reader.Open(progress);
    TIEBitmap canvas;
    TIOParamsVals params;
    for (int i = 0; i < reader.Count(); ++i) reader.ReadComposed(i, canvas, params, progress);
    if (reader.Count() != kAnimFrames || aborted) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_ReadAnimation)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
