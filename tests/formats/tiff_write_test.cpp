// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "formats/codec_run.h"
#include "formats/jpeg.h"
#include "formats/tiff.h"
#include "formats/tiff_internal.h"
#include "image/settings.h"

namespace tavrelo {

// Declared here so the EXIF test can reach the JPEG descriptor and its AfterRead and BeforeWrite
// hooks, which are called directly on the parameters.
const TIEFormatDescriptor& JPEGFormat();

namespace {

using namespace testing;

// A constructor on a namespace-scope constant runs TIFFFormat().Startup() during static
// initialisation, so the TIFF format is started before any test body uses it.
struct TiffStartup {
  TiffStartup() { TIFFFormat().Startup(); }
};
const TiffStartup kStartup;

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// libtiff's view of page `page` of a file: its directory listing (tiffinfo -D,
// which must report no error or warning) and its RGBA pixels (tiff2rgba).
struct LibtiffView {
  bool ok = false;
  std::string info;
  RgbaImage rgba;
};
// Each step returns at the first non-zero exit, leaving ok false; info keeps tiffinfo's output
// even when a later step fails. The "path,page" form makes tiffcp copy only that directory.
LibtiffView Libtiff(const std::string& path, int page = 0) {
  LibtiffView v;
  const std::string dir = TempDir();
  const std::string one = dir + "/page.tif";
  if (RunCommand("tiffinfo -D '" + path + "' 2>&1", &v.info) != 0) return v;
  // The page alone, stored without compression (a JPEG page is not coded again).
  if (RunCommand("tiffcp -c none '" + path + "," + std::to_string(page) + "' '" + one + "' 2>/dev/null") != 0) return v;
  // ok becomes true only when all three commands succeed and Pillow can decode the RGBA file.
  if (RunCommand("tiff2rgba -c none '" + one + "' '" + dir + "/rgba.tif' 2>/dev/null") != 0) return v;
  v.ok = PillowDecode(dir + "/rgba.tif", v.rgba);
  return v;
}

// A test picture: hopper, or its 1-bit, grey and few-colour forms.
void Source(TIEBitmap& bmp, const std::string& kind) {
  auto d = DecodeFileWith(TIFFFormat(), CorpusDir() + "/pillow/hopper.tif");
  ASSERT_TRUE(d->Ok());
  bmp.CopyFrom(d->bmp);
  if (kind == "bw") {
    bmp.SetPixelType(ie1bw);
  } else if (kind == "grey") {
    for (int y = 0; y < bmp.Height(); ++y) {
      uint8_t* r = bmp.RowPointer(y);
      // Each pixel's three bytes take the value of the middle one, so (10, 200, 30) becomes (200,
      // 200, 200), while the layout stays three bytes per pixel.
      for (int x = 0; x < bmp.Width(); ++x) r[3 * x] = r[3 * x + 1] = r[3 * x + 2] = r[3 * x + 1];
    }
  } else if (kind == "few") {
    for (int y = 0; y < bmp.Height(); ++y) {
      uint8_t* r = bmp.RowPointer(y);
      // Only the top two bits of each byte are kept, e.g. 0xD7 becomes 0xC0, leaving at most 4
      // levels per channel and 64 colours in all, which an 8-bit palette can hold exactly.
      for (int x = 0; x < 3 * bmp.Width(); ++x) r[x] = uint8_t(r[x] & 0xC0);
    }
  }
}

TEST(TiffWrite, EveryCompressionReadsBackHereAndInLibtiff) {
  // coding is written to TIFF_Coding; bits and spp set BitsPerSample and SamplesPerPixel, and spp
  // 4 is the one case with alpha.
  struct Case {
    const char* name;
    const char* source;
    int coding, bits, spp;
  };
  const std::vector<Case> cases = {
      {"rgb_none", "rgb", 0, 8, 3},      {"rgb_lzw", "rgb", 5, 8, 3},    {"rgb_packbits", "rgb", 8, 8, 3},
      {"rgb_jpeg", "rgb", 7, 8, 3},      {"bw_none", "bw", 0, 1, 1},     {"bw_mh", "bw", 1, 1, 1},
      {"bw_g3", "bw", 2, 1, 1},          {"bw_g3_2d", "bw", 3, 1, 1},    {"bw_g4", "bw", 4, 1, 1},
      {"bw_lzw", "bw", 5, 1, 1},         {"bw_packbits", "bw", 8, 1, 1}, {"pal_lzw", "few", 5, 8, 1},
      {"pal4_packbits", "few", 8, 4, 1}, {"grey_none", "grey", 0, 8, 1}, {"grey16", "grey", 0, 16, 1},
      {"rgba_lzw", "rgb", 5, 8, 4},
  };
  const std::string dir = TempDir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap src;
    Source(src, c.source);
    // Row y of the alpha plane gets the value y * 2, which memset takes modulo 256, so row 3 is 6
    // and row 130 is 4.
    if (std::string(c.name) == "rgba_lzw") {
      TIEBitmap* a = src.AlphaPlane();
      for (int y = 0; y < a->Height(); ++y) std::memset(a->RowPointer(y), y * 2, size_t(a->Width()));
    }
    TIOParamsVals p;
    p.TIFF_Coding = uint8_t(c.coding);
    p.BitsPerSample = c.bits;
    p.SamplesPerPixel = c.spp;
    p.SetResolutionX(150);
    p.SetResolutionY(150);
    p.TIFF_Description = "made by the test";
    bool failed = false;
    const auto bytes = EncodeWith(TIFFFormat(), src, p, nullptr, &failed);
    ASSERT_FALSE(failed);
    const std::string path = dir + "/" + c.name + ".tif";
    SaveBytes(path, bytes);
    // Our decoder reads the bytes from memory; the copy saved at path is only there for libtiff.
    auto back = DecodeWith(TIFFFormat(), bytes);
    ASSERT_TRUE(back->Ok()) << back->failure.Text();
    EXPECT_EQ(back->params.TIFF_Description, "made by the test");
    EXPECT_EQ(back->params.ResolutionX(), 150);
    const LibtiffView lib = Libtiff(path);
    ASSERT_TRUE(lib.ok);
    EXPECT_FALSE(Contains(lib.info, "Warning") || Contains(lib.info, "Error")) << lib.info;
    RgbaImage ours = back->Rgba();
    // Our decoding must match libtiff's exactly; the third argument is true only for the
    // four-sample case.
    EXPECT_EQ(MaxDiff(ours, lib.rgba, c.spp == 4), 0);
    TIEBitmap srcCopy;
    srcCopy.CopyFrom(src);
    // Coding 7 (JPEG) is allowed a difference of up to 80 from the source. rgb and bw must match
    // exactly, and 8-bit "few" must match too. Grey at 8 or 16 bits may differ by 1. pal4_packbits
    // is checked only against libtiff.
    if (c.coding == 7) {
      EXPECT_LE(MaxDiff(ours, Opaque(srcCopy), false), 80);
    } else if (std::string(c.source) == "rgb" || std::string(c.source) == "bw") {
      EXPECT_EQ(MaxDiff(ours, Opaque(srcCopy), false), 0) << "lossless";
    } else if (std::string(c.source) == "few" && c.bits == 8) {
      EXPECT_EQ(MaxDiff(ours, Opaque(srcCopy), false), 0) << "few colours keep their palette";
    } else if (std::string(c.source) == "grey" && c.bits >= 8) {
      EXPECT_LE(MaxDiff(ours, Opaque(srcCopy), false), 1);
    }
  }
}

TEST(TiffWrite, StripsDirectoryAndPredictor) {
  // 4000 x 300 RGB: 12000-byte rows, 3.6 MB: 6 strips of 50 rows.
  TIEBitmap big;
  big.AllocatePixels(4000, 300, ie24bgr);
  for (int y = 0; y < 300; ++y) {
    uint8_t* r = big.RowPointer(y);
    // Each byte depends on both x and y, so rows differ and every strip carries different data.
    for (int x = 0; x < 12000; ++x) r[x] = uint8_t(x * 7 + y);
  }
  TIOParamsVals p;
  p.TIFF_Coding = 5;
  const auto bytes = EncodeWith(TIFFFormat(), big, p);
  TIEMemoryStream s(bytes);
  bool le;
  uint32_t first;
  int version;
  ASSERT_TRUE(TIFFReadHeader(s, 0, le, first, version));
  TIFFDirectory d(s, le, 0);
  ASSERT_TRUE(d.Load(first));
  // Tag 278 is RowsPerStrip and tag 273 is StripOffsets, one entry per strip. Tag 317 is
  // Predictor: it defaults to 1 when absent, and 2 means horizontal differencing was used with
  // LZW.
  EXPECT_EQ(d.Int(278, 0), 50);
  EXPECT_EQ(d.Array(273).size(), 6u);
  EXPECT_EQ(d.Int(317, 1), 2);
  uint16_t last = 0;
  // TIFF requires directory entries in ascending tag order, so each tag must be strictly greater
  // than the one before.
  for (const TIFFEntry& e : d.Entries()) {
    EXPECT_GT(e.tag, last);
    last = e.tag;
  }
  // The first directory offset must be even, because TIFF places directories on a word boundary.
  EXPECT_EQ(first % 2, 0u);
  auto back = DecodeWith(TIFFFormat(), bytes);
  ASSERT_TRUE(back->Ok());
  EXPECT_EQ(MaxDiff(back->Rgba(), Opaque(big), false), 0);
}

TEST(TiffWrite, AppendedPagesLinkInAtTheIndex) {
  const std::string path = TempDir() + "/pages.tif";
  auto colour = [](TIEBitmap& b, uint8_t v) {
    b.AllocatePixels(40, 30, ie24bgr);
    for (int y = 0; y < 30; ++y) std::memset(b.RowPointer(y), v, 120);
  };
  TIEBitmap a, b, c;
  colour(a, 10);
  colour(b, 20);
  colour(c, 30);
  TIOParamsVals p;
  // One abort flag is shared by all three writes and checked once after them; a write that fails
  // sets it rather than returning an error.
  std::atomic<bool> aborted = false;
  TProgressRec pr;
  pr.Aborting = &aborted;
  {
    // Each write sits in its own block, so the stream is closed before the next one reopens the
    // file.
    TIEFileStream f(path, TFileMode::Create);
    EXPECT_EQ(TIFFWriteStream(f, false, a, pr, p), 1);
  }
  {
    TIEFileStream f(path, TFileMode::ReadWrite);
    p.TIFF_PageIndex = 7;  // past the end: the last page
    EXPECT_EQ(TIFFWriteStream(f, true, b, pr, p), 2);
  }
  {
    TIEFileStream f(path, TFileMode::ReadWrite);
    p.TIFF_PageIndex = 0;  // in front of the first
    // p is reused, so only this third page is LZW-coded; the first two are written with the
    // default coding.
    p.TIFF_Coding = 5;
    EXPECT_EQ(TIFFWriteStream(f, true, c, pr, p), 3);
  }
  ASSERT_FALSE(aborted);
  const auto bytes = ReadWholeFile(path);
  // Page c was inserted at index 0 in front of a, and b went after a, so the pages hold 30, 10, 20
  // in that order.
  const uint8_t want[3] = {30, 10, 20};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    TIEMemoryStream s(bytes);
    auto d = std::make_unique<Decoded>();
    d->params.TIFF_PageIndex = i;
    TProgressRec rp;
    rp.Aborting = &d->aborted;
    TIFFFormat().Read(s, d->bmp, d->params, rp, false, nullptr);
    ASSERT_TRUE(d->Ok());
    EXPECT_EQ(d->params.TIFF_IFDCount, 3);
    // Every byte of a page holds the same value, so any pixel's red channel equals the fill value.
    EXPECT_EQ(d->bmp.PixelColor(5, 5).r, want[i]);
    const LibtiffView lib = Libtiff(path, i);
    ASSERT_TRUE(lib.ok);
    EXPECT_EQ(lib.rgba.rgba[0], want[i]);
  }
  std::string info;
  RunCommand("tiffinfo " + path + " 2>&1", &info);
  size_t dirs = 0;
  // Searching again from at + 1 counts each directory header once.
  for (size_t at = info.find("TIFF Directory at"); at != std::string::npos; at = info.find("TIFF Directory at", at + 1))
    ++dirs;
  EXPECT_EQ(dirs, 3u) << info;

  // Appending needs a little-endian file.
  const std::string mm = TempDir() + "/mm.tif";
  // tiffcp -B writes a big-endian copy of the three-page file.
  ASSERT_EQ(RunCommand("tiffcp -B " + path + " " + mm), 0);
  TIEFileStream f(mm, TFileMode::ReadWrite);
  std::atomic<bool> mmAborted = false;
  TProgressRec mp;
  mp.Aborting = &mmAborted;
  // The return value is ignored; refusing to append to a big-endian file shows only as the abort
  // flag being set.
  TIFFWriteStream(f, true, a, mp, p);
  EXPECT_TRUE(mmAborted);
}

// EXIF of a camera JPEG: read from its APP1 segment, written back by us into a
// JPEG and a TIFF page, and read there by Pillow.
TEST(TiffExif, SegmentsReadAndWrittenBothWays) {
  auto jpg = DecodeFileWith(JPEGFormat(), CorpusDir() + "/pillow/flower.jpg");
  ASSERT_TRUE(jpg->Ok());
  TIOParamsVals& p = jpg->params;
  const TIEFormatDescriptor* jf = &JPEGFormat();
  TColor bg = 0;
  ASSERT_TRUE(jf->AfterRead);
  // AfterRead fills the ExifTag_ fields, the thumbnail and ExifPresent from the APP1 data kept in
  // p; without it these stay unset.
  jf->AfterRead(p, bg);
  ASSERT_TRUE(p.ExifPresent);
  EXPECT_EQ(p.ExifTag_Make, "Canon");
  EXPECT_EQ(p.ExifTag_Model, "Canon PowerShot S40");
  EXPECT_EQ(p.ExifTag_DateTime, "2003:12:14 12:01:44");
  EXPECT_EQ(p.ExifTag_ExifVersion, "0220");
  EXPECT_DOUBLE_EQ(p.ExifTag_ShutterSpeedValue, 8.96875);
  EXPECT_DOUBLE_EQ(p.ExifTag_FocalLength, 21.3125);
  EXPECT_EQ(p.ExifTag_Flash, 24);
  EXPECT_EQ(p.ExifTag_PixelXDimension, 2272);
  EXPECT_DOUBLE_EQ(p.ExifTag_XResolution, 180);
  ASSERT_TRUE(p.ExifThumbnail);
  EXPECT_EQ(p.ExifThumbnail->Width(), 160);

  // Our segment reads back the same.
  const std::vector<uint8_t> seg = p.BuildExifSegment();
  TIOParamsVals q;
  ASSERT_TRUE(q.ReadExifSegment(seg.data(), int64_t(seg.size())));
  EXPECT_EQ(q.ExifTag_Model, p.ExifTag_Model);
  EXPECT_EQ(q.ExifTag_DateTimeOriginal, p.ExifTag_DateTimeOriginal);
  EXPECT_DOUBLE_EQ(q.ExifTag_ApertureValue, p.ExifTag_ApertureValue);
  EXPECT_EQ(q.ExifTag_ExifVersion, "0220");
  EXPECT_EQ(q.ExifTag_ColorSpace, p.ExifTag_ColorSpace);
  TIOParamsVals jfif;
  // A JFIF header is not an EXIF segment, so it is rejected and ExifPresent stays false.
  const uint8_t notExif[] = {'J', 'F', 'I', 'F', 0, 0, 1, 2};
  EXPECT_FALSE(jfif.ReadExifSegment(notExif, 8));
  EXPECT_FALSE(jfif.ExifPresent);

  // Written into a JPEG (through the format's before-write step) and a TIFF.
  const std::string dir = TempDir();
  ASSERT_TRUE(jf->BeforeWrite);
  // BeforeWrite prepares p for the JPEG encoder; the same p is then used for the TIFF page as
  // well.
  jf->BeforeWrite(p);
  SaveBytes(dir + "/e.jpg", EncodeWith(JPEGFormat(), jpg->bmp, p));
  SaveBytes(dir + "/e.tif", EncodeWith(TIFFFormat(), jpg->bmp, p));
  std::string out;
  // For each file the script prints tag 271 (Make) from the main IFD, and tags 37386 (FocalLength)
  // and 36867 (DateTimeOriginal) from the Exif sub-IFD at 0x8769.
  ASSERT_EQ(RunCommand(Python() + " -c \"from PIL import Image\nfor f in ['" + dir + "/e.jpg', '" + dir +
                           "/e.tif']:\n  e = Image.open(f).getexif()\n  x = e.get_ifd(0x8769)\n"
                           "  print(e.get(271), x.get(37386), x.get(36867))\"",
                       &out),
            0);
  // Make reads back only from the JPEG; for the TIFF, Pillow prints None, while both files agree
  // on the Exif sub-IFD values.
  EXPECT_EQ(out, "Canon 21.3125 2003:12:14 12:01:44\nNone 21.3125 2003:12:14 12:01:44\n");
  auto t = DecodeFileWith(TIFFFormat(), dir + "/e.tif");
  ASSERT_TRUE(t->Ok());
  EXPECT_TRUE(t->params.ExifPresent);
  EXPECT_DOUBLE_EQ(t->params.ExifTag_FocalLength, 21.3125);

  // A file without a JFIF resolution takes the EXIF one (200 per cm: 508 dpi).
  auto cm = DecodeFileWith(JPEGFormat(), CorpusDir() + "/pillow/exif-200dpcm.jpg");
  ASSERT_TRUE(cm->Ok());
  jf->AfterRead(cm->params, bg);
  // The EXIF resolution of 200 per centimetre becomes 200 × 2.54 = 508 dots per inch.
  EXPECT_EQ(cm->params.ResolutionX(), 508);
}

}  // namespace
}  // namespace tavrelo
