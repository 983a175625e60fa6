// SPDX-License-Identifier: GPL-3.0-or-later
// Icons and cursors through the I/O component: saving by extension, loading
// the chosen image with its transparency, counting, and telling the two kinds
// apart by extension when their content test is one.
#include <gtest/gtest.h>

#include <filesystem>

#include "io/image_io.h"
#include "io/image_source.h"
#include "support/test_support.h"

namespace tavrelo {
namespace {

TEST(IconsThroughImageIO, SavedSizesLoadCountAndOpenAsIconsOrCursors) {
  TIEBitmap src;
  src.AllocatePixels(20, 20, ie24bgr);
  src.FillAll(200);
  TIEBitmap* a = src.AlphaPlane();
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) a->RowPointer(y)[x] = x < 10 ? 0 : 255;
  TImageIO out;
  out.AttachBitmap(&src);
  out.ParamRecord().ICO_EntrySizes[0] = {16, 16};
  out.ParamRecord().ICO_EntrySizes[1] = {32, 32};
  out.ParamRecord().ICO_EntryBits[1] = 32;
  const std::string ico = testing::TempDir() + "/two.ico";
  out.SaveToFile(ico);
  ASSERT_FALSE(out.AbortFlag) << out.Failure.Text();

  // The same file as a cursor (type 2 in the header).
  const std::string cur = testing::TempDir() + "/two.cur";
  std::filesystem::copy_file(ico, cur);
  {
    TIEFileStream s(cur, TFileMode::ReadWrite);
    s.SetPosition(2);
    s.WriteByte(2);
  }
  EXPECT_EQ(FindFileFormat(ico, true), 6);
  EXPECT_EQ(FindFileFormat(cur, true), 7);
  TImageIO counter;
  EXPECT_EQ(counter.CountICOImages(ico), 2);
  EXPECT_EQ(TIESource::Open(cur)->Count(), 2);
  EXPECT_EQ(TIESource::Open(cur)->Format(), ioCUR);

  for (const std::string& path : {ico, cur}) {
    SCOPED_TRACE(path);
    const bool cursor = path == cur;
    TIEBitmap dst;
    TImageIO in;
    in.AttachBitmap(&dst);
    in.ParamRecord().ICO_IconIndex = 1;
    in.ParamRecord().CUR_CursorIndex = 1;
    in.LoadFromFile(path);
    ASSERT_FALSE(in.AbortFlag) << in.Failure.Text();
    EXPECT_EQ(in.ParamRecord().FileFormat, cursor ? 7 : 6);
    EXPECT_EQ(dst.Width(), 32);
    ASSERT_TRUE(dst.HasAlphaPlane());
    EXPECT_EQ(dst.AlphaAt(2, 2), 0);
    EXPECT_EQ(dst.AlphaAt(30, 2), 255);

    auto seq = TIESource::Open(path);
    ASSERT_TRUE(seq->Ok()) << seq->Failure().Text();
    ASSERT_EQ(seq->Count(), 2);
    TIEBitmap frame;
    TIOParamsVals rec;
    std::atomic<bool> aborted = false;
    TProgressRec pr;
    pr.Aborting = &aborted;
    ASSERT_TRUE(seq->Read(0, frame, rec, pr, nullptr));
    EXPECT_EQ(frame.Width(), 16);
    EXPECT_EQ(rec.FileFormat, cursor ? 7 : 6);
  }
}

}  // namespace
}  // namespace tavrelo
