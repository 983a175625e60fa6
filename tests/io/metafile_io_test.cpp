// SPDX-License-Identifier: GPL-3.0-or-later
// Metafiles through the I/O component: by extension and as LoadMetafile with a
// size, the component's background under the drawing, the alpha plane and the
// fields the load sets.
#include <gtest/gtest.h>

#include "formats/metafile_writer.h"
#include "image/settings.h"
#include "io/image_io.h"
#include "support/test_support.h"

namespace tavrelo {
namespace {

using namespace testing;

std::string WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = TempDir() + "/" + name;
  WriteWholeFile(path, bytes.data(), bytes.size());
  return path;
}

TEST(MetafilesThroughImageIO, LoadByExtensionAndWithASize) {
  WmfWriter w(0, 0, 40, 20, 96);
  w.Brush(Rgb(255, 0, 0)).Pen(5, 0, 0).Box(0x041B, 0, 0, 20, 20);
  EmfWriter e(48, 24);
  e.Brush(1, 0, Rgb(255, 0, 0)).NullPen().R(43, {0, 0, 24, 24});
  const std::string wmf = WriteFile("pic.wmf", w.Bytes()), emf = WriteFile("pic.EMF", e.Bytes());

  struct Case {
    std::string path;
    int format, width, height;
  };
  for (const Case& c : {Case{wmf, 9, 40, 20}, Case{emf, 10, 48, 24}}) {
    SCOPED_TRACE(c.path);
    TImageIO io;
    io.SetBackground(0x00FF00);  // green, as a TColor
    io.ParamRecord().SetFilePalette(std::vector<TIEColorTriple>(4).data(), 4);
    io.LoadFromFile(c.path);
    ASSERT_FALSE(io.AbortFlag) << io.Failure.Text();
    TIEBitmap& b = *io.TargetBitmap();
    const TIOParamsVals& p = io.ParamRecord();
    EXPECT_EQ(p.FileFormat, c.format);
    EXPECT_EQ(p.FileName, c.path);
    EXPECT_EQ(b.Width(), c.width);
    EXPECT_EQ(b.Height(), c.height);
    EXPECT_EQ(p.PixelWidth, c.width);
    EXPECT_EQ(p.SamplesPerPixel, 3);
    EXPECT_EQ(p.ResolutionX(), DefaultResolutionX);
    EXPECT_EQ(p.FilePaletteCount, 0);
    EXPECT_EQ(b.PixelColor(5, 5), CreateRGB(255, 0, 0));
    EXPECT_EQ(b.PixelColor(c.width - 2, 5), CreateRGB(0, 255, 0));
    ASSERT_TRUE(b.HasAlphaPlane());
    EXPECT_EQ(b.AlphaAt(5, 5), 255);
    EXPECT_EQ(b.AlphaAt(c.width - 2, 5), 0);
  }
  // A given width keeps the proportions; no transparency leaves no alpha plane.
  TImageIO io;
  io.LoadMetafile(emf, 96, false, -1);
  ASSERT_FALSE(io.AbortFlag);
  EXPECT_EQ(io.TargetBitmap()->Width(), 96);
  EXPECT_EQ(io.TargetBitmap()->Height(), 48);
  EXPECT_FALSE(io.TargetBitmap()->HasAlphaPlane());
  EXPECT_EQ(io.ParamRecord().FileFormat, 10);
  // Not a metafile: the flag is set and the format is 0.
  const std::string bad = WriteFile("bad.wmf", {1, 2, 3, 4, 5, 6, 7, 8});
  io.LoadFromFile(bad);
  EXPECT_TRUE(io.AbortFlag);
  EXPECT_EQ(io.ParamRecord().FileFormat, 0);
  EXPECT_EQ(io.Failure.Reason, TIEFailure::BadHeader);
}

}  // namespace
}  // namespace tavrelo
