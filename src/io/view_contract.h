// SPDX-License-Identifier: GPL-3.0-or-later
// What an I/O component needs from any view it works for: the background colour,
// the image resolution, the current bitmap, repainting, and a list of watchers
// told when the view replaces its image or goes away. The Qt views and the
// window-less image holder implement it; nothing here depends on a window system.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "image/bitmap.h"
#include "image/ie_types.h"

namespace tavrelo {

class TIEViewContract;

// Flag of a watcher call: the image was replaced, or the view is going away.
enum : int { ievwChanged = 0, ievwDestroying = 1 };
using TIEViewWatcher = std::function<void(TIEViewContract* view, int flag)>;

// Button-face grey, the default background of every view.
constexpr TColor kIEDefaultBackground = 0xF0F0F0;

class TIEViewContract {
 public:
  TIEViewContract() = default;
  TIEViewContract(const TIEViewContract&) = delete;
  TIEViewContract& operator=(const TIEViewContract&) = delete;
  // Derived views call NotifyDestroying() in their own destructor (while their
  // members still exist); this one only catches views that forgot to.
  virtual ~TIEViewContract() { NotifyDestroying(); }

  virtual TColor Background() const { return background_; }
  virtual void SetBackground(TColor c) { background_ = c; }

  int ResolutionX() const { return dpiX_; }
  int ResolutionY() const { return dpiY_; }
  // Zero means "unknown" and never overwrites a known value.
  virtual void SetResolutionX(int v) {
    if (v != 0) dpiX_ = v;
  }
  virtual void SetResolutionY(int v) {
    if (v != 0) dpiY_ = v;
  }
  void SetResolution(int x, int y) {
    SetResolutionX(x);
    SetResolutionY(y);
  }

  // The current image; null when the view has none.
  virtual TIEBitmap* IEBitmap() { return nullptr; }
  // The platform bitmap behind the current image, for views that keep one and
  // have no TIEBitmap of their own.
  virtual TIEPlatformBitmap* PlatformBitmap() { return nullptr; }
  virtual bool HasAlphaChannel() = 0;

  // Repaint after the pixels changed; only from the view's own thread.
  virtual void Update() = 0;
  // Asks for Update() from a worker thread (the view defers it to its own thread).
  virtual void PostRefresh() = 0;
  virtual void HoldPainting() = 0;
  virtual void ReleasePainting() = 0;
  virtual void ReleasePaintingNoLayout() = 0;
  // Raised after a component replaced the image (the single-image view fires its
  // image-change event here).
  virtual void ImageChange() {}

  // Watchers. The handle of AddWatcher stays valid until RemoveWatcher; negative
  // handles mean "not registered" and are ignored.
  int AddWatcher(TIEViewWatcher cb, void* owner);
  void RemoveWatcher(int handle);
  virtual void NotifyWatchers();
  int WatcherCount();

 protected:
  // Calls every watcher with ievwDestroying and forgets them all; idempotent.
  void NotifyDestroying();

 private:
  struct Watcher {
    int handle;
    void* owner;
    TIEViewWatcher cb;
  };
  std::mutex watchLock_;
  std::vector<Watcher> watchers_;
  int nextHandle_ = 0;
  TColor background_ = kIEDefaultBackground;
  int dpiX_ = 0, dpiY_ = 0;
};

}  // namespace tavrelo
