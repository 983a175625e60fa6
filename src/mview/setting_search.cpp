// SPDX-License-Identifier: GPL-3.0-or-later
#include "mview/setting_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "gif/gif_anim_writer.h"
#include "gif/gif_writer.h"
#include "image/palette_refine.h"
#include "image/stream.h"

namespace tavrelo {

std::string TOutputSettings::Describe() const {
  std::string s;
  auto add = [&s](const std::string& part) { s += (s.empty() ? "" : " ") + part; };
  if (SharedPalette) add("--global-palette");
  if (RefinePasses > 0) add("--refine " + std::to_string(RefinePasses));
  if (Dither == 1) add("--dither fs");
  if (Dither == 2) add("--dither ordered");
  if (Lossy >= 0) {
    char text[32];
    std::snprintf(text, sizeof text, "--lossy %g", Lossy);
    add(text);
  }
  return s;
}

double AllowedError(double bestError, int quality) {
  const double q = 100 - std::clamp(quality, 1, 100);
  // Quality 90: 1.5 dB, plus 0.02 (an error of one level on one pixel in fifty);
  // 50: 7.5 dB and 0.1; 1: about 15 dB and 0.2; 100: the best candidate's error.
  // Pictures that some candidate writes exactly (their colours fit the table)
  // stay exact down to quality 90.
  const double dB = 0.15 * q;
  const double invisible = 0.002 * (bestError > 0 ? q : std::max(0.0, q - 10));
  return bestError * std::pow(10.0, dB / 10) + invisible;
}

namespace {

// Runs fn(0) .. fn(n - 1) on up to one thread per core; the first exception
// thrown is passed on once all are done.
void ParallelFor(size_t n, const std::function<void(size_t)>& fn) {
  const size_t threads = std::min<size_t>(n, std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<size_t> next{0};
  std::exception_ptr failed;
  std::mutex m;
  auto work = [&] {
    for (size_t i; (i = next++) < n;) {
      try {
        fn(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(m);
        if (!failed) failed = std::current_exception();
      }
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  if (failed) std::rethrow_exception(failed);
}

// Squared error per channel between what a viewer shows (a screen of screenW
// columns) and the picture at its top left; a pixel shown transparent where the
// picture is opaque, or the other way round, counts as fully wrong.
double SquaredError(const uint8_t* shown, int screenW, const std::vector<uint8_t>& picture, int w, int h) {
  double sum = 0;
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = shown + size_t(y) * size_t(screenW) * 4;
    const uint8_t* p = picture.data() + size_t(y) * size_t(w) * 4;
    for (int x = 0; x < w; ++x, s += 4, p += 4) {
      const bool opaque = p[3] >= 128;
      if (opaque != (s[3] != 0)) {
        sum += 3 * 255.0 * 255.0;
      } else if (opaque) {
        const int dr = int(s[0]) - p[0], dg = int(s[1]) - p[1], db = int(s[2]) - p[2];
        sum += double(dr * dr + dg * dg + db * db);
      }
    }
  }
  return sum / (3.0 * double(w) * double(h));
}

double PsnrOf(double error) { return error <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / error); }

}  // namespace

double PictureError(const std::vector<uint8_t>& shown, const std::vector<uint8_t>& picture) {
  const size_t n = std::min(shown.size(), picture.size()) / 4;
  if (n == 0) return 0;
  return SquaredError(shown.data(), int(n), picture, int(n), 1);
}

namespace {

struct Score {
  TOutputSettings settings;
  double bytes = 0, error = 0;
  bool ok = false;
};

using PaletteKey = std::tuple<bool, int, int>;
PaletteKey KeyOf(const TOutputSettings& s) { return {s.SharedPalette, s.SharedPalette ? 0 : s.RefinePasses, s.Dither}; }

// R G B A rows.
struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;
};

// Rows of a picture to write: all of them, or about `pixels` of them in eight
// bands spread over its height.
std::vector<int> BandRows(int w, int h, double pixels) {
  std::vector<int> rows;
  if (double(w) * h <= pixels) {
    for (int y = 0; y < h; ++y) rows.push_back(y);
    return rows;
  }
  constexpr int kBands = 8;
  const int band = std::clamp(int(pixels / (double(w) * kBands)), 1, std::max(1, h / kBands));
  for (int b = 0; b < kBands; ++b) {
    const int top = std::clamp(int((b + 0.5) * h / kBands) - band / 2, 0, h - band);
    for (int y = top; y < top + band; ++y)
      if (rows.empty() || y > rows.back()) rows.push_back(y);
  }
  return rows;
}

Picture Rows(const Picture& p, const std::vector<int>& rows) {
  Picture out;
  out.w = p.w, out.h = int(rows.size());
  out.rgba.reserve(size_t(out.w) * rows.size() * 4);
  for (const int y : rows) {
    const auto from = p.rgba.begin() + long(size_t(y) * size_t(p.w) * 4);
    out.rgba.insert(out.rgba.end(), from, from + long(p.w) * 4);
  }
  return out;
}

// A picture as a bitmap (blue, green, red, and an alpha plane when some pixel is
// not opaque).
void ToBitmap(const Picture& p, TIEBitmap& bmp) {
  bmp.AllocatePixels(p.w, p.h, ie24bgr);
  bool alpha = false;
  for (size_t i = 3; i < p.rgba.size() && !alpha; i += 4) alpha = p.rgba[i] != 255;
  for (int y = 0; y < p.h; ++y) {
    uint8_t* row = bmp.RowPointer(y);
    const uint8_t* src = p.rgba.data() + size_t(y) * size_t(p.w) * 4;
    for (int x = 0; x < p.w; ++x)
      row[x * 3] = src[x * 4 + 2], row[x * 3 + 1] = src[x * 4 + 1], row[x * 3 + 2] = src[x * 4];
  }
  if (!alpha) return;
  TIEBitmap* plane = bmp.AlphaPlane();
  for (int y = 0; y < p.h; ++y) {
    uint8_t* row = plane->RowPointer(y);
    const uint8_t* src = p.rgba.data() + size_t(y) * size_t(p.w) * 4;
    for (int x = 0; x < p.w; ++x) row[x] = src[x * 4 + 3];
  }
}

class Search {
 public:
  Search(std::vector<TSampleRun>& sample, int frameCount, const std::vector<TIEColorTriple>& shared, bool lossyTable,
         double pixelsPerFrame)
      : sample_(sample), frameCount_(std::max(1, frameCount)), shared_(shared) {
    for (TSampleRun& run : sample_) {
      std::vector<Frame> frames;
      for (auto& given : run.frames) {
        Frame f;
        f.given = given.get();
        Picture whole;
        whole.w = given->bitmap.Width(), whole.h = given->bitmap.Height();
        BitmapToRGBA(given->bitmap, whole.rgba);
        f.picture = Rows(whole, BandRows(whole.w, whole.h, pixelsPerFrame));
        f.scale = double(whole.h) / std::max(1, f.picture.h);
        f.params.CopyParamsFrom(given->params);
        // As the run writes them: a cap counts the transparent entry of frame
        // differences, and close colours need that entry too.
        if (f.params.GIF_MaxColors > 0 && f.params.GIF_MaxColors <= 256)
          f.params.GIF_MaxColors = std::max(2, std::min(f.params.GIF_MaxColors - 1, 255));
        else if (lossyTable) f.params.GIF_MaxColors = 255;
        f.whole = std::move(whole.rgba);
        frames.push_back(std::move(f));
      }
      frames_.push_back(std::move(frames));
    }
  }

  // Reduces the frames of the sample for each of the palette settings not
  // reduced yet, on all cores. A table of its own for each frame is chosen from
  // the whole picture and refined over its histogram.
  void Reduce(const std::vector<TOutputSettings>& settings) {
    std::vector<std::pair<PaletteKey, TOutputSettings>> todo;
    for (const TOutputSettings& s : settings)
      if (!reduced_.count(KeyOf(s))) {
        reduced_[KeyOf(s)].resize(frames_.size());
        for (size_t r = 0; r < frames_.size(); ++r) reduced_[KeyOf(s)][r].resize(frames_[r].size());
        todo.emplace_back(KeyOf(s), s);
      }
    std::vector<std::pair<size_t, size_t>> all;
    for (size_t r = 0; r < frames_.size(); ++r)
      for (size_t f = 0; f < frames_[r].size(); ++f) all.emplace_back(r, f);
    // The tables first (one per frame and number of passes), then the mapping.
    ParallelFor(all.size(), [&](size_t j) {
      Frame& f = frames_[all[j].first][all[j].second];
      for (const auto& [key, s] : todo)
        if (!s.SharedPalette) Table(f, s.RefinePasses);
    });
    std::vector<std::tuple<size_t, size_t, size_t>> jobs;
    for (size_t t = 0; t < todo.size(); ++t)
      for (const auto& [r, f] : all) jobs.emplace_back(t, r, f);
    ParallelFor(jobs.size(), [&](size_t j) {
      const auto [t, r, fi] = jobs[j];
      const TOutputSettings& s = todo[t].second;
      Frame& f = frames_[r][fi];
      Reduced& out = reduced_.at(todo[t].first)[r][fi];
      TIOParamsVals params;
      params.CopyParamsFrom(f.params);
      params.GIF_RefinePasses = 0;
      params.GIF_Dither = s.Dither;
      if (s.SharedPalette) {
        params.GIF_FixedPalette = shared_;
        params.BitsPerSample = std::max(params.BitsPerSample, GIFSharedPaletteBits(shared_.size()));
      } else {
        const std::vector<TIEColorTriple>* table =
            f.tables.count(s.RefinePasses) ? &f.tables.at(s.RefinePasses) : nullptr;
        if (table && !table->empty()) params.GIF_FixedPalette = *table;
      }
      TIEBitmap bmp;
      ToBitmap(f.picture, bmp);
      out.ok = ReduceGIFFrameToRGBA(bmp, params, out.rgba);
    });
  }

  // Writes the sample with settings s (its palette settings reduced before) and
  // scales bytes and error to the whole animation.
  Score Measure(const TOutputSettings& s) const {
    Score score;
    score.settings = s;
    const auto& reduced = reduced_.at(KeyOf(s));
    double wholeBytes = 0, diffBytes = 0, wholeError = 0, diffError = 0;
    int wholes = 0, diffs = 0;
    for (size_t r = 0; r < frames_.size(); ++r) {
      const std::vector<Frame>& frames = frames_[r];
      if (frames.empty()) continue;
      TIEMemoryStream out;
      TGIFAnimOptions o;
      o.Lossy = s.Lossy;
      if (s.SharedPalette)
        for (const TIEColorTriple& c : shared_)
          o.GlobalColours.push_back(uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b);
      TGIFAnimationWriter writer(out, frames[0].picture.w, frames[0].picture.h, o);
      // The writer holds each frame back until the next one comes (or the file
      // ends): the bytes frame i takes are written by the call that adds frame i + 1.
      std::vector<int64_t> at;
      const size_t settled = Settled(frames.size());
      for (size_t f = 0; f < frames.size(); ++f) {
        const Picture& p = frames[f].picture;
        if (!reduced[r][f].ok ||
            !writer.AddFrame(reduced[r][f].rgba.data(), p.w, p.h, 4, s.Lossy >= 0 ? p.rgba.data() : nullptr))
          return score;
        const double error = SquaredError(writer.Shown(), writer.ScreenWidth(), p.rgba, p.w, p.h);
        if (f == 0) wholeError += error, ++wholes;
        if (f >= settled) diffError += error, ++diffs;
        at.push_back(out.Position());
      }
      writer.Finish();
      at.push_back(out.Position());
      wholeBytes += double(at[1]) * frames[0].scale;
      for (size_t f = settled; f < frames.size(); ++f) diffBytes += double(at[f + 1] - at[f]) * frames[f].scale;
    }
    if (wholes == 0) return score;
    score.ok = true;
    const double n = frameCount_;
    const double whole = wholeBytes / wholes;
    const double diff = diffs > 0 ? diffBytes / diffs : whole;
    score.bytes = whole + (n - 1) * diff;
    const double wErr = wholeError / wholes, dErr = diffs > 0 ? diffError / diffs : wErr;
    score.error = (wErr + (n - 1) * dErr) / n;
    return score;
  }

 private:
  struct Frame {
    TSampleFrame* given = nullptr;
    TIOParamsVals params;
    std::vector<uint8_t> whole;                         // the whole picture, R G B A
    Picture picture;                                    // the rows written
    double scale = 1;                                   // rows of the whole picture per row written
    std::map<int, std::vector<TIEColorTriple>> tables;  // by refinement passes
    Frame() = default;
    Frame(Frame&& o) noexcept
        : given(o.given),
          whole(std::move(o.whole)),
          picture(std::move(o.picture)),
          scale(o.scale),
          tables(std::move(o.tables)) {
      params.CopyParamsFrom(o.params);
    }
  };
  struct Reduced {
    bool ok = false;
    std::vector<uint8_t> rgba;
  };

  // The first frame of a run whose difference counts: the second of three or
  // more stands on a frame written exactly, which close colours serve better than
  // the frames that follow (their base has moved away from its picture already).
  static size_t Settled(size_t runLength) { return runLength >= 3 ? 2 : 1; }

  // Frame f's own table, refined with `passes` (empty: the picture is reduced by
  // other means, its table chosen there).
  void Table(Frame& f, int passes) {
    if (f.tables.count(passes)) return;
    if (!f.tables.count(0)) {
      TIEBitmap copy;
      copy.CopyFrom(f.given->bitmap);
      TIOParamsVals params;
      params.CopyParamsFrom(f.params);
      std::vector<TIEColorTriple> table;
      if (!ChooseGIFFrameColours(copy, params, table)) table.clear();
      f.tables[0] = std::move(table);
    }
    std::vector<TIEColorTriple> table = f.tables.at(0);
    if (passes > 0 && !table.empty()) {
      TColourHistogram hist;
      for (size_t i = 0; i < f.whole.size(); i += 4)
        if (f.whole[i + 3] >= 128) hist.Add(TIEColorTriple{f.whole[i + 2], f.whole[i + 1], f.whole[i]});
      // A picture whose own colours fit keeps them.
      if (hist.Distinct() > table.size()) RefinePalette(hist, table.data(), int(table.size()), passes);
    }
    f.tables[passes] = std::move(table);
  }

  std::vector<TSampleRun>& sample_;
  int frameCount_;
  const std::vector<TIEColorTriple>& shared_;
  std::vector<std::vector<Frame>> frames_;
  std::map<PaletteKey, std::vector<std::vector<Reduced>>> reduced_;
};

}  // namespace

TSearchOutcome SearchSettings(std::vector<TSampleRun>& sample, int frameCount, const TOutputSettings& given, int axes,
                              int quality, const std::vector<TIEColorTriple>& shared, bool optimize,
                              double pixelsPerFrame) {
  TSearchOutcome outcome;
  outcome.Settings = given;
  if (!optimize) axes &= ~saLossy;
  if (shared.empty()) axes &= ~saSharedPalette;
  if (sample.empty() || axes == 0) return outcome;
  const bool lossyTable = (axes & saLossy) || given.Lossy >= 0;
  Search search(sample, frameCount, shared, lossyTable, pixelsPerFrame);
  std::vector<Score> scores;
  auto measure = [&](std::vector<TOutputSettings> candidates) {
    search.Reduce(candidates);
    std::vector<Score> got(candidates.size());
    ParallelFor(candidates.size(), [&](size_t i) { got[i] = search.Measure(candidates[i]); });
    scores.insert(scores.end(), got.begin(), got.end());
    return got;
  };
  auto bestError = [&] {
    double e = -1;
    for (const Score& s : scores)
      if (s.ok && (e < 0 || s.error < e)) e = s.error;
    return e;
  };

  // The palettes, undithered and without close colours: a table per frame, refined
  // or not, and the shared one.
  TOutputSettings base = given;
  if (axes & saDither) base.Dither = 0;
  if (axes & saLossy) base.Lossy = -1;
  std::vector<TOutputSettings> palettes;
  for (const bool sharedPalette : {false, true}) {
    if (!(axes & saSharedPalette) && sharedPalette != given.SharedPalette) continue;
    TOutputSettings s = base;
    s.SharedPalette = sharedPalette;
    if (sharedPalette || !(axes & saRefine)) {
      palettes.push_back(s);
      continue;
    }
    for (const int passes : {0, 4}) {
      s.RefinePasses = passes;
      palettes.push_back(s);
    }
  }
  measure(palettes);
  if (bestError() < 0) return outcome;
  // Exact pictures that must stay exact: dithering and close colours cannot serve.
  if (AllowedError(bestError(), quality) <= 0) axes &= ~(saDither | saLossy);

  // Dithering over the palette that serves the pictures best.
  if (axes & saDither) {
    const Score* closest = nullptr;
    for (const Score& s : scores)
      if (s.ok && (!closest || s.error < closest->error)) closest = &s;
    TOutputSettings s = closest->settings;
    s.Dither = 1;
    measure({s});
  }

  // Close colours over the smallest candidate within the target and over the
  // closest one (which has the most error to give): the largest slack of 3, 6, 9,
  // 12, 18 or 24 that stays within it, found by halving.
  if (axes & saLossy) {
    const double allowed = AllowedError(bestError(), quality);
    std::vector<Score> within;
    const Score* smallest = nullptr;
    const Score* closest = nullptr;
    for (const Score& s : scores) {
      if (!s.ok || s.error > allowed) continue;
      if (!smallest || s.bytes < smallest->bytes) smallest = &s;
      if (!closest || s.error < closest->error) closest = &s;
    }
    if (smallest) within.push_back(*smallest);
    if (closest && closest != smallest) within.push_back(*closest);
    std::vector<std::vector<Score>> found(within.size());
    ParallelFor(within.size(), [&](size_t i) {
      auto at = [&](double lossy) {
        TOutputSettings s = within[i].settings;
        s.Lossy = lossy;
        found[i].push_back(search.Measure(s));
        return found[i].back().ok && found[i].back().error <= allowed;
      };
      if (at(12)) {
        if (!at(24)) at(18);
      } else if (at(6)) {
        at(9);
      } else {
        at(3);
      }
    });
    for (const auto& f : found) scores.insert(scores.end(), f.begin(), f.end());
  }

  const double allowed = AllowedError(bestError(), quality);
  const Score* pick = nullptr;
  for (const Score& s : scores)
    if (s.ok && s.error <= allowed && (!pick || s.bytes < pick->bytes)) pick = &s;
  outcome.Candidates = int(scores.size());
  if (!pick) return outcome;
  outcome.Settings = pick->settings;
  outcome.Bytes = pick->bytes;
  outcome.Psnr = PsnrOf(pick->error);
  outcome.Error = pick->error;
  return outcome;
}

}  // namespace tavrelo
