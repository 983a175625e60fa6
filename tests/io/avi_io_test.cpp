// SPDX-License-Identifier: GPL-3.0-or-later
// The component's AVI members over the video reader, and loads of video files
// by name.
#include <gtest/gtest.h>

#include "io/image_io.h"
#include "support/test_support.h"

namespace tavrelo {
namespace {

std::string CorpusAVI(const char* name) { return testing::CorpusDir() + "/avi/" + name; }

TEST(AVIMembers, OpenReadCloseWithTheFrameParameters) {
  struct Case {
    const char* file;
    int frames, delayMs, bitsPerSample, samplesPerPixel;
  };
  const Case cases[] = {
      {"mjpeg_25fps.avi", 10, 40, 8, 3},
      {"mpeg4_29.97fps.avi", 12, 33, 8, 3},  // 30000/1001: truncated, not rounded
      {"raw_pal8_10fps.avi", 6, 100, 8, 1},  // paletted frames arrive as 24-bit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TImageIO io;
    TIOParamsVals& r = io.ParamRecord();
    ASSERT_EQ(io.OpenAVIFile(CorpusAVI(c.file)), c.frames) << io.Failure.Text();
    EXPECT_FALSE(io.AbortFlag);
    EXPECT_EQ(r.AVI_Frames, c.frames);
    EXPECT_EQ(r.AVI_DelayMs, 0);
    io.LoadAVIFrame(c.frames - 1);
    EXPECT_FALSE(io.AbortFlag) << io.Failure.Text();
    EXPECT_EQ(r.AVI_DelayMs, c.delayMs);
    EXPECT_EQ(io.TargetBitmap()->PixelType(), ie24bgr);
    EXPECT_EQ(r.BitsPerSample, c.bitsPerSample);
    EXPECT_EQ(r.SamplesPerPixel, c.samplesPerPixel);
    EXPECT_EQ(r.PixelWidth, io.TargetBitmap()->Width());
    EXPECT_EQ(r.FilePaletteCount, 0);

    // Indexes outside the file, and any index once closed, read nothing: the
    // last frame stays.
    io.TargetBitmap()->RowPointer(5)[7] = 77;
    for (int bad : {-1, c.frames}) io.LoadAVIFrame(bad);
    io.CloseAVIFile();
    io.LoadAVIFrame(0);
    EXPECT_EQ(io.TargetBitmap()->RowPointer(5)[7], 77);
  }
}

TEST(AVIMembers, OpeningAnotherFileClosesTheFirst) {
  TImageIO io;
  ASSERT_EQ(io.OpenAVIFile(CorpusAVI("mjpeg_25fps.avi")), 10);
  ASSERT_EQ(io.OpenAVIFile(CorpusAVI("raw_pal8_10fps.avi")), 6);
  io.LoadAVIFrame(8);  // a frame of the first file only
  EXPECT_EQ(io.TargetBitmap()->Width(), 0);
  io.LoadAVIFrame(5);
  EXPECT_EQ(io.TargetBitmap()->Width(), 64);
  EXPECT_EQ(io.ParamRecord().AVI_DelayMs, 100);
}

TEST(AVIMembers, FilesThatAreNoVideoFailWithAReason) {
  const std::string dir = testing::TempDir();
  const std::string text = dir + "/notes.avi";
  const std::string riff = dir + "/empty.avi";
  WriteWholeFile(text, "just some words, no video here", 30);
  const char head[] = "RIFF\x04\0\0\0AVI ";
  WriteWholeFile(riff, head, 12);
  for (const std::string& f : {text, riff, dir + "/missing.avi"}) {
    SCOPED_TRACE(f);
    TImageIO io;
    EXPECT_EQ(io.OpenAVIFile(f), 0);
    EXPECT_TRUE(io.AbortFlag);
    EXPECT_NE(io.Failure.Reason, TIEFailure::None);
    io.LoadFromFile(f);
    EXPECT_TRUE(io.AbortFlag);
  }
}

// A load by name reads the first frame and leaves nothing open; other video
// files load the same way under their own format code.
TEST(AVIMembers, LoadFromFileReadsTheFirstFrame) {
  const std::string mp4 = testing::TempDir() + "/clip.mp4";
  ASSERT_EQ(testing::RunCommand("ffmpeg -v error -f lavfi -i testsrc2=size=50x40:rate=25 -frames:v 3 "
                                "-c:v libx264 -pix_fmt yuv420p '" +
                                mp4 + "'"),
            0);
  struct Case {
    std::string file;
    int format, width;
  };
  for (const Case& c : {Case{CorpusAVI("mjpeg_25fps.avi"), ioAVI, 64}, Case{mp4, ioVideo, 50}}) {
    SCOPED_TRACE(c.file);
    TImageIO io;
    io.LoadFromFile(c.file);
    EXPECT_FALSE(io.AbortFlag) << io.Failure.Text();
    EXPECT_EQ(io.ParamRecord().FileFormat, c.format);
    EXPECT_EQ(io.ParamRecord().FileName, c.file);
    EXPECT_EQ(io.TargetBitmap()->Width(), c.width);
    const uint32_t px = io.TargetBitmap()->RowPointer(3)[3];
    io.LoadAVIFrame(1);  // nothing stays open
    EXPECT_EQ(io.TargetBitmap()->RowPointer(3)[3], px);
    EXPECT_EQ(FindFileFormat(c.file, false), c.format);
  }
}

}  // namespace
}  // namespace tavrelo
