// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/bmp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "formats/oracle.h"
#include "image/settings.h"

namespace tavrelo {
namespace {

using testing::CorpusDir;
using testing::RgbaImage;

struct Loaded {
  TIEBitmap bmp;
  TIOParamsVals params;
  TIEMask mask;
  std::atomic<bool> aborted = false;
  RgbaImage Rgba() { return testing::ToRgba(bmp, mask.IsEmpty() ? nullptr : &mask); }
};

void LoadBytes(const std::vector<uint8_t>& bytes, Loaded& out, bool native = false, bool noFileHeader = false) {
  TIEMemoryStream s(bytes);
  out.params.NativePixelFormat = native;
  TProgressRec progress;
  progress.Aborting = &out.aborted;
  BMPReadStream(s, out.bmp, out.params, progress, 0, noFileHeader, false, &out.mask);
}

void LoadFile(const std::string& path, Loaded& out, bool native = false) {
  LoadBytes(ReadWholeFile(path), out, native);
}

std::string BmpDir() { return CorpusDir() + "/image-rs/images/bmp/images"; }
std::string Name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Number of bits of a contiguous mask.
int MaskBits(uint32_t m) {
  int n = 0;
  for (; m; m >>= 1) n += int(m & 1);
  return n;
}

// True when a bit-field file has a colour or alpha mask of fewer than 8 bits.
bool HasShortFields(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 54) return false;
  const uint32_t hs = bytes[14] | (bytes[15] << 8);
  const uint32_t comp = bytes[30] | (bytes[31] << 8);
  if (comp != 3 && comp != 6) return false;
  const size_t at = hs >= 52 && hs != 64 ? 14 + 40 : 14 + hs;
  const int count = hs >= 56 && hs != 64 ? 4 : comp == 6 ? 4 : 3;
  for (int c = 0; c < count && at + 4 * size_t(c) + 4 <= bytes.size(); ++c) {
    uint32_t m = 0;
    std::memcpy(&m, &bytes[at + 4 * size_t(c)], 4);
    if (m && MaskBits(m) < 8) return true;
  }
  return false;
}

// Every file of the bmp suite against its reference picture (or Pillow's decode
// where the suite has none). The reader keeps a few rules of its own, and the
// files where they show are checked for exactly that difference.
TEST(BmpConformance, SuiteMatchesReferenceDecodes) {
  auto files = testing::ListFiles(BmpDir(), {".bmp"}, true);
  ASSERT_GT(files.size(), 50u);
  std::vector<std::string> refs, noRef;
  for (const auto& f : files) {
    const std::string ref = CorpusDir() + "/image-rs/reference/bmp/images/" + Name(f) + ".png";
    if (std::filesystem::exists(ref)) refs.push_back(ref);
    else noRef.push_back(f);
  }
  std::vector<std::string> all = refs;
  all.insert(all.end(), noRef.begin(), noRef.end());
  auto decoded = testing::PillowDecodeMany(all);

  // Bit counts other than 1, 4, 8, 16, 24, 32 are refused as unsupported.
  const std::set<std::string> notDecoded = {"pal2.bmp", "pal2color.bmp"};
  // Malformed run-length data that other decoders read in their own way: it
  // must load without failing.
  const std::set<std::string> ownReading = {"badrle.bmp"};
  // Alpha the reference shows and we do not: masks whose alpha bits are all 0
  // (viewers show such pictures opaque, as we do) and an alpha mask beside
  // compression 0 (Pillow and ImageMagick leave it unused, as we do). Their
  // colours are compared.
  const std::set<std::string> alphaUnused = {"V3_A1_R5_G5_B5.bmp", "V3_A1_R5_G5_B5_Top_Down.bmp", "V3_A4_R4_G4_B4.bmp",
                                             "V3_A4_R4_G4_B4_Top_Down.bmp", "V5_A8_R8_G8_B8_Rgb.bmp"};
  // Data the reader does not decode (RLE24, a truncated file): a clean failure.
  const std::set<std::string> mustFail = {"rgb24rle24.bmp"};

  int compared = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    const std::string name = Name(f);
    Loaded ld;
    TIEFailureInfo why;
    {
      TIEMemoryStream s(ReadWholeFile(f));
      TProgressRec progress;
      progress.Aborting = &ld.aborted;
      progress.Failure = &why;
      BMPReadStream(s, ld.bmp, ld.params, progress, 0, false, false, &ld.mask);
    }
    if (mustFail.count(name)) {
      EXPECT_TRUE(ld.aborted);
      continue;
    }
    if (notDecoded.count(name)) {
      EXPECT_TRUE(ld.aborted);
      EXPECT_EQ(why.Text(), "unsupported variant (2-bit BMP)");
      continue;
    }
    const std::string refPath = CorpusDir() + "/image-rs/reference/bmp/images/" + name + ".png";
    auto it = decoded.find(std::filesystem::exists(refPath) ? refPath : f);
    if (it == decoded.end()) continue;  // neither a reference nor Pillow: only "no crash" applies
    const RgbaImage& ref = it->second;
    if (ld.aborted) {
      ADD_FAILURE() << "aborted";
      continue;
    }
    ++compared;
    RgbaImage ours = ld.Rgba();
    ASSERT_EQ(ours.width, ref.width);
    ASSERT_EQ(ours.height, ref.height);
    const int diff =
        alphaUnused.count(name) ? testing::MaxDiff(ours, ref, false, false) : testing::MaxShownDiff(ours, ref);
    if (ownReading.count(name)) continue;
    if (ld.params.BitsPerSample == 1 && ld.params.FilePaletteCount == 2) {
      // Bits are kept as stored (white/black palettes inverted): the reference
      // colour of each pixel must be the palette entry of the stored bit.
      const auto& pal = ld.params.FilePalette;
      const bool inverted = pal[0] == TIEColorTriple{255, 255, 255} && pal[1] == TIEColorTriple{0, 0, 0};
      for (size_t i = 0; i < ours.rgba.size(); i += 4) {
        const int bit = (ours.rgba[i] == 255) != inverted;
        const TIEColorTriple want = pal[size_t(bit)];
        ASSERT_EQ(ref.rgba[i], want.r) << "pixel " << i / 4;
        ASSERT_EQ(ref.rgba[i + 1], want.g);
        ASSERT_EQ(ref.rgba[i + 2], want.b);
      }
      continue;
    }
    // Bit fields of fewer than 8 bits fill the byte with their bits, as ImageMagick
    // does; the references divide by the channel's maximum (1 apart at most).
    EXPECT_LE(diff, ld.params.BitsPerSample == 5 || HasShortFields(ReadWholeFile(f)) ? 1 : 0);
    continue;
  }
  EXPECT_GT(compared, 50);
}

}  // namespace
}  // namespace tavrelo

namespace tavrelo {
namespace {

struct BmpSpec {
  uint32_t headerSize = 40;
  int32_t width = 4, height = 2;
  uint16_t bitCount = 8;
  uint32_t compression = 0;
  uint32_t coloursUsed = 0;
  int32_t ppm = 0;
  std::vector<uint8_t> table;  // colour table bytes (4 per entry, 3 for core)
  std::vector<uint8_t> masks;  // 12 bytes behind the table, when given
  std::vector<uint8_t> pixels;
};

void Le(std::vector<uint8_t>& v, uint32_t x, int n) {
  for (int i = 0; i < n; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

std::vector<uint8_t> MakeBmp(const BmpSpec& s) {
  std::vector<uint8_t> info;
  Le(info, s.headerSize, 4);
  if (s.headerSize == 12) {
    Le(info, uint32_t(s.width), 2);
    Le(info, uint32_t(s.height), 2);
    Le(info, 1, 2);
    Le(info, s.bitCount, 2);
  } else {
    Le(info, uint32_t(s.width), 4);
    Le(info, uint32_t(s.height), 4);
    Le(info, 1, 2);
    Le(info, s.bitCount, 2);
    Le(info, s.compression, 4);
    Le(info, uint32_t(s.pixels.size()), 4);
    Le(info, uint32_t(s.ppm), 4);
    Le(info, uint32_t(s.ppm), 4);
    Le(info, s.coloursUsed, 4);
    Le(info, 0, 4);
    info.resize(s.headerSize, 0);
  }
  const uint32_t offset = uint32_t(14 + info.size() + s.table.size() + s.masks.size());
  std::vector<uint8_t> file = {'B', 'M'};
  Le(file, uint32_t(offset + s.pixels.size()), 4);
  Le(file, 0, 4);
  Le(file, offset, 4);
  for (const std::vector<uint8_t>* part :
       std::initializer_list<const std::vector<uint8_t>*>{&info, &s.table, &s.masks, &s.pixels})
    file.insert(file.end(), part->begin(), part->end());
  return file;
}

// Grey ramp palette entries 0..n-1: (i, i, i) * step.
std::vector<uint8_t> GreyTable(int n, int step, bool core = false) {
  std::vector<uint8_t> t;
  for (int i = 0; i < n; ++i) {
    t.insert(t.end(), {uint8_t(i * step), uint8_t(i * step), uint8_t(i * step)});
    if (!core) t.push_back(0);
  }
  return t;
}

std::vector<uint8_t> RowOf(Loaded& ld, int y) {
  std::vector<uint8_t> v;
  for (int x = 0; x < ld.bmp.Width(); ++x) v.push_back(ld.bmp.PixelColor(x, y).r);
  return v;
}

TEST(BmpRead, HeaderAndTableRules) {
  // 8 bits, colours used 0: a full 256-entry table is read.
  BmpSpec s;
  s.table = GreyTable(256, 1);
  s.pixels = {0, 7, 200, 255, 1, 2, 3, 4};
  Loaded a;
  LoadBytes(MakeBmp(s), a);
  ASSERT_FALSE(a.aborted);
  EXPECT_EQ(a.params.FilePaletteCount, 256);
  EXPECT_EQ(RowOf(a, 1), (std::vector<uint8_t>{0, 7, 200, 255}));  // first stored row is the bottom one
  EXPECT_EQ(a.params.ResolutionX(), 300);                          // 0 pixels per metre
  EXPECT_EQ(a.params.BMP_HeaderKind, 1);

  // Colours used above 256 is taken as 0; 2835 pixels per metre is 72 dpi.
  s.coloursUsed = 300;
  s.ppm = 2835;
  Loaded b;
  LoadBytes(MakeBmp(s), b);
  EXPECT_EQ(b.params.FilePaletteCount, 256);
  EXPECT_EQ(b.params.ResolutionX(), 72);

  // Negative height: rows are stored top-down.
  s.height = -2;
  Loaded c;
  LoadBytes(MakeBmp(s), c);
  EXPECT_EQ(RowOf(c, 0), (std::vector<uint8_t>{0, 7, 200, 255}));

  // A 124-byte header: the table follows the whole header.
  s.height = 2;
  s.headerSize = 124;
  Loaded d;
  LoadBytes(MakeBmp(s), d);
  EXPECT_EQ(RowOf(d, 0), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(d.params.BMP_HeaderKind, 0);

  // Packed form (no file header) as icons embed it: pixel data follows the table.
  const auto file = MakeBmp(s);
  Loaded e;
  LoadBytes(std::vector<uint8_t>(file.begin() + 14, file.end()), e, false, true);
  ASSERT_FALSE(e.aborted);
  EXPECT_EQ(RowOf(e, 0), (std::vector<uint8_t>{1, 2, 3, 4}));

  // Native loads keep indices and the palette.
  Loaded f;
  LoadBytes(file, f, true);
  EXPECT_EQ(f.bmp.PixelType(), ie8pal);
  EXPECT_EQ(f.bmp.RowPointer(1)[2], 200);

  // Parameters only: nothing allocated.
  TIEMemoryStream ms(file);
  TIEBitmap none;
  TIOParamsVals p;
  std::atomic<bool> aborted = false;
  TProgressRec progress;
  progress.Aborting = &aborted;
  BMPReadStream(ms, none, p, progress, 0, false, true);
  EXPECT_FALSE(none.HasPixels());
  EXPECT_EQ(p.PixelWidth, 4);
  EXPECT_EQ(p.BitsPerSample, 8);
}

// Bit fields with an alpha mask as ImageMagick writes them (32-bit, ARGB4444,
// ARGB1555 in a 124-byte header) and 16-bit colour as ImageMagick and ffmpeg
// write it (5-5-5, 5-6-5): every channel agrees with ImageMagick's reading at
// the field's own precision (it pads short alpha and 4-bit fields with zero
// bits, we repeat them), colours with Pillow's within 1 where it reads the file,
// and a full 5-bit channel is 255.
TEST(BmpConformance, AlphaMasksAndShortFieldsReadLikeTheTools) {
  const std::string dir = testing::TempDir();
  const std::string src = dir + "/src.png", binary = dir + "/binary.png", opaque = dir + "/opaque.png";
  ASSERT_TRUE(testing::MakeGradientPng(src, 37, 21, true));
  ASSERT_TRUE(testing::MakeGradientPng(opaque, 37, 21, false));
  // ImageMagick stores the 1-bit alpha of ARGB1555 from alpha 0 or 255 only.
  ASSERT_TRUE(
      testing::RunPillow("im = Image.open(sys.argv[1] + '/src.png')\n"
                         "im.putalpha(Image.new('L', im.size, 255).point(lambda v: v))\n"
                         "im.paste((0, 0, 0, 0), (0, 0, 12, 21))\n"
                         "im.save(sys.argv[1] + '/binary.png')\n",
                         dir));
  struct Case {
    std::string name, cmd;
    int bits[4];  // red, green, blue, alpha (0: none)
  };
  auto out = [&](const std::string& n) { return "'" + dir + "/" + n + ".bmp'"; };
  const std::vector<Case> cases = {
      {"im32", "convert " + src + " " + out("im32"), {8, 8, 8, 8}},
      {"im4444", "convert " + src + " -define bmp:subtype=ARGB4444 " + out("im4444"), {4, 4, 4, 4}},
      {"im1555", "convert " + binary + " -define bmp:subtype=ARGB1555 " + out("im1555"), {5, 5, 5, 1}},
      {"im565", "convert " + opaque + " -define bmp:subtype=RGB565 " + out("im565"), {5, 6, 5, 0}},
      {"im555", "convert " + opaque + " -define bmp:subtype=RGB555 " + out("im555"), {5, 5, 5, 0}},
      {"ff555", "ffmpeg -loglevel error -y -i " + opaque + " -pix_fmt rgb555le " + out("ff555"), {5, 5, 5, 0}},
      {"ff565", "ffmpeg -loglevel error -y -i " + opaque + " -pix_fmt rgb565le " + out("ff565"), {5, 6, 5, 0}},
  };
  std::vector<std::string> files;
  for (const Case& c : cases) files.push_back(dir + "/" + c.name + ".bmp");
  for (const Case& c : cases) ASSERT_EQ(testing::RunCommand(c.cmd + " 2>/dev/null"), 0) << c.name;
  auto pil = testing::PillowDecodeMany(files);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Loaded ld;
    LoadFile(files[i], ld);
    ASSERT_FALSE(ld.aborted);
    EXPECT_EQ(ld.mask.IsEmpty(), c.bits[3] == 0);
    const RgbaImage ours = ld.Rgba();
    RgbaImage magick;
    ASSERT_TRUE(testing::MagickDecodeRgba(files[i], ours.width, ours.height, magick));
    int worst = 0;
    for (size_t p = 0; p < ours.rgba.size(); p += 4)
      for (int ch = 0; ch < 4; ++ch) {
        const int n = c.bits[ch] ? std::min(8, c.bits[ch]) : 8;
        const int top = 0xFF00 >> n & 0xFF;
        worst = std::max(worst, std::abs((ours.rgba[p + size_t(ch)] & top) - (magick.rgba[p + size_t(ch)] & top)));
      }
    EXPECT_EQ(worst, 0);
    if (pil.count(files[i])) EXPECT_LE(testing::MaxDiff(ours, pil[files[i]], false, false), 1);
    if (c.name[0] == 'i') EXPECT_EQ(ours.rgba[4 * 36], 255) << "a full red channel";
    if (c.bits[3]) EXPECT_GT(ours.rgba[4 * 36 + 3], 200) << "a nearly opaque pixel";
    if (c.bits[3]) EXPECT_LT(ours.rgba[3], c.bits[3] == 1 ? 1 : 20) << "a nearly transparent pixel";
  }
}

TEST(BmpRead, SixteenBitMasks) {
  // One pixel: full red in each layout.
  BmpSpec s;
  s.width = 1;
  s.height = 1;
  s.bitCount = 16;
  s.pixels = {0x00, 0x7C, 0, 0};  // 0x7C00: 5-5-5 red
  Loaded a;
  LoadBytes(MakeBmp(s), a);
  EXPECT_EQ(a.bmp.PixelColor(0, 0), CreateRGB(0xFF, 0, 0));
  EXPECT_EQ(a.params.BitsPerSample, 5);

  s.compression = 3;
  s.masks = {0x00, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0};
  s.pixels = {0xE0, 0x07, 0, 0};  // 0x07E0: all green in 5-6-5
  Loaded b;
  LoadBytes(MakeBmp(s), b);
  EXPECT_EQ(b.bmp.PixelColor(0, 0), CreateRGB(0, 0xFF, 0));
  s.pixels = {0x00, 0xF8, 0, 0};
  Loaded c;
  LoadBytes(MakeBmp(s), c);
  EXPECT_EQ(c.bmp.PixelColor(0, 0), CreateRGB(0xFF, 0, 0));
  s.pixels = {0x00, 0x40, 0, 0};  // red 8 of 31: its bits repeated, 66
  Loaded d;
  LoadBytes(MakeBmp(s), d);
  EXPECT_EQ(d.bmp.PixelColor(0, 0), CreateRGB(66, 0, 0));
}

// Our decode of a file against Pillow's.
void ExpectLikePillow(const std::vector<uint8_t>& bytes, Loaded& ours, const std::string& label) {
  const std::string path = testing::TempDir() + "/" + label + ".bmp";
  WriteWholeFile(path, bytes.data(), bytes.size());
  auto pil = testing::PillowDecodeMany({path});
  ASSERT_EQ(pil.count(path), 1u) << label;
  EXPECT_EQ(testing::MaxDiff(testing::ToRgba(ours.bmp), pil[path], false), 0) << label;
}

TEST(BmpRead, OneBitPalettes) {
  // Black-white and white-black give the same black-and-white bitmap; any other
  // two colours are kept.
  struct Case {
    const char* label;
    std::vector<uint8_t> table;
    uint8_t bits;
    TIEPixelType type;
  } cases[] = {
      {"black-white", {0, 0, 0, 0, 255, 255, 255, 0}, 0xF0, ie1bw},
      {"white-black", {255, 255, 255, 0, 0, 0, 0, 0}, 0x0F, ie1bw},
      {"red-blue", {30, 30, 200, 0, 160, 40, 20, 0}, 0xF0, ie24bgr},
  };
  for (const Case& c : cases) {
    BmpSpec s;
    s.width = 8;
    s.height = 1;
    s.bitCount = 1;
    s.table = c.table;
    s.pixels = {c.bits, 0, 0, 0};
    Loaded ld;
    const auto bytes = MakeBmp(s);
    LoadBytes(bytes, ld);
    ASSERT_FALSE(ld.aborted) << c.label;
    EXPECT_EQ(ld.bmp.PixelType(), c.type) << c.label;
    ExpectLikePillow(bytes, ld, c.label);
  }
}

TEST(BmpRead, RunLengthEdgeRules) {
  struct Case {
    const char* label;
    uint16_t bits;
    std::vector<uint8_t> data;
    std::vector<uint8_t> top, bottom;  // grey levels (index * 10) of the two rows
  };
  const Case cases[] = {
      // Bottom row: run of 1, absolute 3 (+pad), end of line; top row: run, no end-of-bitmap code.
      {"rle8 plain", 8, {1, 1, 0, 3, 2, 3, 4, 0, 0, 0, 4, 5}, {5, 5, 5, 5}, {1, 2, 3, 4}},
      // Runs past the right edge: the extra pixels vanish (encoders pad odd widths so).
      {"rle8 past edge", 8, {2, 1, 3, 2, 1, 3, 0, 0, 4, 6, 0, 1}, {6, 6, 6, 6}, {1, 1, 2, 2}},
      // The same with RLE4: the extra pixels vanish.
      {"rle4 past edge", 4, {3, 0x12, 3, 0x34, 0, 0, 4, 0x66, 0, 1}, {6, 6, 6, 6}, {1, 2, 1, 3}},
      // Delta: from column 1 of the bottom row to column 2 of the top row.
      {"rle8 delta", 8, {1, 7, 0, 2, 1, 1, 2, 9, 0, 1}, {0, 0, 9, 9}, {7, 0, 0, 0}},
      {"rle4 absolute", 4, {0, 3, 0x12, 0x30, 0, 0, 4, 0x45, 0, 1}, {4, 5, 4, 5}, {1, 2, 3, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BmpSpec s;
    s.bitCount = c.bits;
    s.compression = c.bits == 8 ? 1 : 2;
    s.table = GreyTable(c.bits == 8 ? 256 : 16, 10);
    s.pixels = c.data;
    Loaded ld;
    LoadBytes(MakeBmp(s), ld);
    ASSERT_FALSE(ld.aborted);
    EXPECT_TRUE(ld.params.BMP_RLE);
    auto scaled = [](std::vector<uint8_t> v) {
      for (auto& x : v) x = uint8_t(x * 10);
      return v;
    };
    EXPECT_EQ(RowOf(ld, 0), scaled(c.top));
    EXPECT_EQ(RowOf(ld, 1), scaled(c.bottom));
    // Pillow agrees (RLE8 runs only: it drops the odd nibble of RLE4 absolute groups
    // and paints skipped pixels its own way).
    if (c.bits == 8 && std::string(c.label) != "rle8 delta") ExpectLikePillow(MakeBmp(s), ld, "rle");
  }
}

TEST(BmpRead, BadFilesFailCleanly) {
  for (const auto& f : testing::ListFiles(CorpusDir() + "/image-rs/bad/bmp", {".bmp"})) {
    SCOPED_TRACE(f);
    Loaded ld;
    LoadFile(f, ld);  // whatever the verdict, it must come back without touching memory it does not own
    if (Name(f) == "Bad_reallybig.bmp" || Name(f) == "Bad_shortfile.bmp") {
      EXPECT_TRUE(ld.aborted);
    }
  }
  const auto good = ReadWholeFile(BmpDir() + "/rgb24.bmp");
  for (size_t cut : {size_t(0), size_t(1), size_t(13), size_t(20), size_t(54), good.size() / 2, good.size() - 1}) {
    SCOPED_TRACE(cut);
    Loaded ld;
    LoadBytes(std::vector<uint8_t>(good.begin(), good.begin() + long(cut)), ld);
    EXPECT_TRUE(ld.aborted);
  }
  // A tiny run-length file claiming a huge picture is refused before allocating.
  BmpSpec s;
  s.width = 60000;
  s.height = 60000;
  s.compression = 1;
  s.table = GreyTable(256, 1);
  s.pixels = {0, 1};
  Loaded huge;
  LoadBytes(MakeBmp(s), huge);
  EXPECT_TRUE(huge.aborted);
  EXPECT_FALSE(huge.bmp.HasPixels());
}

// A picture of `colours` distinct colours in diagonal stripes with runs.
void MakeStripes(TIEBitmap& bmp, int w, int h, int colours) {
  bmp.AllocatePixels(w, h, ie24bgr);
  for (int y = 0; y < h; ++y) {
    uint8_t* r = bmp.RowPointer(y);
    for (int x = 0; x < w; ++x) {
      const int i = ((x / (1 + y % 4)) + y) % colours;
      r[3 * x] = uint8_t(i * 37);
      r[3 * x + 1] = uint8_t(255 - i * 11);
      r[3 * x + 2] = uint8_t(i * 255 / std::max(1, colours - 1));
    }
  }
}

TEST(BmpWrite, RoundTripsThroughUsAndPillow) {
  struct Case {
    const char* label;
    int bits, samples, colours;
    uint8_t kind;
    bool rle;
  };
  const Case cases[] = {
      {"1-bit", 1, 1, 2, 1, false},     {"4-bit", 4, 1, 16, 1, false},         {"4-bit rle", 4, 1, 16, 1, true},
      {"8-bit", 8, 1, 200, 1, false},   {"8-bit rle", 8, 1, 256, 3, true},     {"8-bit core", 8, 1, 100, 2, false},
      {"24-bit", 8, 3, 1000, 1, false}, {"24-bit core", 8, 3, 1000, 2, false}, {"4-bit core rle", 4, 1, 9, 2, true},
  };
  std::vector<std::string> paths;
  std::vector<RgbaImage> wanted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TIEBitmap src;
    MakeStripes(src, 301, 23, c.colours);  // odd width: padding, odd RLE4 groups
    TIOParamsVals wp;
    wp.BitsPerSample = c.bits;
    wp.SamplesPerPixel = c.samples;
    wp.BMP_HeaderKind = c.kind;
    wp.BMP_RLE = c.rle;
    wp.SetResolutionX(96);
    wp.SetResolutionY(96);
    TIEMemoryStream out;
    std::atomic<bool> aborted = false;
    TProgressRec progress;
    progress.Aborting = &aborted;
    BMPWriteStream(out, src, wp, progress);
    ASSERT_FALSE(aborted);
    EXPECT_EQ(wp.FilePaletteCount, c.samples == 3 ? 0 : 1 << c.bits);

    Loaded back;
    LoadBytes(out.Data(), back);
    ASSERT_FALSE(back.aborted);
    EXPECT_EQ(back.params.BMP_RLE, c.rle && c.kind != 2);
    EXPECT_EQ(back.params.BMP_HeaderKind, c.kind);
    if (c.kind != 2) {
      EXPECT_EQ(back.params.ResolutionX(), 96);
    }
    RgbaImage ours = testing::ToRgba(back.bmp);
    RgbaImage want = testing::ToRgba(src);
    if (c.bits == 1) {
      // Two colours: the darker becomes palette entry 0, the lighter entry 1.
      ASSERT_EQ(back.params.FilePaletteCount, 2);
      for (size_t i = 0; i < ours.rgba.size(); i += 4) {
        const TIEColorTriple e = back.params.FilePalette[ours.rgba[i] ? 1 : 0];
        ASSERT_EQ(e, CreateRGB(want.rgba[i], want.rgba[i + 1], want.rgba[i + 2]));
      }
      want = ours;  // Pillow shows the palette colours
      for (size_t i = 0; i < want.rgba.size(); i += 4) {
        const TIEColorTriple e = back.params.FilePalette[ours.rgba[i] ? 1 : 0];
        want.rgba[i] = e.r, want.rgba[i + 1] = e.g, want.rgba[i + 2] = e.b;
      }
    } else {
      EXPECT_EQ(testing::MaxDiff(ours, want, false), 0);
    }
    paths.push_back(testing::TempDir() + "/rt.bmp");
    WriteWholeFile(paths.back(), out.Data().data(), out.Data().size());
    wanted.push_back(want);
  }
  // Pillow drops the odd nibble of RLE4 absolute groups, so RLE4 files are
  // checked with ImageMagick instead.
  auto pil = testing::PillowDecodeMany(paths);
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    RgbaImage other;
    if (cases[i].rle && cases[i].bits == 4) {
      ASSERT_TRUE(testing::MagickDecode(paths[i], wanted[i].width, wanted[i].height, other));
    } else {
      ASSERT_EQ(pil.count(paths[i]), 1u);
      other = pil[paths[i]];
    }
    EXPECT_EQ(testing::MaxDiff(other, wanted[i], false), 0);
  }
}

TEST(BmpWrite, OwnPaletteKeptAndShortWriteAborts) {
  TIEBitmap pal;
  pal.AllocatePixels(5, 3, ie8pal);
  for (int i = 0; i < 256; ++i) pal.SetPaletteEntry(i, CreateRGB(uint8_t(i), uint8_t(255 - i), 9));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) pal.RowPointer(y)[x] = uint8_t(x * 50 + y);
  TIOParamsVals wp;
  wp.SamplesPerPixel = 1;
  TIEMemoryStream out;
  std::atomic<bool> aborted = false;
  TProgressRec progress;
  progress.Aborting = &aborted;
  BMPWriteStream(out, pal, wp, progress);
  ASSERT_FALSE(aborted);
  Loaded back;
  LoadBytes(out.Data(), back, true);
  EXPECT_EQ(back.bmp.RowPointer(2)[4], 202);
  EXPECT_EQ(back.bmp.PaletteEntry(202), pal.PaletteEntry(202));

  // A stream that takes only the first 40 bytes.
  struct ShortStream : TIEMemoryStream {
    int64_t Write(const void* b, int64_t n) override {
      const int64_t room = std::max<int64_t>(0, 40 - Position());
      return TIEMemoryStream::Write(b, std::min(n, room));
    }
  } shortOut;
  std::atomic<bool> failed = false;
  progress.Aborting = &failed;
  BMPWriteStream(shortOut, pal, wp, progress);
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace tavrelo
