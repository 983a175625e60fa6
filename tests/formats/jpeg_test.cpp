// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/jpeg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "formats/oracle.h"
#include "formats/tiff.h"

namespace tavrelo {
namespace {

using testing::CorpusDir;
using testing::RgbaImage;

// Unlike the JPEG 2000 loader, this one has no failure record or mask; the abort flag alone tells
// success from failure.
struct JpegLoad {
  TIEBitmap bmp;
  TIOParamsVals params;
  std::atomic<bool> aborted = false;
};

// With paramsOnly set, only the header fields reach params and the bitmap is left without pixels.
void ReadBytes(const std::vector<uint8_t>& bytes, JpegLoad& out, bool paramsOnly = false) {
  TIEMemoryStream s(bytes);
  TProgressRec progress;
  progress.Aborting = &out.aborted;
  ReadJPEGStream(s, nullptr, out.bmp, false, paramsOnly, progress, out.params);
}

// Any abort counts as a non-fatal test failure, and the bytes written so far are still returned.
// Params may be changed by the writer.
std::vector<uint8_t> Encode(TIEBitmap& bmp, TIOParamsVals& params) {
  TIEMemoryStream out;
  std::atomic<bool> aborted = false;
  TProgressRec progress;
  progress.Aborting = &aborted;
  WriteJPEGStream(out, bmp, params, progress);
  EXPECT_FALSE(aborted);
  return out.Data();
}

// The first byte ramps with x and the second with y. The third alternates between 128 and 192 in
// 16×16 cells.
void MakeGradient(TIEBitmap& bmp, int w, int h) {
  bmp.AllocatePixels(w, h, ie24bgr);
  for (int y = 0; y < h; ++y) {
    uint8_t* r = bmp.RowPointer(y);
    for (int x = 0; x < w; ++x) {
      r[3 * x] = uint8_t(x * 255 / std::max(1, w - 1));
      r[3 * x + 1] = uint8_t(y * 255 / std::max(1, h - 1));
      r[3 * x + 2] = uint8_t(128 + ((x / 16 + y / 16) % 2) * 64);
    }
  }
}

// Both sides run the system's libjpeg with the accurate integer IDCT and fancy
// upsampling, so they agree exactly; CMYK goes through each side's own ink
// formula, which rounds differently by one step.
constexpr int kTolerance = 0;
constexpr int kCmykTolerance = 1;

// The image-rs folder is searched recursively and the Pillow folder is added to it. The listed
// truncated file must abort. Files Pillow rejects are only required not to crash, and models 3 and
// up are given the CMYK tolerance.
TEST(JpegConformance, CorpusMatchesPillow) {
  auto files = testing::ListFiles(CorpusDir() + "/image-rs/images/jpg", {".jpg", ".jpeg"}, true);
  for (const auto& f : testing::ListFiles(CorpusDir() + "/pillow", {".jpg", ".jpeg"})) files.push_back(f);
  ASSERT_GT(files.size(), 40u);
  auto decoded = testing::PillowDecodeMany(files);
  // Data that stops before the last row: our reader fails where Pillow pads.
  const std::set<std::string> truncated = {"truncated_jpeg.jpg"};
  int compared = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    const std::string name = std::filesystem::path(f).filename().string();
    JpegLoad ld;
    ReadBytes(ReadWholeFile(f), ld);
    if (truncated.count(name)) {
      EXPECT_TRUE(ld.aborted);
      continue;
    }
    auto it = decoded.find(f);
    if (it == decoded.end()) continue;  // Pillow cannot read it either: no crash is all we ask
    ASSERT_FALSE(ld.aborted);
    RgbaImage ours = testing::ToRgba(ld.bmp);
    const int diff = testing::MaxDiff(ours, it->second, false);
    EXPECT_GE(diff, 0);
    EXPECT_LE(diff, ld.params.JPEG_ColourModel >= 3 ? kCmykTolerance : kTolerance);
    ++compared;
  }
  EXPECT_GT(compared, 40);
}

// The signature is found at the offset equal to the number of junk bytes for 0, 1 and 99 of them,
// but not for 100. The search returns the stream to position 0, and the reader aborts exactly when
// the signature is not found.
TEST(JpegRead, SignatureSearchCoversNinetyNineBytes) {
  TIEBitmap src;
  MakeGradient(src, 16, 16);
  TIOParamsVals wp;
  const auto jpeg = Encode(src, wp);
  for (size_t junk : {size_t(0), size_t(1), size_t(99), size_t(100)}) {
    SCOPED_TRACE(junk);
    std::vector<uint8_t> bytes(junk, 0x55);
    bytes.insert(bytes.end(), jpeg.begin(), jpeg.end());
    TIEMemoryStream s(bytes);
    EXPECT_EQ(JPEGSignature(s), junk < 100 ? int64_t(junk) : -1);
    EXPECT_EQ(s.Position(), 0);
    JpegLoad ld;
    ReadBytes(bytes, ld);
    EXPECT_EQ(ld.aborted, junk >= 100);
    if (!ld.aborted) {
      EXPECT_EQ(ld.bmp.Width(), 16);
    }
  }
}

TEST(JpegRead, AutomaticScaleAndDensity) {
  TIEBitmap src;
  MakeGradient(src, 1600, 1200);
  TIOParamsVals wp;
  auto jpeg = Encode(src, wp);

  // Scale choice 0 treats PixelWidth and PixelHeight as the wanted size. A 1600×1200 image at 1/8
  // gives 200×150, both still at least 100, while the full size is kept separately.
  JpegLoad ld;
  ld.params.JPEG_ScaleChoice = 0;
  ld.params.PixelWidth = 100;
  ld.params.PixelHeight = 100;
  ReadBytes(jpeg, ld);
  ASSERT_FALSE(ld.aborted);
  EXPECT_EQ(ld.params.JPEG_ScaleUsed, 8);
  EXPECT_EQ(ld.bmp.Width(), 200);
  EXPECT_EQ(ld.bmp.Height(), 150);
  EXPECT_EQ(ld.params.JPEG_FullWidth, 1600);
  EXPECT_EQ(ld.params.JPEG_FullHeight, 1200);

  JpegLoad quarter;
  // Scale choice 3 reads at 1/4, so even a header-only read reports a width of 1600/4 = 400.
  quarter.params.JPEG_ScaleChoice = 3;
  ReadBytes(jpeg, quarter, true);
  EXPECT_EQ(quarter.params.PixelWidth, 400);
  EXPECT_EQ(quarter.params.JPEG_ScaleUsed, 4);

  // JFIF header: units at byte 13, densities at 14 and 16 (big-endian).
  ASSERT_EQ(std::string(jpeg.begin() + 6, jpeg.begin() + 10), "JFIF");
  // JFIF unit 2 means dots per centimetre, so 28 per centimetre times 2.54 gives 71.12, which is
  // read as 71.
  jpeg[13] = 2;
  jpeg[14] = 0, jpeg[15] = 28, jpeg[16] = 0, jpeg[17] = 28;
  JpegLoad cm;
  ReadBytes(jpeg, cm, true);
  EXPECT_EQ(cm.params.ResolutionX(), 71);
  EXPECT_EQ(cm.params.ResolutionY(), 71);
}

// Pillow writes a JFIF density of 1:1 without unit (an aspect ratio) in front
// of the EXIF block that holds the resolution, as phones do: the EXIF
// resolution is the file's, as Pillow and ImageMagick report it; a JFIF
// resolution in dots per inch keeps its place (Pillow's reading; ImageMagick
// takes the EXIF one there).
TEST(JpegConformance, ExifResolutionStandsInForAJfifAspect) {
  // The EXIF reader must be started before any file carrying EXIF is read.
  TIFFFormat().Startup();  // the EXIF reader
  const std::string dir = testing::TempDir();
  // Writes three files: one with 72 per inch in EXIF, one with 200 per centimetre in EXIF, and one
  // with 72 per inch in EXIF plus a JFIF density of 150 dpi. Tags 0x011A, 0x011B and 0x0128 are
  // the TIFF resolution tags and their unit.
  ASSERT_TRUE(
      testing::RunPillow("im = Image.new('RGB', (16, 8), (200, 10, 10))\n"
                         "def exif(x, unit):\n"
                         "    e = Image.Exif(); e[0x011A] = x; e[0x011B] = x; e[0x0128] = unit; return e\n"
                         "im.save(sys.argv[1] + '/inch.jpg', exif=exif(72.0, 2))\n"
                         "im.save(sys.argv[1] + '/cm.jpg', exif=exif(200.0, 3))\n"
                         "im.save(sys.argv[1] + '/jfif.jpg', exif=exif(72.0, 2), dpi=(150, 150))\n",
                         dir));
  std::string listed;
  // Pillow prints each name with its rounded dpi, and those numbers become the expected
  // resolutions.
  ASSERT_EQ(
      testing::RunCommand(testing::Python() +
                              " -c \"import sys\nfrom PIL import Image\nfor n in ('inch', 'cm', 'jfif'):\n"
                              "    print(n, round(Image.open(sys.argv[1] + '/' + n + '.jpg').info['dpi'][0]))\" '" +
                              dir + "'",
                          &listed),
      0);
  std::istringstream pillow(listed);
  std::string name;
  int dpi = 0;
  int seen = 0;
  while (pillow >> name >> dpi) {
    SCOPED_TRACE(name);
    JpegLoad ld;
    ReadBytes(ReadWholeFile(dir + "/" + name + ".jpg"), ld, true);
    ASSERT_FALSE(ld.aborted);
    EXPECT_EQ(ld.params.ResolutionX(), dpi);
    EXPECT_EQ(ld.params.ResolutionY(), dpi);
    ++seen;
    if (name == "jfif") continue;
    // ImageMagick reports the unit it found: 200 per centimetre is 508 per inch.
    std::string magick;
    ASSERT_EQ(testing::RunCommand("identify -format '%x %U' '" + dir + "/" + name + ".jpg'", &magick), 0);
    const double per = std::stod(magick);
    // For the centimetre file, 200 times 2.54 gives 508, which is truncated to an integer before
    // comparison.
    EXPECT_EQ(int(magick.find("Centimeter") != std::string::npos ? per * 2.54 : per), dpi);
  }
  EXPECT_EQ(seen, 3);
}

// The grey file has one sample and model 1, yet it is decoded into ie24bgr with all three channels
// equal.
TEST(JpegRead, GreyAndCmykFiles) {
  JpegLoad grey;
  ReadBytes(ReadWholeFile(CorpusDir() + "/pillow/hopper_gray.jpg"), grey);
  ASSERT_FALSE(grey.aborted);
  EXPECT_EQ(grey.params.SamplesPerPixel, 1);
  EXPECT_EQ(grey.params.JPEG_ColourModel, 1);
  EXPECT_EQ(grey.bmp.PixelType(), ie24bgr);
  const TIEColorTriple g = grey.bmp.PixelColor(40, 50);
  EXPECT_TRUE(g.r == g.g && g.g == g.b);

  JpegLoad cmyk;
  ReadBytes(ReadWholeFile(CorpusDir() + "/pillow/pil_sample_cmyk.jpg"), cmyk);
  ASSERT_FALSE(cmyk.aborted);
  EXPECT_EQ(cmyk.params.JPEG_ColourModel, 4);  // stored as YCCK
  EXPECT_EQ(cmyk.params.SamplesPerPixel, 4);

  // Written back as CMYK it stays CMYK and keeps its colours.
  TIOParamsVals wp;
  // Model 3 writes CMYK at quality 100, and the colours may drift by at most 12 per channel.
  wp.JPEG_ColourModel = 3;
  wp.JPEG_QualityLevel = 100;
  JpegLoad back;
  ReadBytes(Encode(cmyk.bmp, wp), back);
  ASSERT_FALSE(back.aborted);
  EXPECT_EQ(back.params.JPEG_ColourModel, 3);
  EXPECT_LE(testing::MaxDiff(testing::ToRgba(back.bmp), testing::ToRgba(cmyk.bmp), false), 12);
}

TEST(JpegRead, MarkersKeptWithoutJfifHeader) {
  JpegLoad ld;
  ReadBytes(ReadWholeFile(CorpusDir() + "/image-rs/images/jpg/exif-xmp-metadata.jpg"), ld, true);
  ASSERT_FALSE(ld.aborted);
  std::set<int> kinds;
  // 0xE1 is APP1, which holds EXIF and XMP, and 0xED is APP13, which holds IPTC. Both must survive
  // reading without a JFIF header.
  for (const auto& m : ld.params.JPEG_Markers) kinds.insert(m.Kind);
  EXPECT_TRUE(kinds.count(0xE1));
  JpegLoad iptc;
  ReadBytes(ReadWholeFile(CorpusDir() + "/image-rs/images/jpg/iptc.jpg"), iptc, true);
  bool app13 = false;
  for (const auto& m : iptc.params.JPEG_Markers) app13 |= m.Kind == 0xED;
  EXPECT_TRUE(app13);

  // Markers go back out on writing (all but APP14); the JFIF APP0 the library
  // writes is not kept on the next read.
  TIEBitmap src;
  MakeGradient(src, 8, 8);
  TIOParamsVals wp;
  // Writes APP1, APP14 and a COM marker. APP14 is not written back, so the read-back list holds
  // the first and third markers in order.
  wp.JPEG_Markers = {{0xE1, {'E', 'x', 'i', 'f', 0, 0, 1, 2}}, {0xEE, {1, 2, 3}}, {0xFE, {'h', 'i'}}};
  JpegLoad back;
  ReadBytes(Encode(src, wp), back, true);
  ASSERT_EQ(back.params.JPEG_Markers.size(), 2u);
  EXPECT_EQ(back.params.JPEG_Markers[0], wp.JPEG_Markers[0]);
  EXPECT_EQ(back.params.JPEG_Markers[1], wp.JPEG_Markers[2]);
}

TEST(JpegWrite, RoundTripThroughPillowAndUs) {
  TIEBitmap src;
  MakeGradient(src, 64, 48);
  std::vector<std::string> paths;
  std::vector<RgbaImage> ours;
  // Model 2 is also written progressive. Resolution is checked for every model except 0, and
  // pixels are compared with the source for every model except 1.
  for (int model : {0, 1, 2}) {
    SCOPED_TRACE(model);
    TIOParamsVals wp;
    wp.JPEG_ColourModel = uint8_t(model);
    wp.JPEG_QualityLevel = 95;
    wp.JPEG_ProgressiveScan = model == 2;
    wp.SetResolutionX(200);
    wp.SetResolutionY(100);
    const auto bytes = Encode(src, wp);
    JpegLoad ld;
    ReadBytes(bytes, ld);
    ASSERT_FALSE(ld.aborted);
    EXPECT_EQ(ld.params.JPEG_ColourModel, model);
    EXPECT_EQ(ld.params.JPEG_ProgressiveScan, model == 2);
    if (model != 0) {  // the library writes no JFIF header (hence no density) into RGB files
      EXPECT_EQ(ld.params.ResolutionX(), 200);
      EXPECT_EQ(ld.params.ResolutionY(), 100);
    }
    if (model != 1) {
      EXPECT_LE(testing::MaxDiff(testing::ToRgba(ld.bmp), testing::ToRgba(src), false), 24);
    }
    paths.push_back(testing::TempDir() + "/rt.jpg");
    WriteWholeFile(paths.back(), bytes.data(), bytes.size());
    ours.push_back(testing::ToRgba(ld.bmp));
  }
  auto pil = testing::PillowDecodeMany(paths);
  for (size_t i = 0; i < paths.size(); ++i) {
    ASSERT_EQ(pil.count(paths[i]), 1u);
    EXPECT_LE(testing::MaxDiff(ours[i], pil[paths[i]], false), kTolerance);
  }
}

TEST(JpegRead, BrokenAndTruncatedDataFailCleanly) {
  const auto good = ReadWholeFile(CorpusDir() + "/pillow/hopper.jpg");
  const auto prog = ReadWholeFile(CorpusDir() + "/image-rs/images/jpg/progressive/cat.jpg");
  for (const auto* src : {&good, &prog}) {
    // Every cut, from empty through the header to near the end, must abort for both the baseline
    // and the progressive file.
    for (size_t cut : {size_t(0), size_t(2), size_t(3), size_t(100), size_t(600), src->size() / 3, src->size() / 2,
                       src->size() - 200}) {
      SCOPED_TRACE(cut);
      JpegLoad ld;
      ReadBytes(std::vector<uint8_t>(src->begin(), src->begin() + long(cut)), ld);
      EXPECT_TRUE(ld.aborted);
    }
  }
  // The bad set holds broken files of other formats from image-rs, one regression JPEG, and Pillow
  // files whose names begin with "crash" or "oss". Each must abort.
  std::vector<std::string> bad = testing::ListFiles(CorpusDir() + "/image-rs/bad", {".bmp", ".ico", ".tiff"}, true);
  bad.push_back(CorpusDir() + "/image-rs/regression/jpg/oss-fuzz-36829.jpeg");
  for (const auto& f : std::filesystem::directory_iterator(CorpusDir() + "/pillow")) {
    const std::string n = f.path().filename().string();
    if (n.rfind("crash", 0) == 0 || n.rfind("oss", 0) == 0) bad.push_back(f.path().string());
  }
  for (const auto& f : bad) {
    SCOPED_TRACE(f);
    JpegLoad ld;
    ReadBytes(ReadWholeFile(f), ld);
    EXPECT_TRUE(ld.aborted);
  }
}

TEST(JpegWrite, CmykInkConversionInverts) {
  // Converting to inverted CMYK and back must return every sample within 1 for black, white, pure
  // red, near-black and a mixed colour.
  const uint8_t colours[][3] = {{0, 0, 0}, {255, 255, 255}, {10, 200, 90}, {255, 0, 0}, {1, 2, 3}};
  for (const auto& c : colours) {
    uint8_t cmyk[4], back[3];
    IEBGRToCMYKInverted(c, cmyk, 1);
    IECMYKInvertedToBGR(cmyk, back, 1);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], c[i], 1);
  }
}

}  // namespace
}  // namespace tavrelo
