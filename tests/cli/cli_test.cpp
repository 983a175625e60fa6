// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the built tavrelo-cli as a user would and checks its files with Pillow.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/cli_helpers.h"
#include "support/test_support.h"

namespace tavrelo::testing {
namespace {

namespace fs = std::filesystem;

// Each malformed command line checked here exits with status 2 and names the fault on stderr,
// while --help and --version exit with 0.
TEST(CliUsage, ExitCodesAndMessages) {
  struct Case {
    std::string args;
    int status;
    std::string inErr;
  } cases[] = {
      {"", 2, "no command"},
      {"paint x.png", 2, "unknown command 'paint'"},
      {"make a.png", 2, "-o OUT.gif"},
      {"make -o out.gif", 2, "no input file"},
      {"make -o out.gif --bits 9 a.png", 2, "--bits"},
      {"make -o out.gif --samples 1 a.png", 2, "--samples is not taken"},
      {"make -o out.gif --delay ten a.png", 2, "--delay"},
      {"make -o out.gif --colour 3 a.png", 2, "unknown option '--colour'"},
      {"convert only-one.png", 2, "IN... OUT"},
      {"convert a.png b.png --frame -1", 2, "--frame"},
      {"frames a.gif", 2, "FILE OUTDIR"},
      {"info", 2, "no file"},
  };
  for (const Case& c : cases) {
    Result r = Cli(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    // Only a fragment of stderr is matched, so the wording around the quoted part can change
    // without breaking this test.
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << c.args << " -> " << r.err;
  }
  Result help = Cli("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: tavrelo-cli"), std::string::npos);
  EXPECT_EQ(Cli("--version").status, 0);
}

// Each case follows a readable picture with a failing one, so make has already taken in a frame
// when it fails, yet the earlier contents of the output file must survive.
TEST(CliMake, MissingAndBadFilesFailWithoutTouchingTheOutput) {
  const std::string dir = TempDir();
  const std::string out = dir + "/out.gif";
  // This known text is what ReadText must still return after every failed run.
  std::ofstream(out) << "keep me";
  const std::string good = MakePng(dir + "/good.png", 8, 8, "(1, 2, 3)");
  const std::string bad = dir + "/bad.png";
  // A real PNG signature followed by text is recognised as PNG, so the failure comes from decoding
  // ("corrupt image data") rather than from detecting the format.
  std::ofstream(bad) << "\x89PNG\r\n\x1a\n this is not a picture";
  const std::string badGif = dir + "/bad.gif";
  // The six-byte GIF89a signature plus one byte is too short to be a complete header, which gives
  // "bad header".
  std::ofstream(badGif) << "GIF89a\x10";

  struct Case {
    std::string file;
    std::string inErr;
  } cases[] = {
      {dir + "/missing.png", "No such file"},
      {bad, "corrupt image data"},
      {badGif, "bad header"},
      {dir, "Is a directory"},
  };
  for (const Case& c : cases) {
    Result r = Cli("make -q -o " + Quote(out) + " " + Quote(good) + " " + Quote(c.file));
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_NE(r.err.find(c.file), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
    EXPECT_EQ(ReadText(out), "keep me") << c.file;
  }
  // No leftovers of the temporary output.
  int files = 0;
  // Only top-level entries are counted, and only names starting with a dot; after the four
  // failures there must be none.
  for (auto& e : fs::directory_iterator(dir)) files += e.path().filename().string()[0] == '.';
  EXPECT_EQ(files, 0);

  // An output path whose parent folders do not exist fails with status 1 before anything is
  // written.
  Result r = Cli("make -q -o " + Quote(dir + "/no/such/folder/out.gif") + " " + Quote(good));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Directory not found!"), std::string::npos) << r.err;
}

TEST(CliMake, ExpandsGifFramesKeepingTheirDelays) {
  const std::string dir = TempDir();
  const std::string gif = MakeAnimation(dir);
  const std::string png = MakePng(dir + "/still.png", 48, 32, "(10, 20, 30)");
  const std::string out = dir + "/out.gif";
  // --delay 70 sets the time of the still frames only; the GIF's frames bring their own delays,
  // and the empty comment counts as the second of three comments.
  Result r = Cli("make -q -o " + Quote(out) + " --delay 70 --comment first --comment '' " + "--comment third " +
                 Quote(png) + " " + Quote(gif) + " " + Quote(png));
  ASSERT_EQ(r.status, 0) << r.err;
  // Frames: the still, the three GIF frames with their own delays, the still again.
  std::string info =
      Py("im = Image.open(sys.argv[1])\n"
         "d = []\n"
         "for i in range(im.n_frames):\n"
         "    im.seek(i); d.append(im.info.get('duration', -1))\n"
         "print(im.n_frames, d, im.info.get('loop'), im.size)\n",
         Quote(out));
  // Five frames: a still, three GIF frames and the still again; loop 0 and the 48 x 32 size come
  // from the output as Pillow reads it.
  EXPECT_EQ(info, "5 [70, 100, 0, 250, 70] 0 (48, 32)\n");
  // The comment goes with the first frame only.
  const std::string bytes = ReadText(out);
  const size_t first = bytes.find("first"), third = bytes.find("third");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  EXPECT_LT(first, third);
  // Searching again from just past the first hit makes sure "first" appears exactly once in the
  // file's bytes.
  EXPECT_EQ(bytes.find("first", first + 1), std::string::npos);

  // Few colours: every composed frame equals its source exactly.
  for (int i = 0; i < 5; ++i) {
    RgbaImage got, want;
    ASSERT_TRUE(PillowDecode(out, got, i));
    // Output frames 0 and 4 come from the still PNG, and frames 1 to 3 from GIF frames 0 to 2.
    if (i == 0 || i == 4) ASSERT_TRUE(PillowDecode(png, want, 0));
    else ASSERT_TRUE(PillowDecode(gif, want, i - 1));
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    EXPECT_EQ(got.rgba, want.rgba) << "frame " << i;
  }

  // Without a terminal there is no progress bar, only the closing line.
  Result plain = Cli("make -o " + Quote(out) + " " + Quote(png));
  // Without -q, make writes only the summary to stderr, because the test's pipe is not a terminal.
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, out + ": 1 frame\n");
}

TEST(CliMake, FixedDepthWritesThatManyColours) {
  const std::string dir = TempDir();
  const std::string src = dir + "/ramp.png";
  // Every one of the 64 columns gets its own colour, so --bits 1 has to reduce the picture to a
  // palette of two colours.
  Py("im = Image.new('RGB', (64, 16))\n"
     "for x in range(64):\n"
     "    for y in range(16): im.putpixel((x, y), (x * 4, 255 - x * 4, (x * 7) % 256))\n"
     "im.save(sys.argv[1])\n",
     Quote(src));
  const std::string out = dir + "/out.gif";
  ASSERT_EQ(Cli("make -q -o " + Quote(out) + " --bits 1 " + Quote(src)).status, 0);
  // getcolors(65536) lists the distinct colours, and 1 bit allows 2^1 = 2 of them.
  EXPECT_EQ(Py("im = Image.open(sys.argv[1]).convert('RGB'); print(len(im.getcolors(1 << 16)))\n", Quote(out)), "2\n");
}

TEST(CliFrames, MatchPillowComposition) {
  const std::string dir = TempDir();
  const std::string gif = MakeAnimation(dir);
  const std::string outDir = dir + "/frames";
  Result r = Cli("frames -q " + Quote(gif) + " " + Quote(outDir));
  ASSERT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < 3; ++i) {
    char name[16];
    // Frame names are zero-padded to four digits and counted from 0; for example, i = 2 gives
    // "/0002.png".
    std::snprintf(name, sizeof name, "/%04d.png", i);
    RgbaImage got, want;
    ASSERT_TRUE(PillowDecode(outDir + name, got, 0)) << name;
    ASSERT_TRUE(PillowDecode(gif, want, i));
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    EXPECT_EQ(got.rgba, want.rgba) << name;
    std::string mode = Py("print(Image.open(sys.argv[1]).mode)\n", Quote(outDir + name));
    // Composed frames may be saved with or without an alpha channel; only the pixels compared
    // above must match.
    EXPECT_TRUE(mode == "RGB\n" || mode == "RGBA\n") << mode;
  }
  // The animation has three frames, so no file may exist past 0002.png.
  EXPECT_FALSE(fs::exists(outDir + "/0003.png"));
  EXPECT_EQ(ReadText(outDir + "/delays.txt"), "100\n0\n250\n");
}

// Every page of a TIFF is a frame of 100 ms; info counts them and convert
// takes any one of them.
TEST(CliFrames, TiffPagesAreFrames) {
  const std::string dir = TempDir();
  const std::string src = CorpusDir() + "/pillow/hopper.tif";
  const std::string tif = dir + "/pages.tif";
  // ImageMagick writes three LZW pages: the original, its negative and a mirrored copy cut down to
  // 16 colours.
  ASSERT_EQ(RunCommand("convert " + Quote(src) + " \\( " + Quote(src) + " -negate \\) \\( " + Quote(src) +
                       " -flop -colors 16 \\) -compress lzw " + Quote(tif)),
            0);
  const std::string outDir = dir + "/frames";
  Result r = Cli("frames -q " + Quote(tif) + " " + Quote(outDir));
  ASSERT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < 3; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "/%04d.png", i);
    RgbaImage got, want;
    ASSERT_TRUE(PillowDecode(outDir + name, got, 0)) << name;
    ASSERT_TRUE(PillowDecode(tif, want, i));
    EXPECT_EQ(got.rgba, want.rgba) << name;
  }
  // TIFF pages carry no timing, so each one gets 100 ms.
  EXPECT_EQ(ReadText(outDir + "/delays.txt"), "100\n100\n100\n");
  r = Cli("info " + Quote(tif));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("3 frames"), std::string::npos) << r.out;
  // --frame counts from 0 and may come after the file names, so 2 picks the third page.
  r = Cli("convert " + Quote(tif) + " " + Quote(dir + "/p2.png") + " --frame 2");
  ASSERT_EQ(r.status, 0) << r.err;
  RgbaImage got, want;
  ASSERT_TRUE(PillowDecode(dir + "/p2.png", got, 0));
  ASSERT_TRUE(PillowDecode(tif, want, 2));
  EXPECT_EQ(got.rgba, want.rgba);
}

TEST(CliInfo, PreviewLines) {
  const std::string dir = TempDir();
  const std::string png = MakePng(dir + "/p.png", 640, 480, "(9, 99, 199)");
  const std::string gif = MakeAnimation(dir);
  const std::string bw = dir + "/bw.bmp";
  Py("Image.new('1', (640, 480), 1).save(sys.argv[1])\n", Quote(bw));
  Result r = Cli("info " + Quote(png) + " " + Quote(gif) + " " + Quote(bw));
  // The expected memory figures are bytes over 1024, with the fraction dropped. At 24 bits, 640 x
  // 480 x 3 = 921600 bytes gives 900 Kb. At one bit per pixel, 38400 bytes gives 37.5, shown as 37
  // Kb.
  ASSERT_EQ(r.status, 0) << r.err;
  // A one-bit image needs one bit per pixel in memory: 480 rows of 80 bytes.
  for (const char* want : {"640 x 480 pixel", "16777216 Colors (24 bit)", "Mem: 900 Kb", "48 x 32 pixel , 3 frames",
                           "Portable Network Graphics", "2 Colors (1 bit)", "Mem: 37 Kb", "bytes   Mem:"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << " in\n" << r.out;

  // A missing file makes the run exit with 1, yet the JSON array still holds the entry for the
  // file that could be read.
  Result j = Cli("info --json " + Quote(png) + " " + Quote(dir + "/none.png"));
  EXPECT_EQ(j.status, 1);
  EXPECT_NE(j.err.find("none.png"), std::string::npos);
  // The JSON is handed to Python's stdin through a heredoc, so any quotes inside the output need
  // no escaping.
  std::string parsed =
      Py("import json\nd = json.loads(sys.stdin.read())\n"
         "print(len(d), d[0]['width'], d[0]['height'], d[0]['frames'], d[0]['bits'])\n",
         "<<'EOF'\n" + j.out + "\nEOF");
  EXPECT_EQ(parsed, "1 640 480 1 24\n");
}

TEST(CliConvert, LosslessTargetsKeepEveryPixelAndFramesAreChosen) {
  const std::string dir = TempDir();
  const std::string src = MakeNoise(dir + "/src.png", 37, 23, 7);
  RgbaImage want;
  ASSERT_TRUE(PillowDecode(src, want, 0));
  // Both targets are lossless, so every RGBA byte must match what Pillow reads from the source.
  for (const char* ext : {".bmp", ".png"}) {
    const std::string out = dir + "/out" + ext;
    Result r = Cli("convert " + Quote(src) + " " + Quote(out));
    ASSERT_EQ(r.status, 0) << ext << ": " << r.err;
    RgbaImage got;
    ASSERT_TRUE(PillowDecode(out, got, 0)) << ext;
    EXPECT_EQ(got.rgba, want.rgba) << ext;
  }

  const std::string gif = MakeAnimation(dir);
  const std::string second = dir + "/second.png";
  ASSERT_EQ(Cli("convert " + Quote(gif) + " " + Quote(second) + " --frame 1").status, 0);
  RgbaImage got, frame1;
  ASSERT_TRUE(PillowDecode(second, got, 0));
  ASSERT_TRUE(PillowDecode(gif, frame1, 1));
  EXPECT_EQ(got.rgba, frame1.rgba);

  // --frame 3 is one past the last of frames 0 to 2, which makes it a read failure (status 1)
  // rather than a usage error.
  Result past = Cli("convert " + Quote(gif) + " " + Quote(dir + "/x.png") + " --frame 3");
  EXPECT_EQ(past.status, 1);
  EXPECT_NE(past.err.find("no image 3"), std::string::npos) << past.err;
  // An extension with no writer is a usage error (status 2), and it must not leave an empty file
  // behind.
  Result noWriter = Cli("convert " + Quote(src) + " " + Quote(dir + "/x.unknownext"));
  EXPECT_EQ(noWriter.status, 2);
  EXPECT_FALSE(fs::exists(dir + "/x.unknownext"));
}

// Same picture: equal transparency everywhere and equal colours where opaque.
void ExpectSamePicture(const RgbaImage& got, const RgbaImage& want, const std::string& label) {
  // Only the dimensions are asserted, so the pixel loop assumes that equal sizes give equal buffer
  // lengths.
  ASSERT_EQ(got.width, want.width) << label;
  ASSERT_EQ(got.height, want.height) << label;
  int wrong = 0;
  for (size_t i = 0; i < got.rgba.size(); i += 4) {
    // Colour counts only where the expected pixel is fully opaque; under any other alpha, only the
    // alpha itself has to agree.
    const bool opaque = want.rgba[i + 3] == 255;
    if (got.rgba[i + 3] != want.rgba[i + 3] || (opaque && !std::equal(&got.rgba[i], &got.rgba[i] + 3, &want.rgba[i])))
      ++wrong;
  }
  EXPECT_EQ(wrong, 0) << label;
}

TEST(CliConvert, FewColourPicturesKeepTheirColoursAndTransparency) {
  // A picture whose file holds a two-entry table or a 1-bit palette is no
  // black-and-white picture, and a later GIF frame shows the frames before it.
  if (!HaveProgram("convert")) GTEST_SKIP() << "ImageMagick missing";
  const std::string dir = TempDir();
  Py("im = Image.new('P', (9, 3), 0); im.putpalette([200, 30, 30, 20, 40, 160])\n"
     "for x in range(0, 9, 2): im.putpixel((x, 1), 1)\n"
     "im.save(sys.argv[1] + '/two.png', bits=1)\n"
     "im = Image.new('RGBA', (9, 3), (200, 30, 30, 255))\n"
     "for x in range(0, 9, 2): im.putpixel((x, 1), (0, 0, 0, 0))\n"
     "im.save(sys.argv[1] + '/hole.png')\n",
     Quote(dir));
  // ImageMagick turns the two-colour and the holed PNG into GIFs, so the reader meets these
  // palettes as another program wrote them.
  ASSERT_EQ(RunCommand("convert " + Quote(dir + "/two.png") + " " + Quote(dir + "/two.gif")), 0);
  ASSERT_EQ(RunCommand("convert " + Quote(dir + "/hole.png") + " " + Quote(dir + "/hole.gif")), 0);
  // The suite's reference PNG of frame 1 shows frame 0 beneath it, so a correct result must be
  // composed from both frames, not decoded alone.
  const std::string suite = CorpusDir() + "/gif-test-suite";
  struct Case {
    std::string in, args, want;
  } cases[] = {
      {dir + "/two.png", "", dir + "/two.png"},
      {dir + "/two.gif", "", dir + "/two.png"},
      {dir + "/hole.gif", "", dir + "/hole.png"},
      {suite + "/animated_loop.gif", "--frame 1", suite + "/frames/animated_loop-1.png"},
  };
  // Every input is written both as PNG and as GIF and compared with its reference, which tests
  // both the reader and the writer.
  for (const Case& c : cases) {
    for (const char* ext : {".png", ".gif"}) {
      const std::string out = dir + "/out" + ext;
      Result r = Cli("convert " + c.args + " " + Quote(c.in) + " " + Quote(out));
      ASSERT_EQ(r.status, 0) << c.in << ": " << r.err;
      RgbaImage got, want;
      ASSERT_TRUE(PillowDecode(out, got, 0));
      ASSERT_TRUE(PillowDecode(c.want, want, 0));
      ExpectSamePicture(got, want, c.in + " " + c.args + " -> " + ext);
    }
  }
}

// A lossless clip of flat colours, frame i in colour i (see ColourOf), at `rate`
// frames per second; `pts` (an ffmpeg expression) gives each frame its own time.
std::string ColourOf(int i) {
  // This must stay the same formula as the Python in MakeColourClip; for example, i = 3 gives "30,
  // 225, 111".
  return std::to_string((i * 10) % 256) + ", " + std::to_string(255 - (i * 10) % 256) + ", " +
         std::to_string((i * 37) % 256);
}

std::string MakeColourClip(const std::string& dir, const std::string& name, int frames, const std::string& rate,
                           const std::string& codec, const std::string& pts = "") {
  // The numbered PNGs go into a separate temporary directory, so ffmpeg's %04d pattern sees only
  // these frames.
  const std::string pictures = TempDir();
  Py("for i in range(int(sys.argv[2])):\n"
     "    Image.new('RGB', (32, 24), ((i * 10) % 256, 255 - (i * 10) % 256, (i * 37) % 256))"
     ".save('%s/c%04d.png' % (sys.argv[1], i))\n",
     Quote(pictures) + " " + std::to_string(frames));
  const std::string clip = dir + "/" + name;
  // With a pts expression, setpts sets each frame's time, and passthrough keeps ffmpeg from
  // dropping or duplicating frames to reach a constant rate.
  const std::string cmd = "ffmpeg -v error -y -framerate " + rate + " -i " + Quote(pictures + "/c%04d.png") +
                          (pts.empty() ? "" : " -vf " + Quote("setpts=" + pts) + " -fps_mode passthrough") + " " +
                          codec + " " + Quote(clip);
  // A failed encode is only recorded, and the clip path is still returned to the caller.
  EXPECT_EQ(RunCommand(cmd), 0) << cmd;
  return clip;
}

// Frames of a video picked by time range, rate and step: each GIF frame is the
// source frame that shows at its time, with the time until the next one.
TEST(CliMake, VideoFramesByTimeRangeRateAndStep) {
  const std::string dir = TempDir();
  const std::string pal = MakeColourClip(dir, "pal.avi", 20, "25", "-c:v rawvideo -pix_fmt bgr24");
  // setpts makes frame N start at 0.1 N seconds, plus 0.2 s from frame 3 on. The frames then start
  // at 0, 0.1, 0.2, 0.5 and 0.6 s, so frame 2 lasts 300 ms.
  const std::string vfr = MakeColourClip(dir, "vfr.mkv", 5, "10", "-c:v ffv1", "(N*0.1+gte(N\\,3)*0.2)/TB");
  std::vector<int> all(20);
  for (int i = 0; i < 20; ++i) all[size_t(i)] = i;
  struct Case {
    std::string clip, options;
    std::vector<int> indexes, delays;
  };
  // At 25 fps, frame k starts at 0.04 k s. Sampling every 0.1 s from 0.2 picks frames 5, 7 (from
  // 7.5), 10 and 12 (from 12.5), and stops before 0.6. Likewise, --every 5 gives 5 x 40 = 200 ms
  // per frame.
  const Case cases[] = {
      {pal, "", all, std::vector<int>(20, 40)},
      {pal, "--from 0.2 --to 0.6 --fps 10", {5, 7, 10, 12}, {100, 100, 100, 100}},
      {pal, "--every 5", {0, 5, 10, 15}, {200, 200, 200, 200}},
      {vfr, "", {0, 1, 2, 3, 4}, {100, 100, 300, 100, 100}},
  };
  const std::string out = dir + "/out.gif";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + " " + c.clip);
    Result r = Cli("make -q -o " + Quote(out) + " " + c.options + " " + Quote(c.clip));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want;
    for (size_t k = 0; k < c.indexes.size(); ++k)
      want += "(" + ColourOf(c.indexes[k]) + ") " + std::to_string(c.delays[k]) + "\n";
    // A pixel well inside the flat frame identifies the source frame by its colour, and the
    // duration is that frame's delay.
    EXPECT_EQ(Py("im = Image.open(sys.argv[1])\n"
                 "for i in range(im.n_frames):\n"
                 "    im.seek(i); print(im.convert('RGB').getpixel((5, 5)), im.info['duration'])\n",
                 Quote(out)),
              want);
  }

  // The frames command gives the strip's frames with the delays make writes: the
  // clip's time on a running total in hundredths.
  const std::string ntsc = MakeColourClip(dir, "ntsc.avi", 4, "30000/1001", "-c:v rawvideo -pix_fmt bgr24");
  Result r = Cli("frames -q " + Quote(ntsc) + " " + Quote(dir + "/frames"));
  ASSERT_EQ(r.status, 0) << r.err;
  // At 30000/1001 fps, frame k starts at 3.3367 k hundredths: 0, 3.34, 6.67, 10.01 and 13.35.
  // Rounded to 0, 3, 7, 10 and 13, their differences give delays of 30, 40, 30 and 30 ms.
  EXPECT_EQ(ReadText(dir + "/frames/delays.txt"), "30\n40\n30\n30\n");
  EXPECT_EQ(Py("print(Image.open(sys.argv[1]).getpixel((0, 0)))", Quote(dir + "/frames/0003.png")),
            "(" + ColourOf(3) + ")\n");
  ASSERT_EQ(Cli("frames -q " + Quote(vfr) + " " + Quote(dir + "/vfr")).status, 0);
  EXPECT_EQ(ReadText(dir + "/vfr/delays.txt"), "100\n100\n300\n100\n100\n");

  // A range without frames, options that contradict, a file without a video stream.
  const std::string audio = dir + "/audio.avi";
  // ffmpeg's sine source gives an AVI that holds only an audio stream.
  ASSERT_EQ(RunCommand("ffmpeg -v error -y -f lavfi -i sine=duration=0.2 -c:a pcm_s16le " + Quote(audio)), 0);
  struct Bad {
    std::string args;
    int status;
    std::string says;
  };
  // The pal clip is 20 frames at 25 fps, which is 0.8 s, so --from 5 selects nothing (status 1).
  // The contradictory options below are usage errors (status 2).
  const Bad bad[] = {
      {"--from 5 " + Quote(pal), 1, "no frame in the time range"},
      {"--from 2 --to 1 " + Quote(pal), 2, "--to must come after --from"},
      {"--fps 10 --every 2 " + Quote(pal), 2, "do not go together"},
      {"--fps 0 " + Quote(pal), 2, "--fps"},
      {Quote(audio), 1, "no video stream"},
  };
  for (const Bad& b : bad) {
    Result e = Cli("make -q -o " + Quote(dir + "/bad.gif") + " " + b.args);
    EXPECT_EQ(e.status, b.status) << b.args;
    EXPECT_NE(e.err.find(b.says), std::string::npos) << e.err;
    // No failure, whether a read error or a usage error, may leave an output file behind.
    EXPECT_FALSE(fs::exists(dir + "/bad.gif"));
  }
}

}  // namespace
}  // namespace tavrelo::testing
