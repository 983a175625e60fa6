// SPDX-License-Identifier: GPL-3.0-or-later
// BMP, JPEG and PNG through the I/O component: dispatch by extension and by
// content, and what the component adds around the codecs (alpha plane, markers).
#include <gtest/gtest.h>

#include <cstdio>

#include "image/settings.h"
#include "io/image_io.h"
#include "support/test_support.h"

namespace tavrelo {
namespace {

// Fills a 24-bit picture so that neighbouring pixels differ: the first byte is x*8, the second y*8
// and the third 40 + (x+y)*4. For 24 x 16 the largest values are 184, 120 and 192, so no channel
// wraps past 255.
void Paint(TIEBitmap& bmp, int w, int h) {
  bmp.AllocatePixels(w, h, ie24bgr);
  for (int y = 0; y < h; ++y) {
    uint8_t* r = bmp.RowPointer(y);
    for (int x = 0; x < w; ++x) {
      r[3 * x] = uint8_t(x * 8);
      r[3 * x + 1] = uint8_t(y * 8);
      r[3 * x + 2] = uint8_t(40 + (x + y) * 4);
    }
  }
}

// Returns the largest difference in r, g or b over all pixels. A size mismatch returns 999, which
// is above every tolerance used here.
int MaxChannelDiff(TIEBitmap& a, TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return 999;
  int worst = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x) {
      const TIEColorTriple p = a.PixelColor(x, y), q = b.PixelColor(x, y);
      worst = std::max({worst, std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)});
    }
  return worst;
}

TEST(FormatsThroughImageIO, SaveAndLoadByExtension) {
  struct Case {
    const char* name;
    int format;
    int tolerance;
  };
  // BMP and PNG must come back exact, while JPEG at quality 95 may differ by up to 12 per channel.
  // "pic.PNG" checks that an upper-case extension still picks the PNG writer and reader.
  const Case cases[] = {{"pic.bmp", 5, 0}, {"pic.PNG", 8, 0}, {"pic.jpg", 3, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap src, dst;
    Paint(src, 24, 16);
    TImageIO out;
    out.AttachBitmap(&src);
    out.ParamRecord().JPEG_QualityLevel = 95;
    const std::string path = testing::TempDir() + "/" + c.name;
    out.SaveToFile(path);
    ASSERT_FALSE(out.AbortFlag);

    TImageIO in;
    in.AttachBitmap(&dst);
    in.LoadFromFile(path);
    ASSERT_FALSE(in.AbortFlag);
    EXPECT_EQ(in.ParamRecord().FileFormat, c.format);
    EXPECT_LE(MaxChannelDiff(src, dst), c.tolerance);

    // The same bytes found by content.
    TIEFileStream stream(path, TFileMode::Read);
    // Content detection on the saved bytes must agree with the format chosen by extension.
    EXPECT_EQ(FindStreamFormat(stream), c.format);
  }
}

// Alpha is x*25, so column 4 holds 100 and column 0 holds 0. Both values must survive the trip
// through the PNG alpha channel into the loaded alpha plane.
TEST(FormatsThroughImageIO, PngAlphaBecomesAlphaPlaneAndBack) {
  TIEBitmap src, dst;
  Paint(src, 10, 10);
  TIEBitmap* alpha = src.AlphaPlane();
  ASSERT_NE(alpha, nullptr);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) alpha->RowPointer(y)[x] = uint8_t(x * 25);
  TImageIO out;
  out.AttachBitmap(&src);
  const std::string path = testing::TempDir() + "/alpha.png";
  out.SaveToFile(path);
  ASSERT_FALSE(out.AbortFlag);
  TImageIO in;
  in.AttachBitmap(&dst);
  in.LoadFromFile(path);
  ASSERT_FALSE(in.AbortFlag);
  ASSERT_TRUE(dst.HasAlphaPlane());
  EXPECT_EQ(dst.AlphaAt(4, 7), 100);
  EXPECT_EQ(dst.AlphaAt(0, 0), 0);
}

// Each file starts with a valid signature but ends before its header is complete. Every reader
// must end with AbortFlag set instead of reading past the end.
TEST(FormatsThroughImageIO, BrokenFilesEndWithAbortFlag) {
  const std::string dir = testing::TempDir();
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
      {"short.bmp", {'B', 'M', 1, 2}},
      {"short.png", {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0}},
      {"short.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0, 16}},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    WriteWholeFile(dir + "/" + name, bytes.data(), bytes.size());
    TIEBitmap dst;
    TImageIO in;
    in.AttachBitmap(&dst);
    in.LoadFromFile(dir + "/" + name);
    EXPECT_TRUE(in.AbortFlag);
  }
}

// A portable-map name chooses the kind whatever the record says: the record
// of a colour source written as ".pgm" gives a grey map, a 1-bit picture as
// ".ppm" a colour one; ".pxm" keeps the record's choice.
TEST(FormatsThroughImageIO, PortableMapNameChoosesTheKind) {
  struct Case {
    const char* name;
    bool oneBit;
    const char* magic;
  } cases[] = {{"a.pgm", false, "P5"}, {"a.pbm", false, "P4"}, {"a.ppm", true, "P6"}, {"a.pxm", false, "P6"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap src;
    Paint(src, 9, 5);
    if (c.oneBit) src.SetPixelType(ie1bw);
    TImageIO out;
    out.AttachBitmap(&src);
    // Every case asks the record for 8-bit, 3-sample colour, so only the extension can explain the
    // P5 and P4 results.
    out.ParamRecord().BitsPerSample = 8;
    out.ParamRecord().SamplesPerPixel = 3;
    const std::string path = testing::TempDir() + "/" + c.name;
    out.SaveToFile(path);
    ASSERT_FALSE(out.AbortFlag);
    char head[2] = {};
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_TRUE(f);
    EXPECT_EQ(std::fread(head, 1, 2, f), 2u);
    std::fclose(f);
    EXPECT_EQ(std::string(head, 2), c.magic);
  }
}

}  // namespace
}  // namespace tavrelo
