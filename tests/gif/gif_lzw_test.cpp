// SPDX-License-Identifier: GPL-3.0-or-later
#include "gif/gif_lzw.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "image/stream.h"

namespace tavrelo {
namespace {

std::vector<uint8_t> Encode(const std::vector<uint8_t>& raster, int h, int w, bool interlaced, int bpp) {
  TIEMemoryStream s;
  EncodeGIFRaster(s, h, w, interlaced, raster.data(), bpp);
  return s.Data();
}

// Decodes; returns the stream position after the call (0 = failure).
int64_t Decode(const std::vector<uint8_t>& data, int h, int w, bool interlaced, std::vector<uint8_t>& raster) {
  TIEMemoryStream s(data);
  DecodeGIFRaster(s, h, w, interlaced, raster.data());
  return s.Position();
}

std::vector<uint8_t> Pseudo(size_t n, uint32_t seed, int mod) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    seed = seed * 1103515245u + 12345u;
    b = uint8_t((seed >> 16) % uint32_t(mod));
  }
  return v;
}

// Packs codes least significant bit first into sub-blocks, the way a GIF stores them.
struct CodeWriter {
  std::vector<uint8_t> bytes;
  uint32_t acc = 0;
  int bits = 0;
  void Put(int code, int width) {
    acc |= uint32_t(code) << bits;
    bits += width;
    while (bits >= 8) {
      bytes.push_back(uint8_t(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  std::vector<uint8_t> Finish(int m) {
    if (bits > 0) bytes.push_back(uint8_t(acc));
    std::vector<uint8_t> out{uint8_t(m)};
    for (size_t at = 0; at < bytes.size(); at += 255) {
      const size_t n = std::min<size_t>(255, bytes.size() - at);
      out.push_back(uint8_t(n));
      out.insert(out.end(), bytes.begin() + long(at), bytes.begin() + long(at + n));
    }
    out.push_back(0);
    return out;
  }
};

TEST(GifLzw, TinyRasterGivesKnownBytesAndDecodesBack) {
  for (int bpp : {1, 2}) {
    const std::vector<uint8_t> zeros(4, 0);
    EXPECT_EQ(Encode(zeros, 2, 2, false, bpp), (std::vector<uint8_t>{0x02, 0x02, 0x84, 0x51, 0x00})) << "bpp " << bpp;
  }
  std::vector<uint8_t> out(4, 7);
  const std::vector<uint8_t> data{0x02, 0x02, 0x84, 0x51, 0x00};
  EXPECT_EQ(Decode(data, 2, 2, false, out), 5);
  EXPECT_EQ(out, std::vector<uint8_t>(4, 0));
}

TEST(GifLzw, FullTableRoundTripsWithFullSubBlocks) {
  const int w = 300, h = 300;
  const auto raster = Pseudo(size_t(w) * h, 42, 256);
  const auto data = Encode(raster, h, w, false, 8);
  ASSERT_EQ(data[0], 8);
  // Walk the sub-blocks: every one but the last carries 254 bytes.
  size_t at = 1;
  std::vector<int> lengths;
  while (at < data.size() && data[at] != 0) {
    lengths.push_back(data[at]);
    at += 1 + data[at];
  }
  ASSERT_EQ(at, data.size() - 1);
  ASSERT_GT(lengths.size(), 10u);
  for (size_t i = 0; i + 1 < lengths.size(); ++i) ASSERT_EQ(lengths[i], 254) << "block " << i;
  EXPECT_LE(lengths.back(), 254);
  // The decoder refuses anything but a clear code right after the table fills, so a
  // round trip of this many codes shows the encoder clears at the right moment.
  std::vector<uint8_t> back(raster.size(), 0);
  EXPECT_EQ(Decode(data, h, w, false, back), int64_t(data.size()));
  EXPECT_EQ(back, raster);
  // Small palettes too.
  for (int bpp : {1, 3, 5}) {
    const auto r = Pseudo(size_t(w) * h, 7 + bpp, 1 << bpp);
    std::vector<uint8_t> b(r.size(), 0);
    const auto d = Encode(r, h, w, false, bpp);
    EXPECT_EQ(Decode(d, h, w, false, b), int64_t(d.size()));
    EXPECT_EQ(b, r) << "bpp " << bpp;
  }
}

// The string table's probe walk stops at the string of two 0 pixels as at an empty
// slot, which shapes the codes once that string sits away from its first slot
// (after a string (16p, p) took it). Rasters full of such strings pin the bytes:
// any coder that answers "is this string in the table" any other way differs here.
TEST(GifLzw, CodesOfCollidingStringsArePinned) {
  struct Case {
    int w, h, bpp;
    bool interlaced;
    uint64_t hash;
  };
  const Case cases[] = {{300, 200, 8, false, 0xdf67e1c861ba4285ull},
                        {257, 131, 8, true, 0x8a6f7493addf379full},
                        {640, 90, 5, false, 0x125e9f4f65c7c275ull},
                        {111, 77, 2, false, 0xaaa3f688bd36157bull}};
  for (const Case& c : cases) {
    std::vector<uint8_t> raster(size_t(c.w) * size_t(c.h));
    const uint32_t mod = 1u << c.bpp;
    uint32_t seed = uint32_t(c.w * 7 + c.bpp);
    for (size_t i = 0; i < raster.size(); ++i) {
      seed = seed * 1103515245u + 12345u;
      const uint32_t r = seed >> 16, p = 1 + r / 8 % 15;
      // Runs of 0, pixel pairs (16p, p) and noise.
      if (r % 4 == 0 && i + 1 < raster.size() && 16 * p < mod) {
        raster[i] = uint8_t(16 * p);
        raster[++i] = uint8_t(p);
      } else {
        raster[i] = uint8_t(r % 4 == 1 ? 0 : r / 128 % mod);
      }
    }
    const auto data = Encode(raster, c.h, c.w, c.interlaced, c.bpp);
    uint64_t hash = 1469598103934665603ull;
    for (uint8_t b : data) hash = (hash ^ b) * 1099511628211ull;
    EXPECT_EQ(hash, c.hash) << c.w << "x" << c.h << " bpp " << c.bpp;
    std::vector<uint8_t> back(raster.size(), 0);
    EXPECT_EQ(Decode(data, c.h, c.w, c.interlaced, back), int64_t(data.size()));
    EXPECT_EQ(back, raster);
  }
}

TEST(GifLzw, InterlacedRowsAreCodedOnceInPassOrder) {
  const std::vector<std::vector<int>> orders = {{0}, {0, 1}, {0, 2, 1}, {0, 2, 1, 3}, {0, 4, 2, 1, 3}};
  const int w = 3;
  for (int h = 1; h <= 5; ++h) {
    std::vector<uint8_t> raster(size_t(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) raster[size_t(y * w + x)] = uint8_t(y);
    const auto data = Encode(raster, h, w, true, 3);
    // Read as a plain raster, the rows come out in their coded order.
    std::vector<uint8_t> plain(raster.size(), 99);
    Decode(data, h, w, false, plain);
    for (int y = 0; y < h; ++y)
      EXPECT_EQ(plain[size_t(y * w)], orders[size_t(h - 1)][size_t(y)]) << h << " rows, slot " << y;
    std::vector<uint8_t> back(raster.size(), 99);
    EXPECT_EQ(Decode(data, h, w, true, back), int64_t(data.size()));
    EXPECT_EQ(back, raster) << h << " rows";
  }
}

TEST(GifLzw, DecoderFailuresLeaveTheStreamWhereItStarted) {
  std::vector<uint8_t> raster(4, 0);
  // Minimum code sizes outside 2..9.
  for (uint8_t m : {uint8_t(0), uint8_t(1), uint8_t(10), uint8_t(255)})
    EXPECT_EQ(Decode({m, 0x01, 0x00, 0x00}, 2, 2, false, raster), 0) << int(m);
  {
    CodeWriter cw;  // m = 9: clear 512, end 513, 10-bit codes
    cw.Put(512, 10);
    cw.Put(5, 10);
    cw.Put(513, 10);
    std::vector<uint8_t> one(1, 0);
    const auto d = cw.Finish(9);
    EXPECT_EQ(Decode(d, 1, 1, false, one), int64_t(d.size()));
    EXPECT_EQ(one[0], 5);
  }
  // A code above the next free code (right after a clear it only stands for 0).
  {
    CodeWriter cw;
    cw.Put(4, 3);
    cw.Put(7, 3);
    cw.Put(5, 3);
    std::vector<uint8_t> one(1, 9);
    EXPECT_GT(Decode(cw.Finish(2), 1, 1, false, one), 0);
    EXPECT_EQ(one[0], 0);
  }
  {
    CodeWriter cw;
    cw.Put(4, 3);
    cw.Put(0, 3);
    cw.Put(7, 3);
    EXPECT_EQ(Decode(cw.Finish(2), 2, 2, false, raster), 0);
  }
  // Clear followed by end while whole bytes of data remain.
  {
    CodeWriter cw;
    cw.Put(4, 3);
    cw.Put(5, 3);
    cw.Put(0, 8);
    cw.Put(0, 8);
    EXPECT_EQ(Decode(cw.Finish(2), 2, 2, false, raster), 0);
  }
  // Fill the table (8-bit roots), then go on with or without a clear code: both are
  // valid (encoders may keep coding with the full table), and the pixel after the
  // full table is decoded either way.
  for (bool clearAfterFull : {false, true}) {
    CodeWriter cw;
    cw.Put(256, 9);
    cw.Put(0, 9);
    int next = 258, width = 9, limit = 512;
    for (;;) {
      cw.Put(0, width);
      ++next;
      if (next >= limit) {
        if (width == 12) break;
        ++width;
        limit *= 2;
      }
    }
    if (clearAfterFull) {
      cw.Put(256, 12);
      cw.Put(1, 9);
      cw.Put(257, 9);
    } else {
      cw.Put(1, 12);
      cw.Put(257, 12);
    }
    const auto d = cw.Finish(8);
    std::vector<uint8_t> big(size_t(1) << 20, 9);
    EXPECT_EQ(Decode(d, 1024, 1024, false, big), int64_t(d.size())) << "clear after full: " << clearAfterFull;
    // 1 + 3838 zeros (one per code until the table is full), then the 1.
    EXPECT_EQ(big[3838], 0);
    EXPECT_EQ(big[3839], 1) << "clear after full: " << clearAfterFull;
    EXPECT_EQ(big[3840], 9);
  }
}

TEST(GifLzw, DecoderNeverWritesOutsideTheRaster) {
  // 4 pixels of data decoded into a 2x1 raster inside a guarded buffer, plain and
  // interlaced; then data cut short.
  const std::vector<uint8_t> data{0x02, 0x02, 0x84, 0x51, 0x00};
  for (bool interlaced : {false, true}) {
    std::vector<uint8_t> buf(2 + 8, 0xEE);
    TIEMemoryStream s(data);
    DecodeGIFRaster(s, 1, 2, interlaced, buf.data() + 4);
    EXPECT_EQ(buf[4], 0);
    EXPECT_EQ(buf[5], 0);
    for (size_t i : {0u, 1u, 2u, 3u, 6u, 7u, 8u, 9u}) EXPECT_EQ(buf[i], 0xEE) << i;
  }
  const std::vector<uint8_t> cut{0x02, 0x05, 0x84};
  std::vector<uint8_t> r(4, 0xEE);
  TIEMemoryStream s(cut);
  DecodeGIFRaster(s, 2, 2, false, r.data());
  EXPECT_EQ(s.Position(), 3);  // success: the bytes that were there
  EXPECT_EQ(r[0], 0);
  EXPECT_EQ(r[3], 0xEE);  // not covered by the data
}

}  // namespace
}  // namespace tavrelo
