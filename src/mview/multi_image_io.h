// SPDX-License-Identifier: GPL-3.0-or-later
// TMultiImageIO: turns a file into entries of a TThumbGrid (every image of a
// file of many images, or the single image of other files), reading it through
// the file's source (io/image_source.h), and keeps one parameter record per entry.
//
// Records follow insertions and removals of entries (through the list's watcher
// notices) but not moves: after Relocate the records stay at their indexes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/params.h"
#include "image/stream.h"

namespace tavrelo {

class TThumbGrid;
class TIESource;

// One entry a load inserted: the image's number in its file (from 1) and how
// long it shows by the file's own timing (-1: the file has none; the caller's
// delay applies).
struct TLoadedImage {
  int Number = 0;
  int DelayMs = -1;
};

class TMultiImageIO {
 public:
  TMultiImageIO() = default;
  explicit TMultiImageIO(TThumbGrid* view) { SetAttachedMView(view); }
  ~TMultiImageIO();
  TMultiImageIO(const TMultiImageIO&) = delete;
  TMultiImageIO& operator=(const TMultiImageIO&) = delete;

  TThumbGrid* AttachedMView() const { return view_; }
  void SetAttachedMView(TThumbGrid* view);

  // Record i, or nullptr for an index out of range.
  TIOParamsVals* ParamsOf(int i);
  int ParamsCount() const { return int(records_.size()); }

  // Inserts every image of the file at max(SelectedIndex, 0) of the attached view.
  // Raises IEError when the file cannot be opened. A bad image ends the load with
  // the images before it kept; a file that ends early gives the images before the
  // cut. Both set AbortRequested, Failure and FirstMissing.
  // `source`, when given, is the file's source opened already (the file is not
  // opened and identified again).
  void LoadFileFrames(const std::string& name, TIESource* source = nullptr);

  std::atomic<bool> AbortRequested{false};
  // Why the last load stopped, or why the one image of a single-image file could
  // not be read (None when all went well, and when a stop came from outside).
  TIEFailureInfo Failure;
  // The last load: the entries it inserted in file order, the number of images
  // the file lists, and the number (from 1) of the first listed image it could
  // not give (0 when it gave every one, or none could be listed).
  std::vector<TLoadedImage> Loaded;
  int Listed = 0;
  int FirstMissing = 0;
  // What the last load could not give, for a message after the file's name: the
  // reason, for an image in the middle with its number ("image 3 of 5: ...");
  // "" when nothing is missing.
  std::string MissingText() const;
  std::function<void(void* sender, int percent)> OnProgress;
  std::function<void(void* sender)> OnFinishWork;
  bool AutoAdjustDPI = false;
  bool FilteredAdjustDPI = false;

 private:
  void Watch(TThumbGrid& view, int flag);
  void InsertRecord(int i);
  void RemoveRecord(int i);
  void Renumber();
  void LoadSequence(TIESource& source, const std::string& name);
  void LoadSingle(TIESource& source, const std::string& name);
  void FinishLoad();

  TThumbGrid* view_ = nullptr;
  int watcher_ = -1;
  bool readFailed_ = false;  // the last load stopped at an image it could not read
  std::vector<std::unique_ptr<TIOParamsVals>> records_;
};

}  // namespace tavrelo
