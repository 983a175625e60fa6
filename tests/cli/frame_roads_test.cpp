// SPDX-License-Identifier: GPL-3.0-or-later
// Every road that reads the frames of a file (the strip, tavrelo-cli frames,
// convert --frame, info's count and the creation run) gives the same pictures and
// the same count, over every file of the public GIF test suite; the strip's
// pictures are the suite's expected frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_helpers.h"
#include "gif/gif_reader.h"
#include "image/bitmap.h"
#include "image/stream.h"
#include "mview/creation_run.h"
#include "mview/frame_list.h"
#include "mview/thumb_grid.h"
#include "mview/multi_image_io.h"
#include "support/test_support.h"

namespace tavrelo::testing {
namespace {

namespace fs = std::filesystem;

std::string Cli() { return Quote(std::string(TAVRELO_BINARY_DIR) + "/tavrelo-cli"); }

RgbaImage FromBitmap(TIEBitmap& bmp) {
  RgbaImage im;
  im.width = bmp.Width();
  im.height = bmp.Height();
  for (int y = 0; y < im.height; ++y)
    for (int x = 0; x < im.width; ++x) {
      const TIEColorTriple c = bmp.PixelColor(x, y);
      im.rgba.insert(im.rgba.end(), {c.r, c.g, c.b, uint8_t(bmp.HasAlphaPlane() ? bmp.AlphaAt(x, y) : 255)});
    }
  return im;
}

// Pictures decoded by Pillow in one process, in the order of `paths` (empty
// pictures for files it cannot open).
std::vector<RgbaImage> PillowBatch(const std::vector<std::string>& paths) {
  const std::string list = TempDir() + "/list.txt";
  {
    std::ofstream f(list);
    for (const std::string& p : paths) f << p << "\n";
  }
  const std::string out =
      Py("for p in open(sys.argv[1]).read().split('\\n'):\n"
         "    if not p: continue\n"
         "    try:\n"
         "        im = Image.open(p).convert('RGBA')\n"
         "        print(im.width, im.height, im.tobytes().hex())\n"
         "    except Exception:\n"
         "        print(0, 0, '-')\n",
         Quote(list));
  std::vector<RgbaImage> images;
  std::istringstream lines(out);
  std::string hex;
  RgbaImage im;
  while (lines >> im.width >> im.height >> hex) {
    im.rgba.clear();
    for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2)
      im.rgba.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    images.push_back(im);
  }
  return images;
}

// Pixels that differ: transparency, and the colour where opaque (-1: other size).
int Differences(const RgbaImage& a, const RgbaImage& b) {
  if (a.width != b.width || a.height != b.height || a.rgba.size() != b.rgba.size()) return -1;
  int bad = 0;
  for (size_t i = 0; i < a.rgba.size(); i += 4) {
    const bool opaqueA = a.rgba[i + 3] != 0, opaqueB = b.rgba[i + 3] != 0;
    bad += opaqueA != opaqueB ||
           (opaqueA && (a.rgba[i] != b.rgba[i] || a.rgba[i + 1] != b.rgba[i + 1] || a.rgba[i + 2] != b.rgba[i + 2]));
  }
  return bad;
}

// Frames of a GIF the creation run wrote, each as stored (the run writes whole
// composed pictures at the top left, so a stored frame is the picture it read).
std::vector<RgbaImage> StoredFrames(const std::string& gif) {
  TIEFileStream s(gif, TFileMode::Read);
  TGIFReader reader(s);
  std::atomic<bool> aborted = false;
  TProgressRec pr;
  pr.Aborting = &aborted;
  std::vector<RgbaImage> frames;
  if (!reader.Open(pr)) return frames;
  for (int i = 0; i < reader.Count(); ++i) {
    TIEBitmap bmp;
    TIEMask mask;
    TIOParamsVals params;
    if (!reader.ReadFrame(i, bmp, &mask, false, params, pr)) break;
    mask.CopyToAlpha(bmp);
    frames.push_back(FromBitmap(bmp));
  }
  return frames;
}

TEST(FrameRoads, EveryRoadGivesTheSameFramesOfEverySuiteFile) {
  const std::string suite = CorpusDir() + "/gif-test-suite";
  std::vector<std::string> gifs;
  for (auto& e : fs::directory_iterator(suite))
    if (e.path().extension() == ".gif") gifs.push_back(e.path().string());
  std::sort(gifs.begin(), gifs.end());
  ASSERT_GE(gifs.size(), 10u);

  for (const std::string& gif : gifs) {
    SCOPED_TRACE(gif);
    const std::string dir = TempDir() + "/" + fs::path(gif).stem().string();
    fs::create_directories(dir);

    // The strip.
    TThumbGrid list;
    TMultiImageIO multiIO(&list);
    const int n = AddFileFrames(multiIO, gif);
    ASSERT_GT(n, 0);
    ASSERT_FALSE(multiIO.AbortRequested);
    std::vector<RgbaImage> strip;
    for (int i = 0; i < n; ++i) {
      TIEBitmap bmp;
      ASSERT_TRUE(list.CopyImage(i, bmp));
      strip.push_back(FromBitmap(bmp));
    }

    // info's count.
    std::string json;
    ASSERT_EQ(RunCommand(Cli() + " info --json " + Quote(gif), &json), 0);
    EXPECT_NE(json.find("\"frames\": " + std::to_string(n) + ","), std::string::npos) << json;

    // frames and convert --frame, one image past the end refused.
    ASSERT_EQ(RunCommand(Cli() + " --quiet frames " + Quote(gif) + " " + Quote(dir + "/frames")), 0);
    std::vector<std::string> pngs;
    for (int i = 0; fs::exists(dir + "/frames/" + std::to_string(10000 + i).substr(1) + ".png"); ++i)
      pngs.push_back(dir + "/frames/" + std::to_string(10000 + i).substr(1) + ".png");
    EXPECT_EQ(int(pngs.size()), n);
    const size_t framesWrote = pngs.size();
    for (int i = 0; i <= n; ++i) {
      const std::string out = dir + "/convert-" + std::to_string(i) + ".png";
      const int rc = RunCommand(Cli() + " convert --frame " + std::to_string(i) + " " + Quote(gif) + " " + Quote(out) +
                                " 2>/dev/null");
      EXPECT_EQ(rc == 0, i < n) << "convert --frame " << i;
      if (i < n) pngs.push_back(rc == 0 ? out : "-");
    }

    // The creation run over the strip's frames.
    std::vector<TFrameEntry> frames = CollectFrames(multiIO);
    TCreationOptions options;
    options.OutputFolder = dir;
    options.OutputName = "run";
    TCreationRun run;
    const TCreationResult result = run.Run(frames, options);
    ASSERT_EQ(result.Status, TCreationStatus::Done);
    EXPECT_TRUE(result.FrameErrors.empty());
    const std::vector<RgbaImage> written = StoredFrames(result.OutputFile);
    EXPECT_EQ(int(written.size()), n);

    // The suite's own expected frames, except where it restores the previous frame
    // (disposal 3), which is drawn over here as disposal 1 is.
    const std::string stem = fs::path(gif).stem().string();
    const bool restoresPrevious = stem.find("restoreprev") != std::string::npos;
    for (int i = 0; i < n; ++i)
      pngs.push_back(n == 1 ? suite + "/frames/" + stem + ".png"
                            : suite + "/frames/" + stem + "-" + std::to_string(i) + ".png");

    const std::vector<RgbaImage> decoded = PillowBatch(pngs);
    ASSERT_EQ(decoded.size(), pngs.size());
    for (int i = 0; i < n; ++i) {
      const RgbaImage& want = strip[size_t(i)];
      if (!restoresPrevious) {
        EXPECT_EQ(Differences(decoded[framesWrote + size_t(n + i)], want), 0) << "strip against the suite, frame " << i;
      }
      if (size_t(i) < framesWrote) {
        EXPECT_EQ(Differences(decoded[size_t(i)], want), 0) << "frames, frame " << i;
      }
      EXPECT_EQ(Differences(decoded[framesWrote + size_t(i)], want), 0) << "convert, frame " << i;
      if (size_t(i) < written.size()) {
        EXPECT_EQ(Differences(written[size_t(i)], want), 0) << "run, frame " << i;
      }
    }
  }
}

// A GIF cut inside its last frame: every road counts the cut frame, and reading it
// fails as truncated (the CLI names the file and the reason) instead of drawing
// half a frame.
TEST(FrameRoads, ACutGifHasOneCountAndEveryRoadSaysTruncated) {
  const std::string dir = TempDir();
  const std::string whole = CorpusDir() + "/gif-test-suite/animated_loop.gif";
  std::string data = ReadText(whole);
  int n = 0;
  {
    TIEFileStream s(whole, TFileMode::Read);
    TGIFReader reader(s);
    std::atomic<bool> aborted = false;
    TProgressRec pr;
    pr.Aborting = &aborted;
    ASSERT_TRUE(reader.Open(pr));
    n = reader.Count();
    ASSERT_GE(n, 2);
    const TGIFFrameEntry& last = reader.Index().Frames.back();
    data.resize(size_t(last.DataStart + last.DataBytes / 2));
  }
  const std::string gif = dir + "/cut.gif";
  std::ofstream(gif, std::ios::binary) << data;

  TThumbGrid list;
  TMultiImageIO multiIO(&list);
  EXPECT_EQ(AddFileFrames(multiIO, gif), n - 1);
  EXPECT_TRUE(multiIO.AbortRequested);
  EXPECT_EQ(int(multiIO.Failure.Reason), int(TIEFailure::Truncated));

  // info counts the cut frame and says the file is cut.
  const std::string err = dir + "/err.txt";
  std::string json;
  ASSERT_EQ(RunCommand(Cli() + " info --json " + Quote(gif) + " 2>" + Quote(err), &json), 1);
  EXPECT_NE(json.find("\"frames\": " + std::to_string(n) + ","), std::string::npos) << json;
  EXPECT_NE(ReadText(err).find("truncated"), std::string::npos) << ReadText(err);

  struct Run {
    std::string args, inErr;
  } runs[] = {
      {"frames " + Quote(gif) + " " + Quote(dir + "/frames"), "truncated"},
      {"convert --frame " + std::to_string(n - 1) + " " + Quote(gif) + " " + Quote(dir + "/x.png"), "truncated"},
      {"convert --frame " + std::to_string(n) + " " + Quote(gif) + " " + Quote(dir + "/x.png"),
       "no image " + std::to_string(n)},
  };
  for (const Run& r : runs) {
    EXPECT_EQ(RunCommand(Cli() + " --quiet " + r.args + " 2>" + Quote(err)), 1) << r.args;
    const std::string text = ReadText(err);
    EXPECT_NE(text.find("cut.gif"), std::string::npos) << text;
    EXPECT_NE(text.find(r.inErr), std::string::npos) << text;
  }

  std::vector<TFrameEntry> frames;
  for (int i = 1; i <= n; ++i) frames.push_back({MakeSourceTag(gif, i), "100"});
  TCreationOptions options;
  options.OutputFolder = dir;
  options.OutputName = "run";
  TCreationRun run;
  const TCreationResult result = run.Run(frames, options);
  ASSERT_EQ(result.FrameErrors.size(), 1u);
  EXPECT_NE(result.FrameErrors[0].find("truncated"), std::string::npos) << result.FrameErrors[0];
  EXPECT_EQ(int(StoredFrames(result.OutputFile).size()), n - 1);
}

}  // namespace
}  // namespace tavrelo::testing
