// SPDX-License-Identifier: GPL-3.0-or-later
// Thumbnail view: repaint cost of a full-HD view with and without drawn thumbnails
// cached, and resident memory while the view holds 2000 frames of 640 x 480.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "views/thumb_view.h"

using namespace tavrelo;

namespace {

// Made in main() and gone before the exit handlers run.
void App() {
  // Qt widgets need a QApplication, and main makes one before any benchmark runs; without it the
  // process stops here.
  if (!QApplication::instance()) std::abort();
}

// A 640 x 480 frame with a pattern that changes from frame to frame.
void MakeFrame(TIEBitmap& b, int seed) {
  b.SetLocationHint(ieRam);
  // Each channel wraps modulo 256 through the uint8_t cast, and the seed shifts the three channels
  // by 1, 3 and 7 per frame, so neighbouring frames differ.
  b.AllocatePixels(640, 480, ie24bgr);
  for (int y = 0; y < 480; ++y) {
    uint8_t* r = b.RowPointer(y);
    for (int x = 0; x < 640; ++x) {
      r[3 * x] = uint8_t(x + seed);
      r[3 * x + 1] = uint8_t(y * 2 + seed * 3);
      r[3 * x + 2] = uint8_t((x ^ y) + seed * 7);
    }
  }
}

double ResidentMB() {
  long pages = 0, resident = 0;
  // The second field of statm is the count of resident pages; the page size is taken as 4096
  // bytes, not queried.
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return double(resident) * 4096.0 / (1024.0 * 1024.0);
}

double PeakMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // ru_maxrss is in KiB on Linux, so dividing by 1024 gives MiB.
  return double(u.ru_maxrss) / 1024.0;
}

// Builds a borderless 1920 x 1080 view of 240 x 240 thumbnails, adding each frame as a blank slot
// at k, then its bitmap and two captions; one TIEBitmap is refilled for every frame.
std::unique_ptr<TThumbView> MakeView(int frames, bool grid) {
  App();
  auto v = std::make_unique<TThumbView>();
  v->SetBorderStyle(bsNone);
  v->SetThumbWidth(240);
  v->SetThumbHeight(240);
  v->SetThumbnailsBorderWidth(1);
  v->SetThumbnailsBackgroundStyle(iebsDiagCross);
  if (grid) v->SetGridWidth(-1);
  v->resize(1920, 1080);
  TIEBitmap frame;
  for (int k = 0; k < frames; ++k) {
    MakeFrame(frame, k);
    v->InsertBlank(k);
    v->StoreBitmap(k, &frame);
    v->BottomCaptionOf(k)->AssignText("/frames/sequence/frame_" + std::to_string(k) + ".png*1");
    v->InfoCaptionOf(k)->AssignText("100");
  }
  return v;
}

void BM_RepaintCached(benchmark::State& state) {
  auto v = MakeView(64, true);
  QImage target(v->ClientWidth(), v->ClientHeight(), QImage::Format_RGB32);
  v->DrawView(target);  // fills the drawn-thumbnail cache
  for (auto _ : state) {
    v->DrawView(target);
    benchmark::DoNotOptimize(target.constBits());
  }
  // Columns per row times (1080 - 4) / 244 + 1 rows; with integer division that is 4 + 1 = 5 rows.
  state.counters["visible_cells"] = double(v->ColumnsPerRow() * ((1080 - 4) / 244 + 1));
}
BENCHMARK(BM_RepaintCached)->Unit(benchmark::kMillisecond);

void BM_RepaintUncached(benchmark::State& state) {
  auto v = MakeView(64, true);
  QImage target(v->ClientWidth(), v->ClientHeight(), QImage::Format_RGB32);
  for (auto _ : state) {
    // The relayout runs with the clock paused, so only the redraw with an empty thumbnail cache is
    // timed.
    state.PauseTiming();
    v->Relayout();  // drops every drawn thumbnail
    state.ResumeTiming();
    v->DrawView(target);
    benchmark::DoNotOptimize(target.constBits());
  }
}
BENCHMARK(BM_RepaintUncached)->Unit(benchmark::kMillisecond);

// Holds 2000 frames and scrolls through them; memory stays at the cache size.
void BM_Hold2000Frames(benchmark::State& state) {
  for (auto _ : state) {
    // Resident size is sampled before the view exists, after all 2000 inserts and after the
    // scroll, so the growth of each phase can be read apart.
    const double before = ResidentMB();
    auto v = MakeView(2000, false);
    const double afterInsert = ResidentMB();
    QImage target(v->ClientWidth(), v->ClientHeight(), QImage::Format_RGB32);
    // Steps of 244 x 25 = 6100 pixels, one draw per step; the loop stops before drawing at
    // MaxScrollX itself.
    for (int x = 0; x < v->MaxScrollX(); x += 244 * 25) {
      v->SetViewX(x);
      v->DrawView(target);
    }
    state.counters["rss_before_MB"] = before;
    state.counters["rss_after_insert_MB"] = afterInsert;
    state.counters["rss_after_scroll_MB"] = ResidentMB();
    state.counters["peak_rss_MB"] = PeakMB();
    state.counters["store_file_MB"] = double(v->Store().FileSize()) / (1024.0 * 1024.0);
    state.counters["cached_images"] = v->Store().CachedCount();
  }
}
// A single iteration: the counters are memory figures, and each iteration builds the whole
// 2000-frame view again.
BENCHMARK(BM_Hold2000Frames)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // Qt gets only a program name, so the real command line is left whole for the benchmark library
  // to parse.
  int qargc = 1;
  char arg0[] = "thumbview_bench";
  char* qargv[] = {arg0, nullptr};
  // app lives until main returns, so every benchmark that RunSpecifiedBenchmarks starts finds it
  // through App().
  QApplication app(qargc, qargv);
  benchmark::Initialize(&argc, argv);
  // Any argument the benchmark library did not recognise ends the program with status 1 before a
  // benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
