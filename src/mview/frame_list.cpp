// SPDX-License-Identifier: GPL-3.0-or-later
#include "mview/frame_list.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <memory>

#include "image/ie_types.h"
#include "io/image_io.h"
#include "io/image_source.h"
#include "mview/thumb_grid.h"
#include "mview/multi_image_io.h"

namespace tavrelo {

// This builds tags such as "a.gif*3": the path, a star, then the frame number.
std::string MakeSourceTag(const std::string& path, int number) { return path + "*" + std::to_string(number); }

// The path is everything before the first star; a tag with no star gives an empty path.
std::string SourceTagPath(const std::string& tag) {
  size_t star = tag.find('*');
  return star == std::string::npos ? std::string() : tag.substr(0, star);
}

// The number after the first star, a leading "+" allowed. A missing star, an empty tail or
// trailing characters throw IEError, so callers that read tags must handle the exception.
int SourceTagFrame(const std::string& tag) {
  size_t star = tag.find('*');
  std::string tail = star == std::string::npos ? std::string() : tag.substr(star + 1);
  int value = 0;
  const char* first = tail.data();
  const char* last = tail.data() + tail.size();
  if (!tail.empty() && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (tail.empty() || ec != std::errc() || ptr != last) throw IEError("'" + tail + "' is not a valid integer value");
  return value;
}

int AddFileFrames(TMultiImageIO& multiIO, const std::string& file, const std::function<void(int index)>& onFrameTagged,
                  TIESource* source) {
  TThumbGrid* view = multiIO.AttachedMView();
  if (!view) throw IEError("No frame list is attached to the multi-image loader");

  // A playing view keeps its selection frozen, so the images would go in at the
  // wrong place and the tags below would land on other frames: stop it first
  // (moving the last frame back would stop it anyway).
  if (view->Animating()) view->SetAnimating(false);
  const int before = view->CountImages();
  // The last frame is selected before loading. After loading, Relocate moves the final image to
  // the selected index. The loop below then treats indices `before` onward as the new frames.
  view->SelectAt(before - 1);
  // A load that fails half-way still leaves the frames it inserted in the list:
  // they get their place and tags like the others before the error goes on.
  std::exception_ptr failure;
  // Any exception is kept and rethrown only after the frames already inserted are tagged.
  try {
    multiIO.LoadFileFrames(file, source);
  } catch (...) {
    failure = std::current_exception();
  }
  view->Relocate(view->CountImages() - 1, view->SelectedIndex());

  // The j-th entry of Loaded belongs to the j-th new thumbnail. A thumbnail with no entry is taken
  // to be frame j+1 with no delay of its own.
  const std::vector<TLoadedImage> loaded = multiIO.Loaded;
  for (int k = before, j = 0; k < view->CountImages(); ++k, ++j) {
    const TLoadedImage image = size_t(j) < loaded.size() ? loaded[size_t(j)] : TLoadedImage{j + 1, -1};
    TIEMText* tag = view->BottomCaptionOf(k);
    if (tag) {
      tag->AssignText(MakeSourceTag(file, image.Number));
      tag->Background = clBlack;
      tag->Font.Color = clWhite;
    }
    TIEMText* info = view->InfoCaptionOf(k);
    // The delay caption is set only when the file gave a delay; otherwise it keeps whatever text
    // it had.
    if (info && image.DelayMs >= 0) info->AssignText(std::to_string(image.DelayMs));
    if (onFrameTagged) onFrameTagged(k);
  }
  if (failure) std::rethrow_exception(failure);
  return view->CountImages() - before;
}

// A frame whose caption is missing gets an empty tag or delay text; without a view the list is
// empty.
std::vector<TFrameEntry> CollectFrames(TMultiImageIO& multiIO) {
  std::vector<TFrameEntry> frames;
  TThumbGrid* view = multiIO.AttachedMView();
  if (!view) return frames;
  frames.reserve(size_t(view->CountImages()));
  for (int i = 0; i < view->CountImages(); ++i) {
    TFrameEntry f;
    if (TIEMText* t = view->BottomCaptionOf(i)) f.SourceTag = t->Text();
    if (TIEMText* t = view->InfoCaptionOf(i)) f.DelayText = t->Text();
    f.Edits = view->EditsOf(i);
    frames.push_back(std::move(f));
  }
  return frames;
}

// Only the first min(thumbnails, frames) captions are written, so a list of another length does
// not fail.
void StoreDelayTexts(TMultiImageIO& multiIO, const std::vector<TFrameEntry>& frames) {
  TThumbGrid* view = multiIO.AttachedMView();
  if (!view) return;
  const int n = std::min(view->CountImages(), int(frames.size()));
  for (int i = 0; i < n; ++i)
    if (TIEMText* t = view->InfoCaptionOf(i)) t->AssignText(frames[size_t(i)].DelayText);
}

// Picks outside the list are skipped, so the result can be shorter than `picks`; DelayMs -1 keeps
// the entry's text.
std::vector<TFrameEntry> PickFrames(const std::vector<TFrameEntry>& frames, const std::vector<TFramePick>& picks) {
  std::vector<TFrameEntry> out;
  out.reserve(picks.size());
  for (const TFramePick& pick : picks) {
    if (pick.From < 0 || pick.From >= int(frames.size())) continue;
    TFrameEntry f = frames[size_t(pick.From)];
    if (pick.DelayMs >= 0) f.DelayText = std::to_string(pick.DelayMs);
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<int> FrameDelays(const std::vector<TFrameEntry>& frames) {
  std::vector<int> delays;
  delays.reserve(frames.size());
  for (const TFrameEntry& f : frames) delays.push_back(DelayOfText(f.DelayText));
  return delays;
}

// DedupePicks calls `alike` once for every frame after the first. It reads the kept frame again
// only when the kept index changes, and a frame that cannot be read never matches, so it is kept.
std::vector<TFramePick> DedupeFramePicks(const std::vector<TFrameEntry>& frames, int defaultMs, int tolerance,
                                         TIESourceSet& sources,
                                         const std::function<void(int done, int count)>& onFrame) {
  // Two pictures at a time: the frame kept last and the one read now.
  auto kept = std::make_unique<TIEBitmap>(), current = std::make_unique<TIEBitmap>();
  int keptIndex = -1;
  TImageIO io;
  auto read = [&](int i, TIEBitmap& into) {
    try {
      const TFrameEntry& f = frames[size_t(i)];
      const std::string path = SourceTagPath(f.SourceTag);
      if (path.empty()) return false;
      const std::shared_ptr<TIESource> source = sources.Get(path);
      if (!source || !source->Ok()) return false;
      // The bitmap is detached after each load, since the two bitmaps trade places below and io
      // must not keep pointing at either one.
      io.AttachBitmap(&into);
      io.Failure.Clear();
      // Tag numbers count from 1, while the source takes a 0-based frame index.
      io.LoadFromSource(*source, SourceTagFrame(f.SourceTag) - 1);
      io.AttachBitmap(nullptr);
      return !io.AbortFlag && into.HasPixels() && ApplyFrameEdits(into, f.Edits);
    } catch (const std::exception&) {
      io.AttachBitmap(nullptr);
      return false;
    }
  };
  bool keptReadable = false;
  int done = 0;
  return DedupePicks(FrameDelays(frames), defaultMs, [&](int keptAt, int i) {
    if (keptIndex != keptAt) {
      keptReadable = read(keptAt, *kept);
      keptIndex = keptAt;
    }
    const bool readable = read(i, *current);
    // The count is frames - 1 because the first frame is kept without a comparison.
    if (onFrame) onFrame(++done, int(frames.size()) - 1);
    if (keptReadable && readable && FramesAlike(*kept, *current, tolerance)) return true;
    // Frame i is kept: it is what the next frame is compared with.
    std::swap(kept, current);
    keptIndex = i;
    keptReadable = readable;
    return false;
  });
}

}  // namespace tavrelo
