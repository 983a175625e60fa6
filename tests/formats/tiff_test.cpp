// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/tiff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "formats/codec_run.h"
#include "formats/jpeg.h"
#include "formats/tiff_coders.h"
#include "formats/tiff_internal.h"
#include "image/settings.h"

namespace tavrelo {
namespace {

using namespace testing;

// The LZW coders and the EXIF hooks, as the start-up installs them.
struct TiffStartup {
  TiffStartup() { TIFFFormat().Startup(); }
};
const TiffStartup kStartup;

// libtiff's RGBA view of page 0 of each file (tiff2rgba, read back by Pillow);
// files libtiff refuses are missing.
std::map<std::string, RgbaImage> LibtiffDecodeMany(const std::vector<std::string>& files) {
  const std::string dir = TempDir();
  std::vector<std::string> outs;
  std::map<std::string, std::string> outOf;
  int i = 0;
  for (const auto& f : files) {
    const std::string out = dir + "/rgba" + std::to_string(i++) + ".tif";
    // tiff2rgba keeps a fill order of 2, which Pillow does not read: tiffcp
    // rewrites the bytes in the usual order.
    if (RunCommand("tiff2rgba -c none '" + f + "' '" + out + ".raw' 2>/dev/null && tiffcp -f msb2lsb '" + out +
                   ".raw' '" + out + "' 2>/dev/null") == 0) {
      outs.push_back(out);
      outOf[f] = out;
    }
  }
  auto decoded = PillowDecodeMany(outs);
  std::map<std::string, RgbaImage> result;
  for (const auto& [f, out] : outOf)
    if (decoded.count(out)) result[f] = decoded[out];
  return result;
}

double MeanDiff(const RgbaImage& a, const RgbaImage& b) {
  if (a.width != b.width || a.height != b.height) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.rgba.size(); ++i)
    if (i % 4 != 3) sum += std::abs(int(a.rgba[i]) - int(b.rgba[i]));
  return sum / (double(a.rgba.size()) * 0.75);
}

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Every TIFF of the corpus decodes like libtiff (Pillow where libtiff has no
// RGBA view), except the deliberate differences asserted here; malformed and
// unsupported files fail with a reason.
TEST(TiffConformance, CorpusDecodesLikeLibtiff) {
  auto files = ListFiles(CorpusDir(), {".tif", ".tiff"}, true);
  ASSERT_GE(files.size(), 100u);
  auto lib = LibtiffDecodeMany(files);
  auto pil = PillowDecodeMany(files);
  // Variants this reader does not decode: 32-bit integer samples, 12 bits,
  // LZMA and WebP compressions, 16-bit CMYK, samples of different sizes, JPEG in
  // separate planes.
  const std::vector<std::string> unsupported = {"10ct_32bit",        "12bit.cropped",
                                                "16_bit_binary_pgm", "hopper_lzma",
                                                "hopper_webp",       "hopper_unknown_pixel_mode",
                                                "cmyk_16l_jpeg",     "wrong_bits_per_sample_2",
                                                "clusterfuzz"};
  // Damaged files: they must not crash; what they decode to is not compared.
  const std::vector<std::string> damaged = {"crash-",
                                            "oom-",
                                            "ycbcr_lzw_broken",
                                            "libtiff_segfault",
                                            "seek_too_large",
                                            "tiff_overflow_rows_per_strip",
                                            "separate_planar_extra_samples"};
  int compared = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    auto d = DecodeFileWith(TIFFFormat(), f);
    if (!d->Ok()) {
      EXPECT_NE(d->failure.Reason, TIEFailure::None);
    }
    const bool isUnsupported =
        std::any_of(unsupported.begin(), unsupported.end(), [&](const std::string& u) { return Contains(f, u); });
    if (isUnsupported) {
      EXPECT_TRUE(d->aborted);
      continue;
    }
    if (std::any_of(damaged.begin(), damaged.end(), [&](const std::string& u) { return Contains(f, u); })) continue;
    ASSERT_TRUE(d->Ok()) << d->failure.Text();
    const RgbaImage* ref = lib.count(f) ? &lib[f] : pil.count(f) ? &pil[f] : nullptr;
    if (!ref) continue;
    RgbaImage ours = d->Rgba();
    if (Contains(f, "orientation_") && !Contains(f, "orientation_1")) continue;  // below
    if (Contains(f, "Lab") || Contains(f, "lab")) {
      // Our own L*a*b* conversion: close to libtiff's on average only.
      EXPECT_LT(MeanDiff(ours, *ref), 20.0);
    } else if (Contains(f, "old-style-jpeg")) {
      // The interchange stream is read as a JPEG of its own (other upsampling).
      EXPECT_LT(MeanDiff(ours, *ref), 0.5);
    } else {
      // 16-bit samples keep their high byte; libtiff rounds.
      EXPECT_LE(MaxDiff(ours, *ref, false), 1);
    }
    ++compared;
  }
  EXPECT_GE(compared, 80);
}

// The same page in every stored orientation: TIFF_AutoOrient turns each of
// them into the upright picture (orientation 1, itself checked above).
TEST(TiffConformance, AutoOrientTurnsEveryOrientationUpright) {
  const std::string dir = CorpusDir() + "/pillow/";
  auto upright = DecodeFileWith(TIFFFormat(), dir + "g4_orientation_1.tif");
  ASSERT_TRUE(upright->Ok());
  const RgbaImage want = upright->Rgba();
  for (int o = 2; o <= 8; ++o) {
    SCOPED_TRACE(o);
    auto bytes = ReadWholeFile(dir + "g4_orientation_" + std::to_string(o) + ".tif");
    auto plain = DecodeWith(TIFFFormat(), bytes);
    ASSERT_TRUE(plain->Ok());
    EXPECT_EQ(plain->params.TIFF_OrientationTag(), o);
    auto d = std::make_unique<Decoded>();
    TIEMemoryStream s(bytes);
    TProgressRec pr;
    pr.Aborting = &d->aborted;
    d->params.TIFF_AutoOrient = true;
    TIFFFormat().Read(s, d->bmp, d->params, pr, false, nullptr);
    ASSERT_TRUE(d->Ok());
    // The files were made one by one and differ from each other in a few
    // pixels; a wrong turn or flip differs everywhere.
    EXPECT_LT(MeanDiff(d->Rgba(), want), 1.0);
  }
}

// Files made by libtiff's own tools for every compression and layout they
// offer, decoded like tiff2rgba decodes them.
TEST(TiffConformance, ToolMadeVariantsDecodeLikeLibtiff) {
  const std::string dir = TempDir();
  const std::string rgb = CorpusDir() + "/pillow/hopper.tif";
  const std::string bw = dir + "/bw.tif";
  ASSERT_EQ(RunCommand("convert '" + rgb + "' -resize 300% -monochrome -depth 1 '" + bw + "'"), 0);
  const std::vector<std::pair<std::string, std::string>> variants = {
      {"none", "tiffcp -c none " + rgb},
      {"lzw", "tiffcp -c lzw " + rgb},
      {"lzw_pred", "tiffcp -c lzw:2 " + rgb},
      {"packbits", "tiffcp -c packbits " + rgb},
      {"zip", "tiffcp -c zip:2 " + rgb},
      {"jpeg", "tiffcp -c jpeg -r 16 " + rgb},
      {"jpeg_rgb", "tiffcp -c jpeg:r -r 16 " + rgb},
      {"tiled", "tiffcp -c lzw -t -w 32 -l 48 " + rgb},
      {"planar", "tiffcp -c lzw -p separate " + rgb},
      {"big_endian", "tiffcp -B -c lzw:2 " + rgb},
      {"g3_1d", "tiffcp -c g3 " + bw},
      {"g3_2d", "tiffcp -c g3:2d " + bw},
      {"g3_fill", "tiffcp -c g3:2d:fill " + bw},
      {"g3_lsb", "tiffcp -c g3 -f lsb2msb " + bw},
      {"g4", "tiffcp -c g4 " + bw},
      {"g4_lsb", "tiffcp -c g4 -f lsb2msb " + bw},
      {"g4_tiled", "tiffcp -c g4 -t -w 64 -l 64 " + bw},
      {"g4_minwhite", "convert " + bw + " -define tiff:photometric=min-is-white -compress group4"},
      {"bw_lzw", "tiffcp -c lzw " + bw},
      {"bw_be", "tiffcp -B -c packbits " + bw},
  };
  std::vector<std::string> made;
  for (const auto& [name, cmd] : variants) {
    const std::string out = dir + "/" + name + ".tif";
    ASSERT_EQ(RunCommand(cmd + " " + out + " 2>/dev/null"), 0) << name;
    made.push_back(out);
  }
  const std::vector<std::pair<std::string, std::string>> magick = {
      {"m_16bit", "-depth 16"},
      {"m_grey16", "-colorspace Gray -depth 16"},
      {"m_grey8", "-colorspace Gray"},
      {"m_palette", "-type Palette"},
      {"m_palette4", "-colors 16 -depth 4 -type Palette"},
      {"m_cmyk", "-colorspace CMYK"},
      {"m_rgba", "-alpha set -channel A -evaluate set 50% +channel"},
      {"m_grey_alpha", "-colorspace Gray -alpha set -channel A -evaluate set 40% +channel"},
      {"m_minwhite", "-colorspace Gray -define tiff:photometric=min-is-white"},
  };
  for (const auto& [name, args] : magick) {
    const std::string out = dir + "/" + name + ".tif";
    ASSERT_EQ(RunCommand("convert '" + rgb + "' " + args + " '" + out + "'"), 0) << name;
    made.push_back(out);
  }
  auto lib = LibtiffDecodeMany(made);
  for (const auto& f : made) {
    SCOPED_TRACE(f);
    auto d = DecodeFileWith(TIFFFormat(), f);
    ASSERT_TRUE(d->Ok()) << d->failure.Text();
    ASSERT_TRUE(lib.count(f));
    RgbaImage ours = d->Rgba();
    if (Contains(f, "jpeg")) {
      EXPECT_LE(MaxDiff(ours, lib[f], false), 2);  // libjpeg builds may round differently
    } else if (Contains(f, "palette4")) {
      EXPECT_EQ(MaxDiff(ours, lib[f], false), 0);
    } else {
      EXPECT_LE(MaxDiff(ours, lib[f], false), 1);
    }
    if (Contains(f, "rgba") || Contains(f, "alpha")) {
      ASSERT_FALSE(d->mask.IsEmpty());
      EXPECT_LE(MaxDiff(ours, lib[f], true), 1) << "alpha from the extra sample";
    }
  }
}

// Variants whose reading other programs agree on: a palette with an alpha
// sample, associated (premultiplied) alpha, 4-bit grey, BigTIFF and
// floating-point samples, each made by the tool named and compared with what
// ImageMagick and (where it reads the file) Pillow show.
TEST(TiffConformance, OtherToolsVariantsShowTheSame) {
  const std::string dir = TempDir();
  const std::string src = dir + "/src.png", opaque = dir + "/opaque.png";
  ASSERT_TRUE(MakeGradientPng(src, 48, 20, true));
  ASSERT_TRUE(MakeGradientPng(opaque, 48, 20, false));
  auto out = [&](const std::string& name) { return "'" + dir + "/" + name + ".tif'"; };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"palette_alpha", "convert " + src + " -type PaletteAlpha " + out("palette_alpha")},
      {"associated", "convert " + src + " -define tiff:alpha=associated " + out("associated")},
      {"associated16", "convert " + src + " -depth 16 -define tiff:alpha=associated " + out("associated16")},
      {"grey4", "convert " + opaque + " -colorspace Gray -depth 4 " + out("grey4")},
      {"bigtiff", "convert " + src + " " + out("rgba") + " && tiffcp -8 " + out("rgba") + " " + out("bigtiff")},
      {"bigtiff_be_lzw", "tiffcp -8 -B -c lzw:2 " + out("palette_alpha") + " " + out("bigtiff_be_lzw")},
      {"bigtiff_tiled", "tiffcp -8 -t -w 16 -l 16 " + out("rgba") + " " + out("bigtiff_tiled")},
      {"float32", "convert " + opaque + " -define quantum:format=floating-point -depth 32 " + out("float32")},
      {"float16", "convert " + opaque + " -define quantum:format=floating-point -depth 16 " + out("float16")},
      {"float32_lzw_pred", "tiffcp -c lzw:3 " + out("float32") + " " + out("float32_lzw_pred")},
      {"float_grey_be", "convert " + opaque + " -colorspace Gray -define quantum:format=floating-point -depth 32 " +
                            "-endian MSB -compress zip " + out("float_grey_be")},
  };
  std::vector<std::string> made;
  for (const auto& [name, cmd] : cases) {
    ASSERT_EQ(RunCommand(cmd + " 2>/dev/null"), 0) << name;
    made.push_back(dir + "/" + name + ".tif");
  }
  auto pil = PillowDecodeMany(made);
  int pillowCompared = 0;
  for (const auto& f : made) {
    SCOPED_TRACE(f);
    auto d = DecodeFileWith(TIFFFormat(), f);
    ASSERT_TRUE(d->Ok()) << d->failure.Text();
    const RgbaImage ours = d->Rgba();
    RgbaImage magick;
    ASSERT_TRUE(MagickDecodeRgba(f, ours.width, ours.height, magick));
    EXPECT_LE(MaxShownDiff(ours, magick), 1);
    // Pillow takes floating-point samples as levels of 0 to 255, not 0 to 1.
    if (pil.count(f) && !Contains(f, "float")) {
      // Pillow divides 16-bit premultiplied colours after taking their high bytes.
      EXPECT_LE(MaxShownDiff(ours, pil[f]), Contains(f, "associated16") ? 2 : 1);
      ++pillowCompared;
    }
  }
  EXPECT_GE(pillowCompared, 4);
  // The white of 4-bit grey is 255, and a palette's alpha sample is its opacity.
  auto grey = DecodeFileWith(TIFFFormat(), dir + "/grey4.tif");
  int brightest = 0;
  for (uint8_t v : grey->Rgba().rgba) brightest = std::max<int>(brightest, v);
  EXPECT_EQ(brightest, 255);
  auto pal = DecodeFileWith(TIFFFormat(), dir + "/palette_alpha.tif");
  EXPECT_GT(pal->mask.GetPixel(47, 0), 200);
  EXPECT_LT(pal->mask.GetPixel(0, 0), 10);
}

// --- hand-made files -----------------------------------------------------

struct Field {
  uint16_t tag;
  std::vector<uint32_t> values;
  bool isLong = false;
};

// A little-endian file of pages, each with its pixel data (offset filled in
// for tag 273) and fields; `link(i)` may redirect page i's next offset.
std::vector<uint8_t> BuildTiff(const std::vector<std::pair<std::vector<uint8_t>, std::vector<Field>>>& pages,
                               std::function<uint32_t(int, const std::vector<uint32_t>&)> link = {}) {
  TIEMemoryStream s;
  const uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
  s.WriteBuffer(header, 8);
  int64_t prevLink = 4;
  std::vector<uint32_t> dirs;
  std::vector<int64_t> links;
  for (const auto& [data, fields] : pages) {
    s.SetPosition(s.Size());
    const uint32_t dataAt = uint32_t(s.Position());
    if (!data.empty()) s.WriteBuffer(data.data(), int64_t(data.size()));
    TIFFDirWriter d;
    for (const Field& f : fields) {
      std::vector<uint32_t> v = f.values;
      if (f.tag == 273 && v.empty()) v = {dataAt};
      if (f.isLong || f.tag == 273 || f.tag == 279) d.Long(f.tag, v);
      else d.Short(f.tag, v);
    }
    int64_t next;
    const uint32_t at = d.Write(s, 0, 0, next);
    s.SetPosition(prevLink);
    const uint8_t b[4] = {uint8_t(at), uint8_t(at >> 8), uint8_t(at >> 16), uint8_t(at >> 24)};
    s.WriteBuffer(b, 4);
    prevLink = next;
    dirs.push_back(at);
    links.push_back(next);
  }
  if (link)
    for (size_t i = 0; i < links.size(); ++i) {
      const uint32_t v = link(int(i), dirs);
      s.SetPosition(links[i]);
      const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
      s.WriteBuffer(b, 4);
    }
  return s.Data();
}

std::vector<Field> Grey8(int w, int h, std::vector<Field> more = {}) {
  std::vector<Field> f = {{256, {uint32_t(w)}},    {257, {uint32_t(h)}}, {258, {8}}, {262, {1}}, {273, {}},
                          {279, {uint32_t(w * h)}}};
  f.insert(f.end(), more.begin(), more.end());
  return f;
}

std::unique_ptr<Decoded> ReadPage(const std::vector<uint8_t>& file, int page, bool wantMask = true) {
  auto out = std::make_unique<Decoded>();
  TIEMemoryStream s(file);
  TProgressRec pr;
  pr.Aborting = &out->aborted;
  pr.Failure = &out->failure;
  out->params.TIFF_PageIndex = page;
  TIFFFormat().Read(s, out->bmp, out->params, pr, false, wantMask ? &out->mask : nullptr);
  return out;
}

TEST(TiffRead, DirectoryChainPagesAndLoops) {
  auto page = [&](uint8_t v) { return std::make_pair(std::vector<uint8_t>{v, v, v, v}, Grey8(2, 2)); };
  const auto three = BuildTiff({page(1), page(2), page(3)});
  for (int i = 0; i < 3; ++i) {
    auto d = ReadPage(three, i);
    ASSERT_TRUE(d->Ok()) << i;
    EXPECT_EQ(d->params.TIFF_IFDCount, 3);
    EXPECT_EQ(d->bmp.PixelColor(1, 1).r, i + 1);
  }
  auto past = ReadPage(three, 3);
  EXPECT_TRUE(past->aborted);
  EXPECT_EQ(past->failure.Reason, TIEFailure::NoSuchImage);

  // A next offset pointing at its own directory counts once; a chain that comes
  // back to the first directory ends there.
  const auto self = BuildTiff({page(1)}, [](int, const std::vector<uint32_t>& at) { return at[0]; });
  EXPECT_EQ(ReadPage(self, 0)->params.TIFF_IFDCount, 1);
  const auto loop =
      BuildTiff({page(1), page(2)}, [](int i, const std::vector<uint32_t>& at) { return i == 1 ? at[0] : at[1]; });
  TIEMemoryStream ls(loop);
  EXPECT_EQ(TIFFCountPages(ls), 2);
  // Offsets past the end of the file count as the end of the chain.
  const auto far = BuildTiff({page(1)}, [](int, const std::vector<uint32_t>&) { return 0x7FFFFF00u; });
  TIEMemoryStream fs(far);
  EXPECT_EQ(TIFFCountPages(fs), 1);

  // The sequence lists the pages once and reads each as a 100 ms frame.
  TIOParamsVals p;
  std::atomic<bool> aborted = false;
  TProgressRec pr;
  pr.Aborting = &aborted;
  auto seq = TIFFFormat().OpenSequence(std::make_unique<TIEMemoryStream>(three), "", p, pr);
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->Count(), 3);
  for (int i = 0; i < 3; ++i) {
    TIEBitmap b;
    TIEFrameInfo info;
    ASSERT_TRUE(seq->Read(i, b, p, pr, &info));
    EXPECT_EQ(b.PixelColor(0, 0).g, i + 1);
    EXPECT_EQ(info.DelayMs, 100);
    EXPECT_EQ(p.TIFF_PageIndex, i);
  }
}

TEST(TiffRead, TagRulesAndCorrections) {
  // RowsPerStrip and StripByteCounts absent: one strip to the end of the file.
  std::vector<Field> bare = {{256, {3}}, {257, {2}}, {258, {8}}, {262, {1}}, {273, {}}};
  auto d = ReadPage(BuildTiff({{{1, 2, 3, 4, 5, 6}, bare}}), 0);
  ASSERT_TRUE(d->Ok()) << d->failure.Text();
  EXPECT_EQ(d->bmp.PixelColor(2, 1).r, 6);

  // One bit said to be RGB reads as WhiteIsZero: 0 bits are white.
  std::vector<Field> oneBit = {{256, {8}}, {257, {1}}, {258, {1}}, {262, {2}}, {273, {}}, {279, {1}}};
  auto b = ReadPage(BuildTiff({{{0x0F}, oneBit}}), 0);
  ASSERT_TRUE(b->Ok());
  EXPECT_EQ(b->bmp.PixelType(), ie1bw);
  EXPECT_EQ(b->bmp.PixelColor(0, 0).r, 255);
  EXPECT_EQ(b->bmp.PixelColor(7, 0).r, 0);

  // 16-bit grey: the high byte, or >> 4 for the one program that stored 12 bits so.
  std::vector<uint8_t> s16 = {0x34, 0x0A};  // 0x0A34
  auto g = ReadPage(BuildTiff({{s16, {{256, {1}}, {257, {1}}, {258, {16}}, {262, {1}}, {273, {}}, {279, {2}}}}}), 0);
  ASSERT_TRUE(g->Ok());
  EXPECT_EQ(g->bmp.PixelColor(0, 0).r, 0x0A);
  auto molli = BuildTiff({{s16, {{256, {1}}, {257, {1}}, {258, {16}}, {262, {1}}, {273, {}}, {279, {2}}}}});
  // Patch in a software tag: rebuild with one.
  {
    TIEMemoryStream ms;
    const uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
    ms.WriteBuffer(header, 8);
    ms.WriteBuffer(s16.data(), 2);
    TIFFDirWriter dw;
    dw.Short(256, {1});
    dw.Short(257, {1});
    dw.Short(258, {16});
    dw.Short(262, {1});
    dw.Long(273, {8});
    dw.Long(279, {2});
    dw.Ascii(305, "Look@Molli v1.1 scanner");
    int64_t next;
    const uint32_t at = dw.Write(ms, 0, 0, next);
    ms.SetPosition(4);
    const uint8_t o[4] = {uint8_t(at), uint8_t(at >> 8), 0, 0};
    ms.WriteBuffer(o, 4);
    molli = ms.Data();
  }
  auto m = ReadPage(molli, 0);
  ASSERT_TRUE(m->Ok());
  EXPECT_EQ(m->bmp.PixelColor(0, 0).r, 0xA3);

  // 72 per centimetre is 182 dpi.
  {
    TIEMemoryStream ms;
    const uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
    ms.WriteBuffer(header, 8);
    const uint8_t px = 7;
    ms.WriteBuffer(&px, 1);
    TIFFDirWriter dw;
    dw.Short(256, {1});
    dw.Short(257, {1});
    dw.Short(258, {8});
    dw.Short(262, {1});
    dw.Long(273, {8});
    dw.Rational(282, {72});
    dw.Rational(283, {72});
    dw.Short(296, {3});
    int64_t next;
    const uint32_t at = dw.Write(ms, 0, 0, next);
    ms.SetPosition(4);
    const uint8_t o[4] = {uint8_t(at), uint8_t(at >> 8), 0, 0};
    ms.WriteBuffer(o, 4);
    auto r = ReadPage(ms.Data(), 0);
    ASSERT_TRUE(r->Ok());
    EXPECT_EQ(r->params.ResolutionX(), 182);
    EXPECT_EQ(r->params.TIFF_ResUnit, 3);
  }

  // RGB with a fourth sample: the mask holds it; without a mask none is made.
  std::vector<Field> rgba = {{256, {2}}, {257, {1}}, {258, {8, 8, 8, 8}}, {262, {2}},
                             {277, {4}}, {273, {}},  {279, {8}}};
  const auto rgbaFile = BuildTiff({{{10, 20, 30, 40, 50, 60, 70, 80}, rgba}});
  auto a = ReadPage(rgbaFile, 0);
  ASSERT_TRUE(a->Ok());
  ASSERT_FALSE(a->mask.IsEmpty());
  EXPECT_EQ(a->mask.GetPixel(0, 0), 40);
  EXPECT_EQ(a->mask.GetPixel(1, 0), 80);
  EXPECT_EQ(a->bmp.PixelColor(1, 0), CreateRGB(50, 60, 70));
  auto na = ReadPage(rgbaFile, 0, false);
  ASSERT_TRUE(na->Ok());
  EXPECT_TRUE(na->mask.IsEmpty());

  // CMYK and the colour map.
  std::vector<Field> cmyk = {{256, {1}}, {257, {1}}, {258, {8, 8, 8, 8}}, {262, {5}},
                             {277, {4}}, {273, {}},  {279, {4}}};
  auto c = ReadPage(BuildTiff({{{0, 255, 55, 51}, cmyk}}), 0);
  ASSERT_TRUE(c->Ok());
  EXPECT_EQ(c->bmp.PixelColor(0, 0), CreateRGB(204, 0, 160));
  std::vector<uint32_t> map(3 * 4, 0);
  map[2] = 0xFF00;  // red of entry 2
  map[4 + 2] = 0x8000;
  std::vector<Field> pal = {{256, {4}}, {257, {1}}, {258, {2}}, {262, {3}}, {273, {}}, {279, {1}}, {320, map}};
  auto pl = ReadPage(BuildTiff({{{0b10100000}, pal}}), 0);
  ASSERT_TRUE(pl->Ok()) << pl->failure.Text();
  EXPECT_EQ(pl->bmp.PixelColor(0, 0), CreateRGB(255, 128, 0));
  EXPECT_EQ(pl->bmp.PixelColor(2, 0), CreateRGB(0, 0, 0));
  EXPECT_EQ(pl->params.FilePaletteCount, 4);
}

TEST(TiffRead, BadFilesFailWithAReason) {
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    TIEFailure reason;
  };
  std::vector<Case> cases;
  cases.push_back({"byte order", {'X', 'X', 42, 0, 8, 0, 0, 0}, TIEFailure::BadHeader});
  cases.push_back({"no size", BuildTiff({{{1}, {{258, {8}}, {273, {}}}}}), TIEFailure::BadHeader});
  cases.push_back({"bits differ",
                   BuildTiff({{{1, 2, 3}, {{256, {1}}, {257, {1}}, {258, {8, 4, 8}}, {277, {3}}, {273, {}}}}}),
                   TIEFailure::Unsupported});
  cases.push_back({"strip past the end", BuildTiff({{{}, Grey8(2, 2, {{273, {5000}}})}}), TIEFailure::Truncated});
  cases.push_back({"strips too few", BuildTiff({{{1, 2, 3, 4}, Grey8(2, 2, {{278, {1}}})}}), TIEFailure::BadHeader});
  cases.push_back(
      {"huge", BuildTiff({{{1, 2, 3, 4}, Grey8(2, 2, {{256, {60000}}, {257, {60000}}})}}), TIEFailure::TooLarge});
  cases.push_back({"more than the data holds",
                   BuildTiff({{{1, 2, 3, 4}, Grey8(2, 2, {{256, {20000}}, {257, {20000}}})}}), TIEFailure::Truncated});
  cases.push_back({"compression", BuildTiff({{{1, 2, 3, 4}, Grey8(2, 2, {{259, {34676}}})}}), TIEFailure::Unsupported});
  // LZW whose first code after Clear is outside the table.
  cases.push_back({"lzw data", BuildTiff({{{0x80, 0x7F, 0xFF, 0xFF}, Grey8(2, 2, {{259, {5}}, {279, {4}}})}}),
                   TIEFailure::BadData});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = ReadPage(c.file, 0);
    EXPECT_TRUE(d->aborted);
    EXPECT_EQ(d->failure.Reason, c.reason) << d->failure.Text();
  }
  // An empty slot and no default: LZW cannot be read.
  auto lzw = BuildTiff({{{0x80, 0x00}, Grey8(1, 1, {{259, {5}}, {279, {2}}})}});
  const TTIFFLZWDecoder saved = DefaultTIFFDecoder;
  DefaultTIFFDecoder = nullptr;
  auto out = std::make_unique<Decoded>();
  out->params.TIFF_LZWDecoder = nullptr;
  TIEMemoryStream s(lzw);
  TProgressRec pr;
  pr.Aborting = &out->aborted;
  pr.Failure = &out->failure;
  TIFFFormat().Read(s, out->bmp, out->params, pr, false, nullptr);
  DefaultTIFFDecoder = saved;
  EXPECT_EQ(out->failure.Reason, TIEFailure::NoCodec);
}

}  // namespace
}  // namespace tavrelo
