// SPDX-License-Identifier: GPL-3.0-or-later
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/settings.h"
#include "support/test_support.h"

namespace tavrelo {
// Reads the backing file's name through the bitmap's fileBuffer_ member, so a test can open that
// file itself and check the bytes the bitmap wrote.
class TIEBitmapTestAccess {
 public:
  static std::string FileName(TIEBitmap& b) { return b.fileBuffer_->FileName(); }
};
}  // namespace tavrelo

using namespace tavrelo;

namespace {

// 2^40 bytes, far above any bitmap these tests allocate, so a bitmap given this threshold stays in
// memory.
constexpr int64_t kHuge = int64_t(1) << 40;

// A bitmap at a chosen storage: ieRam by a huge threshold, ieTempFile by a tiny one.
void Make(TIEBitmap& b, TIEBitmapLocation loc, int w, int h, TIEPixelType t) {
  // ieTBitmap can only be reached through the hint. For the other two, the threshold decides:
  // pixel data at or above the threshold goes to a temp file. A threshold of 1 therefore sends any
  // non-empty bitmap to a file.
  if (loc == ieTBitmap) b.SetLocationHint(ieTBitmap);
  else b.SetFileThreshold(loc == ieRam ? kHuge : 1);
  b.AllocatePixels(w, h, t);
}

// Bits are packed most-significant first. Pixel x sits in byte x>>3 under mask 0x80>>(x&7); for
// example, x=10 is byte 1, mask 0x20.
void SetBit(uint8_t* row, int x, bool v) {
  if (v) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
  else row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
}
// Reads with the same ordering as SetBit, shifting the byte right by 7-(x&7).
bool GetBit(const uint8_t* row, int x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

// Pixel x of row 0 as one number: bytes, words, packed colour value, or float.
double RawPixel(TIEBitmap& b, int x) {
  const uint8_t* r = b.RowPointer(0);
  switch (b.PixelType()) {
    case ie1bw: return GetBit(r, x);
    case ie8pal:
    case ie8gray: return r[x];
    // 16-bit samples are little-endian. The bytes 0xCD, 0xAB read as 0xABCD.
    case ie16gray: return r[2 * x] | (r[2 * x + 1] << 8);
    // The three bytes are stored B, G, R. Bytes 50, 100, 200 pack to 0x3264C8, the value expected
    // below for RGB(200, 100, 50).
    case ie24bgr: return TripleToColor({r[3 * x], r[3 * x + 1], r[3 * x + 2]});
    case ie32f: {
      // memcpy reads the float without relying on the row's alignment.
      float f;
      std::memcpy(&f, r + 4 * x, 4);
      return f;
    }
    default: return -1;
  }
}

// Counts only regular files, so subfolders of dir are never counted.
int CountFiles(const std::string& dir) {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

// Swaps the process-wide temp folder for one scope. The destructor restores it even when an ASSERT
// returns early from the test.
class TempDirScope {
 public:
  explicit TempDirScope(const std::string& dir) : old_(TempDirectory()) { SetTempDirectory(dir); }
  ~TempDirScope() { SetTempDirectory(old_); }

 private:
  std::string old_;
};

}  // namespace

// Each threshold is one byte below, equal to, or one byte above the data size. The result does not
// depend on the earlier hint: size < threshold gives ieRam, and size >= threshold gives
// ieTempFile. A bitmap with no pixels reports ieTempFile.
TEST(BitmapStorage, ThresholdPicksTheLocation) {
  const int64_t size = int64_t(IERowBytes(10, 24)) * 10;  // 320 bytes
  struct Case {
    TIEBitmapLocation before;
    int64_t threshold;
    TIEBitmapLocation after;
  } cases[] = {{ieTempFile, size + 1, ieRam}, {ieTempFile, size, ieTempFile}, {ieTempFile, size - 1, ieTempFile},
               {ieRam, size - 1, ieTempFile}, {ieRam, size, ieRam},           {ieRam, size + 1, ieRam}};
  for (auto c : cases) {
    TIEBitmap b;
    EXPECT_EQ(b.Location(), ieTempFile);
    b.SetLocationHint(c.before);
    b.SetFileThreshold(c.threshold);
    b.AllocatePixels(10, 10, ie24bgr);
    EXPECT_EQ(b.Location(), c.after) << int(c.before) << " " << c.threshold;
  }
}

TEST(BitmapStorage, ProcessThresholdAndTempFolder) {
  // A new bitmap takes GlobalFileThreshold as its threshold; a global of 0 makes it use some
  // positive default. The saved value is put back so that later tests see the process default.
  const int64_t saved = GlobalFileThreshold;
  GlobalFileThreshold = 12345;
  TIEBitmap a;
  EXPECT_EQ(a.FileThreshold(), 12345);
  GlobalFileThreshold = 0;
  TIEBitmap b;
  EXPECT_GT(b.FileThreshold(), 0);
  GlobalFileThreshold = saved;

  // A missing folder is created with its ancestors; the file lives only while the
  // pixels do, and its rows are stored top-down.
  const std::string dir = tavrelo::testing::TempDir() + "/deep/er";
  // Neither "deep" nor "er" exists yet when this folder is set.
  TempDirScope scope(dir);
  TIEBitmap f;
  Make(f, ieTempFile, 5, 3, ie8gray);
  ASSERT_EQ(f.Location(), ieTempFile);
  EXPECT_EQ(CountFiles(dir), 1);
  // The file stores 8 bytes per row for a 5-pixel ie8gray row, so 3 rows take 24 bytes.
  for (int y = 0; y < 3; ++y) std::memset(f.RowPointer(y), 'a' + y, 8);
  // pread bypasses the bitmap. Without this step the 'c' row might not have reached the file yet.
  f.RowPointer(0);  // unmaps (writes back) row 2
  std::vector<char> bytes(24);
  int fd = ::open(TIEBitmapTestAccess::FileName(f).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pread(fd, bytes.data(), 24, 0), 24);
  ::close(fd);
  // Row 0 is at offset 0, so the file holds rows top-down.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "aaaaaaaabbbbbbbbcccccccc");
  // Releasing deletes the file and resets the width and row size to 0.
  f.ReleasePixels();
  EXPECT_EQ(CountFiles(dir), 0);
  EXPECT_EQ(f.Width(), 0);
  EXPECT_EQ(f.RowBytes(), 0);
}

TEST(BitmapStorage, DirectoryErrors) {
  try {
    // An empty path is rejected with IEError and this exact message.
    ForceDirectories("");
    FAIL() << "no error";
  } catch (const IEError& e) {
    EXPECT_STREQ(e.what(), "Cannot Create Directory");
  }
  // A folder under a regular file cannot be made; allocation then falls back to memory.
  const std::string file = tavrelo::testing::TempDir() + "/plain";
  {
    // A regular file named "plain" makes any directory path below it impossible to create.
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
  }
  EXPECT_THROW(ForceDirectories(file + "/sub"), IEError);
  TempDirScope scope(file + "/sub");
  TIEBitmap b;
  // The threshold of 1 asks for a temp file. Because the folder cannot be created, the bitmap
  // lands in ieRam with pixels allocated instead of failing.
  Make(b, ieTempFile, 4, 4, ie24bgr);
  EXPECT_EQ(b.Location(), ieRam);
  EXPECT_TRUE(b.HasPixels());
}

TEST(BitmapStorage, PlatformLocationRules) {
  TIEBitmap g;
  // ie16gray is stored as ie8gray in ieTBitmap storage. Five 8-bit pixels give a row of 8 bytes.
  Make(g, ieTBitmap, 5, 2, ie16gray);
  EXPECT_EQ(g.PixelType(), ie8gray);
  EXPECT_EQ(g.BitsPerPixel(), 8);
  EXPECT_EQ(g.RowBytes(), 8);

  TIEBitmap f;
  f.SetLocationHint(ieTBitmap);
  try {
    f.AllocatePixels(3, 3, ie32f);
    FAIL() << "no error";
  } catch (const IEError& e) {
    EXPECT_STREQ(e.what(), "ie32f pixel format not allowed when Location=ieTBitmap");
  }
  EXPECT_EQ(f.Width(), 3);
  EXPECT_EQ(f.PixelType(), ie32f);

  // Moving float pixels there is refused without losing them.
  TIEBitmap m;
  // FillAll(0.25) is exact in float, so the equality check after the refused move is reliable.
  Make(m, ieRam, 2, 2, ie32f);
  m.FillAll(0.25);
  EXPECT_THROW(m.ChangeLocation(ieTBitmap), IEError);
  EXPECT_EQ(m.Location(), ieRam);
  EXPECT_EQ(RawPixel(m, 1), 0.25);
}

TEST(BitmapStorage, ChangeLocationKeepsEverything) {
  TIEBitmap b;
  Make(b, ieRam, 7, 5, ie8pal);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) b.RowPointer(y)[x] = uint8_t(y * 7 + x);
  b.SetPaletteEntry(9, CreateRGB(1, 2, 3));
  b.AlphaPlane()->RowPointer(4)[6] = 77;
  // The image size itself keeps whichever location it is moved to.
  b.SetFileThreshold(int64_t(b.RowBytes()) * 5);
  // Together with the starting ieRam, the sequence covers every move between the three storages at
  // least once.
  for (TIEBitmapLocation loc : {ieTempFile, ieTBitmap, ieRam, ieTBitmap, ieTempFile}) {
    b.ChangeLocation(loc);
    ASSERT_EQ(b.Location(), loc);
    ASSERT_EQ(b.PixelType(), ie8pal);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x) ASSERT_EQ(b.RowPointer(y)[x], y * 7 + x) << int(loc);
    EXPECT_EQ(b.PaletteEntry(9), CreateRGB(1, 2, 3));
    EXPECT_EQ(b.AlphaAt(6, 4), 77);
  }
  TIEPlatformBitmap* pb = b.PlatformBitmap();
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(pb->Palette[9], CreateRGB(1, 2, 3));

  TIEBitmap w;
  Make(w, ieRam, 3, 1, ie16gray);
  uint8_t* r = w.RowPointer(0);
  // The words are 0x1234 and 0xABFF. Moving to ieTBitmap keeps each word's high byte, giving 0x12
  // and 0xAB.
  r[0] = 0x34, r[1] = 0x12, r[2] = 0xFF, r[3] = 0xAB;
  w.ChangeLocation(ieTBitmap);
  EXPECT_EQ(w.PixelType(), ie8gray);
  EXPECT_EQ(w.RowPointer(0)[0], 0x12);
  EXPECT_EQ(w.RowPointer(0)[1], 0xAB);
}

// FillAll truncates the value to the pixel type, so 254.9 becomes 254. UniformMax is set only when
// the fill equals the type's maximum: 1, 255, 65535, 0xFFFFFF or 1.0.
TEST(BitmapOps, FillAllSetsUniformMax) {
  struct Case {
    TIEPixelType type;
    double value;
    double raw;
    bool uniform;
  } cases[] = {{ie1bw, 1, 1, true},
               {ie1bw, 0, 0, false},
               {ie8gray, 255, 255, true},
               {ie8gray, 254.9, 254, false},
               {ie16gray, 65535, 65535, true},
               {ie16gray, 300, 300, false},
               {ie24bgr, 0xFFFFFF, 0xFFFFFF, true},
               {ie24bgr, 0x0000FF, 0x0000FF, false},
               {ie32f, 1.0, 1.0, true},
               {ie32f, 0.5, 0.5, false}};
  for (auto c : cases) {
    TIEBitmap b;
    Make(b, ieRam, 9, 2, c.type);
    b.FillAll(c.value);
    EXPECT_EQ(RawPixel(b, 8), c.raw) << int(c.type) << " " << c.value;
    EXPECT_EQ(b.UniformMax, c.uniform) << int(c.type) << " " << c.value;
    // Allocating again clears UniformMax, whatever the previous fill was.
    b.AllocatePixels(9, 2, c.type);
    EXPECT_FALSE(b.UniformMax);
  }
  TIEBitmap img;
  Make(img, ieRam, 4, 4, ie24bgr);
  // The alpha plane is created on first request, already uniformly 255. It has no alpha plane of
  // its own.
  TIEBitmap* alpha = img.AlphaPlane();
  ASSERT_NE(alpha, nullptr);
  EXPECT_TRUE(alpha->IsAlphaPlane());
  EXPECT_TRUE(alpha->UniformMax);
  EXPECT_EQ(alpha->AlphaPlane(), nullptr);
  alpha->FillAll(254);
  EXPECT_FALSE(alpha->UniformMax);
  alpha->FillAll(255);
  EXPECT_TRUE(alpha->UniformMax);
}

TEST(BitmapOps, FillAreaClipsAndTruncates) {
  TIEBitmap b;
  Make(b, ieTempFile, 6, 4, ie32f);
  b.FillAll(0);
  // The corners are inclusive and clipped. This area becomes columns 0..1 of rows 2..3, and row 0
  // is left alone.
  b.FillArea(-3, 2, 1, 9, 0.9);  // truncated to 0
  // Clips to columns 4..5 of row 0. 2.7 truncates to 2.0, so pixel 5 changes and pixel 3 stays 0.
  b.FillArea(4, -1, 10, 0, 2.7);
  EXPECT_EQ(RawPixel(b, 5), 2.0);
  EXPECT_EQ(RawPixel(b, 3), 0.0);
  TIEBitmap bw;
  Make(bw, ieRam, 20, 1, ie1bw);
  bw.FillAll(0);
  // The fill is nonzero, so bits 3..12 inclusive are set; -1 still sets them.
  bw.FillArea(3, 0, 12, 0, -1);
  for (int x = 0; x < 20; ++x) EXPECT_EQ(RawPixel(bw, x), x >= 3 && x <= 12) << x;
}

TEST(BitmapConvert, EveryPairOfTypes) {
  // Source pixel 0 and the expected target pixel 0 for every conversion.
  struct Src {
    TIEPixelType type;
    std::function<void(TIEBitmap&)> fill;
  };
  auto colour = [](TIEBitmap& b) {
    uint8_t* r = b.RowPointer(0);
    r[0] = 50, r[1] = 100, r[2] = 200;  // B, G, R
  };
  const Src sources[] = {
      {ie1bw, [](TIEBitmap& b) { b.RowPointer(0)[0] = 0x80; }},
      {ie8pal,
       [](TIEBitmap& b) {
         b.SetPaletteEntry(5, CreateRGB(200, 100, 50));
         b.RowPointer(0)[0] = 5;
       }},
      {ie8gray, [](TIEBitmap& b) { b.RowPointer(0)[0] = 200; }},
      {ie16gray, [](TIEBitmap& b) { b.RowPointer(0)[0] = 0xCD, b.RowPointer(0)[1] = 0xAB; }},
      {ie24bgr, colour},
      {ie32f,
       [](TIEBitmap& b) {
         float f = 0.5f;
         std::memcpy(b.RowPointer(0), &f, 4);
       }},
  };
  // Rec. 709 luminance of R=200, G=100, B=50 is about 117.65, or about 0.461 after dividing by
  // 255. The 8-bit targets get it truncated to 117.
  const double greyF = (200 * 0.2126 + 100 * 0.7152 + 50 * 0.0722) / 255;
  struct Case {
    TIEPixelType from, to;
    double raw;
  } cases[] = {
      {ie1bw, ie8pal, 1},
      {ie1bw, ie8gray, 255},
      {ie1bw, ie16gray, 65535},
      {ie1bw, ie24bgr, 0xFFFFFF},
      {ie1bw, ie32f, 1.0},
      {ie8pal, ie8gray, 117},
      {ie8pal, ie16gray, 30067},
      {ie8pal, ie24bgr, 0x3264C8},
      {ie8pal, ie32f, float(greyF)},
      {ie8gray, ie8pal, 200},
      {ie8gray, ie16gray, 51200},
      {ie8gray, ie24bgr, 0xC8C8C8},
      {ie8gray, ie32f, float(200 / 255.0)},
      {ie16gray, ie8pal, 0xAB},
      {ie16gray, ie8gray, 0xAB},
      {ie16gray, ie24bgr, 0xABABAB},
      {ie16gray, ie32f, float(0xABCD / 65535.0)},
      {ie24bgr, ie8gray, 117},
      {ie24bgr, ie16gray, 30067},
      {ie24bgr, ie32f, float(greyF)},
      {ie32f, ie8pal, 127},
      {ie32f, ie8gray, 127},
      {ie32f, ie16gray, 32767},
      {ie32f, ie24bgr, 0x7F7F7F},
  };
  for (TIEBitmapLocation loc : {ieRam, ieTempFile}) {
    for (auto c : cases) {
      TIEBitmap b;
      Make(b, loc, 3, 2, c.from);
      // Zeroing first makes every byte not written by the source fill, including row padding, a
      // known 0.
      for (int y = 0; y < 2; ++y) std::memset(b.RowPointer(y), 0, size_t(b.RowBytes()));
      for (auto& s : sources)
        if (s.type == c.from) s.fill(b);
      // Alpha is filled before the conversion and read after it, which checks that conversion
      // carries the alpha plane along.
      b.AlphaPlane()->FillAll(9);
      b.SetPixelType(c.to);
      ASSERT_EQ(b.PixelType(), c.to);
      EXPECT_EQ(RawPixel(b, 0), c.raw) << int(c.from) << "->" << int(c.to) << " at " << int(loc);
      EXPECT_EQ(b.AlphaAt(2, 1), 9);
      // Gray sources become an identity palette, where entry v is (v, v, v). A 1bw source instead
      // gets black at 0 and white at 1.
      if (c.to == ie8pal) {
        const uint8_t v = uint8_t(c.raw);
        EXPECT_EQ(b.PaletteEntry(v), (c.from == ie1bw ? CreateRGB(255, 255, 255) : CreateRGB(v, v, v)));
        if (c.from == ie1bw) {
          EXPECT_EQ(b.PaletteEntry(0), CreateRGB(0, 0, 0));
        }
      }
    }
  }
}

TEST(BitmapConvert, ColoursBecomeAPaletteThroughTheQuantizer) {
  TIEBitmap b;
  Make(b, ieRam, 4, 1, ie24bgr);
  const TIEColorTriple cs[] = {CreateRGB(255, 0, 0), CreateRGB(0, 255, 0), CreateRGB(0, 0, 255), CreateRGB(255, 0, 0)};
  std::memcpy(b.RowPointer(0), cs, sizeof(cs));
  b.SetPixelType(ie8pal);
  // Equal colours share one index, and indices here follow first appearance: red is 0 and blue is
  // 2.
  for (int x = 0; x < 4; ++x) EXPECT_EQ(b.PaletteEntry(b.RowPointer(0)[x]), cs[x]);
  EXPECT_EQ(b.RowPointer(0)[3], 0);
  EXPECT_EQ(b.RowPointer(0)[2], 2);
}

TEST(BitmapConvert, OrderedDitherLeavesOneBlackPixelPerCell) {
  TIEBitmap b;
  Make(b, ieRam, 16, 16, ie8gray);
  b.FillAll(255);
  b.BilevelMethod = 0;
  b.SetPixelType(ie1bw);
  int black = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      if (!GetBit(b.RowPointer(y), x)) {
        ++black;
        // All-white input turns black only where the matrix holds 63. That happens once per 8×8
        // cell, so a 16×16 image has 4 black pixels.
        EXPECT_EQ(IEDitherMatrix[x % 8][y % 8], 63) << x << "," << y;
      }
  EXPECT_EQ(black, 4);

  // Levels: a colour level is (R*21 + G*71 + B*8) div 400; D[0][0] = 0 so level 0 is black.
  TIEBitmap c;
  Make(c, ieTempFile, 2, 1, ie24bgr);
  uint8_t* r = c.RowPointer(0);
  // A pixel turns white only when its level is strictly above D. A level of 0 against D of 0 stays
  // black.
  r[0] = 0, r[1] = 5, r[2] = 0;    // level 355/400 = 0: black even where D is 0
  r[3] = 0, r[4] = 255, r[5] = 0;  // level 45 at D[1][0] = 48: black (D[0][1] = 32 would be white)
  c.BilevelMethod = 0;
  c.SetPixelType(ie1bw);
  EXPECT_FALSE(GetBit(c.RowPointer(0), 0));
  EXPECT_FALSE(GetBit(c.RowPointer(0), 1));
}

TEST(BitmapConvert, MeanThresholdAveragesRowsFirst) {
  TIEBitmap w;
  Make(w, ieRam, 8, 8, ie8gray);
  w.FillAll(255);
  w.SetPixelType(ie1bw);  // BilevelMethod 1 is the default
  // Eight white pixels fill byte 0 of each row with set bits.
  for (int y = 0; y < 8; ++y) EXPECT_EQ(w.RowPointer(y)[0], 0xFF);

  // Row averages 1 (from 1.5) and 2 (from 2.5) give threshold 1; a plain mean of
  // all four pixels would give 2 and turn the 1 black.
  TIEBitmap g;
  Make(g, ieTempFile, 2, 2, ie8gray);
  g.RowPointer(0)[0] = 1, g.RowPointer(0)[1] = 2;
  g.RowPointer(1)[0] = 2, g.RowPointer(1)[1] = 3;
  TIEBitmap copy;
  // The copy is taken before conversion, so it keeps the 8-bit gray pixels.
  copy.CopyFrom(g);
  g.SetPixelType(ie1bw);
  EXPECT_TRUE(GetBit(g.RowPointer(0), 0));
  // The same pixels one step darker fall below the threshold.
  copy.RowPointer(0)[0] = 0;
  copy.SetPixelType(ie1bw);
  EXPECT_FALSE(GetBit(copy.RowPointer(0), 0));
  EXPECT_TRUE(GetBit(copy.RowPointer(0), 1));
}

TEST(BitmapConvert, HostileFloatsStayDefined) {
  TIEBitmap b;
  Make(b, ieRam, 4, 1, ie32f);
  const float vals[] = {1e30f, -1e30f, std::numeric_limits<float>::quiet_NaN(), 2.0f};
  std::memcpy(b.RowPointer(0), vals, sizeof(vals));
  for (TIEPixelType t : {ie8gray, ie24bgr}) {
    TIEBitmap c;
    // Each target gets a fresh copy of the float pixels, since SetPixelType converts in place.
    c.CopyFrom(b);
    c.SetPixelType(t);
    // NaN maps to black. 2.0 becomes 510, which wraps to 254 in 8 bits.
    EXPECT_EQ(c.PixelColor(2, 0), CreateRGB(0, 0, 0));
    EXPECT_EQ(c.PixelColor(3, 0).r, uint8_t(510));  // truncated, not clamped
  }
  b.BilevelMethod = 0;
  b.SetPixelType(ie1bw);
  // Under ordered dithering, 1e30 gives white and -1e30 gives black.
  EXPECT_TRUE(GetBit(b.RowPointer(0), 0));
  EXPECT_FALSE(GetBit(b.RowPointer(0), 1));
}

TEST(BitmapOps, CopyAreaToClipsAndConverts) {
  TIEBitmap src, dst;
  Make(src, ieRam, 10, 4, ie1bw);
  src.FillAll(0);
  // Source row 1 has bits at x = 0, 3, 6 and 9.
  for (int x = 0; x < 10; x += 3) SetBit(src.RowPointer(1), x, true);
  Make(dst, ieTempFile, 6, 3, ie1bw);
  dst.FillAll(0);
  // Destination x -2 moves the source start from 1 to 3 and shrinks the width to 5.
  src.CopyAreaTo(dst, 1, 1, -2, 0, 7, 1);
  // Source x 3..7 lands on destination x 0..4, carrying bits 3 and 6 to destination 0 and 3.
  for (int x = 0; x < 6; ++x) EXPECT_EQ(GetBit(dst.RowPointer(0), x), x < 5 && (x + 3) % 3 == 0) << x;

  TIEBitmap rgb;
  Make(rgb, ieRam, 4, 4, ie24bgr);
  rgb.FillAll(0x123456);
  // The width and height of 100 are clipped to the destination. Set bits become white and clear
  // bits black, and pixels outside the area keep 0x123456.
  src.CopyAreaTo(rgb, 0, 1, 1, 2, 100, 100);
  EXPECT_EQ(RawPixel(rgb, 0), 0x123456);
  EXPECT_EQ(TripleToColor(rgb.PixelColor(1, 2)), 0xFFFFFFu);
  EXPECT_EQ(TripleToColor(rgb.PixelColor(2, 2)), 0u);
  EXPECT_EQ(TripleToColor(rgb.PixelColor(1, 3)), 0u);
  EXPECT_EQ(TripleToColor(rgb.PixelColor(0, 3)), 0x123456u);

  TIEBitmap pal;
  Make(pal, ieRam, 4, 4, ie8pal);
  pal.FillAll(1);
  // This ie8pal source leaves the ie24bgr destination's pixel 0 as it was.
  pal.CopyAreaTo(rgb, 0, 0, 0, 0, 4, 4);
  EXPECT_EQ(RawPixel(rgb, 0), 0x123456);

  TIEBitmap a, b;
  Make(a, ieTempFile, 5, 5, ie16gray);
  Make(b, ieRam, 3, 3, ie16gray);
  a.FillAll(1000);
  b.FillAll(7);
  // The offset (1,1) clips the copy to 2×2, so destination row 0 keeps 7.
  a.CopyAreaTo(b, 0, 0, 1, 1, 5, 5);
  EXPECT_EQ(RawPixel(b, 2), 7);
  EXPECT_EQ(b.PixelColor(2, 2), a.PixelColor(0, 0));
}

TEST(BitmapOps, KeepResizesPixelsPaletteAndAlpha) {
  for (TIEBitmapLocation loc : {ieRam, ieTempFile, ieTBitmap}) {
    TIEBitmap b;
    Make(b, loc, 5, 4, ie8pal);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) b.RowPointer(y)[x] = uint8_t(10 * y + x);
    b.SetPaletteEntry(3, CreateRGB(9, 8, 7));
    b.AlphaPlane()->RowPointer(1)[2] = 5;
    // UniformMax is forced on so the test can see that the Keep setters clear it.
    b.UniformMax = true;
    b.SetWidthKeep(3);
    b.SetHeightKeep(6);
    ASSERT_EQ(b.Width(), 3);
    ASSERT_EQ(b.Height(), 6);
    EXPECT_FALSE(b.UniformMax);
    // Only the overlap of the old and new sizes is checked. The content of the added rows is not
    // tested.
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 3; ++x) EXPECT_EQ(b.RowPointer(y)[x], 10 * y + x) << int(loc);
    EXPECT_EQ(b.PaletteEntry(3), CreateRGB(9, 8, 7));
    ASSERT_TRUE(b.HasAlphaPlane());
    EXPECT_EQ(b.AlphaPlane()->Width(), 3);
    EXPECT_EQ(b.AlphaPlane()->Height(), 6);
    EXPECT_EQ(b.AlphaAt(2, 1), 5) << int(loc);
  }
  TIEBitmap empty;
  // On an empty bitmap the width changes, but no pixels are allocated.
  empty.SetWidthKeep(12);
  EXPECT_EQ(empty.Width(), 12);
  EXPECT_FALSE(empty.HasPixels());
}

TEST(BitmapOps, CopyFromBetweenFileBackedBitmaps) {
  TIEBitmap a, b;
  Make(a, ieTempFile, 33, 7, ie1bw);
  for (int y = 0; y < 7; ++y)
    for (int i = 0; i < a.RowBytes(); ++i) a.RowPointer(y)[i] = uint8_t(y * 31 + i);
  a.AlphaPlane()->FillAll(128);
  b.SetFileThreshold(1);
  b.CopyFrom(a);
  ASSERT_EQ(b.Location(), ieTempFile);
  EXPECT_EQ(b.PixelType(), ie1bw);
  for (int y = 0; y < 7; ++y)
    for (int i = 0; i < 5; ++i) EXPECT_EQ(b.RowPointer(y)[i], uint8_t(y * 31 + i));
  EXPECT_EQ(b.AlphaAt(32, 6), 128);
  // Copying from a leaves a's access mode at read and write.
  EXPECT_EQ(a.AccessMode, TIEBaseBitmap::amRead | TIEBaseBitmap::amWrite);
}

TEST(BitmapOps, PixelColorAndAlphaAtOutside) {
  TIEBitmap b;
  Make(b, ieRam, 2, 2, ie16gray);
  b.FillAll(0x7F01);
  // For 16-bit gray, the colour uses the high byte: 0x7F01 gives 0x7F.
  EXPECT_EQ(b.PixelColor(1, 1), CreateRGB(0x7F, 0x7F, 0x7F));
  EXPECT_EQ(b.PixelColor(5, 0), CreateRGB(0, 0, 0));
  // Without an alpha plane, AlphaAt returns 255 inside the image and 0 at any coordinate outside,
  // on either side.
  EXPECT_EQ(b.AlphaAt(1, 1), 255);
  EXPECT_EQ(b.AlphaAt(2, 0), 0);
  EXPECT_EQ(b.AlphaAt(-1, 0), 0);
  TIEBitmap none;
  EXPECT_EQ(none.PixelColor(0, 0), CreateRGB(0, 0, 0));
}

TEST(BitmapPlatform, CopyFromConvertsEveryDepth) {
  struct Case {
    int bits;
    std::vector<uint8_t> row;  // first row of the platform bitmap (bottom-up storage)
    TIEPixelType type;
    TIEColorTriple pixel1;
  } cases[] = {
      {4, {0x3A, 0, 0, 0}, ie8pal, CreateRGB(10, 10, 10)},  // low nibble second
      {8, {1, 200, 0, 0}, ie8pal, CreateRGB(200, 200, 200)},
      {15, {0, 0, 0x21, 0x7C, 0, 0, 0, 0}, ie24bgr, CreateRGB(248, 8, 8)},  // 0x7C21
      {16, {0, 0, 0x41, 0xF8, 0, 0, 0, 0}, ie24bgr, CreateRGB(248, 8, 8)},  // 0xF841
      {24, {0, 0, 0, 3, 2, 1, 0, 0}, ie24bgr, CreateRGB(1, 2, 3)},
      {32, {0, 0, 0, 0, 3, 2, 1, 99}, ie24bgr, CreateRGB(1, 2, 3)},
  };
  for (auto& c : cases) {
    TIEPlatformBitmap pb;
    pb.Width = 2;
    pb.Height = 1;
    pb.BitCount = c.bits;
    pb.Bits = c.row;
    // Pads the row to the platform row size with zeros, so pixel 0 reads as 0 at every depth.
    pb.Bits.resize(size_t(pb.RowBytes()), 0);
    if (c.bits <= 8) {
      pb.Palette.resize(size_t(1) << c.bits);
      for (size_t i = 0; i < pb.Palette.size(); ++i) pb.Palette[i] = {uint8_t(i), uint8_t(i), uint8_t(i)};
    }
    TIEBitmap b;
    b.SetFileThreshold(kHuge);
    b.CopyFrom(pb);
    EXPECT_EQ(b.PixelType(), c.type) << c.bits;
    EXPECT_EQ(b.PixelColor(1, 0), c.pixel1) << c.bits;
  }
}

TEST(BitmapPlatform, WrappedBitmapFollowsOutsideChanges) {
  TIEPlatformBitmap pb;
  pb.SetFormat(24);
  pb.SetSize(4, 3);
  pb.Row(2)[0] = 42;
  TIEBitmap b;
  b.WrapPlatformBitmap(&pb, true);
  EXPECT_EQ(b.Location(), ieTBitmap);
  EXPECT_EQ(b.PixelType(), ie24bgr);
  EXPECT_EQ(b.RowPointer(2)[0], 42);
  b.AlphaPlane();
  // An alpha plane requested before the resize follows the new size. Row 2's first byte still
  // reads 42.
  pb.SetSize(6, 5);  // the owner of the platform bitmap resizes it
  EXPECT_EQ(b.Width(), 6);
  EXPECT_EQ(b.Height(), 5);
  EXPECT_EQ(b.AlphaPlane()->Width(), 6);
  EXPECT_EQ(b.RowPointer(2)[0], 42);
  // Changing the wrapped format changes the reported pixel type: 8 bits reads as ie8pal.
  pb.SetFormat(8);
  EXPECT_EQ(b.PixelType(), ie8pal);
  b.ReleasePixels();  // wrapped storage is never freed by the bitmap
  EXPECT_EQ(pb.Width, 6);
  EXPECT_FALSE(pb.Bits.empty());
}
