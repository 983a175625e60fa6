// SPDX-License-Identifier: GPL-3.0-or-later
// Adding a video to the frame strip: a 300-frame 640 x 480 MJPEG AVI read frame
// by frame into the strip's store, as Add file(s) does. The clip is made with
// ffmpeg on first use (in $TAVRELO_BENCH_DIR, default /tmp/tavrelo-video-bench);
// bench/video_compare times ffmpeg decoding the same clip. The process's peak
// resident memory is reported beside the time (run this benchmark alone for it
// to mean the add only).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "mview/thumb_grid.h"
#include "mview/multi_image_io.h"

using namespace tavrelo;

namespace {

std::string BenchDir() {
  const char* d = std::getenv("TAVRELO_BENCH_DIR");
  return d && *d ? d : "/tmp/tavrelo-video-bench";
}

std::string Clip() {
  static const std::string path = [] {
    const std::string d = BenchDir();
    const std::string p = d + "/add.avi";
    if (std::filesystem::exists(p)) return p;
    std::filesystem::create_directories(d);
    const std::string cmd =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480:rate=25 -frames:v 300 "
        "-c:v mjpeg -q:v 3 '" +
        p + "'";
    return std::system(cmd.c_str()) == 0 ? p : std::string();
  }();
  return path;
}

void BM_AddMJPEG300(benchmark::State& state) {
  const std::string clip = Clip();
  if (clip.empty()) {
    state.SkipWithError("could not make the clip (ffmpeg missing?)");
    return;
  }
  for (auto _ : state) {
    TThumbGrid strip;
    TMultiImageIO io(&strip);
    io.LoadFileFrames(clip);
    if (io.AbortRequested || strip.CountImages() != 300) {
      state.SkipWithError(("the clip did not load: " + io.Failure.Text()).c_str());
      return;
    }
  }
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["peak_rss_mb"] = double(u.ru_maxrss) / 1024;
  state.counters["frames_per_s"] = benchmark::Counter(300, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AddMJPEG300)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
