// SPDX-License-Identifier: GPL-3.0-or-later
// The engine shared by the main window and the command-line tool: expanding files
// into tagged frames and the creation run over them.
#include <algorithm>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_helpers.h"
#include "image/ie_types.h"
#include "io/image_holder.h"
#include "io/image_io.h"
#include "mview/creation_run.h"
#include "mview/frame_list.h"
#include "mview/thumb_grid.h"
#include "mview/multi_image_io.h"
#include "support/test_support.h"

namespace tavrelo::testing {
namespace {

namespace fs = std::filesystem;

// Durations (ms) of every frame of a GIF, as Pillow reads them, and the loop count.
std::string Durations(const std::string& gif) {
  return Py(
      "im = Image.open(sys.argv[1])\nd = []\n"
      "for i in range(im.n_frames):\n    im.seek(i); d.append(im.info.get('duration'))\n"
      "print(d, im.info.get('loop'))\n",
      Quote(gif));
}

TEST(SourceTags, SplitAtTheFirstStar) {
  EXPECT_EQ(MakeSourceTag("/a/b.gif", 3), "/a/b.gif*3");
  EXPECT_EQ(SourceTagPath("/a/b.gif*3"), "/a/b.gif");
  EXPECT_EQ(SourceTagPath("no star"), "");
  EXPECT_EQ(SourceTagFrame("/a/b.gif*12"), 12);
}

TEST(SourceTags, BadTailsRaise) {
  for (const char* tag : {"x*", "x*2*3", "x*abc", "nostar", "x*9999999999"})
    EXPECT_THROW(SourceTagFrame(tag), IEError) << tag;
}

// Two GIFs, a PNG and a second add of the PNG go into one strip, so the test can check the order,
// the tags and the delays, and whether adding stops playback.
TEST(FrameList, FilesAppendInOrderWithTagsAndTheirOwnGifDelays) {
  const std::string dir = TempDir();
  const std::string png = MakePng(dir + "/one.png", 20, 10, "(1, 2, 3)");
  const std::string gif = MakeAnimation(dir);
  const std::string gif2 = dir + "/two.gif";
  // two.gif has two 8 x 8 frames of 30 and 770 ms with loop 0, so its delays in the strip can only
  // have come from this file.
  Py("a = Image.new('RGB', (8, 8), (9, 9, 9)); b = Image.new('RGB', (8, 8), (90, 9, 9))\n"
     "a.save(sys.argv[1], save_all=True, append_images=[b], duration=[30, 770], loop=0)\n",
     Quote(gif2));

  TThumbGrid list;
  TMultiImageIO multiIO(&list);
  int selectCalls = 0;
  // Counts selection callbacks so the test can confirm that adding files does select frames.
  list.OnImageSelect = [&](TThumbGrid&, int) { ++selectCalls; };
  // MakeAnimation yields three frames, and the first add to an empty strip leaves nothing
  // selected.
  EXPECT_EQ(AddFileFrames(multiIO, gif), 3);
  EXPECT_EQ(list.SelectedIndex(), -1);
  EXPECT_EQ(AddFileFrames(multiIO, png), 1);
  EXPECT_EQ(list.SelectedIndex(), 2);  // the former last frame, moved back in front
  std::vector<int> tagged;
  // The callback receives the 0-based index of each new frame: three GIF frames and one PNG frame
  // come before, so two.gif's frames land at 4 and 5.
  EXPECT_EQ(AddFileFrames(multiIO, gif2, [&](int k) { tagged.push_back(k); }), 2);
  EXPECT_EQ(tagged, (std::vector<int>{4, 5}));
  EXPECT_GE(selectCalls, 2);

  // A GIF frame's delay text is its own stored delay, even 0 for the middle frame, while the PNG
  // has none and keeps an empty text.
  const std::vector<TFrameEntry> frames = CollectFrames(multiIO);
  const std::vector<std::pair<std::string, std::string>> want = {{gif + "*1", "100"}, {gif + "*2", "0"},
                                                                 {gif + "*3", "250"}, {png + "*1", ""},
                                                                 {gif2 + "*1", "30"}, {gif2 + "*2", "770"}};
  ASSERT_EQ(frames.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(frames[i].SourceTag, want[i].first) << i;
    EXPECT_EQ(frames[i].DelayText, want[i].second) << i;
  }
  // Index 3 is the PNG frame, the one without a delay, and its caption is checked for white text
  // on black.
  EXPECT_EQ(list.BottomCaptionOf(3)->Background, clBlack);
  EXPECT_EQ(list.BottomCaptionOf(3)->Font.Color, clWhite);

  // Adding while the strip plays still appends behind the last frame.
  list.SetAnimating(true);
  ASSERT_TRUE(list.Animating());
  EXPECT_EQ(AddFileFrames(multiIO, png), 1);
  // Adding a file ends playback of the strip.
  EXPECT_FALSE(list.Animating());
  // The new frame gets index 6, after the six frames already there, and its caption is its tag.
  EXPECT_EQ(list.BottomCaptionOf(6)->Text(), png + "*1");
  EXPECT_EQ(list.BottomCaptionOf(5)->Text(), gif2 + "*2");
}

// Each test gets a fresh temp folder holding a 16 x 12 PNG and the three-frame animation, with
// output set to that folder.
class CreationRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = TempDir();
    png = MakePng(dir + "/p.png", 16, 12, "(200, 100, 50)");
    gif = MakeAnimation(dir);
    options.OutputFolder = dir;
    options.OutputName = "out";
  }
  // Tests compare the result's OutputFile to this path, so the run adds the ".GIF" extension to
  // OutputName.
  std::string Out() const { return dir + "/out.GIF"; }
  std::string dir, png, gif;
  TCreationOptions options;
  // One run object serves several Run calls within a test, which lets the tests check what does or
  // does not carry over between runs.
  TCreationRun run;
};

TEST_F(CreationRunTest, DelaysFillEmptyTextsAndCommentsKeepTheirEmptyLines) {
  // The three delay texts cover a plain value, one that is not a whole number of hundredths, and
  // an empty one.
  std::vector<TFrameEntry> frames = {{png + "*1", "100"}, {png + "*1", "55"}, {png + "*1", ""}};
  options.DelayBoxMs = 50;
  options.CommentLines = {"one", "", "three"};
  std::vector<std::pair<int, int>> progress;
  run.OnFrameDone = [&](int done, int count) { progress.emplace_back(done, count); };
  // Output durations: 100 ms is 10 hundredths, 55 ms is cut to 5 hundredths and read back as 50,
  // and the empty text takes DelayBoxMs of 50.
  TCreationResult r = run.Run(frames, options);
  EXPECT_EQ(r.Status, TCreationStatus::Done);
  EXPECT_TRUE(r.FrameErrors.empty());
  EXPECT_EQ(r.Written, 3);
  EXPECT_EQ(r.OutputFile, Out());
  // The filled-in delay is written back into the caller's frame list, not only into the file.
  EXPECT_EQ(frames[2].DelayText, "50");
  // An empty comment line is stored back as a single space.
  EXPECT_EQ(options.CommentLines, (std::vector<std::string>{"one", " ", "three"}));
  // OnFrameDone fires once per frame with the running count and the total.
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
  // 10, 5 and 5 hundredths of a second.
  EXPECT_EQ(Durations(Out()), "[100, 50, 50] 0\n");
}

TEST_F(CreationRunTest, ReadsTheTaggedFrameOfAGif) {
  // The frames are given out of order: tag *3 then *1.
  std::vector<TFrameEntry> frames = {{gif + "*3", ""}, {gif + "*1", ""}};
  ASSERT_EQ(run.Run(frames, options).Status, TCreationStatus::Done);
  for (int i = 0; i < 2; ++i) {
    RgbaImage got, want;
    ASSERT_TRUE(PillowDecode(Out(), got, i));
    // Tags count from 1 and Pillow indices from 0, so output frame 0 must equal source frame 2 and
    // output frame 1 must equal source frame 0.
    ASSERT_TRUE(PillowDecode(gif, want, i == 0 ? 2 : 0));
    EXPECT_EQ(got.rgba, want.rgba) << i;
  }
}

// The logical screen of a GIF, then for each frame on its own (split off by
// gifsicle, read by Pillow) its number of fully transparent pixels and its opaque
// colours.
std::string FrameFacts(const std::string& gif) {
  // gifsicle writes each frame as its own file, named with this prefix plus a dot suffix, and the
  // sorted glob keeps them in frame order.
  const std::string parts = TempDir() + "/part";
  EXPECT_EQ(RunCommand("gifsicle --explode -o " + Quote(parts) + " " + Quote(gif) + " 2>/dev/null"), 0);
  return Py(
      "import glob\nprint(Image.open(sys.argv[1]).size)\n"
      "for name in sorted(glob.glob(sys.argv[2] + '.*')):\n"
      "    d = list(Image.open(name).convert('RGBA').getdata())\n"
      "    print(sum(1 for p in d if p[3] == 0), sorted(set(p[:3] for p in d if p[3] == 255)))\n",
      Quote(gif) + " " + Quote(parts));
}

// A 100 x 80 frame followed by a 40 x 30 one, then a run with only 40 x 30 frames.
TEST_F(CreationRunTest, TheScreenHoldsEveryFrameAndIsSetAfreshEachRun) {
  if (!HaveProgram("gifsicle")) GTEST_SKIP() << "gifsicle missing";
  const std::string big = MakePng(dir + "/big.png", 100, 80, "(10, 200, 10)");
  const std::string small = MakePng(dir + "/small.png", 40, 30, "(200, 10, 10)");
  std::vector<TFrameEntry> frames = {{big + "*1", ""}, {small + "*1", ""}};
  ASSERT_EQ(run.Run(frames, options).Status, TCreationStatus::Done);
  // All of the first frame is on the screen.
  EXPECT_EQ(FrameFacts(Out()).rfind("(100, 80)\n0 [(10, 200, 10)]\n", 0), 0u);
  std::vector<TFrameEntry> smallOnes = {{small + "*1", ""}, {small + "*1", ""}};
  ASSERT_EQ(run.Run(smallOnes, options).Status, TCreationStatus::Done);
  // The second run's screen is 40 x 30, so the 100 x 80 screen of the earlier run was not kept.
  EXPECT_EQ(FrameFacts(Out()), "(40, 30)\n0 [(200, 10, 10)]\n0 [(200, 10, 10)]\n");
}

TEST_F(CreationRunTest, TransparencyIsEachFramesOwn) {
  if (!HaveProgram("gifsicle")) GTEST_SKIP() << "gifsicle missing";
  // hole.png: red with a transparent 2 x 2 corner. dark.bmp: black with a white
  // column, no alpha. flag.gif: its transparent index 0 is black but unused, index 1
  // (black as well) is what its pixels show. partial.png: alpha 255, 153, 127 and 0.
  Py("im = Image.new('RGBA', (10, 10), (255, 0, 0, 255))\n"
     "for p in [(0, 0), (1, 0), (0, 1), (1, 1)]: im.putpixel(p, (0, 0, 0, 0))\n"
     "im.save(sys.argv[1] + '/hole.png')\n"
     "im = Image.new('RGB', (10, 10), (0, 0, 0))\n"
     "for y in range(10): im.putpixel((3, y), (255, 255, 255))\n"
     "im.save(sys.argv[1] + '/dark.bmp')\n"
     "im = Image.new('P', (10, 10), 1); im.putpalette([0, 0, 0, 0, 0, 0, 255, 255, 255])\n"
     "for x in range(10): im.putpixel((x, 5), 2)\n"
     "im.save(sys.argv[1] + '/flag.gif', transparency=0, optimize=False)\n"
     "im = Image.new('RGBA', (10, 10), (0, 0, 255, 255))\n"
     "for x in range(10): im.putpixel((x, 1), (0, 0, 255, 153)); im.putpixel((x, 2), (0, 0, 255, 127))\n"
     "for x in range(10): im.putpixel((x, 3), (0, 0, 255, 0))\n"
     "im.save(sys.argv[1] + '/partial.png')\n",
     Quote(dir));
  // Builds the entry for the first image of a file in the temp folder.
  auto tag = [&](const char* name) { return TFrameEntry{dir + "/" + name + "*1", ""}; };
  std::vector<TFrameEntry> frames = {tag("hole.png"), tag("dark.bmp"), tag("flag.gif"), tag("partial.png"),
                                     tag("dark.bmp")};
  ASSERT_EQ(run.Run(frames, options).Status, TCreationStatus::Done);
  // hole.png keeps its 4 transparent corner pixels. flag.gif shows no transparency because its
  // pixels never use index 0. partial.png has 20 transparent pixels, rows 2 and 3 at alpha 127 and
  // 0, 10 each, while alpha 153 stays opaque. The closing dark.bmp shows 0, so partial.png's
  // transparency does not reach it.
  EXPECT_EQ(FrameFacts(Out()),
            "(10, 10)\n"
            "4 [(255, 0, 0)]\n"
            "0 [(0, 0, 0), (255, 255, 255)]\n"
            "0 [(0, 0, 0), (255, 255, 255)]\n"
            "20 [(0, 0, 255)]\n"
            "0 [(0, 0, 0), (255, 255, 255)]\n");
  // Nor does a transparent frame of one run reach the next run's first frame.
  std::vector<TFrameEntry> again = {tag("dark.bmp"), tag("dark.bmp")};
  // A second run of opaque frames only, following a run that ended on opaque dark.bmp.
  ASSERT_EQ(run.Run(again, options).Status, TCreationStatus::Done);
  EXPECT_EQ(FrameFacts(Out()), "(10, 10)\n0 [(0, 0, 0), (255, 255, 255)]\n0 [(0, 0, 0), (255, 255, 255)]\n");
}

TEST_F(CreationRunTest, TwoColourPicturesKeepTheirOwnColours) {
  // The same red and blue picture as a 1-bit palette PNG, a GIF with a two-entry
  // table (ImageMagick writes one) and a 1-bit BMP with a colour palette.
  if (!HaveProgram("convert")) GTEST_SKIP() << "ImageMagick missing";
  // A 9 x 3 palette image in red and blue, with every other pixel of the middle row set to blue.
  Py("im = Image.new('P', (9, 3), 0); im.putpalette([200, 30, 30, 20, 40, 160])\n"
     "for x in range(0, 9, 2): im.putpixel((x, 1), 1)\n"
     "im.save(sys.argv[1] + '/two.png', bits=1)\n",
     Quote(dir));
  ASSERT_EQ(RunCommand("convert " + Quote(dir + "/two.png") + " " + Quote(dir + "/two.gif")), 0);
  // BMP3 with -type palette gives a 1-bit paletted BMP of the same picture.
  ASSERT_EQ(RunCommand("convert " + Quote(dir + "/two.png") + " -type palette " + Quote("BMP3:" + dir + "/two.bmp")),
            0);
  std::vector<TFrameEntry> frames;
  for (const char* name : {"two.png", "two.gif", "two.bmp"}) frames.push_back({dir + "/" + name + "*1", ""});
  ASSERT_EQ(run.Run(frames, options).Status, TCreationStatus::Done);
  RgbaImage want;
  // Every output frame must match the PNG's pixels exactly, whichever of the three formats it came
  // from.
  ASSERT_TRUE(PillowDecode(dir + "/two.png", want));
  for (int i = 0; i < 3; ++i) {
    RgbaImage got;
    ASSERT_TRUE(PillowDecode(Out(), got, i));
    EXPECT_EQ(got.rgba, want.rgba) << frames[size_t(i)].SourceTag;
  }
}

TEST_F(CreationRunTest, FramePositionInterlaceAndVersionOfASourceDoNotCarryOver) {
  if (!HaveProgram("gifsicle")) GTEST_SKIP() << "gifsicle missing";
  const std::string red = dir + "/red.gif";
  // A plain 20 x 20 red GIF.
  Py("Image.new('RGB', (20, 20), (200, 10, 10)).save(sys.argv[1])\n", Quote(red));
  const std::string placed = dir + "/placed.gif";
  // gifsicle sets that frame at offset 10,10 on a 50 x 50 screen and interlaces it.
  ASSERT_EQ(
      RunCommand("gifsicle --logical-screen 50x50 --position 10,10 --interlace " + Quote(red) + " > " + Quote(placed)),
      0);
  std::string info;
  std::vector<TFrameEntry> frames = {{placed + "*1", ""}};
  ASSERT_EQ(run.Run(frames, options).Status, TCreationStatus::Done);
  ASSERT_EQ(RunCommand("gifsicle --info " + Quote(Out()), &info), 0);
  // The screen shrinks to the frame's own 20 x 20.
  EXPECT_NE(info.find("logical screen 20x20"), std::string::npos) << info;
  // The line ends straight after the size, so the output frame is listed with no offset and no
  // interlace.
  EXPECT_NE(info.find("+ image #0 20x20\n"), std::string::npos) << info;
  // The output starts with the GIF89a signature.
  EXPECT_EQ(ReadText(Out()).substr(0, 6), "GIF89a");
  // Nor into the next run, first frame or inserted.
  std::vector<TFrameEntry> next = {{png + "*1", ""}, {placed + "*1", ""}};
  ASSERT_EQ(run.Run(next, options).Status, TCreationStatus::Done);
  ASSERT_EQ(RunCommand("gifsicle --info " + Quote(Out()), &info), 0);
  // Frames of different sizes go on the canvas of the largest, at the top left.
  EXPECT_NE(info.find("+ image #0 20x20 transparent"), std::string::npos) << info;
  EXPECT_NE(info.find("+ image #1 20x20 transparent"), std::string::npos) << info;
  EXPECT_NE(info.find("logical screen 20x20"), std::string::npos) << info;
}

TEST_F(CreationRunTest, OneBitHoldsForEveryFrame) {
  if (!HaveProgram("gifsicle")) GTEST_SKIP() << "gifsicle missing";
  const std::string ramp = dir + "/ramp.png";
  // Each column of the 64 x 4 ramp has a distinct colour, 64 in all, so a 1-bit limit has to cut
  // it down.
  Py("im = Image.new('RGB', (64, 4))\n"
     "for x in range(64):\n    for y in range(4): im.putpixel((x, y), (x * 4, 255 - x * 4, x))\n"
     "im.save(sys.argv[1])\n",
     Quote(ramp));
  options.AutoBits = false;
  options.BitsPerSample = 1;
  options.SamplesPerPixel = 1;
  // Three copies of the same ramp frame.
  std::vector<TFrameEntry> frames(3, TFrameEntry{ramp + "*1", ""});
  ASSERT_EQ(run.Run(frames, options).Status, TCreationStatus::Done);
  std::string info;
  ASSERT_EQ(RunCommand("gifsicle --info " + Quote(Out()), &info), 0);
  // The first frame uses a two-entry global table.
  EXPECT_NE(info.find("global color table [2]"), std::string::npos) << info;
  size_t tables = 0;
  // The search restarts one past each match, so it counts every local two-entry table. Two tables
  // for three frames means the other two frames each carry their own.
  for (size_t at = info.find("local color table [2]"); at != std::string::npos;
       at = info.find("local color table [2]", at + 1))
    ++tables;
  EXPECT_EQ(tables, 2u) << info;
}

TEST_F(CreationRunTest, AFailedFirstFrameNeverLeavesTheRunInsertingIntoTheOldFile) {
  std::vector<TFrameEntry> frames = {{png + "*1", "70"}, {png + "*1", "70"}};
  // This run leaves a two-frame file of 70 ms frames at Out().
  ASSERT_EQ(run.Run(frames, options).Status, TCreationStatus::Done);
  const std::string bad = dir + "/bad.png";
  // The file starts with a PNG signature but holds no picture.
  std::ofstream(bad) << "\x89PNG\r\n\x1a\n not a picture";
  // The first readable frame starts a fresh file.
  std::vector<TFrameEntry> next = {{bad + "*1", ""}, {png + "*1", "30"}};
  TCreationResult r = run.Run(next, options);
  EXPECT_EQ(r.Status, TCreationStatus::Done);
  ASSERT_EQ(r.FrameErrors.size(), 1u);
  EXPECT_NE(r.FrameErrors[0].find("frame 1: " + bad + ": cannot be read"), std::string::npos) << r.FrameErrors[0];
  // The output holds only the 30 ms frame and no loop value, so the old two-frame file was
  // replaced, not added to.
  EXPECT_EQ(Durations(Out()), "[30] None\n");
  // With nothing readable the old file stays as it was.
  const std::string before = ReadText(Out());
  std::vector<TFrameEntry> none = {{bad + "*1", ""}, {bad + "*1", ""}};
  EXPECT_EQ(run.Run(none, options).FrameErrors.size(), 2u);
  // With two unreadable frames both are reported, and the file keeps the bytes of the earlier run.
  EXPECT_EQ(ReadText(Out()), before);
}

TEST_F(CreationRunTest, BreakLeavesAValidGifOfTheFramesSoFar) {
  std::vector<TFrameEntry> frames(4, TFrameEntry{png + "*1", "40"});
  int asked = 0;
  // The break callback answers true on its second call only.
  run.BreakRequested = [&] { return ++asked == 2; };
  TCreationResult r = run.Run(frames, options);
  EXPECT_EQ(r.Status, TCreationStatus::Broken);
  EXPECT_EQ(r.Written, 2);
  // The output is a complete file of two 40 ms frames, with the loop value that two frames bring.
  EXPECT_EQ(Durations(Out()), "[40, 40] 0\n");
}

TEST_F(CreationRunTest, NothingHappensWithoutFolderNameOrFrames) {
  std::vector<TFrameEntry> frames = {{png + "*1", ""}};
  std::vector<TFrameEntry> none;
  TCreationOptions missing = options;
  // A folder that does not exist.
  missing.OutputFolder = dir + "/gone";
  EXPECT_EQ(run.Run(frames, missing).Status, TCreationStatus::FolderMissing);
  TCreationOptions noName = options;
  noName.OutputName.clear();
  EXPECT_EQ(run.Run(frames, noName).Status, TCreationStatus::NoName);
  EXPECT_EQ(run.Run(none, options).Status, TCreationStatus::NoFrames);
  // None of the three failures writes an output file or creates the missing folder.
  EXPECT_FALSE(fs::exists(Out()));
  EXPECT_FALSE(fs::exists(dir + "/gone"));
}

TEST_F(CreationRunTest, UnreadableFramesAreReportedAndTheRunGoesOn) {
  const std::string bad = dir + "/bad.png";
  std::ofstream(bad) << "not a picture at all";
  std::vector<TFrameEntry> frames = {{png + "*1", ""}, {bad + "*1", ""}, {png + "*1", ""}};
  TCreationResult r = run.Run(frames, options);
  // Written counts all three entries, though the file ends up with two frames.
  EXPECT_EQ(r.Written, 3);
  ASSERT_EQ(r.FrameErrors.size(), 1u);
  EXPECT_NE(r.FrameErrors[0].find("frame 2: " + bad), std::string::npos) << r.FrameErrors[0];

  // The unreadable frame is left out rather than written as whatever the holder kept.
  EXPECT_EQ(Durations(Out()), "[50, 50] 0\n");

  // A tag whose file has gone raises in the read: the run stops there, leaving the
  // one frame written (no second frame, so no looping extension either).
  std::vector<TFrameEntry> gone = {{png + "*1", ""}, {dir + "/gone.gif*1", ""}};
  // A tag pointing at a file that does not exist.
  r = run.Run(gone, options);
  EXPECT_EQ(r.Status, TCreationStatus::ReadError);
  EXPECT_NE(r.Error.find("gone.gif"), std::string::npos) << r.Error;
  // Pillow reports no loop for a one-frame file.
  EXPECT_EQ(Durations(Out()), "[50] None\n");
}

TEST_F(CreationRunTest, AutoKeepsOneBitSourcesAndFixedDepthLimitsColours) {
  const std::string bw = dir + "/bw.png";
  // A 1-bit image with one set pixel per column, walking down the four rows.
  Py("im = Image.new('1', (64, 4), 0)\nfor i in range(64): im.putpixel((i, i % 4), 1)\nim.save(sys.argv[1])\n",
     Quote(bw));
  const std::string ramp = dir + "/ramp.png";
  Py("im = Image.new('RGB', (64, 4))\n"
     "for x in range(64):\n    for y in range(4): im.putpixel((x, y), (x * 4, 255 - x * 4, x))\n"
     "im.save(sys.argv[1])\n",
     Quote(ramp));
  // Prints the number of distinct RGB colours in each output frame.
  const std::string colours =
      "im = Image.open(sys.argv[1])\nr = []\n"
      "for i in range(im.n_frames):\n"
      "    im.seek(i); r.append(len(im.convert('RGB').getcolors(1 << 16)))\nprint(r)\n";

  std::vector<TFrameEntry> frames = {{bw + "*1", ""}, {ramp + "*1", ""}};
  ASSERT_EQ(run.Run(frames, options).Status, TCreationStatus::Done);
  // With AutoBits on, the first I/O object's parameters show 1 bit per sample.
  EXPECT_EQ(run.ImageIO1().ParamRecord().BitsPerSample, 1);
  // The 1-bit image keeps its 2 colours, while the ramp keeps all 64.
  EXPECT_EQ(Py(colours, Quote(Out())), "[2, 64]\n");

  options.AutoBits = false;
  options.BitsPerSample = 4;
  options.SamplesPerPixel = 1;
  ASSERT_EQ(run.Run(frames, options).Status, TCreationStatus::Done);
  std::string counts = Py(colours, Quote(Out()));
  int a = 0, b = 0;
  // sscanf must fill both counts, or the output was not a two-entry list.
  ASSERT_EQ(std::sscanf(counts.c_str(), "[%d, %d]", &a, &b), 2) << counts;
  // Four bits allow at most 2^4 = 16 colours per frame.
  EXPECT_LE(a, 16);
  EXPECT_LE(b, 16);
  // The ramp still keeps more than two colours, so the fixed depth is not being treated as 1 bit.
  EXPECT_GT(b, 2);
}

TEST_F(CreationRunTest, ReadsTheTaggedImageOfAnIconFile) {
  const std::string ico = dir + "/two.ico";
  // Pillow writes the same picture into the icon at 16 x 16 and 32 x 32.
  Py("Image.new('RGB', (32, 32), (5, 90, 200)).save(sys.argv[1], sizes=[(16, 16), (32, 32)])\n", Quote(ico));
  // Add file(s) makes one frame of 100 ms per icon image, tagged in file order.
  TThumbGrid list;
  TMultiImageIO multiIO(&list);
  ASSERT_EQ(AddFileFrames(multiIO, ico), 2);
  EXPECT_EQ(list.DelayOf(0), 100);
  EXPECT_EQ(list.DelayOf(1), 100);
  EXPECT_EQ(list.BottomCaptionOf(1)->Text(), ico + "*2");
  TImageIO probe;
  // A bare TImageIO is used to learn what each icon image looks like on its own.
  ASSERT_EQ(probe.CountICOImages(ico), 2);
  int widths[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    // ICO_IconIndex counts from 0, while tags count from 1.
    probe.ParamRecord().ICO_IconIndex = i;
    probe.LoadFromFile(ico);
    ASSERT_FALSE(probe.AbortFlag);
    widths[i] = probe.TargetBitmap()->Width();
  }
  // The two widths must differ so that the checks below can tell which image was read.
  ASSERT_NE(widths[0], widths[1]);
  // The last frame read stays in the second holder: it must be icon image 2.
  std::vector<TFrameEntry> frames = {{ico + "*1", ""}, {ico + "*2", ""}};
  ASSERT_EQ(run.Run(frames, options).Status, TCreationStatus::Done);
  // The second holder keeps the last frame read, tag *2, which is icon index 1.
  EXPECT_EQ(run.ImageHolder2().IEBitmap()->Width(), widths[1]);
  // The first frame stands on the canvas of the largest image.
  EXPECT_EQ(run.ImageHolder1().IEBitmap()->Width(), std::max(widths[0], widths[1]));
}

}  // namespace
}  // namespace tavrelo::testing
