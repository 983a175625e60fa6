// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/tiff_coders.h"

#include <gtest/gtest.h>

#include <random>

namespace tavrelo {
namespace {

// Packs codes most significant bit first, as the LZW and fax streams store them.
struct BitWriter {
  std::vector<uint8_t> out;
  uint64_t acc = 0;
  int n = 0;
  void Put(uint32_t v, int bits) {
    acc = (acc << bits) | v;
    n += bits;
    while (n >= 8) {
      n -= 8;
      out.push_back(uint8_t(acc >> n));
    }
  }
  std::vector<uint8_t> Done() {
    if (n) Put(0, 8 - n);
    return out;
  }
};

std::vector<uint8_t> LZWEncodeRows(const std::vector<uint8_t>& data, int rowLen) {
  TIEMemoryStream s;
  void* st = nullptr;
  for (size_t i = 0; i < data.size(); i += size_t(rowLen))
    TIFFLZWEncode(data.data() + i, int(std::min<size_t>(size_t(rowLen), data.size() - i)), &s, st);
  TIFFLZWEncode(nullptr, 0, &s, st);
  EXPECT_EQ(st, nullptr);
  return s.Data();
}

std::vector<uint8_t> LZWDecodeRows(const std::vector<uint8_t>& code, int rowLen, int rows, bool* failed = nullptr) {
  std::vector<uint8_t> out;
  void* st = nullptr;
  for (int r = 0; r < rows; ++r) {
    const uint8_t* row = TIFFLZWDecode(code.data(), int64_t(code.size()), rowLen, st);
    if (!row) {
      if (failed) *failed = true;
      break;
    }
    out.insert(out.end(), row, row + rowLen);
  }
  TIFFLZWDecode(nullptr, 0, 0, st);
  EXPECT_EQ(st, nullptr);
  return out;
}

TEST(TiffLZW, RoundTripsThroughTableResetsAndRows) {
  std::mt19937 rng(7);
  // Random bytes fill the table many times over (Clear after 4094 codes);
  // a repetitive part gives long strings that straddle rows.
  std::vector<uint8_t> data(300000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = i < 200000 ? uint8_t(rng() & 0x0F) : uint8_t((i / 7) % 5);
  for (int rowLen : {1, 999, 3000}) {
    const auto code = LZWEncodeRows(data, rowLen);
    ASSERT_EQ(code[0], 0x80) << "starts with Clear, most significant bit first";
    const int rows = int(data.size() / size_t(rowLen));
    const auto back = LZWDecodeRows(code, rowLen, rows);
    ASSERT_EQ(back.size(), size_t(rows) * size_t(rowLen));
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin())) << rowLen;
  }
}

TEST(TiffLZW, EarlyWidthChangeKwKwKAndNoLeadingClear) {
  // No Clear at the start: the standard table is in place. 254 literal codes
  // at 9 bits bring the table to 511 entries; the next code is then read with
  // 10 bits. It is 511 itself, the entry being defined (KwKwK): the previous
  // string (253) plus its own first byte.
  BitWriter w;
  std::vector<uint8_t> expect;
  for (int i = 0; i < 254; ++i) {
    w.Put(uint32_t(i), 9);
    expect.push_back(uint8_t(i));
  }
  w.Put(511, 10);
  expect.push_back(253);
  expect.push_back(253);
  w.Put(257, 10);
  const auto code = w.Done();
  EXPECT_EQ(LZWDecodeRows(code, int(expect.size()), 1), expect);

  // The older kind (least significant bit first, Clear first, no early change)
  // is told by its first bytes.
  std::vector<uint8_t> old;
  uint64_t acc = 0;
  int n = 0;
  auto put = [&](uint32_t v, int bits) {
    acc |= uint64_t(v) << n;
    n += bits;
    while (n >= 8) {
      old.push_back(uint8_t(acc));
      acc >>= 8;
      n -= 8;
    }
  };
  put(256, 9);
  for (int i = 0; i < 254; ++i) put(uint32_t(i), 9);  // count reaches 511: still 9 bits
  put(65, 9);                                         // count 512 afterwards: now 10 bits
  put(257, 10);
  if (n) old.push_back(uint8_t(acc));
  auto back = LZWDecodeRows(old, 255, 1);
  ASSERT_EQ(back.size(), 255u);
  EXPECT_EQ(back[253], 253);
  EXPECT_EQ(back[254], 65);

  // A code far beyond the table right after Clear is a data error.
  BitWriter bad;
  bad.Put(256, 9);
  bad.Put(400, 9);
  bool failed = false;
  LZWDecodeRows(bad.Done(), 4, 1, &failed);
  EXPECT_TRUE(failed);

  // A strip that ends early gives its row with the rest zero.
  BitWriter shortStrip;
  shortStrip.Put(256, 9);
  shortStrip.Put('A', 9);
  EXPECT_EQ(LZWDecodeRows(shortStrip.Done(), 3, 1), (std::vector<uint8_t>{'A', 0, 0}));
}

TEST(TiffPackBits, RunsLiteralsAndSkips) {
  struct Case {
    std::vector<uint8_t> row;
    std::vector<uint8_t> packed;
  };
  std::vector<uint8_t> run200(200, 9);
  std::vector<uint8_t> runs = {0x81, 9, 0xB9, 9};  // 1 - 128, 1 - 72
  const std::vector<Case> cases = {
      {{5, 5, 5}, {2, 5, 5, 5}},  // three equal bytes stay a literal
      {{5, 5, 5, 5}, {0xFD, 5}},  // four make a run
      {{1, 2, 7, 7, 7, 7, 7, 3}, {1, 1, 2, 0xFC, 7, 0, 3}},
      {run200, runs},  // 200 = 128 + 72
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    PackBitsEncode(c.row.data(), int(c.row.size()), out);
    EXPECT_EQ(out, c.packed);
    std::vector<uint8_t> back(c.row.size());
    EXPECT_EQ(PackBitsDecode(out.data(), int64_t(out.size()), back.data(), int(back.size())), int64_t(out.size()));
    EXPECT_EQ(back, c.row);
  }
  // -128 is a no-op; a literal longer than the row is cut at the row's end.
  const std::vector<uint8_t> src = {0x80, 0x02, 1, 2, 3, 0xFF, 4};
  std::vector<uint8_t> row(2);
  EXPECT_EQ(PackBitsDecode(src.data(), int64_t(src.size()), row.data(), 2), 5);
  EXPECT_EQ(row, (std::vector<uint8_t>{1, 2}));
  // 129 literals are written as 128 and 1.
  std::vector<uint8_t> lit(129);
  for (size_t i = 0; i < lit.size(); ++i) lit[i] = uint8_t(i);
  std::vector<uint8_t> out;
  PackBitsEncode(lit.data(), 129, out);
  ASSERT_EQ(out.size(), 131u);
  EXPECT_EQ(out[0], 127);
  EXPECT_EQ(out[129], 0);
}

// A picture of 1-bit rows (1 = black, as the encoder takes them) with text-like
// blocks, long runs past 2560 and a width that is not a multiple of 8.
std::vector<std::vector<uint8_t>> FaxPicture(int width, int height) {
  std::mt19937 rng(3);
  const int bytes = (width + 7) / 8;
  std::vector<std::vector<uint8_t>> rows(size_t(height), std::vector<uint8_t>(size_t(bytes), 0));
  for (int y = 0; y < height; ++y) {
    auto& r = rows[size_t(y)];
    auto set = [&](int x) { r[size_t(x >> 3)] |= uint8_t(0x80 >> (x & 7)); };
    if (y % 17 == 3) continue;  // all white
    if (y % 23 == 5) {          // all black
      for (int x = 0; x < width; ++x) set(x);
      continue;
    }
    for (int x = 0; x < width; ++x) {
      const bool block = ((x / 13 + y / 9) % 3 == 0) && (x % 13 < 9);
      if (block || (rng() % 97 == 0) || (x >= width - 5)) set(x);
    }
  }
  return rows;
}

TEST(TiffFax, EveryCodingRoundTripsInBothFillOrders) {
  const int width = 6003, height = 60;
  const auto rows = FaxPicture(width, height);
  const int bytes = (width + 7) / 8;
  for (TFaxMode mode : {TFaxMode::MH, TFaxMode::G3_1D, TFaxMode::G3_2D, TFaxMode::G4}) {
    TFaxEncoder enc(mode, width);
    for (const auto& r : rows) enc.EncodeRow(r.data());
    auto data = enc.Finish();
    for (int fillOrder : {1, 2}) {
      SCOPED_TRACE(int(mode) * 10 + fillOrder);
      std::vector<uint8_t> stored = data;
      if (fillOrder == 2)
        for (auto& b : stored) {
          uint8_t v = 0;
          for (int k = 0; k < 8; ++k)
            if (b & (1 << k)) v |= uint8_t(0x80 >> k);
          b = v;
        }
      TFaxDecoder dec(stored.data(), int64_t(stored.size()), mode, width, fillOrder);
      std::vector<uint8_t> row(static_cast<size_t>(bytes));
      for (int y = 0; y < height; ++y) {
        ASSERT_TRUE(dec.DecodeRow(row.data())) << y;
        for (int i = 0; i < bytes; ++i) {
          uint8_t expect = uint8_t(~rows[size_t(y)][size_t(i)]);  // decoded rows: 1 = white
          if (i == bytes - 1 && width % 8) expect |= uint8_t(0xFF >> (width % 8));
          ASSERT_EQ(row[size_t(i)], expect) << "row " << y << " byte " << i;
        }
      }
    }
  }
}

TEST(TiffFax, AllWhiteG4RowIsOneV0AndUncompressedModeDecodes) {
  TFaxEncoder enc(TFaxMode::G4, 100);
  std::vector<uint8_t> white(13, 0);
  enc.EncodeRow(white.data());
  const auto data = enc.Finish();
  // V0, two end-of-line codes, zero padding.
  EXPECT_EQ(data, (std::vector<uint8_t>{0x80, 0x08, 0x00, 0x80}));
  TFaxDecoder dec(data.data(), int64_t(data.size()), TFaxMode::G4, 100, 1);
  std::vector<uint8_t> row(13, 0);
  ASSERT_TRUE(dec.DecodeRow(row.data()));
  EXPECT_EQ(row, std::vector<uint8_t>(13, 0xFF));

  // A 2-D row entering uncompressed mode: "01" (white, black), "1" (black),
  // "000001" (five white), exit with one white and the next colour black
  // ("00000001" + tag 1), then V0 against the all-white reference row ends
  // the row with black up to its end.
  BitWriter w;
  w.Put(0b0000001111, 10);
  w.Put(0b01, 2);
  w.Put(0b1, 1);
  w.Put(0b000001, 6);
  w.Put(0b00000001, 8);
  w.Put(1, 1);
  w.Put(1, 1);
  const auto u = w.Done();
  TFaxDecoder ud(u.data(), int64_t(u.size()), TFaxMode::G4, 16, 1);
  std::vector<uint8_t> r2(2);
  ASSERT_TRUE(ud.DecodeRow(r2.data()));
  // Pixels: W B B W W W W W W | black from 9 on.
  EXPECT_EQ(r2[0], 0b10011111);
  EXPECT_EQ(r2[1], 0b10000000);
}

}  // namespace
}  // namespace tavrelo
