// SPDX-License-Identifier: GPL-3.0-or-later
// tavrelo-cli convert into every format it writes: each kind of picture read
// back by us and by other programs, equal to the source or changed only as far
// as the target format holds less, and then with a word on stderr.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/cli_helpers.h"
#include "io/image_io.h"
#include "support/test_support.h"

namespace tavrelo::testing {
namespace {

namespace fs = std::filesystem;

// The seven kinds of picture, 67 x 43 (no side a multiple of 8), written by Pillow.
const char* const kSources[] = {"colour", "pal16", "pal256a", "grey", "greyalpha", "bilevel", "rgba"};

void MakeSources(const std::string& dir) {
  Py("import random\n"
     "d = sys.argv[1]\n"
     "W, H = 67, 43\n"
     "random.seed(7)\n"
     "rgb = Image.new('RGB', (W, H))\n"
     "rgb.putdata([((x * 255) // (W - 1), (y * 255) // (H - 1), (x * y + random.randint(0, 40)) % 256)"
     " for y in range(H) for x in range(W)])\n"
     "rgb.save(d + '/colour.png')\n"
     "rgb.quantize(16).save(d + '/pal16.png', bits=4)\n"
     "alpha = [255] * 256\n"
     "for i in range(0, 256, 5): alpha[i] = (i * 37) % 256\n"
     "rgb.quantize(256).save(d + '/pal256a.png', transparency=bytes(alpha))\n"
     "grey = rgb.convert('L')\n"
     "grey.save(d + '/grey.png')\n"
     "levels = [0, 64, 128, 200, 255]\n"
     "ga = Image.new('LA', (W, H))\n"
     "ga.putdata([(grey.getpixel((x, y)), levels[(x // 7 + y // 5) % 5]) for y in range(H) for x in range(W)])\n"
     "ga.save(d + '/greyalpha.png')\n"
     "grey.convert('1').save(d + '/bilevel.png')\n"
     "rgba = rgb.convert('RGBA')\n"
     "rgba.putalpha(Image.frombytes('L', (W, H), bytes(levels[(x // 9 + y // 4) % 5]"
     " for y in range(H) for x in range(W))))\n"
     "rgba.save(d + '/rgba.png')\n",
     Quote(dir));
}

// What a target keeps of colour and of transparency.
enum class Colours { All, Palette, Grey, BlackWhite };
enum class Alpha { All, OnOff, None };
struct Target {
  const char* ext;
  Colours colours;
  Alpha alpha;
  bool lossy = false;  // JPEG: colours near, not equal
  bool magick = true;  // ImageMagick reads it as others do (it shows 1-bit PCX inverted)
  bool pillow = true;  // Pillow reads it
};
const Target kTargets[] = {
    {".tif", Colours::All, Alpha::All},
    {".gif", Colours::Palette, Alpha::OnOff},
    {".jpg", Colours::All, Alpha::None, true},
    {".pcx", Colours::All, Alpha::None, false, false},
    {".bmp", Colours::All, Alpha::None},
    {".ico", Colours::All, Alpha::All},
    {".png", Colours::All, Alpha::All},
    {".tga", Colours::All, Alpha::All},
    {".pxm", Colours::All, Alpha::None},
    {".ppm", Colours::All, Alpha::None},
    {".pgm", Colours::Grey, Alpha::None},
    {".pbm", Colours::BlackWhite, Alpha::None},
    {".wbmp", Colours::BlackWhite, Alpha::None, false, true, false},
    {".jp2", Colours::All, Alpha::None},
    {".j2k", Colours::All, Alpha::None},
};

struct Traits {
  bool alpha = false, partial = false, grey = true, blackWhite = true;
  int colours = 0;  // of the pixels that show
};

Traits TraitsOf(const RgbaImage& im) {
  Traits t;
  std::set<uint32_t> seen;
  for (size_t i = 0; i < im.rgba.size(); i += 4) {
    const uint8_t* p = &im.rgba[i];
    if (p[3] != 255) t.alpha = true;
    if (p[3] != 255 && p[3] != 0) t.partial = true;
    if (p[3] == 0) continue;
    seen.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
    if (p[0] != p[1] || p[1] != p[2]) t.grey = false;
    if (!((p[0] == 0 || p[0] == 255) && p[0] == p[1] && p[1] == p[2])) t.blackWhite = false;
  }
  t.colours = int(seen.size());
  return t;
}

// The loss texts the conversion must print (and no others).
std::vector<std::string> ExpectedLosses(const Traits& t, const Target& target) {
  std::vector<std::string> l;
  if (target.colours == Colours::Grey && !t.grey) l.push_back("colours reduced to grey");
  if (target.colours == Colours::BlackWhite && !t.blackWhite) l.push_back("colours reduced to black and white");
  const int room = t.alpha ? 255 : 256;
  if (target.colours == Colours::Palette && t.colours > room) l.push_back("colours reduced to " + std::to_string(room));
  if (target.alpha == Alpha::None && t.alpha) l.push_back("transparency dropped");
  if (target.alpha == Alpha::OnOff && t.partial) l.push_back("partial transparency reduced to on/off");
  return l;
}

// How far `got` (one reader's decode of the file) is from `want` (the source)
// beyond what the target may change; an empty text when it is within that.
std::string Compare(const RgbaImage& got, const RgbaImage& want, const Traits& t, const Target& target) {
  if (got.width != want.width || got.height != want.height)
    return "size " + std::to_string(got.width) + "x" + std::to_string(got.height);
  const bool exactColours = target.colours == Colours::All       ? !target.lossy
                            : target.colours == Colours::Palette ? t.colours <= (t.alpha ? 255 : 256)
                            : target.colours == Colours::Grey    ? t.grey
                                                                 : t.blackWhite;
  int64_t errorSum = 0, shown = 0;
  std::set<uint32_t> colours;
  for (size_t i = 0; i < got.rgba.size(); i += 4) {
    const uint8_t* g = &got.rgba[i];
    const uint8_t* w = &want.rgba[i];
    const std::string at = " at pixel " + std::to_string(i / 4);
    switch (target.alpha) {
      case Alpha::All:
        if (g[3] != w[3]) return "alpha " + std::to_string(g[3]) + " for " + std::to_string(w[3]) + at;
        break;
      case Alpha::OnOff:
        if (g[3] != 0 && g[3] != 255) return "alpha " + std::to_string(g[3]) + at;
        if ((w[3] == 0 || w[3] == 255) && g[3] != w[3]) return "alpha " + std::to_string(g[3]) + at;
        break;
      case Alpha::None:
        if (g[3] != 255) return "alpha " + std::to_string(g[3]) + at;
        break;
    }
    if (w[3] == 0 || g[3] == 0) continue;  // no colour to keep
    colours.insert(uint32_t(g[0]) << 16 | uint32_t(g[1]) << 8 | g[2]);
    if (target.colours == Colours::Grey && (g[0] != g[1] || g[1] != g[2])) return "not grey" + at;
    if (target.colours == Colours::BlackWhite && ((g[0] != 0 && g[0] != 255) || g[0] != g[1] || g[1] != g[2]))
      return "not black and white" + at;
    for (int c = 0; c < 3; ++c) errorSum += std::abs(g[c] - w[c]);
    ++shown;
    if (exactColours && !std::equal(g, g + 3, w))
      return "colour " + std::to_string(g[0]) + "," + std::to_string(g[1]) + "," + std::to_string(g[2]) + " for " +
             std::to_string(w[0]) + "," + std::to_string(w[1]) + "," + std::to_string(w[2]) + at;
  }
  if (target.colours == Colours::Palette && colours.size() > 256) return std::to_string(colours.size()) + " colours";
  // A JPEG keeps the picture within some levels on average (these pictures
  // are noisy); a fault such as swapped channels is off by far more.
  if (target.lossy && shown && errorSum / (3 * shown) > 20)
    return "mean error " + std::to_string(errorSum / (3 * shown));
  return {};
}

// Our own reading of a file, as RGBA.
RgbaImage TavreloDecode(const std::string& path) {
  RgbaImage out;
  TImageIO io;
  io.LoadFromFile(path);
  if (io.AbortFlag) return out;
  TIEBitmap& b = *io.TargetBitmap();
  out.width = b.Width();
  out.height = b.Height();
  TIEBitmap* a = b.HasAlphaPlane() ? b.AlphaPlane() : nullptr;
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      const TIEColorTriple c = b.PixelColor(x, y);
      out.rgba.insert(out.rgba.end(), {c.r, c.g, c.b, a ? a->RowPointer(y)[x] : uint8_t(255)});
    }
  return out;
}

// Every file decoded by Pillow and by ImageMagick in one run: path -> reader -> RGBA.
std::map<std::string, std::map<std::string, RgbaImage>> ToolDecodes(const std::vector<std::string>& paths,
                                                                    const std::string& dir) {
  std::string list;
  for (const std::string& p : paths) list += p + "\n";
  std::ofstream(dir + "/list.txt") << list;
  Py("import subprocess\n"
     "for i, p in enumerate(open(sys.argv[1]).read().split()):\n"
     "    try:\n"
     "        im = Image.open(p); im.load(); im = im.convert('RGBA')\n"
     "        open('%s/%d.pillow' % (sys.argv[2], i), 'wb').write(b'%d %d\\n' % im.size + im.tobytes())\n"
     "    except Exception:\n"
     "        pass\n"
     "    r = subprocess.run(['convert', p + '[0]', '-depth', '8', '-format', '%w %h\\n', '-write', 'info:-',"
     " 'rgba:-'], capture_output=True)\n"
     "    if r.returncode == 0: open('%s/%d.magick' % (sys.argv[2], i), 'wb').write(r.stdout)\n",
     Quote(dir + "/list.txt") + " " + Quote(dir));
  std::map<std::string, std::map<std::string, RgbaImage>> out;
  for (size_t i = 0; i < paths.size(); ++i) {
    for (const char* reader : {"pillow", "magick"}) {
      const std::string data = ReadText(dir + "/" + std::to_string(i) + "." + reader);
      const size_t nl = data.find('\n');
      if (nl == std::string::npos) continue;
      RgbaImage im;
      if (std::sscanf(data.c_str(), "%d %d", &im.width, &im.height) != 2) continue;
      im.rgba.assign(data.begin() + std::ptrdiff_t(nl + 1), data.end());
      if (im.rgba.size() == size_t(im.width) * size_t(im.height) * 4) out[paths[i]][reader] = im;
    }
  }
  return out;
}

TEST(CliConvert, EveryKindOfPictureIntoEveryFormatWritten) {
  if (!HaveProgram("convert")) GTEST_SKIP() << "ImageMagick missing";
  const std::string dir = TempDir();
  MakeSources(dir);
  // The conversions run side by side; each one's stderr and status go to files.
  std::vector<std::string> outs;
  std::string script;
  const std::string cli = Quote(std::string(TAVRELO_BINARY_DIR) + "/tavrelo-cli");
  for (const char* src : kSources) {
    for (const Target& t : kTargets) {
      const std::string out = dir + "/" + src + t.ext;
      outs.push_back(out);
      script += "(" + cli + " convert " + Quote(dir + "/" + src + ".png") + " " + Quote(out) + " 2>" +
                Quote(out + ".err") + "; echo $? >" + Quote(out + ".status") + ") &\n";
    }
  }
  std::ofstream(dir + "/run.sh") << script << "wait\n";
  ASSERT_EQ(RunCommand("sh " + Quote(dir + "/run.sh")), 0);
  std::map<std::string, std::string> errs;
  for (const std::string& out : outs) {
    errs[out] = ReadText(out + ".err");
    ASSERT_EQ(ReadText(out + ".status"), "0\n") << out << ": " << errs[out];
  }
  const auto tools = ToolDecodes(outs, dir);
  for (const char* src : kSources) {
    RgbaImage want;
    ASSERT_TRUE(PillowDecode(dir + "/" + src + ".png", want, 0)) << src;
    const Traits traits = TraitsOf(want);
    for (const Target& t : kTargets) {
      const std::string out = dir + "/" + src + t.ext;
      SCOPED_TRACE(std::string(src) + " -> " + t.ext);
      // Said once, on one line, and only what was given up.
      const std::string& err = errs[out];
      const std::vector<std::string> losses = ExpectedLosses(traits, t);
      if (losses.empty()) EXPECT_EQ(err, "");
      else EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      for (const std::string& l : losses) EXPECT_NE(err.find(l), std::string::npos) << err;
      if (!losses.empty() && err.find("warning") == std::string::npos) ADD_FAILURE() << err;

      EXPECT_EQ(Compare(TavreloDecode(out), want, traits, t), "") << "read back by us";
      const auto found = tools.find(out);
      int readers = 0;
      for (const char* reader : {"pillow", "magick"}) {
        if ((std::string(reader) == "pillow" && !t.pillow) || (std::string(reader) == "magick" && !t.magick)) continue;
        ASSERT_TRUE(found != tools.end() && found->second.count(reader)) << reader << " cannot read it";
        EXPECT_EQ(Compare(found->second.at(reader), want, traits, t), "") << "read back by " << reader;
        ++readers;
      }
      EXPECT_GE(readers, 1);
    }
  }
}

// Files other programs write with few colours and transparency: a grey and
// alpha Targa (16-bit, type 3) and a 1-bit icon with its AND mask keep their
// alpha levels and their white in a PNG.
TEST(CliConvert, GreyAlphaTargaAndMaskedIconKeepAlphaAndColours) {
  const std::string dir = TempDir();
  Py("import struct\n"
     "d = sys.argv[1]\n"
     "ga = Image.new('LA', (13, 7))\n"
     "ga.putdata([((x * 20) % 256, [0, 64, 128, 200, 255][(x + y) % 5]) for y in range(7) for x in range(13)])\n"
     "ga.save(d + '/ga.tga')\n"
     "w = h = 16\n"
     "xor = b''.join(bytes([0xF0 if y % 2 else 0x0F, 0xCC, 0, 0]) for y in range(h))\n"
     "andm = b''.join(bytes([0xFF if y < 4 else 0, 0x00, 0, 0]) for y in range(h))\n"
     "bmp = struct.pack('<IiiHHIIiiII', 40, w, 2 * h, 1, 1, 0, len(xor + andm), 0, 0, 2, 0)"
     " + bytes([0, 0, 0, 0, 255, 255, 255, 0]) + xor + andm\n"
     "open(d + '/mask.ico', 'wb').write(struct.pack('<HHH', 0, 1, 1)"
     " + struct.pack('<BBBBHHII', w, h, 2, 0, 1, 1, len(bmp), 22) + bmp)\n",
     Quote(dir));
  for (const char* name : {"ga.tga", "mask.ico"}) {
    const std::string in = dir + "/" + name, out = in + ".png";
    Result r = Cli("convert " + Quote(in) + " " + Quote(out));
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(r.err, "") << name;
    RgbaImage got, want;
    ASSERT_TRUE(PillowDecode(out, got, 0));
    ASSERT_TRUE(PillowDecode(in, want, 0));
    const Traits traits = TraitsOf(want);
    EXPECT_TRUE(traits.partial || std::string(name) == "mask.ico") << name;
    EXPECT_EQ(Compare(got, want, traits, {".png", Colours::All, Alpha::All}), "") << name;
  }
}

// A smooth picture compresses as the usual PNG writers compress it (the best
// filter for each row), not row by unfiltered row.
TEST(CliConvert, PngOfAGradientIsAsSmallAsOtherWritersMakeIt) {
  if (!HaveProgram("convert")) GTEST_SKIP() << "ImageMagick missing";
  const std::string dir = TempDir();
  Py("im = Image.new('RGB', (256, 256))\n"
     "im.putdata([(x, y, (x + y) // 2) for y in range(256) for x in range(256)])\n"
     "im.save(sys.argv[1] + '/gradient.bmp')\n",
     Quote(dir));
  ASSERT_EQ(Cli("convert " + Quote(dir + "/gradient.bmp") + " " + Quote(dir + "/ours.png")).status, 0);
  ASSERT_EQ(RunCommand("convert " + Quote(dir + "/gradient.bmp") + " " + Quote(dir + "/theirs.png")), 0);
  EXPECT_LE(fs::file_size(dir + "/ours.png"), 2 * fs::file_size(dir + "/theirs.png"));
}

// --strict refuses a conversion that would drop something and writes nothing;
// one that keeps everything goes through.
TEST(CliConvert, StrictRefusesWhatWouldBeDropped) {
  const std::string dir = TempDir();
  Py("im = Image.new('RGBA', (5, 4), (200, 30, 30, 255)); im.putpixel((1, 1), (0, 0, 0, 90))\n"
     "im.save(sys.argv[1] + '/a.png')\n",
     Quote(dir));
  const std::string src = dir + "/a.png";
  Result strict = Cli("convert --strict " + Quote(src) + " " + Quote(dir + "/a.bmp"));
  EXPECT_EQ(strict.status, 1);
  EXPECT_NE(strict.err.find("transparency dropped"), std::string::npos) << strict.err;
  EXPECT_NE(strict.err.find("--strict"), std::string::npos) << strict.err;
  EXPECT_FALSE(fs::exists(dir + "/a.bmp"));
  Result kept = Cli("convert --strict " + Quote(src) + " " + Quote(dir + "/a.tif"));
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.err, "");
  Result told = Cli("convert " + Quote(src) + " " + Quote(dir + "/a.bmp"));
  EXPECT_EQ(told.status, 0);
  EXPECT_EQ(told.err, "tavrelo-cli: warning: " + dir + "/a.bmp: transparency dropped\n");
  EXPECT_TRUE(fs::exists(dir + "/a.bmp"));

  // Images of a many-image source that a one-image target leaves out count as dropped.
  const std::string gif = MakeAnimation(dir);
  Result first = Cli("convert " + Quote(gif) + " " + Quote(dir + "/f.png"));
  EXPECT_EQ(first.status, 0);
  EXPECT_NE(first.err.find("only the first of 3 images written"), std::string::npos) << first.err;
  EXPECT_EQ(Cli("convert --strict " + Quote(gif) + " " + Quote(dir + "/g.png")).status, 1);
  EXPECT_FALSE(fs::exists(dir + "/g.png"));
  Result picked = Cli("convert --strict --frame 2 " + Quote(gif) + " " + Quote(dir + "/g.png"));
  EXPECT_EQ(picked.status, 0) << picked.err;
}

// Every image of a many-image source goes into a target that holds many: GIF
// frames as TIFF pages, several pictures as the images of one icon.
TEST(CliConvert, ManyImagesIntoTiffPagesAndIconImages) {
  if (!HaveProgram("convert")) GTEST_SKIP() << "ImageMagick missing";
  const std::string dir = TempDir();
  const std::string gif = MakeAnimation(dir);
  const std::string tif = dir + "/pages.tif";
  Result r = Cli("convert " + Quote(gif) + " " + Quote(tif));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string n;
  ASSERT_EQ(RunCommand("identify " + Quote(tif) + " | wc -l", &n), 0);
  EXPECT_EQ(std::atoi(n.c_str()), 3);
  for (int i = 0; i < 3; ++i) {
    RgbaImage page, frame;
    ASSERT_TRUE(PillowDecode(tif, page, i));
    ASSERT_TRUE(PillowDecode(gif, frame, i));
    EXPECT_EQ(page.rgba, frame.rgba) << "page " << i;
  }
  // One page of it, or the pages of several files.
  ASSERT_EQ(Cli("convert --frame 1 " + Quote(gif) + " " + Quote(dir + "/one.tif")).status, 0);
  ASSERT_EQ(RunCommand("identify " + Quote(dir + "/one.tif") + " | wc -l", &n), 0);
  EXPECT_EQ(std::atoi(n.c_str()), 1);
  ASSERT_EQ(Cli("convert " + Quote(gif) + " " + Quote(dir + "/one.tif") + " " + Quote(dir + "/four.tif")).status, 0);
  ASSERT_EQ(RunCommand("identify " + Quote(dir + "/four.tif") + " | wc -l", &n), 0);
  EXPECT_EQ(std::atoi(n.c_str()), 4);

  // Three pictures (one oblong, one larger than an icon) as icon sizes: each size
  // from the picture that suits it, the aspect kept on transparent padding, 32
  // bits, the 256-pixel image stored as PNG.
  Py("d = sys.argv[1]\n"
     "Image.new('RGB', (16, 16), (255, 0, 0)).save(d + '/a.png')\n"
     "Image.new('RGB', (40, 20), (0, 0, 255)).save(d + '/b.png')\n"
     "Image.new('RGBA', (400, 300), (0, 160, 0, 128)).save(d + '/c.png')\n",
     Quote(dir));
  const std::string ico = dir + "/icon.ico";
  r = Cli("convert " + Quote(dir + "/a.png") + " " + Quote(dir + "/b.png") + " " + Quote(dir + "/c.png") + " " +
          Quote(ico) + " --sizes 16,32,48,256");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string entries =
      Py("import struct\n"
         "data = open(sys.argv[1], 'rb').read()\n"
         "count = struct.unpack('<H', data[4:6])[0]\n"
         "im = Image.open(sys.argv[1])\n"
         "for i in range(count):\n"
         "    w, h, _, _, _, bits, size, at = struct.unpack('<BBBBHHII', data[6 + 16 * i:22 + 16 * i])\n"
         "    side = w or 256\n"
         "    pic = im.ico.getimage((side, h or 256)).convert('RGBA')\n"
         "    print(side, h or 256, bits, data[at:at + 4] == b'\\x89PNG', pic.getpixel((side // 2, side // 2)),"
         " pic.getpixel((0, 0))[3])\n",
         Quote(ico));
  EXPECT_EQ(entries,
            "16 16 32 False (255, 0, 0, 255) 255\n"  // a.png, its own size
            "32 32 32 False (0, 0, 255, 255) 0\n"    // b.png, 32 x 16 between transparent bands
            "48 48 32 False (0, 160, 0, 128) 0\n"    // c.png, the only one as large
            "256 256 32 True (0, 160, 0, 128) 0\n");

  // Without sizes every picture is an image of its own size, at most 256 a side.
  r = Cli("convert " + Quote(dir + "/b.png") + " " + Quote(dir + "/c.png") + " " + Quote(dir + "/own.ico"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("scaled down to 256x192 (icon sides end at 256)"), std::string::npos) << r.err;
  std::string sizes;
  ASSERT_EQ(RunCommand("identify -format '%wx%h ' " + Quote(dir + "/own.ico"), &sizes), 0);
  EXPECT_EQ(sizes, "40x20 256x192 ");
}

}  // namespace
}  // namespace tavrelo::testing
