// SPDX-License-Identifier: GPL-3.0-or-later
#include "gif/gif_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gif/gif_lzw.h"
#include "gif/gif_reader.h"
#include "gif_test_util.h"
#include "support/test_support.h"

namespace tavrelo {
namespace {

using giftest::Bitmap24;
using giftest::Params;
using giftest::Progress;
using testing::TempDir;

class GifWriter : public ::testing::Test {
 protected:
  void SetUp() override { InstallDefaultGIFCoders(); }
};

std::vector<uint8_t> Bytes(const std::string& path) { return ReadWholeFile(path); }

std::vector<uint8_t> StoreToMemory(TIEBitmap& bmp, TIOParamsVals& p) {
  Progress pr;
  TIEMemoryStream s;
  StoreGIFToStream(s, bmp, p, pr.rec);
  EXPECT_FALSE(pr.abort);
  return s.Data();
}

TEST_F(GifWriter, BilevelTwoByTwoIsExactlyTheExpectedFile) {
  TIEBitmap bmp;
  bmp.AllocatePixels(2, 2, ie1bw);
  bmp.FillAll(0);
  TIOParamsVals p;
  Params(p, 1);
  Progress pr;
  TIEMemoryStream s;
  StoreGIFToStream(s, bmp, p, pr.rec);
  const std::vector<uint8_t> expected = {'G',  'I',  'F',  '8',  '9',  'a',  0x02, 0x00, 0x02, 0x00,
                                         0x80, 0x00, 0x00,                                            // screen
                                         0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,                          // table
                                         0x21, 0xF9, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00,              // control
                                         0x2C, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x00,  // image
                                         0x02, 0x02, 0x84, 0x51, 0x00,                                // data
                                         0x21, 0xFE, 0x00,                                            // comment
                                         0x3B};
  EXPECT_EQ(s.Data(), expected);
  EXPECT_EQ(pr.seen, (std::vector<int>{0, 30, 70, 100}));
}

TEST_F(GifWriter, DepthTransparencyAndDelayShowInTheBlocks) {
  auto bmp = Bitmap24(4, 3, [](int x, int y) { return CreateRGB(uint8_t(x * 60), uint8_t(y * 80), 7); });
  TIOParamsVals p;
  Params(p, 8);
  p.GIF_FrameDelay = 5;
  auto d = StoreToMemory(*bmp, p);
  ASSERT_GT(d.size(), 13u + 768 + 8);
  EXPECT_EQ(d[10], 0xF7);
  const size_t gce = 13 + 768;
  EXPECT_EQ(std::vector<uint8_t>(d.begin() + gce, d.begin() + gce + 8),
            (std::vector<uint8_t>{0x21, 0xF9, 0x04, 0x08, 0x05, 0x00, d[gce + 6], 0x00}));
  EXPECT_EQ(std::vector<uint8_t>(d.end() - 4, d.end()), (std::vector<uint8_t>{0x21, 0xFE, 0x00, 0x3B}));

  // An alpha plane reserves the last entry: 255 real colours, index 255 transparent.
  giftest::SetAlpha(*bmp, [](int x, int) { return x == 0; });
  p.GIF_UseTransparency = false;
  d = StoreToMemory(*bmp, p);
  EXPECT_TRUE(p.GIF_UseTransparency);
  EXPECT_EQ(d[gce + 3], 0x09);
  EXPECT_EQ(d[gce + 6], 255);

  // A fully opaque plane (as readers hand back for opaque pictures) reserves nothing.
  giftest::SetAlpha(*bmp, [](int, int) { return false; });
  p.GIF_UseTransparency = false;
  d = StoreToMemory(*bmp, p);
  EXPECT_FALSE(p.GIF_UseTransparency);
  EXPECT_EQ(d[gce + 3], 0x08);
  giftest::SetAlpha(*bmp, [](int x, int) { return x == 0; });

  // Comment lines: one sub-block each; long lines split, empty lines left out.
  p.GIF_CommentLines = {"ab", "", std::string(300, 'x')};
  d = StoreToMemory(*bmp, p);
  const std::vector<uint8_t> tail(d.end() - (2 + 3 + 256 + 46 + 1 + 1), d.end());
  EXPECT_EQ(tail[0], 0x21);
  EXPECT_EQ(tail[1], 0xFE);
  EXPECT_EQ(tail[2], 2);
  EXPECT_EQ(tail[5], 255);
  EXPECT_EQ(tail[5 + 256], 45);
  EXPECT_EQ(tail[tail.size() - 2], 0);
}

TEST_F(GifWriter, TwoColourImagesKeepTheirColoursAtOneBit) {
  // Red and dark blue: dark blue is the darker one and comes out black.
  auto bmp = Bitmap24(9, 2, [](int x, int) { return x % 3 ? CreateRGB(255, 0, 0) : CreateRGB(0, 0, 80); });
  TIEColorTriple c0, c1;
  auto two = MakeTwoColourBitmap(*bmp, c0, c1);
  ASSERT_TRUE(two);
  EXPECT_EQ(c0, CreateRGB(0, 0, 80));
  EXPECT_EQ(c1, CreateRGB(255, 0, 0));
  EXPECT_EQ(two->RowPointer(0)[0], 0x6D);  // 0 1 1 0 1 1 0 1
  auto three = Bitmap24(3, 1, [](int x, int) { return CreateRGB(uint8_t(x * 100), 0, 0); });
  EXPECT_FALSE(MakeTwoColourBitmap(*three, c0, c1));
  // One colour (a shape over transparency) keeps it too: every bit 0.
  auto one = Bitmap24(3, 1, [](int, int) { return CreateRGB(1, 2, 3); });
  auto flat = MakeTwoColourBitmap(*one, c0, c1);
  ASSERT_TRUE(flat);
  EXPECT_EQ(c0, CreateRGB(1, 2, 3));
  EXPECT_EQ(flat->RowPointer(0)[0] & 0xE0, 0);

  TIOParamsVals p;
  Params(p, 1);
  const auto d = StoreToMemory(*bmp, p);
  EXPECT_EQ(d[10], 0x80);
  EXPECT_EQ(std::vector<uint8_t>(d.begin() + 13, d.begin() + 19), (std::vector<uint8_t>{0, 0, 80, 255, 0, 0}));
  // Three colours at 1 bit: a new file still has a 2-entry table, made bilevel.
  const auto d3 = StoreToMemory(*three, p);
  EXPECT_EQ(d3[10], 0x80);
  EXPECT_EQ(std::vector<uint8_t>(d3.begin() + 13, d3.begin() + 19), (std::vector<uint8_t>{0, 0, 0, 255, 255, 255}));
  // Transparent pixels need a third entry: two colours and the transparent one.
  giftest::SetAlpha(*bmp, [](int x, int) { return x == 4; });
  const auto dt = StoreToMemory(*bmp, p);
  EXPECT_EQ(dt[10], 0x91);
  EXPECT_TRUE(p.GIF_UseTransparency);
}

TEST_F(GifWriter, NearestPaletteIndexComparesLikeChannelsFirstWins) {
  const TIEColorTriple t[4] = {CreateRGB(0, 0, 0), CreateRGB(200, 0, 0), CreateRGB(0, 0, 200), CreateRGB(200, 0, 0)};
  EXPECT_EQ(NearestPaletteIndex(t, 4, CreateRGB(190, 0, 0)), 1);
  EXPECT_EQ(NearestPaletteIndex(t, 4, CreateRGB(0, 0, 190)), 2);
  EXPECT_EQ(NearestPaletteIndex(t, 4, CreateRGB(100, 0, 0)), 0);  // tie: first wins
}

// --- insertion ------------------------------------------------------------

struct Anim {
  std::string path;
  std::vector<uint8_t> before;
};

std::unique_ptr<TIEBitmap> Solid(int w, int h, TIEColorTriple c) {
  return Bitmap24(w, h, [c](int, int) { return c; });
}

TEST_F(GifWriter, InsertionPlacesTheFrameAndKeepsTheRest) {
  const std::string f = TempDir() + "/a.gif";
  auto b0 = Solid(4, 4, CreateRGB(10, 20, 30));
  auto b1 = Solid(4, 4, CreateRGB(200, 0, 0));
  TIOParamsVals p;
  Params(p, 8);
  p.GIF_Version = "GIF87a";
  p.GIF_CommentLines = {"hi"};
  Progress pr;
  StoreGIFToFile(f, *b0, p, pr.rec);
  const auto one = Bytes(f);

  // At the end: right after the last image, ahead of the comment extension.
  p.GIF_FrameIndex = 1;
  EXPECT_EQ(AddGIFFrameToFile(f, *b1, p, pr.rec), 2);
  EXPECT_FALSE(pr.abort);
  auto two = Bytes(f);
  EXPECT_EQ(std::string(two.begin(), two.begin() + 6), "GIF89a");
  const size_t cut = one.size() - 6;  // comment "hi" (6 bytes) and the trailer stay last
  EXPECT_TRUE(std::equal(one.begin() + 6, one.begin() + long(cut) - 1, two.begin() + 6));
  EXPECT_TRUE(std::equal(one.end() - 7, one.end(), two.end() - 7));
  EXPECT_EQ(two[cut - 1], 0x21);
  EXPECT_EQ(two[cut], 0xF9);
  EXPECT_EQ(two[cut - 1 + 8], 0x2C);
  EXPECT_EQ(two[cut - 1 + 8 + 9] & 0x87, 0x87);  // local table of 256 entries

  // At 0: before the first graphic control extension.
  p.GIF_FrameIndex = 0;
  EXPECT_EQ(AddGIFFrameToFile(f, *b1, p, pr.rec), 3);
  auto three = Bytes(f);
  EXPECT_EQ(three[13 + 768], 0x21);
  EXPECT_EQ(three[13 + 768 + 8 + 9] & 0x80, 0x80);
  EXPECT_TRUE(std::equal(two.begin() + 13 + 768, two.end(), three.end() - long(two.size() - 13 - 768)));

  // Beyond the end: nothing inserted, the file as it was, the frame count back.
  p.GIF_FrameIndex = 7;
  EXPECT_EQ(AddGIFFrameToFile(f, *b1, p, pr.rec), 3);
  EXPECT_EQ(Bytes(f), three);
  EXPECT_EQ(CountGIFFrames(f), 3);

  // The looping extension goes after the global table once, then is replaced.
  SetGIFScreenAndLoop(f, 0, 20, 10);
  SetGIFScreenAndLoop(f, 3, 30, 10);
  const auto looped = Bytes(f);
  ASSERT_EQ(looped.size(), three.size() + 19);
  EXPECT_EQ(looped[6], 30);
  EXPECT_EQ(looped[8], 10);
  EXPECT_EQ(std::string(looped.begin() + 13 + 768 + 3, looped.begin() + 13 + 768 + 14), "NETSCAPE2.0");
  EXPECT_EQ(looped[13 + 768 + 16], 3);
}

// The file routines start from the known layout of a file they wrote; a copy under
// another name has no known layout and takes the full walk. Both must give the same
// bytes, whatever the insertion index.
TEST_F(GifWriter, KnownLayoutGivesTheSameBytesAsTheFullWalk) {
  const std::string dir = TempDir();
  const std::string fast = dir + "/fast.gif";
  TIOParamsVals p;
  Params(p, 8);
  p.GIF_CommentLines = {"one", "two"};
  Progress pr;
  StoreGIFToFile(fast, *Solid(6, 5, CreateRGB(1, 2, 3)), p, pr.rec);
  const int indexes[] = {1, 0, 2, 9, 1, 4, 0, 6};
  int n = 0;
  for (int idx : indexes) {
    const std::string slow = dir + "/slow" + std::to_string(n++) + ".gif";
    std::filesystem::copy_file(fast, slow);
    auto bmp = Bitmap24(5 + idx, 4,
                        [idx](int x, int y) { return CreateRGB(uint8_t(x * 40), uint8_t(y * 50), uint8_t(idx * 20)); });
    p.GIF_FrameIndex = idx;
    p.GIF_FrameDelay = idx * 3;
    const int a = AddGIFFrameToFile(fast, *bmp, p, pr.rec);
    SetGIFScreenAndLoop(fast, 0, 20, 20);
    // Through a memory stream: no layout is known there.
    TIEMemoryStream ms(Bytes(slow));
    const int b = AddGIFFrameToStream(ms, *bmp, p, pr.rec);
    WriteWholeFile(slow, ms.Data().data(), ms.Data().size());
    SetGIFScreenAndLoop(slow, 0, 20, 20);
    ASSERT_EQ(a, b) << "index " << idx;
    const auto fb = Bytes(fast), sb = Bytes(slow);
    size_t at = 0;
    while (at < fb.size() && at < sb.size() && fb[at] == sb[at]) ++at;
    ASSERT_EQ(fb, sb) << "index " << idx << " differs at " << at << " of " << fb.size() << "/" << sb.size();
    ASSERT_FALSE(pr.abort);
  }
  EXPECT_EQ(CountGIFFrames(fast), 8);  // index 9 added nothing
}

// Someone else rewrites the file right after us, keeping its size: the layout we
// remember no longer holds and must not be used.
TEST_F(GifWriter, KnownLayoutIsNotTrustedAfterAForeignRewrite) {
  const std::string dir = TempDir();
  const std::string f = dir + "/c.gif";
  TIOParamsVals p;
  Params(p, 8);
  p.GIF_CommentLines = {"abcd"};
  Progress pr;
  StoreGIFToFile(f, *Solid(5, 5, CreateRGB(7, 7, 7)), p, pr.rec);
  auto other = Bytes(f);
  // Frame 0's data gets one more sub-block holding 0x21, and the comment two bytes
  // less: same size, and the old end of frame 0 now looks like an extension.
  const size_t end0 = other.size() - 9;  // comment (8 bytes) and trailer follow
  ASSERT_EQ(other[end0 - 1], 0x00);
  other[end0 - 1] = 0x01;
  other.insert(other.begin() + long(end0), {uint8_t(0x21), uint8_t(0x00)});
  other.erase(other.end() - 4, other.end() - 2);
  other[other.size() - 6] = 2;
  WriteWholeFile(f, other.data(), other.size());
  auto bmp = Solid(2, 2, CreateRGB(1, 200, 1));
  p.GIF_FrameIndex = 1;
  TIEMemoryStream ms(other);
  EXPECT_EQ(AddGIFFrameToStream(ms, *bmp, p, pr.rec), 2);
  EXPECT_EQ(AddGIFFrameToFile(f, *bmp, p, pr.rec), 2);
  EXPECT_EQ(Bytes(f), ms.Data());
}

TEST_F(GifWriter, RewriteDropsStrayBytesAndMendsTheVersion) {
  giftest::GifBuilder g;
  g.Header(2, 1, 0, 0, "GIF87a").Rgb({0, 0, 0, 255, 255, 255});
  g.b.push_back(0x00);  // stray
  g.Control(0, 0).ImageHead(0, 0, 2, 1).Data({0, 1}, 2, 1, 1);
  g.b.push_back(0x17);  // stray
  g.Trailer();
  TIEMemoryStream ms(g.b);
  TIOParamsVals p;
  Params(p, 1);
  p.GIF_FrameIndex = 5;  // nothing to insert
  Progress pr;
  EXPECT_EQ(AddGIFFrameToStream(ms, *Solid(2, 1, CreateRGB(0, 0, 0)), p, pr.rec), 1);
  std::vector<uint8_t> expected = g.b;
  expected[4] = '9';
  expected.erase(expected.end() - 2);     // 0x17
  expected.erase(expected.begin() + 19);  // 0x00
  EXPECT_EQ(ms.Data(), expected);
}

TEST_F(GifWriter, FailedInsertionsLeaveTheFileAsItWas) {
  const std::string f = TempDir() + "/b.gif";
  TIOParamsVals p;
  Params(p, 8);
  Progress pr;
  StoreGIFToFile(f, *Solid(30, 30, CreateRGB(9, 9, 9)), p, pr.rec);
  auto bmp = Solid(3, 3, CreateRGB(1, 1, 1));

  // Not a GIF: the failure is reported, the file untouched.
  const std::string text = TempDir() + "/t.gif";
  WriteWholeFile(text, "hello world, not a picture", 26);
  EXPECT_EQ(AddGIFFrameToFile(text, *bmp, p, pr.rec), 0);
  EXPECT_TRUE(pr.abort);
  EXPECT_EQ(Bytes(text).size(), 26u);
  SetGIFScreenAndLoop(text, 0, 1, 1);
  EXPECT_EQ(Bytes(text).size(), 26u);

  // Frame data running past the end.
  auto full = Bytes(f);
  std::vector<uint8_t> cut(full.begin(), full.end() - 8);
  WriteWholeFile(f, cut.data(), cut.size());
  pr.abort = false;
  p.GIF_FrameIndex = 1;
  EXPECT_EQ(AddGIFFrameToFile(f, *bmp, p, pr.rec), 0);
  EXPECT_TRUE(pr.abort);
  EXPECT_EQ(Bytes(f), cut);

  // Stopped by the progress handler at 70.
  WriteWholeFile(f, full.data(), full.size());
  Progress stop;
  stop.rec.OnProgress = [&stop](void*, int pc) {
    if (pc == 70) stop.abort = true;
  };
  EXPECT_EQ(AddGIFFrameToFile(f, *bmp, p, stop.rec), 0);
  EXPECT_EQ(Bytes(f), full);
}

// --- independent decoders -------------------------------------------------

struct Decoded {
  int loop = -1, frames = 0, w = 0, h = 0;
  std::vector<int> durations;
  std::vector<uint8_t> rgba;  // all frames
};

// Every frame of every file in one Pillow process.
bool PillowFrames(const std::vector<std::string>& paths, std::vector<Decoded>& out) {
  const std::string dir = TempDir();
  const std::string script = dir + "/frames.py";
  std::ofstream(script) << "import sys\nfrom PIL import Image\n"
                           "for n, path in enumerate(sys.argv[2:]):\n"
                           "    im = Image.open(path)\n    out = open('%s/%d.raw' % (sys.argv[1], n), 'wb')\n"
                           "    print(im.info.get('loop', -1), im.n_frames, im.size[0], im.size[1])\n"
                           "    for i in range(im.n_frames):\n"
                           "        im.seek(i)\n        print(im.info.get('duration', -1))\n"
                           "        out.write(im.convert('RGBA').tobytes())\n";
  std::string cmd = testing::Python() + " " + script + " " + dir, text;
  for (const auto& p : paths) cmd += " " + p;
  if (testing::RunCommand(cmd, &text) != 0) return false;
  std::istringstream in(text);
  out.assign(paths.size(), {});
  for (size_t n = 0; n < paths.size(); ++n) {
    Decoded& d = out[n];
    in >> d.loop >> d.frames >> d.w >> d.h;
    d.durations.resize(size_t(std::max(d.frames, 0)));
    for (int& v : d.durations) in >> v;
    d.rgba = ReadWholeFile(dir + "/" + std::to_string(n) + ".raw");
    if (d.rgba.size() != size_t(d.frames) * d.w * d.h * 4) return false;
  }
  return true;
}

bool MagickFrames(const std::string& path, Decoded& d) {
  const std::string raw = TempDir() + "/m.rgba";
  std::string out;
  if (testing::RunCommand("identify -format '%T %w %h\\n' " + path, &out) != 0) return false;
  std::istringstream in(out);
  int delay, w, h;
  while (in >> delay >> w >> h) {
    d.durations.push_back(delay * 10);
    d.w = w;
    d.h = h;
  }
  d.frames = int(d.durations.size());
  if (testing::RunCommand("convert " + path + " -coalesce rgba:" + raw) != 0) return false;
  d.rgba = ReadWholeFile(raw);
  return d.rgba.size() == size_t(d.frames) * d.w * d.h * 4;
}

// Colours a picture of `bits` bits per sample can hold exactly (one entry kept free
// for transparency).
TIEColorTriple PaletteColour(int i) {
  static const TIEColorTriple kColours[] = {CreateRGB(0, 0, 0),     CreateRGB(255, 255, 255), CreateRGB(250, 10, 10),
                                            CreateRGB(10, 240, 20), CreateRGB(30, 30, 220),   CreateRGB(200, 200, 0),
                                            CreateRGB(0, 128, 128)};
  return kColours[i % 7];
}

TEST_F(GifWriter, AnimationsDecodeAlikeInIndependentDecoders) {
  if (!testing::HaveProgram("gifsicle") || !testing::HaveProgram("convert")) GTEST_SKIP() << "oracles missing";
  const int w = 11, h = 7;
  const std::string dir = TempDir();
  auto coloursFor = [](int bits) { return bits == 1 ? 2 : std::min((1 << bits) - 1, 7); };
  // Frame k's expected pixel colour and transparency.
  auto colourAt = [&](int bits, int k, int x, int y) { return PaletteColour((x + 2 * y + k) % coloursFor(bits)); };
  auto clearAt = [](int bits, int k, int x, int y) { return bits > 1 && k == 1 && (x + y) % 4 == 0; };
  std::vector<std::string> files;
  for (int bits = 1; bits <= 8; ++bits) {
    SCOPED_TRACE("bits " + std::to_string(bits));
    const std::string f = dir + "/anim" + std::to_string(bits) + ".gif";
    files.push_back(f);
    TIOParamsVals p;
    Params(p, bits);
    p.GIF_CommentLines = {"made by tavrelo", "line two"};
    p.GIF_InterlaceFlag = bits % 2 == 0;
    Progress pr;
    std::vector<std::unique_ptr<TIEBitmap>> frames;
    for (int k = 0; k < 3; ++k) {
      frames.push_back(Bitmap24(w, h, [&, k](int x, int y) { return colourAt(bits, k, x, y); }));
      if (k == 1 && bits > 1) giftest::SetAlpha(*frames.back(), [&](int x, int y) { return clearAt(bits, 1, x, y); });
    }
    // Frame 1 is added at the end, frame 2 in front of it: the order is 0, 2, 1.
    p.GIF_FrameDelay = 10;
    StoreGIFToFile(f, *frames[0], p, pr.rec);
    p.GIF_FrameIndex = 1;
    p.GIF_FrameDelay = 20;
    ASSERT_EQ(AddGIFFrameToFile(f, *frames[1], p, pr.rec), 2);
    SetGIFScreenAndLoop(f, 0, w, h);
    p.GIF_FrameDelay = 30;
    p.GIF_UseTransparency = false;
    ASSERT_EQ(AddGIFFrameToFile(f, *frames[2], p, pr.rec), 3);
    SetGIFScreenAndLoop(f, 0, w, h);
    ASSERT_FALSE(pr.abort);
    std::string info;
    EXPECT_EQ(testing::RunCommand("gifsicle --info " + f + " 2>&1", &info), 0) << info;
    EXPECT_NE(info.find("loop forever"), std::string::npos) << info;
    EXPECT_NE(info.find("made by tavrelo"), std::string::npos) << info;
  }

  std::vector<Decoded> pil;
  ASSERT_TRUE(PillowFrames(files, pil));
  const int order[3] = {0, 2, 1};
  const int delays[3] = {100, 300, 200};
  for (int bits = 1; bits <= 8; ++bits) {
    SCOPED_TRACE("bits " + std::to_string(bits));
    const Decoded& pd = pil[size_t(bits - 1)];
    EXPECT_EQ(pd.loop, 0);
    // ImageMagick is slow to start: a bilevel, an interlaced and a full-depth file.
    Decoded mag;
    const bool withMagick = bits == 1 || bits == 4 || bits == 7;
    if (withMagick) {
      ASSERT_TRUE(MagickFrames(files[size_t(bits - 1)], mag));
    }
    for (const Decoded* d : {&pd, static_cast<const Decoded*>(&mag)}) {
      if (d == &mag && !withMagick) continue;
      ASSERT_EQ(d->frames, 3);
      ASSERT_EQ(d->w, w);
      ASSERT_EQ(d->h, h);
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(d->durations[size_t(i)], delays[i]);
        const int k = order[i];
        int bad = 0;
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            const uint8_t* px = d->rgba.data() + (size_t(i) * w * h + size_t(y) * w + x) * 4;
            if (clearAt(bits, k, x, y)) {
              // Pillow fills an area disposed to the background with the background
              // colour, not with transparency: only the first frame is comparable.
              if (d != &pd || i == 0) bad += px[3] != 0;
              continue;
            }
            TIEColorTriple c = colourAt(bits, k, x, y);
            if (bits == 1) c = IEGrey(c) > 128 ? CreateRGB(255, 255, 255) : CreateRGB(0, 0, 0);
            bad += px[0] != c.r || px[1] != c.g || px[2] != c.b || px[3] != 255;
          }
        EXPECT_EQ(bad, 0) << (d == &pd ? "Pillow" : "ImageMagick") << " frame " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tavrelo
