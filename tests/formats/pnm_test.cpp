// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/pnm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "formats/codec_run.h"
#include "image/settings.h"

namespace tavrelo {
namespace {

using namespace testing;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string Name(const std::string& p) { return std::filesystem::path(p).filename().string(); }

// Every PBM/PGM/PPM of the corpus decodes like Pillow (16-bit samples keep their
// high byte there: one level apart at most), or like its reference picture; the
// files no tool opens fail with a reason.
TEST(PnmConformance, CorpusDecodesLikePillowOrItsReference) {
  std::vector<std::string> files = ListFiles(CorpusDir() + "/pillow", {".pbm", ".pgm", ".ppm", ".pnm"});
  const std::vector<std::string> rsFiles = ListFiles(CorpusDir() + "/image-rs/images/pbm", {".pbm"}, true);
  ASSERT_GE(files.size(), 10u);
  ASSERT_GE(rsFiles.size(), 2u);
  auto pillow = PillowDecodeMany(files);
  int compared = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    auto d = DecodeFileWith(PXMFormat(), f);
    auto it = pillow.find(f);
    // Pillow opens by content: a PNG named .pbm is no bitmap for this reader.
    const bool foreign = ReadWholeFile(f).at(0) != 'P';
    if (it == pillow.end() || foreign) {
      EXPECT_TRUE(d->aborted) << "a file Pillow refuses must fail";
      EXPECT_NE(d->failure.Reason, TIEFailure::None);
      continue;
    }
    ASSERT_TRUE(d->Ok()) << d->failure.Text();
    const bool wide = Name(f).find("16") != std::string::npos;
    EXPECT_LE(MaxDiff(d->Rgba(), it->second, false), wide ? 1 : 0);
    ++compared;
  }
  EXPECT_GE(compared, 12);
  std::vector<std::string> refs;
  for (const auto& f : rsFiles) refs.push_back(CorpusDir() + "/image-rs/reference/pbm/images/" + Name(f) + ".png");
  auto refDecoded = PillowDecodeMany(refs);
  for (size_t i = 0; i < rsFiles.size(); ++i) {
    SCOPED_TRACE(rsFiles[i]);
    auto d = DecodeFileWith(PXMFormat(), rsFiles[i]);
    ASSERT_TRUE(d->Ok());
    ASSERT_TRUE(refDecoded.count(refs[i]));
    EXPECT_EQ(MaxDiff(d->Rgba(), refDecoded[refs[i]], false), 0);
  }
}

// What ImageMagick and Pillow write (plain and raw, 1, 4, 8 and 16 bits per
// sample) decodes as those tools read it back.
TEST(PnmConformance, ToolWrittenVariantsDecodeLikeTheTools) {
  const std::string dir = TempDir();
  const std::string src = CorpusDir() + "/pillow/hopper.bmp";
  struct Variant {
    std::string name, magickArgs;
  };
  const std::vector<Variant> magick = {
      {"m_plain.pbm", "-compress none"},
      {"m_raw.pbm", ""},
      {"m_plain.pgm", "-compress none"},
      {"m_raw.pgm", ""},
      {"m_plain.ppm", "-compress none"},
      {"m_raw.ppm", ""},
      {"m_16.pgm", "-depth 16"},
      {"m_16.ppm", "-depth 16"},
      {"m_16_plain.ppm", "-depth 16 -compress none"},
      {"m_4.pgm", "-depth 4"},
      {"m_4_plain.ppm", "-depth 4 -compress none"},
      {"m_2.ppm", "-depth 2"},
  };
  std::vector<std::string> made;
  for (const auto& v : magick) {
    const std::string out = dir + "/" + v.name;
    ASSERT_EQ(RunCommand("convert '" + src + "' " + v.magickArgs + " '" + out + "'"), 0) << v.name;
    made.push_back(out);
  }
  std::ofstream(dir + "/pil.py") << "import sys\nfrom PIL import Image\n"
                                    "im = Image.open(sys.argv[1]).convert('RGB')\n"
                                    "d = sys.argv[2]\n"
                                    "im.save(d + '/p_rgb.ppm')\n"
                                    "im.convert('L').save(d + '/p_l.pgm')\n"
                                    "im.convert('1').save(d + '/p_1.pbm')\n"
                                    "im.convert('L').convert('I').point(lambda v: v * 257).save(d + '/p_16.pgm')\n";
  ASSERT_EQ(RunCommand(Python() + " " + dir + "/pil.py '" + src + "' " + dir), 0);
  for (const char* n : {"p_rgb.ppm", "p_l.pgm", "p_1.pbm", "p_16.pgm"}) made.push_back(dir + "/" + n);

  auto pillow = PillowDecodeMany(made);
  for (const auto& f : made) {
    SCOPED_TRACE(f);
    auto d = DecodeFileWith(PXMFormat(), f);
    ASSERT_TRUE(d->Ok()) << d->failure.Text();
    RgbaImage magickView;
    ASSERT_TRUE(MagickDecode(f, d->bmp.Width(), d->bmp.Height(), magickView));
    // Scaling a sample of fewer or more than 8 bits may round the other way.
    const bool exact8 =
        f.find("16") == std::string::npos && f.find("_4") == std::string::npos && f.find("_2") == std::string::npos;
    EXPECT_LE(MaxDiff(d->Rgba(), magickView, false), exact8 ? 0 : 1);
    if (pillow.count(f) && exact8) EXPECT_EQ(MaxDiff(d->Rgba(), pillow[f], false), 0);
  }
}

TEST(PnmRead, HeaderTokensCommentsAndScaling) {
  // A comment, and pixel digits 0 1 / 1 0: white (0) at the top left.
  auto p1 = DecodeWith(PXMFormat(), Bytes("P1\n# made by hand \n2 2\n0 1\n1 0\n"));
  ASSERT_TRUE(p1->Ok());
  EXPECT_EQ(p1->bmp.PixelType(), ie1bw);
  EXPECT_EQ(p1->bmp.PixelColor(0, 0), CreateRGB(255, 255, 255));
  EXPECT_EQ(p1->bmp.PixelColor(1, 0), CreateRGB(0, 0, 0));
  EXPECT_EQ(p1->bmp.PixelColor(0, 1), CreateRGB(0, 0, 0));
  EXPECT_EQ(p1->bmp.PixelColor(1, 1), CreateRGB(255, 255, 255));
  EXPECT_EQ(p1->params.PXM_CommentLines, std::vector<std::string>{"made by hand"});
  EXPECT_EQ(p1->params.BitsPerSample, 1);

  // Maximum value 15: 15 becomes 255 and 7 becomes 119, in every channel.
  std::vector<uint8_t> p5 = Bytes("P5 2 1 15\n");
  p5.insert(p5.end(), {15, 7});
  auto g = DecodeWith(PXMFormat(), p5);
  ASSERT_TRUE(g->Ok());
  EXPECT_EQ(g->bmp.PixelColor(0, 0), CreateRGB(255, 255, 255));
  EXPECT_EQ(g->bmp.PixelColor(1, 0), CreateRGB(119, 119, 119));
  EXPECT_EQ(g->params.SamplesPerPixel, 1);

  // Maximum value 255: bytes as they are, red and blue only swapped in memory.
  std::vector<uint8_t> p6 = Bytes("P6\n#c1\n#c2\n1 1\n255\n");
  p6.insert(p6.end(), {10, 20, 30});
  auto c = DecodeWith(PXMFormat(), p6);
  ASSERT_TRUE(c->Ok());
  EXPECT_EQ(c->bmp.PixelColor(0, 0), CreateRGB(10, 20, 30));
  EXPECT_EQ(c->params.PXM_CommentLines, (std::vector<std::string>{"c1", "c2"}));

  // A binary first byte equal to white space is data: exactly one separator
  // ends the header.
  std::vector<uint8_t> p5ws = Bytes("P5 2 1 255\n");
  p5ws.insert(p5ws.end(), {'\n', 200});
  auto ws = DecodeWith(PXMFormat(), p5ws);
  ASSERT_TRUE(ws->Ok());
  EXPECT_EQ(ws->bmp.PixelColor(0, 0).r, '\n');
  EXPECT_EQ(ws->bmp.PixelColor(1, 0).r, 200);

  // A P4 row of 10 pixels takes 2 bytes; 1 bits are black.
  std::vector<uint8_t> p4 = Bytes("P4 10 2\n");
  p4.insert(p4.end(), {0x80, 0x40, 0xFF, 0xC0});
  auto b = DecodeWith(PXMFormat(), p4);
  ASSERT_TRUE(b->Ok());
  EXPECT_EQ(b->bmp.PixelColor(0, 0).r, 0);
  EXPECT_EQ(b->bmp.PixelColor(1, 0).r, 255);
  EXPECT_EQ(b->bmp.PixelColor(9, 0).r, 0);
  EXPECT_EQ(b->bmp.PixelColor(8, 0).r, 255);
  EXPECT_EQ(b->bmp.PixelColor(9, 1).r, 0);

  // Plain data: comments between samples are skipped, samples above the
  // maximum saturate.
  auto p3 = DecodeWith(PXMFormat(), Bytes("P3 1 2 100\n100 50 0 # note\n 0 0 250\n"));
  ASSERT_TRUE(p3->Ok());
  EXPECT_EQ(p3->bmp.PixelColor(0, 0), CreateRGB(255, 127, 0));
  EXPECT_EQ(p3->bmp.PixelColor(0, 1), CreateRGB(0, 0, 255));

  // Parameters only: the record, no pixels.
  auto po = DecodeWith(PXMFormat(), p6, true);
  ASSERT_TRUE(po->Ok());
  EXPECT_EQ(po->params.PixelWidth, 1);
  EXPECT_EQ(po->params.SamplesPerPixel, 3);
  EXPECT_EQ(po->params.ResolutionX(), DefaultResolutionX);
  EXPECT_FALSE(po->bmp.HasPixels());
}

TEST(PnmRead, BadFilesFailWithAReason) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    TIEFailure reason;
  };
  std::vector<uint8_t> hugeP4 = Bytes("P4 20000 20000\n");
  hugeP4.resize(hugeP4.size() + 10, 0);
  std::vector<uint8_t> shortP6 = Bytes("P6 4 4 255\n");
  shortP6.resize(shortP6.size() + 20, 7);
  std::vector<uint8_t> shortP5w = Bytes("P5 4 1 65535\n");
  shortP5w.resize(shortP5w.size() + 7, 1);
  const std::vector<Case> cases = {
      {"empty", {}, TIEFailure::Truncated},
      {"no magic", Bytes("Q6 1 1 255\n..."), TIEFailure::BadHeader},
      {"P7", Bytes("P7 1 1 255\n..."), TIEFailure::BadHeader},
      {"zero width", Bytes("P5 0 3 255\n"), TIEFailure::BadHeader},
      {"negative height", Bytes("P5 3 -3 255\n..."), TIEFailure::BadHeader},
      {"not a number", Bytes("P5 3 x 255\n..."), TIEFailure::BadHeader},
      {"maxval 0", Bytes("P5 1 1 0\n."), TIEFailure::BadHeader},
      {"maxval too big", Bytes("P5 1 1 65536\n.."), TIEFailure::BadHeader},
      {"header ends", Bytes("P6 2 2"), TIEFailure::Truncated},
      {"huge size from little data", hugeP4, TIEFailure::Truncated},
      {"huge side", Bytes("P4 99999999999 1\n"), TIEFailure::TooLarge},
      {"raw data short", shortP6, TIEFailure::Truncated},
      {"16-bit data short", shortP5w, TIEFailure::Truncated},
      {"plain data short", Bytes("P2 2 2 255\n1 2 3"), TIEFailure::Truncated},
      {"plain bits short", Bytes("P1 3 3\n0101"), TIEFailure::Truncated},
  };
  for (const Case& c : cases) {
    auto d = DecodeWith(PXMFormat(), c.data);
    EXPECT_TRUE(d->aborted) << c.what;
    EXPECT_EQ(d->failure.Reason, c.reason) << c.what << ": " << d->failure.Text();
  }
  // A short file keeps the rows it has.
  auto d = DecodeWith(PXMFormat(), shortP6);
  ASSERT_TRUE(d->bmp.HasPixels());
  EXPECT_EQ(d->bmp.PixelColor(0, 0), CreateRGB(7, 7, 7));
  EXPECT_EQ(d->bmp.PixelColor(3, 3), CreateRGB(0, 0, 0));
}

TEST(PnmProbe, ClaimsCompleteHeadersOnly) {
  struct Case {
    const char* text;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"P6 1 1 255\nabc", true}, {"P4\n# c\n8 1\n\xff", true}, {"P1 1 1 0", true},    {"P2 3 3 65535 ", true},
      {"P6 1 1", false},         {"P6 0 1 255\n", false},      {"P6 1 1 0\n", false}, {"P8 1 1 255\n", false},
      {" P6 1 1 255\n", false},  {"P61 1 255\n", false},       {"Px 1 1 1\n", false}, {"P5 -1 1 255\n", false},
  };
  for (const Case& c : cases) {
    TIEMemoryStream s(c.text, std::strlen(c.text));
    EXPECT_EQ(PXMProbe(s), c.expected) << c.text;
  }
}

TIEBitmap& Picture(TIEBitmap& bmp, int w, int h) {
  bmp.AllocatePixels(w, h, ie24bgr);
  for (int y = 0; y < h; ++y) {
    uint8_t* r = bmp.RowPointer(y);
    for (int x = 0; x < w; ++x) {
      r[3 * x] = uint8_t(x * 7 + y);
      r[3 * x + 1] = uint8_t(y * 13);
      r[3 * x + 2] = uint8_t((x * y) ^ 0x5A);
    }
  }
  return bmp;
}

// Every kind the writer makes reads back, by Pillow and by ImageMagick, as what
// was written: P6 exactly, P5 as the grey the writer states, P4 bit for bit.
TEST(PnmWrite, EveryKindReadsBackInTheTools) {
  const std::string dir = TempDir();
  TIEBitmap colour;
  Picture(colour, 13, 5);  // odd width: P4 rows end in spare bits
  struct Kind {
    const char* name;
    int bits, samples;
  };
  for (const Kind& k : {Kind{"k.ppm", 8, 3}, Kind{"k.pgm", 8, 1}, Kind{"k.pbm", 1, 1}}) {
    SCOPED_TRACE(k.name);
    TIOParamsVals params;
    params.BitsPerSample = k.bits;
    params.SamplesPerPixel = k.samples;
    params.PXM_CommentLines = {"first", "two\nlines"};
    auto bytes = EncodeWith(PXMFormat(), colour, params);
    ASSERT_FALSE(bytes.empty());
    const std::string path = dir + "/" + k.name;
    SaveBytes(path, bytes);
    auto back = DecodeWith(PXMFormat(), bytes);
    ASSERT_TRUE(back->Ok());
    EXPECT_EQ(back->params.PXM_CommentLines, (std::vector<std::string>{"first", "two lines"}));
    RgbaImage expected = Opaque(colour);
    for (size_t i = 0; i < expected.rgba.size(); i += 4) {
      uint8_t* p = &expected.rgba[i];
      const int grey = (21 * p[0] + 71 * p[1] + 8 * p[2]) / 100;
      if (k.samples == 1 && k.bits == 8) p[0] = p[1] = p[2] = uint8_t(grey);
    }
    if (k.bits == 1) {  // compare with our own 1-bit reduction
      TIEBitmap mono;
      mono.CopyFrom(colour);
      mono.SetPixelType(ie1bw);
      expected = Opaque(mono);
    }
    EXPECT_EQ(MaxDiff(back->Rgba(), expected, false), 0);
    auto pil = PillowDecodeMany({path});
    ASSERT_TRUE(pil.count(path));
    EXPECT_EQ(MaxDiff(pil[path], expected, false), 0);
    RgbaImage mg;
    ASSERT_TRUE(MagickDecode(path, 13, 5, mg));
    EXPECT_EQ(MaxDiff(mg, expected, false), 0);
  }
  // The header of a 24-bit picture without comments: single spaces, one line feed.
  TIEBitmap big;
  big.AllocatePixels(640, 480, ie24bgr);
  TIOParamsVals params;
  auto bytes = EncodeWith(PXMFormat(), big, params);
  ASSERT_EQ(bytes.size(), 15u + 640u * 480u * 3u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 15), "P6 640 480 255\n");
}

}  // namespace
}  // namespace tavrelo
