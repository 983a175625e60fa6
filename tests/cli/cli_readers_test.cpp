// SPDX-License-Identifier: GPL-3.0-or-later
// What the readers tell the command line, whatever the format: one size policy
// (--max-pixels, --max-side) for every reader, a reason for every variant they
// do not decode, and the timing of animations and videos in `info`.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cli/cli_helpers.h"
#include "formats/metafile_writer.h"
#include "support/test_support.h"

namespace tavrelo::testing {
namespace {

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

void WriteBytes(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// A 48 x 48 picture (2304 pixels) in every format the program reads,
// each written by another program: Pillow, ImageMagick, OpenJPEG, ffmpeg; the
// metafiles by our record writer (no oracle writes them).
std::vector<std::string> MakeEveryFormat(const std::string& dir) {
  Py("im = Image.new('RGB', (48, 48), (200, 40, 10))\n"
     "ImageDraw.Draw(im).rectangle([8, 8, 40, 30], fill=(10, 90, 250))\n"
     "d = sys.argv[1] + '/p.'\n"
     "for e in ('bmp', 'gif', 'jpg', 'png', 'tif', 'pcx', 'tga', 'ppm', 'ico'):\n"
     "    im.save(d + e, sizes=[(48, 48)]) if e == 'ico' else im.save(d + e)\n",
     Quote(dir));
  std::vector<std::string> files;
  for (const char* e : {"bmp", "gif", "jpg", "png", "tif", "pcx", "tga", "ppm", "ico"})
    files.push_back(dir + "/p." + e);
  const std::string png = Quote(dir + "/p.png");
  EXPECT_EQ(RunCommand("convert " + png + " " + Quote("wbmp:" + dir + "/p.wbmp")), 0);
  files.push_back(dir + "/p.wbmp");
  EXPECT_EQ(RunCommand("convert " + png + " " + Quote(dir + "/p.pnm") + " && opj_compress -i " + Quote(dir + "/p.pnm") +
                       " -o " + Quote(dir + "/p.jp2") + " >/dev/null && opj_compress -i " + Quote(dir + "/p.pnm") +
                       " -o " + Quote(dir + "/p.j2k") + " >/dev/null"),
            0);
  files.push_back(dir + "/p.jp2");
  files.push_back(dir + "/p.j2k");
  WmfWriter wmf(0, 0, 48, 48, 96);
  wmf.Brush(Rgb(200, 40, 10)).Box(0x041B, 0, 0, 48, 48);
  WriteBytes(dir + "/p.wmf", wmf.Bytes());
  files.push_back(dir + "/p.wmf");
  EmfWriter emf(48, 48);
  WriteBytes(dir + "/p.emf", emf.Bytes());
  files.push_back(dir + "/p.emf");
  for (const char* clip : {"p.avi", "p.mp4"}) {
    EXPECT_EQ(RunCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=48x48:rate=10:duration=0.3 -c:v mpeg4 " +
                         Quote(dir + "/" + clip)),
              0);
    files.push_back(dir + "/" + clip);
  }
  return files;
}

// An 8200 x 8200 picture of three colours (over 2^26 pixels) as PNG, LZW TIFF
// and GIF: DIR/big.png ...; returns DIR/big.
std::string MakeBigPictures(const std::string& dir) {
  Py("im = Image.new('RGB', (8200, 8200), (30, 160, 90))\n"
     "ImageDraw.Draw(im).rectangle([0, 4000, 8199, 8199], fill=(250, 200, 0))\n"
     "ImageDraw.Draw(im).rectangle([5000, 0, 8199, 999], fill=(0, 0, 120))\n"
     "d = sys.argv[1] + '/big.'\n"
     "im.save(d + 'png')\nim.save(d + 'tif', compression='tiff_lzw')\nim.convert('P').save(d + 'gif')\n",
     Quote(dir));
  return dir + "/big.";
}

// Lowered limits refuse every format's picture as "too large"; the limits in
// force by default read them all.
TEST(CliLimits, LoweredLimitsRefuseEveryFormatAsTooLarge) {
  const std::string dir = TempDir();
  const std::string out = dir + "/out.png";
  for (const std::string& file : MakeEveryFormat(dir)) {
    SCOPED_TRACE(file);
    Result fine = Cli("convert " + Quote(file) + " " + Quote(out));
    ASSERT_EQ(fine.status, 0) << fine.err;
    for (const std::string& limit : {"--max-pixels 2303", "--max-side=47"}) {
      Result small = Cli(limit + " convert " + Quote(file) + " " + Quote(out));
      EXPECT_EQ(small.status, 1) << limit;
      EXPECT_TRUE(Contains(small.err, "too large")) << limit << ": " << small.err;
    }
    // Exactly at the limits: still read.
    Result edge = Cli("convert --max-pixels 2304 --max-side 48 " + Quote(file) + " " + Quote(out));
    EXPECT_EQ(edge.status, 0) << edge.err;
  }
  EXPECT_EQ(Cli("--max-pixels 0 info " + Quote(out)).status, 2);
  EXPECT_EQ(Cli("info " + Quote(out) + " --max-side").status, 2);
  EXPECT_TRUE(Contains(Cli("--help").out, "--max-pixels N"));
}

// A GIF larger than 2^26 pixels that make wrote reads back, under whatever
// limits allow it; lowered limits refuse it on every command.
TEST(CliLimits, WhatMakeWritesEveryCommandReadsBack) {
  const std::string dir = TempDir();
  const std::string big = MakeBigPictures(dir) + "png";
  const std::string gif = dir + "/own.gif", back = dir + "/back.png";
  Result made = Cli("make -q -o " + Quote(gif) + " " + Quote(big));
  ASSERT_EQ(made.status, 0) << made.err;
  Result read = Cli("--max-pixels 70000000 convert " + Quote(gif) + " " + Quote(back));
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(Py("im = Image.open(sys.argv[1]).convert('RGB')\n"
               "print(im.size, im.getpixel((0, 0)), im.getpixel((8199, 8199)), im.getpixel((8199, 0)))\n",
               Quote(back)),
            "(8200, 8200) (30, 160, 90) (250, 200, 0) (0, 0, 120)\n");
  for (const std::string& command :
       {"convert " + Quote(gif) + " " + Quote(back), "frames " + Quote(gif) + " " + Quote(dir + "/frames"),
        "make -q -o " + Quote(dir + "/again.gif") + " " + Quote(gif)}) {
    Result r = Cli("--max-pixels 60000000 " + command);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_TRUE(Contains(r.err, "too large")) << command << ": " << r.err;
  }
}

// Memory that runs out while a picture is read is a reason like any other, on
// every command (make refuses before reading what its budget cannot hold): the process is held to a little more address
// space than a small conversion needs, too little for a 67-million-pixel picture.
TEST(CliLimits, MemoryThatRunsOutIsAReason) {
  const std::string dir = TempDir();
  MakeBigPictures(dir);
  MakePng(dir + "/small.png", 8, 8, "(0, 0, 0)");
  const std::string cli = Quote(std::string(TAVRELO_BINARY_DIR) + "/tavrelo-cli");
  auto limited = [&](int64_t kb, const std::string& args) {
    return "bash -c " + Quote("ulimit -v " + std::to_string(kb) + "; exec " + cli + " " + args) + " 2>&1";
  };
  int64_t room = 0;
  for (int64_t kb = 100 << 10; kb <= int64_t(4) << 20 && room == 0; kb += 25 << 10)
    if (RunCommand(limited(kb, "convert " + Quote(dir + "/small.png") + " " + Quote(dir + "/o.png"))) == 0) room = kb;
  ASSERT_GT(room, 0);
  for (const char* file : {"big.png", "big.tif", "big.gif"}) {
    const std::string in = Quote(dir + "/" + file);
    for (const std::string& command :
         {"convert " + in + " " + Quote(dir + "/o.png"), "make -q -o " + Quote(dir + "/o.gif") + " " + in,
          "frames -q " + in + " " + Quote(dir + "/frames")}) {
      std::string out;
      const int status = RunCommand(limited(room + (64 << 10), command), &out);
      EXPECT_EQ(status, 1) << command << ": " << out;
      // make knows before reading that the picture will not fit its budget.
      const bool make = command.rfind("make", 0) == 0;
      EXPECT_TRUE(Contains(out, make ? "too large for memory (needs" : "too large (not enough memory)"))
          << command << ": " << out;
    }
  }
}

// Variants a reader does not decode are refused with their name, never shown
// as a blank picture.
TEST(CliVariants, UndecodedBmpVariantsAreRefusedWithTheirName) {
  const std::string dir = TempDir();
  Py("Image.new('RGB', (8, 4), (1, 2, 3)).save(sys.argv[1])\n", Quote(dir + "/ok.bmp"));
  const std::vector<uint8_t> ok = ReadBytes(dir + "/ok.bmp");
  ASSERT_GT(ok.size(), 54u);
  // A 2-bit file: 40-byte header, four colours, rows of 4 bytes.
  std::vector<uint8_t> two = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 70, 0, 0, 0, 40,
                              0,   0,   0, 8, 0, 0, 0, 4, 0, 0, 0,  1, 0, 2, 0};
  two.resize(70 + 16, 0x55);
  for (size_t i = 30; i < 54; ++i) two[i] = 0;
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
    std::string why;
  };
  auto compressed = [&](uint8_t c, uint8_t bits) {
    std::vector<uint8_t> b = ok;
    b[28] = bits;
    b[30] = c;
    return b;
  };
  const std::vector<Case> cases = {
      {"two.bmp", two, "2-bit BMP"},
      {"jpeg.bmp", compressed(4, 0), "BMP holding a JPEG picture"},
      {"png.bmp", compressed(5, 0), "BMP holding a PNG picture"},
      {"nine.bmp", compressed(9, 24), "BMP compression 9"},
      {"rle24.bmp", compressed(1, 24), "24-bit BMP with compression 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir + "/" + c.name, c.data);
    for (const std::string& command : {std::string("convert"), std::string("info")}) {
      Result r =
          Cli(command + " " + Quote(dir + "/" + c.name) + (command == "convert" ? " " + Quote(dir + "/o.png") : ""));
      EXPECT_EQ(r.status, 1) << command;
      EXPECT_TRUE(Contains(r.err, "unsupported variant (" + c.why + ")")) << command << ": " << r.err;
    }
  }
}

// info of a GIF gives every frame's delay and the loop count; of a video the
// container, codec, size, frames, rate and duration, as ffprobe sees them;
// --json gives the numbers as numbers.
TEST(CliInfo, TimingOfAnimationsAndVideos) {
  const std::string dir = TempDir();
  const std::string anim = MakeAnimation(dir);  // 100, 0, 250 ms, loop 0
  const std::string once = dir + "/once.gif";
  Py("f = [Image.new('RGB', (4, 4), (40 * i, 0, 0)) for i in range(5)]\n"
     "f[0].save(sys.argv[1], save_all=True, append_images=f[1:], duration=[70, 30, 30, 30, 500])\n",
     Quote(once));
  ASSERT_EQ(RunCommand("gifsicle --loopcount=3 " + Quote(once) + " -o " + Quote(dir + "/three.gif")), 0);
  const std::string three = dir + "/three.gif";
  struct Clip {
    std::string name, codec, container, codecName;
  };
  const std::vector<Clip> clips = {
      {"c.mp4", "-c:v mpeg4", "MP4", "MPEG-4 part 2"},
      {"c.mov", "-c:v mjpeg", "QuickTime", "Motion JPEG"},
      {"c.avi", "-c:v rawvideo -pix_fmt bgr24", "AVI", "raw video"},
      {"c.mkv", "-c:v ffv1", "Matroska", "FFmpeg video codec #1"},
      {"c.webm", "-c:v libvpx -b:v 100k", "WebM", "On2 VP8"},
  };
  for (const Clip& c : clips)
    ASSERT_EQ(RunCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=48x32:rate=12.5:duration=2 " + c.codec + " " +
                         Quote(dir + "/" + c.name)),
              0)
        << c.name;

  Result text = Cli("info " + Quote(anim) + " " + Quote(once) + " " + Quote(three));
  ASSERT_EQ(text.status, 0) << text.err;
  for (const char* want :
       {"delays (ms): 100, 0, 250; loop 0 (for ever)", "delays (ms): 70, 30 (x3), 500; no loop (plays once)",
        "delays (ms): 70, 30 (x3), 500; loop 3 (repeats 3 times)"})
    EXPECT_TRUE(Contains(text.out, want)) << want << " in\n" << text.out;

  std::string files;
  for (const Clip& c : clips) files += " " + Quote(dir + "/" + c.name);
  Result vtext = Cli("info" + files);
  ASSERT_EQ(vtext.status, 0) << vtext.err;
  for (const Clip& c : clips) {
    const std::string want = c.container + " video, " + c.codecName + ", 12.5 fps, 2 s";
    EXPECT_TRUE(Contains(vtext.out, want)) << want << " in\n" << vtext.out;
  }
  EXPECT_TRUE(Contains(vtext.out, "48 x 32 pixel , 25 frames")) << vtext.out;
  // Reordered frames in an AVI carry no presentation times: counted from packets.
  ASSERT_EQ(RunCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=48x32:rate=25:duration=2 -c:v mpeg4 -bf 2 " +
                       Quote(dir + "/b.avi")),
            0);
  Result about = Cli("info --json " + Quote(dir + "/b.avi"));
  ASSERT_EQ(about.status, 0) << about.err;
  EXPECT_TRUE(Contains(about.out, "48 x 32 pixel , about 50 frames")) << about.out;
  EXPECT_TRUE(Contains(about.out, "\"frames_estimated\": true")) << about.out;

  // JSON against ffprobe's and Pillow's own view of the same files.
  Result json = Cli("info --json " + Quote(anim) + " " + Quote(three) + files);
  ASSERT_EQ(json.status, 0) << json.err;
  std::ofstream(dir + "/info.json") << json.out;
  const std::string check =
      Py("import json, subprocess\n"
         "d = json.load(open(sys.argv[1]))\n"
         "for g in d[:2]:\n"
         "    im = Image.open(g['file'])\n"
         "    want = []\n"
         "    for i in range(im.n_frames):\n"
         "        im.seek(i); want.append(im.info['duration'])\n"
         "    print(g['delays_ms'] == want, g['loop'] == im.info.get('loop', -1), type(g['loop']).__name__)\n"
         "for v in d[2:]:\n"
         "    p = json.loads(subprocess.check_output(['ffprobe', '-v', 'error', '-count_frames', '-select_streams',\n"
         "        'v:0', '-show_entries', 'stream=width,height,nb_read_frames,r_frame_rate', '-of', 'json',\n"
         "        v['file']]))['streams'][0]\n"
         "    n, q = p['r_frame_rate'].split('/')\n"
         "    print(v['width'] == p['width'], v['height'] == p['height'], v['frames'] == int(p['nb_read_frames']),\n"
         "          abs(v['frame_rate'] - int(n) / int(q)) < 1e-9, abs(v['duration'] - v['frames'] / v['frame_rate']) "
         "< 1e-6,\n"
         "          v['frames_estimated'], type(v['frame_rate']).__name__, v['container'], v['codec'])\n",
         Quote(dir + "/info.json"));
  std::string want = "True True int\nTrue True int\n";
  for (const Clip& c : clips) want += "True True True True True False float " + c.container + " " + c.codecName + "\n";
  EXPECT_EQ(check, want);
}

}  // namespace
}  // namespace tavrelo::testing
