// SPDX-License-Identifier: GPL-3.0-or-later
#include "mview/video_frames.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "io/image_source.h"

namespace tavrelo {

namespace {

// Hundredths of a second from the start of the range, rounded.
int64_t Hundredths(double seconds) { return std::llround(seconds * 100); }

}  // namespace

std::vector<TPickedFrame> PickFrames(const std::vector<double>& starts, double end, const TVideoPick& pick) {
  std::vector<TPickedFrame> out;
  if (starts.empty()) return out;
  const double from = std::max(pick.From, 0.0);
  const double to = pick.To < 0 ? end : std::min(pick.To, end);
  if (!(from < to)) return out;

  // Frame showing at time t: the last one starting at or before it.
  auto frameAt = [&](double t) {
    const auto it = std::upper_bound(starts.begin(), starts.end(), t + 1e-9);
    return int(std::max<ptrdiff_t>(it - starts.begin() - 1, 0));
  };
  // (frame, when it starts showing in the animation) in time order.
  std::vector<std::pair<int, double>> shown;
  // At or above the clip's own rate (over the range) sampling could only show
  // frames again and shift their times: the clip's frames keep their timing.
  const auto inRange =
      std::count_if(starts.begin(), starts.end(), [&](double s) { return s >= from - 1e-9 && s < to - 1e-9; });
  const bool sampled = pick.Fps > 0 && pick.Fps * (to - from) < double(std::max<ptrdiff_t>(inRange, 1)) * (1 - 1e-6);
  if (sampled) {
    const double period = 1.0 / pick.Fps;
    for (int64_t k = 0;; ++k) {
      const double t = from + double(k) * period;
      if (t >= to - 1e-9) break;
      const int i = frameAt(t);
      // A rate above the clip's shows the same frame again: it just stays longer.
      if (shown.empty() || shown.back().first != i) shown.emplace_back(i, t);
    }
  } else {
    const int every = pick.Fps > 0 ? 1 : std::max(pick.Every, 1);
    int taken = 0;
    for (int i = frameAt(from); i < int(starts.size()) && starts[size_t(i)] < to - 1e-9; ++i, ++taken)
      if (taken % every == 0) shown.emplace_back(i, std::max(starts[size_t(i)], from));
  }
  for (size_t k = 0; k < shown.size(); ++k) {
    const double next = k + 1 < shown.size() ? shown[k + 1].second : to;
    const int64_t cs = Hundredths(next - from) - Hundredths(shown[k].second - from);
    if (cs <= 0) continue;  // shorter than the animation can show
    out.push_back({shown[k].first, int(std::min<int64_t>(cs, 65535) * 10)});
  }
  return out;
}

int AddVideoFrames(TIESource& source, const TVideoPick& pick, std::vector<TFrameEntry>& frames, TIEFailureInfo& why) {
  why.Clear();
  if (!source.Ok()) {
    why = source.Failure();
    return 0;
  }
  const int n = source.WholeCount();
  if (n <= 0) {
    why = source.EarlyEnd();
    return 0;
  }
  std::vector<double> starts(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) starts[size_t(i)] = std::max(source.Layout(i).StartSeconds, 0.0);
  const TIEFrameInfo last = source.Layout(n - 1);
  const double end = starts[size_t(n) - 1] + std::max(last.DurationSeconds, 0.0);
  const std::vector<TPickedFrame> picked = PickFrames(starts, end, pick);
  if (picked.empty()) {
    why.Reason = TIEFailure::NoSuchImage;
    char lasts[64];
    std::snprintf(lasts, sizeof lasts, "no frame in the time range (the clip lasts %.3g s)", end);
    why.Detail = lasts;
    return 0;
  }
  for (const TPickedFrame& p : picked)
    frames.push_back({MakeSourceTag(source.FileName(), p.Index + 1), std::to_string(p.DelayMs)});
  return int(picked.size());
}

}  // namespace tavrelo
