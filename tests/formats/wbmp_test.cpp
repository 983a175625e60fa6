// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/wbmp.h"

#include <gtest/gtest.h>

#include <cstring>

#include "formats/codec_run.h"
#include "image/settings.h"

namespace tavrelo {
namespace {

using namespace testing;

// A picture 130 pixels wide: the width takes two bytes (0x81 0x02).
TEST(WbmpRead, WideHeaderAndBits) {
  // Header: type 0, fixed header 0, width 0x81 0x02 (the set top bit of 0x81 means another byte
  // follows, so 1 * 128 + 2 = 130), height 2. Each row takes 17 bytes, since 130 bits round up to
  // 136.
  std::vector<uint8_t> f = {0, 0, 0x81, 0x02, 2};
  // Row 0 is 0x80 repeated, so only its first pixel of each byte is set. Row 1 is 0x0F, so pixels
  // 0 to 3 are clear and 4 to 7 are set. The closing 0xFF sets pixels 128 and 129.
  for (int y = 0; y < 2; ++y)
    for (int i = 0; i < 17; ++i) f.push_back(i == 16 ? 0xFF : uint8_t(y ? 0x0F : 0x80));
  auto d = DecodeWith(WBMPFormat(), f);
  ASSERT_TRUE(d->Ok()) << d->failure.Text();
  ASSERT_EQ(d->bmp.Width(), 130);
  ASSERT_EQ(d->bmp.Height(), 2);
  EXPECT_EQ(d->bmp.PixelType(), ie1bw);
  // A set bit reads as white and a clear bit as black.
  EXPECT_EQ(d->bmp.PixelColor(0, 0), CreateRGB(255, 255, 255));
  EXPECT_EQ(d->bmp.PixelColor(1, 0), CreateRGB(0, 0, 0));
  EXPECT_EQ(d->bmp.PixelColor(3, 1), CreateRGB(0, 0, 0));
  EXPECT_EQ(d->bmp.PixelColor(4, 1), CreateRGB(255, 255, 255));
  EXPECT_EQ(d->bmp.PixelColor(129, 1), CreateRGB(255, 255, 255));
  EXPECT_EQ(d->params.BitsPerSample, 1);
  EXPECT_EQ(d->params.SamplesPerPixel, 1);
  EXPECT_EQ(d->params.ResolutionX(), DefaultResolutionX);
  EXPECT_EQ(d->percents.back(), 100);
  // With the third argument true, only the parameters are read and no pixels are allocated.
  auto info = DecodeWith(WBMPFormat(), f, true);
  EXPECT_TRUE(info->Ok());
  EXPECT_EQ(info->params.PixelWidth, 130);
  EXPECT_FALSE(info->bmp.HasPixels());
}

TEST(WbmpRead, BadFilesFailWithAReason) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    TIEFailure reason;
  };
  const std::vector<Case> cases = {
      {"type 1", {1, 0, 8, 1, 0xFF}, TIEFailure::BadHeader},
      {"extension headers", {0, 0x80, 8, 1, 0xFF}, TIEFailure::BadHeader},
      {"header cut in the width", {0, 0, 0x81}, TIEFailure::Truncated},
      {"width of five bytes", {0, 0, 0x81, 0x81, 0x81, 0x81, 0x01, 1, 0}, TIEFailure::BadHeader},
      {"width 0", {0, 0, 0, 1}, TIEFailure::BadHeader},
      {"huge from a few bytes", {0, 0, 0xFF, 0x7F, 0xFF, 0x7F, 0, 0, 0}, TIEFailure::Truncated},
      {"cut in the second row", {0, 0, 9, 2, 0xFF, 0x80, 0xFF}, TIEFailure::Truncated},
  };
  for (const Case& c : cases) {
    auto d = DecodeWith(WBMPFormat(), c.data);
    EXPECT_TRUE(d->aborted) << c.what;
    EXPECT_EQ(d->failure.Reason, c.reason) << c.what << ": " << d->failure.Text();
  }
  // The rows before the cut are kept.
  auto partial = DecodeWith(WBMPFormat(), cases.back().data);
  // Pixel 8 of row 0 is the top bit of that row's second byte, 0x80.
  EXPECT_EQ(partial->bmp.PixelColor(8, 0), CreateRGB(255, 255, 255));
}

// Files ImageMagick writes read as it reads them, and ours read back in it:
// a 1-bit picture, a picture wider than 127 pixels, and one wider than 255.
TEST(WbmpConformance, ImageMagickReadsWhatWeWriteAndBack) {
  const std::string dir = TempDir();
  const std::string src = CorpusDir() + "/pillow/hopper.bmp";
  const std::string theirs = dir + "/m.wbmp";
  // The ! makes ImageMagick resize to exactly 200x90, ignoring the aspect ratio.
  ASSERT_EQ(RunCommand("convert '" + src + "' -resize 200x90! '" + theirs + "'"), 0);
  auto d = DecodeFileWith(WBMPFormat(), theirs);
  ASSERT_TRUE(d->Ok()) << d->failure.Text();
  ASSERT_EQ(d->bmp.Width(), 200);
  RgbaImage mg;
  ASSERT_TRUE(MagickDecode(theirs, 200, 90, mg));
  EXPECT_EQ(MaxDiff(d->Rgba(), mg, false), 0);

  // Written back as it came, and a 24-bit picture of 400 x 100 whole: its
  // sizes are multi-byte numbers (400 = 0x83 0x10).
  TIOParamsVals params;
  auto same = EncodeWith(WBMPFormat(), d->bmp, params);
  // Re-encoding the decoded bitmap must reproduce ImageMagick's file byte for byte.
  EXPECT_EQ(same, ReadWholeFile(theirs));
  TIEBitmap big;
  big.AllocatePixels(400, 100, ie24bgr);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 400; ++x) std::memset(big.RowPointer(y) + 3 * x, (x / 3 + y) % 2 ? 255 : 0, 3);
  auto whole = EncodeWith(WBMPFormat(), big, params);
  ASSERT_GE(whole.size(), 6u);
  // 400 = 3 * 128 + 16 gives 0x83 0x10, and the height 100 fits in one byte.
  EXPECT_EQ(std::vector<uint8_t>(whole.begin(), whole.begin() + 5), (std::vector<uint8_t>{0, 0, 0x83, 0x10, 100}));
  // Encoding leaves the caller's 24-bit bitmap unconverted.
  EXPECT_EQ(big.PixelType(), ie24bgr);
  const std::string ours = dir + "/whole.wbmp";
  SaveBytes(ours, whole);
  auto back = DecodeWith(WBMPFormat(), whole);
  ASSERT_TRUE(back->Ok()) << back->failure.Text();
  EXPECT_EQ(MaxDiff(back->Rgba(), Opaque(big), false), 0);
  ASSERT_TRUE(MagickDecode(ours, 400, 100, mg));
  EXPECT_EQ(MaxDiff(back->Rgba(), mg, false), 0);
}

}  // namespace
}  // namespace tavrelo
