// SPDX-License-Identifier: GPL-3.0-or-later
#include "mview/frame_strip.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrelo {
namespace {

int WidthOf(TFrameStrip& s, int i) { return s.PixelsShown(i) ? s.PixelsShown(i)->Width() : -1; }

void Give(TFrameStrip& s, int i, int width) {
  TIEBitmap b;
  ASSERT_TRUE(b.AllocatePixels(width, 2, ie24bgr));
  ASSERT_TRUE(s.SetPixels(i, b, width, 2));
}

// The model works without any view: entries keep their serial and pixels across
// moves and through being taken out and put back, and a loan goes back to the
// entry it was lent from even when the strip changes meanwhile.
TEST(FrameStripTest, EntriesKeepTheirPixelsAndSerialsWithoutAView) {
  TFrameStrip s;
  for (int k = 0; k < 3; ++k) {
    s.Insert(k, s.NewEntry(clBtnFace, TIEFont{}, nullptr));
    Give(s, k, 10 + k);
  }
  const uint64_t first = s.At(0)->serial;
  EXPECT_EQ(s.Move(0, 5), 2);  // past the end: to the end
  EXPECT_EQ(s.IndexOfSerial(first), 2);
  EXPECT_EQ(WidthOf(s, 2), 10);

  auto taken = s.Detach(1, true);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(s.Count(), 2);
  EXPECT_EQ(s.Insert(0, std::move(taken)), 0);
  s.PutBack();
  EXPECT_EQ(WidthOf(s, 0), 12);

  TIEBitmap* loan = s.Lend(2);
  ASSERT_NE(loan, nullptr);
  ASSERT_TRUE(loan->AllocatePixels(40, 2, ie24bgr));
  s.Insert(0, s.NewEntry(clBtnFace, TIEFont{}, nullptr));  // the lent entry moves to 3
  EXPECT_EQ(s.LoanIndex(), -1);
  EXPECT_EQ(WidthOf(s, 3), 40);
  EXPECT_EQ(s.IndexOfSerial(first), 3);

  s.Clear();
  EXPECT_EQ(s.Count(), 0);
  EXPECT_EQ(s.Current(), -1);
}

}  // namespace
}  // namespace tavrelo
