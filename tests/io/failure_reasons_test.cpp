// SPDX-License-Identifier: GPL-3.0-or-later
// Why a load failed: each reader names the guard that fired (truncated data, a bad
// header, an image over the size limits, a variant it does not read).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/limits.h"
#include "io/image_io.h"
#include "support/test_support.h"

namespace tavrelo {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

void WriteBytes(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

Bytes Cut(Bytes b, double keep) {
  b.resize(size_t(double(b.size()) * keep));
  return b;
}

Bytes Patched(Bytes b, size_t at, std::initializer_list<uint8_t> with) {
  for (uint8_t v : with) b.at(at++) = v;
  return b;
}

// Position of the first marker 0xFF `code` of a JPEG.
size_t MarkerAt(const Bytes& b, uint8_t code) {
  for (size_t i = 0; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == code) return i;
  ADD_FAILURE() << "no marker " << int(code);
  return 0;
}

TEST(FailureReasons, EachReaderNamesTheGuardThatFired) {
  const std::string dir = testing::TempDir();
  // 40 x 30 pictures of noise (so that every format has real image data).
  std::string out;
  ASSERT_EQ(
      testing::RunCommand(testing::Python() +
                              " -c \"import sys, random\nfrom PIL import Image\n"
                              "random.seed(3)\nim = Image.new('RGB', (40, 30))\n"
                              "im.putdata([tuple(random.randrange(256) for _ in range(3)) for _ in range(1200)])\n"
                              "for e in ('gif', 'bmp', 'png', 'jpg'): im.save(sys.argv[1] + '/ok.' + e)\n\" " +
                              dir,
                          &out),
      0);
  const Bytes gif = ReadBytes(dir + "/ok.gif"), bmp = ReadBytes(dir + "/ok.bmp"), png = ReadBytes(dir + "/ok.png"),
              jpg = ReadBytes(dir + "/ok.jpg");
  ASSERT_FALSE(gif.empty() || bmp.empty() || png.empty() || jpg.empty());

  struct Case {
    std::string name;
    Bytes data;
    TIEFailure reason;
    bool smallLimits = false;  // the process-wide limits lowered below 40 x 30
  };
  const std::vector<Case> cases = {
      {"cut.gif", Cut(gif, 0.6), TIEFailure::Truncated},
      {"header.gif", Patched(gif, 0, {'G', 'I', 'X'}), TIEFailure::BadHeader},
      {"large.gif", gif, TIEFailure::TooLarge, true},
      {"cut.bmp", Cut(bmp, 0.6), TIEFailure::Truncated},
      {"header.bmp", Patched(bmp, 0, {'B', 'X'}), TIEFailure::BadHeader},
      {"headercut.bmp", Cut(bmp, 0.01), TIEFailure::Truncated},
      {"large.bmp", bmp, TIEFailure::TooLarge, true},
      {"cut.png", Cut(png, 0.6), TIEFailure::Truncated},
      {"header.png", Patched(png, 1, {'Q'}), TIEFailure::BadHeader},
      {"large.png", png, TIEFailure::TooLarge, true},
      {"cut.jpg", Cut(jpg, 0.6), TIEFailure::Truncated},
      {"header.jpg", Patched(jpg, 0, {0, 0, 0}), TIEFailure::BadHeader},
      {"large.jpg", jpg, TIEFailure::TooLarge, true},
      // Lossless JPEG (start of frame 3), which the library does not decode.
      {"lossless.jpg", Patched(jpg, MarkerAt(jpg, 0xC0) + 1, {0xC3}), TIEFailure::Unsupported},
  };
  const TIEImageLimits normal = IEImageLimits();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir + "/" + c.name, c.data);
    if (c.smallLimits) {
      TIEImageLimits small = normal;
      small.MaxPixels = 40 * 30 - 1;
      SetIEImageLimits(small);
    }
    TImageIO io;
    io.LoadFromFile(dir + "/" + c.name);
    SetIEImageLimits(normal);
    EXPECT_TRUE(io.AbortFlag);
    EXPECT_EQ(int(io.Failure.Reason), int(c.reason)) << io.Failure.Text();
    if (c.reason == TIEFailure::TooLarge) {
      EXPECT_NE(io.Failure.Text().find("40x30"), std::string::npos) << io.Failure.Text();
    }
  }
  // The unchanged files read.
  for (const char* name : {"ok.gif", "ok.bmp", "ok.png", "ok.jpg"}) {
    TImageIO io;
    io.LoadFromFile(dir + "/" + name);
    EXPECT_FALSE(io.AbortFlag) << name << ": " << io.Failure.Text();
  }
}

}  // namespace
}  // namespace tavrelo
