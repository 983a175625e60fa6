// SPDX-License-Identifier: GPL-3.0-or-later
// A window-less keeper of one image: the main window reads frames into holders
// and writes them out again through the I/O components attached to them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/ie_types.h"
#include "image/params.h"
#include "io/image_io.h"
#include "io/view_contract.h"

namespace tavrelo {

class TImageHolder : public TIEViewContract {
 public:
  TImageHolder();
  ~TImageHolder() override;

  // The image: with LegacyBitmap (the default) the pixels live in a platform
  // bitmap the holder owns and IEBitmap() wraps it.
  TIEBitmap* IEBitmap() override { return &bitmap_; }
  TIEPlatformBitmap* PlatformBitmap() override { return legacyBitmap_ ? &platform_ : nullptr; }
  bool LegacyBitmap() const { return legacyBitmap_; }
  void SetLegacyBitmap(bool v);
  bool HasAlphaChannel() override { return bitmap_.HasAlphaPlane(); }

  void SetBackground(TColor c) override;

  // Own I/O component, created on first use and attached to this holder.
  TImageIO& IO();
  TIOParamsVals& ParamRecord() { return IO().ParamRecord(); }
  int LoadGIFFile(const std::string& fileName) { return IO().LoadGIFFile(fileName); }

  // Fills the image with the background colour, keeping the old image as the undo
  // step "Clear" (when AutoUndo is on and there are pixels).
  void ClearImage();
  // Makes the image 1 x 1 of the background colour.
  void EmptyImage();

  // Undo store reached through ClearImage.
  bool AutoUndo = true;
  int UndoLimit = 1;
  int UndoCount() const { return int(undo_.size()); }
  // Name of step i, the newest last.
  std::string UndoName(int i) const;
  // Puts the newest step back as the image and forgets it; false when empty.
  bool Undo();

  bool AutoShrink = false;  // display setting; never changes pixels
  TIEProgressEvent OnProgress;
  std::function<void(TImageHolder& sender)> OnImageChange;

  // A holder has no window: repainting only counts, so callers can see it asked.
  void Update() override { ++updates_; }
  // Worker threads ask through here; the holder just records the request.
  void PostRefresh() override { ++updates_; }
  void HoldPainting() override { ++holds_; }
  void ReleasePainting() override {
    if (holds_ > 0) --holds_;
  }
  void ReleasePaintingNoLayout() override { ReleasePainting(); }
  void ImageChange() override;
  int UpdateCount() const { return updates_; }

 private:
  void Refresh() { Update(); }

  bool legacyBitmap_ = true;
  TIEPlatformBitmap platform_;
  TIEBitmap bitmap_;
  std::unique_ptr<TImageIO> io_;
  struct UndoStep {
    std::string name;
    std::unique_ptr<TIEBitmap> image;
  };
  std::vector<UndoStep> undo_;
  std::atomic<int> updates_{0};
  int holds_ = 0;
};

}  // namespace tavrelo
