// SPDX-License-Identifier: GPL-3.0-or-later
// Worker threads of the I/O component and its debug channel.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>

#include "io/image_io.h"

namespace tavrelo {

namespace {
// Guards both replacing the sink and each call through it, so a sink is never swapped while a line
// is written; a sink must therefore not call IEDebugOutput or SetIEDebugSink itself.
std::mutex gDebugLock;
TIEDebugSink gDebugSink;
}  // namespace

void SetIEDebugSink(TIEDebugSink sink) {
  std::lock_guard<std::mutex> lock(gDebugLock);
  gDebugSink = std::move(sink);
}

void IEDebugOutput(const std::string& line) {
  std::lock_guard<std::mutex> lock(gDebugLock);
  if (gDebugSink) gDebugSink(line);
  else std::cerr << line << std::endl;
}

// ---------------------------------------------------------------------------
// Worker threads

TIEIOThread::TIEIOThread(TImageIO& owner, TKind kind, std::function<void()> op)
    : owner_(owner), kind_(kind), op_(std::move(op)) {}

void TIEIOThread::Execute() {
  {
    // Stored under the list lock because OnOwnThread reads it under the same lock from other
    // threads.
    std::lock_guard<std::mutex> lock(owner_.threadListLock_);
    id_ = std::this_thread::get_id();
  }
  // An exception leaving a std::thread function would end the program, so each failure is logged
  // and turned into AbortFlag instead.
  try {
    op_();
  } catch (const std::exception& e) {
    IEDebugOutput(std::string("Exception in TIEIOThread.Execute: ") + e.what());
    owner_.AbortFlag = true;
  } catch (...) {
    IEDebugOutput("Exception in TIEIOThread.Execute");
    owner_.AbortFlag = true;
  }
  // Last touch of the owner: once we are off its list it may be destroyed.
  std::lock_guard<std::mutex> lock(owner_.threadListLock_);
  auto& list = owner_.runningThreads_;
  // Execute returns right after this erase; the thread's lambda owns this object and destroys it
  // then.
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

// ---------------------------------------------------------------------------
// Handing operations to worker threads

bool TImageIO::OnOwnThread() {
  const auto me = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(threadListLock_);
  // True only for a registered worker, which is how a background call that re-enters its load
  // method runs it in place.
  for (const TIEIOThread* t : runningThreads_)
    if (t->id_ == me) return true;
  return false;
}

bool TImageIO::StartInBackground(TIEIOThread::TKind kind, std::function<void()> op, const std::string& fileName,
                                 TIEStream* stream, int intArg) {
  // The OnOwnThread test keeps the re-entered call on the worker from starting yet another thread;
  // false tells the caller to do the work itself.
  if (ownsBitmap_ || !runInBackground_ || OnOwnThread()) return false;
  auto thread = std::make_unique<TIEIOThread>(*this, kind, std::move(op));
  thread->FileName = fileName;
  thread->Stream = stream;
  thread->IntArg = intArg;
  {
    std::lock_guard<std::mutex> lock(threadListLock_);
    // Registered before the thread starts, so RunningThreadCount and WaitThreads see it at once
    // and Execute's erase finds it.
    runningThreads_.push_back(thread.get());
  }
  try {
    std::thread([t = std::move(thread)]() { t->Execute(); }).detach();
  } catch (...) {
    // No thread could be started: take it off the list again and report.
    std::lock_guard<std::mutex> lock(threadListLock_);
    // A thread that cannot be created destroys its lambda and the object with it; the pointer
    // comes off the list and the exception reaches the caller.
    runningThreads_.pop_back();
    throw;
  }
  return true;
}

int TImageIO::RunningThreadCount() {
  std::lock_guard<std::mutex> lock(threadListLock_);
  return int(runningThreads_.size());
}

void TImageIO::WaitThreads(bool abort) {
  // Polls every millisecond until all workers have left the list; with abort, AbortFlag is set
  // again on each pass.
  for (;;) {
    size_t n;
    {
      std::lock_guard<std::mutex> lock(threadListLock_);
      if (abort) AbortFlag = true;
      n = runningThreads_.size();
    }
    if (n == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tavrelo
