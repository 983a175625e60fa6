// TMultiImageIO: turns a file into entries of a TIEImageList (every GIF frame, or the
// single image of other files) and keeps one parameter record per entry.
//
// Records follow insertions and removals of entries (through the list's watcher
// notices) but not moves: after Relocate the records stay at their indexes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/params.h"
#include "image/stream.h"

namespace tavrelo {

class TIEImageList;

class TMultiImageIO {
 public:
  TMultiImageIO() = default;
  explicit TMultiImageIO(TIEImageList* view) { SetAttachedMView(view); }
  ~TMultiImageIO();
  TMultiImageIO(const TMultiImageIO&) = delete;
  TMultiImageIO& operator=(const TMultiImageIO&) = delete;

  TIEImageList* AttachedMView() const { return view_; }
  void SetAttachedMView(TIEImageList* view);

  // Record i, or nullptr for an index out of range.
  TIOParamsVals* ParamsOf(int i);
  int ParamsCount() const { return int(records_.size()); }

  // Inserts every image of the file at max(SelectedIndex, 0) of the attached view.
  // Raises IEError when the file cannot be opened; a bad frame ends the load with
  // the frames before it kept and AbortRequested set.
  void LoadFileFrames(const std::string& name);

  bool AbortRequested = false;
  // Why the last load stopped, or why the one image of a single-image file could
  // not be read (None when all went well).
  TIEFailureInfo Failure;
  std::function<void(void* sender, int percent)> OnProgress;
  std::function<void(void* sender)> OnFinishWork;
  bool AutoAdjustDPI = false;
  bool FilteredAdjustDPI = false;

 private:
  void Watch(TIEImageList& view, int flag);
  void InsertRecord(int i);
  void RemoveRecord(int i);
  void Renumber();
  void LoadSequence(std::unique_ptr<TIEStream> stream, int format, const std::string& name);
  void LoadSingle(const std::string& name);
  void FinishLoad();

  TIEImageList* view_ = nullptr;
  int watcher_ = -1;
  std::vector<std::unique_ptr<TIOParamsVals>> records_;
};

}  // namespace tavrelo
