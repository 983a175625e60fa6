// SPDX-License-Identifier: GPL-3.0-or-later
// The lines the open dialog shows about a video: container, codec, rate and
// duration on the description line, the frame count (or "about N") beside the size.
#include "io/preview_lines.h"

#include <gtest/gtest.h>

#include "io/image_io.h"
#include "io/image_source.h"
#include "support/test_support.h"

namespace tavrelo {
namespace {

TEST(PreviewLines, VideosNameContainerCodecRateAndDuration) {
  const std::string dir = testing::TempDir();
  struct Case {
    std::string name, codec, description, size;
  } cases[] = {
      {"a.mp4", "-c:v mpeg4", "MP4 video, MPEG-4 part 2, 25 fps, 1.2 s", "40 x 30 pixel , 30 frames"},
      {"a.webm", "-c:v libvpx -b:v 100k", "WebM video, On2 VP8, 25 fps, 1.2 s", "40 x 30 pixel , 30 frames"},
      // Reordered frames without presentation times: counted from the packets.
      {"b.avi", "-c:v mpeg4 -bf 2", "AVI video, MPEG-4 part 2, 25 fps, 1.2 s", "40 x 30 pixel , about 30 frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    ASSERT_EQ(testing::RunCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=40x30:rate=25:duration=1.2 " + c.codec +
                                  " '" + path + "'"),
              0);
    TImageIO io;
    io.ReadParams(path, IEIdentifyFile(path).Format);
    ASSERT_FALSE(io.AbortFlag) << io.Failure.Text();
    const TIOParamsVals& r = io.ParamRecord();
    auto source = TIESource::Open(path);
    ASSERT_TRUE(source);
    const TPreviewFacts f = PreviewFactsOf(r, source->Count(), 1000);
    EXPECT_EQ(f.InfoLine1(), c.description);
    EXPECT_EQ(f.PictureLine1(), c.size);
  }
  // A picture read after a video keeps its own description.
  TImageIO io;
  ASSERT_EQ(testing::RunCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=40x30 -frames:v 1 '" + dir + "/p.png'"),
            0);
  io.ReadParams(dir + "/a.mp4", IEIdentifyFile(dir + "/a.mp4").Format);
  io.ReadParams(dir + "/p.png", IEIdentifyFile(dir + "/p.png").Format);
  EXPECT_EQ(PreviewFactsOf(io.ParamRecord(), 1, 1000).InfoLine1(), "Portable Network Graphics (PNG)");
}

}  // namespace
}  // namespace tavrelo
