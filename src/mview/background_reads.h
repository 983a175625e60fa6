// SPDX-License-Identifier: GPL-3.0-or-later
// TIEStarter: the strip's background readers of entries' files.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/image_io.h"
#include "mview/thumb_grid.h"

namespace tavrelo {

// Reads entries' files on worker threads, at most ThreadPoolSize at a time. The
// finished pixels wait in `done` until the user-interface thread collects them.
class TIEStarter {
 public:
  struct Job {
    uint64_t serial = 0;
    std::string file;
    TColor background = 0;
    bool thumb = false;
    int thumbW = 0, thumbH = 0;
    // Atomic because it is set under m_ but read by Work before it takes the lock.
    std::atomic<bool> abandoned{false};
    bool failed = false;
    TIEBitmap bitmap;
    TIOParamsVals params;
    TColor readBackground = 0;
  };

  explicit TIEStarter(TThumbGrid& list) : list_(list) {
    // The dispatcher thread runs from construction; Queue only hands it work.
    thread_ = std::thread([this] { Run(); });
  }
  ~TIEStarter() {
    {
      std::lock_guard<std::mutex> g(m_);
      quit_ = true;
      // Queued jobs are marked as well as dropped, since a caller may still hold them.
      for (auto& j : queue_) j->abandoned = true;
      queue_.clear();
      for (auto& j : running_) j->abandoned = true;
    }
    cv_.notify_all();
    // The dispatcher is joined first, so workers_ no longer grows while the workers are joined.
    thread_.join();
    for (auto& w : workers_) w.join();
  }

  void Queue(std::shared_ptr<Job> job) {
    {
      std::lock_guard<std::mutex> g(m_);
      queue_.push_back(std::move(job));
    }
    cv_.notify_all();
  }

  // Drops queued and running reads whose entry fails the test.
  template <class Keep>
  void Prune(Keep keep) {
    std::lock_guard<std::mutex> g(m_);
    // A running read cannot be stopped; it is only marked so that Work discards its result.
    for (auto& j : running_)
      if (!keep(j->serial)) j->abandoned = true;
    queue_.erase(
        std::remove_if(queue_.begin(), queue_.end(), [&](const std::shared_ptr<Job>& j) { return !keep(j->serial); }),
        queue_.end());
  }

  bool IsPending(uint64_t serial) {
    std::lock_guard<std::mutex> g(m_);
    for (auto& j : queue_)
      if (j->serial == serial) return true;
    for (auto& j : running_)
      if (j->serial == serial && !j->abandoned) return true;
    return false;
  }

  // Abandons everything and waits a little (at most 10 x 100 ms) for running reads.
  void StopAll() {
    {
      std::lock_guard<std::mutex> g(m_);
      queue_.clear();
      for (auto& j : running_) j->abandoned = true;
      done_.clear();
    }
    // Ten checks 100 ms apart: up to about a second, after which reads still running finish
    // unobserved and their results are dropped.
    for (int k = 0; k < 10; ++k) {
      {
        std::lock_guard<std::mutex> g(m_);
        if (running_.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::vector<std::shared_ptr<Job>> TakeDone() {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::shared_ptr<Job>> out;
    // Swapped out under the lock, so each finished job is handed over exactly once.
    out.swap(done_);
    return out;
  }

  int Pending() {
    std::lock_guard<std::mutex> g(m_);
    return int(queue_.size() + running_.size() + done_.size());
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
      // Suspended while the queue is empty or the pool is full.
      cv_.wait(g, [this] {
        // The pool has at least one slot even when ThreadPoolSize returns 0 or less; Work's notify
        // reopens the wait when a slot frees.
        return quit_ || (!queue_.empty() && int(running_.size()) < std::max(1, list_.ThreadPoolSize()));
      });
      if (quit_) return;
      std::shared_ptr<Job> job = queue_.front();
      queue_.pop_front();
      running_.push_back(job);
      // Worker threads stay in workers_ until the destructor joins them.
      workers_.emplace_back([this, job] { Work(job); });
    }
  }

  void Work(std::shared_ptr<Job> job) {
    if (!job->abandoned) {
      TImageIO io;
      io.SetBackground(job->background);
      // The reader decodes straight into the job's bitmap.
      io.AttachBitmap(&job->bitmap);
      if (job->thumb) {
        // Thumbnail reads ask for the thumbnail's pixel size and scale choice 0; full reads use
        // scale choice 1.
        io.ParamRecord().PixelWidth = job->thumbW;
        io.ParamRecord().PixelHeight = job->thumbH;
        io.ParamRecord().JPEG_ScaleChoice = 0;
      } else {
        io.ParamRecord().JPEG_ScaleChoice = 1;
      }
      try {
        io.LoadFromFile(job->file);
        // A read that set AbortFlag without throwing also counts as failed.
        job->failed = io.AbortFlag;
      } catch (const std::exception&) {
        job->failed = true;
      }
      job->params.CopyParamsFrom(io.ParamRecord());
      job->readBackground = io.Background();
      io.AttachBitmap(nullptr);
    }
    bool notify = false;
    {
      std::lock_guard<std::mutex> g(m_);
      running_.erase(std::remove(running_.begin(), running_.end(), job), running_.end());
      if (!job->abandoned) {
        done_.push_back(job);
        notify = true;
      }
    }
    // Notified in every case, because the finished read frees a pool slot for Run.
    cv_.notify_all();
    // The host is told outside the lock, and only when there is a result for TakeDone to collect.
    if (notify) list_.HostBackgroundReadDone();
  }

  TThumbGrid& list_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::vector<std::shared_ptr<Job>> running_, done_;
  std::vector<std::thread> workers_;
  std::thread thread_;
  bool quit_ = false;
};

}  // namespace tavrelo
