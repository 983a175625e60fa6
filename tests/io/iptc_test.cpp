#include "formats/iptc.h"

#include <gtest/gtest.h>

namespace tavrelo {
namespace {

TIEIPTCInfoList Sample() {
  TIEIPTCInfoList l;
  l.Items.push_back({2, 5, {'T', 'i', 't', 'l', 'e'}});
  l.Items.push_back({2, 25, {'k', 'w'}});
  l.Items.push_back({2, 120, {}});
  return l;
}

TEST(IPTC, SegmentRoundTripsAndBareRecordsAreAccepted) {
  const std::vector<uint8_t> seg = BuildIPTCSegment(Sample());
  ASSERT_GT(seg.size(), 14u);
  EXPECT_EQ(std::string(seg.begin(), seg.begin() + 13), "Photoshop 3.0");
  TIEIPTCInfoList back;
  ASSERT_TRUE(ParseIPTCSegment(seg.data(), int64_t(seg.size()), back));
  EXPECT_EQ(back.Items, Sample().Items);

  const std::vector<uint8_t> bare = {0x1C, 2, 5, 0, 2, 'h', 'i'};
  TIEIPTCInfoList b;
  ASSERT_TRUE(ParseIPTCSegment(bare.data(), int64_t(bare.size()), b));
  ASSERT_EQ(b.Items.size(), 1u);
  EXPECT_EQ(b.Items[0].Data, (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_TRUE(BuildIPTCSegment(TIEIPTCInfoList{}).empty());
}

TEST(IPTC, EveryTruncationIsRefusedWithoutReadingPastTheEnd) {
  const std::vector<uint8_t> seg = BuildIPTCSegment(Sample());
  for (size_t n = 0; n < seg.size(); ++n) {
    // Copy to an exactly sized buffer so a sanitizer sees any overread.
    std::vector<uint8_t> cut(seg.begin(), seg.begin() + std::ptrdiff_t(n));
    TIEIPTCInfoList l;
    const bool ok = ParseIPTCSegment(cut.data(), int64_t(cut.size()), l);
    EXPECT_LE(l.Items.size(), 3u);
    EXPECT_FALSE(ok && l.Items.size() == 3) << n;
  }
  // A resource size far beyond the data.
  std::vector<uint8_t> huge = seg;
  huge[14 + 4 + 2 + 2] = 0x7F;
  TIEIPTCInfoList l;
  EXPECT_FALSE(ParseIPTCSegment(huge.data(), int64_t(huge.size()), l));
}

}  // namespace
}  // namespace tavrelo
