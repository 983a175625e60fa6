// SPDX-License-Identifier: GPL-3.0-or-later
#include "gif/gif_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <fstream>
#include <set>
#include <sstream>

#include "gif/gif_lzw.h"
#include "gif/gif_writer.h"
#include "gif_test_util.h"
#include "support/test_support.h"

namespace tavrelo {
namespace {

using giftest::GifBuilder;
using giftest::Params;
using giftest::Progress;

// Each test starts with the default GIF coders installed; the test that runs without them saves
// and restores the global decoder itself.
class GifReader : public ::testing::Test {
 protected:
  void SetUp() override { InstallDefaultGIFCoders(); }
};

// Result of one ReadFrame call: `frames` starts at -1 and receives the file's frame count from the
// reader, and `failure` receives the reason through the progress record.
struct Read {
  TIEBitmap bmp;
  TIOParamsVals params;
  TIEMask mask;
  int frames = -1;
  bool aborted = false;
  TIEFailureInfo failure;
};

// Reads frame `index` of `data` into `r` with 8-bit default parameters. `native` asks for the
// file's own pixel format, so a paletted frame comes back as ie8pal. `paramsOnly` fills the
// parameters without pixels. The Progress lives only for this call, so its abort flag is copied
// into `r.aborted` before it goes out of scope.
void ReadFrame(const std::vector<uint8_t>& data, int index, Read& r, bool native = false, bool paramsOnly = false) {
  TIEMemoryStream s(data);
  Params(r.params, 8);
  r.params.GIF_FrameIndex = index;
  r.params.NativePixelFormat = native;
  Progress pr;
  pr.rec.Failure = &r.failure;
  // The mask receives per-pixel transparency: 0 where the frame's transparent index was drawn and
  // 255 elsewhere.
  ReadGIFFrameFromStream(s, r.bmp, r.frames, r.params, pr.rec, paramsOnly, &r.mask, false);
  r.aborted = pr.abort;
}

TEST_F(GifReader, OneFrameFileReadsBackAsWritten) {
  // Each channel varies differently with position (red 19 per column, green 40 per row, blue the
  // low byte of x*y), so a swapped channel or a misplaced pixel shows in the comparison.
  auto src = giftest::Bitmap24(
      13, 6, [](int x, int y) { return CreateRGB(uint8_t(x * 19), uint8_t(y * 40), uint8_t((x * y) & 0xFF)); });
  TIOParamsVals wp;
  Params(wp, 8);
  wp.GIF_FrameDelay = 42;
  wp.GIF_CommentLines = {"alpha", "beta"};
  Progress pr;
  TIEMemoryStream out;
  StoreGIFToStream(out, *src, wp, pr.rec);
  Read r;
  ReadFrame(out.Data(), 0, r);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(r.frames, 1);
  EXPECT_EQ(r.params.GIF_FrameCount, 1);
  EXPECT_EQ(r.params.GIF_FrameDelay, 42);
  // The writer's control block stores disposal 2 (packed byte 0x08), and the reader hands it back
  // as GIF_Action.
  EXPECT_EQ(r.params.GIF_Action, 2);
  EXPECT_EQ(r.params.GIF_CommentLines, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(r.params.BitsPerSample, 8);
  EXPECT_EQ(r.params.GIF_Version, "GIF89a");
  ASSERT_EQ(r.bmp.PixelType(), ie24bgr);
  ASSERT_EQ(r.bmp.Width(), 13);
  ASSERT_EQ(r.bmp.Height(), 6);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 13; ++x) ASSERT_EQ(r.bmp.PixelColor(x, y), src->PixelColor(x, y)) << x << "," << y;
}

TEST_F(GifReader, BilevelFramesOfAnyWidthAndTableOrder) {
  // Width 1 is narrower than a byte in a 1-bit bitmap, and width 9 crosses into a second byte of
  // each row.
  for (int w : {1, 9}) {
    std::vector<uint8_t> raster(size_t(w) * 2);
    // A fixed pattern mixing indices 0 and 1; at 1 bit per pixel only those two values occur.
    for (size_t i = 0; i < raster.size(); ++i) raster[i] = uint8_t((i * 7 + i / 3) & 1);
    for (bool blackFirst : {true, false}) {
      GifBuilder g;
      g.Header(w, 2, 0);
      if (blackFirst) g.Rgb({0, 0, 0, 255, 255, 255});
      else g.Rgb({255, 255, 255, 0, 0, 0});
      g.ImageHead(0, 0, w, 2).Data(raster, w, 2, 1).Trailer();
      Read r;
      ReadFrame(g.b, 0, r);
      ASSERT_FALSE(r.aborted);
      // With black at index 0 the two-entry table matches ie1bw directly; the reversed table is
      // read as 24-bit colour instead.
      EXPECT_EQ(r.bmp.PixelType(), blackFirst ? ie1bw : ie24bgr);
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < w; ++x) {
          // With black first, index 1 is white; with white first, index 0 is white. So a pixel is
          // white exactly when "index is 1" equals blackFirst.
          const bool white = (raster[size_t(y * w + x)] == 1) == blackFirst;
          EXPECT_EQ(r.bmp.PixelColor(x, y).r, white ? 255 : 0) << w << " " << x << "," << y;
        }
      // Without a control extension: no delay, no transparency, disposal 0.
      EXPECT_EQ(r.params.GIF_FrameDelay, 0);
      EXPECT_FALSE(r.params.GIF_UseTransparency);
      EXPECT_EQ(r.params.GIF_Action, 0);
      // Without transparency the mask is fully opaque.
      EXPECT_EQ(r.mask.GetPixel(0, 0), 255);
    }
  }
}

TEST_F(GifReader, ParametersMaskAndCommentsOfTheTargetFrame) {
  GifBuilder g;
  // gctField 1 gives a 4-entry global table (12 bytes) and background index 2, which is (200, 100,
  // 50) as checked below.
  g.Header(4, 2, 1, 2).Rgb({0, 0, 0, 10, 20, 30, 200, 100, 50, 1, 2, 3});
  // The middle block begins with a NUL byte and is expected to be absent from GIF_CommentLines;
  // the blocks around it each become one line.
  g.Comment({"first", std::string("\0hidden", 7), "x"});
  // Frame 0: disposal 1, delay 7, no transparency, 2-bit indices over the global table.
  g.Control(1, 7).ImageHead(0, 0, 4, 2).Data({0, 1, 2, 3, 3, 2, 1, 0}, 4, 2, 2);
  // Frame 1: disposal 2, delay 9, transparent index 1, placed at (1,1) with a two-entry local
  // table, so index 1 means (99, 99, 99) and is the transparent one.
  g.Control(2, 9, 1).ImageHead(1, 1, 2, 1, 0).Rgb({9, 9, 9, 99, 99, 99}).Data({1, 0}, 2, 1, 1);
  // A comment after the last image is still collected when frame 1 is read, and it gives the third
  // line.
  g.Comment({"last"}).Trailer();
  Read r;
  // Native format keeps frame 1 paletted, so RowPointer(0)[0] below is the raw index.
  ReadFrame(g.b, 1, r, true);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(r.frames, 2);
  EXPECT_EQ(r.params.GIF_CommentLines, (std::vector<std::string>{"first", "x", "last"}));
  EXPECT_EQ(r.params.GIF_FrameDelay, 9);
  EXPECT_EQ(r.params.GIF_Action, 2);
  EXPECT_TRUE(r.params.GIF_UseTransparency);
  EXPECT_EQ(r.params.GIF_TransparentColor, CreateRGB(99, 99, 99));
  EXPECT_EQ(r.params.GIF_BackgroundColor, CreateRGB(200, 100, 50));
  EXPECT_EQ(r.params.GIF_FrameLeft, 1);
  EXPECT_EQ(r.params.GIF_FrameTop, 1);
  // BitsPerSample and FilePaletteCount describe frame 1's local table (2 entries, 1 bit), not the
  // 4-entry global one.
  EXPECT_EQ(r.params.BitsPerSample, 1);
  EXPECT_EQ(r.params.FilePaletteCount, 2);
  ASSERT_EQ(r.bmp.PixelType(), ie8pal);
  EXPECT_EQ(r.bmp.PaletteEntry(1), CreateRGB(99, 99, 99));
  EXPECT_EQ(r.bmp.RowPointer(0)[0], 1);
  // Pixel 0 holds the transparent index 1; pixel 1 holds index 0.
  EXPECT_EQ(r.mask.GetPixel(0, 0), 0);
  EXPECT_EQ(r.mask.GetPixel(1, 0), 255);
  // Parameters only: the same fields, no pixels.
  Read q;
  ReadFrame(g.b, 1, q, false, true);
  EXPECT_FALSE(q.aborted);
  EXPECT_EQ(q.params.GIF_FrameDelay, 9);
  EXPECT_FALSE(q.bmp.HasPixels());
}

TEST_F(GifReader, BadFilesSetTheAbortFlag) {
  GifBuilder ok;
  ok.Header(2, 2, 0).Rgb({0, 0, 0, 255, 255, 255}).ImageHead(0, 0, 2, 2).Data({0, 0, 0, 0}, 2, 2, 1).Trailer();
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  };
  std::vector<Case> cases;
  cases.push_back({"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!', '!'}});
  // The first 19 bytes are the 13-byte header and the 6-byte global table, so the stream ends
  // before any image.
  cases.push_back({"ends after table", std::vector<uint8_t>(ok.b.begin(), ok.b.begin() + 19)});
  {
    auto bad = ok.b;
    // Offset 29 follows the header (13), the table (6) and the image descriptor (10), so it is the
    // LZW minimum code size byte.
    bad[29] = 1;  // minimum code size 1
    cases.push_back({"code size", bad});
  }
  {
    // 65535 x 65535 declared by a few bytes of data.
    GifBuilder g;
    // Header without gctField has no global table; the frame declares 65535 x 65535 while its data
    // codes a single 8-bit pixel.
    g.Header(1, 1).ImageHead(0, 0, 65535, 65535).Data({0}, 1, 1, 8).Trailer();
    cases.push_back({"huge frame", g.b});
  }
  for (const Case& c : cases) {
    Read r;
    ReadFrame(c.data, 0, r);
    EXPECT_TRUE(r.aborted) << c.name;
    // A refused file must not leave a bitmap of its declared size behind: the result stays below
    // 2^20 pixels.
    EXPECT_LT(int64_t(r.bmp.Width()) * r.bmp.Height(), 1 << 20) << c.name;
  }
  // A frame the end of the file cuts short is truncated, not half drawn; one that
  // only lacks its block terminator and the trailer reads.
  {
    Read r;
    // Dropping 3 bytes removes the trailer, the block terminator and the last data byte, so the
    // raster is short; the frame count is still reported as 1.
    ReadFrame(std::vector<uint8_t>(ok.b.begin(), ok.b.end() - 3), 0, r);
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.frames, 1);
    EXPECT_EQ(r.failure.Reason, TIEFailure::Truncated);
    Read whole;
    // Dropping 2 bytes keeps every data sub-block intact.
    ReadFrame(std::vector<uint8_t>(ok.b.begin(), ok.b.end() - 2), 0, whole);
    EXPECT_FALSE(whole.aborted);
    EXPECT_EQ(whole.frames, 1);
  }

  const std::string dir = testing::TempDir();
  WriteWholeFile(dir + "/t.gif", "just some text here", 19);
  // An unreadable file and a missing file both count as 0 frames.
  EXPECT_EQ(CountGIFFrames(dir + "/t.gif"), 0);
  EXPECT_EQ(CountGIFFrames(dir + "/missing.gif"), 0);
  WriteWholeFile(dir + "/ok.gif", ok.b.data(), ok.b.size());
  EXPECT_EQ(CountGIFFrames(dir + "/ok.gif"), 1);
}

// Frame `index` of a GIF composed by the component's load.
struct Composed {
  TIEBitmap target;
  TIOParamsVals p;
  Progress pr;
  int frames = 0;
  // `pr` is a member, so the progress record passed to LoadGIFComposed stays valid and its abort
  // flag can be checked afterwards; `frames` takes the returned frame count.
  Composed(const std::vector<uint8_t>& data, int index) {
    TIEMemoryStream s(data);
    Params(p, 8);
    p.GIF_FrameIndex = index;
    frames = LoadGIFComposed(s, target, p, pr.rec);
  }
};

// Two frames: a 4x4 red frame, then a 2x2 blue frame at (1,1) over a transparent hole.
std::vector<uint8_t> TwoFrames(int disposal0) {
  GifBuilder g;
  // The 4-entry table holds red, blue, green and black; background index 3 is the black entry.
  g.Header(4, 4, 1, 3).Rgb({255, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0, 0});
  // Frame 0 fills the whole 4x4 screen with index 0 (red); its disposal decides what frame 1 is
  // drawn over.
  g.Control(disposal0, 5).ImageHead(0, 0, 4, 4).Data(std::vector<uint8_t>(16, 0), 4, 4, 2);
  // Frame 1's last pixel has index 2, the transparent one, so screen pixel (2, 2) shows whatever
  // frame 0 left there.
  g.Control(0, 5, 2).ImageHead(1, 1, 2, 2).Data({1, 1, 1, 2}, 2, 2, 2).Trailer();
  return g.b;
}

TEST_F(GifReader, CompositionFollowsTheDisposalOfThePreviousFrame) {
  for (int disposal : {1, 2}) {
    TIEMemoryStream s(TwoFrames(disposal));
    TIEBitmap target;
    TIOParamsVals p;
    Params(p, 8);
    p.GIF_FrameIndex = 1;
    Progress pr;
    // LoadGIFComposed returns the frame count and leaves GIF_FrameIndex as requested.
    EXPECT_EQ(LoadGIFComposed(s, target, p, pr.rec), 2);
    EXPECT_EQ(p.GIF_FrameIndex, 1);
    ASSERT_FALSE(pr.abort);
    ASSERT_EQ(target.Width(), 4);
    ASSERT_TRUE(target.HasAlphaPlane());
    const TIEColorTriple red = CreateRGB(255, 0, 0), blue = CreateRGB(0, 0, 255);
    EXPECT_EQ(target.PixelColor(1, 1), blue);
    EXPECT_EQ(target.AlphaAt(1, 1), 255);
    // The transparent pixel of frame 1 shows what lies below it.
    if (disposal == 1) {
      // Disposal 1 leaves frame 0 in place, so both the hole and the untouched corner stay red and
      // opaque.
      EXPECT_EQ(target.PixelColor(2, 2), red);
      EXPECT_EQ(target.AlphaAt(2, 2), 255);
      EXPECT_EQ(target.PixelColor(0, 0), red);
      EXPECT_EQ(target.AlphaAt(0, 0), 255);
    } else {
      // Disposal 2 clears frame 0's area to the background, which the composed bitmap shows as
      // transparent.
      EXPECT_EQ(target.AlphaAt(2, 2), 0);
      EXPECT_EQ(target.AlphaAt(0, 0), 0);
      EXPECT_EQ(target.PixelColor(0, 0), CreateRGB(0, 0, 0));  // background entry 3
    }
  }
  // A tiny animation on a 65535 x 65535 screen is composed where its frames reach,
  // not on a canvas of the screen's size.
  {
    GifBuilder g;
    // The 65535 x 65535 screen is only declared; both frames are 1x1 at the origin.
    g.Header(65535, 65535, 0).Rgb({0, 0, 0, 255, 255, 255});
    for (int i = 0; i < 2; ++i) g.ImageHead(0, 0, 1, 1).Data({1}, 1, 1, 1);
    g.Trailer();
    TIEMemoryStream s(g.b);
    TIEBitmap target;
    TIOParamsVals p;
    Params(p, 8);
    p.GIF_FrameIndex = 1;
    Progress pr;
    LoadGIFComposed(s, target, p, pr.rec);
    EXPECT_FALSE(pr.abort);
    // The canvas is limited to the area the frames cover, here 1x1.
    EXPECT_EQ(target.Width(), 1);
    EXPECT_EQ(target.Height(), 1);
  }
  // Comments are collected once however many frames are read.
  GifBuilder g;
  g.Header(1, 1, 0).Rgb({0, 0, 0, 255, 255, 255}).Comment({"c"});
  for (int i = 0; i < 3; ++i) g.ImageHead(0, 0, 1, 1).Data({1}, 1, 1, 1);
  g.Trailer();
  // Frame 2 of three is composed, so frames 0 and 1 are read on the way.
  Composed c(g.b, 2);
  EXPECT_EQ(c.frames, 3);
  // A single "c" line shows the comment was not added again for each frame passed.
  EXPECT_EQ(c.p.GIF_CommentLines, std::vector<std::string>{"c"});
}

// --- the shared corpus ----------------------------------------------------

// Decodes many pictures in one Pillow process (frame 0 of each, as RGBA); an entry
// whose width is 0 could not be read.
std::vector<testing::RgbaImage> PillowBatch(const std::vector<std::string>& files) {
  const std::string dir = testing::TempDir();
  {
    // The inner scope closes the list file so it is flushed before the script reads it.
    std::ofstream list(dir + "/list.txt");
    for (const auto& f : files) list << f << "\n";
  }
  // The temporary stream is destroyed at the end of the statement, so the script is written out
  // before it is run.
  std::ofstream(dir + "/batch.py") << "import sys\nfrom PIL import Image\n"
                                      "for i, line in enumerate(open(sys.argv[1]).read().splitlines()):\n"
                                      "    try:\n"
                                      "        im = Image.open(line).convert('RGBA')\n"
                                      "        open(sys.argv[2] + '/%d.raw' % i, 'wb').write(im.tobytes())\n"
                                      "        print(im.size[0], im.size[1])\n"
                                      "    except Exception:\n"
                                      "        print(0, 0)\n";
  std::string out;
  // The script prints one "width height" line per input, in input order; entry i's raw RGBA goes
  // to i.raw in the temp directory.
  testing::RunCommand(testing::Python() + " " + dir + "/batch.py " + dir + "/list.txt " + dir, &out);
  std::istringstream in(out);
  std::vector<testing::RgbaImage> images(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    testing::RgbaImage& im = images[i];
    // A missing line or a width of 0 leaves an empty image, and its raw file is not read.
    if (!(in >> im.width >> im.height) || im.width == 0) {
      im = {};
      continue;
    }
    im.rgba = ReadWholeFile(dir + "/" + std::to_string(i) + ".raw");
    // A raw file whose size is not width*height*4 also counts as unreadable; for example, 3x2
    // needs exactly 24 bytes.
    if (im.rgba.size() != size_t(im.width) * im.height * 4) im = {};
  }
  return images;
}

std::vector<std::string> CorpusGifs() {
  std::vector<std::string> out;
  // The extension is lowercased, so ".GIF" files are found too.
  for (auto& e : std::filesystem::recursive_directory_iterator(testing::CorpusDir())) {
    if (!e.is_regular_file()) continue;
    std::string ext = e.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (ext == ".gif") out.push_back(e.path().string());
  }
  // Sorted so files are visited in the same order on every run, whatever order the directory walk
  // yields.
  std::sort(out.begin(), out.end());
  return out;
}

// The reader needs no process start-up: without default coders it decodes with
// its own LZW decoder.
TEST_F(GifReader, ReadsWithoutTheStartUpDefaults) {
  GifBuilder g;
  // 4-entry table; the 2-bit data {2,1,0} makes pixel 0 entry 2 (70, 80, 90) and pixel 2 entry 0
  // (10, 20, 30).
  g.Header(3, 1, 1).Rgb({10, 20, 30, 40, 50, 60, 70, 80, 90, 1, 2, 3});
  g.ImageHead(0, 0, 3, 1).Data({2, 1, 0}, 3, 1, 2).Trailer();
  // Params already clears the per-call decoder; clearing the global default as well leaves no
  // installed decoder. It is restored before any assertion, so a failing ASSERT cannot leave it
  // null for later tests.
  const TGIFLZWDecoder saved = DefaultGIFDecoder;
  DefaultGIFDecoder = nullptr;
  Read r;
  ReadFrame(g.b, 0, r);
  DefaultGIFDecoder = saved;
  ASSERT_FALSE(r.aborted);
  ASSERT_EQ(r.bmp.Width(), 3);
  EXPECT_EQ(r.bmp.PixelColor(0, 0), CreateRGB(70, 80, 90));
  EXPECT_EQ(r.bmp.PixelColor(2, 0), CreateRGB(10, 20, 30));
}

// A bilevel frame drawn over a colour one keeps the colour frame's pixels around it.
TEST_F(GifReader, BilevelFrameOverAColourFrameKeepsWhatIsDrawn) {
  GifBuilder g;
  // The global table holds red, blue, green and (9, 9, 9); frame 0 fills the 4x4 screen with red.
  g.Header(4, 4, 1).Rgb({255, 0, 0, 0, 0, 255, 0, 255, 0, 9, 9, 9});
  g.ImageHead(0, 0, 4, 4).Data(std::vector<uint8_t>(16, 0), 4, 4, 2);
  // Frame 1 sits at (1,1) with its own black/white table: indices {1,0,0,1} put white at screen
  // (1,1) and black at (2,1).
  g.ImageHead(1, 1, 2, 2, 0).Rgb({0, 0, 0, 255, 255, 255}).Data({1, 0, 0, 1}, 2, 2, 1).Trailer();
  Composed c(g.b, 1);
  ASSERT_EQ(c.frames, 2);
  ASSERT_FALSE(c.pr.abort);
  TIEBitmap& target = c.target;
  // Corners outside frame 1 keep frame 0's red.
  EXPECT_EQ(target.PixelColor(0, 0), CreateRGB(255, 0, 0));
  EXPECT_EQ(target.PixelColor(3, 3), CreateRGB(255, 0, 0));
  EXPECT_EQ(target.PixelColor(1, 1), CreateRGB(255, 255, 255));
  EXPECT_EQ(target.PixelColor(2, 1), CreateRGB(0, 0, 0));
}

// Optimised and lossy files keep coding with the full code table, without a clear
// code: they read, and every frame agrees with an independent decoder.
TEST_F(GifReader, FullTableWithoutClearCodeReadsLikeOtherDecoders) {
  // gifsicle produces the optimised and lossy files, so without it there is nothing to test.
  if (!testing::HaveProgram("gifsicle")) GTEST_SKIP() << "gifsicle missing";
  const std::string dir = testing::TempDir();
  // Noise fills the code table quickly.
  GifBuilder g;
  std::vector<uint8_t> rgb;
  // 256 entries for 8-bit indices, appended by hand after Header, whose gctField 7 announces a
  // 768-byte table.
  for (int i = 0; i < 256; ++i) {
    rgb.push_back(uint8_t(i));
    rgb.push_back(uint8_t(i * 7));
    rgb.push_back(uint8_t(255 - i));
  }
  g.Header(160, 120, 7);
  g.b.insert(g.b.end(), rgb.begin(), rgb.end());
  std::vector<uint8_t> raster(160 * 120);
  uint32_t seed = 12345;
  for (auto& v : raster) {
    // A linear congruential generator with a fixed seed gives the same noise on every run; bits 16
    // to 23 of each state become the index.
    seed = seed * 1103515245u + 12345u;
    v = uint8_t((seed >> 16) & 0xFF);
  }
  g.ImageHead(0, 0, 160, 120).Data(raster, 160, 120, 8).Trailer();
  WriteWholeFile(dir + "/noise.gif", g.b.data(), g.b.size());
  // Each setting rewrites the same noise file into `out`, which both decoders then read.
  for (const char* opts : {"-O3", "--lossy=80 -O3"}) {
    const std::string out = dir + "/noise_opt.gif";
    ASSERT_EQ(testing::RunCommand("gifsicle " + std::string(opts) + " " + dir + "/noise.gif -o " + out), 0);
    const auto pil = PillowBatch({out});
    // Pillow must read the optimised file, or there is no reference to compare against.
    ASSERT_GT(pil[0].width, 0);
    Read r;
    ReadFrame(ReadWholeFile(out), 0, r);
    ASSERT_FALSE(r.aborted) << opts << ": " << r.failure.Text();
    int bad = 0;
    for (int y = 0; y < 120; ++y)
      for (int x = 0; x < 160; ++x) {
        const uint8_t* q = pil[0].rgba.data() + (size_t(y) * 160 + x) * 4;
        const TIEColorTriple c = r.bmp.PixelColor(x, y);
        // Only RGB is compared, since the file has no transparency.
        bad += c.r != q[0] || c.g != q[1] || c.b != q[2];
      }
    EXPECT_EQ(bad, 0) << opts;
  }
}

// Frame 0 of every corpus GIF against Pillow, pixel for pixel. Pillow places frame 0
// on the logical screen, so our frame's pixel (x, y) is Pillow's (left + x, top + y);
// transparent pixels compare by alpha only. Later frames are not compared: Pillow
// returns them composed onto the earlier ones.
TEST_F(GifReader, CorpusFirstFramesMatchPillow) {
  const auto files = CorpusGifs();
  // Requiring more than 40 GIFs makes an empty or wrong corpus directory fail instead of passing
  // with nothing compared.
  ASSERT_GT(files.size(), 40u);
  const auto pillow = PillowBatch(files);
  // Refused on purpose: a minimum code size above 9.
  const std::set<std::string> refused = {"issue_2811.gif"};
  std::vector<std::string> mismatched, ourFailures;
  int compared = 0;
  for (size_t fi = 0; fi < files.size(); ++fi) {
    const std::string& f = files[fi];
    const auto data = ReadWholeFile(f);
    Read r;
    ReadFrame(data, 0, r);
    // Every frame of every file, too: nothing may crash.
    for (int i = 1; i < std::min(r.frames, 4); ++i) {
      Read other;
      ReadFrame(data, i, other);
    }
    const testing::RgbaImage& pil = pillow[fi];
    const bool pillowOk = pil.width > 0;
    const bool expectRefusal = refused.count(std::filesystem::path(f).filename().string()) > 0;
    if (expectRefusal) {
      EXPECT_TRUE(r.aborted) << f;
    }
    // A refusal counts against us only when Pillow read the file and it is not an expected
    // refusal.
    if (r.aborted) {
      if (pillowOk && !expectRefusal) ourFailures.push_back(f);
      continue;
    }
    // Files Pillow could not read have no reference to compare with.
    if (!pillowOk) continue;
    ++compared;
    int bad = 0;
    // The frame's position maps our pixels onto Pillow's canvas: a frame at left 3, top 2 compares
    // its pixel (0,0) with Pillow's (3,2).
    const int left = r.params.GIF_FrameLeft, top = r.params.GIF_FrameTop;
    for (int y = 0; y < r.bmp.Height(); ++y)
      for (int x = 0; x < r.bmp.Width(); ++x) {
        const int px = left + x, py = top + y;
        // Parts of the frame beyond Pillow's canvas are skipped, not counted.
        if (px >= pil.width || py >= pil.height) continue;
        const uint8_t* p = pil.rgba.data() + (size_t(py) * pil.width + px) * 4;
        // Where our mask says transparent, only Pillow's alpha is checked, which must be 0.
        if (r.mask.GetPixel(x, y) == 0) {
          bad += p[3] != 0;
          continue;
        }
        const TIEColorTriple c = r.bmp.PixelColor(x, y);
        bad += p[0] != c.r || p[1] != c.g || p[2] != c.b || p[3] != 255;
      }
    if (bad) mismatched.push_back(f + " (" + std::to_string(bad) + " pixels)");
  }
  std::string report;
  for (auto& s : mismatched) report += "\n  mismatch: " + s;
  for (auto& s : ourFailures) report += "\n  we refuse, Pillow reads: " + s;
  // Every file is checked before this single expectation, so the report lists all mismatches and
  // refusals at once.
  EXPECT_TRUE(mismatched.empty() && ourFailures.empty()) << compared << " compared" << report;
}

// Composed frames against the test suite's expected frames (frames/NAME-i.png).
TEST_F(GifReader, CorpusCompositionMatchesTheSuitesFrames) {
  const std::string dir = testing::CorpusDir() + "/gif-test-suite";
  struct Want {
    std::string gif, name;
    int frame;
  };
  std::vector<Want> wants;
  std::vector<std::string> pngs;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".gif") continue;
    const std::string name = e.path().stem().string();
    // Frame i needs frames/NAME-i.png, up to 8 frames; the loop stops at the first missing one.
    for (int i = 0; i < 8; ++i) {
      std::string png = dir + "/frames/" + name + "-" + std::to_string(i) + ".png";
      // For frame 0, NAME.png is accepted when NAME-0.png is absent.
      if (i == 0 && !std::filesystem::exists(png)) png = dir + "/frames/" + name + ".png";
      if (!std::filesystem::exists(png)) break;
      wants.push_back({e.path().string(), name, i});
      pngs.push_back(png);
    }
  }
  // The expected PNGs are decoded by the same Pillow batch used for the GIFs.
  const auto expected = PillowBatch(pngs);
  std::string report;
  int compared = 0;
  for (size_t k = 0; k < wants.size(); ++k) {
    const std::string& name = wants[k].name;
    const int i = wants[k].frame;
    const testing::RgbaImage& want = expected[k];
    // An unreadable expected frame stops the test, since nothing can be compared.
    ASSERT_GT(want.width, 0) << pngs[k];
    {
      const auto data = ReadWholeFile(wants[k].gif);
      TIEMemoryStream s(data);
      TIEBitmap got;
      TIOParamsVals p;
      Params(p, 8);
      p.GIF_FrameIndex = i;
      Progress pr;
      LoadGIFComposed(s, got, p, pr.rec);
      ASSERT_FALSE(pr.abort) << name << " " << i;
      int bad = 0;
      if (got.Width() != want.width || got.Height() != want.height) {
        // A size mismatch is reported as -1 rather than as a count of pixels.
        bad = -1;
      } else {
        for (int y = 0; y < want.height; ++y)
          for (int x = 0; x < want.width; ++x) {
            const uint8_t* w = want.rgba.data() + (size_t(y) * want.width + x) * 4;
            // A bitmap without an alpha plane counts as fully opaque.
            const uint8_t a = got.HasAlphaPlane() ? got.AlphaAt(x, y) : 255;
            if (w[3] == 0) {
              bad += a != 0;
              continue;
            }
            const TIEColorTriple c = got.PixelColor(x, y);
            bad += c.r != w[0] || c.g != w[1] || c.b != w[2] || a != 255;
          }
      }
      ++compared;
      if (bad != 0) report += "\n  " + name + " frame " + std::to_string(i) + ": " + std::to_string(bad);
    }
  }
  // More than 40 compared frames guard against a missing suite directory passing silently.
  EXPECT_GT(compared, 40);
  EXPECT_TRUE(report.empty()) << report;
}

// Every frame composed in order, as RGBA rows (transparent pixels as 0,0,0,0).
std::vector<std::vector<uint8_t>> OurComposedFrames(const std::string& path, int& w, int& h) {
  const auto data = ReadWholeFile(path);
  TIEMemoryStream s(data);
  // Open must succeed before Count and ReadComposed are used; any failure along the way yields an
  // empty vector.
  TGIFReader reader(s);
  Progress pr;
  std::vector<std::vector<uint8_t>> out;
  if (!reader.Open(pr.rec)) return out;
  for (int i = 0; i < reader.Count(); ++i) {
    TIEBitmap bmp;
    TIOParamsVals p;
    Params(p, 8);
    if (!reader.ReadComposed(i, bmp, p, pr.rec)) return {};
    // `w` and `h` are overwritten for each frame, so they end with the last frame's size, which
    // the caller applies to every frame.
    w = bmp.Width();
    h = bmp.Height();
    // Zero-filled, so transparent pixels stay 0,0,0,0.
    std::vector<uint8_t> rgba(size_t(w) * h * 4, 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* d = rgba.data() + (size_t(y) * w + x) * 4;
        d[3] = bmp.HasAlphaPlane() ? bmp.AlphaAt(x, y) : 255;
        if (d[3] == 0) continue;
        const TIEColorTriple c = bmp.PixelColor(x, y);
        d[0] = c.r, d[1] = c.g, d[2] = c.b;
      }
    out.push_back(std::move(rgba));
  }
  return out;
}

// Pixels of two RGBA frames that differ (any two fully transparent pixels agree).
int DifferingPixels(const uint8_t* a, const uint8_t* b, size_t pixels) {
  int bad = 0;
  for (size_t i = 0; i < pixels; ++i, a += 4, b += 4)
    if (!(a[3] == 0 && b[3] == 0) && std::memcmp(a, b, 4) != 0) ++bad;
  return bad;
}

// "Restore to previous" frames as ImageMagick's frame optimizer and Pillow write
// them: every composed frame against ImageMagick's -coalesce and Pillow's reading.
TEST_F(GifReader, RestoreToPreviousMatchesImageMagickAndPillow) {
  if (!testing::HaveProgram("convert")) GTEST_SKIP() << "ImageMagick missing";
  const std::string dir = testing::TempDir();
  const std::string magick = dir + "/magick.gif", pillow = dir + "/pillow.gif";
  // A ball crossing a landscape; the optimizer stores each ball with disposal 3.
  std::string cmd = "convert -size 40x30 xc:skyblue -fill navy -draw 'rectangle 0,20 39,29'";
  // Three copies of the base, each with a red circle of radius 4 centred at (8,8), (18,10) and
  // (28,12).
  for (int i = 0; i < 3; ++i) {
    const int cx = 8 + 10 * i, cy = 8 + 2 * i;
    cmd += " \\( -clone 0 -fill red -draw 'circle " + std::to_string(cx) + "," + std::to_string(cy) + " " +
           std::to_string(cx + 4) + "," + std::to_string(cy) + "' \\)";
  }
  // A fifth plain copy of the base removes the ball again, giving 5 frames before optimisation.
  cmd += " \\( -clone 0 \\) -set delay 10 -layers optimize " + magick;
  ASSERT_EQ(testing::RunCommand(cmd), 0) << cmd;
  // Pillow: a transparent sky, so what is restored includes transparency.
  std::ofstream(dir + "/make.py")
      << "import sys\nfrom PIL import Image, ImageDraw\nframes = []\n"
         "for i in range(5):\n"
         "    im = Image.new('RGBA', (40, 30), (0, 0, 0, 0))\n"
         "    d = ImageDraw.Draw(im)\n"
         "    d.rectangle([0, 18, 39, 29], fill=(20, 120, 20, 255))\n"
         "    if 0 < i < 4: d.ellipse([4 + 8 * i, 4 + 2 * i, 12 + 8 * i, 12 + 2 * i], fill=(250, 200, 0, 255))\n"
         "    frames.append(im)\n"
         "frames[0].save(sys.argv[1], save_all=True, append_images=frames[1:],\n"
         "               disposal=[1, 3, 3, 3, 1], duration=100, loop=0)\n";
  ASSERT_EQ(testing::RunCommand(testing::Python() + " " + dir + "/make.py " + pillow), 0);
  std::ofstream(dir + "/frames.py") << "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
                                       "out = open(sys.argv[2], 'wb')\nn = 0\n"
                                       "try:\n    while True:\n        im.seek(n)\n"
                                       "        out.write(im.convert('RGBA').tobytes())\n        n += 1\n"
                                       "except EOFError:\n    pass\n";
  for (const std::string& file : {magick, pillow}) {
    std::string disposals;
    testing::RunCommand("identify -format '%D ' " + file, &disposals);
    // identify's %D prints each frame's disposal; at least one "Previous" must appear, or the file
    // would not exercise restore-to-previous.
    ASSERT_NE(disposals.find("Previous"), std::string::npos) << file << ": " << disposals;
    int w = 0, h = 0;
    const auto ours = OurComposedFrames(file, w, h);
    ASSERT_EQ(ours.size(), 5u) << file;
    const size_t frameBytes = size_t(w) * h * 4;
    // -coalesce writes every composed frame back to back as raw RGBA, frameBytes each.
    ASSERT_EQ(testing::RunCommand("convert " + file + " -coalesce rgba:" + dir + "/m.rgba"), 0);
    ASSERT_EQ(testing::RunCommand(testing::Python() + " " + dir + "/frames.py " + file + " " + dir + "/p.rgba"), 0);
    const auto byMagick = ReadWholeFile(dir + "/m.rgba");
    const auto byPillow = ReadWholeFile(dir + "/p.rgba");
    // Both references must hold exactly as many frames as we composed, each of our size.
    ASSERT_EQ(byMagick.size(), frameBytes * ours.size()) << file;
    ASSERT_EQ(byPillow.size(), frameBytes * ours.size()) << file;
    for (size_t i = 0; i < ours.size(); ++i) {
      EXPECT_EQ(DifferingPixels(ours[i].data(), byMagick.data() + i * frameBytes, frameBytes / 4), 0)
          << file << " frame " << i << " against ImageMagick";
      EXPECT_EQ(DifferingPixels(ours[i].data(), byPillow.data() + i * frameBytes, frameBytes / 4), 0)
          << file << " frame " << i << " against Pillow";
    }
  }
}

}  // namespace
}  // namespace tavrelo
