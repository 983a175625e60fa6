// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/pcx.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "formats/codec_run.h"
#include "image/settings.h"

namespace tavrelo {
namespace {

using namespace testing;

// A 128-byte header for hand-made files.
std::vector<uint8_t> Header(int bits, int planes, int w, int h, int bytesPerLine, int encoding = 1) {
  std::vector<uint8_t> d(128, 0);
  d[0] = 10;
  d[1] = 5;
  d[2] = uint8_t(encoding);
  d[3] = uint8_t(bits);
  d[8] = uint8_t(w - 1);
  d[9] = uint8_t((w - 1) >> 8);
  d[10] = uint8_t(h - 1);
  d[11] = uint8_t((h - 1) >> 8);
  d[12] = 72;
  d[14] = 72;
  d[65] = uint8_t(planes);
  d[66] = uint8_t(bytesPerLine);
  d[67] = uint8_t(bytesPerLine >> 8);
  return d;
}

void Append(std::vector<uint8_t>& d, std::initializer_list<uint8_t> bytes) { d.insert(d.end(), bytes); }

// A 256-colour palette: entry i is (i, 255 - i, i / 2).
void AppendGreyishPalette(std::vector<uint8_t>& d) {
  d.push_back(12);
  for (int i = 0; i < 256; ++i) Append(d, {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
}

// Every PCX of the corpus decodes like Pillow; the files Pillow refuses fail
// with a reason. The one-pixel file of 1 bit in 4 planes has bits 0 and 1 set
// (index 3, red in its header palette), which the Pillow at hand reads as 5.
TEST(PcxConformance, CorpusDecodesLikePillow) {
  auto files = ListFiles(CorpusDir() + "/pillow", {".pcx"});
  ASSERT_GE(files.size(), 5u);
  auto pillow = PillowDecodeMany(files);
  int compared = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    auto d = DecodeFileWith(PCXFormat(), f);
    if (!pillow.count(f)) {
      EXPECT_TRUE(d->aborted);
      EXPECT_NE(d->failure.Reason, TIEFailure::None);
      continue;
    }
    ASSERT_TRUE(d->Ok()) << d->failure.Text();
    if (f.find("p_4_planes") != std::string::npos) {
      EXPECT_EQ(d->bmp.PixelColor(0, 0), CreateRGB(255, 0, 0));
      continue;
    }
    EXPECT_EQ(MaxDiff(d->Rgba(), pillow[f], false), 0);
    ++compared;
  }
  EXPECT_GE(compared, 2);
}

// What ImageMagick and Pillow write (24-bit, 256 colours, grey, 16 colours,
// 1 bit, with alpha) decodes as the writing tool reads it back.
TEST(PcxConformance, ToolWrittenVariantsDecodeLikeTheTools) {
  const std::string dir = TempDir();
  const std::string src = CorpusDir() + "/pillow/hopper.bmp";
  const std::vector<std::pair<std::string, std::string>> magick = {
      {"m_rgb.pcx", ""},
      {"m_pal.pcx", "-type Palette"},
      {"m_grey.pcx", "-type Grayscale"},
      {"m_16.pcx", "-colors 16"},
      {"m_4.pcx", "-colors 4"},
      {"m_1.pcx", "-type Bilevel"},
      {"m_rgba.pcx", "-alpha set -channel A -evaluate set 50% +channel"},
      {"m_odd.pcx", "-crop 37x21+3+5 +repage"},
      {"m_odd_pal.pcx", "-crop 37x21+3+5 +repage -type Palette"},
  };
  for (const auto& [name, args] : magick) {
    const std::string out = dir + "/" + name;
    ASSERT_EQ(RunCommand("convert '" + src + "' " + args + " '" + out + "'"), 0) << name;
    SCOPED_TRACE(name);
    auto d = DecodeFileWith(PCXFormat(), out);
    ASSERT_TRUE(d->Ok()) << d->failure.Text();
    RgbaImage mg;
    ASSERT_TRUE(MagickDecode(out, d->bmp.Width(), d->bmp.Height(), mg));
    EXPECT_EQ(MaxDiff(d->Rgba(), mg, false), 0);
  }
  std::ofstream(dir + "/pil.py") << "import sys\nfrom PIL import Image\n"
                                    "im = Image.open(sys.argv[1]).convert('RGB')\n"
                                    "d = sys.argv[2]\n"
                                    "im.save(d + '/p_rgb.pcx')\n"
                                    "im.convert('L').save(d + '/p_l.pcx')\n"
                                    "im.convert('P').save(d + '/p_p.pcx')\n"
                                    "im.convert('1').save(d + '/p_1.pcx')\n"
                                    "im.crop((0, 0, 33, 9)).save(d + '/p_odd.pcx')\n";
  ASSERT_EQ(RunCommand(Python() + " " + dir + "/pil.py '" + src + "' " + dir), 0);
  std::vector<std::string> made;
  for (const char* n : {"p_rgb.pcx", "p_l.pcx", "p_p.pcx", "p_1.pcx", "p_odd.pcx"}) made.push_back(dir + "/" + n);
  auto pillow = PillowDecodeMany(made);
  for (const auto& f : made) {
    SCOPED_TRACE(f);
    auto d = DecodeFileWith(PCXFormat(), f);
    ASSERT_TRUE(d->Ok()) << d->failure.Text();
    ASSERT_TRUE(pillow.count(f));
    EXPECT_EQ(MaxDiff(d->Rgba(), pillow[f], false), 0);
  }
}

TEST(PcxRead, RunsCrossScanLinesAndPlanesMakeIndices) {
  // 256 colours, 4 x 2: one run of 6 copies of 7 spans the end of the first line.
  std::vector<uint8_t> runs = Header(8, 1, 4, 2, 4);
  Append(runs, {0xC6, 7, 1, 2});
  AppendGreyishPalette(runs);
  auto d = DecodeWith(PCXFormat(), runs);
  ASSERT_TRUE(d->Ok()) << d->failure.Text();
  for (int x = 0; x < 4; ++x) EXPECT_EQ(d->bmp.PixelColor(x, 0), CreateRGB(7, 248, 3));
  EXPECT_EQ(d->bmp.PixelColor(1, 1), CreateRGB(7, 248, 3));
  EXPECT_EQ(d->bmp.PixelColor(2, 1), CreateRGB(1, 254, 0));
  EXPECT_EQ(d->bmp.PixelColor(3, 1), CreateRGB(2, 253, 1));
  EXPECT_EQ(d->params.FilePaletteCount, 256);

  // 16 colours as 1 bit in 4 planes: plane k holds bit k of the index.
  std::vector<uint8_t> planes = Header(1, 4, 3, 1, 2, 0);
  for (int i = 0; i < 16; ++i) {
    planes[16 + 3 * i] = uint8_t(i * 16);
    planes[17 + 3 * i] = uint8_t(i);
    planes[18 + 3 * i] = 0;
  }
  // Pixel 0: index 1+4 = 5; pixel 1: 2+8 = 10; pixel 2: 15.
  Append(planes, {0xA0, 0, 0x60, 0, 0xA0, 0, 0x60, 0});
  auto p = DecodeWith(PCXFormat(), planes);
  ASSERT_TRUE(p->Ok()) << p->failure.Text();
  EXPECT_EQ(p->params.BitsPerSample, 4);
  EXPECT_EQ(p->params.SamplesPerPixel, 1);
  EXPECT_EQ(p->params.FilePaletteCount, 16);
  EXPECT_EQ(p->bmp.PixelColor(0, 0), CreateRGB(80, 5, 0));
  EXPECT_EQ(p->bmp.PixelColor(1, 0), CreateRGB(160, 10, 0));
  EXPECT_EQ(p->bmp.PixelColor(2, 0), CreateRGB(240, 15, 0));
  EXPECT_FALSE(p->params.PCX_RLE);

  // A dpi field of 0 gives the default resolution in both directions.
  std::vector<uint8_t> dpi = Header(1, 1, 8, 1, 2, 0);
  dpi[12] = 0;
  dpi[14] = 150;
  Append(dpi, {0xF0, 0});
  auto r = DecodeWith(PCXFormat(), dpi, true);
  ASSERT_TRUE(r->Ok());
  EXPECT_EQ(r->params.ResolutionX(), DefaultResolutionX);
  EXPECT_EQ(r->params.ResolutionY(), DefaultResolutionY);
  EXPECT_EQ(r->params.PixelWidth, 8);
  EXPECT_FALSE(r->bmp.HasPixels());
}

TEST(PcxRead, BadFilesFailWithAReason) {
  auto hd = [](int bits, int planes, int w, int h, int bpl) { return Header(bits, planes, w, h, bpl); };
  std::vector<uint8_t> ok = hd(8, 3, 5, 3, 6);
  for (int i = 0; i < 3 * 3; ++i) Append(ok, {0xC6, uint8_t(i * 20)});
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    TIEFailure reason;
  };
  auto with = [&](std::vector<uint8_t> d, size_t at, uint8_t v) {
    d[at] = v;
    return d;
  };
  std::vector<uint8_t> cut(ok.begin(), ok.end() - 3);
  std::vector<uint8_t> huge = hd(8, 3, 30000, 30000, 30000);
  Append(huge, {0xFF, 1, 0xFF, 1});
  std::vector<uint8_t> noPalette = hd(8, 1, 2, 2, 2);
  Append(noPalette, {1, 2, 3, 4});
  const std::vector<Case> cases = {
      {"short header", std::vector<uint8_t>(ok.begin(), ok.begin() + 100), TIEFailure::Truncated},
      {"manufacturer", with(ok, 0, 11), TIEFailure::BadHeader},
      {"encoding 2", with(ok, 2, 2), TIEFailure::BadHeader},
      {"0 bits", with(ok, 3, 0), TIEFailure::BadHeader},
      {"9 bits", with(ok, 3, 9), TIEFailure::BadHeader},
      {"xmin past xmax", with(ok, 4, 9), TIEFailure::BadHeader},
      {"bytes per line too small", with(ok, 66, 4), TIEFailure::BadHeader},
      {"8 bits in 2 planes", with(ok, 65, 2), TIEFailure::Unsupported},
      {"cut in the last line", cut, TIEFailure::Truncated},
      {"huge from a few bytes", huge, TIEFailure::Truncated},
      {"256 colours without room for the palette", noPalette, TIEFailure::Truncated},
  };
  for (const Case& c : cases) {
    auto d = DecodeWith(PCXFormat(), c.data);
    EXPECT_TRUE(d->aborted) << c.what;
    EXPECT_EQ(d->failure.Reason, c.reason) << c.what << ": " << d->failure.Text();
  }
  auto good = DecodeWith(PCXFormat(), ok);
  ASSERT_TRUE(good->Ok()) << good->failure.Text();
  EXPECT_EQ(good->bmp.PixelColor(4, 2), CreateRGB(120, 140, 160));
  // The rows before the cut are kept.
  auto partial = DecodeWith(PCXFormat(), cut);
  EXPECT_EQ(partial->bmp.PixelColor(0, 1), CreateRGB(60, 80, 100));
}

TEST(PcxProbe, HeadersAndStreamHeaders) {
  auto probe = [](std::vector<uint8_t> d) {
    TIEMemoryStream s(d);
    return PCXProbe(s);
  };
  std::vector<uint8_t> h = Header(8, 3, 5, 3, 6);
  h.push_back(0);
  EXPECT_TRUE(probe(h));
  EXPECT_FALSE(probe(std::vector<uint8_t>(h.begin(), h.begin() + 128)));
  std::vector<uint8_t> v6 = h;
  v6[1] = 6;
  EXPECT_FALSE(probe(v6));
  // A Targa file with a 10-byte image ID starts with 10 too.
  std::vector<uint8_t> tga = h;
  tga[1] = 0;
  tga[2] = 2;
  EXPECT_FALSE(probe(tga));
  EXPECT_TRUE(probe({'P', 'C', 'X', 0, 10}));
  EXPECT_FALSE(probe({'P', 'C', 'X', 0}));
}

TIEBitmap& Picture(TIEBitmap& bmp, int w, int h) {
  bmp.AllocatePixels(w, h, ie24bgr);
  for (int y = 0; y < h; ++y) {
    uint8_t* r = bmp.RowPointer(y);
    for (int x = 0; x < w; ++x) {
      r[3 * x] = uint8_t(x < w / 2 ? 200 : x * 9);  // runs in the left half
      r[3 * x + 1] = uint8_t(y * 11);
      r[3 * x + 2] = uint8_t(x * y);
    }
  }
  return bmp;
}

// Every writer option reads back as written by us, by Pillow and by ImageMagick
// (Pillow has no reader for 4-bit files). 24 bits keep the picture exactly.
TEST(PcxWrite, EveryOptionReadsBackInTheTools) {
  const std::string dir = TempDir();
  TIEBitmap src;
  Picture(src, 37, 9);  // odd width: every line gets a padding byte
  struct Option {
    int bits, samples;
    bool rle;
  };
  for (const Option& o : {Option{8, 3, true}, Option{8, 3, false}, Option{8, 1, true}, Option{8, 1, false},
                          Option{4, 1, true}, Option{4, 1, false}, Option{1, 1, true}, Option{1, 1, false}}) {
    const std::string name = "w" + std::to_string(o.bits * o.samples) + (o.rle ? "r" : "u") + ".pcx";
    SCOPED_TRACE(name);
    TIOParamsVals params;
    params.BitsPerSample = o.bits;
    params.SamplesPerPixel = o.samples;
    params.PCX_RLE = o.rle;
    auto bytes = EncodeWith(PCXFormat(), src, params);
    ASSERT_GT(bytes.size(), 128u);
    EXPECT_EQ(bytes[66] | (bytes[67] << 8), o.bits * o.samples == 1 ? 6 : o.bits == 4 ? 20 : 38);
    const std::string path = dir + "/" + name;
    SaveBytes(path, bytes);
    auto back = DecodeWith(PCXFormat(), bytes);
    ASSERT_TRUE(back->Ok()) << back->failure.Text();
    EXPECT_EQ(back->params.PCX_RLE, o.rle);
    RgbaImage ours = back->Rgba();
    if (o.samples == 3) EXPECT_EQ(MaxDiff(ours, Opaque(src), false), 0);
    if (o.bits == 1) {
      TIEBitmap mono;
      mono.CopyFrom(src);
      mono.SetPixelType(ie1bw);
      EXPECT_EQ(MaxDiff(ours, Opaque(mono), false), 0);
    }
    // The ImageMagick at hand reads 1-bit PCX with 1 as black whatever the
    // palette says; Pillow, like this reader, takes 1 as white.
    if (o.bits != 1) {
      RgbaImage mg;
      ASSERT_TRUE(MagickDecode(path, 37, 9, mg));
      EXPECT_EQ(MaxDiff(mg, ours, false), 0);
    }
    // Pillow reads every PCX as run-length coded and has no 4-bit reader.
    if (o.bits != 4 && o.rle) {
      auto pil = PillowDecodeMany({path});
      ASSERT_TRUE(pil.count(path));
      EXPECT_EQ(MaxDiff(pil[path], ours, false), 0);
    }
  }
  // A single byte of 0xC0 or more is written as a run of one.
  TIEBitmap one;
  one.AllocatePixels(2, 1, ie24bgr);
  uint8_t* r = one.RowPointer(0);
  r[0] = 0, r[1] = 0, r[2] = 0xC5;  // red 0xC5, then red 0
  r[3] = 0, r[4] = 0, r[5] = 0;
  TIOParamsVals params;
  auto bytes = EncodeWith(PCXFormat(), one, params);
  ASSERT_GE(bytes.size(), 131u);
  EXPECT_EQ(bytes[128], 0xC1);
  EXPECT_EQ(bytes[129], 0xC5);
  EXPECT_EQ(bytes[130], 0);
}

}  // namespace
}  // namespace tavrelo
