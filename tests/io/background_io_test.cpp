// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "image/stream.h"
#include "io/image_holder.h"
#include "io/image_io.h"
#include "io/io_test_util.h"
#include "support/test_support.h"

namespace tavrelo {
namespace {

// Each test gets the run-time test format registered and a 6 x 4 test-format file at 72 x 72 dpi
// written as a.tvt in the temp folder, so every load below has a real file to read.
class BackgroundIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RegisterTestFormat();
    dir_ = testing::TempDir();
    const auto tvt = testing::MakeTVT(6, 4, 72, 72, 3);
    WriteWholeFile(dir_ + "/a.tvt", tvt.data(), tvt.size());
  }
  // The reader delay and the debug sink are shared by every test, so they are put back here, and
  // that still happens when a test's assertion fails halfway.
  void TearDown() override {
    testing::gTestReaderDelayMs = 0;
    SetIEDebugSink({});
  }
  std::string dir_;
};

// A component with its own bitmap and no holder finishes the load on the caller's thread even with
// background running on: the finish callback sees the test's thread id, and no worker is left once
// LoadFromFile returns.
TEST_F(BackgroundIOTest, ComponentWithItsOwnBitmapStaysOnTheCallingThread) {
  TImageIO io;
  io.SetRunInBackground(true);
  std::thread::id finishedOn;
  io.OnFinishWork = [&](void*) { finishedOn = std::this_thread::get_id(); };
  io.LoadFromFile(dir_ + "/a.tvt");
  EXPECT_EQ(finishedOn, std::this_thread::get_id());
  EXPECT_EQ(io.TargetBitmap()->Width(), 6);
  EXPECT_EQ(io.RunningThreadCount(), 0);
}

// The GIF is written by a separate component in the foreground first, so the background load below
// reads a complete file.
TEST_F(BackgroundIOTest, HolderLoadReturnsAtOnceAndFinishesOnItsThread) {
  const std::string gif = dir_ + "/one.gif";
  {
    TImageIO writer;
    writer.TargetBitmap()->AllocatePixels(9, 5, ie24bgr);
    writer.TargetBitmap()->FillAll(0x00FF00);
    writer.SaveGIFFile(gif);
    ASSERT_FALSE(writer.AbortFlag);
  }
  TImageHolder holder;
  TImageIO io(&holder);
  io.SetRunInBackground(true);
  std::promise<std::thread::id> finished;
  io.OnFinishWork = [&](void*) { finished.set_value(std::this_thread::get_id()); };
  // With a holder attached, the load goes to a worker and returns -1 at once instead of a frame
  // count.
  EXPECT_EQ(io.LoadGIFFile(gif), -1);
  auto fut = finished.get_future();
  // The 20-second bound keeps a worker that never finishes from hanging the whole run.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_NE(fut.get(), std::this_thread::get_id());
  // Joining the worker before the checks below means AbortFlag, the record and the holder's bitmap
  // are read only after the worker has ended.
  io.WaitThreads(false);
  EXPECT_FALSE(io.AbortFlag);
  EXPECT_EQ(holder.IEBitmap()->Width(), 9);
  EXPECT_EQ(io.ParamRecord().FileFormat, ioGIF);
  EXPECT_GT(holder.UpdateCount(), 0);  // the worker asked the view for a refresh
}

// In the background, a missing file does not reach the caller as an exception: each failed load
// ends with AbortFlag and one debug line. Two loads here give two lines.
TEST_F(BackgroundIOTest, MissingFileEndsWithAbortAndADiagnosticNotAnError) {
  std::mutex m;
  std::vector<std::string> lines;
  // The sink is called from worker threads, so the vector is filled under the mutex.
  SetIEDebugSink([&](const std::string& l) {
    std::lock_guard<std::mutex> lock(m);
    lines.push_back(l);
  });
  TImageHolder holder;
  TImageIO io(&holder);
  io.SetRunInBackground(true);
  int result = 0;
  EXPECT_NO_THROW(result = io.LoadGIFFile(dir_ + "/missing.gif"));
  EXPECT_EQ(result, -1);
  EXPECT_NO_THROW(io.LoadFromFile(dir_ + "/missing.png"));
  // Waiting for both workers first means both lines have arrived before they are counted.
  io.WaitThreads(false);
  EXPECT_TRUE(io.AbortFlag);
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_EQ(l.rfind("Exception in TIEIOThread.Execute", 0), 0u) << l;
}

// The 150 ms reader delay keeps the load running when the component's scope ends, so its
// destructor must wait for it. The reader's call count and the holder's width show that the load
// completed.
TEST_F(BackgroundIOTest, DestroyingTheComponentWaitsForTheLoad) {
  TImageHolder holder;
  testing::gTestReaderDelayMs = 150;
  const int callsBefore = testing::gTestReaderCalls;
  {
    TImageIO io(&holder);
    io.SetRunInBackground(true);
    io.LoadFromFile(dir_ + "/a.tvt");
    EXPECT_EQ(io.RunningThreadCount(), 1);
  }
  // The load ran to its end before the component went away.
  EXPECT_EQ(testing::gTestReaderCalls, callsBefore + 1);
  EXPECT_EQ(holder.IEBitmap()->Width(), 6);
}

}  // namespace
}  // namespace tavrelo
