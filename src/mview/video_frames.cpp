#include "mview/video_frames.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "formats/format_list.h"
#include "formats/video.h"
#include "image/stream.h"
#include "io/image_sequence.h"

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
  if (pick.Fps > 0) {
    const double period = 1.0 / pick.Fps;
    for (int64_t k = 0;; ++k) {
      const double t = from + double(k) * period;
      if (t >= to - 1e-9) break;
      const int i = frameAt(t);
      // A rate above the clip's shows the same frame again: it just stays longer.
      if (shown.empty() || shown.back().first != i) shown.emplace_back(i, t);
    }
  } else {
    const int every = std::max(pick.Every, 1);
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

bool IsVideoFile(const std::string& path) {
  try {
    TIEFileStream s(path, TFileMode::Read);
    const TIEFormatDescriptor* d = IEBuiltinFormat(IEDetectFormat(s, path));
    return d && d->IsVideo;
  } catch (const std::exception&) {
    return false;
  }
}

int AddVideoFrames(const std::string& path, const TVideoPick& pick, std::vector<TFrameEntry>& frames,
                   TIEFailureInfo& why) {
  why.Clear();
  std::unique_ptr<TIEStream> file;
  try {
    file = std::make_unique<TIEFileStream>(path, TFileMode::Read);
  } catch (const std::exception& e) {
    why.Reason = TIEFailure::CannotOpen;
    why.Detail = e.what();
    return 0;
  }
  bool aborted = false;
  TProgressRec progress;
  progress.Aborting = &aborted;
  progress.Failure = &why;
  TIEStream& s = *file;
  const auto reader = TIEVideoReader::Open(s, std::move(file), progress);
  if (!reader) return 0;
  const int n = reader->Count();
  std::vector<double> starts(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) starts[size_t(i)] = reader->StartOf(i);
  const double end = reader->StartOf(n - 1) + reader->DurationOf(n - 1);
  const std::vector<TPickedFrame> picked = PickFrames(starts, end, pick);
  if (picked.empty()) {
    why.Reason = TIEFailure::NoSuchImage;
    char lasts[64];
    std::snprintf(lasts, sizeof lasts, "no frame in the time range (the clip lasts %.3g s)", end);
    why.Detail = lasts;
    return 0;
  }
  for (const TPickedFrame& p : picked)
    frames.push_back({MakeSourceTag(path, p.Index + 1), std::to_string(p.DelayMs)});
  return int(picked.size());
}

}  // namespace tavrelo
