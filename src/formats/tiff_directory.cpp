// SPDX-License-Identifier: GPL-3.0-or-later
// TIFF directories: the header, the chain of directories and the access rules
// of one directory's entries.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

#include "formats/tiff_internal.h"
#include "image/byte_order.h"

namespace tavrelo {

// ===========================================================================
// Directories

int TIFFTypeSize(int type) {
  // Gives the bytes of one value of each field type: types 1, 2, 6 and 7 take one byte, 3 and 8
  // take two, 4, 9, 11 and 13 take four, and 5, 10, 12, 16, 17 and 18 take eight. The 0 for any
  // other type makes DataOf reject the entry and IntegerType exclude it.
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7: return 1;
    case 3:
    case 8: return 2;
    case 4:
    case 9:
    case 11:
    case 13: return 4;
    case 5:
    case 10:
    case 12:
    case 16:
    case 17:
    case 18: return 8;
    default: return 0;
  }
}

namespace {
// Integer types (the 64-bit ones of BigTIFF files included).
bool IntegerType(int type) { return type != 5 && type != 10 && type != 11 && type != 12 && TIFFTypeSize(type) > 0; }
}  // namespace

uint16_t TIFFDirectory::U16(const uint8_t* p) const { return Get16(p, le_); }
uint32_t TIFFDirectory::U32(const uint8_t* p) const { return Get32(p, le_); }
uint64_t TIFFDirectory::U64(const uint8_t* p) const {
  // Joins the two 32-bit halves in file order: in a little-endian file the second word is the high
  // one, in a big-endian file the first.
  const uint64_t a = U32(p), b = U32(p + 4);
  return le_ ? (b << 32 | a) : (a << 32 | b);
}

bool TIFFDirectory::ReadAt(int64_t pos, void* buf, int64_t n) const {
  // Written as n > size_ - pos rather than pos + n > size_ so a huge n cannot overflow the sum. A
  // short read also gives false.
  if (pos < 0 || n < 0 || pos > size_ || n > size_ - pos) return false;
  s_.SetPosition(pos);
  return s_.Read(buf, n) == n;
}

bool TIFFDirectory::Load(int64_t offset) {
  // Cleared first so a failed load leaves no entries from an earlier directory.
  entries_.clear();
  if (offset < 0 || offset > size_) return false;
  const int countBytes = big_ ? 8 : 2, entryBytes = big_ ? 20 : 12;
  uint8_t c[8];
  if (!ReadAt(base_ + offset, c, countBytes)) return false;
  const uint64_t count = big_ ? U64(c) : U16(c);
  // Counts the whole entries that fit between the count field and the stream's end. For example,
  // size 1000 and a classic directory at 900 give (1000 - 902) / 12 = 8, and a negative gap clamps
  // to 0.
  const int64_t avail = std::max<int64_t>(0, (size_ - (base_ + offset + countBytes)) / entryBytes);
  // The stored count is capped by what the stream holds and by 65535, so a huge BigTIFF count or a
  // cut directory loads only the entries that exist, and the int cast cannot overflow.
  const int n = int(std::min<uint64_t>({count, uint64_t(avail), 65535}));
  std::vector<uint8_t> raw(size_t(n) * size_t(entryBytes));
  if (n > 0 && !ReadAt(base_ + offset + countBytes, raw.data(), int64_t(raw.size()))) return false;
  entries_.resize(size_t(n));
  for (int i = 0; i < n; ++i) {
    const uint8_t* p = raw.data() + size_t(i) * size_t(entryBytes);
    TIFFEntry& e = entries_[size_t(i)];
    e.tag = U16(p);
    e.type = U16(p + 2);
    e.count = big_ ? U64(p + 4) : U32(p + 4);
    // The value field stays as stored; byte order is applied only when a value is read.
    std::memcpy(e.raw, p + (big_ ? 12 : 8), big_ ? 8 : 4);
  }
  return true;
}

// A linear scan that returns the first entry with the tag, so later duplicates are never seen.
const TIFFEntry* TIFFDirectory::Find(uint16_t tag) const {
  for (const TIFFEntry& e : entries_)
    if (e.tag == tag) return &e;
  return nullptr;
}

// Where the entry's values are: inside the entry or at an offset.
bool TIFFDirectory::DataOf(const TIFFEntry& e, int64_t& pos, int64_t& bytes) const {
  const int sz = TIFFTypeSize(e.type);
  // Rejecting counts above the stream size keeps count * sz (sz at most 8) from overflowing.
  if (sz == 0 || e.count > uint64_t(size_)) return false;
  bytes = int64_t(e.count) * sz;
  // Values that fit in the value field stay inline with pos -1. A classic SHORT with count 2 (4
  // bytes) is inline; with count 3 (6 bytes) it lies at an offset.
  if (bytes <= (big_ ? 8 : 4)) {
    pos = -1;
    return true;
  }
  const uint64_t off = big_ ? U64(e.raw) : U32(e.raw);
  if (off > uint64_t(size_)) return false;
  pos = base_ + int64_t(off);
  // Both off and bytes are already bounded by the stream size, so this sum cannot overflow.
  return pos + bytes <= size_;
}

int64_t TIFFDirectory::ValueFrom(const TIFFEntry& e, const uint8_t* p) const {
  // Types 6, 8 and 9 are sign-extended. Type 16 and 18 values above INT64_MAX clamp to it, while
  // type 17 bits are taken as signed. Any other type gives 0.
  switch (e.type) {
    case 1:
    case 2:
    case 7: return p[0];
    case 6: return int8_t(p[0]);
    case 3: return U16(p);
    case 8: return int16_t(U16(p));
    case 4:
    case 13: return U32(p);
    case 9: return int32_t(U32(p));
    case 16:
    case 18: return int64_t(std::min<uint64_t>(U64(p), uint64_t(INT64_MAX)));
    case 17: return int64_t(U64(p));
    default: return 0;
  }
}

int64_t TIFFDirectory::Value(const TIFFEntry& e, uint32_t i) const {
  // An index past the count, a non-integer type and an unreadable location all give 0, which
  // cannot be told apart from a stored 0.
  if (i >= e.count || !IntegerType(e.type)) return 0;
  const int sz = TIFFTypeSize(e.type);
  int64_t pos, bytes;
  if (!DataOf(e, pos, bytes)) return 0;
  // Inline values are at most the size of raw (DataOf checked this), so i * sz stays inside it.
  if (pos < 0) return ValueFrom(e, e.raw + size_t(i) * size_t(sz));
  uint8_t b[8];
  if (!ReadAt(pos + int64_t(i) * sz, b, sz)) return 0;
  return ValueFrom(e, b);
}

int64_t TIFFDirectory::Int(uint16_t tag, int64_t def) const {
  const TIFFEntry* e = Find(tag);
  // def is used only when the tag is absent or has no values; an entry that is present but
  // unreadable gives 0.
  return e && e->count > 0 ? Value(*e, 0) : def;
}

double TIFFDirectory::Rational(uint16_t tag, uint32_t i) const {
  const TIFFEntry* e = Find(tag);
  if (!e || i >= e->count) return 0;
  // Integer types are converted as they are. Types 11 and 12 are not integers in Value, so they
  // come back as 0.
  if (e->type != 5 && e->type != 10) return double(Value(*e, i));
  int64_t pos, bytes;
  if (!DataOf(*e, pos, bytes)) return 0;
  uint8_t b[8];
  // A rational is 8 bytes, so it is inline only in a BigTIFF entry with count 1; i is then 0
  // because of the count check above.
  if (pos < 0) std::memcpy(b, e->raw, 8);  // one rational inside a BigTIFF entry
  else if (!ReadAt(pos + int64_t(i) * 8, b, 8)) return 0;
  if (e->type == 10) {
    const int32_t num = int32_t(U32(b));
    int32_t den = int32_t(U32(b + 4));
    // A zero denominator is taken as 1, so 5/0 reads as 5.
    if (den == 0) den = 1;
    return double(num) / den;
  }
  const uint32_t num = U32(b);
  uint32_t den = U32(b + 4);
  if (den == 0) den = 1;
  return double(num) / den;
}

std::vector<int64_t> TIFFDirectory::Array(uint16_t tag) const {
  std::vector<int64_t> out;
  const TIFFEntry* e = Find(tag);
  // Empty for an absent tag, a non-integer type, a bad location or a zero count.
  if (!e || !IntegerType(e->type)) return out;
  const int sz = TIFFTypeSize(e->type);
  int64_t pos, bytes;
  if (!DataOf(*e, pos, bytes)) return out;
  if (bytes == 0) return out;
  std::vector<uint8_t> data(static_cast<size_t>(bytes));
  // Inline values are copied out of raw first, so each value goes through the same ValueFrom path
  // as the values read from the file.
  if (pos < 0) std::memcpy(data.data(), e->raw, size_t(bytes));
  else if (!ReadAt(pos, data.data(), bytes)) return out;
  out.resize(size_t(e->count));
  for (size_t i = 0; i < size_t(e->count); ++i) out[i] = ValueFrom(*e, data.data() + i * size_t(sz));
  return out;
}

// Gives the stored bytes of any known type in file byte order, unswapped.
std::vector<uint8_t> TIFFDirectory::Bytes(uint16_t tag) const {
  const TIFFEntry* e = Find(tag);
  if (!e) return {};
  int64_t pos, bytes;
  if (!DataOf(*e, pos, bytes)) return {};
  if (bytes == 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(bytes));
  if (pos < 0) std::memcpy(out.data(), e->raw, size_t(bytes));
  else if (!ReadAt(pos, out.data(), bytes)) return {};
  return out;
}

std::string TIFFDirectory::Text(uint16_t tag) const {
  const TIFFEntry* e = Find(tag);
  // Counts above 0xFFFFF are refused before Bytes allocates anything.
  if (!e || e->count > 0xFFFFF) return {};
  std::vector<uint8_t> b = Bytes(tag);
  std::string s(b.begin(), b.end());
  const size_t z = s.find('\0');
  // The text ends at the first zero byte; text with no zero keeps every byte.
  if (z != std::string::npos) s.resize(z);
  return s;
}

// ===========================================================================
// Header and directory chain

bool TIFFReadHeader(TIEStream& s, int64_t base, TIFFHeader& header) {
  uint8_t h[16];
  s.SetPosition(base);
  if (s.Read(h, 8) != 8) return false;
  if (h[0] == 'I' && h[1] == 'I') header.LittleEndian = true;
  else if (h[0] == 'M' && h[1] == 'M') header.LittleEndian = false;
  else return false;
  const bool le = header.LittleEndian;
  header.Version = Get16(h + 2, le);
  // Only version 43 selects the BigTIFF layout; every other version value reads the classic 32-bit
  // first offset.
  header.Big = header.Version == 43;
  if (!header.Big) {
    header.First = Get32(h + 4, le);
    return true;
  }
  // BigTIFF: offset size 8, a zero, then the 64-bit first offset.
  if (Get16(h + 4, le) != 8 || Get16(h + 6, le) != 0 || s.Read(h + 8, 8) != 8) return false;
  const uint64_t a = Get32(h + 8, le), b = Get32(h + 12, le);
  // Same half-word join as TIFFDirectory::U64.
  header.First = le ? (b << 32 | a) : (a << 32 | b);
  return true;
}

bool TIFFReadHeader(TIEStream& s, int64_t base, bool& le, uint32_t& first, int& version) {
  TIFFHeader h;
  if (!TIFFReadHeader(s, base, h)) return false;
  le = h.LittleEndian;
  version = h.Version;
  // A BigTIFF header gives first = 0, so a classic walk from it finds no directory.
  first = h.Big ? 0 : uint32_t(h.First);
  return true;
}

std::vector<uint64_t> TIFFWalkChain(TIEStream& s, int64_t base, const TIFFHeader& header, std::string* cut) {
  std::vector<uint64_t> dirs;
  // Offsets already visited end the walk, so a chain that loops back is read only once.
  std::unordered_set<uint64_t> seen;
  const int64_t size = s.Size();
  const bool le = header.LittleEndian, big = header.Big;
  // Reads n bytes as an unsigned number in the header's byte order.
  auto u64 = [le](const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = le ? v | uint64_t(p[i]) << (8 * i) : v << 8 | p[i];
    return v;
  };
  auto pastEnd = [&](const std::string& what) {
    // The page number is the number of directories already taken plus one; a failure after two
    // directories reports page 3.
    if (cut) *cut = what + " of page " + std::to_string(dirs.size() + 1) + " lies past the end of the file";
  };
  const int countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12, linkBytes = big ? 8 : 4;
  uint64_t off = header.First;
  // The walk stops on a zero link, on a classic offset with its top bit set, or on a revisited
  // offset.
  while (off != 0 && (big || int32_t(off) > 0) && seen.insert(off).second) {
    if (off >= uint64_t(size) || base + int64_t(off) >= size) {
      pastEnd("the directory");
      break;
    }
    uint8_t b[8];
    s.SetPosition(base + int64_t(off));
    if (s.Read(b, countBytes) != countBytes) {
      pastEnd("the directory");
      break;
    }
    const uint64_t count = u64(b, countBytes);
    // A count larger than the stream cannot fit, so next is set to size, which leads to the
    // past-end report. For example, a classic directory at 100 with 10 entries puts the link at
    // base + 100 + 2 + 120.
    const int64_t next = count > uint64_t(size) ? size : base + int64_t(off) + countBytes + int64_t(count) * entryBytes;
    // The link field must start inside the stream. A link that cannot be read in full leaves n at
    // 0, which ends the chain after this directory.
    if (next >= size) {
      pastEnd("the end of the directory");
      break;
    }
    s.SetPosition(next);
    uint64_t n = 0;
    if (s.Read(b, linkBytes) == linkBytes) n = u64(b, linkBytes);
    // The directory is kept even when its link could not be read.
    dirs.push_back(off);
    // A link back to itself or a negative one ends the chain as a zero would.
    if (n == off || (!big && int32_t(n) < 0)) n = 0;
    off = n;
  }
  return dirs;
}

std::vector<uint32_t> TIFFWalkChain(TIEStream& s, int64_t base, bool le, uint32_t first, std::string* cut) {
  TIFFHeader h;
  h.LittleEndian = le;
  // Version 42 keeps Big false, so every offset comes from a 4-byte field and fits in uint32_t.
  h.Version = 42;
  h.First = first;
  std::vector<uint32_t> out;
  for (uint64_t d : TIFFWalkChain(s, base, h, cut)) out.push_back(uint32_t(d));
  return out;
}

}  // namespace tavrelo
