// SPDX-License-Identifier: GPL-3.0-or-later
#include "gif/gif_anim_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <iterator>

#include "support/test_support.h"

namespace tavrelo {
namespace {

using testing::Python;
using testing::RunCommand;
using testing::TempDir;

using Canvas = std::vector<uint8_t>;

// Frames of a GIF as three independent decoders compose them, transparent
// pixels as 0 0 0 0 so that decoders that keep the colour of a transparent
// pixel and those that drop it compare equal.
std::vector<Canvas> DecodeFrames(const std::string& tool, const std::string& path, int w, int h) {
  const std::string raw = path + "." + tool + ".rgba";
  std::string cmd;
  if (tool == "pillow" || tool == "gifsicle") {
    std::string src = path;
    if (tool == "gifsicle") {
      // gifsicle's own composition: unoptimize to whole frames, then read them one by one.
      src = path + ".whole.gif";
      if (RunCommand("gifsicle --unoptimize '" + path + "' -o '" + src + "' 2>/dev/null") != 0) return {};
    }
    const std::string script = TempDir() + "/frames.py";
    std::ofstream(script) << "import sys\nfrom PIL import Image, ImageSequence\n"
                             "out = open(sys.argv[2], 'wb')\n"
                             "for f in ImageSequence.Iterator(Image.open(sys.argv[1])):\n"
                             "    out.write(f.convert('RGBA').tobytes())\n";
    cmd = Python() + " " + script + " '" + src + "' '" + raw + "'";
  } else {
    cmd = "convert '" + path + "' -coalesce -depth 8 rgba:'" + raw + "'";
  }
  if (RunCommand(cmd + " 2>/dev/null") != 0) return {};
  std::ifstream f(raw, std::ios::binary);
  Canvas all((std::istreambuf_iterator<char>(f)), {});
  const size_t one = size_t(w) * size_t(h) * 4;
  std::vector<Canvas> frames;
  for (size_t at = 0; at + one <= all.size(); at += one) {
    Canvas c(all.begin() + long(at), all.begin() + long(at + one));
    for (size_t i = 0; i < c.size(); i += 4)
      if (c[i + 3] == 0) c[i] = c[i + 1] = c[i + 2] = 0;
    frames.push_back(std::move(c));
  }
  return frames;
}

Canvas Fill(int w, int h, uint32_t rgb, uint8_t a = 255) {
  Canvas c(size_t(w) * size_t(h) * 4);
  for (size_t i = 0; i < c.size(); i += 4) {
    c[i] = uint8_t(rgb >> 16), c[i + 1] = uint8_t(rgb >> 8), c[i + 2] = uint8_t(rgb), c[i + 3] = a;
    if (a == 0) c[i] = c[i + 1] = c[i + 2] = 0;
  }
  return c;
}

void Box(Canvas& c, int w, int x0, int y0, int bw, int bh, uint32_t rgb) {
  for (int y = y0; y < y0 + bh; ++y)
    for (int x = x0; x < x0 + bw; ++x) {
      uint8_t* p = c.data() + (size_t(y) * size_t(w) + size_t(x)) * 4;
      p[0] = uint8_t(rgb >> 16), p[1] = uint8_t(rgb >> 8), p[2] = uint8_t(rgb), p[3] = 255;
    }
}

struct Animation {
  const char* name;
  int w, h;
  std::function<std::vector<Canvas>()> make;
};

std::vector<Animation> Animations() {
  return {
      {"static", 40, 30, [] { return std::vector<Canvas>(4, Fill(40, 30, 0x336699)); }},
      {"moving box", 64, 48,
       [] {
         std::vector<Canvas> v;
         for (int i = 0; i < 6; ++i) {
           Canvas c = Fill(64, 48, 0xF0F0F0);
           Box(c, 64, 4 + i * 7, 10, 12, 12, 0xC02020);
           Box(c, 64, 0, 40, 64, 8, 0x101010 + uint32_t(i));  // a caption that changes
           v.push_back(c);
         }
         return v;
       }},
      {"transparency", 32, 32,
       [] {
         std::vector<Canvas> v;
         Canvas c = Fill(32, 32, 0, 0);  // transparent screen, shapes appear on it
         for (int i = 0; i < 4; ++i) {
           Box(c, 32, i * 8, i * 8, 8, 8, 0x00FF00 + uint32_t(i) * 0x10);
           v.push_back(c);
         }
         return v;
       }},
      {"moving sprite", 32, 32,
       [] {
         // Where the sprite was turns transparent again.
         std::vector<Canvas> v;
         for (int i = 0; i < 4; ++i) {
           Canvas c = Fill(32, 32, 0, 0);
           Box(c, 32, i * 6, 4, 8, 8, 0xE08020);
           Box(c, 32, 20, 20, 6, 6, 0x102030);  // and a part that stays
           v.push_back(c);
         }
         return v;
       }},
      {"big tiled", 320, 240,
       [] {
         // Enough pixels to fill the LZW table many times over: 8x8 tiles drawn from
         // a set of forty, a band of them changing in every frame.
         std::vector<Canvas> v;
         uint32_t seed = 11;
         auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
         std::vector<Canvas> tiles;
         for (int t = 0; t < 40; ++t) {
           Canvas tile(8 * 8 * 4);
           for (size_t i = 0; i < tile.size(); i += 4) {
             const uint32_t r = next() >> 8;
             tile[i] = uint8_t(r % 4 * 80), tile[i + 1] = uint8_t(r / 4 % 4 * 80), tile[i + 2] = uint8_t(t % 8 * 32),
             tile[i + 3] = 255;
           }
           tiles.push_back(tile);
         }
         Canvas c(320 * 240 * 4);
         auto place = [&](int tx, int ty) {
           const Canvas& tile = tiles[(next() >> 16) % 40];
           for (int y = 0; y < 8; ++y)
             std::copy_n(tile.begin() + y * 32, 32, c.begin() + (long(ty * 8 + y) * 320 + tx * 8) * 4);
         };
         for (int ty = 0; ty < 30; ++ty)
           for (int tx = 0; tx < 40; ++tx) place(tx, ty);
         for (int f = 0; f < 3; ++f) {
           for (int ty = f * 8; ty < f * 8 + 6; ++ty)
             for (int tx = 0; tx < 40; ++tx) place(tx, ty);
           v.push_back(c);
         }
         return v;
       }},
      {"many colours", 48, 48,
       [] {
         // 2304 colours per frame, but only a 10x10 area changes between frames.
         std::vector<Canvas> v;
         Canvas c(48 * 48 * 4);
         for (size_t i = 0; i < c.size(); i += 4)
           c[i] = uint8_t(i / 4), c[i + 1] = uint8_t(i / 1024), c[i + 2] = 7, c[i + 3] = 255;
         for (int i = 0; i < 3; ++i) {
           Box(c, 48, 5 + i * 10, 5, 10, 10, 0x0000FF - uint32_t(i));
           v.push_back(c);
         }
         v.erase(v.begin());  // frame 0 must fit one table: start after the first box
         return v;
       }},
  };
}

// The optimised and the whole-frame files decode to the given canvases in every
// decoder, and the optimised one is smaller wherever frames repeat.
TEST(GIFAnimationWriter, FrameDifferencesDecodeToTheSameCanvases) {
  for (const Animation& a : Animations()) {
    SCOPED_TRACE(a.name);
    std::vector<Canvas> frames = a.make();
    if (std::string(a.name) == "many colours") {
      // Frame 0 holds more than 256 colours: the writer refuses it whole.
      TIEMemoryStream s;
      TGIFAnimationWriter w(s, a.w, a.h, {});
      EXPECT_FALSE(w.AddFrame(frames[0].data(), 10));
      continue;
    }
    std::map<bool, int64_t> sizes;
    for (bool optimize : {false, true}) {
      const std::string path = TempDir() + "/" + a.name + (optimize ? "-opt" : "-whole") + ".gif";
      {
        TIEFileStream s(path, TFileMode::Create);
        TGIFAnimOptions o;
        o.Optimize = optimize;
        TGIFAnimationWriter w(s, a.w, a.h, o);
        for (const Canvas& c : frames) ASSERT_TRUE(w.AddFrame(c.data(), 10));
        w.Finish();
        sizes[optimize] = s.Size();
      }
      for (const char* tool : {"pillow", "magick", "gifsicle"}) {
        SCOPED_TRACE(tool);
        std::vector<Canvas> got = DecodeFrames(tool, path, a.w, a.h);
        ASSERT_EQ(got.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(got[i] == frames[i]) << "frame " << i;
      }
    }
    if (frames.size() > 1) {
      EXPECT_LT(sizes[true], sizes[false]);
    }
  }
}

TEST(GIFAnimationWriter, RefusesWhatItCannotStoreExactly) {
  // More than 256 colours in the changed rectangle.
  Canvas a = Fill(8, 8, 0xFF0000);
  TIEMemoryStream s;
  TGIFAnimationWriter w(s, 8, 8, {});
  ASSERT_TRUE(w.AddFrame(a.data(), 5));
  Canvas c = a;
  for (int i = 0; i < 64; ++i) {
    c[size_t(i) * 4] = uint8_t(i * 4);
    c[size_t(i) * 4 + 1] = uint8_t(i);
  }
  EXPECT_TRUE(w.AddFrame(c.data(), 5));  // 64 colours fit
  Canvas big(size_t(20) * 20 * 4);
  for (size_t i = 0; i < big.size(); i += 4) big[i] = uint8_t(i), big[i + 1] = uint8_t(i >> 8), big[i + 3] = 255;
  TIEMemoryStream s2;
  TGIFAnimationWriter w2(s2, 20, 20, {});
  EXPECT_FALSE(w2.AddFrame(big.data(), 5));
  EXPECT_EQ(w2.Frames(), 0);
}

// Pictures of several sizes, each shown alone at the top left of a cleared
// screen (how the creation run's frames show): the screen grows to the largest,
// pixels that were shown turn transparent again, and every decoder agrees.
TEST(GIFAnimationWriter, FramesShownAloneOnAGrowingScreen) {
  struct Pic {
    int w, h;
    Canvas rgba;
  };
  std::vector<Pic> pics;
  pics.push_back({16, 12, Fill(16, 12, 0x2040A0)});
  pics.push_back({24, 20, Fill(24, 20, 0x2040A0)});  // grows; the old area stays the same
  Box(pics.back().rgba, 24, 2, 2, 4, 4, 0xFFFF00);
  pics.push_back({10, 8, Fill(10, 8, 0x2040A0)});  // smaller: the rest turns transparent
  Canvas holes = Fill(24, 20, 0x2040A0);
  for (int y = 5; y < 9; ++y)
    for (int x = 5; x < 9; ++x) holes[(size_t(y) * 24 + size_t(x)) * 4 + 3] = 0;
  for (size_t i = 0; i < holes.size(); i += 4)
    if (holes[i + 3] == 0) holes[i] = holes[i + 1] = holes[i + 2] = 0;
  pics.push_back({24, 20, holes});               // a hole inside the last frame
  pics.push_back({24, 20, Fill(24, 20, 0, 0)});  // everything gone
  pics.push_back({12, 12, Fill(12, 12, 0x00FF00)});

  const int W = 24, H = 20;
  const std::string path = TempDir() + "/alone.gif";
  {
    TIEFileStream s(path, TFileMode::Create);
    TGIFAnimationWriter w(s, W, H, {});
    for (const Pic& p : pics) ASSERT_TRUE(w.AddFrame(p.rgba.data(), p.w, p.h, 4, nullptr));
    w.Finish();
    EXPECT_EQ(w.ScreenWidth(), W);
    EXPECT_EQ(w.ScreenHeight(), H);
  }
  for (const char* tool : {"pillow", "magick", "gifsicle"}) {
    SCOPED_TRACE(tool);
    std::vector<Canvas> got = DecodeFrames(tool, path, W, H);
    ASSERT_EQ(got.size(), pics.size());
    for (size_t i = 0; i < pics.size(); ++i) {
      Canvas want = Fill(W, H, 0, 0);
      for (int y = 0; y < pics[i].h; ++y)
        std::copy_n(pics[i].rgba.begin() + long(y) * pics[i].w * 4, pics[i].w * 4, want.begin() + long(y) * W * 4);
      EXPECT_TRUE(got[i] == want) << "frame " << i;
    }
  }
}

// With the source pictures, changed pixels keep the shown colour where that is
// within the slack as close to the source: no frame ends further from its source
// than the slack allows per pixel (half of it for kept blocks, all of it for the
// coder's close matches on top), every decoder shows the same, and the file is
// smaller.
TEST(GIFAnimationWriter, KeepingClosePixelsStaysWithinTheSlack) {
  const int W = 48, H = 32;
  std::vector<Canvas> sources, given;
  uint32_t seed = 7;
  auto noise = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return int((seed >> 16) % 3) - 1;
  };
  for (int f = 0; f < 5; ++f) {
    Canvas src(size_t(W) * H * 4), red(src.size());
    for (size_t i = 0; i < src.size(); i += 4) {
      const int x = int(i / 4) % W;
      for (int c = 0; c < 3; ++c)
        src[i + size_t(c)] = uint8_t(std::clamp(40 * c + x * 3 + (x < 24 ? 0 : f * 5) + noise(), 0, 255));
      src[i + 3] = 255;
      // A reduction to steps of 16 whose levels move a little from frame to frame.
      for (int c = 0; c < 3; ++c)
        red[i + size_t(c)] = uint8_t(std::min(255, (src[i + size_t(c)] + f) / 16 * 16 + 8 - f));
      red[i + 3] = 255;
    }
    sources.push_back(src);
    given.push_back(red);
  }
  auto d2 = [](const uint8_t* a, const uint8_t* b) {
    int e = 0;
    for (int c = 0; c < 3; ++c) e += (a[c] - b[c]) * (a[c] - b[c]);
    return e;
  };
  const int slack = 3;
  std::map<int, int64_t> sizes;
  for (int lossy : {-1, slack}) {
    const std::string path = TempDir() + "/lossy" + std::to_string(lossy) + ".gif";
    {
      TIEFileStream s(path, TFileMode::Create);
      TGIFAnimOptions o;
      o.Lossy = lossy;
      TGIFAnimationWriter w(s, W, H, o);
      for (size_t i = 0; i < given.size(); ++i) ASSERT_TRUE(w.AddFrame(given[i].data(), W, H, 4, sources[i].data()));
      w.Finish();
      sizes[lossy] = s.Size();
    }
    std::vector<Canvas> got = DecodeFrames("pillow", path, W, H);
    ASSERT_EQ(got.size(), given.size());
    // Close matches change what shows: every decoder still shows the same.
    EXPECT_TRUE(DecodeFrames("magick", path, W, H) == got);
    EXPECT_TRUE(DecodeFrames("gifsicle", path, W, H) == got);
    for (size_t i = 0; i < given.size(); ++i) {
      if (lossy < 0) {
        EXPECT_TRUE(got[i] == given[i]) << "frame " << i;
        continue;
      }
      int64_t errGot = 0, errGiven = 0;
      for (size_t p = 0; p < got[i].size(); p += 4) {
        errGot += d2(&got[i][p], &sources[i][p]);
        errGiven += d2(&given[i][p], &sources[i][p]);
      }
      const int64_t perPixel = (slack / 2) * (slack / 2) + slack * slack;
      EXPECT_LE(errGot, errGiven + perPixel * W * H) << "frame " << i;
    }
  }
  EXPECT_LT(sizes[slack], sizes[-1]);
}

TEST(GIFAnimationWriter, LoopCountReadsBackWithGifsicle) {
  struct Case {
    int loop;
    const char* expect;  // in gifsicle --info, or absent for -1
  } cases[] = {{0, "loop forever"}, {3, "loop count 3"}, {-1, nullptr}};
  for (const Case& c : cases) {
    const std::string path = TempDir() + "/repeat" + std::to_string(c.loop) + ".gif";
    {
      TIEFileStream s(path, TFileMode::Create);
      TGIFAnimOptions o;
      o.LoopCount = c.loop;
      TGIFAnimationWriter w(s, 4, 4, o);
      Canvas f = Fill(4, 4, 0x00FF00);
      ASSERT_TRUE(w.AddFrame(f.data(), 7));
      Box(f, 4, 1, 1, 2, 2, 0xFF00FF);
      ASSERT_TRUE(w.AddFrame(f.data(), 7));
      w.Finish();
    }
    std::string info;
    ASSERT_EQ(RunCommand("gifsicle --info '" + path + "'", &info), 0);
    if (c.expect) {
      EXPECT_NE(info.find(c.expect), std::string::npos) << info;
    } else {
      EXPECT_EQ(info.find("  loop "), std::string::npos) << info;
    }
    EXPECT_NE(info.find("2 images"), std::string::npos) << info;
  }
}

}  // namespace
}  // namespace tavrelo
