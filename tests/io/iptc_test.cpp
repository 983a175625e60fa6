// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/iptc.h"

#include <gtest/gtest.h>

#include "io/image_io.h"
#include "support/test_support.h"

namespace tavrelo {
namespace {

// Three records of record 2, datasets 5, 25 and 120; the last has no data, so a round trip must
// also keep a zero-length value.
TIEIPTCInfoList Sample() {
  TIEIPTCInfoList l;
  l.Items.push_back({2, 5, {'T', 'i', 't', 'l', 'e'}});
  l.Items.push_back({2, 25, {'k', 'w'}});
  l.Items.push_back({2, 120, {}});
  return l;
}

TEST(IPTC, SegmentRoundTripsAndBareRecordsAreAccepted) {
  const std::vector<uint8_t> seg = BuildIPTCSegment(Sample());
  // The built segment must be longer than 14 bytes and open with the 13 characters "Photoshop
  // 3.0".
  ASSERT_GT(seg.size(), 14u);
  EXPECT_EQ(std::string(seg.begin(), seg.begin() + 13), "Photoshop 3.0");
  TIEIPTCInfoList back;
  ASSERT_TRUE(ParseIPTCSegment(seg.data(), int64_t(seg.size()), back));
  EXPECT_EQ(back.Items, Sample().Items);

  // A bare record without the Photoshop wrapper: the 0x1C marker, record 2, dataset 5, a two-byte
  // length of 2, then the bytes 'h' and 'i'.
  const std::vector<uint8_t> bare = {0x1C, 2, 5, 0, 2, 'h', 'i'};
  TIEIPTCInfoList b;
  ASSERT_TRUE(ParseIPTCSegment(bare.data(), int64_t(bare.size()), b));
  ASSERT_EQ(b.Items.size(), 1u);
  EXPECT_EQ(b.Items[0].Data, (std::vector<uint8_t>{'h', 'i'}));
  // An empty list builds no segment at all, not an empty wrapper.
  EXPECT_TRUE(BuildIPTCSegment(TIEIPTCInfoList{}).empty());
}

TEST(IPTC, EveryTruncationIsRefusedWithoutReadingPastTheEnd) {
  const std::vector<uint8_t> seg = BuildIPTCSegment(Sample());
  // Tries every proper prefix, from 0 bytes up to one byte short of the whole segment.
  for (size_t n = 0; n < seg.size(); ++n) {
    // Copy to an exactly sized buffer so a sanitizer sees any overread.
    std::vector<uint8_t> cut(seg.begin(), seg.begin() + std::ptrdiff_t(n));
    TIEIPTCInfoList l;
    const bool ok = ParseIPTCSegment(cut.data(), int64_t(cut.size()), l);
    EXPECT_LE(l.Items.size(), 3u);
    // A cut may still yield earlier records, but a parse that succeeds with all three would mean
    // bytes past the cut were used.
    EXPECT_FALSE(ok && l.Items.size() == 3) << n;
  }
  // A resource size far beyond the data.
  std::vector<uint8_t> huge = seg;
  // Index 22 is past the 14-byte signature and 4 + 2 + 2 bytes of the resource header; 0x7F there
  // makes the declared size far larger than the buffer.
  huge[14 + 4 + 2 + 2] = 0x7F;
  TIEIPTCInfoList l;
  EXPECT_FALSE(ParseIPTCSegment(huge.data(), int64_t(huge.size()), l));
}

// A TIFF keeps the records the JPEG segment holds, as tag 33723: read back by us
// and, byte for byte, by Pillow.
TEST(IPTC, TiffKeepsTheRecordsOfTheSegment) {
  const std::string path = testing::TempDir() + "/iptc.tif";
  TImageIO io;
  io.TargetBitmap()->AllocatePixels(4, 4, ie24bgr);
  io.TargetBitmap()->FillAll(0x808080);
  io.ParamRecord().IPTC_Info = Sample();
  io.SaveToFile(path);
  ASSERT_FALSE(io.AbortFlag);
  TImageIO reader;
  reader.LoadFromFile(path);
  ASSERT_FALSE(reader.AbortFlag);
  EXPECT_EQ(reader.ParamRecord().IPTC_Info.Items, Sample().Items);

  // The records without the Photoshop wrapper, which is what tag 33723 is expected to hold.
  const std::vector<uint8_t> records = BuildIPTCRecords(Sample());
  std::string hex;
  // Lowercase hex, high nibble first, the same form Python's bytes.hex() prints.
  for (uint8_t b : records) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  std::string out;
  // Pillow can give the tag as bytes or as a sequence of ints, so the script turns either into
  // bytes before printing its hex.
  ASSERT_EQ(testing::RunCommand(testing::Python() +
                                    " -c \"import sys; from PIL import Image; "
                                    "v = Image.open(sys.argv[1]).tag_v2[33723]; "
                                    "print((v if isinstance(v, bytes) else bytes(v)).hex())\" " +
                                    path,
                                &out),
            0);
  // print adds one newline after the hex.
  EXPECT_EQ(out, hex + "\n");
}

}  // namespace
}  // namespace tavrelo
