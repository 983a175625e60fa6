// SPDX-License-Identifier: GPL-3.0-or-later
// One road from a file to its frames: files of many images (GIF, TIFF, icons,
// cursors, AVI, MP4), each under its own name and under a wrong one, give the same
// count, the same pictures and the same delays through info, frames, make,
// convert --frame and the window's Add; files cut short or with a bad image keep
// their good frames or fail with the reason, never a shorter result with exit 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/cli_helpers.h"
#include "gif/gif_reader.h"
#include "image/bitmap.h"
#include "io/image_io.h"
#include "io/image_source.h"
#include "mview/frame_list.h"
#include "mview/thumb_grid.h"
#include "mview/multi_image_io.h"
#include "support/test_support.h"

namespace tavrelo::testing {
namespace {

namespace fs = std::filesystem;

// Every file the tests below read, made once by the oracle tools.
struct Files {
  std::string dir;
  Files() {
    dir = TempDir() + "/files";
    fs::create_directories(dir);
    Py("d = sys.argv[1]\n"
       "def pic(w, h, c):\n"
       "    im = Image.new('RGB', (w, h), c)\n"
       "    ImageDraw.Draw(im).rectangle([2, 2, w // 2, h // 2], fill=(255 - c[0], 255 - c[1], 255 - c[2]))\n"
       "    return im\n"
       "g = [pic(24, 16, c) for c in [(200, 30, 30), (30, 200, 30), (30, 30, 200)]]\n"
       "g[0].save(d + '/anim.gif', save_all=True, append_images=g[1:], duration=[30, 70, 120], loop=0)\n"
       "t = [pic(24, 16, (200, 100, 0)), pic(20, 10, (0, 100, 200)), pic(24, 16, (90, 90, 90))]\n"
       "t[0].save(d + '/pages.tif', save_all=True, append_images=t[1:])\n"
       "pic(32, 32, (10, 120, 250)).convert('RGBA').save(d + '/icon.ico', sizes=[(16, 16), (24, 24), (32, 32)])\n"
       "ico = bytearray(open(d + '/icon.ico', 'rb').read()); ico[2] = 2\n"
       "open(d + '/cursor.cur', 'wb').write(ico)\n"
       "pic(30, 20, (40, 160, 90)).save(d + '/still.png')\n"
       // Five frames, the last cut half-way through its data.
       "a = [pic(40, 30, (40 * i, 250 - 40 * i, 100)) for i in range(5)]\n"
       "a[0].save(d + '/five.gif', save_all=True, append_images=a[1:], duration=100, loop=0)\n"
       // Ten pages whose file is cut inside page 9 (each page's directory stands in
       // front of its pixels, so page 10's lies past the cut).
       "p = [pic(120, 100, (20 * i, 200 - 15 * i, 60)) for i in range(10)]\n"
       "p[0].save(d + '/ten.tif', save_all=True, append_images=p[1:])\n"
       "open(d + '/ten-cut.tif', 'wb').write(open(d + '/ten.tif', 'rb').read()[:300000])\n",
       Quote(dir));
    // A GIF cut half-way through its last frame's data.
    {
      const std::string data = ReadText(dir + "/five.gif");
      TIEFileStream s(dir + "/five.gif", TFileMode::Read);
      TGIFReader reader(s);
      std::atomic<bool> aborted = false;
      TProgressRec pr;
      pr.Aborting = &aborted;
      EXPECT_TRUE(reader.Open(pr));
      const TGIFFrameEntry& last = reader.Index().Frames.back();
      std::ofstream(dir + "/five-cut.gif", std::ios::binary)
          << data.substr(0, size_t(last.DataStart + last.DataBytes / 2));
    }
    // Page 3 of 3 in a compression no reader knows.
    {
      std::string data = ReadText(dir + "/pages.tif");
      uint32_t off = Le32(data, 4);
      for (int page = 0; page < 2; ++page) off = Le32(data, off + 2 + 12 * Le16(data, off));
      const int n = Le16(data, off);
      for (int k = 0; k < n; ++k) {
        const size_t e = off + 2 + 12 * size_t(k);
        if (Le16(data, e) == 259) data[e + 8] = 99;
      }
      std::ofstream(dir + "/bad-page.tif", std::ios::binary) << data;
    }
    const std::string ff = "ffmpeg -v error -y -f lavfi -i testsrc=size=32x24:rate=";
    EXPECT_EQ(RunCommand(ff + "25 -frames:v 4 -c:v mpeg4 -q:v 2 " + Quote(dir + "/clip.avi")), 0);
    EXPECT_EQ(RunCommand(ff + "20 -frames:v 4 -c:v mpeg4 -q:v 2 -pix_fmt yuv420p " + Quote(dir + "/clip.mp4")), 0);
    // The same files under names that promise other formats.
    for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{{"anim.gif", "anim-gif.png"},
                                                                            {"pages.tif", "pages-tif.jpg"},
                                                                            {"icon.ico", "icon-ico.bmp"},
                                                                            {"cursor.cur", "cursor-cur.png"},
                                                                            {"clip.avi", "clip-avi.mp4"},
                                                                            {"clip.mp4", "clip-mp4.gif"},
                                                                            {"still.png", "still-png.gif"}})
      fs::copy_file(dir + "/" + from, dir + "/" + to, fs::copy_options::overwrite_existing);
  }
  static uint32_t Le16(const std::string& d, size_t at) { return uint8_t(d[at]) | uint8_t(d[at + 1]) << 8; }
  static uint32_t Le32(const std::string& d, size_t at) { return Le16(d, at) | Le16(d, at + 2) << 16; }
  std::string operator()(const std::string& name) const { return dir + "/" + name; }
};

const Files& F() {
  static Files files;
  return files;
}

// RGB of a picture with where it is transparent: pictures match when they agree
// where both are opaque, and on where they are opaque when both carry alpha.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb, opaque;
  bool hasAlpha = false;
};

Picture FromBitmap(TIEBitmap& bmp) {
  Picture p;
  p.width = bmp.Width();
  p.height = bmp.Height();
  p.hasAlpha = bmp.HasAlphaPlane();
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      const TIEColorTriple c = bmp.PixelColor(x, y);
      p.rgb.insert(p.rgb.end(), {c.r, c.g, c.b});
      p.opaque.push_back(!p.hasAlpha || bmp.AlphaAt(x, y) > 0);
    }
  return p;
}

Picture ReadPicture(const std::string& path) {
  TIEBitmap bmp;
  TImageIO io;
  io.AttachBitmap(&bmp);
  io.LoadFromFile(path);
  EXPECT_FALSE(io.AbortFlag) << path << ": " << io.Failure.Text();
  return FromBitmap(bmp);
}

bool Same(const Picture& a, const Picture& b) {
  if (a.width != b.width || a.height != b.height) return false;
  for (size_t i = 0; i < a.opaque.size(); ++i) {
    if (a.hasAlpha && b.hasAlpha && a.opaque[i] != b.opaque[i]) return false;
    if (a.opaque[i] && b.opaque[i] &&
        (a.rgb[3 * i] != b.rgb[3 * i] || a.rgb[3 * i + 1] != b.rgb[3 * i + 1] || a.rgb[3 * i + 2] != b.rgb[3 * i + 2]))
      return false;
  }
  return true;
}

// Frame count and per-frame durations of a GIF, as Pillow reads it.
std::vector<int> PillowDurations(const std::string& gif) {
  const std::string out =
      Py("im = Image.open(sys.argv[1])\n"
         "for i in range(im.n_frames):\n"
         "    im.seek(i); print(im.info.get('duration', -1))\n",
         Quote(gif));
  std::vector<int> d;
  std::istringstream lines(out);
  for (int v; lines >> v;) d.push_back(v);
  return d;
}

// What one road gave: the pictures in order and their delays ("" none of its own).
struct RoadResult {
  std::vector<Picture> pictures;
  std::vector<std::string> delays;
};

TEST(FileRoads, EveryFileGivesTheSameFramesOnEveryRoadUnderAnyName) {
  struct Case {
    std::string name, wrongName;
    int count;
    std::vector<std::string> delays;  // own delays; "" for a one-image file
  };
  const Case cases[] = {
      {"anim.gif", "anim-gif.png", 3, {"30", "70", "120"}},
      {"pages.tif", "pages-tif.jpg", 3, {"100", "100", "100"}},
      {"icon.ico", "icon-ico.bmp", 3, {"100", "100", "100"}},
      {"cursor.cur", "cursor-cur.png", 3, {"100", "100", "100"}},
      {"clip.avi", "clip-avi.mp4", 4, {"40", "40", "40", "40"}},
      {"clip.mp4", "clip-mp4.gif", 4, {"50", "50", "50", "50"}},
      {"still.png", "still-png.gif", 1, {""}},
  };
  for (const Case& c : cases) {
    std::vector<RoadResult> byName;
    for (const std::string& name : {c.name, c.wrongName}) {
      SCOPED_TRACE(name);
      const std::string file = F()(name);
      const std::string work = TempDir() + "/" + name;
      fs::create_directories(work);

      // info: the count.
      Result info = Cli("info --json " + Quote(file));
      ASSERT_EQ(info.status, 0) << info.err;
      EXPECT_NE(info.out.find("\"frames\": " + std::to_string(c.count) + ","), std::string::npos) << info.out;

      // frames: one picture per image and the delays.
      Result frames = Cli("--quiet frames " + Quote(file) + " " + Quote(work + "/frames"));
      ASSERT_EQ(frames.status, 0) << frames.err;
      RoadResult framesRoad;
      for (int i = 0; i < c.count; ++i) {
        char png[16];
        std::snprintf(png, sizeof png, "/%04d.png", i);
        framesRoad.pictures.push_back(ReadPicture(work + "/frames" + png));
      }
      EXPECT_FALSE(fs::exists(work + "/frames/" + std::to_string(10000 + c.count).substr(1) + ".png"));
      std::istringstream delays(ReadText(work + "/frames/delays.txt"));
      for (std::string line; std::getline(delays, line);) framesRoad.delays.push_back(line);
      if (c.count > 1) EXPECT_EQ(framesRoad.delays, c.delays);

      // convert --frame: image i alone, the one past the end refused.
      for (int i = 0; i <= c.count; ++i) {
        const std::string out = work + "/convert-" + std::to_string(i) + ".png";
        Result conv = Cli("convert --frame " + std::to_string(i) + " " + Quote(file) + " " + Quote(out));
        ASSERT_EQ(conv.status == 0, i < c.count) << "convert --frame " << i << ": " << conv.err;
        if (i < c.count) EXPECT_TRUE(Same(ReadPicture(out), framesRoad.pictures[size_t(i)])) << "convert " << i;
      }

      // make: one frame per image, each showing for its own delay.
      Result make = Cli("--quiet make -o " + Quote(work + "/out.gif") + " " + Quote(file));
      ASSERT_EQ(make.status, 0) << make.err;
      std::vector<int> want;
      for (const std::string& d : c.delays) want.push_back(d.empty() ? 50 : std::stoi(d));
      EXPECT_EQ(PillowDurations(work + "/out.gif"), want);

      // The window's Add: the same frames, tags and delay texts.
      TThumbGrid list;
      TMultiImageIO multiIO(&list);
      ASSERT_EQ(AddFileFrames(multiIO, file), c.count);
      EXPECT_TRUE(multiIO.MissingText().empty()) << multiIO.MissingText();
      const std::vector<TFrameEntry> entries = CollectFrames(multiIO);
      for (int i = 0; i < c.count; ++i) {
        EXPECT_EQ(entries[size_t(i)].SourceTag, MakeSourceTag(file, i + 1));
        EXPECT_EQ(entries[size_t(i)].DelayText, c.delays[size_t(i)]) << "strip delay " << i;
        TIEBitmap bmp;
        ASSERT_TRUE(list.CopyImage(i, bmp));
        EXPECT_TRUE(Same(FromBitmap(bmp), framesRoad.pictures[size_t(i)])) << "strip " << i;
      }
      byName.push_back(framesRoad);
    }
    // A wrong extension changes nothing.
    ASSERT_EQ(byName.size(), 2u);
    ASSERT_EQ(byName[0].pictures.size(), byName[1].pictures.size());
    for (size_t i = 0; i < byName[0].pictures.size(); ++i)
      EXPECT_TRUE(Same(byName[0].pictures[i], byName[1].pictures[i])) << c.name << " frame " << i;
    EXPECT_EQ(byName[0].delays, byName[1].delays) << c.name;
  }
}

TEST(FileRoads, AFileOfNoKnownFormatIsNamedByItsExtension) {
  const std::string file = TempDir() + "/notes.xyz";
  std::ofstream(file) << "just some words, no picture at all";
  for (const std::string& args :
       {"info " + Quote(file), "--quiet frames " + Quote(file) + " " + Quote(TempDir() + "/f"),
        "--quiet make -o " + Quote(TempDir() + "/x.gif") + " " + Quote(file),
        "convert " + Quote(file) + " " + Quote(TempDir() + "/x.png")}) {
    Result r = Cli(args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_NE(r.err.find("unknown format (.xyz)"), std::string::npos) << args << ": " << r.err;
  }
}

// Cut and damaged files of many images: without --keep-going every command fails
// with the reason and writes nothing; with it make keeps the good frames and
// names the rest; the window's Add keeps the good frames and says why the rest
// are missing.
TEST(FileRoads, CutAndDamagedFilesKeepTheirGoodFramesOrFailWithTheReason) {
  struct Case {
    std::string name;
    int listed;  // images info counts
    bool cut;    // the file ends early (info says so)
    int good;    // frames make --keep-going and the window keep
    std::string why;
  };
  const Case cases[] = {
      {"five-cut.gif", 5, true, 4, "truncated"},
      {"ten-cut.tif", 9, true, 8, "truncated"},
      {"bad-page.tif", 3, false, 2, "unsupported variant (compression 99)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = F()(c.name);
    const std::string work = TempDir() + "/" + c.name;
    fs::create_directories(work);

    Result info = Cli("info --json " + Quote(file));
    EXPECT_EQ(info.status, c.cut ? 1 : 0) << info.err;
    EXPECT_NE(info.out.find("\"frames\": " + std::to_string(c.listed) + ","), std::string::npos) << info.out;
    if (c.cut) EXPECT_NE(info.err.find("truncated"), std::string::npos) << info.err;

    Result frames = Cli("--quiet frames " + Quote(file) + " " + Quote(work + "/frames"));
    EXPECT_EQ(frames.status, 1);
    EXPECT_NE(frames.err.find(c.why), std::string::npos) << frames.err;
    EXPECT_FALSE(fs::exists(work + "/frames/0000.png"));

    Result make = Cli("--quiet make -o " + Quote(work + "/strict.gif") + " " + Quote(file));
    EXPECT_EQ(make.status, 1);
    EXPECT_NE(make.err.find(c.why), std::string::npos) << make.err;
    EXPECT_FALSE(fs::exists(work + "/strict.gif"));

    Result kept = Cli("make --keep-going -o " + Quote(work + "/kept.gif") + " " + Quote(file));
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_NE(kept.err.find(c.why), std::string::npos) << kept.err;
    EXPECT_NE(kept.err.find(c.name), std::string::npos) << kept.err;
    EXPECT_EQ(PillowDurations(work + "/kept.gif").size(), size_t(c.good));

    TThumbGrid list;
    TMultiImageIO multiIO(&list);
    EXPECT_EQ(AddFileFrames(multiIO, file), c.good);
    EXPECT_TRUE(multiIO.AbortRequested);
    EXPECT_NE(multiIO.MissingText().find(c.why), std::string::npos) << multiIO.MissingText();
  }
}

}  // namespace
}  // namespace tavrelo::testing
