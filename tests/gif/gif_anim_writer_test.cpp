#include "gif/gif_anim_writer.h"

#include <gtest/gtest.h>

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
    if (frames.size() > 1) EXPECT_LT(sizes[true], sizes[false]);
  }
}

TEST(GIFAnimationWriter, RefusesWhatItCannotStoreExactly) {
  // A pixel shown opaque that turns transparent: no "do not dispose" frame can do it.
  Canvas a = Fill(8, 8, 0xFF0000), b = a;
  b[3] = 0;
  TIEMemoryStream s;
  TGIFAnimationWriter w(s, 8, 8, {});
  ASSERT_TRUE(w.AddFrame(a.data(), 5));
  const int64_t before = s.Size();
  EXPECT_FALSE(w.AddFrame(b.data(), 5));
  EXPECT_EQ(s.Size(), before);  // nothing written for the refused frame

  // More than 256 new colours in the changed rectangle.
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
