// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/tga.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "formats/codec_run.h"
#include "image/settings.h"

namespace tavrelo {
namespace {

using namespace testing;

// Gives the bare file name, so a corpus file can be matched with its reference picture named after
// it plus ".png".
std::string Name(const std::string& p) { return std::filesystem::path(p).filename().string(); }

// An 18-byte header for hand-made files.
std::vector<uint8_t> Header(int type, int depth, int w, int h, int descriptor = 0, int mapLength = 0,
                            int mapEntrySize = 0, int mapFirst = 0) {
  // Byte 0 (image ID length) is 0 and bytes 8 to 11 (origins) are 0. Byte 1 becomes 1 only when a
  // map length is given. Every 16-bit field is little-endian: a width of 300 (0x12C) becomes bytes
  // 44 and 1.
  return {0,
          uint8_t(mapLength ? 1 : 0),
          uint8_t(type),
          uint8_t(mapFirst),
          uint8_t(mapFirst >> 8),
          uint8_t(mapLength),
          uint8_t(mapLength >> 8),
          uint8_t(mapEntrySize),
          0,
          0,
          0,
          0,
          uint8_t(w),
          uint8_t(w >> 8),
          uint8_t(h),
          uint8_t(h >> 8),
          uint8_t(depth),
          uint8_t(descriptor)};
}

// Appends literal bytes in order, so a test can write packets and pixels just as the file holds
// them.
void Append(std::vector<uint8_t>& d, std::initializer_list<uint8_t> bytes) { d.insert(d.end(), bytes); }

// ImageMagick's decode with its alpha. Its Targa reader leaves rows as stored
// and notes the row order as the picture's orientation, which -auto-orient applies.
bool MagickDecodeTga(const std::string& path, int width, int height, RgbaImage& out) {
  // The caller passes the size of our own decode, so both pictures are compared at the same
  // dimensions.
  return MagickDecodeRgba(path, width, height, out, true);
}

// Channels of 5 bits: we fill the byte with their bits (31 is 255), as
// ImageMagick does; Pillow and the references truncate 255 / 31 (1 apart at most).
bool HasFiveBitColour(const std::vector<uint8_t>& f) {
  // Masking the type with 3 maps the coded types 9, 10 and 11 onto 1, 2 and 3. For example, 10 & 3
  // gives 2, so a coded file counts like a plain one. Byte 7 (map entry size) counts only when
  // byte 1 says a colour map is present.
  const int type = f[2] & 3, depth = f[16], mapBits = f[1] == 1 ? f[7] : 0;
  // Type 3 is excluded even at depth 16. Only true-colour 16-bit pixels and 15- or 16-bit map
  // entries get the one-level tolerance.
  return (depth == 16 && type != 3) || mapBits == 15 || mapBits == 16;
}

// Every Targa of the corpus decodes like its reference picture or like Pillow;
// the files neither opens fail with a reason. Pillow's files pack runs across
// row ends (one of them on purpose); the test suite's 32-bit files end with a
// run past the last pixel, which Pillow refuses and the references ignore.
TEST(TgaConformance, CorpusDecodesLikeItsReferenceOrPillow) {
  const std::vector<std::string> files = ListFiles(CorpusDir(), {".tga"}, true);
  // The lower bound keeps a missing or empty corpus from passing with nothing compared.
  ASSERT_GE(files.size(), 50u);
  // References are added to the same list, so a single Pillow batch decodes both the Targa files
  // and their PNG references.
  std::vector<std::string> toDecode = files;
  std::map<std::string, std::string> reference;
  for (const auto& f : files) {
    const std::string ref = CorpusDir() + "/image-rs/reference/tga/testsuite/" + Name(f) + ".png";
    // Only files under the test suite that also have a PNG on disk are judged by a reference. All
    // others are judged by Pillow's decode of the file itself.
    if (f.find("/testsuite/") != std::string::npos && std::filesystem::exists(ref)) {
      reference[f] = ref;
      toDecode.push_back(ref);
    }
  }
  auto decoded = PillowDecodeMany(toDecode);
  int compared = 0, withAlpha = 0, failed = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    const std::vector<uint8_t> bytes = ReadWholeFile(f);
    auto d = DecodeWith(TGAFormat(), bytes);
    // A file's oracle is its reference PNG when one exists, otherwise the file itself.
    const std::string oracle = reference.count(f) ? reference[f] : f;
    auto it = decoded.find(oracle);
    // No entry means Pillow could not open the oracle. Our decoder must then abort and name a
    // reason.
    if (it == decoded.end()) {
      EXPECT_TRUE(d->aborted) << "a file no tool opens must fail";
      EXPECT_NE(d->failure.Reason, TIEFailure::None);
      ++failed;
      continue;
    }
    ASSERT_TRUE(d->Ok()) << d->failure.Text();
    // Alpha is compared only when our decode made a mask.
    const bool alpha = !d->mask.IsEmpty();
    // Five-bit channels may differ by one level, because we repeat bits where the other readers
    // truncate.
    EXPECT_LE(MaxDiff(d->Rgba(), it->second, alpha, false), HasFiveBitColour(bytes) ? 1 : 0);
    compared++;
    withAlpha += alpha;
  }
  // The three lower bounds make sure the compare path, the alpha path and the failure path were
  // each taken.
  EXPECT_GE(compared, 45);
  EXPECT_GE(withAlpha, 12);
  EXPECT_GE(failed, 8);
}

// What Pillow and ImageMagick write (palette, grey, grey with alpha, RGB, RGBA,
// 1 bit; run-length coded and plain; both row orders) decodes as the writing
// tool reads it back. (Pillow cannot read its own run-length 1-bit files.)
TEST(TgaConformance, ToolWrittenVariantsDecodeLikeTheTools) {
  const std::string dir = TempDir();
  const std::string src = CorpusDir() + "/pillow/hopper.bmp";
  // The crop to 101 by 67 gives an odd width. The '1' mode is written plain only, and every mode
  // in both orientations. So 5 modes × 2 codings × 2 orders plus 2 gives the 22 files checked
  // below.
  std::ofstream(dir + "/pil.py")
      << "import sys\nfrom PIL import Image\n"
         "im = Image.open(sys.argv[1]).convert('RGB').crop((0, 0, 101, 67))\n"
         "d = sys.argv[2]\n"
         "a = im.convert('L').point(lambda v: 255 - v)\n"
         "modes = {'rgb': im, 'l': im.convert('L'), 'p': im.convert('P'), '1': im.convert('1'),\n"
         "         'rgba': im.copy(), 'la': im.convert('L')}\n"
         "modes['rgba'].putalpha(a)\n"
         "modes['la'].putalpha(a)\n"
         "for name, m in modes.items():\n"
         "    for rle in ((False,) if name == '1' else (False, True)):\n"
         "        for orient in (1, -1):\n"
         "            f = '%s/p_%s_%s_%s.tga' % (d, name, 'rle' if rle else 'raw', 'tl' if orient == -1 else 'bl')\n"
         "            m.save(f, compression='tga_rle' if rle else None, orientation=orient)\n";
  ASSERT_EQ(RunCommand(Python() + " " + dir + "/pil.py '" + src + "' " + dir), 0);
  std::vector<std::string> pil = ListFiles(dir, {".tga"});
  ASSERT_EQ(pil.size(), 22u);
  auto pillow = PillowDecodeMany(pil);
  for (const auto& f : pil) {
    SCOPED_TRACE(f);
    auto d = DecodeFileWith(TGAFormat(), f);
    ASSERT_TRUE(d->Ok()) << d->failure.Text();
    ASSERT_TRUE(pillow.count(f));
    // Only the names of the rgba and la modes contain "a_". Those are the files written with
    // alpha.
    const bool alpha = f.find("a_") != std::string::npos;
    // A mask must appear exactly when the file carries alpha, and never otherwise.
    EXPECT_EQ(d->mask.IsEmpty(), !alpha);
    EXPECT_EQ(MaxDiff(d->Rgba(), pillow[f], alpha, false), 0);
  }

  // Each pair is an output name and the convert options that produce it. The last entry crops to
  // an odd 37 by 21 region with run-length coding.
  const std::vector<std::pair<std::string, std::string>> magick = {
      {"m_rgb.tga", "-compress None"},
      {"m_rgb_rle.tga", "-compress RLE"},
      {"m_pal.tga", "-type Palette -compress None"},
      {"m_pal_rle.tga", "-type Palette -compress RLE"},
      {"m_grey.tga", "-type Grayscale -compress None"},
      {"m_grey_rle.tga", "-type Grayscale -compress RLE"},
      {"m_rgba.tga", "-alpha set -channel A -fx 'i/w' +channel -compress None"},
      {"m_rgba_rle.tga", "-alpha set -channel A -fx 'i/w' +channel -compress RLE"},
      {"m_tl.tga", "-orient TopLeft"},
      {"m_odd.tga", "-crop 37x21+3+5 +repage -compress RLE"},
  };
  for (const auto& [name, args] : magick) {
    const std::string out = dir + "/" + name;
    // A failing convert stops the test here, before any decode is tried.
    ASSERT_EQ(RunCommand("convert '" + src + "' " + args + " '" + out + "'"), 0) << name;
    SCOPED_TRACE(name);
    auto d = DecodeFileWith(TGAFormat(), out);
    ASSERT_TRUE(d->Ok()) << d->failure.Text();
    RgbaImage mg;
    // ImageMagick's view is made at the size we decoded, so a size mismatch shows up as a pixel
    // difference.
    ASSERT_TRUE(MagickDecodeTga(out, d->bmp.Width(), d->bmp.Height(), mg));
    // Of these names, only the two rgba files are given an alpha channel.
    const bool alpha = name.find("rgba") != std::string::npos;
    EXPECT_EQ(d->mask.IsEmpty(), !alpha);
    EXPECT_EQ(MaxDiff(d->Rgba(), mg, alpha, false), 0);
  }

  // 16-bit 5-5-5 pixels as ffmpeg writes them: white is 255; ImageMagick's Targa
  // reader divides by 31 where we repeat the bits (1 apart at most).
  if (HaveProgram("ffmpeg")) {
    const std::string out = dir + "/f_555.tga";
    ASSERT_EQ(RunCommand("ffmpeg -loglevel error -y -i '" + src + "' -pix_fmt rgb555le '" + out + "'"), 0);
    auto d = DecodeFileWith(TGAFormat(), out);
    ASSERT_TRUE(d->Ok()) << d->failure.Text();
    RgbaImage mg;
    ASSERT_TRUE(MagickDecodeTga(out, d->bmp.Width(), d->bmp.Height(), mg));
    // Up to one level apart: we repeat the five bits, where ImageMagick divides.
    EXPECT_LE(MaxDiff(d->Rgba(), mg, false, false), 1);
    int brightest = 0;
    for (uint8_t v : d->Rgba().rgba) brightest = std::max<int>(brightest, v);
    // With repeated bits, 31 becomes (31 << 3) | (31 >> 2) = 248 | 7 = 255. So a white source must
    // reach 255.
    EXPECT_EQ(brightest, 255);
  }
}

TEST(TgaRead, RowOrdersPacketsAndAlpha) {
  // 3 x 2 true colour: top row red, green, blue; bottom row white, black, grey.
  const std::vector<std::vector<uint8_t>> rows = {{0, 0, 255, 0, 255, 0, 255, 0, 0},
                                                  {255, 255, 255, 0, 0, 0, 128, 128, 128}};
  // Descriptor 0 means rows are stored bottom first, so the second picture row is written first.
  std::vector<uint8_t> bottomUp = Header(2, 24, 3, 2);
  bottomUp.insert(bottomUp.end(), rows[1].begin(), rows[1].end());
  bottomUp.insert(bottomUp.end(), rows[0].begin(), rows[0].end());
  // Descriptor bit 0x20 stores the top row first.
  std::vector<uint8_t> topDown = Header(2, 24, 3, 2, 0x20);
  topDown.insert(topDown.end(), rows[0].begin(), rows[0].end());
  topDown.insert(topDown.end(), rows[1].begin(), rows[1].end());
  // Run-length coded: packets end exactly at each row end...
  std::vector<uint8_t> rowPackets = Header(10, 24, 3, 2, 0x20);
  // A packet byte with its high bit clear is a raw packet of (byte + 1) pixels. Here 0x02 gives
  // three pixels, exactly row 0.
  Append(rowPackets, {0x02, 0, 0, 255, 0, 255, 0, 255, 0, 0});
  // This row is 0x00 (one raw pixel, white), then 0x01 (two raw pixels, black and grey): three
  // pixels in total.
  Append(rowPackets, {0x00, 255, 255, 255, 0x01, 0, 0, 0, 128, 128, 128});
  // ...or run across them (a raw packet from the last pixel of row 0 into row 1).
  std::vector<uint8_t> crossing = Header(10, 24, 3, 2, 0x20);
  // 0x01 gives red and green. 0x03 gives four pixels: the blue that ends row 0, then all of row 1.
  Append(crossing, {0x01, 0, 0, 255, 0, 255, 0, 0x03, 255, 0, 0, 255, 255, 255, 0, 0, 0, 128, 128, 128});
  // Stored right to left, bottom row first.
  std::vector<uint8_t> mirrored = Header(2, 24, 3, 2, 0x10);
  // Row 1 is written before row 0 (bottom first), and x runs from 2 down to 0.
  for (int r : {1, 0})
    for (int x = 2; x >= 0; --x)
      mirrored.insert(mirrored.end(), rows[size_t(r)].begin() + 3 * x, rows[size_t(r)].begin() + 3 * x + 3);
  // The bottom-up file is the reference that each other layout must match pixel for pixel.
  auto want = DecodeWith(TGAFormat(), bottomUp);
  ASSERT_TRUE(want->Ok()) << want->failure.Text();
  EXPECT_EQ(want->bmp.PixelColor(0, 0), CreateRGB(255, 0, 0));
  EXPECT_EQ(want->bmp.PixelColor(2, 1), CreateRGB(128, 128, 128));
  EXPECT_FALSE(want->params.TGA_RLE);
  for (const auto& [what, f] : {std::pair{"top down", topDown},
                                {"row packets", rowPackets},
                                {"packets across rows", crossing},
                                {"right to left", mirrored}}) {
    auto d = DecodeWith(TGAFormat(), f);
    ASSERT_TRUE(d->Ok()) << what << ": " << d->failure.Text();
    EXPECT_EQ(MaxDiff(d->Rgba(), want->Rgba(), true), 0) << what;
    // TGA_RLE is expected to be true exactly when the image type byte is 10.
    EXPECT_EQ(d->params.TGA_RLE, f[2] == 10) << what;
  }

  // 32 bits with 8 attribute bits carry alpha; without them, or when the caller
  // asks for none, no mask is made.
  std::vector<uint8_t> bgra = Header(2, 32, 2, 1, 0x28);
  // The second pixel is blue 40, green 50, red 60 and alpha 200. It reads back as RGB(60, 50, 40)
  // with mask value 200.
  Append(bgra, {10, 20, 30, 0, 40, 50, 60, 200});
  auto a = DecodeWith(TGAFormat(), bgra);
  ASSERT_TRUE(a->Ok());
  ASSERT_FALSE(a->mask.IsEmpty());
  EXPECT_EQ(a->mask.GetPixel(0, 0), 0);
  EXPECT_EQ(a->mask.GetPixel(1, 0), 200);
  EXPECT_EQ(a->bmp.PixelColor(1, 0), CreateRGB(60, 50, 40));
  EXPECT_EQ(a->params.SamplesPerPixel, 4);
  EXPECT_TRUE(DecodeWith(TGAFormat(), bgra, false, false)->mask.IsEmpty());
  // With zero attribute bits, the fourth byte is not taken as alpha.
  bgra[17] = 0x20;
  EXPECT_TRUE(DecodeWith(TGAFormat(), bgra)->mask.IsEmpty());

  // 8 bits without a colour map are grey levels.
  std::vector<uint8_t> grey = Header(3, 8, 3, 1);
  Append(grey, {0, 77, 255});
  auto g = DecodeWith(TGAFormat(), grey);
  ASSERT_TRUE(g->Ok());
  EXPECT_TRUE(g->params.TGA_Grey);
  EXPECT_EQ(g->bmp.PixelColor(1, 0), CreateRGB(77, 77, 77));
  EXPECT_EQ(g->params.BitsPerSample, 8);
  EXPECT_EQ(g->params.SamplesPerPixel, 1);

  // A colour map of 16-bit entries starting at entry 2, as five bits per channel.
  std::vector<uint8_t> mapped = Header(1, 8, 2, 1, 0, 2, 16, 2);
  Append(mapped, {0x1F, 0x00, 0x00, 0x7C, 3, 2});
  auto m = DecodeWith(TGAFormat(), mapped);
  ASSERT_TRUE(m->Ok()) << m->failure.Text();
  EXPECT_EQ(m->bmp.PixelColor(0, 0), CreateRGB(255, 0, 0));
  EXPECT_EQ(m->bmp.PixelColor(1, 0), CreateRGB(0, 0, 255));
  // FilePaletteCount equals the map length in the header, which is 2.
  EXPECT_EQ(m->params.FilePaletteCount, 2);
  EXPECT_FALSE(m->params.TGA_Grey);
}

// The image ID, and the extension area the footer points to; a file without
// footer resets what an earlier read left in the record.
TEST(TgaRead, ImageIdFooterAndExtensionArea) {
  std::vector<uint8_t> f = Header(3, 8, 1, 1);
  // An ID length of 4 covers "abc" and its zero byte. The single grey pixel, 99, follows.
  f[0] = 4;
  Append(f, {'a', 'b', 'c', 0, 99});
  // Header 18 + ID 4 + pixel 1 = 23, the offset the footer will give.
  const size_t extAt = f.size();
  std::vector<uint8_t> ext(495, 0);
  // The first 16-bit field is the area's size, 0x01EF = 495.
  ext[0] = 0xEF, ext[1] = 1;
  std::memcpy(&ext[2], "Ada", 3);
  const uint16_t date[6] = {2, 29, 2024, 13, 45, 30};
  // Month, day, year, hour, minute and second sit as 16-bit little-endian values from offset 367.
  for (int k = 0; k < 6; ++k)
    ext[size_t(367 + 2 * k)] = uint8_t(date[k]), ext[size_t(368 + 2 * k)] = uint8_t(date[k] >> 8);
  std::memcpy(&ext[379], "Job 7", 5);
  ext[471] = 10, ext[472] = 20, ext[473] = 30;
  // Pixel aspect 3 / 2 is read as 1.5.
  ext[474] = 3, ext[476] = 2;    // aspect 3 / 2
  ext[478] = 18, ext[480] = 10;  // gamma 1.8
  f.insert(f.end(), ext.begin(), ext.end());
  // The footer begins with the extension offset (23) as 32 bits, then a zero 32-bit offset.
  Append(f, {uint8_t(extAt), 0, 0, 0, 0, 0, 0, 0});
  const char sig[] = "TRUEVISION-XFILE.";
  // 18 bytes copy the signature with its terminating zero, as the footer needs.
  f.insert(f.end(), sig, sig + 18);

  auto d = DecodeWith(TGAFormat(), f);
  ASSERT_TRUE(d->Ok()) << d->failure.Text();
  // The zero byte that ends the 4-byte ID is not part of the string.
  EXPECT_EQ(d->params.TGA_ImageID, "abc");
  EXPECT_EQ(d->params.TGA_AuthorName, "Ada");
  EXPECT_EQ(d->params.TGA_JobName, "Job 7");
  // 2024-02-29 is day 45351 after 1899-12-30.
  EXPECT_NEAR(d->params.TGA_DateTime, 45351 + (13 * 3600 + 45 * 60 + 30) / 86400.0, 1e-9);
  EXPECT_EQ(d->params.TGA_KeyColour, CreateRGB(10, 20, 30));
  EXPECT_DOUBLE_EQ(d->params.TGA_PixelAspect, 1.5);
  EXPECT_DOUBLE_EQ(d->params.TGA_GammaValue, 1.8);
  EXPECT_EQ(d->bmp.PixelColor(0, 0), CreateRGB(99, 99, 99));

  // A month of 13 leaves the date at today.
  std::vector<uint8_t> badDate = f;
  // Month 13 is written into the date's first field.
  badDate[extAt + 367] = 13;
  auto b = DecodeWith(TGAFormat(), badDate);
  // Only the date falls back. The other extension fields are still read.
  EXPECT_EQ(b->params.TGA_DateTime, IETodayDate());
  EXPECT_EQ(b->params.TGA_AuthorName, "Ada");

  // Version 1: no footer. Values of an earlier read do not survive.
  std::vector<uint8_t> v1(f.begin(), f.begin() + long(extAt));
  TIEMemoryStream s(v1);
  TIEBitmap bmp;
  TProgressRec progress;
  std::atomic<bool> aborted = false;
  progress.Aborting = &aborted;
  TIOParamsVals params;
  // The record starts out filled from the full read. The values checked below must therefore come
  // from the reset, not from a fresh record.
  params.CopyParamsFrom(d->params);
  TGAReadStream(s, bmp, params, progress, nullptr, false);
  ASSERT_FALSE(aborted);
  EXPECT_EQ(params.TGA_AuthorName, "");
  EXPECT_EQ(params.TGA_JobName, "");
  EXPECT_EQ(params.TGA_DateTime, IETodayDate());
  // These are the values with no extension area: aspect 1, gamma 2.2 and an empty key colour.
  EXPECT_EQ(params.TGA_PixelAspect, 1.0);
  EXPECT_EQ(params.TGA_GammaValue, 2.2);
  EXPECT_EQ(params.TGA_KeyColour, TIEColorTriple{});
}

TEST(TgaRead, BadFilesFailWithAReason) {
  std::vector<uint8_t> ok = Header(10, 24, 4, 3);
  // Each row is one packet, 0x83: a run of 4 copies of (i, 2, 3), which reads back as RGB(3, 2,
  // i). Stored bottom-up, the file's row 2 becomes picture row 0.
  for (int i = 0; i < 3; ++i) Append(ok, {0x83, uint8_t(i), 2, 3});
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    TIEFailure reason;
  };
  // The lambda takes its vector by value, so each case changes a copy and never the original ok.
  auto with = [&](std::vector<uint8_t> d, size_t at, uint8_t v) {
    d[at] = v;
    return d;
  };
  // The header claims 900 million pixels, but only two 128-pixel runs follow.
  std::vector<uint8_t> huge = Header(10, 24, 30000, 30000);
  Append(huge, {0xFF, 1, 2, 3, 0xFF, 1, 2, 3});
  std::vector<uint8_t> rawHuge = Header(2, 8, 30000, 30000);
  rawHuge.resize(rawHuge.size() + 100000, 7);
  // 256 entries of 24 bits need 768 bytes, but only 3 are present.
  std::vector<uint8_t> shortMap = Header(1, 8, 2, 2, 0, 256, 24);
  Append(shortMap, {1, 2, 3});
  std::vector<uint8_t> runOff = Header(10, 24, 4, 3);
  Append(runOff, {0x7F, 1, 2, 3});  // a raw packet of 128 pixels with one given
  const std::vector<Case> cases = {
      {"short header", std::vector<uint8_t>(ok.begin(), ok.begin() + 17), TIEFailure::Truncated},
      {"image type 0", with(ok, 2, 0), TIEFailure::BadHeader},
      {"image type 32 (Huffman coded)", with(ok, 2, 32), TIEFailure::Unsupported},
      {"depth 15", with(ok, 16, 15), TIEFailure::BadHeader},
      {"colour map type 2", with(ok, 1, 2), TIEFailure::BadHeader},
      {"8-bit map entries", with(with(ok, 1, 1), 7, 8), TIEFailure::BadHeader},
      {"width 0", with(with(ok, 12, 0), 13, 0), TIEFailure::BadHeader},
      {"height 0", with(ok, 14, 0), TIEFailure::BadHeader},
      {"cut image ID", with(ok, 0, 200), TIEFailure::Truncated},
      {"cut colour map", shortMap, TIEFailure::Truncated},
      {"cut in the last row", std::vector<uint8_t>(ok.begin(), ok.end() - 2), TIEFailure::Truncated},
      {"packet past the data", runOff, TIEFailure::Truncated},
      {"huge from a few bytes, coded", huge, TIEFailure::Truncated},
      {"huge from a few bytes, plain", rawHuge, TIEFailure::Truncated},
  };
  for (const Case& c : cases) {
    auto d = DecodeWith(TGAFormat(), c.data);
    EXPECT_TRUE(d->aborted) << c.what;
    EXPECT_EQ(d->failure.Reason, c.reason) << c.what << ": " << d->failure.Text();
  }
  auto good = DecodeWith(TGAFormat(), ok);
  ASSERT_TRUE(good->Ok()) << good->failure.Text();
  // Picture row 0 comes from file row 2, giving RGB(3, 2, 2).
  EXPECT_EQ(good->bmp.PixelColor(3, 0), CreateRGB(3, 2, 2));
  // The rows before the cut are kept (bottom-up: the last two rows of the picture).
  auto partial = DecodeWith(TGAFormat(), std::vector<uint8_t>(ok.begin(), ok.end() - 2));
  // Dropping 2 bytes cuts file row 2, the top of the picture. Row 1 is still (3, 2, 1), and the
  // missing top row stays black.
  EXPECT_EQ(partial->bmp.PixelColor(0, 1), CreateRGB(3, 2, 1));
  EXPECT_EQ(partial->bmp.PixelColor(0, 0), CreateRGB(0, 0, 0));
  // A parameters-only read of a huge header succeeds without pixels.
  auto info = DecodeWith(TGAFormat(), huge, true);
  EXPECT_TRUE(info->Ok());
  EXPECT_EQ(info->params.PixelWidth, 30000);
  EXPECT_EQ(info->params.BitsPerSample, 8);
  // A depth of 24 is reported as 3 samples of 8 bits.
  EXPECT_EQ(info->params.SamplesPerPixel, 3);
  EXPECT_FALSE(info->bmp.HasPixels());
}

TEST(TgaProbe, HeadersThatFit) {
  // The lambda takes its vector by value, so every call probes its own stream over its own bytes.
  auto probe = [](std::vector<uint8_t> d) {
    TIEMemoryStream s(d);
    return TGAProbe(s);
  };
  std::vector<uint8_t> rgb = Header(2, 24, 1, 1);
  Append(rgb, {1, 2, 3});
  EXPECT_TRUE(probe(rgb));
  // Type 9 is colour-mapped and run-length coded. Its map has 2 entries of 24 bits (6 bytes), then
  // the packet 0x80 runs index 0 for one pixel.
  std::vector<uint8_t> mapped = Header(9, 8, 1, 1, 0, 2, 24);
  Append(mapped, {1, 2, 3, 4, 5, 6, 0x80, 0});
  EXPECT_TRUE(probe(mapped));
  // 22 bytes keep the header and only 4 of the 6 map bytes.
  EXPECT_FALSE(probe(std::vector<uint8_t>(mapped.begin(), mapped.begin() + 22)));  // map cut
  EXPECT_FALSE(probe(Header(1, 8, 1, 1)));                                         // mapped without map
  EXPECT_FALSE(probe(Header(2, 24, 0, 1)));
  EXPECT_FALSE(probe(std::vector<uint8_t>(rgb.begin(), rgb.begin() + 17)));
  // The probe must refuse map type 2, image type 4 and depth 12.
  for (auto [at, v] : {std::pair{1, 2}, {2, 4}, {16, 12}}) {
    std::vector<uint8_t> bad = rgb;
    bad[size_t(at)] = uint8_t(v);
    EXPECT_FALSE(probe(bad)) << at;
  }
}

TIEBitmap& Picture(TIEBitmap& bmp, int w, int h) {
  bmp.AllocatePixels(w, h, ie24bgr);
  for (int y = 0; y < h; ++y) {
    uint8_t* r = bmp.RowPointer(y);
    for (int x = 0; x < w; ++x) {
      // The left half is constant along a row, so the writer finds runs. On the right, x * 9 wraps
      // through uint8_t.
      r[3 * x] = uint8_t(x < w / 2 ? 200 : x * 9);  // runs in the left half
      r[3 * x + 1] = uint8_t(y * 11);
      r[3 * x + 2] = uint8_t(x < w / 2 ? 30 : x * y);
    }
  }
  return bmp;
}

// Every writer option reads back the same through us, Pillow and ImageMagick.
TEST(TgaWrite, EveryOptionReadsBackInTheTools) {
  const std::string dir = TempDir();
  TIEBitmap src;
  // A row of 300 pixels needs more than one packet, since a packet holds at most 128.
  Picture(src, 300, 9);  // rows longer than one packet
  TIEMask mask;
  mask.AllocateBits(300, 9, 8);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 300; ++x) mask.SetPixel(x, y, uint8_t(x < 150 ? 255 : x - 40));
  struct Option {
    int bits, samples;
    bool rle, grey, alpha;
  };
  const std::vector<Option> options = {
      {8, 3, false, false, false}, {8, 3, true, false, false}, {8, 3, true, false, true},
      {8, 1, false, false, false}, {8, 1, true, false, false}, {8, 1, false, true, false},
      {8, 1, true, true, false},   {4, 1, true, false, false}, {1, 1, true, false, false}};
  for (const Option& o : options) {
    // For example, 8 bits, 3 samples, coded and with alpha gives "w24ra.tga".
    const std::string name = "w" + std::to_string(o.bits * o.samples) + (o.rle ? "r" : "u") + (o.grey ? "g" : "") +
                             (o.alpha ? "a" : "") + ".tga";
    SCOPED_TRACE(name);
    TIOParamsVals params;
    params.BitsPerSample = o.bits;
    params.SamplesPerPixel = o.samples;
    params.TGA_RLE = o.rle;
    params.TGA_Grey = o.grey;
    params.TGA_ImageID = "made by a test";
    params.TGA_XOrigin = 5;
    auto bytes = EncodeWith(TGAFormat(), src, params, o.alpha ? &mask : nullptr);
    // Every output must be larger than the header plus a 495-byte extension area and a 26-byte
    // footer.
    ASSERT_GT(bytes.size(), 18u + 495 + 26);
    const int depth = bytes[16];
    // With a mask, the depth is always 32. Otherwise it is 24 for three samples, or the sample
    // bits for one.
    EXPECT_EQ(depth, o.alpha ? 32 : o.samples == 3 ? 24 : o.bits);
    // Coded types (9 and above) appear only at depths 8 and 24. The 4- and 1-bit options come out
    // plain even when coding is asked for.
    EXPECT_EQ(bytes[2] >= 9, o.rle && (depth == 8 || depth == 24));
    // The writer updates TGA_RLE to the coding it actually used.
    EXPECT_EQ(params.TGA_RLE, bytes[2] >= 9);
    const std::string path = dir + "/" + name;
    SaveBytes(path, bytes);

    auto back = DecodeWith(TGAFormat(), bytes);
    ASSERT_TRUE(back->Ok()) << back->failure.Text();
    EXPECT_EQ(back->params.TGA_ImageID, "made by a test");
    EXPECT_EQ(back->params.TGA_XOrigin, 5);
    EXPECT_EQ(back->params.TGA_Grey, o.grey);
    EXPECT_EQ(back->mask.IsEmpty(), !o.alpha);
    RgbaImage ours = back->Rgba();
    // Only true colour is compared with the source. The palette, grey and 1-bit reductions are
    // compared with the tools alone.
    if (o.samples == 3) {
      RgbaImage want = ToRgba(src, o.alpha ? &mask : nullptr);
      EXPECT_EQ(MaxDiff(ours, want, true, false), 0);
    }
    if (o.bits == 1) {
      TIEBitmap mono;
      mono.CopyFrom(src);
      mono.SetPixelType(ie1bw);
      // The expected result is our own 1-bit reduction of the source, with no mask.
      EXPECT_EQ(MaxDiff(ours, Opaque(mono), false), 0);
    }
    // Neither tool reads 4-bit files; ImageMagick has no 1-bit reader.
    if (o.bits == 4) continue;
    if (o.bits != 1) {
      RgbaImage mg;
      ASSERT_TRUE(MagickDecodeTga(path, 300, 9, mg));
      EXPECT_EQ(MaxDiff(mg, ours, o.alpha, false), 0);
    }
    auto pil = PillowDecodeMany({path});
    ASSERT_TRUE(pil.count(path));
    EXPECT_EQ(MaxDiff(pil[path], ours, o.alpha, false), 0);
  }
}

// A picture of few colours keeps them exactly at 4 and 8 bits (odd width: the
// last 4-bit byte holds one pixel).
TEST(TgaWrite, FewColoursSurvivePalettes) {
  TIEBitmap src;
  src.AllocatePixels(5, 3, ie24bgr);
  const TIEColorTriple colours[3] = {CreateRGB(200, 10, 10), CreateRGB(10, 200, 10), CreateRGB(10, 10, 200)};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) std::memcpy(src.RowPointer(y) + 3 * x, &colours[(x + y) % 3], 3);
  for (int bits : {4, 8}) {
    TIOParamsVals params;
    params.BitsPerSample = bits;
    params.SamplesPerPixel = 1;
    auto back = DecodeWith(TGAFormat(), EncodeWith(TGAFormat(), src, params));
    ASSERT_TRUE(back->Ok()) << bits;
    EXPECT_EQ(MaxDiff(back->Rgba(), Opaque(src), false), 0) << bits;
    // The palette count is the full 1 << bits, 16 or 256, however few colours are used.
    EXPECT_EQ(back->params.FilePaletteCount, 1 << bits);
  }
}

TEST(TgaWrite, ExtensionAreaAndFooter) {
  TIEBitmap src;
  Picture(src, 3, 2);
  TIOParamsVals params;
  params.TGA_AuthorName = "An author with a name longer than forty characters";
  params.TGA_JobName = "job";
  params.TGA_DateTime = 45351 + (13 * 3600 + 45 * 60 + 30) / 86400.0;
  params.TGA_KeyColour = CreateRGB(1, 2, 3);
  params.TGA_PixelAspect = 1.25;
  params.TGA_GammaValue = 2.2;
  params.TGA_RLE = false;
  auto bytes = EncodeWith(TGAFormat(), src, params);
  // The total is 18 header bytes, one more byte before the pixels, then 3 × 2 pixels of 3 bytes:
  // 37.
  const size_t pixelsEnd = 18 + 1 + 3 * 2 * 3;
  ASSERT_EQ(bytes.size(), pixelsEnd + 495 + 26);
  const uint8_t* foot = &bytes[bytes.size() - 26];
  // The first 4 footer bytes hold the extension offset. Here the value is small enough to fit in
  // the low two.
  EXPECT_EQ(foot[0] | foot[1] << 8, int(pixelsEnd));
  EXPECT_EQ(std::memcmp(foot + 8, "TRUEVISION-XFILE.", 18), 0);
  const uint8_t* e = &bytes[pixelsEnd];
  auto u16 = [&](int at) { return e[at] | e[at + 1] << 8; };
  EXPECT_EQ(u16(0), 495);
  // Gamma 2.2 is stored as the ratio 22000 / 10000.
  EXPECT_EQ(u16(478), 22000);
  EXPECT_EQ(u16(480), 10000);
  // Aspect 1.25 is stored as 12500 / 10000.
  EXPECT_EQ(u16(474), 12500);
  EXPECT_EQ(u16(476), 10000);
  // The fraction 0.573 of a day decodes as 13:45:30 on day 45351, which is 29 February 2024.
  EXPECT_EQ(u16(367), 2);
  EXPECT_EQ(u16(369), 29);
  EXPECT_EQ(u16(371), 2024);
  EXPECT_EQ(u16(373), 13);
  EXPECT_EQ(u16(375), 45);
  EXPECT_EQ(u16(377), 30);
  // The author field starts at offset 2, so byte 42 is the first byte past 40 characters.
  EXPECT_EQ(e[42], 0);  // the author is cut to 40 characters and a zero byte
  auto back = DecodeWith(TGAFormat(), bytes);
  ASSERT_TRUE(back->Ok());
  EXPECT_EQ(back->params.TGA_AuthorName, params.TGA_AuthorName.substr(0, 40));
  EXPECT_EQ(back->params.TGA_JobName, "job");
  // The date is stored to the second, so it comes back only within about 1e-6 days.
  EXPECT_NEAR(back->params.TGA_DateTime, params.TGA_DateTime, 1e-6);
  EXPECT_EQ(back->params.TGA_KeyColour, CreateRGB(1, 2, 3));
  EXPECT_DOUBLE_EQ(back->params.TGA_PixelAspect, 1.25);
  EXPECT_DOUBLE_EQ(back->params.TGA_GammaValue, 2.2);
}

}  // namespace
}  // namespace tavrelo
