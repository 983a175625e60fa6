// SPDX-License-Identifier: GPL-3.0-or-later
#include "mview/frame_list.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>

#include "image/ie_types.h"
#include "mview/thumb_grid.h"
#include "mview/multi_image_io.h"

namespace tavrelo {

std::string MakeSourceTag(const std::string& path, int number) {
  return path + "*" + std::to_string(number);
}

std::string SourceTagPath(const std::string& tag) {
  size_t star = tag.find('*');
  return star == std::string::npos ? std::string() : tag.substr(0, star);
}

int SourceTagFrame(const std::string& tag) {
  size_t star = tag.find('*');
  std::string tail = star == std::string::npos ? std::string() : tag.substr(star + 1);
  int value = 0;
  const char* first = tail.data();
  const char* last = tail.data() + tail.size();
  if (!tail.empty() && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (tail.empty() || ec != std::errc() || ptr != last)
    throw IEError("'" + tail + "' is not a valid integer value");
  return value;
}

int AddFileFrames(TMultiImageIO& multiIO, const std::string& file,
                  const std::function<void(int index)>& onFrameTagged, TIESource* source) {
  TThumbGrid* view = multiIO.AttachedMView();
  if (!view) throw IEError("No frame list is attached to the multi-image loader");

  // A playing view keeps its selection frozen, so the images would go in at the
  // wrong place and the tags below would land on other frames: stop it first
  // (moving the last frame back would stop it anyway).
  if (view->Animating()) view->SetAnimating(false);
  const int before = view->CountImages();
  view->SelectAt(before - 1);
  // A load that fails half-way still leaves the frames it inserted in the list:
  // they get their place and tags like the others before the error goes on.
  std::exception_ptr failure;
  try {
    multiIO.LoadFileFrames(file, source);
  } catch (...) {
    failure = std::current_exception();
  }
  view->Relocate(view->CountImages() - 1, view->SelectedIndex());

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
    if (info && image.DelayMs >= 0) info->AssignText(std::to_string(image.DelayMs));
    if (onFrameTagged) onFrameTagged(k);
  }
  if (failure) std::rethrow_exception(failure);
  return view->CountImages() - before;
}

std::vector<TFrameEntry> CollectFrames(TMultiImageIO& multiIO) {
  std::vector<TFrameEntry> frames;
  TThumbGrid* view = multiIO.AttachedMView();
  if (!view) return frames;
  frames.reserve(size_t(view->CountImages()));
  for (int i = 0; i < view->CountImages(); ++i) {
    TFrameEntry f;
    if (TIEMText* t = view->BottomCaptionOf(i)) f.SourceTag = t->Text();
    if (TIEMText* t = view->InfoCaptionOf(i)) f.DelayText = t->Text();
    frames.push_back(std::move(f));
  }
  return frames;
}

void StoreDelayTexts(TMultiImageIO& multiIO, const std::vector<TFrameEntry>& frames) {
  TThumbGrid* view = multiIO.AttachedMView();
  if (!view) return;
  const int n = std::min(view->CountImages(), int(frames.size()));
  for (int i = 0; i < n; ++i)
    if (TIEMText* t = view->InfoCaptionOf(i)) t->AssignText(frames[size_t(i)].DelayText);
}

}  // namespace tavrelo
