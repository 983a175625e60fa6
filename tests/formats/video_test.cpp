// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/video.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "formats/oracle.h"
#include "image/limits.h"

namespace tavrelo {
namespace {

using testing::CorpusDir;
using testing::RgbaImage;
using testing::RunCommand;

// Clips made once for the whole program by the ffmpeg encoders.
struct Clip {
  const char* name;
  const char* args;  // ffmpeg output options after the test source
  const char* size;
  const char* rate;
  int frames;
  int delayMs;  // expected display time of every frame
};

const Clip kClips[] = {
    {"mjpeg_odd.avi", "-c:v mjpeg -q:v 3", "63x47", "25", 12, 40},
    {"raw_bgr24.avi", "-c:v rawvideo -pix_fmt bgr24", "40x30", "25", 6, 40},
    {"h264_bframes.avi", "-c:v libx264 -pix_fmt yuv420p -g 8 -bf 2", "96x64", "30000/1001", 20, 33},
    {"h264_bframes.mp4", "-c:v libx264 -pix_fmt yuv420p -g 8 -bf 2", "96x64", "30000/1001", 20, 33},
    {"h264_ntsc.mkv", "-c:v libx264 -pix_fmt yuv420p -g 8", "64x48", "30000/1001", 15, 33},
    {"vp9_odd.webm", "-c:v libvpx-vp9 -g 6 -b:v 200k -deadline realtime", "65x49", "25", 14, 40},
    {"mjpeg.mov", "-c:v mjpeg", "48x32", "25", 5, 40},
};

std::string ClipDir() {
  static const std::string dir = [] {
    const std::string d = testing::TempDir();
    for (const Clip& c : kClips) {
      const std::string cmd = std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=") + c.size +
                              ":rate=" + c.rate + " -frames:v " + std::to_string(c.frames) + " " + c.args + " '" + d +
                              "/" + c.name + "'";
      EXPECT_EQ(RunCommand(cmd), 0) << cmd;
    }
    return d;
  }();
  return dir;
}

std::string ClipPath(const char* name) { return ClipDir() + "/" + name; }

// Every frame as the ffmpeg command line writes it (one PNG per decoded frame).
std::vector<RgbaImage> ReferenceFrames(const std::string& file) {
  const std::string out = testing::TempDir();
  RunCommand("ffmpeg -v error -i '" + file + "' -fps_mode passthrough '" + out + "/frame%04d.png'");
  const std::vector<std::string> pngs = testing::ListFiles(out, {".png"});
  auto decoded = testing::PillowDecodeMany(pngs);
  std::vector<RgbaImage> frames;
  for (const std::string& p : pngs) frames.push_back(decoded[p]);
  return frames;
}

struct Opened {
  std::atomic<bool> aborted = false;
  TIEFailureInfo failure;
  TProgressRec progress;
  std::unique_ptr<TIEVideoReader> reader;
  Opened() {
    progress.Aborting = &aborted;
    progress.Failure = &failure;
  }
};

void OpenFile(const std::string& path, Opened& o) {
  auto file = std::make_unique<TIEFileStream>(path, TFileMode::Read);
  TIEStream& s = *file;
  o.reader = TIEVideoReader::Open(s, std::move(file), o.progress);
}

void OpenBytes(const std::vector<uint8_t>& bytes, Opened& o) {
  auto mem = std::make_unique<TIEMemoryStream>(bytes);
  TIEStream& s = *mem;
  o.reader = TIEVideoReader::Open(s, std::move(mem), o.progress);
}

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

int FrameDiff(TIEVideoReader& r, int i, const RgbaImage& want, Opened& o) {
  TIEBitmap bmp;
  TIOParamsVals params;
  o.aborted = false;
  o.failure.Clear();
  if (!r.Read(i, bmp, params, o.progress)) return 1000;
  return testing::MaxDiff(testing::ToRgba(bmp), want, false);
}

// Every file of the corpus and every made clip: each frame read in order equals
// the command line's frame exactly, and the frame delays are the stream's period.
TEST(VideoReader, EveryFrameEqualsFFmpegInOrderAndOutOfOrder) {
  std::vector<std::pair<std::string, int>> files;  // path, expected delay (0: not checked)
  for (const std::string& f : testing::ListFiles(CorpusDir() + "/avi", {".avi"})) files.push_back({f, 0});
  for (const Clip& c : kClips) files.push_back({ClipPath(c.name), c.delayMs});
  ASSERT_GE(files.size(), 8u);
  for (const auto& [path, delay] : files) {
    SCOPED_TRACE(path);
    const std::vector<RgbaImage> want = ReferenceFrames(path);
    ASSERT_FALSE(want.empty());
    Opened o;
    OpenFile(path, o);
    ASSERT_TRUE(o.reader) << o.failure.Text();
    ASSERT_EQ(o.reader->Count(), int(want.size()));
    for (int i = 0; i < o.reader->Count(); ++i) {
      EXPECT_EQ(FrameDiff(*o.reader, i, want[size_t(i)], o), 0) << "frame " << i << " " << o.failure.Text();
      if (delay) EXPECT_EQ(o.reader->DelayMsOf(i), delay) << "frame " << i;
    }
    EXPECT_EQ(o.reader->SeekCount(), 0) << "reading in order seeks";
    // Out of order: backwards, jumps across key frames, the same frame twice.
    std::vector<int> order(size_t(o.reader->Count()));
    for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    order.push_back(order.back());
    for (int i : order)
      EXPECT_EQ(FrameDiff(*o.reader, i, want[size_t(i)], o), 0) << "frame " << i << " " << o.failure.Text();
  }
}

// Damaged and hostile files: a reason, never a crash. Open fails, or the frames
// the file has lost fail while the others still read.
TEST(VideoReader, BadFilesFailWithAReason) {
  const std::string dir = testing::TempDir();
  const std::string audio = dir + "/audio_only.avi";
  ASSERT_EQ(RunCommand("ffmpeg -v error -f lavfi -i sine=duration=0.3 -c:a pcm_s16le '" + audio + "'"), 0);
  const std::vector<uint8_t> mjpeg = FileBytes(ClipPath("mjpeg_odd.avi"));
  const std::vector<uint8_t> raw = FileBytes(ClipPath("raw_bgr24.avi"));
  const std::vector<uint8_t> mp4 = FileBytes(ClipPath("h264_bframes.mp4"));
  ASSERT_FALSE(mjpeg.empty() || raw.empty() || mp4.empty());

  auto cut = [](std::vector<uint8_t> b, double keep) {
    b.resize(size_t(double(b.size()) * keep));
    return b;
  };
  // Every JPEG start-of-frame marker in the second half broken.
  std::vector<uint8_t> badJpeg = mjpeg;
  for (size_t i = badJpeg.size() / 2; i + 1 < badJpeg.size(); ++i)
    if (badJpeg[i] == 0xFF && badJpeg[i + 1] == 0xC0) badJpeg[i + 1] = 0x00;
  // A raw frame header claiming 100000 x 100000 pixels.
  std::vector<uint8_t> huge = raw;
  for (size_t i = 0; i + 20 < huge.size(); ++i)
    if (std::memcmp(&huge[i], "strf", 4) == 0) {
      for (size_t k : {i + 12, i + 16}) {  // width, height of the frame header
        huge[k] = 0xA0;
        huge[k + 1] = 0x86;
        huge[k + 2] = 0x01;
        huge[k + 3] = 0x00;
      }
      break;
    }

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool opens;              // the container opens and some frames read
    TIEFailure openFailure;  // when it does not
  };
  const Case cases[] = {
      {"no video stream", FileBytes(audio), false, TIEFailure::Unsupported},
      {"huge frame", huge, false, TIEFailure::None},
      {"not a container", std::vector<uint8_t>(300, 0x41), false, TIEFailure::UnknownFormat},
      {"mp4 cut before its index", cut(mp4, 0.7), false, TIEFailure::None},
      {"avi cut half-way", cut(mjpeg, 0.5), true, TIEFailure::None},
      {"raw avi cut mid-frame", cut(raw, 0.6), true, TIEFailure::None},
      {"broken jpeg frames", badJpeg, true, TIEFailure::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Opened o;
    OpenBytes(c.bytes, o);
    if (!c.opens && o.reader) {
      ADD_FAILURE() << "opens";
      continue;
    }
    if (!c.opens) {
      EXPECT_FALSE(o.reader);
      EXPECT_TRUE(o.aborted);
      if (c.openFailure != TIEFailure::None) EXPECT_EQ(o.failure.Reason, c.openFailure) << o.failure.Text();
      EXPECT_NE(o.failure.Reason, TIEFailure::None);
      continue;
    }
    ASSERT_TRUE(o.reader) << o.failure.Text();
    int good = 0, bad = 0;
    for (int i = 0; i < o.reader->Count(); ++i) {
      TIEBitmap bmp;
      TIOParamsVals params;
      o.aborted = false;
      o.failure.Clear();
      if (o.reader->Read(i, bmp, params, o.progress)) {
        ++good;
        EXPECT_TRUE(bmp.HasPixels());
      } else {
        ++bad;
        EXPECT_NE(o.failure.Reason, TIEFailure::None);
      }
    }
    EXPECT_GT(good, 0);
    EXPECT_GT(bad, 0) << "nothing reported lost";
  }
}

// Frames over the process-wide size limits are refused before anything is
// decoded, with the size.
TEST(VideoReader, SizeLimitsApply) {
  const TIEImageLimits saved = IEImageLimits();
  TIEImageLimits small = saved;
  small.MaxPixels = 40 * 30 - 1;
  SetIEImageLimits(small);
  Opened o;
  OpenFile(ClipPath("raw_bgr24.avi"), o);
  SetIEImageLimits(saved);
  EXPECT_FALSE(o.reader);
  EXPECT_EQ(o.failure.Reason, TIEFailure::TooLarge);
  EXPECT_NE(o.failure.Detail.find("40x30"), std::string::npos) << o.failure.Detail;
}

// Mutants of every corpus file and made clip (bytes overwritten, ranges zeroed,
// cut at random places, chunks duplicated): every one opens or fails with a
// reason, and every frame of those that open reads or fails with a reason. Run
// under the sanitizer build (./test --asan), this is the parsers' fuzz pass.
TEST(VideoReader, MutatedFilesReadOrFailCleanly) {
  std::vector<std::string> files = testing::ListFiles(CorpusDir() + "/avi", {".avi"});
  for (const char* name : {"mjpeg_odd.avi", "h264_bframes.mp4", "vp9_odd.webm", "h264_ntsc.mkv", "mjpeg.mov"})
    files.push_back(ClipPath(name));
  std::mt19937 rng(1234);
  int opened = 0, failed = 0;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> original = FileBytes(path);
    ASSERT_GT(original.size(), 64u);
    for (int m = 0; m < 60; ++m) {
      std::vector<uint8_t> b = original;
      auto at = [&](size_t span) { return std::uniform_int_distribution<size_t>(0, b.size() - span)(rng); };
      switch (m % 4) {
        case 0:  // a few bytes overwritten, header-heavy
          for (int k = 0; k < 1 + m % 7; ++k) b[m % 8 == 0 ? at(1) % 512 : at(1)] = uint8_t(rng());
          break;
        case 1: {  // a range zeroed or set to 0xFF
          const size_t len = std::min<size_t>(b.size() / 4, 1 + rng() % 64);
          std::memset(&b[at(len)], (m & 4) ? 0xFF : 0, len);
          break;
        }
        case 2:  // cut
          b.resize(at(1));
          break;
        default: {  // a piece copied over another place
          const size_t len = std::min<size_t>(b.size() / 4, 8 + rng() % 256);
          const size_t from = at(len), to = at(len);
          std::memmove(&b[to], &b[from], len);
          break;
        }
      }
      Opened o;
      OpenBytes(b, o);
      if (!o.reader) {
        EXPECT_NE(o.failure.Reason, TIEFailure::None) << "mutant " << m;
        ++failed;
        continue;
      }
      ++opened;
      const int n = std::min(o.reader->Count(), 40);
      for (int i = 0; i < n; ++i) {
        TIEBitmap bmp;
        TIOParamsVals params;
        o.aborted = false;
        o.failure.Clear();
        if (!o.reader->Read(i, bmp, params, o.progress)) EXPECT_NE(o.failure.Reason, TIEFailure::None);
        EXPECT_GE(o.reader->DelayMsOf(i), 0);
      }
      // A jump back after reading to the end.
      TIEBitmap bmp;
      TIOParamsVals params;
      o.failure.Clear();
      if (!o.reader->Read(n / 2, bmp, params, o.progress)) EXPECT_NE(o.failure.Reason, TIEFailure::None);
    }
  }
  // The mutants exercised both sides.
  EXPECT_GT(opened, 20);
  EXPECT_GT(failed, 5);
}

}  // namespace
}  // namespace tavrelo
