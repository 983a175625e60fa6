// SPDX-License-Identifier: GPL-3.0-or-later
// Loading files into the model: GIF frames with their delays and composition,
// single images with the placeholder, and the per-entry records.
#include "mview/multi_image_io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "image/ie_types.h"
#include "mview/thumb_grid.h"
#include "support/test_support.h"

namespace tavrelo {
namespace {

// One frame as WriteGif lays it out: the rectangle it covers on the logical screen, its palette
// indexes row by row, its delay and its disposal method (placed in bits 2 to 4 of the control
// extension).
struct GifFrame {
  int left = 0, top = 0, w = 0, h = 0;
  std::vector<uint8_t> pixels;  // palette indexes 0..3
  int delay = 0;                // hundredths
  int disposal = 0;
};

// Colours of the 4-entry global palette, in order: green (background), red, blue, white.
const uint8_t kPalette[12] = {0, 255, 0, 255, 0, 0, 0, 0, 255, 255, 255, 255};

// Writes a GIF whose image data uses only 3-bit codes: a clear code before every
// two pixels keeps the code table from growing.
std::string WriteGif(const std::string& name, int screenW, int screenH, const std::vector<GifFrame>& frames,
                     size_t truncateTo = 0) {
  // A GIF89a file. Each 16-bit field is written low byte first, as the u16 helper below does.
  std::vector<uint8_t> d = {'G', 'I', 'F', '8', '9', 'a'};
  auto u16 = [&](int v) {
    d.push_back(uint8_t(v));
    d.push_back(uint8_t(v >> 8));
  };
  u16(screenW);
  u16(screenH);
  // The packed byte 0x91 declares a global colour table of 4 entries (2 to the power of its low
  // bits plus one). Background index 0 selects green, the colour the loader is expected to report
  // as each entry's background.
  d.insert(d.end(), {0x91, 0, 0});
  d.insert(d.end(), kPalette, kPalette + 12);
  for (const GifFrame& f : frames) {
    // Graphic control extension: block size 4, then disposal shifted into bits 2 to 4. The
    // transparency flag stays clear, so the transparent index written next is ignored.
    d.insert(d.end(), {0x21, 0xF9, 4, uint8_t(f.disposal << 2)});
    u16(f.delay);
    d.insert(d.end(), {0, 0});
    // Image descriptor. The packed byte of 0 means no local palette and no interlacing.
    d.push_back(0x2C);
    u16(f.left);
    u16(f.top);
    u16(f.w);
    u16(f.h);
    d.push_back(0);
    // An LZW minimum code size of 2 makes code 4 the clear code and 5 the end code, with codes
    // starting 3 bits wide.
    d.push_back(2);
    std::vector<uint8_t> bytes;
    uint32_t acc = 0;
    int nbits = 0;
    // Packs each 3-bit code low bit first into the running accumulator and emits whole bytes as
    // they fill.
    auto code = [&](int c) {
      acc |= uint32_t(c) << nbits;
      nbits += 3;
      while (nbits >= 8) {
        bytes.push_back(uint8_t(acc));
        acc >>= 8;
        nbits -= 8;
      }
    };
    for (size_t k = 0; k < f.pixels.size(); ++k) {
      // Sending a clear before each pair of pixels means at most one new table entry is ever
      // added, so the decoder never widens past 3 bits. A 4 x 4 frame gives 8 clears, 16 pixels
      // and 1 end: 25 codes, 75 bits, 10 bytes.
      if (k % 2 == 0) code(4);
      code(f.pixels[k]);
    }
    code(5);
    // Flushes the last partial byte. Without it the end code could be lost.
    if (nbits > 0) bytes.push_back(uint8_t(acc));
    // Image data goes out in sub-blocks of at most 255 bytes, each preceded by its length. A
    // zero-length block then ends the frame.
    for (size_t k = 0; k < bytes.size(); k += 255) {
      const size_t n = std::min<size_t>(255, bytes.size() - k);
      d.push_back(uint8_t(n));
      d.insert(d.end(), bytes.begin() + long(k), bytes.begin() + long(k + n));
    }
    d.push_back(0);
  }
  d.push_back(0x3B);
  // A nonzero truncateTo cuts the finished file short, including the trailer byte, to make damaged
  // input. Zero keeps it whole.
  if (truncateTo) d.resize(truncateTo);
  const std::string path = testing::TempDir() + "/" + name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), long(d.size()));
  return path;
}

// A frame at the screen's top-left corner, every pixel the same palette index.
GifFrame Solid(int w, int h, uint8_t index, int delay, int disposal = 0) {
  GifFrame f;
  f.w = w;
  f.h = h;
  f.pixels.assign(size_t(w) * size_t(h), index);
  f.delay = delay;
  f.disposal = disposal;
  return f;
}

// Three full-screen 4 x 4 frames in red, blue and white, each with its own delay in hundredths.
std::string ThreeFrames(const std::string& name, int d0, int d1, int d2) {
  return WriteGif(name, 4, 4, {Solid(4, 4, 1, d0), Solid(4, 4, 2, d1), Solid(4, 4, 3, d2)});
}

// Delays come back in milliseconds, ten times the stored hundredths. The per-entry record keeps
// the raw value, and frame 1 decodes to blue.
TEST(MultiImageIOTest, GifFramesBecomeEntriesWithTheirDelays) {
  struct Case {
    int d0, d1, d2;
    std::vector<int> delays;
  } cases[] = {
      {10, 20, 30, {100, 200, 300}},
      {5, 0, 7, {50, 50, 70}},  // a zero delay repeats the previous one
      {0, 0, 3, {10, 10, 30}},  // before the first frame it is 10 ms
  };
  // Every case rewrites the same file name and loads it into a fresh grid, so no entries carry
  // over between cases.
  for (const Case& c : cases) {
    TThumbGrid v;
    TMultiImageIO io(&v);
    io.LoadFileFrames(ThreeFrames("three.gif", c.d0, c.d1, c.d2));
    EXPECT_FALSE(io.AbortRequested);
    ASSERT_EQ(v.CountImages(), 3);
    ASSERT_EQ(io.ParamsCount(), 3);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(v.DelayOf(k), c.delays[size_t(k)]) << k;
      EXPECT_EQ(io.ParamsOf(k)->GIF_FrameIndex, k);
      EXPECT_EQ(io.ParamsOf(k)->FileFormat, 2);
    }
    EXPECT_EQ(io.ParamsOf(0)->GIF_FrameDelay, c.d0);
    EXPECT_EQ(v.BackgroundOf(0), TripleToColor(CreateRGB(0, 255, 0)));
    TIEBitmap b;
    ASSERT_TRUE(v.CopyImage(1, b));
    EXPECT_EQ(b.PixelColor(2, 2), CreateRGB(0, 0, 255));
  }
}

// Six captioned blanks a to f with entry 4 selected. Three frames go in at 4, so e and f end up at
// 7 and 8 while the selection stays on 4.
TEST(MultiImageIOTest, FramesGoInAtTheSelectionAndRecordsStayOnMoves) {
  TThumbGrid v;
  TMultiImageIO io(&v);
  for (int k = 0; k < 6; ++k) {
    v.InsertBlank(k);
    v.UpperCaptionOf(k)->AssignText(std::string(1, char('a' + k)));
  }
  v.MarkSelected(4);
  io.LoadFileFrames(ThreeFrames("upper.GIF", 1, 2, 3));  // extension in capitals
  ASSERT_EQ(v.CountImages(), 9);
  EXPECT_EQ(v.SelectedIndex(), 4);
  EXPECT_EQ(v.UpperCaptionOf(7)->Text(), "e");
  EXPECT_EQ(v.UpperCaptionOf(8)->Text(), "f");
  EXPECT_EQ(v.DelayOf(4), 10);
  EXPECT_EQ(v.DelayOf(6), 30);
  // The record holds the frame's delay as stored in the file (2 hundredths), while DelayOf(5)
  // would give 20 ms.
  EXPECT_EQ(io.ParamsOf(5)->GIF_FrameDelay, 2);
  TIOParamsVals* at2 = io.ParamsOf(2);
  v.Relocate(0, 2);
  // The record pointer seen at index 2 before the relocation is the one found there after it.
  // Deleting one of nine entries leaves eight records.
  EXPECT_EQ(io.ParamsOf(2), at2);
  v.DeleteAt(8);
  EXPECT_EQ(io.ParamsCount(), 8);
}

// The red first frame has disposal 2 (restore to background), so the 2 x 2 blue frame is drawn on
// cleared ground. Pixels outside it are green with alpha 0, not red.
TEST(MultiImageIOTest, DisposalToBackgroundClearsThePreviousFrame) {
  GifFrame small = Solid(2, 2, 2, 10);
  const std::string path = WriteGif("dispose.gif", 4, 4, {Solid(4, 4, 1, 10, 2), small});
  TThumbGrid v;
  TMultiImageIO io(&v);
  io.LoadFileFrames(path);
  ASSERT_EQ(v.CountImages(), 2);
  TIEBitmap b;
  ASSERT_TRUE(v.CopyImage(1, b));
  ASSERT_EQ(b.Width(), 4);
  EXPECT_EQ(b.PixelColor(0, 0), CreateRGB(0, 0, 255));
  EXPECT_EQ(b.PixelColor(3, 3), CreateRGB(0, 255, 0));  // background, not the red frame
  ASSERT_TRUE(b.HasAlphaPlane());
  EXPECT_EQ(b.AlphaAt(0, 0), 255);
  EXPECT_EQ(b.AlphaAt(3, 3), 0);
}

TEST(MultiImageIOTest, BadInputLosesNothing) {
  TThumbGrid v;
  TMultiImageIO io(&v);
  v.InsertBlank(0);
  // A blank name only sets AbortRequested and adds nothing, while a missing file throws IEError.
  // Neither touches the existing blank.
  io.LoadFileFrames("   ");
  EXPECT_TRUE(io.AbortRequested);
  EXPECT_EQ(v.CountImages(), 1);
  EXPECT_THROW(io.LoadFileFrames(testing::TempDir() + "/missing.gif"), IEError);
  EXPECT_EQ(v.CountImages(), 1);
  // The second frame is cut off: the first one stays, the load ends.
  const std::string full = ThreeFrames("cut.gif", 1, 1, 1);
  // Opening at the end makes tellg the size of the three-frame file: 25 header bytes, 31 per frame
  // and 1 trailer byte, 119 in all.
  const auto size = std::ifstream(full, std::ios::binary | std::ios::ate).tellg();
  // 119 * 5 / 8 = 74 keeps frame 1 (bytes 25 to 55) and stops right after frame 2's image
  // descriptor. The grid ends with the earlier blank plus one frame.
  const std::string cut =
      WriteGif("cut2.gif", 4, 4, {Solid(4, 4, 1, 1), Solid(4, 4, 2, 1), Solid(4, 4, 3, 1)}, size_t(size) * 5 / 8);
  io.LoadFileFrames(cut);
  EXPECT_TRUE(io.AbortRequested);
  EXPECT_EQ(v.CountImages(), 2);
  EXPECT_EQ(io.ParamsCount(), v.CountImages());
  // A huge logical screen around tiny frames does not become a huge canvas.
  TThumbGrid w;
  TMultiImageIO io2(&w);
  // The frames are only 2 x 2, so the stored pixels are 2 wide even though the screen claims 65535
  // x 65535.
  io2.LoadFileFrames(WriteGif("wide.gif", 65535, 65535, {Solid(2, 2, 1, 1), Solid(2, 2, 2, 1)}));
  ASSERT_EQ(w.CountImages(), 2);
  EXPECT_EQ(w.Store().Width(w.PixelsOf(1)), 2);
}

// An unreadable file still yields one entry, a placeholder sized to the thumbnail (60 x 50).
// LoadImageFile returns false for that file and also for index 5, past the single entry.
TEST(MultiImageIOTest, UnreadableSingleImageShowsThePlaceholder) {
  const std::string path = testing::TempDir() + "/junk.bmp";
  std::ofstream(path) << "this is no picture";
  TThumbGrid v;
  v.SetThumbWidth(60);
  v.SetThumbHeight(50);
  TMultiImageIO io(&v);
  io.LoadFileFrames(path);
  ASSERT_EQ(v.CountImages(), 1);
  EXPECT_EQ(v.Store().Width(v.PixelsOf(0)), 60);
  EXPECT_EQ(v.Store().Height(v.PixelsOf(0)), 50);
  EXPECT_FALSE(v.LoadImageFile(0, path));
  EXPECT_FALSE(v.LoadImageFile(5, path));

  // A readable BMP (2 x 1, blue then red) goes in as it is.
  const uint8_t bmp[] = {'B', 'M', 62, 0, 0, 0, 0, 0,  0, 0, 54, 0, 0,   0, 40, 0, 0, 0,   2, 0, 0,
                         0,   1,   0,  0, 0, 1, 0, 24, 0, 0, 0,  0, 0,   8, 0,  0, 0, 0,   0, 0, 0,
                         0,   0,   0,  0, 0, 0, 0, 0,  0, 0, 0,  0, 255, 0, 0,  0, 0, 255, 0, 0};
  const std::string good = testing::TempDir() + "/good.bmp";
  std::ofstream(good, std::ios::binary).write(reinterpret_cast<const char*>(bmp), sizeof bmp);
  EXPECT_TRUE(v.LoadImageFile(0, good));
  TIEBitmap b;
  ASSERT_TRUE(v.CopyImage(0, b));
  EXPECT_EQ(b.Width(), 2);
  EXPECT_EQ(b.PixelColor(0, 0), CreateRGB(0, 0, 255));
  EXPECT_EQ(b.PixelColor(1, 0), CreateRGB(255, 0, 0));
  // The grid's own loader keeps the record for images loaded through LoadImageFile.
  EXPECT_EQ(v.OwnMultiIO().ParamsOf(0)->FileFormat, 5);
}

TEST(MultiImageIOTest, PixelsOnDemandFromFilesAndIDs) {
  const uint8_t bmp[] = {'B', 'M', 62, 0, 0, 0, 0, 0,  0, 0, 54, 0, 0,   0, 40, 0, 0, 0,   2, 0, 0,
                         0,   1,   0,  0, 0, 1, 0, 24, 0, 0, 0,  0, 0,   8, 0,  0, 0, 0,   0, 0, 0,
                         0,   0,   0,  0, 0, 0, 0, 0,  0, 0, 0,  0, 255, 0, 0,  0, 0, 255, 0, 0};
  const std::string good = testing::TempDir() + "/demand.bmp";
  std::ofstream(good, std::ios::binary).write(reinterpret_cast<const char*>(bmp), sizeof bmp);
  const std::string bad = testing::TempDir() + "/demand-bad.bmp";
  std::ofstream(bad) << "no";

  TThumbGrid v;
  v.SetClientSize(1000, 200);
  for (int k = 0; k < 4; ++k) {
    v.InsertBlank(k);
    v.SetSourceFileOf(k, good);
  }
  // Background reads: nothing at once, the pixels arrive once delivered.
  EXPECT_FALSE(v.EnsurePixels(0));
  EXPECT_FALSE(v.EnsurePixels(1));
  for (int k = 0; k < 200 && v.PixelsOf(0) < 0; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    v.DeliverBackgroundReads();
  }
  ASSERT_GE(v.PixelsOf(0), 0);
  EXPECT_EQ(v.Store().Width(v.PixelsOf(0)), 2);
  // Without a thread pool the read is direct; a corrupt file removes its entry.
  v.SetThreadPoolSize(0);
  EXPECT_TRUE(v.EnsurePixels(2));
  v.SetSourceFileOf(3, bad);
  // With RemoveCorrupted set, the failed read of entry 3 deletes that entry, leaving three.
  v.RemoveCorrupted = true;
  EXPECT_FALSE(v.EnsurePixels(3));
  EXPECT_EQ(v.CountImages(), 3);
  // An ID asks the owner.
  v.InsertBlank(3);
  v.SetIDOf(3, 77);
  int asked = -1;
  // An entry with an ID and no file gets its pixels from this callback. The test records the ID
  // asked for and supplies a 5 x 4 bitmap.
  v.OnImageIDRequestEx = [&](TThumbGrid&, int id, TIEBitmap& out) {
    asked = id;
    out.AllocatePixels(5, 4, ie24bgr);
  };
  EXPECT_TRUE(v.EnsurePixels(3));
  EXPECT_EQ(asked, 77);
  EXPECT_EQ(v.Store().Width(v.PixelsOf(3)), 5);
}

// Every image of an icon becomes an entry of 100 ms; an image that cannot be
// read ends the load, keeping the ones before it.
TEST(MultiImageIOTest, IconImagesBecomeEntriesOfAHundredMilliseconds) {
  const std::string dir = testing::TempDir();
  const std::string ico = dir + "/three.ico";
  // Pillow writes one icon holding 16, 32 and 48 pixel images of a half-transparent blue. Entries
  // come out in that order, as widths 16 * (k + 1) show.
  ASSERT_EQ(testing::RunCommand(testing::Python() +
                                " -c \"from PIL import Image; "
                                "Image.new('RGBA', (48, 48), (9, 80, 200, 100)).save('" +
                                ico + "', sizes=[(16, 16), (32, 32), (48, 48)])\""),
            0);
  TThumbGrid v;
  TMultiImageIO io(&v);
  io.LoadFileFrames(ico);
  EXPECT_FALSE(io.AbortRequested) << io.Failure.Text();
  ASSERT_EQ(v.CountImages(), 3);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(v.DelayOf(k), 100);
    EXPECT_EQ(io.ParamsOf(k)->FileFormat, 6);
    EXPECT_EQ(io.ParamsOf(k)->ICO_IconIndex, k);
    TIEBitmap b;
    ASSERT_TRUE(v.CopyImage(k, b));
    EXPECT_EQ(b.Width(), 16 * (k + 1));
    const TIEColorTriple c = b.PixelColor(3, 3);  // Pillow scales in premultiplied alpha
    EXPECT_NEAR(c.r, 9, 3);
    EXPECT_NEAR(c.g, 80, 3);
    EXPECT_NEAR(c.b, 200, 3);
    ASSERT_TRUE(b.HasAlphaPlane());
    EXPECT_EQ(b.AlphaAt(3, 3), 100);
  }

  // The second image's data offset points past the end of the file.
  std::string bytes;
  {
    std::ifstream in(ico, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // After the 6-byte icon header, each directory entry is 16 bytes. Byte 15 of the second entry is
  // the top byte of its little-endian data offset, so 0x7F points far past the end.
  bytes[6 + 16 + 15] = char(0x7F);
  const std::string bad = dir + "/bad.ico";
  std::ofstream(bad, std::ios::binary) << bytes;
  TThumbGrid w;
  TMultiImageIO io2(&w);
  io2.LoadFileFrames(bad);
  EXPECT_TRUE(io2.AbortRequested);
  EXPECT_EQ(io2.Failure.Reason, TIEFailure::Truncated);
  // The load reports Truncated and keeps only the first image.
  EXPECT_EQ(w.CountImages(), 1);
}

// Every frame of a clip becomes an entry showing for the stream's frame period;
// a stop from the progress callback keeps the frames read so far, as a fault-free end.
TEST(MultiImageIOTest, VideoFramesBecomeEntriesOfTheFramePeriod) {
  const std::string dir = testing::TempDir();
  struct Case {
    const char* name;
    const char* rate;
    int delay;
  } cases[] = {{"pal.avi", "25", 40}, {"ntsc.mp4", "30000/1001", 33}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string clip = dir + "/" + c.name;
    ASSERT_EQ(testing::RunCommand(std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=34x20:rate=") + c.rate +
                                  " -frames:v 9 -pix_fmt yuv420p '" + clip + "'"),
              0);
    TThumbGrid v;
    TMultiImageIO io(&v);
    io.LoadFileFrames(clip);
    EXPECT_FALSE(io.AbortRequested) << io.Failure.Text();
    ASSERT_EQ(v.CountImages(), 9);
    ASSERT_EQ(io.ParamsCount(), 9);
    for (int k = 0; k < 9; ++k) {
      EXPECT_EQ(v.DelayOf(k), c.delay) << k;
      EXPECT_EQ(io.ParamsOf(k)->FileFormat, 0);
      EXPECT_EQ(io.ParamsOf(k)->FileName, clip);
      // For clips the record's GIF_FrameDelay holds milliseconds, equal to DelayOf, not
      // hundredths.
      EXPECT_EQ(io.ParamsOf(k)->GIF_FrameDelay, c.delay);
      EXPECT_EQ(io.ParamsOf(k)->GIF_FrameIndex, k);
      EXPECT_EQ(v.ImageOriginalWidth(k), 34);
    }

    TThumbGrid w;
    TMultiImageIO stopped(&w);
    int calls = 0;
    stopped.OnProgress = [&](void*, int) {
      // Setting AbortRequested on the third progress call is expected to leave exactly three
      // entries and records, with Failure still None.
      if (++calls == 3) stopped.AbortRequested = true;
    };
    stopped.LoadFileFrames(clip);
    EXPECT_EQ(w.CountImages(), 3);
    EXPECT_EQ(stopped.ParamsCount(), 3);
    EXPECT_EQ(stopped.Failure.Reason, TIEFailure::None);
  }
}

}  // namespace
}  // namespace tavrelo
