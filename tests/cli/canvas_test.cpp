// SPDX-License-Identifier: GPL-3.0-or-later
// Frames of different sizes: make places every frame on one canvas (the largest
// frame's or the first one's, at the top left or centred), and the area a frame
// does not cover is transparent in every decoder. Every composed frame is decoded
// by Pillow, ImageMagick (-coalesce) and ffmpeg (rgba) and compared with the
// picture placed where it belongs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/cli_helpers.h"
#include "support/test_support.h"

namespace tavrelo::testing {
namespace {

// Pictures by Pillow: a 10 x 10 red square with a darker corner (so a shift
// shows), a 20 x 20 blue one, a 14 x 6 green strip with an alpha hole, and a
// two-frame animation on a 24 x 16 screen whose second frame stores only the
// 4 x 4 rectangle that changed.
void MakePictures(const std::string& dir) {
  Py("d = sys.argv[1]\n"
     "im = Image.new('RGB', (10, 10), (220, 20, 20))\n"
     "im.putpixel((0, 0), (90, 0, 0))\n"
     "im.save(d + '/red.png')\n"
     "Image.new('RGB', (20, 20), (20, 20, 220)).save(d + '/blue.png')\n"
     "g = Image.new('RGBA', (14, 6), (20, 200, 20, 255))\n"
     "g.putpixel((3, 2), (0, 0, 0, 0))\n"
     "g.save(d + '/green.png')\n"
     "a = Image.new('RGB', (24, 16), (240, 240, 0))\n"
     "b = a.copy()\n"
     "ImageDraw.Draw(b).rectangle([4, 4, 7, 7], fill=(0, 0, 0))\n"
     "a.save(d + '/anim.gif', save_all=True, append_images=[b], duration=100, loop=0)\n",
     Quote(dir));
}

// Decodes the GIF with the three decoders and compares every composed frame
// (RGBA, transparent pixels alike whatever their colour) with the expected one:
// a W x H transparent canvas with picture i (a file; a GIF's frame k as
// "file#k") pasted at its place. Prints one line per decoder: "name ok" or what
// differs.
std::string CheckFrames(const std::string& gif, int W, int H, const std::string& placements, const std::string& dir) {
  return Py(
      "import subprocess, glob, os\n"
      "gif, W, H, d = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[5]\n"
      "def clean(im):\n"
      "    im = im.convert('RGBA')\n"
      "    return [p if p[3] else (0, 0, 0, 0) for p in im.getdata()]\n"
      "want = []\n"
      "for item in sys.argv[4].split(';'):\n"
      "    name, x, y = item.split(',')\n"
      "    if '#' in name:\n"
      "        name, k = name.split('#')\n"
      "        src = Image.open(d + '/' + name); src.seek(int(k))\n"
      "    else:\n"
      "        src = Image.open(d + '/' + name)\n"
      "    src = src.convert('RGBA')\n"
      "    c = Image.new('RGBA', (W, H), (0, 0, 0, 0))\n"
      "    c.paste(src, (int(x), int(y)))\n"
      "    want.append(clean(c))\n"
      "def pillow():\n"
      "    im = Image.open(gif)\n"
      "    out = []\n"
      "    for i in range(im.n_frames):\n"
      "        im.seek(i)\n"
      "        out.append(im.convert('RGBA'))\n"
      "    return out\n"
      "def files(pattern):\n"
      "    return [Image.open(f) for f in sorted(glob.glob(pattern), key=lambda f: "
      "int(f.split('_')[-1].split('.')[0]))]\n"
      "def magick():\n"
      "    subprocess.run(['convert', gif, '-coalesce', d + '/im_%d.png'], check=True)\n"
      "    return files(d + '/im_*.png')\n"
      "def ffmpeg():\n"
      "    subprocess.run(['ffmpeg', '-v', 'error', '-i', gif, '-fps_mode', 'passthrough', '-pix_fmt', 'rgba',\n"
      "                    d + '/ff_%d.png'], check=True)\n"
      "    return files(d + '/ff_*.png')\n"
      "for name, decode in (('pillow', pillow), ('magick', magick), ('ffmpeg', ffmpeg)):\n"
      "    for f in glob.glob(d + '/im_*.png') + glob.glob(d + '/ff_*.png'): os.remove(f)\n"
      "    got = decode()\n"
      "    bad = []\n"
      "    if len(got) != len(want): bad.append('%d frames' % len(got))\n"
      "    for i, (g, w) in enumerate(zip(got, want)):\n"
      "        if g.size != (W, H): bad.append('frame %d is %dx%d' % (i, g.size[0], g.size[1])); continue\n"
      "        px = clean(g)\n"
      "        diff = [j for j in range(len(w)) if px[j] != w[j]]\n"
      "        if diff:\n"
      "            j = diff[0]\n"
      "            bad.append('frame %d: %d pixels differ, first at %d,%d: %s not %s' %\n"
      "                       (i, len(diff), j % W, j // W, px[j], w[j]))\n"
      "    print(name, 'ok' if not bad else '; '.join(bad))\n",
      Quote(gif) + " " + std::to_string(W) + " " + std::to_string(H) + " " + Quote(placements) + " " + Quote(dir));
}

TEST(Canvas, FramesOfDifferentSizesLookTheSameInEveryDecoder) {
  const std::string dir = TempDir() + "/canvas";
  std::filesystem::create_directories(dir);
  MakePictures(dir);
  struct Case {
    std::string options, inputs;
    int W, H;
    std::string placements;  // per composed frame: picture,x,y
  };
  const std::vector<Case> cases = {
      // The small first frame leaves most of the canvas transparent.
      {"", "red.png blue.png", 20, 20, "red.png,0,0;blue.png,0,0"},
      // The same with every frame stored whole (the window's default).
      {"--no-optimize", "red.png blue.png", 20, 20, "red.png,0,0;blue.png,0,0"},
      // A smaller frame after a larger one.
      {"", "blue.png red.png green.png", 20, 20, "blue.png,0,0;red.png,0,0;green.png,0,0"},
      {"--no-optimize", "blue.png green.png", 20, 20, "blue.png,0,0;green.png,0,0"},
      {"--align centre", "red.png blue.png green.png", 20, 20, "red.png,5,5;blue.png,0,0;green.png,3,7"},
      // The first frame's canvas cuts larger frames.
      {"--canvas first", "red.png blue.png", 10, 10, "red.png,0,0;blue.png,0,0"},
      {"--canvas first --align centre", "red.png green.png blue.png", 10, 10,
       "red.png,0,0;green.png,-2,2;blue.png,-5,-5"},
      {"--canvas first --no-optimize --align centre", "green.png red.png", 14, 6, "green.png,0,0;red.png,2,-2"},
      // A GIF after a picture: its frames are its 24 x 16 screen, though the
      // second one stores only the rectangle that changed.
      {"", "red.png anim.gif", 24, 16, "red.png,0,0;anim.gif#0,0,0;anim.gif#1,0,0"},
  };
  for (const Case& c : cases) {
    std::string inputs;
    for (size_t at = 0; at < c.inputs.size();) {
      const size_t end = std::min(c.inputs.find(' ', at), c.inputs.size());
      inputs += " " + Quote(dir + "/" + c.inputs.substr(at, end - at));
      at = end + 1;
    }
    const std::string gif = dir + "/out.gif";
    const Result r = Cli("make -q --no-auto --force " + c.options + " -o " + Quote(gif) + inputs);
    ASSERT_EQ(r.status, 0) << c.options << " " << c.inputs << ": " << r.err;
    EXPECT_EQ(CheckFrames(gif, c.W, c.H, c.placements, dir), "pillow ok\nmagick ok\nffmpeg ok\n")
        << c.options << " " << c.inputs;
  }
  EXPECT_NE(Cli("make -q --align middle -o " + Quote(dir + "/x.gif") + " " + Quote(dir + "/red.png")).status, 0);
}

}  // namespace
}  // namespace tavrelo::testing
