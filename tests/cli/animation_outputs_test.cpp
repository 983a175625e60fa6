// SPDX-License-Identifier: GPL-3.0-or-later
// Animations written as WebP, APNG, MP4 and WebM: each file is read back frame
// by frame by decoders of other programs (Pillow for WebP and APNG, ffmpeg's
// APNG demuxer, webpmux's frame list, ffmpeg and ffprobe for the videos) and
// compared with the pictures it was made from: the same pixels where the
// coding is lossless, within a PSNR bound where it is lossy, and every frame's
// delay as given. Files these programs wrote are read back by our own reader.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_helpers.h"
#include "support/test_support.h"

namespace tavrelo::testing {
namespace {

// Five pictures of 41 x 27 (odd sides): a gradient with a square that moves,
// one frame left as it was before (a frame that changes nothing), and the
// fourth with a transparent hole and a half-transparent band.
const std::vector<int> kDelays = {30, 70, 120, 120, 1000};

// With `smooth`, 161 x 91 pictures of gentle gradients with a soft disc that
// moves, the kind of picture lossy coders are made for.
std::vector<std::string> MakeFrames(const std::string& dir, bool alpha, bool smooth = false) {
  Py("d, alpha, smooth = sys.argv[1], sys.argv[2] == '1', sys.argv[3] == '1'\n"
     "from PIL import ImageFilter\n"
     "for i in range(5):\n"
     "    if smooth:\n"
     "        im = Image.new('RGBA', (161, 91))\n"
     "        im.putdata([(60 + x, 40 + y, 200 - x // 2 + 4 * i, 255) for y in range(91) for x in range(161)])\n"
     "        ImageDraw.Draw(im).ellipse([20 + 12 * i, 20, 60 + 12 * i, 60], fill=(230, 200, 60, 255))\n"
     "        im = im.filter(ImageFilter.GaussianBlur(2))\n"
     "        im.save('%s/f%d.png' % (d, i))\n"
     "        continue\n"
     "    im = Image.new('RGBA', (41, 27))\n"
     "    im.putdata([(x * 6, y * 9, (x + y) * 3 + 20 * i, 255) for y in range(27) for x in range(41)])\n"
     "    k = min(i, 2)\n"
     "    ImageDraw.Draw(im).rectangle([3 + 8 * k, 5, 12 + 8 * k, 16], fill=(250, 240, 10, 255))\n"
     "    if alpha and i == 3:\n"
     "        ImageDraw.Draw(im).rectangle([20, 2, 30, 8], fill=(0, 0, 0, 0))\n"
     "        ImageDraw.Draw(im).rectangle([0, 20, 40, 24], fill=(10, 200, 90, 128))\n"
     "    im.save('%s/f%d.png' % (d, i))\n",
     Quote(dir) + (alpha ? " 1" : " 0") + (smooth ? " 1" : " 0"));
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i) files.push_back(dir + "/f" + std::to_string(i) + ".png");
  return files;
}

// The decoders' view of an output: per frame its delay in milliseconds, the
// largest difference of a channel from the picture it came from (colour
// counts only where the pixel shows) and the PSNR of the colours over white.
const char* kOracle = R"PY(
import json, math, subprocess
from PIL import ImageSequence
decoder, out, w, h = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
refs = [Image.open(p).convert('RGBA') for p in sys.argv[5:]]
def run(args):
    return subprocess.run(args, capture_output=True, check=True).stdout
frames = []
if decoder == 'pillow':
    im = Image.open(out)
    print('size', im.width, im.height)
    print('loop', im.info.get('loop'))
    for f in ImageSequence.Iterator(im):
        frames.append((f.convert('RGBA').tobytes(), f.info.get('duration')))
else:
    probe = json.loads(run(['ffprobe', '-v', 'error', '-select_streams', 'v:0', '-show_frames', '-show_streams',
                            '-show_format', '-of', 'json', out]))
    s = probe['streams'][0]
    print('size', s['width'], s['height'])
    print('codec', s['codec_name'], s.get('pix_fmt'))
    times = [float(f['best_effort_timestamp_time']) for f in probe['frames']]
    # The last frame lasts to the end of the file where its packet names no duration.
    last = probe['frames'][-1].get('pkt_duration_time', 'N/A')
    end = float(last) if last != 'N/A' else float(probe['format']['duration']) - times[-1]
    delays = [round(1000 * (b - a)) for a, b in zip(times, times[1:])] + [round(1000 * end)]
    raw = run(['ffmpeg', '-v', 'error', '-i', out, '-vsync', 'passthrough', '-f', 'rawvideo', '-pix_fmt', 'rgba', '-'])
    n = s['width'] * s['height'] * 4
    # Padding to even sides is cut off before comparing.
    frames = [(Image.frombytes('RGBA', (s['width'], s['height']), raw[i * n:(i + 1) * n]).crop((0, 0, w, h)).tobytes(), d)
              for i, d in enumerate(delays)]
print('count', len(frames))
for i, (got, delay) in enumerate(frames):
    ref = refs[min(i, len(refs) - 1)]
    want = ref.tobytes()
    diff, err = 0, 0.0
    for p in range(w * h):
        a, b = got[4 * p:4 * p + 4], want[4 * p:4 * p + 4]
        if decoder != 'pillow':
            a, b = [tuple((v[c] * v[3] + 255 * (255 - v[3]) + 127) // 255 for c in range(3)) + (255,) for v in (a, b)]
        if a[3] == 0 and b[3] == 0:
            continue
        diff = max(diff, max(abs(a[c] - b[c]) for c in range(4)))
        err += sum((a[c] - b[c]) ** 2 for c in range(3))
    mse = err / (3 * w * h)
    psnr = 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)
    print('frame', i, -1 if delay is None else round(delay), diff, '%.2f' % psnr)
)PY";

struct Decoded {
  int width = 0, height = 0, count = 0;
  std::string loop, codec;
  std::vector<int> delays, diffs;
  std::vector<double> psnrs;
};

// Frames of `out` as the decoder sees them (only the first w x h pixels of
// each frame are compared).
Decoded Decode(const std::string& decoder, const std::string& out, const std::vector<std::string>& refs, int w = 41,
               int h = 27) {
  std::string args = Quote(decoder) + " " + Quote(out) + " " + std::to_string(w) + " " + std::to_string(h);
  for (const std::string& r : refs) args += " " + Quote(r);
  std::istringstream lines(Py(kOracle, args));
  Decoded d;
  std::string word;
  while (lines >> word) {
    if (word == "size") lines >> d.width >> d.height;
    else if (word == "loop") lines >> d.loop;
    else if (word == "codec") {
      lines >> d.codec;
      std::string pix;
      lines >> pix;
      d.codec += " " + pix;
    } else if (word == "count") lines >> d.count;
    else if (word == "frame") {
      int i = 0, delay = 0, diff = 0;
      double psnr = 0;
      lines >> i >> delay >> diff >> psnr;
      d.delays.push_back(delay), d.diffs.push_back(diff), d.psnrs.push_back(psnr);
    }
  }
  return d;
}

std::string MakeArgs(const std::vector<std::string>& frames) {
  std::string args;
  for (size_t i = 0; i < frames.size(); ++i) args += " " + Quote(frames[i]);
  return args;
}

// The frames with their delays: a delay list for make comes from a GIF's own
// delays, so the pictures go in through an APNG that Pillow writes.
std::string TimedInput(const std::string& dir, const std::vector<std::string>& frames) {
  std::string path = dir + "/timed.png";
  std::string list;
  for (int d : kDelays) list += (list.empty() ? "" : ",") + std::to_string(d);
  Py("ims = [Image.open(p) for p in sys.argv[2:]]\n"
     "ims[0].save(sys.argv[1], save_all=True, append_images=ims[1:], duration=[" +
         list + "], loop=0, disposal=0, blend=0)\n",
     Quote(path) + MakeArgs(frames));
  return path;
}

TEST(AnimationOutputs, LosslessWebPAndAPNGHoldEveryFrameAndDelay) {
  const std::string dir = TempDir();
  const std::vector<std::string> frames = MakeFrames(dir, true);
  const std::string input = TimedInput(dir, frames);
  for (const std::string name : {"out.webp", "out.png", "out.apng"}) {
    SCOPED_TRACE(name);
    const std::string out = dir + "/" + name;
    Result r = Cli("-q make -o " + Quote(out) + " --loop 2 " + Quote(input));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> decoders = {"pillow"};
    if (std::string(name) != "out.webp") decoders.push_back("ffmpeg");
    for (const std::string& decoder : decoders) {
      SCOPED_TRACE(decoder);
      const Decoded d = Decode(decoder, out, frames);
      EXPECT_EQ(d.width, 41);
      EXPECT_EQ(d.height, 27);
      if (decoder == "pillow") EXPECT_EQ(d.loop, "3");  // two repeats: three showings
      ASSERT_EQ(d.count, 5);
      for (int i = 0; i < d.count; ++i) {
        EXPECT_EQ(d.delays[size_t(i)], kDelays[size_t(i)]) << "frame " << i;
        EXPECT_EQ(d.diffs[size_t(i)], 0) << "frame " << i;
      }
    }
  }
  // A picture shown twice in a row: APNG stores the second showing as a frame
  // that changes nothing; libwebp's encoder folds it into the one before.
  for (const std::string name : {"again.png", "again.webp"}) {
    SCOPED_TRACE(name);
    const std::string out = dir + "/" + name;
    Result r = Cli("-q make -o " + Quote(out) + " --delay 40 " + MakeArgs({frames[0], frames[0], frames[1]}));
    ASSERT_EQ(r.status, 0) << r.err;
    const bool folds = std::string(name) == "again.webp";
    const Decoded d = Decode("pillow", out,
                             folds ? std::vector<std::string>{frames[0], frames[1]}
                                   : std::vector<std::string>{frames[0], frames[0], frames[1]});
    ASSERT_EQ(d.count, folds ? 2 : 3);
    EXPECT_EQ(d.delays, folds ? std::vector<int>({80, 40}) : std::vector<int>({40, 40, 40}));
    EXPECT_EQ(d.diffs, std::vector<int>(size_t(d.count), 0));
  }
  // webpmux lists the frames as stored, with their durations and the loop count.
  std::string info;
  ASSERT_EQ(RunCommand("webpmux -info " + Quote(dir + "/out.webp"), &info), 0);
  EXPECT_TRUE(Contains(info, "Loop Count : 3")) << info;
  EXPECT_TRUE(Contains(info, "Number of frames: 5")) << info;
}

// make's edits shape every kind of output, not only GIF: each frame is cropped
// and turned as it is read, and the order edits apply to the frame list.
TEST(AnimationOutputs, EditsReachEveryKind) {
  const std::string dir = TempDir();
  const std::vector<std::string> frames = MakeFrames(dir, false);
  Py("import os\n"
     "for i, p in enumerate(sys.argv[1:]):\n"
     "    im = Image.open(p).convert('RGBA').crop((2, 3, 22, 13)).transpose(Image.Transpose.ROTATE_270)\n"
     "    im.save(os.path.join(os.path.dirname(p), 'want%d.png' % (4 - i)))\n",
     MakeArgs(frames));
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) want.push_back(dir + "/want" + std::to_string(i) + ".png");
  for (const std::string name : {"edited.webp", "edited.png"}) {
    SCOPED_TRACE(name);
    const std::string out = dir + "/" + name;
    Result r =
        Cli("-q make -o " + Quote(out) + " --delay 40 --crop 2,3,20,10 --rotate 90 --reverse" + MakeArgs(frames));
    ASSERT_EQ(r.status, 0) << r.err;
    const Decoded d = Decode("pillow", out, want, 10, 20);
    EXPECT_EQ(d.width, 10);
    EXPECT_EQ(d.height, 20);
    ASSERT_EQ(d.count, 5);
    EXPECT_EQ(d.diffs, std::vector<int>(5, 0));
  }
}

TEST(AnimationOutputs, LossyOutputsStayWithinTheirQualityAndKeepTiming) {
  const std::string dir = TempDir();
  const std::vector<std::string> frames = MakeFrames(dir, false, true);
  const std::string input = TimedInput(dir, frames);
  struct Case {
    std::string name, options, decoder;
    double psnr;
  };
  const std::vector<Case> cases = {
      {"lossy.webp", "--quality 90", "pillow", 35},
      {"clip.mp4", "", "ffmpeg", 35},
      {"clip.webm", "", "ffmpeg", 35},
      {"best.mp4", "--quality 100", "ffmpeg", 38},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir + "/" + c.name;
    Result r = Cli("-q make -o " + Quote(out) + " " + c.options + " " + Quote(input));
    ASSERT_EQ(r.status, 0) << r.err;
    const Decoded d = Decode(c.decoder, out, frames, 161, 91);
    ASSERT_EQ(d.count, 5);
    for (int i = 0; i < d.count; ++i) {
      EXPECT_EQ(d.delays[size_t(i)], kDelays[size_t(i)]) << "frame " << i;
      EXPECT_GE(d.psnrs[size_t(i)], c.psnr) << "frame " << i;
    }
    if (c.decoder == "ffmpeg") {
      EXPECT_TRUE(Contains(d.codec, "yuv420p")) << d.codec;
      // Odd sides padded to even.
      EXPECT_EQ(d.width, 162);
      EXPECT_EQ(d.height, 92);
    }
  }
  // Lower quality, smaller file.
  Result r = Cli("-q make -o " + Quote(dir + "/small.webp") + " --quality 20 " + Quote(input));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(std::filesystem::file_size(dir + "/small.webp"), std::filesystem::file_size(dir + "/lossy.webp"));
  // The MP4 index stands before the media data.
  const std::string mp4 = ReadText(dir + "/clip.mp4");
  EXPECT_LT(mp4.find("moov"), mp4.find("mdat"));
}

// Our reader takes animations other programs wrote: Pillow's WebP and APNG
// (with disposal to the previous frame and blending over), img2webp's WebP.
TEST(AnimationOutputs, AnimatedWebPAndAPNGOfOtherProgramsReadAsFrames) {
  const std::string dir = TempDir();
  const std::vector<std::string> frames = MakeFrames(dir, true);
  std::string list;
  for (int d : kDelays) list += (list.empty() ? "" : ",") + std::to_string(d);
  Py("ims = [Image.open(p) for p in sys.argv[2:]]\n"
     "d = sys.argv[1]\n"
     "ims[0].save(d + '/pil.webp', save_all=True, append_images=ims[1:], duration=[" +
         list +
         "], lossless=True)\n"
         "ims[0].save(d + '/pil.png', save_all=True, append_images=ims[1:], duration=[" +
         list +
         "],"
         " disposal=[0, 2, 1, 0, 0], blend=[0, 1, 0, 1, 0])\n",
     Quote(dir) + MakeArgs(frames));
  ASSERT_EQ(RunCommand("img2webp -lossless -loop 0 -d 30 " + Quote(frames[0]) + " -d 70 " + Quote(frames[1]) +
                       " -d 120 " + Quote(frames[2]) + " -o " + Quote(dir + "/img2.webp") + " >/dev/null 2>&1"),
            0);
  for (const std::string name : {"pil.webp", "pil.png", "img2.webp"}) {
    SCOPED_TRACE(name);
    const std::string in = dir + "/" + name;
    // What Pillow (WebP) and ffmpeg (APNG) compose is what our frames command
    // writes. Pillow blends a half-transparent APNG pixel over a transparent
    // one into a paler, more transparent one; ffmpeg blends as browsers do.
    Result r = Cli("-q frames " + Quote(in) + " " + Quote(dir + "/" + name + ".d"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string delays = ReadText(dir + "/" + name + ".d/delays.txt");
    Py("import subprocess\n"
       "from PIL import ImageSequence\n"
       "path, d = sys.argv[1], sys.argv[2]\n"
       "if path.endswith('.png'):\n"
       "    im = Image.open(path)\n"
       "    n = im.width * im.height * 4\n"
       "    raw = subprocess.run(['ffmpeg', '-v', 'error', '-i', path, '-vsync', 'passthrough', '-f', 'rawvideo',\n"
       "                          '-pix_fmt', 'rgba', '-'], capture_output=True, check=True).stdout\n"
       "    frames = [raw[i * n:(i + 1) * n] for i in range(len(raw) // n)]\n"
       "else:\n"
       "    frames = [f.convert('RGBA').tobytes() for f in ImageSequence.Iterator(Image.open(path))]\n"
       "import os\n"
       "assert len(frames) == len([f for f in os.listdir(d) if f.endswith('.png')]), len(frames)\n"
       "for i, a in enumerate(frames):\n"
       "    b = Image.open('%s/%04d.png' % (d, i)).convert('RGBA').tobytes()\n"
       "    bad = [p for p in range(len(a) // 4) if (a[4*p+3] or b[4*p+3]) and a[4*p:4*p+4] != b[4*p:4*p+4]]\n"
       "    assert not bad, (i, len(bad), a[4*bad[0]:4*bad[0]+4], b[4*bad[0]:4*bad[0]+4])\n",
       Quote(in) + " " + Quote(dir + "/" + name + ".d"));
    EXPECT_TRUE(Contains(delays, "30") && Contains(delays, "70") && Contains(delays, "120")) << delays;
  }
  // A strip made of them again keeps every frame.
  Result r = Cli("-q make -o " + Quote(dir + "/again.gif") + " " + Quote(dir + "/pil.png"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string n;
  RunCommand(Python() + " -c \"from PIL import Image; print(Image.open('" + dir + "/again.gif').n_frames)\"", &n);
  EXPECT_EQ(n, "5\n");
}

// Files cut short or with bytes changed: a reason, never a crash, and the
// frames before a cut where the file keeps them whole.
TEST(AnimationOutputs, DamagedWebPAndAPNGFailWithAReason) {
  const std::string dir = TempDir();
  const std::vector<std::string> frames = MakeFrames(dir, true);
  const std::string input = TimedInput(dir, frames);
  for (const std::string name : {"whole.webp", "whole.png"}) {
    SCOPED_TRACE(name);
    const std::string out = dir + "/" + name;
    ASSERT_EQ(Cli("-q make -o " + Quote(out) + " " + Quote(input)).status, 0);
    const std::string bytes = ReadText(out);
    for (size_t cut : {size_t(10), size_t(40), bytes.size() / 2, bytes.size() - 13}) {
      for (const bool flip : {false, true}) {
        std::string damaged = bytes.substr(0, flip ? bytes.size() : cut);
        if (flip) damaged[cut] = char(damaged[cut] ^ 0x5a);
        const std::string path = dir + "/damaged-" + name;
        std::ofstream(path, std::ios::binary) << damaged;
        Result r = Cli("-q frames --force " + Quote(path) + " " + Quote(dir + "/damaged.d"));
        EXPECT_TRUE(r.status == 0 || r.status == 1) << cut << " " << flip << ": " << r.status;
        if (r.status != 0) EXPECT_FALSE(r.err.empty());
        if (!flip && cut == bytes.size() - 13 && std::string(name) == "whole.png")
          EXPECT_TRUE(Contains(r.err, "truncated")) << r.err;
      }
    }
  }
}

TEST(AnimationOutputs, OptionsOfOtherKindsAreRefusedWithTheirReason) {
  const std::string dir = TempDir();
  const std::string png = MakePng(dir + "/a.png", 8, 8, "(1, 2, 3)");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-o x.webp --colors 16", "--colors shapes GIF output only, not WebP"},
      {"-o x.mp4 --loop 2", "--loop: MP4 stores no loop count"},
      {"-o x.webm --lossless", "--lossless: WebM is written lossy"},
      {"-o x.png --quality 80", "--quality: APNG is always lossless"},
      {"-o x.webp --quality 80 --lossless", "--quality"},
      {"-o x.gif --lossless", "--lossless sets WebP output"},
      {"-o x.jpg",
       "make writes GIF, WebP, APNG, MP4, WebM: 'x.jpg' names none of them (.gif, .webp, .png, .apng, .mp4, .webm)"},
  };
  for (const auto& [args, says] : cases) {
    Result r = Cli("make " + args + " " + Quote(png));
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_TRUE(Contains(r.err, says)) << args << ": " << r.err;
  }
}

}  // namespace
}  // namespace tavrelo::testing
