// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/tiff_coders.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "image/byte_order.h"

namespace tavrelo {

// ===========================================================================
// LZW

namespace {

// 256 and 257 are the two reserved codes; 4096 entries is the most that 12-bit codes can address.
constexpr int kClear = 256;
constexpr int kEOI = 257;
constexpr int kTableSize = 4096;

// State for one strip, kept between the per-row calls. It holds bit position, code width and
// string table, and buf may hold bytes decoded past the last row handed out, which then start the
// next row.
struct LZWDecodeState {
  const uint8_t* data = nullptr;
  int64_t size = 0;
  int64_t bitCount = 0;
  int64_t bitPos = 0;
  bool lsbFirst = false;  // the older kind: codes least significant bit first, no early change
  int width = 9;
  // The next free table code; 258 follows the two reserved codes.
  int count = 258;
  // -1 right after a Clear: the next code must then be a single-byte literal.
  int prev = -1;
  bool ended = false;
  bool ranOut = false;  // the codes ended before End of Information
  bool error = false;
  std::vector<uint8_t> buf;
  int have = 0;      // bytes decoded in buf
  int returned = 0;  // length of the row handed out by the previous call
  bool cut = false;  // that row was filled up with zeros: the strip's data ran out
  // Each entry stores the code of its string minus the last byte, the string's length, its last
  // byte, and its first byte; codes 0..255 are the one-byte strings.
  uint16_t prefix[kTableSize];
  uint16_t length[kTableSize];
  uint8_t suffix[kTableSize];
  uint8_t first[kTableSize];

  LZWDecodeState(const uint8_t* d, int64_t n) : data(d), size(n), bitCount(n * 8) {
    for (int i = 0; i < 256; ++i) {
      prefix[i] = 0;
      length[i] = 1;
      suffix[i] = uint8_t(i);
      first[i] = uint8_t(i);
    }
    // A Clear code written least significant bit first starts 0x00 0x01.
    lsbFirst = n >= 2 && d[0] == 0 && (d[1] & 1);
  }

  // Next code; -1 when the strip has no whole code left.
  int NextCode() {
    // A code is only read when all of its width bits lie inside the strip.
    if (bitPos + width > bitCount) return -1;
    const int64_t byte = bitPos >> 3;
    const int shift = int(bitPos & 7);
    uint32_t v;
    // Four bytes cover the largest need of 7 skipped bits plus a 12-bit code. Near the end, the
    // slow path reads the missing bytes as zeros.
    if (byte + 4 <= size) {
      const uint8_t* p = data + byte;
      v = Get32(p, lsbFirst);
    } else {
      v = 0;
      for (int i = 0; i < 4; ++i) {
        const uint32_t b = byte + i < size ? data[byte + i] : 0;
        v |= lsbFirst ? b << (8 * i) : b << (24 - 8 * i);
      }
    }
    bitPos += width;
    // LSB first: shift right past the used bits and mask. MSB first: shift left past them and keep
    // the top width bits. For example, with bitPos 3 and width 9, v << 3 drops 3 bits and >> 23
    // keeps the next 9.
    if (lsbFirst) return int((v >> shift) & ((1u << width) - 1));
    return int((v << shift) >> (32 - width));
  }

  void Reset() {
    count = 258;
    width = 9;
    prev = -1;
  }

  // With the early change (MSB first), the width becomes 10 at count 511, 11 at 1023 and 12 at
  // 2047; the LSB-first kind changes at 512, 1024 and 2048.
  void GrowWidth() {
    const int base = lsbFirst ? 0 : 1;  // the early change: one code before the power of two
    if (count >= 2048 - base) width = 12;
    else if (count >= 1024 - base) width = 11;
    else if (count >= 512 - base) width = 10;
  }

  // Writes the string backwards from its last byte by following the prefix chain for length bytes.
  // Since have < rowLen here and a string is at most 4096 bytes, the buffer of rowLen + 4096 + 8
  // bytes always has room.
  void Emit(int code) {
    const int n = length[code];
    uint8_t* p = buf.data() + have + n - 1;
    for (int i = 0; i < n; ++i) {
      *p-- = suffix[code];
      code = prefix[code];
    }
    have += n;
  }

  // A full table makes Add fail, and Fill then stops with an error.
  bool Add(int pre, uint8_t c) {
    if (count >= kTableSize) return false;
    prefix[count] = uint16_t(pre);
    suffix[count] = c;
    first[count] = first[pre];
    length[count] = uint16_t(length[pre] + 1);
    ++count;
    GrowWidth();
    return true;
  }

  // Decodes until buf holds rowLen bytes or the strip ends.
  bool Fill(int rowLen) {
    while (have < rowLen && !ended) {
      const int code = NextCode();
      // A missing code and End of Information both end the strip, but only a missing code sets
      // ranOut.
      if (code < 0 || code == kEOI) {
        ended = true;
        ranOut = code < 0;
        break;
      }
      if (code == kClear) {
        Reset();
        continue;
      }
      if (code < count) {
        // Directly after a Clear only a literal is accepted; a table code there is an error.
        if (prev < 0 && code >= 258) return false;
        Emit(code);
        // The new entry is the previous string plus the first byte of this one.
        if (prev >= 0 && !Add(prev, first[code])) return false;
      } else {
        // The code being defined right now (KwKwK): previous string + its own first byte.
        if (prev < 0) return false;
        // The code not yet in the table: if the previous string was "ab", the new entry and the
        // output are "aba".
        if (!Add(prev, first[prev])) return false;
        Emit(count - 1);
      }
      prev = code < count ? code : count - 1;
    }
    return true;
  }
};

}  // namespace

// Per strip: the first call (state null) creates the state and keeps data and dataLen. Later calls
// use that kept data, so the buffer must live until the strip ends. Each call returns rowLen
// bytes, valid until the next call, and a null data frees the state.
uint8_t* TIFFLZWDecode(const uint8_t* data, int64_t dataLen, int rowLen, void*& state) {
  auto* st = static_cast<LZWDecodeState*>(state);
  if (!data) {
    delete st;
    state = nullptr;
    return nullptr;
  }
  // A non-positive rowLen returns null and leaves the state alone.
  if (rowLen <= 0) return nullptr;
  if (!st) {
    st = new LZWDecodeState(data, std::max<int64_t>(0, dataLen));
    state = st;
  } else {
    // Bytes decoded beyond the previous row move to the front.
    const int left = st->have - st->returned;
    // The overshoot from the previous row moves to the front, so it starts this row.
    if (left > 0) std::memmove(st->buf.data(), st->buf.data() + st->returned, size_t(left));
    st->have = std::max(0, left);
  }
  // Once an error has happened, every later call returns null until the state is freed.
  if (st->error) return nullptr;
  const size_t need = size_t(rowLen) + kTableSize + 8;
  if (st->buf.size() < need) st->buf.resize(need);
  if (!st->Fill(rowLen)) {
    st->error = true;
    return nullptr;
  }
  // Rows short because End of Information came early are zero-filled too, but only data that ran
  // out marks the row as cut.
  st->cut = st->have < rowLen && st->ranOut;
  if (st->have < rowLen) {
    std::memset(st->buf.data() + st->have, 0, size_t(rowLen - st->have));
    st->have = rowLen;
  }
  st->returned = rowLen;
  return st->buf.data();
}

bool TIFFLZWStripCut(const void* state) { return state && static_cast<const LZWDecodeState*>(state)->cut; }

namespace {

// 5003 slots exceed the largest primary slot of 4095 and leave room for probing.
constexpr int kHashSize = 5003;

// Writes codes MSB first into blocks of at most 254 bytes. A string's current code stays in prefix
// between calls, so all rows of a strip form one code stream.
struct LZWEncodeState {
  TIEStream* out = nullptr;
  uint8_t block[256];
  int blockLen = 0;
  uint64_t acc = 0;
  int accBits = 0;
  int width = 9;
  // The highest code the current width can hold.
  int maxCode = 511;
  int nextFree = 258;
  int prefix = -1;
  int32_t keys[kHashSize];
  uint16_t codes[kHashSize];

  // -1 marks an empty slot; real keys are never negative.
  void ClearHash() { std::fill(std::begin(keys), std::end(keys), -1); }

  void FlushBlock() {
    if (blockLen > 0) out->WriteBuffer(block, blockLen);
    blockLen = 0;
  }

  void PutCode(int code) {
    acc = (acc << width) | uint64_t(code);
    accBits += width;
    while (accBits >= 8) {
      accBits -= 8;
      block[blockLen++] = uint8_t(acc >> accBits);
      // The block is flushed once it holds 254 bytes, before the 256-byte buffer could overflow.
      if (blockLen > 253) FlushBlock();
    }
  }

  // After a code the table may have outgrown the width.
  void AfterCode() {
    // Widens once the next code to be assigned no longer fits: after code 511 is assigned,
    // nextFree is 512, and the following codes go out in 10 bits.
    if (nextFree > maxCode && width < 12) {
      ++width;
      maxCode = width == 12 ? 4095 : (1 << width) - 1;
    }
  }

  // The Clear code is written at the old width before the width resets to 9, because the decoder
  // reads it at the width it had before.
  void Clear() {
    ClearHash();
    PutCode(kClear);
    nextFree = 258;
    width = 9;
    maxCode = 511;
  }

  void Encode(const uint8_t* p, int n) {
    int i = 0;
    if (prefix < 0 && n > 0) prefix = p[i++];
    for (; i < n; ++i) {
      const int c = p[i];
      // Key = byte << 12 + prefix code; since codes stay below 4096, each (prefix, byte) pair gets
      // a distinct key.
      const int32_t key = (c << 12) + prefix;
      // c << 4 is at most 4080 and prefix is below 4096, so the XOR stays below 4096 and inside
      // the table.
      int slot = (c << 4) ^ prefix;
      if (keys[slot] == key) {
        prefix = codes[slot];
        continue;
      }
      bool found = false;
      if (keys[slot] >= 0) {
        // On a collision, the probe steps back by kHashSize - slot (1 from slot 0), wrapping
        // around. It ends at a match or at an empty slot, which is then the slot that gets filled.
        const int d = slot == 0 ? 1 : kHashSize - slot;
        do {
          slot -= d;
          if (slot < 0) slot += kHashSize;
          if (keys[slot] == key) {
            found = true;
            break;
          }
        } while (keys[slot] >= 0);
      }
      if (found) {
        prefix = codes[slot];
        continue;
      }
      // No entry for prefix+c: the current string's code goes out, and c starts a new string.
      PutCode(prefix);
      prefix = c;
      // From 4094 on, the table is cleared instead of growing, keeping every code within 12 bits.
      if (nextFree > 4093) {
        Clear();
      } else {
        keys[slot] = key;
        codes[slot] = uint16_t(nextFree++);
        AfterCode();
      }
    }
  }

  void Finish() {
    if (prefix >= 0) {
      PutCode(prefix);
      // The decoder adds one more entry on reading that code, and may widen.
      ++nextFree;
      AfterCode();
    }
    PutCode(kEOI);
    if (accBits > 0) {
      // The leftover bits are left-aligned in a final byte whose low bits are zero.
      block[blockLen++] = uint8_t(acc << (8 - accBits));
      accBits = 0;
    }
    FlushBlock();
  }
};

}  // namespace

// The first call creates the state, keeps out, and starts with a Clear. Later calls use that first
// out. A null data finishes the stream (last code, End of Information, padding) and frees the
// state.
void TIFFLZWEncode(const uint8_t* data, int count, TIEStream* out, void*& state) {
  auto* st = static_cast<LZWEncodeState*>(state);
  if (!data) {
    if (!st) return;
    std::unique_ptr<LZWEncodeState> owner(st);
    state = nullptr;
    owner->Finish();
    return;
  }
  if (!st) {
    st = new LZWEncodeState;
    state = st;
    st->out = out;
    st->Clear();
  }
  st->Encode(data, count);
}

// ===========================================================================
// PackBits

int64_t PackBitsDecode(const uint8_t* src, int64_t srcLen, uint8_t* row, int n) {
  // Each header byte h works like this: 0..127 copies h+1 literal bytes, -1..-127 repeats the next
  // byte 1-h times, and -128 does nothing. Returns the source bytes consumed. When the source runs
  // out, the rest of the row is zeros.
  int64_t i = 0;
  int o = 0;
  while (o < n && i < srcLen) {
    const int h = int8_t(src[i++]);
    if (h >= 0) {
      // A literal longer than the row's remaining space is still consumed in full, so i lands on
      // the next header.
      const int64_t k = std::min<int64_t>(h + 1, srcLen - i);
      const int copy = int(std::min<int64_t>(k, n - o));
      std::memcpy(row + o, src + i, size_t(copy));
      o += copy;
      i += k;
    } else if (h != -128) {
      if (i >= srcLen) break;
      // h = -3 writes 4 copies of the next byte.
      const int copy = std::min(1 - h, n - o);
      std::memset(row + o, src[i++], size_t(copy));
      o += copy;
    }
  }
  if (o < n) std::memset(row + o, 0, size_t(n - o));
  return i;
}

// Runs of 4 or more equal bytes, up to 128, become two-byte repeat packets, such as 0xFD and the
// value for a run of 4. Shorter runs join a literal packet of at most 128 bytes.
void PackBitsEncode(const uint8_t* row, int n, std::vector<uint8_t>& out) {
  int litStart = 0, litCount = 0;
  auto flush = [&] {
    if (litCount == 0) return;
    out.push_back(uint8_t(litCount - 1));
    out.insert(out.end(), row + litStart, row + litStart + litCount);
    litCount = 0;
  };
  int i = 0;
  while (i < n) {
    int run = 1;
    while (i + run < n && run < 128 && row[i + run] == row[i]) ++run;
    if (run >= 4) {
      flush();
      out.push_back(uint8_t(1 - run));
      out.push_back(row[i]);
      i += run;
      continue;
    }
    for (int k = 0; k < run; ++k) {
      // A literal packet holds at most 128 bytes (count byte 127), so a full one is flushed before
      // it grows.
      if (litCount == 128) flush();
      if (litCount == 0) litStart = i + k;
      ++litCount;
    }
    i += run;
  }
  flush();
}

// ===========================================================================
// CCITT fax codes

namespace {

// A run length and its code word, written as a string of '0' and '1' characters.
struct Code {
  int run;
  const char* bits;
};

// Terminating codes for white runs of 0 to 63.
const Code kWhiteTerm[] = {
    {0, "00110101"},  {1, "000111"},    {2, "0111"},      {3, "1000"},      {4, "1011"},      {5, "1100"},
    {6, "1110"},      {7, "1111"},      {8, "10011"},     {9, "10100"},     {10, "00111"},    {11, "01000"},
    {12, "001000"},   {13, "000011"},   {14, "110100"},   {15, "110101"},   {16, "101010"},   {17, "101011"},
    {18, "0100111"},  {19, "0001100"},  {20, "0001000"},  {21, "0010111"},  {22, "0000011"},  {23, "0000100"},
    {24, "0101000"},  {25, "0101011"},  {26, "0010011"},  {27, "0100100"},  {28, "0011000"},  {29, "00000010"},
    {30, "00000011"}, {31, "00011010"}, {32, "00011011"}, {33, "00010010"}, {34, "00010011"}, {35, "00010100"},
    {36, "00010101"}, {37, "00010110"}, {38, "00010111"}, {39, "00101000"}, {40, "00101001"}, {41, "00101010"},
    {42, "00101011"}, {43, "00101100"}, {44, "00101101"}, {45, "00000100"}, {46, "00000101"}, {47, "00001010"},
    {48, "00001011"}, {49, "01010010"}, {50, "01010011"}, {51, "01010100"}, {52, "01010101"}, {53, "00100100"},
    {54, "00100101"}, {55, "01011000"}, {56, "01011001"}, {57, "01011010"}, {58, "01011011"}, {59, "01001010"},
    {60, "01001011"}, {61, "00110010"}, {62, "00110011"}, {63, "00110100"},
};
// White make-up codes for multiples of 64, from 64 to 1728.
const Code kWhiteMakeup[] = {
    {64, "11011"},       {128, "10010"},      {192, "010111"},     {256, "0110111"},    {320, "00110110"},
    {384, "00110111"},   {448, "01100100"},   {512, "01100101"},   {576, "01101000"},   {640, "01100111"},
    {704, "011001100"},  {768, "011001101"},  {832, "011010010"},  {896, "011010011"},  {960, "011010100"},
    {1024, "011010101"}, {1088, "011010110"}, {1152, "011010111"}, {1216, "011011000"}, {1280, "011011001"},
    {1344, "011011010"}, {1408, "011011011"}, {1472, "010011000"}, {1536, "010011001"}, {1600, "010011010"},
    {1664, "011000"},    {1728, "010011011"},
};
// Terminating codes for black runs of 0 to 63.
const Code kBlackTerm[] = {
    {0, "0000110111"},
    {1, "010"},
    {2, "11"},
    {3, "10"},
    {4, "011"},
    {5, "0011"},
    {6, "0010"},
    {7, "00011"},
    {8, "000101"},
    {9, "000100"},
    {10, "0000100"},
    {11, "0000101"},
    {12, "0000111"},
    {13, "00000100"},
    {14, "00000111"},
    {15, "000011000"},
    {16, "0000010111"},
    {17, "0000011000"},
    {18, "0000001000"},
    {19, "00001100111"},
    {20, "00001101000"},
    {21, "00001101100"},
    {22, "00000110111"},
    {23, "00000101000"},
    {24, "00000010111"},
    {25, "00000011000"},
    {26, "000011001010"},
    {27, "000011001011"},
    {28, "000011001100"},
    {29, "000011001101"},
    {30, "000001101000"},
    {31, "000001101001"},
    {32, "000001101010"},
    {33, "000001101011"},
    {34, "000011010010"},
    {35, "000011010011"},
    {36, "000011010100"},
    {37, "000011010101"},
    {38, "000011010110"},
    {39, "000011010111"},
    {40, "000001101100"},
    {41, "000001101101"},
    {42, "000011011010"},
    {43, "000011011011"},
    {44, "000001010100"},
    {45, "000001010101"},
    {46, "000001010110"},
    {47, "000001010111"},
    {48, "000001100100"},
    {49, "000001100101"},
    {50, "000001010010"},
    {51, "000001010011"},
    {52, "000000100100"},
    {53, "000000110111"},
    {54, "000000111000"},
    {55, "000000100111"},
    {56, "000000101000"},
    {57, "000001011000"},
    {58, "000001011001"},
    {59, "000000101011"},
    {60, "000000101100"},
    {61, "000001011010"},
    {62, "000001100110"},
    {63, "000001100111"},
};
// Black make-up codes for multiples of 64, from 64 to 1728.
const Code kBlackMakeup[] = {
    {64, "0000001111"},      {128, "000011001000"},   {192, "000011001001"},   {256, "000001011011"},
    {320, "000000110011"},   {384, "000000110100"},   {448, "000000110101"},   {512, "0000001101100"},
    {576, "0000001101101"},  {640, "0000001001010"},  {704, "0000001001011"},  {768, "0000001001100"},
    {832, "0000001001101"},  {896, "0000001110010"},  {960, "0000001110011"},  {1024, "0000001110100"},
    {1088, "0000001110101"}, {1152, "0000001110110"}, {1216, "0000001110111"}, {1280, "0000001010010"},
    {1344, "0000001010011"}, {1408, "0000001010100"}, {1472, "0000001010101"}, {1536, "0000001011010"},
    {1600, "0000001011011"}, {1664, "0000001100100"}, {1728, "0000001100101"},
};
// Make-up codes from 1792 on are shared by both colours.
const Code kExtMakeup[] = {
    {1792, "00000001000"},  {1856, "00000001100"},  {1920, "00000001101"},  {1984, "000000010010"},
    {2048, "000000010011"}, {2112, "000000010100"}, {2176, "000000010101"}, {2240, "000000010110"},
    {2304, "000000010111"}, {2368, "000000011100"}, {2432, "000000011101"}, {2496, "000000011110"},
    {2560, "000000011111"},
};

// The longest code word here is 13 bits, so 13 peeked bits always hold a whole code.
constexpr int kRunBits = 13;
constexpr int16_t kRunInvalid = -1;
constexpr int16_t kRunEOL = -2;
constexpr int16_t kRunUncompressed = -3;

// A length of 0 means no code starts with those bits.
struct RunEntry {
  int16_t run = kRunInvalid;
  uint8_t len = 0;
};

struct EncCode {
  uint16_t code = 0;
  uint8_t len = 0;
};

// Parses a code string into its value and length: "0111" gives 7 with length 4.
uint32_t Bits(const char* s, int& len) {
  uint32_t v = 0;
  len = 0;
  for (; *s; ++s, ++len) v = (v << 1) | uint32_t(*s - '0');
  return v;
}

// Decoding look-up tables over the next 13 bits and encoding tables, built once.
struct FaxTables {
  // Indexed by the next 13 bits. A code of length L fills all 2^(13-L) indexes whose top L bits
  // are the code.
  std::array<RunEntry, 1 << kRunBits> dec[2];  // [0] black, [1] white
  EncCode term[2][64];
  // The index is run / 64; 2560 / 64 = 40 is the largest.
  EncCode makeup[2][41];  // index run / 64

  FaxTables() {
    auto add = [this](int colour, const Code& c) {
      int len;
      const uint32_t v = Bits(c.bits, len);
      const int spare = kRunBits - len;
      // For example, "0111" (v 7, spare 9) fills indexes 3584 to 4095.
      for (uint32_t k = 0; k < (1u << spare); ++k) dec[colour][(v << spare) | k] = {int16_t(c.run), uint8_t(len)};
      if (c.run < 64) term[colour][c.run] = {uint16_t(v), uint8_t(len)};
      else makeup[colour][c.run / 64] = {uint16_t(v), uint8_t(len)};
    };
    for (const Code& c : kWhiteTerm) add(1, c);
    for (const Code& c : kWhiteMakeup) add(1, c);
    for (const Code& c : kBlackTerm) add(0, c);
    for (const Code& c : kBlackMakeup) add(0, c);
    for (const Code& c : kExtMakeup) {
      add(0, c);
      add(1, c);
    }
    // End of line (eleven zeros and a one) and the 1-D uncompressed-mode extension.
    for (int colour = 0; colour < 2; ++colour) {
      // Each of these 12-bit codes fills the two 13-bit indexes that differ only in the last bit.
      dec[colour][0b0000000000010] = dec[colour][0b0000000000011] = {kRunEOL, 12};
      dec[colour][0b0000000011110] = dec[colour][0b0000000011111] = {kRunUncompressed, 12};
    }
  }
};

// Built once, on first use, through a function-local static.
const FaxTables& Tables() {
  static const FaxTables t;
  return t;
}

// Bit-reverses every byte value: 0x01 becomes 0x80 and 0x03 becomes 0xC0.
struct ReverseTable {
  uint8_t r[256];
  ReverseTable() {
    for (int i = 0; i < 256; ++i) {
      int v = 0;
      for (int b = 0; b < 8; ++b)
        if (i & (1 << b)) v |= 0x80 >> b;
      r[i] = uint8_t(v);
    }
  }
};
const ReverseTable& Reverse() {
  static const ReverseTable t;
  return t;
}

// Clears pixels [from, to) of a row (0 = black).
void FillBlack(uint8_t* row, int from, int to) {
  if (from >= to) return;
  int x = from;
  while (x < to && (x & 7)) {
    row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
    ++x;
  }
  const int whole = (to - x) >> 3;
  if (whole > 0) {
    std::memset(row + (x >> 3), 0, size_t(whole));
    x += whole * 8;
  }
  for (; x < to; ++x) row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
}

}  // namespace

// Lists the pixel positions where the colour changes, starting from an imaginary white pixel, then
// appends width twice as end markers, so that lookups one past a change stay in bounds. A blackBit
// of 1 means a set bit is black. For example, width 8, row 0x0F and blackBit 1 give {4, 8, 8}.
void FaxRowChanges(const uint8_t* row, int width, int blackBit, std::vector<int>& out) {
  out.clear();
  int black = 0;  // colour of the pixel to the left (imaginary white before the row)
  const int bytes = (width + 7) / 8;
  for (int i = 0; i < bytes; ++i) {
    const uint8_t b = blackBit ? row[i] : uint8_t(~row[i]);  // 1 = black
    // A byte entirely of the current colour has no change and is skipped whole.
    if ((black == 0 && b == 0) || (black == 1 && b == 0xFF)) continue;
    const int x0 = i * 8;
    const int n = std::min(8, width - x0);
    for (int k = 0; k < n; ++k) {
      const int v = (b >> (7 - k)) & 1;
      if (v != black) {
        out.push_back(x0 + k);
        black = v;
      }
    }
  }
  out.push_back(width);
  out.push_back(width);
}

// --- decoder -----------------------------------------------------------------

TFaxDecoder::TFaxDecoder(const uint8_t* data, int64_t size, TFaxMode mode, int width, int fillOrder)
    : data_(data),
      bits_(std::max<int64_t>(0, size) * 8),
      mode_(mode),
      width_(std::max(0, width)),
      reversed_(fillOrder == 2) {
  // The reference row before the first row is all white: only the two end markers.
  ref_ = {width_, width_};
  Tables();
}

// Returns the next n bits MSB first without advancing; n can be up to 25, since at most 7 bits are
// shifted out of 32. With fill order 2, each byte is bit-reversed first, and bytes past the end
// read as zeros.
int TFaxDecoder::Peek(int n) const {
  const int64_t byte = pos_ >> 3;
  const int64_t size = bits_ >> 3;
  uint32_t v = 0;
  if (byte >= 0 && byte + 4 <= size && !reversed_) {
    const uint8_t* p = data_ + byte;
    v = GetBE32(p);
  } else {
    const uint8_t* rev = Reverse().r;
    for (int i = 0; i < 4; ++i) {
      uint32_t b = byte + i < size ? data_[byte + i] : 0;
      if (reversed_) b = rev[b];
      v |= b << (24 - 8 * i);
    }
  }
  v <<= (pos_ & 7);
  return int(v >> (32 - n));
}

// Counts zeros from the current position. With 11 or more and a bit left, it consumes the closing
// one and succeeds. With fewer, the position goes back to where it was. With 11 or more running to
// the end, the position stays at the end.
bool TFaxDecoder::SkipEOL() {
  const int64_t start = pos_;
  int64_t zeros = 0;
  while (!AtEnd()) {
    const int v = Peek(24);
    if (v == 0) {
      zeros += 24;
      pos_ += 24;
      continue;
    }
    // The 24 bits sit in the low part of a 32-bit word, so 8 is taken off the leading zero count:
    // 0x000100 gives 23 - 8 = 15 zeros.
    const int lead = __builtin_clz(uint32_t(v)) - 8;
    zeros += lead;
    pos_ += lead;
    break;
  }
  if (zeros >= 11 && !AtEnd()) {
    pos_ += 1;  // the one that ends the code
    return true;
  }
  if (zeros >= 11) return false;  // fill to the end of the data
  pos_ = start;
  return false;
}

// Adds make-up codes until a terminating code ends the run. Returns -1 at the end with nothing
// read, and sets eol on an end-of-line code. Uncompressed mode returns -2 - total so the partial
// run survives: a total of 128 gives -130.
int TFaxDecoder::ReadRun(bool white, bool& eol) {
  const auto& table = Tables().dec[white ? 1 : 0];
  int total = 0;
  eol = false;
  while (true) {
    if (AtEnd()) return total > 0 ? total : -1;
    const int v = Peek(kRunBits);
    // Both of these values mean the top 12 bits are zeros.
    if (v < 2) {  // eleven or more zeros: fill and an end-of-line code
      SkipEOL();
      eol = true;
      return total;
    }
    const RunEntry& e = table[size_t(v)];
    // No code matches: one bit is skipped, and decoding tries again from the next bit.
    if (e.len == 0) {
      Skip(1);
      continue;
    }
    Skip(e.len);
    if (e.run == kRunEOL) {
      eol = true;
      return total;
    }
    if (e.run == kRunUncompressed) return -2 - total;  // caller switches mode
    // The cap keeps a long chain of make-up codes from overflowing.
    total = std::min(total + e.run, 1 << 28);
    if (e.run < 64) return total;
  }
}

// Uncompressed mode: literal pixels until an exit code names the next colour.
bool TFaxDecoder::Uncompressed(uint8_t* row, int& a0, bool& white) {
  int a = std::max(a0, 0);
  while (!AtEnd()) {
    const int v = Peek(12);
    int z = v == 0 ? 12 : __builtin_clz(uint32_t(v)) - 20;
    // More than 10 zeros is no uncompressed code, and the row stops.
    if (z > 10) return false;
    Skip(z + 1);
    if (z < 5) {
      a = std::min(width_, a + z);
      FillBlack(row, a, std::min(width_, a + 1));
      a = std::min(width_, a + 1);
    } else if (z == 5) {
      a = std::min(width_, a + 5);
    } else {
      a = std::min(width_, a + z - 6);
      const int t = Peek(1);
      Skip(1);
      white = t == 0;
      a0 = a;
      return true;
    }
  }
  a0 = a;
  return false;
}

// Runs alternate from white. Only black runs are written, because the row starts all white. An
// end-of-line code ends the row, and one met inside a black run blackens the rest of the row.
void TFaxDecoder::Decode1D(uint8_t* row) {
  int a0 = 0;
  bool white = true;
  while (a0 < width_) {
    bool eol = false;
    const int run = ReadRun(white, eol);
    // The run read before the switch is filled in its colour first.
    if (run <= -2) {  // uncompressed mode after a partial run
      const int partial = -2 - run;
      const int a1 = std::min(width_, a0 + partial);
      if (!white) FillBlack(row, a0, a1);
      a0 = a1;
      if (!Uncompressed(row, a0, white)) return;
      continue;
    }
    if (run < 0) return;
    const int a1 = int(std::min<int64_t>(width_, int64_t(a0) + run));
    if (!white) FillBlack(row, a0, eol ? width_ : a1);
    if (eol) return;
    a0 = a1;
    white = !white;
  }
}

// a0 starts at -1, the imaginary pixel before the row. j is kept from one step to the next and
// stepped back by one, since b1 can be the change just before the last one found.
void TFaxDecoder::Decode2D(uint8_t* row) {
  int a0 = -1;
  bool white = true;
  size_t j = 0;
  const size_t last = ref_.size() - 1;
  while (a0 < width_) {
    if (AtEnd()) return;
    // b1: the first change of the reference row right of a0 to the colour
    // opposite a0's; b2 the change after it.
    if (j > 0) --j;
    // Even indexes of ref_ are changes to black and odd ones are changes to white, so a white a0
    // looks for b1 at an even index.
    const size_t parity = white ? 0 : 1;
    while (j < last && ((j & 1) != parity || ref_[j] <= a0)) ++j;
    const int b1 = ref_[j];
    const int b2 = ref_[std::min(j + 1, last)];
    const int start = std::max(a0, 0);
    // The mode codes fit in 7 bits: 1 is vertical 0, 011 and 010 are right and left 1, 001 is
    // horizontal, 0001 is pass, 000011 and 000010 are right and left 2, 0000011 and 0000010 are
    // right and left 3, and 0000001 is the extension.
    const int v = Peek(7);
    int d;  // vertical offset
    if (v & 0x40) {
      d = 0;
      Skip(1);
    } else if ((v >> 4) == 0b011) {
      d = 1;
      Skip(3);
    } else if ((v >> 4) == 0b010) {
      d = -1;
      Skip(3);
    } else if ((v >> 4) == 0b001) {  // horizontal
      Skip(3);
      bool eol1 = false, eol2 = false;
      const int r1 = ReadRun(white, eol1);
      // A missing first run, or an end-of-line code inside it, abandons the rest of the row.
      if (r1 < 0 || eol1) return;
      const int r2 = ReadRun(!white, eol2);
      if (r2 < 0) return;
      const int a1 = int(std::min<int64_t>(width_, int64_t(start) + r1));
      const int a2 = int(std::min<int64_t>(width_, int64_t(a1) + r2));
      // From white, the second run is the black one; from black, the first run is.
      if (white) FillBlack(row, a1, a2);
      else FillBlack(row, start, a1);
      if (eol2) return;
      a0 = a2;
      continue;
    } else if ((v >> 3) == 0b0001) {  // pass
      Skip(4);
      // Pass mode keeps a0's colour through b2 and does not change colour.
      if (!white) FillBlack(row, start, b2);
      a0 = b2;
      continue;
    } else if ((v >> 1) == 0b000011) {
      d = 2;
      Skip(6);
    } else if ((v >> 1) == 0b000010) {
      d = -2;
      Skip(6);
    } else if (v == 0b0000011) {
      d = 3;
      Skip(7);
    } else if (v == 0b0000010) {
      d = -3;
      Skip(7);
    } else if (v == 0b0000001) {  // extension: 111 is uncompressed mode
      // The three bits after 0000001 select the extension.
      if ((Peek(10) & 7) == 7) {
        Skip(10);
        if (!Uncompressed(row, a0, white)) return;
      } else {
        Skip(1);
      }
      continue;
    } else {  // seven zeros: an end-of-line code (or fill) ends the row
      // A true end-of-line ends the row; otherwise one bit is dropped and decoding goes on.
      if (SkipEOL()) return;
      Skip(1);
      continue;
    }
    // For example, b1 10, d -2 and start 5 give a1 8; the clamp keeps a1 within start..width.
    const int a1 = std::clamp(b1 + d, start, width_);
    if (!white) FillBlack(row, start, a1);
    a0 = a1;
    white = !white;
  }
}

// The row starts all white (0xFF). MH rows begin on a byte boundary; G3 rows follow an end-of-line
// code, and in G3_2D a tag bit then chooses 1-D (1) or 2-D (0). At the end of the data, it returns
// false and resets the reference row to white.
bool TFaxDecoder::DecodeRow(uint8_t* row) {
  const int bytes = (width_ + 7) / 8;
  std::memset(row, 0xFF, size_t(bytes));
  bool twoD = mode_ == TFaxMode::G4;
  switch (mode_) {
    case TFaxMode::MH: pos_ = (pos_ + 7) & ~int64_t(7); break;
    case TFaxMode::G3_1D: SkipEOL(); break;
    case TFaxMode::G3_2D:
      SkipEOL();
      if (!AtEnd()) {
        twoD = Peek(1) == 0;
        Skip(1);
      }
      break;
    case TFaxMode::G4: break;
  }
  if (AtEnd()) {
    ref_.assign({width_, width_});
    return false;
  }
  if (twoD) Decode2D(row);
  else Decode1D(row);
  // The padding bits past width are set to 1.
  if (width_ % 8) row[bytes - 1] |= uint8_t(0xFF >> (width_ % 8));
  // Decoded rows use 0 for black, so the change list that becomes the next row's reference is
  // built with blackBit 0.
  if (mode_ == TFaxMode::G3_2D || mode_ == TFaxMode::G4) FaxRowChanges(row, width_, 0, ref_);
  return true;
}

// --- encoder -----------------------------------------------------------------

TFaxEncoder::TFaxEncoder(TFaxMode mode, int width) : mode_(mode), width_(std::max(0, width)) {
  ref_ = {width_, width_};
  Tables();
}

// Appends len bits MSB first and moves out every whole byte; the mask keeps only the bits still
// waiting.
void TFaxEncoder::Put(uint32_t code, int len) {
  acc_ = (acc_ << len) | code;
  accBits_ += len;
  while (accBits_ >= 8) {
    accBits_ -= 8;
    out_.push_back(uint8_t(acc_ >> accBits_));
  }
  acc_ &= (1u << accBits_) - 1;
}

void TFaxEncoder::PadToByte() {
  if (accBits_ > 0) Put(0, 8 - accBits_);
}

// Runs above 2560 repeat the 2560 make-up code, then one make-up code covers the rest's multiple
// of 64, and a terminating code always closes the run, even for 0. For example, 3000 gives 2560,
// then 384 (index 6), then 56.
void TFaxEncoder::PutRun(int run, bool white) {
  const FaxTables& t = Tables();
  const int c = white ? 1 : 0;
  while (run > 2560) {
    Put(t.makeup[c][40].code, t.makeup[c][40].len);
    run -= 2560;
  }
  if (run >= 64) {
    const EncCode& m = t.makeup[c][run / 64];
    Put(m.code, m.len);
    run %= 64;
  }
  Put(t.term[c][run].code, t.term[c][run].len);
}

// The loop stops before the two end markers; the last run reaches width. For example, {4, 8, 8}
// with width 8 gives white 4, then black 4.
void TFaxEncoder::Encode1D(const std::vector<int>& c) {
  int a0 = 0;
  bool white = true;
  for (size_t i = 0; i + 2 < c.size(); ++i) {
    PutRun(c[i] - a0, white);
    a0 = c[i];
    white = !white;
  }
  PutRun(width_ - a0, white);
}

// Pass mode is used when b2 lies left of a1, vertical mode when a1 is within 3 of b1, and
// horizontal mode otherwise, with a1 and a2 taken from this row's changes and b1 and b2 from the
// reference row.
void TFaxEncoder::Encode2D(const std::vector<int>& c) {
  int a0 = -1;
  bool white = true;
  size_t ia = 0, j = 0;
  const size_t lastA = c.size() - 1, lastB = ref_.size() - 1;
  while (a0 < width_) {
    while (ia < lastA && c[ia] <= a0) ++ia;
    const int a1 = c[ia];
    const int a2 = c[std::min(ia + 1, lastA)];
    if (j > 0) --j;
    const size_t parity = white ? 0 : 1;
    while (j < lastB && ((j & 1) != parity || ref_[j] <= a0)) ++j;
    const int b1 = ref_[j];
    const int b2 = ref_[std::min(j + 1, lastB)];
    if (b2 < a1) {
      Put(0b0001, 4);
      a0 = b2;
    } else if (std::abs(a1 - b1) <= 3) {
      switch (a1 - b1) {
        case 0: Put(1, 1); break;
        case 1: Put(0b011, 3); break;
        case 2: Put(0b000011, 6); break;
        case 3: Put(0b0000011, 7); break;
        case -1: Put(0b010, 3); break;
        case -2: Put(0b000010, 6); break;
        default: Put(0b0000010, 7); break;
      }
      a0 = a1;
      white = !white;
    } else {
      Put(0b001, 3);
      // From the imaginary pixel at -1, the first run counts from 0.
      const int s = std::max(a0, 0);
      PutRun(a1 - s, white);
      PutRun(a2 - a1, !white);
      a0 = a2;
    }
  }
}

void TFaxEncoder::EncodeRow(const uint8_t* row) {
  std::vector<int> c;
  // The encoder takes set bits as black.
  FaxRowChanges(row, width_, 1, c);
  switch (mode_) {
    case TFaxMode::MH:
      Encode1D(c);
      PadToByte();
      break;
    case TFaxMode::G3_1D:
      // The end-of-line code: eleven zeros and a one.
      Put(1, 12);
      Encode1D(c);
      break;
    case TFaxMode::G3_2D:
      Put(1, 12);
      // The tag bit is 1 for the first row, which is coded 1-D, and 0 for every later row, which
      // is coded 2-D.
      Put(first_ ? 1 : 0, 1);
      if (first_) Encode1D(c);
      else Encode2D(c);
      break;
    case TFaxMode::G4: Encode2D(c); break;
  }
  first_ = false;
  // This row's changes become the next row's reference.
  ref_ = std::move(c);
}

// Appends the closing codes (one end-of-line for G3_2D, two for G4), pads to a byte, and hands out
// the bytes. It then resets the state so the same encoder can code another strip from its first
// row.
std::vector<uint8_t> TFaxEncoder::Finish() {
  if (mode_ == TFaxMode::G3_2D) Put(1, 12);
  if (mode_ == TFaxMode::G4) {
    Put(1, 12);
    Put(1, 12);
  }
  PadToByte();
  std::vector<uint8_t> out;
  out.swap(out_);
  acc_ = 0;
  accBits_ = 0;
  first_ = true;
  ref_ = {width_, width_};
  return out;
}

}  // namespace tavrelo
