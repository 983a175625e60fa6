// SPDX-License-Identifier: GPL-3.0-or-later
#include "io/view_contract.h"

#include <algorithm>

namespace tavrelo {

int TIEViewContract::AddWatcher(TIEViewWatcher cb, void* owner) {
  std::lock_guard<std::mutex> lock(watchLock_);
  // Handles count up from 0 per view, so a removed one is not handed out again.
  const int handle = nextHandle_++;
  watchers_.push_back(Watcher{handle, owner, std::move(cb)});
  return handle;
}

void TIEViewContract::RemoveWatcher(int handle) {
  // Negative handles return at once, without taking the lock; an unknown handle removes nothing.
  if (handle < 0) return;
  std::lock_guard<std::mutex> lock(watchLock_);
  watchers_.erase(
      std::remove_if(watchers_.begin(), watchers_.end(), [handle](const Watcher& w) { return w.handle == handle; }),
      watchers_.end());
}

int TIEViewContract::WatcherCount() {
  std::lock_guard<std::mutex> lock(watchLock_);
  return int(watchers_.size());
}

void TIEViewContract::NotifyWatchers() {
  // Called without the lock held: a watcher may remove itself or others.
  std::vector<Watcher> copy;
  {
    std::lock_guard<std::mutex> lock(watchLock_);
    // Callbacks run on a copy and without the lock, so a watcher may add or remove watchers.
    copy = watchers_;
  }
  for (auto& w : copy) {
    bool stillThere;
    {
      std::lock_guard<std::mutex> lock(watchLock_);
      // Each copied watcher is checked again just before its call, so one removed by an earlier
      // callback is skipped; one added during the pass waits for the next.
      stillThere =
          std::any_of(watchers_.begin(), watchers_.end(), [&](const Watcher& x) { return x.handle == w.handle; });
    }
    if (stillThere && w.cb) w.cb(this, ievwChanged);
  }
}

void TIEViewContract::NotifyDestroying() {
  std::vector<Watcher> copy;
  {
    std::lock_guard<std::mutex> lock(watchLock_);
    // Swapping empties the list before any call, so a second call finds nothing and no watcher
    // hears ievwDestroying twice.
    copy.swap(watchers_);
  }
  for (auto& w : copy)
    if (w.cb) w.cb(this, ievwDestroying);
}

}  // namespace tavrelo
