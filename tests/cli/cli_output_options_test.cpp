// SPDX-License-Identifier: GPL-3.0-or-later
// make's output choices, read back from the files it writes with Pillow and gifsicle.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_helpers.h"
#include "support/test_support.h"

namespace tavrelo::testing {
namespace {

// Per frame of a GIF: size, colours used, duration, and the PSNR against the
// picture given for that frame (scaled to the frame's size) as Pillow decodes it.
struct FrameFacts {
  int w = 0, h = 0, colours = 0, duration = 0;
  double psnr = 0;
};

std::vector<FrameFacts> Facts(const std::string& gif, const std::vector<std::string>& sources) {
  std::string args = Quote(gif);
  for (const std::string& s : sources) args += " " + Quote(s);
  const std::string out =
      Py("import math\n"
         "from PIL import ImageSequence, ImageChops\n"
         "im = Image.open(sys.argv[1])\n"
         "for i, f in enumerate(ImageSequence.Iterator(im)):\n"
         "    rgb = f.convert('RGB')\n"
         "    src = Image.open(sys.argv[2 + min(i, len(sys.argv) - 3)]).convert('RGB')\n"
         "    src = src.resize(rgb.size, Image.LANCZOS)\n"
         "    sq = sum(n * v * v for ch in ImageChops.difference(rgb, src).split()"
         " for v, n in enumerate(ch.histogram()))\n"
         "    mse = sq / (rgb.size[0] * rgb.size[1] * 3)\n"
         "    psnr = 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)\n"
         "    print(rgb.size[0], rgb.size[1], len(rgb.getcolors(1 << 24)),"
         " f.info.get('duration', 0), '%.3f' % psnr)\n",
         args);
  std::vector<FrameFacts> facts;
  std::istringstream in(out);
  FrameFacts f;
  while (in >> f.w >> f.h >> f.colours >> f.duration >> f.psnr) facts.push_back(f);
  return facts;
}

// A smooth picture with many colours: a diagonal gradient over two hues.
std::string MakeGradient(const std::string& path, int w, int h, int shift = 0) {
  Py("w, h, s = " + std::to_string(w) + ", " + std::to_string(h) + ", " + std::to_string(shift) +
         "\n"
         "im = Image.new('RGB', (w, h))\n"
         "im.putdata([((x * 255) // w, ((y + s) * 255) // h, ((x + y) * 127) // (w + h) + 64)"
         " for y in range(h) for x in range(w)])\n"
         "im.save(sys.argv[1])\n",
     Quote(path));
  return path;
}

std::string Make(const std::string& options, const std::string& out, const std::vector<std::string>& inputs) {
  std::string args = "make -q -o " + Quote(out) + " " + options;
  for (const std::string& in : inputs) args += " " + Quote(in);
  Result r = Cli(args);
  EXPECT_EQ(r.status, 0) << options << ": " << r.err;
  return out;
}

TEST(CliOutputOptions, SizeColoursAndDelaysReadBack) {
  const std::string dir = TempDir();
  const std::vector<std::string> in = {MakeGradient(dir + "/a.png", 64, 48), MakeGradient(dir + "/b.png", 64, 48, 9)};
  struct Case {
    std::string options;
    int w, h, maxColours, duration;
  } cases[] = {
      {"", 64, 48, 256, 50},
      {"--colors 4", 64, 48, 4, 50},
      {"--colors 16 --dither fs", 64, 48, 16, 50},
      {"--colors 16 --dither ordered --refine 3", 64, 48, 16, 50},
      {"--width 32", 32, 24, 256, 50},
      {"--height 12", 16, 12, 256, 50},
      {"--width 20 --height 20", 20, 15, 256, 50},
      {"--width 128 --fps 4", 128, 96, 256, 250},
      {"--fps 25 --delay 10", 64, 48, 256, 10},  // a given delay wins over the rate
      {"--colors 8 --global-palette", 64, 48, 8, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    // The options as given, without the settings make picks by content.
    const std::string gif = Make(c.options + " --no-auto", dir + "/out.gif", in);
    const std::vector<FrameFacts> facts = Facts(gif, in);
    ASSERT_EQ(facts.size(), 2u);
    for (const FrameFacts& f : facts) {
      EXPECT_EQ(f.w, c.w);
      EXPECT_EQ(f.h, c.h);
      EXPECT_LE(f.colours, c.maxColours);
      EXPECT_EQ(f.duration, c.duration);
      EXPECT_GT(f.psnr, 15.0);  // the picture, not noise or a blank frame
    }
  }
  Result bad = Cli("make -q -o " + Quote(dir + "/x.gif") + " --dither random " + Quote(in[0]));
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--dither"), std::string::npos) << bad.err;
}

TEST(CliOutputOptions, RefinementAndDitheringServeThePicture) {
  const std::string dir = TempDir();
  const std::vector<std::string> in = {MakeGradient(dir + "/g.png", 96, 64)};
  auto psnr = [&](const std::string& options) {
    const std::vector<FrameFacts> f = Facts(Make(options, dir + "/o.gif", in), in);
    return f.empty() ? 0.0 : f[0].psnr;
  };
  // Refined tables sit closer to the picture's colours than the quantizer's own.
  EXPECT_GT(psnr("--colors 8 --refine 8"), psnr("--no-auto --colors 8") + 0.3);

  // Dithering is deterministic: the same input gives the same bytes.
  for (const char* mode : {"fs", "ordered"}) {
    SCOPED_TRACE(mode);
    const std::string opts = std::string("--colors 6 --dither ") + mode;
    const std::string a = ReadText(Make(opts, dir + "/d1.gif", in));
    const std::string b = ReadText(Make(opts, dir + "/d2.gif", in));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, ReadText(Make("--colors 6", dir + "/d3.gif", in)));
  }

  // Error diffusion keeps the local mean: over 8x8 blocks the dithered picture
  // stays nearer the source than the undithered one.
  const std::string blur =
      "from PIL import ImageFilter, ImageChops, ImageStat\n"
      "a = Image.open(sys.argv[1]).convert('RGB').resize((12, 8), Image.BOX)\n"
      "b = Image.open(sys.argv[2]).convert('RGB').resize((12, 8), Image.BOX)\n"
      "print('%.3f' % sum(ImageStat.Stat(ImageChops.difference(a, b)).mean))\n";
  auto blockError = [&](const std::string& options) {
    return std::stod(Py(blur, Quote(Make(options, dir + "/b.gif", in)) + " " + Quote(in[0])));
  };
  const double plain = blockError("--colors 6");
  EXPECT_LT(blockError("--colors 6 --dither fs"), plain * 0.8);
  EXPECT_LT(blockError("--colors 6 --dither ordered"), plain * 0.8);

  // Flat areas stay undithered: a flat half keeps one colour inside.
  const std::string half = dir + "/half.png";
  Py("im = Image.open(sys.argv[1]).convert('RGB')\n"
     "im.paste((200, 40, 40), (0, 0, 48, 64))\n"
     "im.save(sys.argv[2])\n",
     Quote(in[0]) + " " + Quote(half));
  for (const char* mode : {"fs", "ordered"}) {
    SCOPED_TRACE(mode);
    const std::string gif = Make(std::string("--colors 8 --dither ") + mode, dir + "/h.gif", {half});
    const std::string inner =
        Py("print(len(Image.open(sys.argv[1]).convert('RGB').crop((1, 1, 46, 63)).getcolors()))\n", Quote(gif));
    EXPECT_EQ(inner, "1\n");
  }
}

TEST(CliOutputOptions, GlobalPaletteLeavesFramesWithoutTablesOfTheirOwn) {
  const std::string dir = TempDir();
  std::vector<std::string> in;
  for (int i = 0; i < 4; ++i) in.push_back(MakeGradient(dir + "/f" + std::to_string(i) + ".png", 48, 32, i * 7));
  auto locals = [&](const std::string& options) {
    const std::string gif = Make(options, dir + "/gp.gif", in);
    std::string info;
    RunCommand("gifsicle --info " + Quote(gif), &info);
    EXPECT_NE(info.find("4 images"), std::string::npos) << info;
    int n = 0;
    for (size_t at = info.find("local color table"); at != std::string::npos;
         at = info.find("local color table", at + 1))
      ++n;
    return n;
  };
  EXPECT_GT(locals("--colors 32"), 0);
  EXPECT_EQ(locals("--colors 32 --global-palette"), 0);
  // Every frame still shows its own picture.
  for (const FrameFacts& f : Facts(dir + "/gp.gif", in)) EXPECT_GT(f.psnr, 20.0);
}

TEST(CliOutputOptions, GlobalPaletteServesEveryFrameWhateverItsSource) {
  // Four ramps of four hues from files of three kinds (a GIF goes through its
  // many-image reader, the others are sampled side by side): a palette that
  // missed one frame's sample would leave that frame far from its picture.
  const std::string dir = TempDir();
  std::vector<std::string> in;
  const char* hues[] = {"(1, 0, 0)", "(0, 1, 0)", "(0, 0, 1)", "(1, 1, 0)"};
  const char* kinds[] = {"png", "gif", "bmp", "png"};
  for (int i = 0; i < 4; ++i) {
    const std::string path = dir + "/hue" + std::to_string(i) + "." + kinds[i];
    Py(std::string("w, h, hue = 48, 16, ") + hues[i] +
           "\n"
           "im = Image.new('RGB', (w, h))\n"
           "im.putdata([tuple(c * (64 + x * 4) for c in hue) for y in range(h) for x in range(w)])\n"
           "im.save(sys.argv[1])\n",
       Quote(path));
    in.push_back(path);
  }
  const std::string gif = Make("--colors 32 --global-palette", dir + "/hues.gif", in);
  std::string info;
  RunCommand("gifsicle --info " + Quote(gif), &info);
  EXPECT_EQ(info.find("local color table"), std::string::npos) << info;
  const std::vector<FrameFacts> facts = Facts(gif, in);
  ASSERT_EQ(facts.size(), in.size());
  for (size_t i = 0; i < facts.size(); ++i) EXPECT_GT(facts[i].psnr, 30.0) << in[i];
}

// A GIF whose frames have small tables of their own (four colours and black text,
// as Pillow and gifsicle store them) after a picture of many colours: with one
// palette, every frame shows the colours it shows without it.
TEST(CliOutputOptions, GlobalPaletteKeepsTheColoursOfGifFrames) {
  const std::string dir = TempDir();
  const std::string png = MakeGradient(dir + "/first.png", 32, 32);
  const std::string pillow = dir + "/rgby.gif", sicle = dir + "/rgby-sicle.gif";
  Py("from PIL import ImageDraw\n"
     "frames = []\n"
     "for c in [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0)]:\n"
     "    im = Image.new('RGB', (32, 32), c)\n"
     "    ImageDraw.Draw(im).text((2, 10), 'Hi', fill=(0, 0, 0))\n"
     "    frames.append(im)\n"
     "frames[0].save(sys.argv[1], save_all=True, append_images=frames[1:], duration=100, loop=0)\n",
     Quote(pillow));
  ASSERT_EQ(RunCommand("gifsicle -O2 " + Quote(pillow) + " -o " + Quote(sicle)), 0);
  auto pixels = [&](const std::string& gif) {
    return Py(
        "from PIL import ImageSequence\n"
        "for f in ImageSequence.Iterator(Image.open(sys.argv[1])):\n"
        "    rgb = f.convert('RGB')\n"
        "    print(rgb.getpixel((16, 26)), rgb.getpixel((1, 1)))\n",
        Quote(gif));
  };
  for (const std::string& gif : {pillow, sicle})
    for (const std::string& options :
         {"--global-palette", "--global-palette --no-optimize", "--global-palette --bits 6"}) {
      const std::string plain = pixels(Make("--no-auto", dir + "/plain.gif", {png, gif}));
      const std::string shared = pixels(Make(options, dir + "/shared.gif", {png, gif}));
      // The GIF's frames exactly (their colours are in the sample); the gradient
      // frame within the quantizer's error.
      const std::string gifFrames = plain.substr(plain.find('\n') + 1);
      EXPECT_EQ(shared.substr(shared.find('\n') + 1), gifFrames) << gif << " " << options;
      EXPECT_NE(gifFrames.find("(255, 255, 0)"), std::string::npos) << plain;
    }
}

// One animated GIF made again plays as often as it did unless --loop says
// otherwise; with more inputs the default stays "for ever".
TEST(CliOutputOptions, OneGifSourceKeepsItsLoopCount) {
  const std::string dir = TempDir();
  const std::string a = MakePng(dir + "/a.png", 8, 8, "(255, 0, 0)"), b = MakePng(dir + "/b.png", 8, 8, "(0, 0, 255)");
  auto loopOf = [&](const std::string& gif) {
    std::string info;
    RunCommand("gifsicle --info " + Quote(gif), &info);
    if (Contains(info, "loop forever")) return std::string("forever");
    const size_t at = info.find("loop count ");
    return at == std::string::npos ? std::string("once") : info.substr(at + 11, info.find('\n', at) - at - 11);
  };
  struct Case {
    std::string sourceLoop, options, want;
  };
  const std::vector<Case> cases = {
      {"--no-loopcount", "", "once"},
      {"--no-loopcount", "--no-optimize", "once"},
      {"--loopcount=3", "", "3"},
      {"--loopcount=forever", "", "forever"},
      {"--no-loopcount", "--loop 0", "forever"},
      {"--loopcount=3", "--loop 5", "5"},
  };
  for (const Case& c : cases) {
    const std::string src = dir + "/src.gif";
    ASSERT_EQ(Shell("convert " + Quote(a) + " " + Quote(b) + " -set delay 10 " + Quote(src) + " && gifsicle -b " +
                    c.sourceLoop + " " + Quote(src))
                  .status,
              0);
    ASSERT_EQ(loopOf(src), c.sourceLoop == "--no-loopcount"  ? "once"
                           : c.sourceLoop == "--loopcount=3" ? "3"
                                                             : "forever");
    EXPECT_EQ(loopOf(Make(c.options, dir + "/out.gif", {src})), c.want) << c.sourceLoop << " " << c.options;
  }
  // A picture beside the animation: the plain default.
  ASSERT_EQ(Shell("gifsicle -b --no-loopcount " + Quote(dir + "/src.gif")).status, 0);
  EXPECT_EQ(loopOf(Make("", dir + "/two.gif", {a, dir + "/src.gif"})), "forever");
}

// What each frame of a GIF shows in one decoder, as a digest of its RGBA pixels
// (transparent pixels count as 0 0 0 0 whatever colour a decoder leaves in them).
std::vector<std::string> FrameDigests(const std::string& tool, const std::string& gif) {
  std::string src = gif;
  if (tool == "gifsicle") {
    src = gif + ".whole.gif";
    if (RunCommand("gifsicle --unoptimize " + Quote(gif) + " -o " + Quote(src)) != 0) return {};
  }
  std::string script =
      "import hashlib\n"
      "from PIL import ImageSequence\n"
      "def digest(rgba):\n"
      "    px = bytearray(rgba.tobytes())\n"
      "    for i in range(0, len(px), 4):\n"
      "        if px[i + 3] == 0: px[i:i + 4] = b'\\0\\0\\0\\0'\n"
      "    print(hashlib.md5(bytes(px)).hexdigest())\n";
  if (tool == "magick") {
    script +=
        "import subprocess\n"
        "im = Image.open(sys.argv[1]); w, h = im.size\n"
        "raw = subprocess.run(['convert', sys.argv[1], '-coalesce', '-depth', '8', 'rgba:-'],"
        " capture_output=True, check=True).stdout\n"
        "for at in range(0, len(raw), w * h * 4):\n"
        "    digest(Image.frombytes('RGBA', (w, h), raw[at:at + w * h * 4]))\n";
  } else {
    script += "for f in ImageSequence.Iterator(Image.open(sys.argv[1])): digest(f.convert('RGBA'))\n";
  }
  std::vector<std::string> lines;
  std::istringstream in(Py(script, Quote(src)));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Frame differences show exactly the frames of --no-optimize in three decoders,
// over pictures that move, turn transparent and change colours, with the palette
// choices too, and over frames of every kind (photo, flat colours with a moving
// number, text, noise that changes everywhere, two colours, a single frame): the
// file is never larger than whole frames with the same palettes, and smaller where
// frames repeat.
TEST(CliOutputOptions, FrameDifferencesShowTheSameFramesAsWholeFramesInNoMoreBytes) {
  const std::string dir = TempDir();
  Py("import random\n"
     "from PIL import ImageFont\n"
     "d = sys.argv[1]\n"
     "font = ImageFont.load_default()\n"
     "rnd = random.Random(7)\n"
     "page = ['%02d the quick brown fox jumps over the lazy dog' % n for n in range(40)]\n"
     "cells = [[rnd.random() < 0.4 for x in range(96)] for y in range(96)]\n"
     "for i in range(6):\n"
     "    im = Image.new('RGB', (64, 48), (240, 240, 240))\n"
     "    im.paste((192, 32, 32), (4 + 7 * i, 10, 16 + 7 * i, 22))\n"
     "    im.paste((16, 16, 16 + i), (0, 40, 64, 48))\n"
     "    im.save(d + '/box%d.png' % i)\n"
     "    sp = Image.new('RGBA', (32, 32), (0, 0, 0, 0))\n"
     "    sp.paste((224, 128, 32, 255), (i * 4, 4, i * 4 + 8, 12))\n"
     "    sp.paste((16, 32, 48, 255), (20, 20, 26, 26))\n"
     "    sp.save(d + '/sprite%d.png' % i)\n"
     "for i in range(3):\n"
     "    im = Image.new('RGB', (160, 96))\n"
     "    dr = ImageDraw.Draw(im)\n"
     "    for k, c in enumerate([(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0),"
     " (255, 0, 255), (255, 0, 0), (0, 0, 255)]):\n"
     "        dr.rectangle((k * 23, 0, k * 23 + 22, 95), fill=c)\n"
     "    dr.rectangle((60, 36, 100, 60), fill=(0, 0, 0))\n"
     "    dr.text((66, 42), '%03d' % (i * 7), fill=(255, 255, 255), font=font)\n"
     "    im.save(d + '/flat%d.png' % i)\n"
     "    im = Image.new('RGB', (200, 120), (255, 255, 255))\n"
     "    dr = ImageDraw.Draw(im)\n"
     "    for n, line in enumerate(page):\n"
     "        dr.text((4, 4 + n * 12 - i * 5), line, fill=(20, 20, 20), font=font)\n"
     "    im.save(d + '/text%d.png' % i)\n"
     "    im = Image.new('RGB', (96, 96))\n"
     "    im.putdata([(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256))"
     " for _ in range(96 * 96)])\n"
     "    im.save(d + '/noise%d.png' % i)\n"
     "    cells = [[(sum(cells[(y + dy) % 96][(x + dx) % 96] for dy in (-1, 0, 1) for dx in (-1, 0, 1))"
     " - cells[y][x]) in ((2, 3) if cells[y][x] else (3,)) for x in range(96)] for y in range(96)]\n"
     "    im = Image.new('RGB', (96, 96))\n"
     "    im.putdata([(250, 250, 250) if c else (10, 10, 60) for row in cells for c in row])\n"
     "    im.save(d + '/cells%d.png' % i)\n",
     Quote(dir));
  // Photo-like frames and a single test-card frame come from video through ffmpeg's
  // 4:2:0 conversion, which leaves them full of nearby colours.
  ASSERT_EQ(RunCommand("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -vf "
                       "noise=alls=12:allf=t+u,format=yuv420p -frames:v 3 " +
                       Quote(dir + "/photo%d.png")),
            0);
  ASSERT_EQ(RunCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -vf format=yuv420p "
                       "-frames:v 1 " +
                       Quote(dir + "/card.png")),
            0);
  auto named = [&](const std::string& stem, int from, int count) {
    std::vector<std::string> v;
    for (int i = from; i < from + count; ++i) v.push_back(dir + "/" + stem + std::to_string(i) + ".png");
    return v;
  };
  std::vector<std::string> gradient;
  for (int i = 0; i < 4; ++i) gradient.push_back(MakeGradient(dir + "/g" + std::to_string(i) + ".png", 48, 32, i * 7));
  const std::vector<std::string> box = named("box", 0, 6), sprite = named("sprite", 0, 6), photo = named("photo", 1, 3),
                                 flat = named("flat", 0, 3), text = named("text", 0, 3), noise = named("noise", 0, 3),
                                 cells = named("cells", 0, 3), card = {dir + "/card.png"};
  struct Case {
    const char* name;
    const std::vector<std::string>* inputs;
    const char* options;
    bool smaller;
  } cases[] = {
      {"moving box", &box, "", true},
      {"sprite", &sprite, "", false},
      {"gradient", &gradient, "", false},
      {"gradient, one palette, dithered", &gradient, "--global-palette --dither fs", false},
      {"box, 16 colours, ordered", &box, "--colors 16 --dither ordered", true},
      {"photo", &photo, "", false},
      {"flat colours, moving number", &flat, "", true},
      {"scrolled text", &text, "", false},
      {"noise", &noise, "", false},
      {"two colours", &cells, "", false},
      {"one frame", &card, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string options = std::string("--no-auto ") + c.options;
    const std::string whole = Make(options + " --no-optimize", dir + "/whole.gif", *c.inputs);
    const std::string diff = Make(options, dir + "/diff.gif", *c.inputs);
    // With the settings picked by content: decoders agree, and whole frames with
    // the same table choices (without close colours) take no fewer bytes; the
    // same frames, when every frame has a table of its own.
    std::string args = "make -o " + Quote(dir + "/picked.gif") + " " + c.options;
    for (const std::string& in : *c.inputs) args += " " + Quote(in);
    const Result made = Cli(args);
    ASSERT_EQ(made.status, 0) << made.err;
    std::string settings;
    if (const size_t at = made.err.find("settings picked: "); at != std::string::npos)
      settings = made.err.substr(at + 17, made.err.find(" (about", at) - at - 17);
    const bool lossy = settings.find("--lossy") != std::string::npos;
    std::string same = settings.substr(0, settings.find("--lossy"));
    const std::string samePalette = Make(options + " " + same + " --no-optimize", dir + "/same.gif", *c.inputs);
    std::vector<std::string> shown;
    for (const char* tool : {"pillow", "magick", "gifsicle"}) {
      SCOPED_TRACE(tool);
      const std::vector<std::string> a = FrameDigests(tool, whole), b = FrameDigests(tool, diff);
      EXPECT_EQ(a.size(), c.inputs->size());
      EXPECT_EQ(a, b);
      const std::vector<std::string> p = FrameDigests(tool, dir + "/picked.gif");
      EXPECT_EQ(p.size(), c.inputs->size());
      if (!shown.empty()) EXPECT_EQ(p, shown);
      shown = p;
      if (!lossy && same.find("--global-palette") == std::string::npos)
        EXPECT_EQ(p, FrameDigests(tool, samePalette)) << settings;
    }
    const auto wholeBytes = std::filesystem::file_size(whole), diffBytes = std::filesystem::file_size(diff);
    EXPECT_LE(diffBytes, wholeBytes);
    EXPECT_LE(std::filesystem::file_size(dir + "/picked.gif"), std::filesystem::file_size(samePalette)) << settings;
    if (c.smaller) EXPECT_LT(diffBytes, wholeBytes);
  }
}

// --lossy 0 keeps a pixel only where the shown colour is as close to the source:
// no frame ends further from its picture than without it.
TEST(CliOutputOptions, LossyZeroNeverMovesFramesAwayFromTheirPictures) {
  const std::string dir = TempDir();
  std::vector<std::string> in;
  for (int i = 0; i < 4; ++i) in.push_back(MakeGradient(dir + "/f" + std::to_string(i) + ".png", 64, 48, i * 3));
  const std::vector<FrameFacts> plain = Facts(Make("--dither fs", dir + "/plain.gif", in), in);
  const std::vector<FrameFacts> kept = Facts(Make("--dither fs --lossy 0", dir + "/kept.gif", in), in);
  ASSERT_EQ(plain.size(), in.size());
  ASSERT_EQ(kept.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) EXPECT_GE(kept[i].psnr, plain[i].psnr - 0.01) << "frame " << i;
  EXPECT_NE(Cli("make -q --no-optimize --lossy 2 -o " + Quote(dir + "/x.gif") + " " + Quote(in[0])).status, 0);
}

}  // namespace
}  // namespace tavrelo::testing
