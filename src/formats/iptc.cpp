// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/iptc.h"

#include <cstring>

#include "image/byte_order.h"

namespace tavrelo {

namespace {

constexpr char kSignature[] = "Photoshop 3.0";  // followed by a zero byte
// 14 covers the 13 characters of kSignature plus the zero the literal ends with, so that zero is
// compared and written too.
constexpr int kSignatureLen = 14;
constexpr int kIPTCResource = 0x0404;

// Reads records laid out as 0x1C, record, data set, 16-bit big-endian length, data; e.g. 1C 02 05
// 00 03 'a' 'b' 'c' gives record 2, data set 5 with three bytes.
bool ParseRecords(const uint8_t* p, int64_t n, TIEIPTCInfoList& into) {
  int64_t i = 0;
  while (i < n) {
    // Any byte other than 0x1C ends the list: success once a record was read, failure when it is
    // the very first byte.
    if (p[i] != 0x1C) return i > 0 || n == 0;  // trailing padding ends the list
    if (n - i < 5) return false;
    const int record = p[i + 1], dataSet = p[i + 2];
    const uint32_t len = GetBE16(p + i + 3);
    i += 5;
    if (len & 0x8000) return false;  // extended lengths are not used by IPTC-IIM editors
    if (int64_t(len) > n - i) return false;
    into.Items.push_back(TIEIPTCInfo{record, dataSet, std::vector<uint8_t>(p + i, p + i + len)});
    i += len;
  }
  return true;
}

}  // namespace

bool ParseIPTCSegment(const uint8_t* data, int64_t length, TIEIPTCInfoList& into) {
  if (!data || length <= 0) return false;
  if (data[0] == 0x1C) return ParseRecords(data, length, into);
  if (length < kSignatureLen || std::memcmp(data, kSignature, kSignatureLen) != 0) return false;
  int64_t i = kSignatureLen;
  bool ok = true;
  // 12 bytes is the smallest resource header: "8BIM", id, a two-byte empty name and the four-byte
  // size.
  while (length - i >= 12) {
    if (std::memcmp(data + i, "8BIM", 4) != 0) return ok;
    const uint32_t id = GetBE16(data + i + 4);
    i += 6;
    const int64_t nameLen = data[i];
    // Name length 0 skips 2 bytes; length 3 skips 5 rounded down to 4.
    i += (nameLen + 2) & ~int64_t(1);  // Pascal string padded to an even size
    if (length - i < 4) return false;
    const int64_t size = GetBE32(data + i);
    i += 4;
    if (size > length - i) return false;
    // A bad IPTC resource makes the result false, but later resources are still read.
    if (id == kIPTCResource) ok = ParseRecords(data + i, size, into) && ok;
    i += (size + 1) & ~int64_t(1);
  }
  return ok;
}

std::vector<uint8_t> BuildIPTCRecords(const TIEIPTCInfoList& list) {
  std::vector<uint8_t> records;
  for (const auto& item : list.Items) {
    // Capping at 0x7FFF keeps bit 0x8000 clear, which ParseRecords refuses as an extended length.
    const size_t len = std::min<size_t>(item.Data.size(), 0x7FFF);
    records.push_back(0x1C);
    records.push_back(uint8_t(item.Record));
    records.push_back(uint8_t(item.DataSet));
    AppendBE16(records, uint32_t(len));
    records.insert(records.end(), item.Data.begin(), item.Data.begin() + std::ptrdiff_t(len));
  }
  return records;
}

std::vector<uint8_t> BuildIPTCSegment(const TIEIPTCInfoList& list) {
  const std::vector<uint8_t> records = BuildIPTCRecords(list);
  if (records.empty()) return {};
  std::vector<uint8_t> out(kSignature, kSignature + kSignatureLen);
  out.insert(out.end(), {'8', 'B', 'I', 'M'});
  AppendBE16(out, kIPTCResource);
  out.push_back(0);  // empty name, padded
  out.push_back(0);
  const uint32_t size = uint32_t(records.size());
  AppendBE32(out, size);
  out.insert(out.end(), records.begin(), records.end());
  // The odd size is padded to an even one, as the parser's step past the data expects.
  if (size & 1) out.push_back(0);
  return out;
}

}  // namespace tavrelo
