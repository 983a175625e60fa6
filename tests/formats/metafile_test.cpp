// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/metafile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "formats/codec_run.h"
#include "formats/metafile_writer.h"
#include "image/limits.h"

namespace tavrelo {
namespace {

using namespace testing;

// Colours are packed with Rgb, the same way At packs a pixel, so an expected colour compares
// directly with a drawn pixel; kBlack is the packing of (0, 0, 0).
constexpr uint32_t kRed = Rgb(255, 0, 0), kGreen = Rgb(0, 255, 0), kBlue = Rgb(0, 0, 255);
constexpr uint32_t kWhite = Rgb(255, 255, 255), kBlack = 0;

// Holds everything one DrawMetafile call fills in: the picture, its optional alpha plane, the
// parameters, the abort flag and the failure reason. The std::atomic member makes the struct
// neither copyable nor movable, so Draw hands it out on the heap.
struct Drawn {
  TIEBitmap bmp;
  TIEMask mask;
  TIOParamsVals params;
  std::atomic<bool> aborted = false;
  TIEFailureInfo failure;
  uint32_t At(int x, int y) {
    // Reads the drawn pixel and repacks it with Rgb, so tests compare one integer against kRed,
    // kWhite and the other constants.
    const TIEColorTriple c = bmp.PixelColor(x, y);
    return Rgb(c.r, c.g, c.b);
  }
  // Pixels of a colour inside a rectangle.
  int Count(uint32_t colour, int x0, int y0, int x1, int y1) {
    // The rectangle is half-open, [x0, x1) by [y0, y1), so Count(c, 0, 0, 48, 48) covers a whole
    // 48 x 48 picture; an empty or inverted rectangle returns 0. Each comparison adds 1 or 0.
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += At(x, y) == colour;
    return n;
  }
};

// Every file the tests draw is kept as a seed for the metafile fuzzer.
void KeepSeed(const std::vector<uint8_t>& bytes) {
  // The static counter gives every drawing in one test run its own file name, so no seed
  // overwrites another.
  static int n = 0;
  const std::string dir = std::string(TAVRELO_BINARY_DIR) + "/metafile-seeds";
  std::filesystem::create_directories(dir);
  // The extension comes from the bytes: a file longer than 44 bytes whose byte 40 is a space is
  // saved as .emf, and every other file as .wmf.
  SaveBytes(dir + "/seed" + std::to_string(n++) + (bytes.size() > 44 && bytes[40] == ' ' ? ".emf" : ".wmf"), bytes);
}

// A width or height of -1 asks for the file's natural size on that side; the background defaults
// to white, so an untouched pixel reads as kWhite in the assertions.
std::unique_ptr<Drawn> Draw(const std::vector<uint8_t>& bytes, int w = -1, int h = -1, TColor bg = 0xFFFFFF,
                            bool alpha = true) {
  // Every file a test draws, broken ones included, is saved as a seed before drawing.
  KeepSeed(bytes);
  auto d = std::make_unique<Drawn>();
  TProgressRec pr;
  // The progress record points at the Drawn's own flag and failure slot, so after the call a test
  // reads whether the drawing aborted and why.
  pr.Aborting = &d->aborted;
  pr.Failure = &d->failure;
  // A mask is passed only when alpha is set; with nullptr the mask stays empty, which
  // KeyColourPassBuildsTheAlphaPlane checks.
  DrawMetafile(bytes, w, h, bg, d->bmp, alpha ? &d->mask : nullptr, d->params, pr);
  return d;
}

// --- EMF record families, one drawing each, pixels asserted -----------------

struct PixelCase {
  const char* name;
  std::function<void(EmfWriter&)> records;
  // Each expected point is one pixel that must hold exactly that packed colour.
  std::vector<std::tuple<int, int, uint32_t>> expect;  // x, y, colour
};

// PolyPolygon16 body: a square with a smaller square inside, same direction.
std::vector<uint8_t> SquareInSquare() {
  std::vector<uint8_t> b;
  // Four zero words fill the bounds that open the body.
  for (int i = 0; i < 4; ++i) Put32(b, 0);
  // Two polygons, eight points in all, four to each polygon.
  for (int v : {2, 8, 4, 4}) Put32(b, v);
  // Outer square from 4 to 44, inner square from 16 to 32, both listed corner by corner in the
  // same order. Under alternate fill, a point such as (24, 24) lies inside two outlines and stays
  // empty; under winding fill it is filled.
  for (int v : {4, 4, 44, 4, 44, 44, 4, 44, 16, 16, 32, 16, 32, 32, 16, 32}) Put16(b, v);
  return b;
}

// Rows are listed top first: red and green on top, blue and white below. The quadrant assertions
// of the DIB cases rest on this layout.
std::vector<uint8_t> Dib2x2() { return Dib24({{kRed, kGreen}, {kBlue, kWhite}}); }

// Each case builds a fresh EMF with the default writer, draws it at its natural size on white, and
// checks single pixels. Every case must yield a 48 x 48 picture.
TEST(MetafileEmf, RecordFamiliesDrawTheirPixels) {
  const std::vector<PixelCase> cases = {
      {"rectangle, null pen",
       [](EmfWriter& e) {
         e.Brush(1, 0, kRed).NullPen().R(43, {10, 10, 30, 20});
       },
       {{20, 15, kRed}, {5, 15, kWhite}, {20, 25, kWhite}}},
      {"ellipse: centre filled, corner of its box not",
       [](EmfWriter& e) {
         e.Brush(1, 0, kBlue).NullPen().R(42, {0, 0, 48, 48});
       },
       {{24, 24, kBlue}, {2, 2, kWhite}, {45, 45, kWhite}}},
      {"polygon16",
       [](EmfWriter& e) {
         e.Brush(1, 0, kGreen).NullPen().Poly16(86, {0, 0, 47, 0, 0, 47});
       },
       {{5, 5, kGreen}, {40, 40, kWhite}}},
      {"polygon32 with a pen outline",
       [](EmfWriter& e) {
         e.Brush(1, 0, kWhite).Pen(2, 0, 3, kRed).Poly32(3, {10, 10, 38, 10, 38, 38, 10, 38});
       },
       {{10, 24, kRed}, {24, 24, kWhite}}},
      {"polypolygon16, alternate fill leaves the inner square open",
       [](EmfWriter& e) { e.Brush(1, 0, kRed).NullPen().Raw(91, SquareInSquare()); },
       {{8, 8, kRed}, {24, 24, kWhite}}},
      {"polypolygon, winding fill closes it",
       [](EmfWriter& e) { e.Brush(1, 0, kRed).NullPen().R(19, {2}).Raw(91, SquareInSquare()); },
       {{24, 24, kRed}}},
      {"polyline16 with a wide pen",
       [](EmfWriter& e) {
         e.Pen(1, 0, 5, kGreen).Poly16(87, {0, 24, 47, 24});
       },
       {{24, 24, kGreen}, {24, 23, kGreen}, {24, 10, kWhite}}},
      {"moveto / lineto",
       [](EmfWriter& e) {
         e.Pen(1, 0, 3, kBlue).R(27, {24, 0}).R(54, {24, 47});
       },
       {{24, 30, kBlue}, {10, 30, kWhite}}},
      {"polybezier16 from (0,40) bulging up",
       [](EmfWriter& e) {
         e.Pen(1, 0, 3, kRed).Poly16(85, {0, 40, 16, 0, 32, 0, 47, 40});
       },
       {{24, 10, kRed}, {24, 40, kWhite}}},
      {"round rectangle: corner cut, middle filled",
       [](EmfWriter& e) {
         e.Brush(1, 0, kBlue).NullPen().R(44, {0, 0, 48, 48, 30, 30});
       },
       {{24, 24, kBlue}, {1, 1, kWhite}, {24, 1, kBlue}}},
      {"pie: the quarter from 0 to 90 degrees",
       [](EmfWriter& e) {
         e.Brush(1, 0, kRed).NullPen().R(47, {0, 0, 48, 48, 48, 24, 24, 0});
       },
       {{34, 14, kRed}, {14, 34, kWhite}, {14, 14, kWhite}}},
      {"chord: the segment beyond the chord",
       [](EmfWriter& e) {
         e.Brush(1, 0, kGreen).NullPen().R(46, {0, 0, 48, 48, 48, 24, 24, 0});
       },
       {{38, 10, kGreen}, {28, 20, kWhite}}},
      {"clockwise pie covers the other three quarters",
       [](EmfWriter& e) {
         e.Brush(1, 0, kRed).NullPen().R(57, {2}).R(47, {0, 0, 48, 48, 48, 24, 24, 0});
       },
       {{34, 14, kWhite}, {14, 34, kRed}, {14, 14, kRed}}},
      {"path: begin, polygon, end, fill",
       [](EmfWriter& e) {
         e.Brush(1, 0, kBlue).R(59, {}).Poly16(86, {8, 8, 40, 8, 40, 40, 8, 40}).R(60, {}).R(62, {0, 0, 0, 0});
       },
       {{24, 24, kBlue}, {4, 4, kWhite}}},
      {"path: lines closed by the fill, nothing drawn inside the bracket",
       [](EmfWriter& e) {
         e.Brush(1, 0, kGreen).Pen(2, 0, 1, kRed);
         e.R(59, {}).R(27, {8, 8}).R(54, {40, 8}).R(54, {40, 40}).R(54, {8, 40}).R(60, {}).R(62, {0, 0, 0, 0});
       },
       {{24, 24, kGreen}, {24, 8, kGreen}}},
      {"path stroke only",
       [](EmfWriter& e) {
         e.Brush(1, 0, kGreen).Pen(2, 0, 3, kRed);
         e.R(59, {}).R(27, {8, 24}).R(54, {40, 24}).R(60, {}).R(64, {0, 0, 0, 0});
       },
       {{24, 24, kRed}, {24, 30, kWhite}}},
      {"intersect clip rectangle",
       [](EmfWriter& e) {
         e.Brush(1, 0, kRed).NullPen().R(30, {0, 0, 24, 48}).R(43, {0, 0, 48, 48});
       },
       {{10, 24, kRed}, {36, 24, kWhite}}},
      {"exclude clip rectangle",
       [](EmfWriter& e) {
         e.Brush(1, 0, kRed).NullPen().R(29, {16, 16, 32, 32}).R(43, {0, 0, 48, 48});
       },
       {{8, 8, kRed}, {24, 24, kWhite}}},
      {"clip region (device units), then reset by restore",
       [](EmfWriter& e) {
         e.Brush(1, 0, kRed).NullPen().R(33, {});
         e.R(75, {48, 5, 32, 1, 1, 16, 0, 0, 24, 48, 0, 0, 24, 48});
         e.R(43, {0, 0, 48, 24}).R(34, {-1}).Brush(2, 0, kBlue).R(43, {0, 24, 48, 48});
       },
       {{10, 10, kRed}, {36, 10, kWhite}, {36, 36, kBlue}}},
      {"save / restore brings back the brush",
       [](EmfWriter& e) {
         e.Brush(1, 0, kRed).NullPen().R(33, {}).Brush(2, 0, kGreen).R(34, {-1}).R(43, {0, 0, 48, 48});
       },
       {{24, 24, kRed}}},
      {"anisotropic window of 200 units on the 48-pixel viewport",
       [](EmfWriter& e) {
         // A window of 200 units over 48 pixels scales by 48/200, so the rectangle from 0 to 100
         // units covers pixels 0 to 24: (12, 12) is red and (36, 36) stays white.
         e.R(17, {8}).R(9, {200, 200}).R(11, {48, 48}).Brush(1, 0, kRed).NullPen().R(43, {0, 0, 100, 100});
       },
       {{12, 12, kRed}, {36, 36, kWhite}}},
      {"window origin shifts the drawing",
       [](EmfWriter& e) {
         // A window origin of -24 moves unit 0 to pixel 24, so the rectangle from 0 to 24 lands on
         // pixels 24 to 48.
         e.R(10, {-24, 0}).Brush(1, 0, kRed).NullPen().R(43, {0, 0, 24, 48});
       },
       {{36, 24, kRed}, {12, 24, kWhite}}},
      {"isotropic mapping keeps squares square",
       [](EmfWriter& e) {
         // The window is 100 x 100 and the viewport 48 x 24. Isotropic mapping uses the smaller
         // scale, 24/100, on both axes, so the 100-unit square is 24 x 24 pixels and (36, 12) and
         // (12, 36) stay white.
         e.R(17, {7}).R(9, {100, 100}).R(11, {48, 24}).Brush(1, 0, kRed).NullPen().R(43, {0, 0, 100, 100});
       },
       {{12, 12, kRed}, {36, 12, kWhite}, {12, 36, kWhite}}},
      {"himetric: y runs up from the viewport origin",
       [](EmfWriter& e) {
         // 0.01 mm units: 6.35 mm is 24 pixels at 96 dpi.
         e.R(17, {3}).R(12, {0, 48}).Brush(1, 0, kRed).NullPen().R(43, {0, 0, 635, 635});
       },
       {{12, 36, kRed}, {12, 12, kWhite}, {36, 36, kWhite}}},
      {"world transform: scale 2 and a shift",
       [](EmfWriter& e) {
         // The six floats are a 2 x 2 scale and a shift of 24 in x. The rectangle from 0 to 12
         // therefore becomes x 24 to 48 and y 0 to 24: (30, 6) is red, while (30, 30) and (6, 6)
         // stay white.
         std::vector<uint8_t> b;
         for (float f : {2.f, 0.f, 0.f, 2.f, 24.f, 0.f}) PutF(b, f);
         e.Raw(35, b).Brush(1, 0, kRed).NullPen().R(43, {0, 0, 12, 12});
       },
       {{30, 6, kRed}, {30, 30, kWhite}, {6, 6, kWhite}}},
      {"modify world transform, multiply then back to identity",
       [](EmfWriter& e) {
         // Mode 2 combines a shift of 24, 24 with the current transform, so the first rectangle
         // lands on 24 to 48 on both axes.
         std::vector<uint8_t> b;
         for (float f : {1.f, 0.f, 0.f, 1.f, 24.f, 24.f}) PutF(b, f);
         Put32(b, 2);
         e.Raw(36, b).Brush(1, 0, kRed).NullPen().R(43, {0, 0, 24, 24});
         // The second record uses mode 1 with an all-zero matrix, which the case name says returns
         // to identity; the blue rectangle therefore covers 0 to 24.
         std::vector<uint8_t> id;
         for (int i = 0; i < 6; ++i) PutF(id, 0);
         Put32(id, 1);
         e.Raw(36, id).Brush(2, 0, kBlue).R(43, {0, 0, 24, 24});
       },
       {{36, 36, kRed}, {12, 12, kBlue}, {36, 12, kWhite}}},
      {"stretched 2x2 DIB",
       [](EmfWriter& e) { e.StretchDib(0, 0, 48, 48, Dib2x2(), 2, 2); },
       {{12, 12, kRed}, {36, 12, kGreen}, {12, 36, kBlue}, {36, 36, kWhite}}},
      {"mirrored destination flips the DIB",
       [](EmfWriter& e) { e.StretchDib(48, 0, -48, 48, Dib2x2(), 2, 2); },
       {{12, 12, kGreen}, {36, 12, kRed}}},
      {"StretchDIBits source rectangle counts from the bottom row",
       [](EmfWriter& e) { e.StretchDib(0, 0, 48, 48, Dib2x2(), 1, 1, 0x00CC0020, 1, 0); },
       {{5, 5, kWhite}, {40, 40, kWhite}, {24, 24, kWhite}}},
      {"StretchBlt source rectangle counts from the top row",
       [](EmfWriter& e) { e.StretchBlt(0, 0, 48, 48, Dib2x2(), 1, 0, 1, 1); },
       {{5, 5, kGreen}, {40, 40, kGreen}}},
      {"StretchBlt with SRCPAINT ors the source onto the picture",
       [](EmfWriter& e) {
         // SRCPAINT combines the red page and the green source bit by bit, so the pixel becomes
         // (255, 255, 0).
         e.Brush(1, 0, kRed).NullPen().R(43, {0, 0, 48, 48});
         e.StretchBlt(0, 0, 48, 48, Dib24({{kGreen}}), 0, 0, 1, 1, 0x00EE0086);
       },
       {{24, 24, Rgb(255, 255, 0)}}},
      {"DIB pattern brush tiles from the picture's origin",
       [](EmfWriter& e) {
         // The 2 x 2 pattern repeats every two pixels from (0, 0): even x and even y give red, so
         // (10, 10) is red, and (47, 47), with both coordinates odd, is white.
         e.PatternBrush(1, Dib2x2()).NullPen().R(43, {0, 0, 48, 48});
       },
       {{10, 10, kRed}, {11, 10, kGreen}, {10, 11, kBlue}, {11, 11, kWhite}, {47, 47, kWhite}}},
      {"arc: the outline of the top-right quarter only",
       [](EmfWriter& e) {
         // The green brush must not show: the record strokes only the arc, so the centre and the
         // other quarters stay white.
         e.Brush(1, 0, kGreen).Pen(2, 0, 3, kRed).R(45, {0, 0, 48, 48, 48, 24, 24, 0});
       },
       {{41, 7, kRed}, {7, 41, kWhite}, {7, 7, kWhite}, {24, 24, kWhite}}},
      {"clip path: a rectangle made in a path bracket",
       [](EmfWriter& e) {
         // The path holds the left-half rectangle and becomes the clip, so the full-picture red
         // rectangle paints only x below 24.
         e.R(59, {}).R(43, {0, 0, 24, 48}).R(60, {}).R(67, {5});
         e.Brush(1, 0, kRed).NullPen().R(43, {0, 0, 48, 48});
       },
       {{12, 24, kRed}, {36, 24, kWhite}}},
      {"dashed pen: dashes in the pen colour, gaps in the background colour",
       [](EmfWriter& e) {
         // Record 25 sets the background colour that the gaps take; the asserted points alternate
         // between dash and gap along row 24.
         e.R(25, {int64_t(kBlue)}).Pen(2, 1, 1, kRed).Poly16(87, {0, 24, 48, 24});
       },
       {{2, 24, kRed}, {20, 24, kBlue}, {30, 24, kRed}, {45, 24, kBlue}, {20, 20, kWhite}}},
      {"bitblt without a source fills with the brush (PATCOPY)",
       [](EmfWriter& e) {
         e.Brush(1, 0, kGreen);
         // The body opens with zero bounds, then the destination, then the raster operation. All
         // the words after it are zeros, so no source bitmap comes with the record and only the
         // brush paints.
         std::vector<uint8_t> b;
         for (int i = 0; i < 4; ++i) Put32(b, 0);
         for (int v : {8, 8, 16, 16}) Put32(b, v);
         Put32(b, 0x00F00021);
         for (int i = 0; i < 2 + 6 + 2 + 4; ++i) Put32(b, 0);
         e.Raw(76, b);
       },
       {{12, 12, kGreen}, {30, 30, kWhite}}},
      {"ROP2 XOR: white over white gives black",
       [](EmfWriter& e) {
         // The pen and brush are combined with the page by XOR: white over white gives black on
         // the left half, and the right half keeps its white page.
         e.R(20, {7}).Brush(1, 0, kWhite).NullPen().R(43, {0, 0, 24, 48});
       },
       {{12, 24, kBlack}, {36, 24, kWhite}}},
      {"ROP2 NOP draws nothing",
       [](EmfWriter& e) {
         e.R(20, {11}).Brush(1, 0, kRed).NullPen().R(43, {0, 0, 48, 48});
       },
       {{24, 24, kWhite}}},
      {"set pixel",
       [](EmfWriter& e) {
         e.R(15, {5, 7, int64_t(kRed)});
       },
       {{5, 7, kRed}, {6, 7, kWhite}}},
      {"stock black brush and null brush",
       [](EmfWriter& e) {
         // The first rectangle uses the stock black brush. The second selects the stock null
         // brush, so the right half keeps the white page.
         e.Select(0x80000004u).NullPen().R(43, {0, 0, 24, 48}).Select(0x80000005u).R(43, {24, 0, 48, 48});
       },
       {{12, 24, kBlack}, {36, 24, kWhite}}},
      {"deleted object leaves the selection alone; unknown records are skipped",
       [](EmfWriter& e) {
         // Record 40 deletes object 1 while it is selected, and the red fill that follows shows
         // the brush still in use. Record 999 is unknown, and the drawing goes on past it.
         e.Brush(1, 0, kRed).NullPen().R(40, {1}).R(999, {1, 2, 3}).R(43, {0, 0, 48, 48});
       },
       {{24, 24, kRed}}},
  };
  // SCOPED_TRACE puts the case name in every failure message, so a failing pixel can be traced to
  // its record family.
  for (const PixelCase& c : cases) {
    SCOPED_TRACE(c.name);
    EmfWriter e;
    c.records(e);
    auto d = Draw(e.Bytes());
    // The failure text goes into the message, so a decoding error shows up as its reason and not
    // only as a pixel mismatch.
    ASSERT_FALSE(d->aborted) << d->failure.Text();
    ASSERT_EQ(d->bmp.Width(), 48);
    ASSERT_EQ(d->bmp.Height(), 48);
    for (const auto& [x, y, colour] : c.expect)
      EXPECT_EQ(d->At(x, y), colour) << "at " << x << "," << y << std::hex << " got " << d->At(x, y);
  }
}

// Hatched brushes: lines of the hatch colour on the background colour (opaque
// background mode) or on what was there (transparent mode).
TEST(MetafileEmf, HatchBrushesAndBackgroundMode) {
  // The same drawing runs twice. In opaque mode the gaps between hatch lines take the blue
  // background colour; in transparent mode they keep the green fill underneath.
  for (bool opaque : {true, false}) {
    SCOPED_TRACE(opaque ? "opaque" : "transparent");
    EmfWriter e;
    e.Brush(1, 0, kGreen).NullPen().R(43, {0, 0, 48, 48});
    // The background colour is blue, and mode 2 or 1 chooses opaque or transparent as the test
    // comment states.
    e.R(25, {int64_t(kBlue)}).R(18, {opaque ? 2 : 1});
    e.Brush(2, 2, kRed, 0).R(43, {0, 0, 48, 48});  // horizontal hatch
    auto d = Draw(e.Bytes());
    ASSERT_FALSE(d->aborted);
    const int red = d->Count(kRed, 0, 0, 48, 48);
    const int gaps = d->Count(opaque ? kBlue : kGreen, 0, 0, 48, 48);
    // A horizontal hatch must give more than three full rows of red and more than thirty rows of
    // gap colour. Together they must cover all 48 * 48 = 2304 pixels, so no third colour appears.
    EXPECT_GT(red, 48 * 3);
    EXPECT_GT(gaps, 48 * 30);
    EXPECT_EQ(red + gaps, 48 * 48);
    // Horizontal lines: every row is one colour.
    for (int y = 0; y < 48; ++y) EXPECT_EQ(d->Count(d->At(0, y), 0, y, 48, y + 1), 48) << y;
  }
}

// Text: a bold glyph lands at the reference point as the alignment says, in
// the text colour, with a cell of background colour in opaque mode.
TEST(MetafileEmf, TextAlignmentColourAndBackground) {
  // The ink rectangle is half-open like Count's; every red pixel must fall inside it, and the
  // checks depend on a bold 30-pixel font.
  struct Case {
    int align;
    int x, y;
    int inkX0, inkX1, inkY0, inkY1;  // where all the ink must be
  };
  const std::vector<Case> cases = {
      {0, 4, 4, 4, 48, 4, 48},         // left, top
      {2, 44, 4, 0, 44, 4, 48},        // right
      {6 | 24, 24, 40, 0, 48, 0, 40},  // centre, baseline
      {8, 4, 44, 4, 48, 0, 42},        // bottom: above the descent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.align);
    EmfWriter e;
    // Record 22 takes the alignment, record 24 the red text colour, and mode 1 keeps the
    // background transparent, so the only red pixels are glyph ink.
    e.R(22, {c.align}).R(24, {int64_t(kRed)}).R(18, {1});
    e.Font(1, -30, u"DejaVu Sans", 700).Text(c.x, c.y, u"H");
    auto d = Draw(e.Bytes());
    ASSERT_FALSE(d->aborted);
    const int ink = d->Count(kRed, 0, 0, 48, 48);
    const int inside = d->Count(kRed, c.inkX0, c.inkY0, c.inkX1, c.inkY1);
    EXPECT_GT(ink, 40);
    EXPECT_EQ(inside, ink);
    // Both bits of 6 set means horizontally centred. The left and right halves around x = 24 must
    // then hold the same ink within one eighth of the total.
    if ((c.align & 6) == 6) {  // centred: as much ink left of the point as right of it
      EXPECT_NEAR(d->Count(kRed, 0, 0, 24, 48), d->Count(kRed, 24, 0, 48, 48), ink / 8);
    }
  }
  // Opaque background mode paints the text cell.
  EmfWriter e;
  // This file writes no background-mode record, so the blue cell around the glyph comes from the
  // default mode being opaque.
  e.R(24, {int64_t(kRed)}).R(25, {int64_t(kBlue)}).Font(1, -20, u"DejaVu Sans").Text(2, 2, u"i");
  auto d = Draw(e.Bytes());
  EXPECT_GT(d->Count(kBlue, 0, 0, 48, 48), 20);
  EXPECT_GT(d->Count(kRed, 0, 0, 48, 48), 5);
  // An escapement of 90 degrees runs the text upward from the reference point,
  // the glyphs' tops facing left.
  EmfWriter up;
  // The last font argument is an escapement of 900, in tenths of a degree, that is 90 degrees;
  // alignment 24 is the baseline value used in the table above.
  up.R(22, {24}).R(24, {int64_t(kRed)}).R(18, {1}).Font(1, -16, u"DejaVu Sans", 700, 900).Text(30, 46, u"HHH");
  auto u = Draw(up.Bytes());
  ASSERT_FALSE(u->aborted);
  const int ink = u->Count(kRed, 0, 0, 48, 48);
  EXPECT_GT(ink, 60);
  // The glyphs are 16 pixels high and the reference point is at x = 30, so all ink must lie
  // between x 14 and 31.
  EXPECT_EQ(u->Count(kRed, 14, 0, 31, 48), ink);     // left of the reference point, within a glyph's height
  EXPECT_GT(u->Count(kRed, 0, 0, 48, 24), ink / 4);  // and well up the picture
}

// --- sizes, transparency and the WMF header -----------------------------

std::vector<uint8_t> PlaceableSquare(int size, int inch) {
  // The frame is size x size units at inch units per inch, and the window is set to the same
  // extent, so one window unit maps to one frame unit.
  WmfWriter w(0, 0, size, size, inch);
  w.R(0x020C, {size, size}).R(0x020B, {0, 0});
  // The box covers the middle half of the frame, from size/4 to 3*size/4, so the centre pixel of
  // any drawn size is red.
  w.Brush(kRed).Pen(5, 0, 0).Box(0x041B, size / 4, size / 4, 3 * size / 4, 3 * size / 4);
  return w.Bytes();
}

// Sizes come from the placeable header's frame and units per inch unless the caller gives them,
// and the longer side is held to the image limits.
TEST(MetafileWmf, SizesFollowTheHeaderTheCallerAndTheCap) {
  struct Case {
    const char* name;
    int frame, inch, w, h;
    int wantW, wantH;
  };
  const std::vector<Case> cases = {
      {"natural at 96 units per inch", 40, 96, -1, -1, 40, 40},
      {"natural at 1440 units per inch", 1440, 1440, -1, -1, 96, 96},
      {"given size", 40, 96, 30, 20, 30, 20},
      {"width given, height proportional", 40, 96, 60, -1, 60, 60},
      {"height given, width proportional", 40, 96, -1, 10, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Draw(PlaceableSquare(c.frame, c.inch), c.w, c.h);
    ASSERT_FALSE(d->aborted) << d->failure.Text();
    EXPECT_EQ(d->bmp.Width(), c.wantW);
    EXPECT_EQ(d->bmp.Height(), c.wantH);
    EXPECT_EQ(d->params.PixelWidth, c.wantW);
    EXPECT_EQ(d->params.BitsPerSample, 8);
    EXPECT_EQ(d->params.SamplesPerPixel, 3);
    EXPECT_EQ(d->At(c.wantW / 2, c.wantH / 2), kRed);
  }
  // The longer side is held to 16,000 pixels: a 32000 x 4 frame draws 16000 x 2.
  WmfWriter w(0, 0, 32000, 4, 96);
  w.Brush(kRed).Pen(5, 0, 0).Box(0x041B, 0, 0, 32000, 4);
  auto d = Draw(w.Bytes());
  ASSERT_FALSE(d->aborted);
  EXPECT_EQ(d->bmp.Width(), 16000);
  EXPECT_EQ(d->bmp.Height(), 2);
  EXPECT_EQ(d->At(15999, 1), kRed);
  // That side is the image limits' own: lowered, the drawing follows it.
  const TIEImageLimits normal = IEImageLimits();
  TIEImageLimits drawn = normal;
  drawn.MaxDrawnSide = 8000;
  SetIEImageLimits(drawn);
  // With the side lowered to 8000, the 32000 x 4 frame scales by a quarter, to 8000 x 1.
  auto smaller = Draw(w.Bytes());
  SetIEImageLimits(normal);
  ASSERT_FALSE(smaller->aborted);
  EXPECT_EQ(smaller->bmp.Width(), 8000);
  EXPECT_EQ(smaller->bmp.Height(), 1);
}

TEST(MetafileWmf, KeyColourPassBuildsTheAlphaPlane) {
  // The background is a key colour, not white. Pixels still holding it after drawing get alpha 0
  // and painted pixels get 255: (0, 0) and (39, 39) lie outside the box from 10 to 30, and (20,
  // 20) lies inside it.
  auto d = Draw(PlaceableSquare(40, 96), -1, -1, Rgb(10, 20, 30));
  ASSERT_FALSE(d->aborted);
  EXPECT_EQ(d->At(0, 0), Rgb(10, 20, 30));  // background fill
  EXPECT_EQ(d->mask.GetPixel(0, 0), 0);
  EXPECT_EQ(d->mask.GetPixel(20, 20), 255);
  EXPECT_EQ(d->mask.GetPixel(39, 39), 0);
  // A picture that paints its background in the key colour's neighbour stays opaque.
  WmfWriter w(0, 0, 10, 10, 96);
  // The box covers all 10 x 10 pixels, so the middle pixel is painted and stays opaque.
  w.Brush(Rgb(3, 2, 2)).Pen(5, 0, 0).Box(0x041B, 0, 0, 10, 10);
  auto all = Draw(w.Bytes());
  EXPECT_EQ(all->mask.GetPixel(5, 5), 255);
  // Without the flag there is no mask.
  auto none = Draw(PlaceableSquare(40, 96), -1, -1, 0xFFFFFF, false);
  EXPECT_TRUE(none->mask.IsEmpty());
}

// A 1000-unit window over 100 pixels scales by 1/10. The triangle with corners (0, 0), (500, 0)
// and (0, 500) covers pixels where x + y < 50, the ellipse fills the box from 50 to 100, and the
// DIB lands at x 50 to 100, y 0 to 50.
TEST(MetafileWmf, RecordsDrawThroughTheFilesWindow) {
  // Window 0..1000 on a 100-pixel frame: a polygon, an ellipse, text and a DIB.
  WmfWriter w(0, 0, 100, 100, 96);
  w.R(0x0103, {8}).R(0x020B, {0, 0}).R(0x020C, {1000, 1000});
  w.Brush(kGreen).Pen(5, 0, 0);
  w.R(0x0324, {3, 0, 0, 500, 0, 0, 500});  // triangle in the top-left quarter
  w.Brush(kBlue).Box(0x0418, 500, 500, 1000, 1000);
  // StretchDIB: rop, usage, srcH, srcW, ySrc, xSrc, dstH, dstW, yDst, xDst, DIB
  std::vector<uint8_t> body;
  Put32(body, 0x00CC0020);
  // Reversed as the comment above lists: usage 0, a 2 x 2 source at (0, 0), and a 500 x 500
  // destination at x 500, y 0. Each source pixel becomes a 25-pixel square, so (60, 10) is red,
  // (60, 40) blue and (90, 40) white.
  for (int v : {0, 2, 2, 0, 0, 500, 500, 0, 500}) Put16(body, v);
  const auto dib = Dib2x2();
  body.insert(body.end(), dib.begin(), dib.end());
  w.Raw(0x0F43, body);
  auto d = Draw(w.Bytes());
  ASSERT_FALSE(d->aborted) << d->failure.Text();
  ASSERT_EQ(d->bmp.Width(), 100);
  EXPECT_EQ(d->At(10, 10), kGreen);
  EXPECT_EQ(d->At(45, 45), kWhite);
  EXPECT_EQ(d->At(75, 75), kBlue);
  EXPECT_EQ(d->At(52, 52), kWhite);  // corner of the ellipse's box
  EXPECT_EQ(d->At(60, 10), kRed);    // DIB top-left
  EXPECT_EQ(d->At(90, 40), kWhite);  // DIB bottom-right
  EXPECT_EQ(d->At(60, 40), kBlue);
}

// WMF records keep their parameters in reverse order, one 16-bit word each:
// one drawing per family on a 48 x 48 frame of 48 units, pixels asserted.
TEST(MetafileWmf, RecordFamiliesDrawTheirPixels) {
  struct Case {
    const char* name;
    std::function<void(WmfWriter&)> records;
    std::vector<std::tuple<int, int, uint32_t>> expect;
  };
  // Builds a WMF body from 16-bit words followed by a DIB, for records that carry a bitmap after
  // their parameters.
  auto withDib = [](std::initializer_list<int> words, const std::vector<uint8_t>& dib) {
    std::vector<uint8_t> b;
    for (int v : words) Put16(b, v);
    b.insert(b.end(), dib.begin(), dib.end());
    return b;
  };
  const std::vector<Case> cases = {
      {"round rectangle: corner cut, middle filled",
       [](WmfWriter& w) {
         w.Brush(kBlue).Pen(5, 0, 0).R(0x061C, {30, 30, 48, 48, 0, 0});
       },
       {{24, 24, kBlue}, {1, 1, kWhite}, {24, 1, kBlue}}},
      {"pie: the quarter from 0 to 90 degrees",
       [](WmfWriter& w) {
         // The box and radial points are those of the EMF pie, written last to first.
         w.Brush(kRed).Pen(5, 0, 0).R(0x081A, {0, 24, 24, 48, 48, 48, 0, 0});
       },
       {{34, 14, kRed}, {14, 34, kWhite}, {14, 14, kWhite}}},
      {"chord: the segment beyond the chord",
       [](WmfWriter& w) {
         w.Brush(kGreen).Pen(5, 0, 0).R(0x0830, {0, 24, 24, 48, 48, 48, 0, 0});
       },
       {{38, 10, kGreen}, {28, 20, kWhite}}},
      {"poly-polygon with alternate fill leaves the inner square open",
       [](WmfWriter& w) {
         w.Brush(kRed).Pen(5, 0, 0);
         // Points are not reversed: the polygon count, the two point counts, then the same outer
         // and inner squares as SquareInSquare.
         w.R(0x0538, {2, 4, 4, 4, 4, 44, 4, 44, 44, 4, 44, 16, 16, 32, 16, 32, 32, 16, 32});
       },
       {{8, 8, kRed}, {24, 24, kWhite}}},
      {"save, change the brush, restore",
       [](WmfWriter& w) {
         w.Brush(kRed).Pen(5, 0, 0).R(0x001E, {}).Brush(kGreen).R(0x0127, {-1}).Box(0x041B, 0, 0, 48, 48);
       },
       {{24, 24, kRed}}},
      {"DIB pattern brush tiles from the picture's origin",
       [&](WmfWriter& w) {
         // The pattern brush record created here becomes object 0, and record 0x012D selects an
         // object by index.
         w.Pen(5, 0, 0).Raw(0x0142, withDib({5, 0}, Dib2x2())).R(0x012D, {1}).Box(0x041B, 0, 0, 48, 48);
       },
       {{10, 10, kRed}, {11, 10, kGreen}, {10, 11, kBlue}, {11, 11, kWhite}}},
      {"DIBStretchBlt of the top-right source pixel",
       // rop, srcH, srcW, ySrc, xSrc, dstH, dstW, yDst, xDst, DIB
       [&](WmfWriter& w) {
         // The raster operation is written as two words, low word first. The source is one pixel
         // at x 1, y 0, and here row 0 is the top row, so the top-right green pixel fills the
         // whole picture.
         w.Raw(0x0B41, withDib({0x0020, 0x00CC, 1, 1, 0, 1, 48, 48, 0, 0}, Dib2x2()));
       },
       {{5, 5, kGreen}, {40, 40, kGreen}}},
      {"DIBBitBlt without a bitmap: PATCOPY with the brush",
       [](WmfWriter& w) {
         w.Brush(kBlue).R(0x0940, {0x0021, 0x00F0, 0, 0, 0, 16, 16, 8, 8});
       },
       {{12, 12, kBlue}, {30, 30, kWhite}}},
      {"region object filled with a brush",
       [](WmfWriter& w) {
         w.Brush(kRed);  // object 0
         // next, type, count, size, scans, maxScan, bbox, then one scan: count, top, bottom, x0, x1, count
         w.R(0x06FF, {0, 6, 0, 0, 34, 1, 2, 0, 0, 24, 48, 2, 0, 48, 0, 24, 2});  // object 1
         w.R(0x0228, {1, 0});
       },
       {{12, 24, kRed}, {36, 24, kWhite}}},
      {"region selected as the clip",
       [](WmfWriter& w) {
         // The brush and the pen take object indices 0 and 1, so the region that follows is object
         // 2.
         w.Brush(kRed).Pen(5, 0, 0);                                             // objects 0, 1
         w.R(0x06FF, {0, 6, 0, 0, 34, 1, 2, 0, 0, 48, 24, 2, 0, 24, 0, 48, 2});  // object 2: top half
         w.R(0x012C, {2}).Box(0x041B, 0, 0, 48, 48);
       },
       {{24, 12, kRed}, {24, 36, kWhite}}},
      {"ROP2 not-destination inverts the white page",
       [](WmfWriter& w) { w.R(0x0104, {6}).Brush(kRed).Pen(5, 0, 0).Box(0x041B, 0, 0, 24, 48); },
       {{12, 24, kBlack}, {36, 24, kWhite}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WmfWriter w(0, 0, 48, 48, 96);
    c.records(w);
    auto d = Draw(w.Bytes());
    ASSERT_FALSE(d->aborted) << d->failure.Text();
    ASSERT_EQ(d->bmp.Width(), 48);
    for (const auto& [x, y, colour] : c.expect)
      EXPECT_EQ(d->At(x, y), colour) << "at " << x << "," << y << std::hex << " got " << d->At(x, y);
  }
}

TEST(MetafileWmf, TextOutAndClipping) {
  // A 96 x 48 frame leaves room for the text to run into the right half, where the clip must stop
  // it.
  WmfWriter w(0, 0, 96, 48, 96);
  // Font: height -40, bold, "DejaVu Sans".
  std::vector<uint8_t> font;
  // Height -40 and weight 700, followed by eight zero bytes, then the face name ending in a NUL.
  for (int v : {-40, 0, 0, 0, 700}) Put16(font, v);
  for (int i = 0; i < 8; ++i) font.push_back(0);
  for (char c : std::string("DejaVu Sans")) font.push_back(uint8_t(c));
  font.push_back(0);
  w.Raw(0x02FB, font).R(0x012D, {0});
  w.R(0x0209, {WmfWriter::Lo(kBlue), WmfWriter::Hi(kBlue)}).R(0x0102, {1});
  // The words are bottom, right, top, left, so the clip is x 0 to 48.
  w.R(0x0416, {48, 48, 0, 0});  // intersect clip: left half
  std::vector<uint8_t> text;
  Put16(text, 4);
  for (char c : std::string("HHHH")) text.push_back(uint8_t(c));
  // In TextOut the string comes before the position, and y is written before x.
  Put16(text, 4);  // y
  Put16(text, 2);  // x
  w.Raw(0x0521, text);
  auto d = Draw(w.Bytes());
  ASSERT_FALSE(d->aborted) << d->failure.Text();
  EXPECT_GT(d->Count(kBlue, 0, 0, 48, 48), 50);
  // Forty-pixel glyphs starting at x = 2 run past x = 48, so no blue pixel to the right of the
  // clip proves that the clip took effect.
  EXPECT_EQ(d->Count(kBlue, 48, 0, 96, 48), 0);
}

// --- broken files ---------------------------------------------------------

TEST(MetafileBroken, BadFilesEndWithAReason) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    TIEFailure reason;  // None: draws without failing
  };
  std::vector<Case> cases;
  // Five bytes are too few for any header.
  cases.push_back({"no header", {1, 2, 3, 4, 5}, TIEFailure::BadHeader});
  {
    auto b = PlaceableSquare(40, 96);
    b[6] = b[10] = 0;  // empty frame
    b[7] = b[11] = 0;
    cases.push_back({"empty placeable frame", b, TIEFailure::BadHeader});
  }
  {
    WmfWriter w(0, 0, 40, 40, 96);
    w.Brush(kRed);
    auto b = w.Bytes();
    // The size field of the final record is patched to 0x10000 words, far past the end of the
    // file, and the record turns into a rectangle so the reader must act on that size.
    Patch32(b, b.size() - 6, 0x10000);  // the EOF record claims a huge size
    b[b.size() - 2] = 0x1B;             // and is a rectangle
    b[b.size() - 1] = 0x04;
    cases.push_back({"WMF record past the end", b, TIEFailure::BadData});
  }
  {
    WmfWriter w(0, 0, 40, 40, 96);
    // The polygon claims 30000 points but the record holds two.
    w.R(0x0324, {30000, 0, 0, 10, 10});  // polygon count over the record
    cases.push_back({"WMF count over the record", w.Bytes(), TIEFailure::BadData});
  }
  {
    WmfWriter w(0, 0, 40, 40, 96);
    // Two polygons are announced, but only one count follows.
    w.R(0x0538, {2, 3});  // poly-polygon: second count missing
    cases.push_back({"WMF poly-polygon counts cut short", w.Bytes(), TIEFailure::BadData});
  }
  {
    EmfWriter e;
    e.R(43, {0, 0, 10, 10});
    auto b = e.Bytes();
    // This writes 4 into the size field of the rectangle record, below the 8 bytes its size and
    // type fields already take.
    Patch32(b, 88 + 4, 4);  // record size below 8
    cases.push_back({"EMF record size too small", b, TIEFailure::BadData});
  }
  {
    EmfWriter e;
    e.R(86, {0, 0, 0, 0, 0x7FFFFFFF, 1, 1});  // polygon16 with a huge count
    cases.push_back({"EMF huge count", e.Bytes(), TIEFailure::BadData});
  }
  {
    EmfWriter e;
    e.R(91, {0, 0, 0, 0, 0x40000000, 4});  // poly-polygon with a huge polygon count
    cases.push_back({"EMF huge polygon count", e.Bytes(), TIEFailure::BadData});
  }
  {
    EmfWriter e;
    e.R(84, {0, 0, 0, 0, 1, 0, 0, 5, 5, 1000, 76, 0, 0, 0, 0, 0, 0});  // text past the record
    cases.push_back({"EMF text string past the record", e.Bytes(), TIEFailure::BadData});
  }
  {
    EmfWriter e;
    e.Brush(1, 0, kRed).NullPen();
    // 5000 saves followed by 5000 restores must draw without failing.
    for (int i = 0; i < 5000; ++i) e.R(33, {});
    e.R(43, {0, 0, 48, 48});
    for (int i = 0; i < 5000; ++i) e.R(34, {-1});
    cases.push_back({"deep save stack", e.Bytes(), TIEFailure::None});
  }
  {
    EmfWriter e;
    e.Brush(1, 0, kRed).NullPen().R(43, {-2000000000, -2000000000, 2000000000, 2000000000});
    // A window of 1 unit over a viewport of 0x7FFFFFFF gives a scale that overflows int32
    // arithmetic. The case expects no failure at all.
    e.R(17, {8}).R(9, {1, 1}).R(11, {0x7FFFFFFF, 0x7FFFFFFF}).R(42, {-5, -5, 5, 5});
    e.Pen(2, 1, 1, kBlue).R(54, {1000000, 1000000});  // a dashed line far off the canvas
    cases.push_back({"huge coordinates and scales", e.Bytes(), TIEFailure::None});
  }
  {
    EmfWriter e;
    auto b = e.Bytes();
    // The frame and bounds fields are set to zero, so the header gives no size.
    Patch32(b, 24, 0);  // no frame
    Patch32(b, 32, 0);
    Patch32(b, 16, 0);  // and no bounds
    cases.push_back({"EMF without a size", b, TIEFailure::BadHeader});
  }
  {
    // A plain WMF that draws nothing has no size.
    WmfWriter w(0, 0, 0, 0, 0, false);
    cases.push_back({"plain WMF drawing nothing", w.Bytes(), TIEFailure::BadData});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is drawn at a given 48 x 48, so a failure comes from the records or the header
    // and not from size defaults; the drawing must abort exactly when a reason is expected.
    auto d = Draw(c.bytes, 48, 48);
    EXPECT_EQ(d->failure.Reason, c.reason) << d->failure.Text();
    EXPECT_EQ(d->aborted, c.reason != TIEFailure::None);
  }
}

// A plain WMF takes its size from its window (one unit a pixel).
TEST(MetafileWmf, PlainFileSizedByItsWindow) {
  WmfWriter w(0, 0, 0, 0, 0, false);
  // Words go y first: origin (100, 100), extent 60 wide and 30 high. The box from 100 to 130 lands
  // on pixels 0 to 30, so (40, 10) stays white.
  w.R(0x0103, {8}).R(0x020B, {100, 100}).R(0x020C, {30, 60});  // y first
  w.Brush(kRed).Box(0x041B, 100, 100, 130, 130);
  auto d = Draw(w.Bytes());
  ASSERT_FALSE(d->aborted) << d->failure.Text();
  EXPECT_EQ(d->bmp.Width(), 60);
  EXPECT_EQ(d->bmp.Height(), 30);
  EXPECT_EQ(d->At(10, 10), kRed);
  EXPECT_EQ(d->At(40, 10), kWhite);
}

// A size the header does not state is held to the unframed side; one the
// caller asks for is not.
TEST(MetafileWmf, PlainFileWindowHeldToTheUnframedSide) {
  WmfWriter w(0, 0, 0, 0, 0, false);
  // The extent is 10000 x 5000. Held to a 4096-pixel longer side, the natural size is 4096 x 2048,
  // while a requested width of 5000 keeps the 2:1 ratio at 5000 x 2500 with no cap.
  w.R(0x0103, {8}).R(0x020C, {5000, 10000});  // anisotropic, window 10000 x 5000
  w.Brush(kRed).Box(0x041B, 0, 0, 10000, 5000);
  auto natural = Draw(w.Bytes(), -1, -1, 0xFFFFFF, false);
  ASSERT_FALSE(natural->aborted) << natural->failure.Text();
  EXPECT_EQ(natural->bmp.Width(), 4096);
  EXPECT_EQ(natural->bmp.Height(), 2048);
  EXPECT_EQ(natural->At(4095, 2047), kRed);
  auto asked = Draw(w.Bytes(), 5000, -1, 0xFFFFFF, false);
  ASSERT_FALSE(asked->aborted) << asked->failure.Text();
  EXPECT_EQ(asked->bmp.Width(), 5000);
  EXPECT_EQ(asked->bmp.Height(), 2500);
}

// Records that paint more than the file's size allows stop as "too complex":
// what was painted before stays, and no key-colour pass runs after.
TEST(MetafileBroken, WorkPastTheBudgetStopsAsTooComplex) {
  const TIEImageLimits normal = IEImageLimits();
  TIEImageLimits lowered = normal;
  // Each 256 x 256 rectangle paints 65,536 pixels. Five paint 327,680, under the budget of 524,288
  // pixels plus the file's bytes; a hundred paint 6,553,600 and run over it.
  lowered.WorkPerByte = 1;  // (bytes + 512 KiB) pixels of painting
  SetIEImageLimits(lowered);
  struct Case {
    const char* name;
    int rects;
    bool refused;
  };
  for (const Case& c : {Case{"a few covering rectangles", 5, false}, Case{"many", 100, true}}) {
    SCOPED_TRACE(c.name);
    EmfWriter e(256, 256);
    e.Brush(1, 0, kRed).NullPen();
    for (int i = 0; i < c.rects; ++i) e.R(43, {0, 0, 256, 256});
    auto d = Draw(e.Bytes());
    EXPECT_EQ(d->aborted, c.refused);
    EXPECT_EQ(d->failure.Reason, c.refused ? TIEFailure::TooComplex : TIEFailure::None) << d->failure.Text();
    // The first rectangles are painted before the budget runs out, so the centre is red in both
    // cases.
    EXPECT_EQ(d->At(128, 128), kRed);
    // An empty mask shows that no key-colour pass ran after the refusal.
    EXPECT_EQ(d->mask.IsEmpty(), c.refused);
  }
  SetIEImageLimits(normal);
}

TEST(MetafileFormat, ProbesAndDescriptorRead) {
  const auto wmf = PlaceableSquare(40, 96);
  EmfWriter e;
  e.Brush(1, 0, kRed).NullPen().R(43, {0, 0, 24, 24});
  const auto emf = e.Bytes();
  // Each probe must accept its own format and reject the other. The stream is rewound between
  // probes so the second one starts at byte 0 whatever the first one read.
  TIEMemoryStream sw(wmf), se(emf);
  EXPECT_TRUE(WMFProbe(sw));
  sw.SetPosition(0);
  EXPECT_FALSE(EMFProbe(sw));
  EXPECT_TRUE(EMFProbe(se));
  se.SetPosition(0);
  EXPECT_FALSE(WMFProbe(se));
  // Through the descriptor: natural size, mask, parameters-only reads.
  auto d = DecodeWith(EMFFormat(), emf);
  ASSERT_TRUE(d->Ok()) << d->failure.Text();
  EXPECT_EQ(d->bmp.Width(), 48);
  EXPECT_EQ(d->mask.GetPixel(10, 10), 255);
  EXPECT_EQ(d->mask.GetPixel(40, 40), 0);
  // The third argument asks for parameters only: the width is filled in and no pixels are decoded.
  auto p = DecodeWith(WMFFormat(), wmf, true);
  ASSERT_TRUE(p->Ok());
  EXPECT_EQ(p->params.PixelWidth, 40);
  EXPECT_FALSE(p->bmp.HasPixels());
}

// --- the corpus -----------------------------------------------------------

// The public files draw a red disc with a black outline. The EMF fills its
// frame; the WMF's polygon sits 256 units right and down of its window (as the
// exporting program wrote it), so following the file's mapping the disc is
// off-centre and cut at the right and bottom edges.
TEST(MetafileConformance, CorpusFilesDrawTheirDisc) {
  for (const char* name : {"drawing.emf", "drawing.wmf"}) {
    SCOPED_TRACE(name);
    const std::string path = CorpusDir() + "/pillow/" + name;
    auto d = Draw(ReadWholeFile(path));
    ASSERT_FALSE(d->aborted) << d->failure.Text();
    EXPECT_EQ(d->bmp.Width(), 110);
    EXPECT_EQ(d->bmp.Height(), 110);
    // The picture is square, so w is used for both dimensions.
    const int w = d->bmp.Width();
    int red = 0;
    for (int y = 0; y < w; ++y)
      for (int x = 0; x < w; ++x) {
        const TIEColorTriple c = d->bmp.PixelColor(x, y);
        // Anti-aliased edges are not pure red, so a pixel counts as red by threshold and not by
        // exact colour.
        red += c.r > 200 && c.g < 60 && c.b < 60;
      }
    const bool emf = std::string(name) == "drawing.emf";
    if (emf) {
      EXPECT_EQ(d->At(w / 2, w / 2), kRed);
      // A disc filling a 110-pixel frame covers π/4 * 110² ≈ 9503 pixels; the count must reach 85%
      // of that, about 8078, and stay below it.
      EXPECT_GT(red, 0.85 * M_PI / 4 * w * w);
      EXPECT_LT(red, M_PI / 4 * w * w);
      EXPECT_EQ(d->mask.GetPixel(2, 2), 0);
      EXPECT_EQ(d->mask.GetPixel(w / 2, w / 2), 255);
    } else {
      // Following the file's mapping, the WMF disc sits right of and below the centre and runs off
      // the picture at x = 109.
      EXPECT_EQ(d->At(70, 70), kRed);
      EXPECT_EQ(d->At(25, 25), kWhite);
      EXPECT_EQ(d->At(109, 80), kRed);  // cut at the edge
    }
  }
}

}  // namespace
}  // namespace tavrelo
