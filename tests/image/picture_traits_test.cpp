// SPDX-License-Identifier: GPL-3.0-or-later
// What the save path reads off a picture: colours (of the pixels that show),
// grey, black and white, and what kind of transparency.
#include <gtest/gtest.h>

#include <cstring>

#include "image/picture_traits.h"

namespace tavrelo {
namespace {

TEST(PictureTraits, ColoursGreyBlackWhiteAndAlpha) {
  // 20 x 20 of 400 distinct colours; grey levels; black and white; and alpha
  // planes that hide colours, cut pixels out, or show them partly.
  TIEBitmap many;
  many.AllocatePixels(20, 20, ie24bgr);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) {
      uint8_t* p = many.RowPointer(y) + 3 * x;
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      p[2] = 7;
    }
  TIEPictureTraits t = IEPictureTraitsOf(many);
  EXPECT_EQ(t.Colours, TIEPictureTraits::kMoreColours);
  EXPECT_FALSE(t.Grey);
  EXPECT_EQ(t.Alpha, TIEAlphaKind::None);

  // Hiding all but the first row leaves 20 colours that show; alpha 0 and 255 only.
  TIEBitmap* a = many.AlphaPlane();
  for (int y = 1; y < 20; ++y) std::memset(a->RowPointer(y), 0, 20);
  t = IEPictureTraitsOf(many);
  EXPECT_EQ(t.Colours, 20);
  EXPECT_EQ(t.Alpha, TIEAlphaKind::Binary);
  a->RowPointer(0)[3] = 90;
  EXPECT_EQ(IEPictureTraitsOf(many).Alpha, TIEAlphaKind::Partial);
  // An alpha plane where everything shows is none.
  a->FillAll(255);
  EXPECT_EQ(IEPictureTraitsOf(many).Alpha, TIEAlphaKind::None);

  TIEBitmap grey;
  grey.AllocatePixels(16, 1, ie24bgr);
  for (int x = 0; x < 16; ++x) std::memset(grey.RowPointer(0) + 3 * x, x * 17, 3);
  t = IEPictureTraitsOf(grey);
  EXPECT_TRUE(t.Grey);
  EXPECT_FALSE(t.BlackWhite);
  EXPECT_EQ(t.Colours, 16);
  EXPECT_TRUE(t.FitsPalette(4));
  EXPECT_FALSE(t.FitsPalette(3));

  TIEBitmap bw;
  bw.AllocatePixels(10, 3, ie1bw);
  bw.RowPointer(1)[0] = 0xF0;
  t = IEPictureTraitsOf(bw);
  EXPECT_TRUE(t.BlackWhite);
  EXPECT_EQ(t.Colours, 2);
  // Two colours that are not black and white are no bilevel picture.
  TIEBitmap two;
  two.AllocatePixels(2, 1, ie24bgr);
  std::memset(two.RowPointer(0), 255, 3);
  std::memset(two.RowPointer(0) + 3, 40, 3);
  t = IEPictureTraitsOf(two);
  EXPECT_TRUE(t.Grey);
  EXPECT_FALSE(t.BlackWhite);
}

}  // namespace
}  // namespace tavrelo
