// SPDX-License-Identifier: GPL-3.0-or-later
// Edits of an animation before it is written: picture edits on frames of
// several pixel types, with and without alpha, and sequence edits with their
// delays, on lists and on GIF files read through their sources.
#include "mview/frame_edit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>

#include "io/image_source.h"
#include "mview/creation_run.h"
#include "mview/frame_list.h"
#include "support/test_support.h"

namespace tavrelo {
namespace {

using testing::RgbaImage;

// Pixel (x, y) of a w x h fixture: every pixel differs; alpha varies when asked.
std::array<uint8_t, 4> FixturePixel(int x, int y, bool alpha) {
  // RGBA of fixture pixel (x, y). For a 4 x 3 fixture every value stays below 256, red depends on
  // x and green on y, so no two pixels match; alpha runs from 0 at (0, 0) up to 210 at (3, 2).
  return {uint8_t(40 * x + 7), uint8_t(50 * y + 3), uint8_t(11 * (x + y)), uint8_t(alpha ? 60 * x + 15 * y : 255)};
}

void MakeFixture(TIEBitmap& bmp, int w, int h, bool alpha) {
  bmp.AllocatePixels(w, h, ie24bgr);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = bmp.RowPointer(y);
    for (int x = 0; x < w; ++x) {
      const auto p = FixturePixel(x, y, alpha);
      // Rows hold blue, green, red, so the RGBA tuple is written in reverse.
      row[3 * x] = p[2], row[3 * x + 1] = p[1], row[3 * x + 2] = p[0];
    }
  }
  if (!alpha) return;
  TIEBitmap* plane = bmp.AlphaPlane();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) plane->RowPointer(y)[x] = FixturePixel(x, y, true)[3];
}

// A palette picture: index = x + y, palette entry i = (i*30, 255 - i*30, i).
void MakePaletteFixture(TIEBitmap& bmp, int w, int h) {
  bmp.AllocatePixels(w, h, ie8pal);
  for (int i = 0; i < 16; ++i)
    bmp.SetPaletteEntry(i, TIEColorTriple{uint8_t(i), uint8_t(255 - i * 30), uint8_t(i * 30)});
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) bmp.RowPointer(y)[x] = uint8_t(x + y);
}

std::array<uint8_t, 4> PalettePixel(int x, int y) {
  const int i = x + y;
  return {uint8_t(i * 30), uint8_t(255 - i * 30), uint8_t(i), 255};
}

// Converts the whole bitmap to row-major RGBA, 4 bytes per pixel, on every call, which makes
// palette and colour bitmaps comparable.
std::array<uint8_t, 4> At(TIEBitmap& bmp, int x, int y) {
  std::vector<uint8_t> rgba;
  BitmapToRGBA(bmp, rgba);
  const size_t at = (size_t(y) * size_t(bmp.Width()) + size_t(x)) * 4;
  return {rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
}

TEST(FrameEdit, PictureEditsMovePixelsWhereTheyBelong) {
  // Each case: the edit, the size after it, and where result pixel (x, y) came
  // from in the 4 x 3 source.
  struct Case {
    const char* what;
    TFrameOp op;
    int w, h;
    std::function<std::pair<int, int>(int x, int y)> from;
  };
  // Rotating 90 clockwise makes the 4 x 3 source 3 x 4, and result (0, 0) comes from source (0,
  // 2): the bottom-left pixel moves to the top left.
  const Case cases[] = {
      {"crop inside", TFrameOp::Crop(1, 1, 2, 2), 2, 2,
       [](int x, int y) {
         return std::pair{x + 1, y + 1};
       }},
      {"crop reaching past the edge keeps the part inside", TFrameOp::Crop(2, 1, 10, 10), 2, 2,
       [](int x, int y) {
         return std::pair{x + 2, y + 1};
       }},
      {"rotate 90 clockwise", TFrameOp::Rotate(90), 3, 4,
       [](int x, int y) {
         return std::pair{y, 2 - x};
       }},
      {"rotate 180", TFrameOp::Rotate(180), 4, 3,
       [](int x, int y) {
         return std::pair{3 - x, 2 - y};
       }},
      {"rotate 270", TFrameOp::Rotate(270), 3, 4,
       [](int x, int y) {
         return std::pair{3 - y, x};
       }},
      {"flip h", TFrameOp::Flip(false), 4, 3,
       [](int x, int y) {
         return std::pair{3 - x, y};
       }},
      {"flip v", TFrameOp::Flip(true), 4, 3,
       [](int x, int y) {
         return std::pair{x, 2 - y};
       }},
  };
  for (const Case& c : cases) {
    for (int kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE(std::string(c.what) + (kind == 0 ? " (colour)" : kind == 1 ? " (alpha)" : " (palette)"));
      TIEBitmap bmp;
      if (kind == 2) MakePaletteFixture(bmp, 4, 3);
      else MakeFixture(bmp, 4, 3, kind == 1);
      std::string why;
      ASSERT_TRUE(ApplyFrameOp(bmp, c.op, &why)) << why;
      ASSERT_EQ(bmp.Width(), c.w);
      ASSERT_EQ(bmp.Height(), c.h);
      // An edit must keep an alpha plane only when the source had one; colour and palette frames
      // must not gain one.
      EXPECT_EQ(bmp.HasAlphaPlane(), kind == 1);
      int w = 4, h = 3;
      // EditedSize predicts the size from the list of edits alone and must agree with what
      // ApplyFrameOp produced.
      EditedSize(w, h, {c.op});
      EXPECT_EQ(w, c.w);
      EXPECT_EQ(h, c.h);
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) {
          const auto [sx, sy] = c.from(x, y);
          // Palette results are compared by colour after the RGBA conversion, whatever pixel type
          // the edit leaves.
          EXPECT_EQ(At(bmp, x, y), kind == 2 ? PalettePixel(sx, sy) : FixturePixel(sx, sy, kind == 1)) << x << "," << y;
        }
    }
  }
}

TEST(FrameEdit, EditsThatCannotBeMadeLeaveThePictureAlone) {
  // A crop starting outside the picture, a crop of zero width, an angle that is not a multiple of
  // 90, and resizes to 70000 pixels.
  const TFrameOp bad[] = {TFrameOp::Crop(10, 10, 5, 5), TFrameOp::Crop(0, 0, 0, 3), TFrameOp::Rotate(45),
                          TFrameOp::Resize(70000, 0), TFrameOp::Resize(0, 70000)};
  for (const TFrameOp& op : bad) {
    SCOPED_TRACE(op.Describe());
    TIEBitmap bmp;
    MakeFixture(bmp, 4, 3, false);
    std::string why;
    EXPECT_FALSE(ApplyFrameOp(bmp, op, &why));
    // A refused edit must give a reason and leave the size and the pixels unchanged.
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(bmp.Width(), 4);
    EXPECT_EQ(At(bmp, 1, 2), FixturePixel(1, 2, false));
  }
  TIEBitmap bmp;
  MakeFixture(bmp, 4, 3, false);
  std::string why;
  // A crop starting at x = 4 in a 4-wide picture has no column inside it.
  EXPECT_FALSE(ApplyFrameOp(bmp, TFrameOp::Crop(4, 0, 2, 2), &why));
  EXPECT_EQ(why, "the crop 4,0,2,2 lies outside the 4x3 picture");
}

TEST(FrameEdit, ResizeKeepsTheAspectAndTheAlpha) {
  struct Case {
    TFrameOp op;
    int w, h;
  };
  // A 0 in a resize takes that side from the 40 x 20 aspect: width 20 gives height 10 and height 5
  // gives width 10; with both sides given the aspect is not kept.
  const Case cases[] = {{TFrameOp::Resize(20, 0), 20, 10},
                        {TFrameOp::Resize(0, 5), 10, 5},
                        {TFrameOp::Resize(7, 9), 7, 9},
                        {TFrameOp::ResizePercent(50), 20, 10},
                        {TFrameOp::ResizePercent(150), 60, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op.Describe());
    TIEBitmap bmp;
    // Left half opaque red, right half transparent.
    bmp.AllocatePixels(40, 20, ie24bgr);
    bmp.FillAll(0);
    TIEBitmap* alpha = bmp.AlphaPlane();
    alpha->FillAll(0);
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 20; ++x) bmp.RowPointer(y)[3 * x + 2] = 255, alpha->RowPointer(y)[x] = 255;
    ASSERT_TRUE(ApplyFrameOp(bmp, c.op));
    EXPECT_EQ(bmp.Width(), c.w);
    EXPECT_EQ(bmp.Height(), c.h);
    ASSERT_TRUE(bmp.HasAlphaPlane());
    // The outermost columns are checked, away from the boundary where resampling may blend red and
    // transparent.
    EXPECT_EQ(At(bmp, 0, c.h / 2), (std::array<uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(At(bmp, c.w - 1, c.h / 2)[3], 0);
  }
}

TEST(FrameEdit, CaptionDrawsItsLineWhereAsked) {
  struct Case {
    TCaptionPosition position;
    int rowsFrom, rowsTo;  // the band of rows the letters must fall in
  };
  const Case cases[] = {
      {TCaptionPosition::Top, 0, 40}, {TCaptionPosition::Centre, 30, 90}, {TCaptionPosition::Bottom, 80, 120}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.position));
    TIEBitmap bmp;
    bmp.AllocatePixels(160, 120, ie24bgr);
    bmp.FillAll(0);
    // Any pixel with nonzero alpha afterwards was drawn by the caption, so none may fall outside
    // the band.
    bmp.AlphaPlane()->FillAll(0);  // a transparent frame: the letters make it opaque where they are
    TCaption caption;
    caption.Text = "Hello";
    caption.Size = 24;
    caption.Colour = 0x00FF00;
    caption.OutlineColour = 0x0000FF;
    caption.Position = c.position;
    ASSERT_TRUE(ApplyFrameOp(bmp, TFrameOp::Text(caption)));
    std::vector<uint8_t> rgba;
    BitmapToRGBA(bmp, rgba);
    int green = 0, blue = 0, outside = 0;
    for (int y = 0; y < 120; ++y)
      for (int x = 0; x < 160; ++x) {
        const uint8_t* p = &rgba[(size_t(y) * 160 + size_t(x)) * 4];
        if (p[3] == 0) continue;
        if (y < c.rowsFrom || y >= c.rowsTo) ++outside;
        // Counts opaque pixels that are nearly pure green (the fill) and nearly pure blue (the
        // outline), reading RGBA channels.
        if (p[3] == 255 && p[1] > 200 && p[0] < 50 && p[2] < 50) ++green;
        if (p[3] == 255 && p[2] > 200 && p[0] < 50 && p[1] < 50) ++blue;
      }
    EXPECT_GT(green, 50);
    EXPECT_GT(blue, 50);
    EXPECT_EQ(outside, 0);
  }
  // A line too long for the frame is set smaller: nothing reaches the edges.
  TIEBitmap bmp;
  // This bitmap gets no alpha plane, so At reports alpha 255 for every pixel.
  bmp.AllocatePixels(160, 40, ie24bgr);
  bmp.FillAll(0);
  TCaption caption;
  caption.Text = "a much longer line than fits";
  caption.Size = 30;
  ASSERT_TRUE(ApplyFrameOp(bmp, TFrameOp::Text(caption)));
  int lit = 0;
  for (int y = 0; y < 40; ++y) {
    // The columns at both edges must stay black, showing that the shrunk line stays inside the
    // frame.
    EXPECT_EQ(At(bmp, 0, y), (std::array<uint8_t, 4>{0, 0, 0, 255}));
    EXPECT_EQ(At(bmp, 159, y), (std::array<uint8_t, 4>{0, 0, 0, 255}));
    for (int x = 0; x < 160; ++x) lit += At(bmp, x, y)[0] > 128;
  }
  // Pixels with red above 128 show that the shrunk line was still drawn.
  EXPECT_GT(lit, 100);
}

TEST(FrameEdit, SequenceEditsChooseFramesAndDelays) {
  // With the default of 50 for the -1 entry, the five delays add up to 290.
  const std::vector<int> delays = {100, 30, -1, 70, 40};  // -1: none of its own, shows for 50
  struct Case {
    const char* what;
    std::vector<TFramePick> got;
    std::vector<TFramePick> want;
  };
  // Speeds come out in whole tens: 30 / 2 = 15 becomes 20 and 50 / 2 = 25 becomes 30, and any
  // result below 10 (0 included) becomes 10. Dedupe compares each frame with the last kept one: 1
  // and 2 are alike to 0 (100 + 30 + 50 = 180), 3 is not, and 4 joins 3 (70 + 40 = 110).
  const Case cases[] = {
      {"reverse", ReversePicks(5), {{4}, {3}, {2}, {1}, {0}}},
      {"ping-pong", PingPongPicks(4), {{0}, {1}, {2}, {3}, {2}, {1}}},
      {"ping-pong of two adds nothing", PingPongPicks(2), {{0}, {1}}},
      {"ping-pong of one", PingPongPicks(1), {{0}}},
      {"twice as fast", SpeedPicks(delays, 50, 2), {{0, 50}, {1, 20}, {2, 30}, {3, 40}, {4, 20}}},
      {"a third as fast", SpeedPicks(delays, 50, 1.0 / 3), {{0, 300}, {1, 90}, {2, 150}, {3, 210}, {4, 120}}},
      {"never under a hundredth", SpeedPicks({10, 0, 20}, 50, 10), {{0, 10}, {1, 10}, {2, 10}}},
      {"every second frame", EveryPicks(delays, 50, 2), {{0, 130}, {2, 120}, {4, 40}}},
      {"every third frame", EveryPicks(delays, 50, 3), {{0, 180}, {3, 110}}},
      {"every frame keeps the texts", EveryPicks(delays, 50, 1), {{0, 100}, {1, 30}, {2, -1}, {3, 70}, {4, 40}}},
      {"drop duplicates",
       DedupePicks(delays, 50, [](int kept, int i) { return i - kept <= 2 && i != 3; }),
       {{0, 180}, {3, 110}}},
      {"nothing alike keeps the texts",
       DedupePicks(delays, 50, [](int, int) { return false; }),
       {{0}, {1}, {2}, {3}, {4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
  // Every and dropping duplicates keep the animation's length.
  for (const auto& picks : {EveryPicks(delays, 50, 2), EveryPicks(delays, 50, 4),
                            DedupePicks(delays, 50, [](int, int i) { return i % 2 == 1; })}) {
    int total = 0;
    for (const TFramePick& p : picks)
      total += p.DelayMs >= 0 ? p.DelayMs : (delays[size_t(p.From)] < 0 ? 50 : delays[size_t(p.From)]);
    EXPECT_EQ(total, 290);
  }
}

TEST(FrameEdit, FramesAlikeWithinATolerance) {
  TIEBitmap a, b, c;
  MakeFixture(a, 4, 3, true);
  MakeFixture(b, 4, 3, true);
  MakeFixture(c, 3, 4, true);
  EXPECT_TRUE(FramesAlike(a, b, 0));
  EXPECT_FALSE(FramesAlike(a, c, 255));  // other sizes never
  // Byte 4 of row 1 is the green of pixel (1, 1), so it rises from 53 to 56; the tolerance is
  // inclusive.
  b.RowPointer(1)[4] += 3;               // one channel of pixel (1, 1) three levels off
  EXPECT_FALSE(FramesAlike(a, b, 2));
  EXPECT_TRUE(FramesAlike(a, b, 3));
  // Transparent pixels match whatever their colour.
  a.AlphaPlane()->RowPointer(0)[0] = 0, b.AlphaPlane()->RowPointer(0)[0] = 0;
  // Byte 0 is the blue of pixel (0, 0), whose alpha is 0 in both frames.
  b.RowPointer(0)[0] = 255;
  EXPECT_TRUE(FramesAlike(a, b, 3));
}

// Writes a GIF with ImageMagick (which keeps frames that repeat, as a screen
// recorder does): frames of solid colours (0xRRGGBB) with a white square at the
// top left, and their delays in milliseconds.
std::string WriteGif(const std::string& name, const std::vector<uint32_t>& colours, const std::vector<int>& delays,
                     int w = 24, int h = 16) {
  const std::string path = testing::TempDir() + "/" + name;
  std::string cmd = "convert";
  for (size_t i = 0; i < colours.size(); ++i) {
    char colour[16];
    std::snprintf(colour, sizeof colour, "#%06X", unsigned(colours[i]));
    // ImageMagick takes delays in hundredths of a second, hence the division by 10. Each frame is
    // built inside escaped parentheses, with the white square at 0,0 to 3,3.
    cmd += " -delay " + std::to_string(delays[i] / 10) + " \\( -size " + std::to_string(w) + "x" + std::to_string(h) +
           " xc:'" + colour + "' -fill white -draw 'rectangle 0,0,3,3' \\)";
  }
  cmd += " -loop 0 " + path;
  EXPECT_EQ(testing::RunCommand(cmd), 0) << cmd;
  return path;
}

TEST(FrameEdit, DuplicatesOfAGifDropWithTheirDelays) {
  // A screen recording's still stretches: the same picture three and two times.
  const std::vector<uint32_t> colours = {0xFF0000, 0xFF0000, 0xFF0000, 0x00FF00, 0x0000FF, 0x0000FF, 0xFF0000};
  // The three reds add up to 200 and the two blues to 100. Frames left alone (3 and 6) get -1 and
  // keep their own delays, and the last red does not join the first because frames 3 to 5 lie
  // between them.
  const std::vector<int> delays = {100, 40, 60, 200, 30, 70, 100};
  const std::string gif = WriteGif("still.gif", colours, delays);
  std::vector<TFrameEntry> frames;
  // Source frame numbers passed to MakeSourceTag start at 1, and each delay goes in as text.
  for (int i = 0; i < 7; ++i) frames.push_back({MakeSourceTag(gif, i + 1), std::to_string(delays[size_t(i)])});
  TIESourceSet sources;
  const std::vector<TFramePick> picks = DedupeFramePicks(frames, 50, 0, sources);
  EXPECT_EQ(picks, (std::vector<TFramePick>{{0, 200}, {3, -1}, {4, 100}, {6, -1}}));
  // A crop to the part that never changes makes every frame alike.
  for (TFrameEntry& f : frames) f.Edits = {TFrameOp::Crop(0, 0, 4, 4)};
  // Every cropped frame is the white square, so one frame remains with all 600 ms.
  EXPECT_EQ(DedupeFramePicks(frames, 50, 0, sources), (std::vector<TFramePick>{{0, 600}}));
}

TEST(FrameEdit, TheRunWritesTheEditedFrames) {
  const std::string gif = WriteGif("source.gif", {0xFF0000, 0x00FF00, 0x0000FF}, {100, 200, 300}, 30, 20);
  const auto before = std::filesystem::last_write_time(gif);
  for (const bool optimize : {false, true}) {
    SCOPED_TRACE(optimize ? "frame differences" : "whole frames");
    std::vector<TFrameEntry> frames;
    for (int i = 0; i < 3; ++i)
      frames.push_back({MakeSourceTag(gif, i + 1), "", {TFrameOp::Crop(2, 0, 10, 6), TFrameOp::Rotate(90)}});
    frames = PickFrames(frames, PingPongPicks(3));
    TCreationOptions options;
    options.OutputFolder = testing::TempDir();
    options.OutputName = optimize ? "edited_opt" : "edited";
    options.Optimize = optimize;
    options.DelayBoxMs = 80;
    TCreationRun run;
    const TCreationResult result = run.Run(frames, options);
    ASSERT_EQ(result.Status, TCreationStatus::Done) << result.Error;
    ASSERT_TRUE(result.FrameErrors.empty()) << result.FrameErrors.front();
    const uint32_t want[] = {0xFF0000, 0x00FF00, 0x0000FF, 0x00FF00};
    for (int i = 0; i < 4; ++i) {
      RgbaImage image;
      ASSERT_TRUE(testing::PillowDecode(result.OutputFile, image, i));
      EXPECT_EQ(image.width, 6);
      EXPECT_EQ(image.height, 10);
      // The white corner (x 2..3 of the source's top rows) turned to the top right.
      const uint8_t* corner = &image.rgba[(size_t(0) * 6 + 5) * 4];
      EXPECT_EQ(corner[0], 255);
      EXPECT_EQ(corner[2], 255);
      // Result (2, 8) comes from crop (8, 3), which is source (10, 3), outside the square, so it
      // shows the frame's colour.
      const uint8_t* p = &image.rgba[(size_t(8) * 6 + 2) * 4];
      EXPECT_EQ(p[0], want[i] >> 16);
      EXPECT_EQ(p[1], (want[i] >> 8) & 255);
      EXPECT_EQ(p[2], want[i] & 255);
    }
  }
  EXPECT_EQ(std::filesystem::last_write_time(gif), before);  // the source is never written
}

}  // namespace
}  // namespace tavrelo
