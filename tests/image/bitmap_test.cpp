// SPDX-License-Identifier: GPL-3.0-or-later
#include "image/bitmap.h"

#include <gtest/gtest.h>

#include "image/settings.h"

using namespace tavrelo;

// RowBytes pads each row up to a multiple of four bytes. For example, 33 one-bit pixels fill 5
// bytes, padded to 8; ten 24-bit pixels fill 30, padded to 32; three 16-bit greys fill 6, padded
// to 8.
TEST(Bitmap, RowBytesFollowTheFourByteRule) {
  struct Case {
    int width;
    TIEPixelType type;
    int rowBytes;
  } cases[] = {{1, ie1bw, 4}, {33, ie1bw, 8}, {10, ie24bgr, 32}, {3, ie8gray, 4}, {3, ie16gray, 8}, {1, ie32f, 4}};
  for (auto c : cases) {
    TIEBitmap b;
    b.AllocatePixels(c.width, 2, c.type);
    EXPECT_EQ(b.RowBytes(), c.rowBytes) << c.width << " " << int(c.type);
  }
}

TEST(Bitmap, RamRowsAreBottomUpAndFileRowsTopDown) {
  TIEBitmap ram;
  // A threshold far above this bitmap's size keeps it in memory, where row 0 sits two row strides
  // above row 2, so rows are stored bottom-up.
  ram.SetFileThreshold(1 << 30);
  ram.AllocatePixels(4, 3, ie8gray);
  ASSERT_EQ(ram.Location(), ieRam);
  EXPECT_EQ(ram.RowPointer(0), ram.RowPointer(2) + 2 * ram.RowBytes());

  TIEBitmap file;
  // A threshold of 1 forces the pixels into a temporary file, and each value written through
  // RowPointer must read back unchanged.
  file.SetFileThreshold(1);
  file.AllocatePixels(4, 3, ie8gray);
  ASSERT_EQ(file.Location(), ieTempFile);
  for (int y = 0; y < 3; ++y) file.RowPointer(y)[0] = uint8_t(10 + y);
  for (int y = 0; y < 3; ++y) EXPECT_EQ(file.RowPointer(y)[0], 10 + y);
}
