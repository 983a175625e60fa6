// SPDX-License-Identifier: GPL-3.0-or-later
// make's edits: dropping the still frames of a screen recording keeps its
// length, the edits apply in their fixed order whatever the order of the
// options, and bad values are refused with a reason.
#include <gtest/gtest.h>

#include <string>

#include "cli/cli_helpers.h"

namespace tavrelo::testing {
namespace {

// "N TOTAL [d1, d2, ...]": frame count, total and delays (ms) as Pillow reads them.
std::string Timing(const std::string& gif) {
  return Py(
      "im = Image.open(sys.argv[1])\nd = []\n"
      "for i in range(im.n_frames):\n    im.seek(i); d.append(im.info.get('duration'))\n"
      "print(im.n_frames, sum(d), d)\n",
      Quote(gif));
}

// A screen recording 30 frames long at 25 frames a second: a block that moves
// in two stretches of five frames and stands still in between, under a title
// bar that never changes. As frames f00.png ... f29.png in `dir`.
void MakeRecordingFrames(const std::string& dir) {
  Py("def pos(i):\n"
     "    if i < 5: return 0\n"
     "    if i < 10: return i - 4\n"
     "    if i < 20: return 5\n"
     "    if i < 25: return 5 + (i - 19)\n"
     "    return 10\n"
     "for i in range(30):\n"
     "    im = Image.new('RGB', (160, 100), (236, 236, 236))\n"
     "    d = ImageDraw.Draw(im)\n"
     "    d.rectangle((0, 0, 159, 14), fill=(40, 70, 140))\n"
     "    d.text((4, 2), 'Terminal', fill=(255, 255, 255))\n"
     "    d.rectangle((10 + pos(i) * 12, 50, 18 + pos(i) * 12, 62), fill=(20, 20, 20))\n"
     "    im.save(sys.argv[1] + '/f%02d.png' % i)\n",
     Quote(dir));
}

TEST(EditOptions, DroppingStillFramesOfARecordingKeepsItsLength) {
  const std::string dir = TempDir() + "/recording";
  std::filesystem::create_directories(dir);
  MakeRecordingFrames(dir);
  // As a GIF recorder writes it (every frame kept), as a lossless clip and as a
  // lossy one, whose still frames differ by a few levels.
  const std::string gif = dir + "/rec.gif", mkv = dir + "/rec.mkv", mp4 = dir + "/rec.mp4";
  ASSERT_EQ(RunCommand("convert -delay 4 " + Quote(dir) + "/f*.png -loop 0 " + Quote(gif)), 0);
  ASSERT_EQ(RunCommand("ffmpeg -loglevel error -y -framerate 25 -i " + Quote(dir + "/f%02d.png") +
                       " -c:v ffv1 -pix_fmt bgr0 " + Quote(mkv)),
            0);
  ASSERT_EQ(RunCommand("ffmpeg -loglevel error -y -framerate 25 -i " + Quote(dir + "/f%02d.png") +
                       " -c:v mpeg4 -q:v 4 " + Quote(mp4)),
            0);
  // The block stands still for 5, 11 and 6 frames: 11 frames stay, 1.2 s long.
  const std::string kept = "11 1200 [200, 40, 40, 40, 40, 440, 40, 40, 40, 40, 240]\n";
  const std::string out = dir + "/out.gif";
  struct Case {
    std::string input, option, timing;
  };
  const Case cases[] = {
      {gif, "",
       "30 1200 " + std::string("[") +
           [] {
             std::string d;
             for (int i = 0; i < 30; ++i) d += std::string(i ? ", " : "") + "40";
             return d;
           }() +
           "]\n"},
      {gif, "--dedupe", kept},
      {mkv, "--dedupe", kept},
      {mp4, "--dedupe=12", kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " " + c.option);
    const Result r = Cli("make -q --no-auto -o " + Quote(out) + " " + c.option + " " + Quote(c.input));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Timing(out), c.timing);
  }
  // Without a tolerance the lossy clip's still frames are not all alike, but
  // the length stays.
  ASSERT_EQ(Cli("make -q --no-auto -o " + Quote(out) + " --dedupe " + Quote(mp4)).status, 0);
  const std::string lossy = Timing(out);
  EXPECT_GE(std::stoi(lossy), 11);
  EXPECT_LT(std::stoi(lossy), 30);
  EXPECT_NE(lossy.find(" 1200 ["), std::string::npos) << lossy;
}

TEST(EditOptions, EditsApplyInTheirOrderWhateverTheOrderOfTheOptions) {
  const std::string dir = TempDir() + "/order";
  std::filesystem::create_directories(dir);
  const std::string in = dir + "/in.gif";
  Py("fr = []\n"
     "for c in [(255, 0, 0), (0, 255, 0), (0, 0, 255)]:\n"
     "    im = Image.new('RGB', (30, 20), c)\n"
     "    ImageDraw.Draw(im).rectangle((0, 0, 5, 3), fill=(255, 255, 255))\n"
     "    fr.append(im)\n"
     "fr[0].save(sys.argv[1], save_all=True, append_images=fr[1:], duration=[100, 200, 300], loop=0)\n",
     Quote(in));
  const std::string a = dir + "/a.gif", b = dir + "/b.gif";
  ASSERT_EQ(Cli("make -q --no-auto -o " + Quote(a) +
                " --crop 0,0,10,8 --rotate 90 --flip v --reverse --pingpong --speed 2 " + Quote(in))
                .status,
            0);
  ASSERT_EQ(Cli("make -q --no-auto -o " + Quote(b) +
                " --speed 2 --pingpong --reverse --flip v --rotate 90 --crop 0,0,10,8 " + Quote(in))
                .status,
            0);
  // Cropped then turned: 8 x 10; reversed, then back again; delays halved.
  EXPECT_EQ(Timing(a), "4 400 [150, 100, 50, 100]\n");
  const std::string pixels =
      "im = Image.open(sys.argv[1])\nfor i in range(im.n_frames):\n"
      "    im.seek(i); r = im.convert('RGB'); print(r.size, r.getpixel((7, 9)), r.getpixel((0, 0)))\n";
  // The white corner, top left before, is at the bottom right after the turn and the flip.
  EXPECT_EQ(Py(pixels, Quote(a)),
            "(8, 10) (255, 255, 255) (0, 0, 255)\n(8, 10) (255, 255, 255) (0, 255, 0)\n"
            "(8, 10) (255, 255, 255) (255, 0, 0)\n(8, 10) (255, 255, 255) (0, 255, 0)\n");
  EXPECT_EQ(Py(pixels, Quote(b)), Py(pixels, Quote(a)));
  EXPECT_EQ(Timing(b), Timing(a));
  // Every second frame of the file: each shows as long as it and the one left out.
  ASSERT_EQ(Cli("make -q --no-auto -o " + Quote(a) + " --every 2 " + Quote(in)).status, 0);
  EXPECT_EQ(Timing(a), "2 600 [300, 300]\n");
}

TEST(EditOptions, BadValuesAreRefusedWithAReason) {
  const std::string in = MakePng(TempDir() + "/edit_bad.png", 20, 10, "(1, 2, 3)");
  const std::string out = TempDir() + "/edit_bad.gif";
  struct Case {
    std::string options, says;
    int status;
  };
  const Case cases[] = {
      {"--crop 1,2,3", "--crop takes X,Y,W,H", 2},
      {"--crop 1,2,3,4,5", "--crop takes X,Y,W,H", 2},
      {"--crop 0,0,0,4", "W and H from 1", 2},
      {"--crop -1,0,4,4", "X and Y from 0", 2},
      {"--rotate 45", "--rotate takes 90, 180 or 270", 2},
      {"--flip x", "--flip takes h or v", 2},
      {"--text-colour nope --text hi", "--text-colour takes #RRGGBB", 2},
      {"--text-position left --text hi", "--text-position takes top, centre or bottom", 2},
      {"--dedupe=300", "--dedupe", 2},
      {"--speed 0", "--speed", 2},
      {"--reverse=1", "unknown option '--reverse=1'", 2},
      {"--crop 30,0,5,5", "the crop 30,0,5,5 lies outside the 20x10 picture", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const Result r = Cli("make -q --no-auto -o " + Quote(out) + " " + c.options + " " + Quote(in));
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
  }
  // A caption in a colour of its own draws that colour.
  ASSERT_EQ(Cli("make -q --no-auto -o " + Quote(out) +
                " --text-colour '#00ff00' --text-size 8 --text-position top --text HI " + Quote(in))
                .status,
            0);
  const std::string greens =
      Py("im = Image.open(sys.argv[1]).convert('RGB')\n"
         "print(sum(1 for p in im.getdata() if p[1] > 200 and p[0] < 60))\n",
         Quote(out));
  EXPECT_GT(std::stoi(greens), 3);
}

}  // namespace
}  // namespace tavrelo::testing
