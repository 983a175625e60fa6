// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/png.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "formats/oracle.h"

namespace tavrelo {
namespace {

using testing::CorpusDir;
using testing::RgbaImage;

// Collects everything one ReadPNGStream call fills. The reader sets aborted through
// progress.Aborting, and the tests take that as failure. percents records each progress value in
// call order.
struct PngLoad {
  TIEBitmap bmp;
  TIOParamsVals params;
  TIEMask mask;
  std::atomic<bool> aborted = false;
  std::vector<int> percents;
};

// native sets NativePixelFormat before the read, which lets the reader keep palette or grey pixel
// types. composite is passed through to the reader.
void ReadBytes(const std::vector<uint8_t>& bytes, PngLoad& out, bool composite = false, bool native = false) {
  TIEMemoryStream s(bytes);
  out.params.NativePixelFormat = native;
  TProgressRec progress;
  progress.Aborting = &out.aborted;
  progress.OnProgress = [&](void*, int p) { out.percents.push_back(p); };
  ReadPNGStream(s, out.bmp, out.params, composite, &out.mask, false, progress);
}

std::string Suite(const std::string& name) { return CorpusDir() + "/pngsuite/" + name; }

// A mask of zero size counts as opaque.
bool WholeMaskOpaque(const TIEMask& m) {
  for (int y = 0; y < m.Height(); ++y)
    for (int x = 0; x < m.Width(); ++x)
      if (m.GetPixel(x, y) != 255) return false;
  return true;
}

// Every PngSuite file is either expected to fail or compared with one Pillow decode of the whole
// suite.
TEST(PngConformance, SuiteMatchesPillowAndBrokenFilesFail) {
  auto files = testing::ListFiles(CorpusDir() + "/pngsuite", {".png"});
  ASSERT_GT(files.size(), 150u);
  auto decoded = testing::PillowDecodeMany(files);
  int compared = 0, broken = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    const std::string name = std::filesystem::path(f).filename().string();
    PngLoad ld;
    ReadBytes(ReadWholeFile(f), ld);
    // Files whose names start with 'x' must abort, and exactly 14 of them are expected below.
    if (name[0] == 'x') {
      EXPECT_TRUE(ld.aborted);
      ++broken;
      continue;
    }
    ASSERT_FALSE(ld.aborted);
    auto it = decoded.find(f);
    // Every file that is not expected to fail must also have been decoded by Pillow.
    ASSERT_NE(it, decoded.end());
    const RgbaImage& ref = it->second;
    RgbaImage ours = testing::ToRgba(ld.bmp, &ld.mask);
    ASSERT_EQ(ours.width, ref.width);
    ASSERT_EQ(ours.height, ref.height);
    ++compared;
    // Colours and alpha (an alpha channel, palette transparency or a colour key).
    // Pillow misses the colour key of 4-bit and 16-bit grey: their alpha is
    // ImageMagick's (whose colours of 4-bit grey are off the scale), their colours Pillow's.
    if (name == "tbbn0g04.png" || name == "tbwn0g16.png") {
      // For these two files, alpha is checked against ImageMagick byte by byte.
      RgbaImage magick;
      ASSERT_TRUE(testing::MagickDecodeRgba(f, ours.width, ours.height, magick));
      int alphaDiff = 0;
      // Starting at 3 and stepping by 4 visits only the alpha bytes.
      for (size_t i = 3; i < ours.rgba.size(); i += 4)
        alphaDiff = std::max(alphaDiff, std::abs(ours.rgba[i] - magick.rgba[i]));
      EXPECT_EQ(alphaDiff, 0);
      EXPECT_FALSE(WholeMaskOpaque(ld.mask));
      // With both flags false, colours are compared at every pixel, transparent ones included, and
      // alpha is left out.
      EXPECT_EQ(testing::MaxDiff(ours, ref, false, false), 0);
      continue;
    }
    // For all other files, colour under a fully transparent pixel is free, because MaxShownDiff
    // weights it by alpha.
    EXPECT_EQ(testing::MaxShownDiff(ours, ref), 0);
  }
  EXPECT_GT(compared, 140);
  EXPECT_EQ(broken, 14);
}

// Colour keys as Pillow (RGB and grey of 8 bits) and ImageMagick (grey of 1
// and 16 bits, RGB of 16 bits) write them, and a palette's tRNS read with its
// indices kept: the keyed pixels are transparent, as both programs show them.
// (4-bit grey keys are in the suite above.)
TEST(PngConformance, ColourKeysMakeTheirPixelsTransparent) {
  // Pillow writes a 12 x 6 RGB picture of (10, 20, 30) with one differently coloured pixel per
  // column. The background colour is the key. The grey copy uses the grey of (0, 1), which is
  // background, and the quantized copy makes palette index 0 transparent.
  const std::string dir = testing::TempDir();
  ASSERT_TRUE(
      testing::RunPillow("d = sys.argv[1]\n"
                         "rgb = Image.new('RGB', (12, 6), (10, 20, 30))\n"
                         "for x in range(12): rgb.putpixel((x, x % 6), (200, 100 + x, 50))\n"
                         "rgb.save(d + '/rgb8.png', transparency=(10, 20, 30))\n"
                         "l = rgb.convert('L')\n"
                         "l.save(d + '/grey8.png', transparency=l.getpixel((0, 1)))\n"
                         "rgb.quantize(4).save(d + '/pal.png', transparency=0)\n",
                         dir));
  const std::string grey8 = "'" + dir + "/grey8.png'";
  // ImageMagick derives three more files from these: a 1-bit grey file with black transparent, a
  // 16-bit grey file, and a 48-bit RGB file keyed on rgb(10, 20, 30).
  for (const std::string& cmd :
       {"convert " + grey8 + " -threshold 50% -transparent black -define png:color-type=0 -define png:bit-depth=1 '" +
            dir + "/grey1.png'",
        "convert " + grey8 + " -depth 16 -define png:color-type=0 -define png:bit-depth=16 '" + dir + "/grey16.png'",
        "convert '" + dir + "/rgb8.png' -alpha off -depth 16 -transparent 'rgb(10,20,30)' -define png:format=png48 '" +
            dir + "/rgb16.png'"})
    ASSERT_EQ(testing::RunCommand(cmd + " 2>/dev/null"), 0) << cmd;
  std::vector<std::string> files;
  for (const char* n : {"rgb8", "grey8", "grey1", "grey16", "rgb16", "pal"}) files.push_back(dir + "/" + n + ".png");
  auto pil = testing::PillowDecodeMany(files);
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    // Each file is read twice, once converted and once with native pixel formats, so both paths
    // must apply the key.
    for (const bool native : {false, true}) {
      PngLoad ld;
      ReadBytes(ReadWholeFile(f), ld, false, native);
      ASSERT_FALSE(ld.aborted);
      const RgbaImage ours = testing::ToRgba(ld.bmp, &ld.mask);
      // At least one keyed pixel must be transparent, so an all-opaque read cannot pass.
      EXPECT_FALSE(WholeMaskOpaque(ld.mask));
      RgbaImage magick;
      ASSERT_TRUE(testing::MagickDecodeRgba(f, ours.width, ours.height, magick));
      EXPECT_EQ(testing::MaxShownDiff(ours, magick), 0);
      // The oracle's 16-bit grey path drops Pillow's key with the low byte.
      if (pil.count(f) && f.find("grey16") == std::string::npos) EXPECT_EQ(testing::MaxShownDiff(ours, pil[f]), 0);
    }
  }
}

// basn6a08 is 8-bit RGBA. Without compositing it loads as a 24-bit bitmap plus an alpha mask.
TEST(PngRead, AlphaMaskAndCompositing) {
  PngLoad plain;
  ReadBytes(ReadWholeFile(Suite("basn6a08.png")), plain);
  ASSERT_FALSE(plain.aborted);
  EXPECT_EQ(plain.bmp.PixelType(), ie24bgr);
  EXPECT_FALSE(WholeMaskOpaque(plain.mask));
  EXPECT_EQ(plain.params.SamplesPerPixel, 4);

  // No bKGD: transparent pixels take PNG_BackColour.
  PngLoad comp;
  // This colour is one the file does not use, so filled pixels can be told apart.
  comp.params.PNG_BackColour = {30, 20, 10};
  ReadBytes(ReadWholeFile(Suite("basn6a08.png")), comp, true);
  ASSERT_FALSE(comp.aborted);
  int transparentSeen = 0;
  // Fully transparent pixels must show the background colour and fully opaque ones must keep their
  // colour. Partly transparent pixels are not checked.
  for (int y = 0; y < plain.mask.Height(); ++y)
    for (int x = 0; x < plain.mask.Width(); ++x)
      if (plain.mask.GetPixel(x, y) == 0) {
        ++transparentSeen;
        ASSERT_EQ(comp.bmp.PixelColor(x, y), (TIEColorTriple{30, 20, 10}));
      } else if (plain.mask.GetPixel(x, y) == 255) {
        ASSERT_EQ(comp.bmp.PixelColor(x, y), plain.bmp.PixelColor(x, y));
      }
  EXPECT_GT(transparentSeen, 0);

  // A bKGD chunk (white here) wins and is reported.
  PngLoad white;
  // The preset value differs from white, so the assertion shows that the reader overwrote it.
  white.params.PNG_BackColour = {1, 2, 3};
  ReadBytes(ReadWholeFile(Suite("bgwn6a08.png")), white, true);
  ASSERT_FALSE(white.aborted);
  EXPECT_EQ(white.params.PNG_BackColour, (TIEColorTriple{255, 255, 255}));
}

TEST(PngRead, DepthsAndNativeFormats) {
  PngLoad rgb16;
  ReadBytes(ReadWholeFile(Suite("basn2c16.png")), rgb16);
  EXPECT_EQ(rgb16.params.BitsPerSample, 16);
  EXPECT_EQ(rgb16.bmp.PixelType(), ie24bgr);
  // First pixel of the file is 0xFFFF, 0xFFFF, 0x0000.
  EXPECT_EQ(rgb16.bmp.PixelColor(0, 0), (TIEColorTriple{0, 255, 255}));

  PngLoad grey4;
  ReadBytes(ReadWholeFile(Suite("basn0g04.png")), grey4);
  EXPECT_EQ(grey4.params.BitsPerSample, 4);
  EXPECT_EQ(grey4.bmp.PixelType(), ie24bgr);
  // The bottom-right pixel of the 32 by 32 picture must be a grey, with equal channels.
  const TIEColorTriple c = grey4.bmp.PixelColor(31, 31);
  EXPECT_TRUE(c.r == c.g && c.g == c.b);

  // A 1-bit palette of two colours: they are kept (a 1-bit bitmap is black and white).
  PngLoad pal1;
  // Only the two-entry palette is kept through a 24-bit bitmap. The grey 1-bit file below stays
  // ie1bw.
  ReadBytes(ReadWholeFile(Suite("basn3p01.png")), pal1);
  EXPECT_EQ(pal1.bmp.PixelType(), ie24bgr);
  EXPECT_EQ(pal1.params.BitsPerSample, 1);
  EXPECT_EQ(pal1.params.FilePaletteCount, 2);
  PngLoad grey1;
  ReadBytes(ReadWholeFile(Suite("basn0g01.png")), grey1);
  EXPECT_EQ(grey1.bmp.PixelType(), ie1bw);

  PngLoad pal8;
  // With native formats, the palette file keeps its palette, and the entries match the file's
  // palette.
  ReadBytes(ReadWholeFile(Suite("basn3p08.png")), pal8, false, true);
  EXPECT_EQ(pal8.bmp.PixelType(), ie8pal);
  EXPECT_EQ(pal8.bmp.PaletteEntry(5), pal8.params.FilePalette[5]);
  PngLoad grey8;
  ReadBytes(ReadWholeFile(Suite("basn0g08.png")), grey8, false, true);
  EXPECT_EQ(grey8.bmp.PixelType(), ie8gray);
}

TEST(PngRead, InterlacedProgressEndsAfterLastPass) {
  PngLoad ld;
  ReadBytes(ReadWholeFile(Suite("basi0g08.png")), ld);
  ASSERT_FALSE(ld.aborted);
  EXPECT_TRUE(ld.params.PNG_InterlaceUsed);
  // The test expects 32 reports for each of the 7 passes, 224 in all. The last must be exactly
  // 100, the one before it below 100, and the whole sequence must not decrease.
  ASSERT_EQ(ld.percents.size(), size_t(7 * 32));
  EXPECT_EQ(ld.percents.back(), 100);
  EXPECT_LT(ld.percents[ld.percents.size() - 2], 100);
  EXPECT_TRUE(std::is_sorted(ld.percents.begin(), ld.percents.end()));
}

TEST(PngRead, TruncatedAndForeignDataFailCleanly) {
  for (const char* name : {"basn2c08.png", "basi6a16.png", "basn3p02.png"}) {
    const auto bytes = ReadWholeFile(Suite(name));
    // The cuts are: empty, inside the 8-byte signature, inside the header chunk, later chunks,
    // half the file, and 13 bytes short, which drops the 12-byte IEND chunk and one byte before
    // it.
    for (size_t cut : {size_t(0), size_t(7), size_t(20), size_t(40), bytes.size() / 2, bytes.size() - 13}) {
      SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(cut));
      PngLoad ld;
      ReadBytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(cut)), ld);
      EXPECT_TRUE(ld.aborted);
    }
  }
  // These files only have to make the reader return. Their outcome is not checked.
  std::vector<std::string> bad = testing::ListFiles(CorpusDir() + "/image-rs/bad", {".png"}, true);
  for (const auto& f : testing::ListFiles(CorpusDir() + "/pillow", {".png"}))
    if (f.find("crash") != std::string::npos || f.find("fuzz") != std::string::npos) bad.push_back(f);
  for (const auto& f : bad) {
    SCOPED_TRACE(f);
    PngLoad ld;
    ReadBytes(ReadWholeFile(f), ld);  // must return; a picture is allowed when the data is whole
  }
}

TEST(PngRead, SignatureProbeRestoresPosition) {
  TIEMemoryStream png(ReadWholeFile(Suite("basn0g01.png")));
  EXPECT_TRUE(IsPNGStream(png));
  EXPECT_EQ(png.Position(), 0);
  // Six bytes are shorter than the signature. The probe must still put the position back to 0.
  TIEMemoryStream shortOne(std::vector<uint8_t>{0x89, 'P', 'N', 'G', 13, 10});
  EXPECT_FALSE(IsPNGStream(shortOne));
  EXPECT_EQ(shortOne.Position(), 0);
}

// A picture with `colours` distinct colours (or greys) in stripes.
void MakePicture(TIEBitmap& bmp, int w, int h, int colours, bool grey) {
  bmp.AllocatePixels(w, h, ie24bgr);
  for (int y = 0; y < h; ++y) {
    uint8_t* r = bmp.RowPointer(y);
    for (int x = 0; x < w; ++x) {
      // Colour index i = (x + 3y) % colours is spread over 0..255. With 4 colours, i times 85
      // gives 0, 85, 170 and 255, and max(1, ...) keeps a single colour from dividing by zero.
      const int i = (x + 3 * y) % colours;
      const uint8_t v = uint8_t(i * 255 / std::max(1, colours - 1));
      r[3 * x] = v;
      r[3 * x + 1] = grey ? v : uint8_t(255 - v);
      r[3 * x + 2] = grey ? v : uint8_t((i * 67) & 255);
    }
  }
}

// bits and samples go into the writer's params, colours and grey go to MakePicture, oneBit turns
// the source into ie1bw, and withMask adds a mask.
struct RoundTripCase {
  const char* label;
  int bits, samples, colours;
  bool grey, withMask, interlaced, oneBit;
};

TEST(PngWrite, EveryColourTypeReadsBackIdentically) {
  const RoundTripCase cases[] = {
      {"grey 1-bit", 1, 1, 2, true, false, false, true},
      {"two colours 1-bit", 1, 1, 2, false, false, false, false},
      {"two colours 1-bit with transparency", 1, 1, 2, false, true, false, false},
      {"palette 2-bit", 2, 1, 4, false, false, false, false},
      {"palette 4-bit interlaced", 4, 1, 16, false, false, true, false},
      {"palette 8-bit", 8, 1, 200, false, false, false, false},
      {"grey 8-bit", 8, 1, 256, true, false, false, false},
      {"rgb", 8, 3, 1000, false, false, true, false},
      {"rgba", 8, 3, 1000, false, true, false, false},
      {"palette with tRNS", 8, 1, 50, false, true, false, false},
  };
  std::vector<std::string> paths;
  std::vector<RgbaImage> decodedByUs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TIEBitmap src;
    MakePicture(src, 37, 29, c.colours, c.grey);
    if (c.oneBit) src.SetPixelType(ie1bw);
    TIEMask mask;
    // Pixels with (x + y) % 5 == 0 are fully transparent. Otherwise single-sample cases are opaque
    // and RGB cases get partial alpha x * 7, which runs 0..252.
    if (c.withMask) {
      mask.AllocateBits(37, 29, 8);
      for (int y = 0; y < 29; ++y)
        for (int x = 0; x < 37; ++x)
          mask.SetPixel(x, y, (x + y) % 5 == 0 ? 0 : (c.samples == 1 ? 255 : uint8_t(x * 7)));
    }
    TIOParamsVals params;
    params.BitsPerSample = c.bits;
    params.SamplesPerPixel = c.samples;
    params.PNG_InterlaceUsed = c.interlaced;
    params.PNG_RowFilter = 2;
    // The 150 dpi is checked again after reading back.
    params.SetResolutionX(150);
    params.SetResolutionY(150);
    TIEMemoryStream out;
    std::atomic<bool> aborted = false;
    TProgressRec progress;
    progress.Aborting = &aborted;
    WritePNGStream(out, src, params, c.withMask ? &mask : nullptr, progress);
    ASSERT_FALSE(aborted);

    PngLoad back;
    ReadBytes(out.Data(), back);
    ASSERT_FALSE(back.aborted);
    EXPECT_EQ(back.params.ResolutionX(), 150);
    EXPECT_EQ(back.params.PNG_InterlaceUsed, c.interlaced);
    RgbaImage want = testing::ToRgba(src, c.withMask ? &mask : nullptr);
    RgbaImage ours = testing::ToRgba(back.bmp, &back.mask);
    if (c.withMask && c.samples == 1) {
      // Transparent pixels become palette entry 0; compare colours where opaque.
      for (size_t i = 3; i < want.rgba.size(); i += 4) ASSERT_EQ(ours.rgba[i], want.rgba[i]);
      // With onlyOpaqueOfB set, only pixels opaque in the source have their colours compared.
      EXPECT_EQ(testing::MaxDiff(ours, want, false, true), 0);
    } else {
      // Here alpha takes part in the comparison only for masked cases, and every pixel is
      // compared.
      EXPECT_EQ(testing::MaxDiff(ours, want, c.withMask, false), 0);
    }
    paths.push_back(testing::TempDir() + "/rt.png");
    WriteWholeFile(paths.back(), out.Data().data(), out.Data().size());
    decodedByUs.push_back(ours);
  }
  auto pil = testing::PillowDecodeMany(paths);
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    ASSERT_EQ(pil.count(paths[i]), 1u);
    // Pillow's decode is compared with our read-back rather than with the source picture, with
    // alpha included for masked cases.
    EXPECT_EQ(testing::MaxDiff(pil[paths[i]], decodedByUs[i], cases[i].withMask, false), 0);
  }
}

}  // namespace
}  // namespace tavrelo
