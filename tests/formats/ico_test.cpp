// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/ico.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "formats/bmp.h"
#include "formats/codec_run.h"
#include "image/settings.h"

namespace tavrelo {
namespace {

using namespace testing;

// Every image of an icon or cursor file as the many-image reader gives it.
struct Images {
  bool opened = false;
  TIEFailureInfo openFailure;
  std::vector<RgbaImage> images;
  std::vector<TIEFailureInfo> failures;  // per image; Reason None when it was read
  std::vector<std::unique_ptr<TIOParamsVals>> records;
};

Images ReadAll(const TIEFormatDescriptor& fmt, const std::vector<uint8_t>& bytes) {
  Images out;
  TIOParamsVals params;
  std::atomic<bool> aborted = false;
  TProgressRec pr;
  pr.Aborting = &aborted;
  pr.Failure = &out.openFailure;
  auto seq = fmt.OpenSequence(std::make_unique<TIEMemoryStream>(bytes), "", params, pr);
  if (!seq) return out;
  out.opened = true;
  for (int i = 0; i < seq->Count(); ++i) {
    TIEBitmap bmp;
    auto rec = std::make_unique<TIOParamsVals>();
    std::atomic<bool> a = false;
    TIEFailureInfo why;
    TProgressRec p;
    p.Aborting = &a;
    p.Failure = &why;
    TIEFrameInfo info;
    const bool ok = seq->Read(i, bmp, *rec, p, &info);
    EXPECT_EQ(ok, !a);
    EXPECT_EQ(ok, why.Reason == TIEFailure::None) << why.Text();
    TIEMask alpha;
    if (ok) alpha.CopyFromAlpha(bmp);
    out.images.push_back(ok ? ToRgba(bmp, &alpha) : RgbaImage{});
    out.failures.push_back(why);
    out.records.push_back(std::move(rec));
  }
  return out;
}

Images ReadAllFile(const TIEFormatDescriptor& fmt, const std::string& path) {
  return ReadAll(fmt, ReadWholeFile(path));
}

// Pillow's picture of every image of each icon, in directory order (it sorts
// its own list by size), and of the one image of each cursor it reads. An
// image Pillow refuses is missing.
std::map<std::string, std::map<int, RgbaImage>> PillowImages(const std::vector<std::string>& paths) {
  const std::string dir = TempDir();
  {
    std::ofstream list(dir + "/icons.txt");
    for (const auto& p : paths) list << p << "\n";
  }
  std::ofstream(dir + "/icons.py") << "import sys, struct\n"
                                      "from PIL import Image\n"
                                      "out = sys.argv[2]\n"
                                      "for i, path in enumerate(open(sys.argv[1]).read().splitlines()):\n"
                                      "    try:\n"
                                      "        im = Image.open(path)\n"
                                      "    except Exception:\n"
                                      "        continue\n"
                                      "    frames = []\n"
                                      "    if hasattr(im, 'ico'):\n"
                                      "        data = open(path, 'rb').read()\n"
                                      "        n = struct.unpack('<H', data[4:6])[0]\n"
                                      "        where = {e['offset']: j for j, e in enumerate(im.ico.entry)}\n"
                                      "        for k in range(n):\n"
                                      "            off = struct.unpack('<I', data[18 + 16 * k:22 + 16 * k])[0]\n"
                                      "            frames.append((k, lambda j=where.get(off): im.ico.frame(j)))\n"
                                      "    else:\n"
                                      "        frames.append((0, lambda: im))\n"
                                      "    for k, get in frames:\n"
                                      "        try:\n"
                                      "            f = get().convert('RGBA')\n"
                                      "        except Exception:\n"
                                      "            continue\n"
                                      "        open('%s/%d_%d.rgba' % (out, i, k), 'wb').write(f.tobytes())\n"
                                      "        print(i, k, f.size[0], f.size[1], flush=True)\n";
  std::string so;
  RunCommand(Python() + " " + dir + "/icons.py " + dir + "/icons.txt " + dir + " 2>/dev/null", &so);
  std::map<std::string, std::map<int, RgbaImage>> result;
  std::istringstream lines(so);
  int i, k, w, h;
  while (lines >> i >> k >> w >> h) {
    RgbaImage img;
    img.width = w;
    img.height = h;
    std::ifstream f(dir + "/" + std::to_string(i) + "_" + std::to_string(k) + ".rgba", std::ios::binary);
    img.rgba.assign(std::istreambuf_iterator<char>(f), {});
    if (img.rgba.size() == size_t(w) * size_t(h) * 4 && i >= 0 && size_t(i) < paths.size())
      result[paths[size_t(i)]][k] = std::move(img);
  }
  return result;
}

// Largest difference between our picture and a reference: alpha everywhere
// when compareAlpha, colour where both show the pixel (a see-through pixel's
// colour is a matter of taste).
int Diff(const RgbaImage& ours, const RgbaImage& ref, bool compareAlpha) {
  if (ours.width != ref.width || ours.height != ref.height || ours.rgba.size() != ref.rgba.size()) return -1;
  int worst = 0;
  for (size_t i = 0; i < ours.rgba.size(); i += 4) {
    if (compareAlpha) worst = std::max(worst, std::abs(ours.rgba[i + 3] - ref.rgba[i + 3]));
    if (ours.rgba[i + 3] == 0 || ref.rgba[i + 3] == 0) continue;
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(ours.rgba[i + c] - ref.rgba[i + c]));
  }
  return worst;
}

const TIEFormatDescriptor& FormatOf(const std::string& path) {
  const bool cursor = path.size() > 4 && (path.substr(path.size() - 4) == ".cur");
  return cursor ? CURFormat() : ICOFormat();
}

// Every icon and cursor of the corpus reads like Pillow reads it, image by
// image, transparency included. Pillow reads cursors without their AND masks
// (all opaque), so their alpha is compared only where Pillow has one of its own.
TEST(IcoConformance, CorpusDecodesLikePillow) {
  auto files = ListFiles(CorpusDir(), {".ico", ".cur"}, true);
  ASSERT_GE(files.size(), 25u);
  auto pillow = PillowImages(files);
  int compared = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    const Images ours = ReadAllFile(FormatOf(f), f);
    const auto& ref = pillow[f];
    if (!ours.opened) {
      EXPECT_NE(ours.openFailure.Reason, TIEFailure::None);
      EXPECT_TRUE(ref.empty()) << "Pillow reads it: " << ours.openFailure.Text();
      continue;
    }
    for (size_t k = 0; k < ours.images.size(); ++k) {
      SCOPED_TRACE("image " + std::to_string(k));
      const bool read = ours.failures[k].Reason == TIEFailure::None;
      if (!ref.count(int(k))) {
        EXPECT_FALSE(read) << "Pillow refuses it";
        continue;
      }
      EXPECT_TRUE(read) << ours.failures[k].Text();
      if (!read) continue;
      const RgbaImage& r = ref.at(int(k));
      bool pillowAlpha = false;
      for (size_t i = 3; i < r.rgba.size(); i += 4) pillowAlpha |= r.rgba[i] != 255;
      const bool cursor = &FormatOf(f) == &CURFormat();
      // Pillow takes the AND rows from the end of the entry, we take them from
      // behind the colour rows, where they are; these two files hold something
      // else at the end (a colour profile) or state a wrong size.
      const bool maskElsewhere = f.find("bmp_v5_with_icc") != std::string::npos ||
                                 f.find("Bad_smile-incorrect-image-length") != std::string::npos;
      EXPECT_EQ(Diff(ours.images[k], r, (!cursor || pillowAlpha) && !maskElsewhere), 0);
      ++compared;
    }
  }
  EXPECT_GE(compared, 30);
}

// ImageMagick's picture of every image of an icon, in file order (alpha 255
// where it has none).
std::vector<RgbaImage> MagickImages(const std::string& path) {
  std::string dims;
  RunCommand("identify -format '%w %h\\n' '" + path + "' 2>/dev/null", &dims);
  std::istringstream in(dims);
  std::vector<RgbaImage> out;
  int w, h;
  while (in >> w >> h) {
    RgbaImage img;
    img.width = w;
    img.height = h;
    std::string raw;
    RunCommand("convert '" + path + "[" + std::to_string(out.size()) + "]' -depth 8 rgba:- 2>/dev/null", &raw);
    if (raw.size() == size_t(w) * size_t(h) * 4) img.rgba.assign(raw.begin(), raw.end());
    out.push_back(std::move(img));
  }
  return out;
}

// Icons made by ImageMagick (1, 4, 8 and 32 bits, several sizes, one of 256)
// and Pillow (PNG images of every kind, and 1-, 8-, 24- and 32-bit bitmaps)
// hold as many images as both tools find, each as both tools read it.
TEST(IcoConformance, ToolMadeIconsReadLikeTheTools) {
  const std::string dir = TempDir();
  const std::string src = CorpusDir() + "/pillow/hopper.bmp";
  const std::vector<std::pair<std::string, std::string>> magick = {
      {"m_sizes.ico", "-define icon:auto-resize=256,48,32,16"},
      {"m_16.ico", "-resize 32x32 -colors 16"},
      {"m_256.ico", "-resize 24x20 -type Palette"},
      {"m_2.ico", "-resize 33x17 -colors 2"},
      {"m_alpha.ico", "-resize 32x32 -alpha set -channel A -fx 'i/w' +channel"},
  };
  std::vector<std::string> files;
  for (const auto& [name, args] : magick) {
    files.push_back(dir + "/" + name);
    ASSERT_EQ(RunCommand("convert '" + src + "' " + args + " '" + files.back() + "'"), 0) << name;
  }
  std::ofstream(dir + "/make.py") << "import sys\nfrom PIL import Image\n"
                                     "d = sys.argv[2]\n"
                                     "im = Image.open(sys.argv[1]).convert('RGBA')\n"
                                     "im.putalpha(Image.linear_gradient('L').resize(im.size))\n"
                                     "big = im.resize((256, 256))\n"
                                     "big.save(d + '/p_png.ico', sizes=[(256, 256), (64, 64), (20, 20)])\n"
                                     "big.convert('P').save(d + '/p_pal.ico', sizes=[(16, 16), (48, 48)])\n"
                                     "big.convert('1').save(d + '/p_1.ico', sizes=[(16, 16), (32, 32)])\n"
                                     "big.convert('L').save(d + '/p_l.ico', sizes=[(32, 32)])\n"
                                     "for m in ['1', 'P', 'RGB', 'RGBA']:\n"
                                     "    big.convert(m).save(d + '/pb_%s.ico' % m, sizes=[(16, 16), (32, 32)],\n"
                                     "                        bitmap_format='bmp')\n";
  ASSERT_EQ(RunCommand(Python() + " " + dir + "/make.py '" + src + "' " + dir), 0);
  for (const char* n :
       {"p_png.ico", "p_pal.ico", "p_1.ico", "p_l.ico", "pb_1.ico", "pb_P.ico", "pb_RGB.ico", "pb_RGBA.ico"})
    files.push_back(dir + "/" + n);
  auto pillow = PillowImages(files);
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    const Images ours = ReadAllFile(ICOFormat(), f);
    ASSERT_TRUE(ours.opened) << ours.openFailure.Text();
    const std::vector<RgbaImage> mg = MagickImages(f);
    EXPECT_EQ(ours.images.size(), mg.size());
    EXPECT_EQ(ours.images.size(), pillow[f].size());
    for (size_t k = 0; k < ours.images.size(); ++k) {
      SCOPED_TRACE("image " + std::to_string(k));
      ASSERT_EQ(ours.failures[k].Reason, TIEFailure::None) << ours.failures[k].Text();
      EXPECT_EQ(Diff(ours.images[k], pillow[f][int(k)], true), 0);
      if (k < mg.size()) {
        EXPECT_EQ(Diff(ours.images[k], mg[k], true), 0);
      }
    }
  }
}

// --- hand-made files -------------------------------------------------------

void Le16(std::vector<uint8_t>& d, uint32_t v) {
  d.push_back(uint8_t(v));
  d.push_back(uint8_t(v >> 8));
}
void Le32(std::vector<uint8_t>& d, uint32_t v) {
  Le16(d, v & 0xFFFF);
  Le16(d, v >> 16);
}

// A packed bitmap: `pixels` top row first (palette indices, or 0xAARRGGBB for
// 24 and 32 bits), AND bits likewise (empty: all 0). The colour table is
// padded to 2^bits entries.
std::vector<uint8_t> Packed(int w, int h, int bits, std::vector<uint32_t> pal, const std::vector<uint32_t>& pixels,
                            const std::vector<int>& andBits = {}, int infoBits = -1, int ppm = 0) {
  std::vector<uint8_t> d;
  Le32(d, 40);
  Le32(d, uint32_t(w));
  Le32(d, uint32_t(2 * h));
  Le16(d, 1);
  Le16(d, uint32_t(infoBits < 0 ? bits : infoBits));
  Le32(d, 0);
  Le32(d, 0);
  Le32(d, uint32_t(ppm));
  Le32(d, uint32_t(ppm));
  Le32(d, 0);
  Le32(d, 0);
  if (bits <= 8) pal.resize(size_t(1) << bits, 0);
  for (uint32_t c : pal) Le32(d, c & 0xFFFFFF);
  const int xorRow = (w * bits + 31) / 32 * 4, andRow = (w + 31) / 32 * 4;
  for (int y = h - 1; y >= 0; --y) {
    std::vector<uint8_t> row(size_t(xorRow), 0);
    for (int x = 0; x < w; ++x) {
      const uint32_t v = pixels[size_t(y * w + x)];
      if (bits == 32 || bits == 24) {
        const int n = bits / 8;
        for (int c = 0; c < n; ++c) row[size_t(n * x + c)] = uint8_t(v >> (8 * c));
      } else {
        const int perByte = 8 / bits;
        row[size_t(x / perByte)] |= uint8_t(v << (8 - bits * (x % perByte + 1)));
      }
    }
    d.insert(d.end(), row.begin(), row.end());
  }
  for (int y = h - 1; y >= 0; --y) {
    std::vector<uint8_t> row(size_t(andRow), 0);
    for (int x = 0; x < w && !andBits.empty(); ++x)
      if (andBits[size_t(y * w + x)]) row[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
    d.insert(d.end(), row.begin(), row.end());
  }
  return d;
}

struct Image {
  std::vector<uint8_t> data;
  int w = 0, h = 0, colours = 0, field4 = 1, field6 = 0;
  int64_t offset = -1;  // -1: where the data lands
};

std::vector<uint8_t> IconFile(std::vector<Image> images, int type = 1) {
  std::vector<uint8_t> d;
  Le16(d, 0);
  Le16(d, uint32_t(type));
  Le16(d, uint32_t(images.size()));
  size_t at = 6 + 16 * images.size();
  for (const Image& im : images) {
    d.push_back(uint8_t(im.w));
    d.push_back(uint8_t(im.h));
    d.push_back(uint8_t(im.colours));
    d.push_back(0);
    Le16(d, uint32_t(im.field4));
    Le16(d, uint32_t(im.field6));
    Le32(d, uint32_t(im.data.size()));
    Le32(d, uint32_t(im.offset < 0 ? int64_t(at) : im.offset));
    at += im.data.size();
  }
  for (const Image& im : images) d.insert(d.end(), im.data.begin(), im.data.end());
  return d;
}

std::unique_ptr<Decoded> DecodeIcon(const std::vector<uint8_t>& bytes, bool wantMask = true,
                                    TIEColorTriple back = {255, 255, 255}, int index = 0) {
  auto out = std::make_unique<Decoded>();
  TIEMemoryStream s(bytes);
  TProgressRec progress;
  progress.Aborting = &out->aborted;
  progress.Failure = &out->failure;
  out->params.ICO_BackColour = back;
  out->params.CUR_BackColour = back;
  out->params.ICO_IconIndex = index;
  out->params.CUR_CursorIndex = index;
  const bool cursor = bytes.size() > 2 && bytes[2] == 2;
  (cursor ? CURFormat() : ICOFormat()).Read(s, out->bmp, out->params, progress, false, wantMask ? &out->mask : nullptr);
  return out;
}

constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF;

// Transparent pixels of 1- to 24-bit images take the background colour and
// alpha 0; a 1-bit image keeps its bits, where a see-through pixel shows white
// over a white background and a screen-inverting one black; 32-bit images
// carry their own alpha (an AND mask that says otherwise is ignored).
TEST(IcoRead, TransparencyAndBackgroundColours) {
  // 4 bits, 4 x 4, red with one green pixel in a corner; the corners are clear.
  std::vector<uint32_t> px(16, 1);
  px[0] = 2;
  std::vector<int> corners(16, 0);
  for (int i : {0, 3, 12, 15}) corners[size_t(i)] = 1;
  const auto four = IconFile({{Packed(4, 4, 4, {0, kRed, kGreen}, px, corners), 4, 4, 16}});
  auto d = DecodeIcon(four);
  ASSERT_TRUE(d->Ok()) << d->failure.Text();
  EXPECT_EQ(d->bmp.PixelColor(0, 0), CreateRGB(255, 255, 255));
  EXPECT_EQ(d->bmp.PixelColor(3, 3), CreateRGB(255, 255, 255));
  EXPECT_EQ(d->bmp.PixelColor(1, 0), CreateRGB(255, 0, 0));
  EXPECT_EQ(d->mask.GetPixel(0, 0), 0);
  EXPECT_EQ(d->mask.GetPixel(3, 0), 0);
  EXPECT_EQ(d->mask.GetPixel(1, 1), 255);
  EXPECT_EQ(d->params.BitsPerSample, 4);
  EXPECT_EQ(d->params.FilePaletteCount, 16);
  auto blue = DecodeIcon(four, false, CreateRGB(0, 0, 255));
  ASSERT_TRUE(blue->Ok());
  EXPECT_EQ(blue->bmp.PixelColor(0, 3), CreateRGB(0, 0, 255));
  EXPECT_TRUE(blue->mask.IsEmpty());

  // 1 bit, black and white: x 0-3 black, 4-7 white; x 0 and 4 are masked.
  std::vector<uint32_t> bw = {0, 0, 0, 0, 1, 1, 1, 1};
  std::vector<int> two = {1, 0, 0, 0, 1, 0, 0, 0};
  const auto one = IconFile({{Packed(8, 1, 1, {0, kWhite}, bw, two), 8, 1, 2}});
  auto w = DecodeIcon(one);
  ASSERT_TRUE(w->Ok()) << w->failure.Text();
  EXPECT_EQ(w->bmp.PixelType(), ie1bw);
  EXPECT_EQ(w->bmp.PixelColor(0, 0), CreateRGB(255, 255, 255));
  EXPECT_EQ(w->bmp.PixelColor(4, 0), CreateRGB(0, 0, 0));
  EXPECT_EQ(w->bmp.PixelColor(1, 0), CreateRGB(0, 0, 0));
  EXPECT_EQ(w->bmp.PixelColor(5, 0), CreateRGB(255, 255, 255));
  EXPECT_EQ(w->mask.GetPixel(0, 0), 0);
  EXPECT_EQ(w->mask.GetPixel(4, 0), 0);
  EXPECT_EQ(w->mask.GetPixel(5, 0), 255);
  auto k = DecodeIcon(one, true, CreateRGB(0, 0, 0));
  EXPECT_EQ(k->bmp.PixelColor(0, 0), CreateRGB(0, 0, 0));
  EXPECT_EQ(k->bmp.PixelColor(4, 0), CreateRGB(255, 255, 255));
  // Two other colours give a colour picture.
  const auto tinted = IconFile({{Packed(8, 1, 1, {kRed, kBlue}, bw, two), 8, 1, 2}});
  auto t = DecodeIcon(tinted);
  ASSERT_TRUE(t->Ok());
  EXPECT_EQ(t->bmp.PixelColor(1, 0), CreateRGB(255, 0, 0));
  EXPECT_EQ(t->bmp.PixelColor(5, 0), CreateRGB(0, 0, 255));
  EXPECT_EQ(t->bmp.PixelColor(0, 0), CreateRGB(255, 255, 255));

  // 24 bits: the AND mask applies.
  const auto rgb = IconFile({{Packed(2, 1, 24, {}, {kRed, kGreen}, {0, 1}), 2, 1}});
  auto r = DecodeIcon(rgb);
  ASSERT_TRUE(r->Ok());
  EXPECT_EQ(r->bmp.PixelColor(0, 0), CreateRGB(255, 0, 0));
  EXPECT_EQ(r->mask.GetPixel(1, 0), 0);
  EXPECT_EQ(r->mask.GetPixel(0, 0), 255);

  // 32 bits: alpha from the pixels, the (conflicting) AND mask ignored.
  const auto argb = IconFile({{Packed(2, 1, 32, {}, {0x80102030, 0x00010203}, {1, 1}), 2, 1}});
  auto a = DecodeIcon(argb);
  ASSERT_TRUE(a->Ok());
  EXPECT_EQ(a->mask.GetPixel(0, 0), 0x80);
  EXPECT_EQ(a->mask.GetPixel(1, 0), 0);
  EXPECT_EQ(a->bmp.PixelColor(0, 0), CreateRGB(0x10, 0x20, 0x30));
  EXPECT_EQ(a->bmp.PixelColor(1, 0), CreateRGB(1, 2, 3));
  EXPECT_EQ(a->params.SamplesPerPixel, 4);
  auto none = DecodeIcon(argb, false);
  ASSERT_TRUE(none->Ok());
  EXPECT_TRUE(none->mask.IsEmpty());
  EXPECT_EQ(none->bmp.PixelColor(1, 0), CreateRGB(1, 2, 3));
  // A 32-bit cursor too (saved again, it must keep its alpha).
  auto cursor = DecodeIcon(IconFile({{Packed(2, 1, 32, {}, {0x80102030, 0x00010203}), 2, 1}}, 2));
  ASSERT_TRUE(cursor->Ok()) << cursor->failure.Text();
  EXPECT_EQ(cursor->mask.GetPixel(0, 0), 0x80);
  EXPECT_EQ(cursor->params.BitsPerSample, 8);
  EXPECT_EQ(cursor->params.SamplesPerPixel, 4);
}

// What the directory and the bitmap headers say reaches the record; the
// chosen image is the one read; other files read as what they are.
TEST(IcoRead, DirectoryHeadersAndIndexes) {
  std::vector<uint32_t> px(256 * 1, 1);
  Image wide{Packed(256, 1, 1, {0, kWhite}, px, {}, 1, 3780), 0, 0, 0, 1, 0};  // 256 x 1, entry 0 x 0
  Image noBits{Packed(3, 2, 4, {kRed, kGreen}, std::vector<uint32_t>(6, 1), {}, 0), 3, 2, 16, 0, 0};
  Image stated{Packed(2, 2, 24, {}, std::vector<uint32_t>(4, kBlue)), 2, 2, 0, 1, 24};
  const auto file = IconFile({wide, noBits, stated});
  auto d = DecodeIcon(file);
  ASSERT_TRUE(d->Ok()) << d->failure.Text();
  EXPECT_EQ(d->params.PixelWidth, 256);
  EXPECT_EQ(d->params.PixelHeight, 1);
  EXPECT_EQ(d->bmp.Width(), 256);
  EXPECT_EQ(d->params.ResolutionX(), 96);
  EXPECT_EQ(d->params.ICO_EntrySizes[0], std::make_pair(256, 256));
  EXPECT_EQ(d->params.ICO_EntrySizes[1], std::make_pair(3, 2));
  EXPECT_EQ(d->params.ICO_EntrySizes[3], std::make_pair(0, 0));
  EXPECT_EQ(d->params.ICO_EntryBits[0], 24);  // no bit count, no colour count
  EXPECT_EQ(d->params.ICO_EntryBits[1], 4);   // from 16 colours
  EXPECT_EQ(d->params.ICO_EntryBits[2], 24);
  // No bit count in the bitmap header: the colour count of the entry gives 4.
  auto second = DecodeIcon(file, true, {255, 255, 255}, 1);
  ASSERT_TRUE(second->Ok()) << second->failure.Text();
  EXPECT_EQ(second->bmp.PixelColor(2, 1), CreateRGB(0, 255, 0));
  EXPECT_EQ(second->params.ResolutionX(), DefaultResolutionX);

  // An index equal to the count reads nothing and is no failure.
  auto past = std::make_unique<Decoded>();
  past->bmp.AllocatePixels(5, 5, ie24bgr);
  TIEMemoryStream s(file);
  TProgressRec pr;
  pr.Aborting = &past->aborted;
  past->params.ICO_IconIndex = 3;
  ICOFormat().Read(s, past->bmp, past->params, pr, false, &past->mask);
  EXPECT_FALSE(past->aborted);
  EXPECT_EQ(past->bmp.Width(), 5);

  // Parameters only: the record without pixels.
  auto params = DecodeWith(ICOFormat(), file, true);
  ASSERT_TRUE(params->Ok());
  EXPECT_EQ(params->params.PixelWidth, 256);
  EXPECT_FALSE(params->bmp.HasPixels());

  // A bitmap file under an icon's name.
  TIEBitmap pic;
  pic.AllocatePixels(3, 2, ie24bgr);
  pic.FillAll(0);
  TIOParamsVals bp;
  bp.BitsPerSample = 8;
  bp.SamplesPerPixel = 3;
  TIEMemoryStream bs;
  TProgressRec bpr;
  BMPWriteStream(bs, pic, bp, bpr);
  const auto bmpFile = bs.Data();
  auto asBmp = DecodeIcon(bmpFile);
  ASSERT_TRUE(asBmp->Ok()) << asBmp->failure.Text();
  EXPECT_EQ(asBmp->bmp.Width(), 3);
  EXPECT_EQ(asBmp->bmp.Height(), 2);

  // A cursor: hot spot from the entry, its own background, a colour table of
  // the entry's colour count.
  std::vector<uint8_t> cur = Packed(2, 1, 8, {kRed, kGreen}, {1, 0}, {0, 1});
  cur.erase(cur.begin() + 40 + 8, cur.begin() + 40 + 1024);  // two table entries only
  const auto cursor = IconFile({{cur, 2, 1, 2, 7, 9}}, 2);
  auto c = DecodeIcon(cursor, true, CreateRGB(0, 0, 255));
  ASSERT_TRUE(c->Ok()) << c->failure.Text();
  EXPECT_EQ(c->params.CUR_HotSpotX, 7);
  EXPECT_EQ(c->params.CUR_HotSpotY, 9);
  EXPECT_EQ(c->params.BitsPerSample, 8);
  EXPECT_EQ(c->params.SamplesPerPixel, 1);
  EXPECT_EQ(c->bmp.PixelColor(0, 0), CreateRGB(0, 255, 0));
  EXPECT_EQ(c->bmp.PixelColor(1, 0), CreateRGB(0, 0, 255));
  EXPECT_EQ(c->mask.GetPixel(1, 0), 0);
}

TEST(IcoRead, BadFilesFailWithAReason) {
  const Image ok{Packed(2, 2, 24, {}, std::vector<uint32_t>(4, kRed)), 2, 2, 0, 1, 24};
  auto with = [](std::vector<uint8_t> d, size_t at, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) d[at++] = b;
    return d;
  };
  const auto good = IconFile({ok});
  auto image = [&](int bits, int w, int h) {
    Image im{Packed(1, 1, 24, {}, {0}), w, h, 0, 1, bits};
    return im;
  };
  // A bitmap header of 40000 x 40000 at 1 bit and no pixels behind it.
  Image huge = image(1, 0, 0);
  huge.data = with(huge.data, 4, {0x40, 0x9C, 0, 0, 0x80, 0x38, 0x01, 0, 1, 0, 1, 0});
  Image disagree = huge;
  disagree.w = disagree.h = 16;
  Image pngHuge{{0x89, 'P',  'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D',
                 'R',  0x7F, 0,   0,   0,    0x7F, 0,    0,    0, 8, 6, 0,  0,   0},
                0,
                0};
  Image pngBad = pngHuge;
  pngBad.data = with(pngBad.data, 16, {0, 0, 0, 16, 0, 0, 0, 16});
  Image past = ok;
  past.offset = 5000;
  Image inHeader = ok;
  inHeader.offset = 12;
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    TIEFailure reason;
  };
  const std::vector<Case> cases = {
      {"short header", {0, 0, 1}, TIEFailure::Truncated},
      {"type 3", with(good, 2, {3}), TIEFailure::BadHeader},
      {"no images", {0, 0, 1, 0, 0, 0}, TIEFailure::BadHeader},
      {"directory past the end", with(good, 4, {9}), TIEFailure::Truncated},
      {"offset past the end", IconFile({past}), TIEFailure::Truncated},
      {"offset inside the directory", IconFile({inHeader}), TIEFailure::BadHeader},
      {"colour rows cut", std::vector<uint8_t>(good.begin(), good.begin() + 22 + 40 + 10), TIEFailure::Truncated},
      {"bitmap header cut", std::vector<uint8_t>(good.begin(), good.begin() + 22 + 20), TIEFailure::Truncated},
      {"no bit count anywhere", with(good, 22 + 14, {0, 0}) /* entry has 24 */, TIEFailure::None},
      {"no bit count at all", with(with(good, 22 + 14, {0, 0}), 12, {0, 0}), TIEFailure::BadHeader},
      {"16 bits", with(good, 22 + 14, {16}), TIEFailure::Unsupported},
      {"run-length compression", with(good, 22 + 16, {1}), TIEFailure::Unsupported},
      {"12-byte bitmap header", with(good, 22, {12}), TIEFailure::BadHeader},
      {"width 0", with(good, 22 + 4, {0}), TIEFailure::BadHeader},
      {"height 1 (half of it 0)", with(good, 22 + 8, {1}), TIEFailure::BadHeader},
      {"huge", IconFile({huge}), TIEFailure::TooLarge},
      {"huge against the entry", IconFile({disagree}), TIEFailure::BadHeader},
      {"huge PNG", IconFile({pngHuge}), TIEFailure::TooLarge},
      {"PNG that ends after its header", IconFile({pngBad}), TIEFailure::Truncated},
  };
  for (const Case& c : cases) {
    auto d = DecodeIcon(c.data);
    EXPECT_EQ(d->aborted, c.reason != TIEFailure::None) << c.what;
    EXPECT_EQ(d->failure.Reason, c.reason) << c.what << ": " << d->failure.Text();
  }
}

// The many-image reader: every image in directory order, a bad one failing
// alone, transparency in the alpha plane only where there is some.
TEST(IcoSequence, EveryImageInTurnAndABadOneAlone) {
  Image clear{Packed(2, 1, 24, {}, {kRed, kGreen}, {0, 1}), 2, 1, 0, 1, 24};
  Image gone = clear;
  gone.offset = 1 << 20;
  Image opaque{Packed(3, 3, 8, {kBlue}, std::vector<uint32_t>(9, 0)), 3, 3, 0, 1, 8};
  const auto file = IconFile({clear, gone, opaque});
  TIOParamsVals settings;
  std::atomic<bool> aborted = false;
  TIEFailureInfo why;
  TProgressRec pr;
  pr.Aborting = &aborted;
  pr.Failure = &why;
  auto seq = ICOFormat().OpenSequence(std::make_unique<TIEMemoryStream>(file), "", settings, pr);
  ASSERT_TRUE(seq);
  ASSERT_EQ(seq->Count(), 3);
  EXPECT_EQ(ICOFormat().DefaultDelayMs, 100);
  EXPECT_EQ(CURFormat().DefaultDelayMs, 100);
  struct Want {
    bool ok;
    int width;
    bool alpha;
    TIEFailure reason;
  };
  const Want want[] = {{true, 2, true, TIEFailure::None},
                       {false, 0, false, TIEFailure::Truncated},
                       {true, 3, false, TIEFailure::None},
                       {false, 0, false, TIEFailure::NoSuchImage}};
  for (int i = 0; i < 4; ++i) {
    TIEBitmap bmp;
    TIOParamsVals rec;
    std::atomic<bool> a = false;
    TIEFailureInfo f;
    TProgressRec p;
    p.Aborting = &a;
    p.Failure = &f;
    TIEFrameInfo info;
    info.DelayMs = 7;
    EXPECT_EQ(seq->Read(i, bmp, rec, p, &info), want[i].ok) << i;
    EXPECT_EQ(f.Reason, want[i].reason) << i << ": " << f.Text();
    if (!want[i].ok) continue;
    EXPECT_EQ(bmp.Width(), want[i].width);
    EXPECT_EQ(bmp.HasAlphaPlane(), want[i].alpha) << i;
    EXPECT_EQ(rec.FileFormat, 6);
    EXPECT_EQ(rec.ICO_IconIndex, i);
    EXPECT_EQ(info.DelayMs, -1);
  }
  // Opening fails for a file of no images, with the reason.
  why.Clear();
  EXPECT_FALSE(CURFormat().OpenSequence(std::make_unique<TIEMemoryStream>(std::vector<uint8_t>{0, 0, 2, 0, 0, 0}), "",
                                        settings, pr));
  EXPECT_EQ(why.Reason, TIEFailure::BadHeader);
}

TEST(IcoProbe, HeaderAndEveryEntryMustFit) {
  const Image ok{Packed(2, 2, 24, {}, std::vector<uint32_t>(4, kRed)), 2, 2, 0, 1, 24};
  const auto good = IconFile({ok, ok});
  auto with = [](std::vector<uint8_t> d, size_t at, uint8_t v) {
    d[at] = v;
    return d;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    bool icon;
  };
  const std::vector<Case> cases = {
      {"icon", good, true},
      {"cursor", with(good, 2, 2), true},
      {"22 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 22), false},
      {"reserved word", with(good, 1, 1), false},
      {"type 3", with(good, 2, 3), false},
      {"no images", with(good, 4, 0), false},
      {"reserved byte of the second entry", with(good, 6 + 16 + 3, 1), false},
      {"size 0", with(with(good, 6 + 8, 0), 6 + 9, 0), false},
      {"second entry points into the directory", with(with(good, 6 + 16 + 12, 30), 6 + 16 + 13, 0), false},
      {"more entries than bytes", with(good, 4, 200), false},
  };
  for (const Case& c : cases) {
    TIEMemoryStream s(c.data);
    EXPECT_EQ(ICOProbe(s), c.icon) << c.what;
  }
}

// --- writing ---------------------------------------------------------------

// hopper with an alpha plane: clear on the left, a ramp in the middle, opaque
// on the right.
void HopperWithAlpha(TIEBitmap& bmp) {
  TIEMemoryStream in(ReadWholeFile(CorpusDir() + "/pillow/hopper.bmp"));
  TIOParamsVals p;
  TProgressRec pr;
  BMPReadStream(in, bmp, p, pr, 0, false, false);
  ASSERT_EQ(bmp.Width(), 128);
  TIEBitmap* a = bmp.AlphaPlane();
  for (int y = 0; y < bmp.Height(); ++y)
    for (int x = 0; x < bmp.Width(); ++x) a->RowPointer(y)[x] = uint8_t(x < 40 ? 0 : x < 90 ? (x - 40) * 5 : 255);
}

// Every size from 16 to 256 (and an oblong one) at every depth reads back in
// Pillow and ImageMagick as we read it; the image of the source's own size at
// 32 bits is the source.
TEST(IcoWrite, EverySizeAndDepthReadsBackInTheTools) {
  TIEBitmap src;
  HopperWithAlpha(src);
  TIOParamsVals params;
  const std::vector<std::pair<int, int>> sizes = {{16, 16}, {24, 24},   {32, 32},   {48, 48},
                                                  {64, 64}, {128, 128}, {256, 256}, {40, 20}};
  const std::vector<int> bits = {1, 4, 8, 24, 32, 32, 32, 8};
  for (size_t i = 0; i < sizes.size(); ++i) {
    params.ICO_EntrySizes[i] = sizes[i];
    params.ICO_EntryBits[i] = bits[i];
  }
  bool failed = false;
  const auto bytes = EncodeWith(ICOFormat(), src, params, nullptr, &failed);
  ASSERT_FALSE(failed);
  const std::string path = TempDir() + "/round.ico";
  SaveBytes(path, bytes);
  const Images ours = ReadAll(ICOFormat(), bytes);
  ASSERT_EQ(ours.images.size(), sizes.size());
  auto pillow = PillowImages({path})[path];
  const auto mg = MagickImages(path);
  ASSERT_EQ(pillow.size(), sizes.size());
  ASSERT_EQ(mg.size(), sizes.size());
  for (size_t k = 0; k < sizes.size(); ++k) {
    SCOPED_TRACE("image " + std::to_string(k));
    ASSERT_EQ(ours.failures[k].Reason, TIEFailure::None) << ours.failures[k].Text();
    EXPECT_EQ(ours.images[k].width, sizes[k].first);
    EXPECT_EQ(ours.images[k].height, sizes[k].second);
    EXPECT_EQ(ours.records[k]->BitsPerSample * ours.records[k]->SamplesPerPixel, bits[k]);
    EXPECT_EQ(Diff(ours.images[k], pillow[int(k)], true), 0);
    EXPECT_EQ(Diff(ours.images[k], mg[k], true), 0);
  }
  TIEMask alpha;
  alpha.CopyFromAlpha(src);
  EXPECT_EQ(Diff(ours.images[5], ToRgba(src, &alpha), true), 0);
}

// The record decides how many images, their sizes and depths; a 1-bit picture
// is scaled without blending; sizes an icon cannot hold fail.
TEST(IcoWrite, RecordDecidesImagesSizesAndDepths) {
  TIEBitmap checker;
  checker.AllocatePixels(4, 4, ie1bw);
  for (int y = 0; y < 4; ++y) checker.RowPointer(y)[0] = (y & 1) ? 0x50 : 0xA0;
  auto write = [](TIEBitmap& bmp, TIOParamsVals& p, std::vector<int>* percents = nullptr) {
    TIEMemoryStream s;
    std::atomic<bool> aborted = false;
    TIEFailureInfo why;
    TProgressRec pr;
    pr.Aborting = &aborted;
    pr.Failure = &why;
    if (percents) pr.OnProgress = [percents](void*, int v) { percents->push_back(v); };
    ICOWriteStream(s, bmp, p, pr, nullptr);
    return std::make_pair(aborted ? std::vector<uint8_t>() : s.Data(), why);
  };
  // The reset record: one image of 64 x 64 at 8 bits.
  TIOParamsVals reset;
  auto [plain, why0] = write(checker, reset);
  ASSERT_EQ(why0.Reason, TIEFailure::None);
  ASSERT_GE(plain.size(), 22u);
  EXPECT_EQ(plain[4], 1);
  EXPECT_EQ(plain[6], 64);
  EXPECT_EQ(plain[7], 64);
  EXPECT_EQ(plain[12], 8);

  // Bits 0 takes the record's depth, other counts become 24; 256 is stored as 0;
  // the handler hears of each image before it is written.
  TIOParamsVals p;
  p.BitsPerSample = 1;
  p.SamplesPerPixel = 1;
  p.ICO_EntrySizes[0] = {8, 8};
  p.ICO_EntryBits[0] = 0;
  p.ICO_EntrySizes[1] = {256, 3};
  p.ICO_EntryBits[1] = 16;
  std::vector<int> percents;
  auto [two, why1] = write(checker, p, &percents);
  ASSERT_EQ(why1.Reason, TIEFailure::None) << why1.Text();
  EXPECT_EQ(percents, (std::vector<int>{0, 50}));
  EXPECT_EQ(two[6 + 6], 1);
  EXPECT_EQ(two[6 + 16], 0);
  EXPECT_EQ(two[6 + 16 + 1], 3);
  EXPECT_EQ(two[6 + 16 + 6], 24);
  auto d = DecodeIcon(two);
  ASSERT_TRUE(d->Ok()) << d->failure.Text();
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const bool white = ((x / 2) + (y / 2)) % 2 == 0;
      EXPECT_EQ(d->bmp.PixelColor(x, y), white ? CreateRGB(255, 255, 255) : CreateRGB(0, 0, 0)) << x << "," << y;
    }

  TIOParamsVals big;
  big.ICO_EntrySizes[0] = {300, 300};
  EXPECT_EQ(write(checker, big).second.Reason, TIEFailure::Unsupported);
  TIOParamsVals gap;
  gap.ICO_EntrySizes[2] = {16, 16};  // pair 1 is empty
  EXPECT_EQ(write(checker, gap).second.Reason, TIEFailure::Unsupported);
  TIEBitmap empty;
  EXPECT_EQ(write(empty, reset).second.Reason, TIEFailure::BadData);
}

}  // namespace
}  // namespace tavrelo
