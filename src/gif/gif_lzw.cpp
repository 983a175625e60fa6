// SPDX-License-Identifier: GPL-3.0-or-later
#include "gif/gif_lzw.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include "gif/gif_blocks.h"
#include "image/params.h"

namespace tavrelo {

namespace {

// Rows of a raster in the order a frame stores them.
std::vector<int> RowOrder(int height, bool interlaced) {
  std::vector<int> rows;
  rows.reserve(height > 0 ? size_t(height) : 0);
  if (!interlaced) {
    for (int y = 0; y < height; ++y) rows.push_back(y);
    return rows;
  }
  static constexpr int kStart[4] = {0, 4, 2, 1};
  static constexpr int kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int y = kStart[pass]; y < height; y += kStep[pass]) rows.push_back(y);
  return rows;
}

constexpr int kHashSize = 5003;
constexpr int kMaxCodes = 4096;
constexpr int kMaxWidth = 12;
constexpr int kPacketSize = 254;

// One slot of the string table: the key (pixel << 12 | prefix code, -1 when empty)
// next to its code, so that a probe touches one place.
struct Slot {
  int32_t key;
  int32_t code;
};

constexpr int PrimarySlot(int p, int prefix) { return (p << 4) ^ prefix; }

// All state of one encoding, allocated per call so calls may run in parallel.
//
// The string table is an open-addressing hash table whose probe walk also stops at
// a slot holding key 0 (the string of two 0 pixels) as if it were empty. That only
// matters when key 0 does not sit in slot 0, its first choice, which is when a
// string whose first choice is slot 0 as well came first. Until then every walk
// answers exactly whether the string is in the table, and a direct table indexed by
// (prefix code, pixel) gives the same answers with one look-up. So the encoder codes
// with the direct table and, the moment key 0 would go elsewhere than slot 0,
// rebuilds the hash table by adding the strings again in their order (which puts
// each in the slot it had) and goes on with the hash table until the next clear.
struct Encoder {
  int bits = 0;  // minimum code size
  int initWidth = 0;
  int width = 0;    // current code width
  int maxCode = 0;  // largest code of this width
  int clearCode = 0;
  int endCode = 0;
  int freeCode = 0;
  bool clearPending = false;
  bool hashed = false;      // coding with the hash table until the next clear
  bool slot0Taken = false;  // a string whose first choice is slot 0 is in the table
  TGIFStreamSink sink;
  TGIFCodePacker<kPacketSize, TGIFStreamSink> packer{sink};
  std::array<Slot, kHashSize> slots;
  std::array<int32_t, kMaxCodes> keyOf;  // (prefix << bits | pixel) of every added code
  uint16_t* child = nullptr;             // the direct table, 0 = absent; see TLZWDirectTable

  explicit Encoder(TIEStream& s) : sink{s} {}
  // Leaves the direct table all 0 for the next encoding.
  ~Encoder() {
    if (child && !hashed) ClearDirect();
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  void Start(int m) {
    bits = m;
    clearCode = 1 << m;
    endCode = clearCode + 1;
    freeCode = clearCode + 2;
    initWidth = m + 1;
    width = initWidth;
    maxCode = (1 << width) - 1;
  }

  void ClearTable() {
    for (Slot& s : slots) s.key = -1;
  }

  void ClearDirect() {
    for (int c = clearCode + 2; c < freeCode; ++c) child[size_t(keyOf[size_t(c)])] = 0;
    slot0Taken = false;
  }

  __attribute__((always_inline)) inline void Emit(int code) {
    packer.Put(code, width);
    if (clearPending) {
      width = initWidth;
      maxCode = (1 << width) - 1;
      clearPending = false;
    } else if (freeCode > maxCode) {
      ++width;
      maxCode = width == kMaxWidth ? kMaxCodes : (1 << width) - 1;
    }
  }

  void EmitEnd() {
    Emit(endCode);
    packer.Finish();
  }

  // The slot where the walk for key stops: the key's own, or the empty one (or the
  // one keyed 0) where it would go.
  int Walk(int p, int prefix, int32_t key) const {
    int s = PrimarySlot(p, prefix);
    int32_t k = slots[size_t(s)].key;
    if (k == key || k < 0) return s;
    const int d = s == 0 ? 1 : kHashSize - s;
    for (;;) {
      s -= d;
      if (s < 0) s += kHashSize;
      k = slots[size_t(s)].key;
      if (k == key || k <= 0) return s;
    }
  }

  void SwitchToHash() {
    ClearTable();
    const int pmask = (1 << bits) - 1;
    for (int c = clearCode + 2; c < freeCode; ++c) {
      const int32_t idx = keyOf[size_t(c)];
      const int p = idx & pmask, prefix = idx >> bits;
      const int32_t key = (int32_t(p) << 12) + prefix;
      Slot& slot = slots[size_t(Walk(p, prefix, key))];
      slot.key = key;
      slot.code = c;
    }
    ClearDirect();
    hashed = true;
  }

  // Both coders take pixels [x, count) of a row and the code of the string so far,
  // and return where they stopped: the direct one stops at a pixel it hands over to
  // the hash table, the hashed one after a clear.
  int CodeDirect(const uint8_t* row, int x, int count, uint8_t mask, int& prefix) {
    uint16_t* const tab = child;
    const int m = bits;
    int pre = prefix;
    for (; x < count; ++x) {
      const int p = row[x] & mask;
      const int idx = (pre << m) | p;
      const int c = tab[idx];
      if (c != 0) {
        pre = c;
        continue;
      }
      if (idx == 0 && slot0Taken) {
        SwitchToHash();
        break;
      }
      Emit(pre);
      if (freeCode < kMaxCodes) {
        if (PrimarySlot(p, pre) == 0) slot0Taken = true;
        tab[idx] = uint16_t(freeCode);
        keyOf[size_t(freeCode++)] = idx;
      } else {
        ClearDirect();
        freeCode = clearCode + 2;
        clearPending = true;
        Emit(clearCode);
      }
      pre = p;
    }
    prefix = pre;
    return x;
  }

  int CodeHashed(const uint8_t* row, int x, int count, uint8_t mask, int& prefix) {
    Slot* const tab = slots.data();
    int pre = prefix;
    for (; x < count; ++x) {
      const int p = row[x] & mask;
      const int32_t key = (int32_t(p) << 12) + pre;
      int s = PrimarySlot(p, pre);
      int32_t k = tab[s].key;
      if (k == key) {
        pre = tab[s].code;
        continue;
      }
      if (k >= 0) {
        const int d = s == 0 ? 1 : kHashSize - s;
        for (;;) {
          s -= d;
          if (s < 0) s += kHashSize;
          k = tab[s].key;
          if (k == key || k <= 0) break;
        }
        if (k == key) {
          pre = tab[s].code;
          continue;
        }
      }
      Emit(pre);
      pre = p;
      if (freeCode < kMaxCodes) {
        tab[s].code = freeCode++;
        tab[s].key = key;
      } else {
        ClearTable();
        freeCode = clearCode + 2;
        clearPending = true;
        Emit(clearCode);
        if (child) {
          hashed = false;
          ++x;
          break;
        }
      }
    }
    prefix = pre;
    return x;
  }

  int CodeRow(const uint8_t* row, int from, int count, uint8_t mask, int prefix) {
    int x = from;
    while (x < count) x = hashed ? CodeHashed(row, x, count, mask, prefix) : CodeDirect(row, x, count, mask, prefix);
    return prefix;
  }
};

}  // namespace

void EncodeGIFRaster(TIEStream& stream, int height, int width, bool interlaced, const uint8_t* raster,
                     int bitsPerPixel) {
  const int m = bitsPerPixel <= 1 ? 2 : (bitsPerPixel > 8 ? 8 : bitsPerPixel);
  const uint8_t codeSize = uint8_t(m);
  stream.Write(&codeSize, 1);

  // Declared first: the encoder clears the table when it goes.
  const TLZWDirectTable direct;
  auto enc = std::make_unique<Encoder>(stream);
  enc->Start(m);
  enc->ClearTable();

  const int64_t total = (width > 0 && height > 0) ? int64_t(width) * height : 0;
  if (total == 0 || raster == nullptr) {
    // No pixels: a valid, empty code stream.
    enc->Emit(enc->clearCode);
    enc->EmitEnd();
    const uint8_t zero = 0;
    stream.Write(&zero, 1);
    return;
  }
  // Without room for the direct table the hash table serves throughout.
  enc->child = direct.Get();
  enc->hashed = enc->child == nullptr;

  const std::vector<int> rows = RowOrder(height, interlaced);
  const uint8_t mask = uint8_t((1 << m) - 1);
  int prefix = raster[size_t(rows[0]) * size_t(width)] & mask;
  enc->Emit(enc->clearCode);

  bool first = true;
  for (int r : rows) {
    prefix = enc->CodeRow(raster + size_t(r) * size_t(width), first ? 1 : 0, width, mask, prefix);
    first = false;
  }
  enc->Emit(prefix);
  enc->EmitEnd();
  const uint8_t zero = 0;
  stream.Write(&zero, 1);
}

namespace {

// Least-significant-bit-first code reader over the collected sub-block bytes.
class CodeReader {
 public:
  explicit CodeReader(const std::vector<uint8_t>& data) : data_(data) {}
  int64_t BitsLeft() const { return int64_t(data_.size()) * 8 - bitPos_; }
  bool AllRead() const { return BitsLeft() <= 0; }
  // Caller checks BitsLeft() >= w first.
  int Read(int w) {
    uint32_t v = 0;
    int got = 0;
    while (got < w) {
      const size_t byte = size_t(bitPos_ >> 3);
      const int bit = int(bitPos_ & 7);
      const int take = std::min(8 - bit, w - got);
      v |= uint32_t((data_[byte] >> bit) & ((1u << take) - 1)) << got;
      got += take;
      bitPos_ += take;
    }
    return int(v);
  }

 private:
  const std::vector<uint8_t>& data_;
  int64_t bitPos_ = 0;
};

// Where decoded pixels go: the raster order, dropping pixels past its end.
class PixelSink {
 public:
  PixelSink(uint8_t* raster, int height, int width, bool interlaced)
      : raster_(raster), width_(width), rows_(RowOrder(height, interlaced)) {
    if (width_ <= 0 || raster_ == nullptr) rows_.clear();
  }
  bool Full() const { return rowIdx_ >= rows_.size(); }
  void Put(uint8_t v) {
    if (Full()) return;
    raster_[size_t(rows_[rowIdx_]) * size_t(width_) + size_t(col_)] = v;
    if (++col_ == width_) {
      col_ = 0;
      ++rowIdx_;
    }
  }

 private:
  uint8_t* raster_;
  int width_;
  std::vector<int> rows_;
  size_t rowIdx_ = 0;
  int col_ = 0;
};

}  // namespace

TGIFDecodeStatus DecodeGIFRasterStatus(TIEStream& stream, int height, int width, bool interlaced, uint8_t* raster) {
  const int64_t start = stream.Position();
  const int m = stream.ReadByte();
  if (m < 2 || m > 9) {
    stream.SetPosition(start);
    return TGIFDecodeStatus::Broken;
  }

  std::vector<uint8_t> data;
  for (;;) {
    const int len = stream.ReadByte();
    if (len <= 0) break;
    const size_t old = data.size();
    data.resize(old + size_t(len));
    const int64_t got = stream.Read(data.data() + old, len);
    data.resize(old + size_t(got > 0 ? got : 0));
    if (got < len) break;
  }

  PixelSink sink(raster, height, width, interlaced);
  // Where the codes stop before the raster is full, the frame is short.
  auto ended = [&] { return sink.Full() ? TGIFDecodeStatus::Complete : TGIFDecodeStatus::Short; };
  if (data.empty()) return ended();
  auto fail = [&] {
    stream.SetPosition(start);
    return TGIFDecodeStatus::Broken;
  };

  const int clearCode = 1 << m;
  const int endCode = clearCode + 1;
  // Per entry: the code of its string minus the last pixel, that last pixel, and
  // the first pixel (kept so that strings that fall outside the raster need no walk).
  std::vector<uint16_t> prefix(kMaxCodes, 0);
  std::vector<uint8_t> suffix(kMaxCodes, 0);
  std::vector<uint8_t> firstPix(kMaxCodes, 0);
  for (int r = 0; r < clearCode && r < kMaxCodes; ++r) {
    suffix[r] = uint8_t(r);
    firstPix[r] = uint8_t(r);
  }
  std::array<uint8_t, kMaxCodes> stack{};

  CodeReader in(data);

  auto output = [&](int code) {
    if (sink.Full()) return;
    int sp = 0;
    while (code >= clearCode && sp < kMaxCodes - 1) {
      stack[sp++] = suffix[code];
      code = prefix[code];
    }
    stack[sp++] = uint8_t(code);
    while (sp > 0) sink.Put(stack[--sp]);
  };

  int w = m + 1;
  int next = clearCode + 2;
  int limit = 1 << w;
  int old = 0;

  // Once the table is full (4096 entries) the encoder may go on with 12-bit codes
  // of the entries it has, without a clear code: no entry is added then.
  auto addEntry = [&](int pfx, uint8_t f) {
    if (next <= limit && next < kMaxCodes) {
      prefix[next] = uint16_t(pfx);
      suffix[next] = f;
      firstPix[next] = firstPix[pfx];
      ++next;
      if (next >= limit && w < kMaxWidth) {
        ++w;
        limit *= 2;
      }
    }
  };

  if (in.BitsLeft() < w) return ended();
  int x = in.Read(w);
  while (x != endCode) {
    if (x == clearCode) {
      w = m + 1;
      next = clearCode + 2;
      limit = 1 << w;
      do {
        if (in.BitsLeft() < w) return ended();
        x = in.Read(w);
      } while (x == clearCode);
      if (x == endCode) {
        // Padding bits of the last byte do not count; whole bytes left do.
        if (in.BitsLeft() >= 8) return fail();
        return ended();
      }
      if (x >= next) x = 0;
      output(x);
      old = x;
    } else if (x < next) {
      const uint8_t f = firstPix[x];
      output(x);
      addEntry(old, f);
      old = x;
    } else if (x == next && next < kMaxCodes) {
      const uint8_t f = firstPix[old];
      addEntry(old, f);
      output(x);
      old = x;
    } else {
      return fail();
    }
    if (in.BitsLeft() < w) return ended();
    x = in.Read(w);
  }
  return ended();
}

void DecodeGIFRaster(TIEStream& stream, int height, int width, bool interlaced, uint8_t* raster) {
  DecodeGIFRasterStatus(stream, height, width, interlaced, raster);
}

void InstallDefaultGIFCoders() {
  DefaultGIFEncoder = &EncodeGIFRaster;
  DefaultGIFDecoder = &DecodeGIFRaster;
}

// Zeroed pages straight from the system: only the ones a user touches cost.
uint16_t* TLZWDirectTable::Allocate() { return static_cast<uint16_t*>(std::calloc(kSize, sizeof(uint16_t))); }

TLZWDirectTable::TLZWDirectTable() : own_(nullptr, std::free) {
  thread_local Block kept{nullptr, std::free};
  thread_local bool busy = false;
  if (!busy) {
    if (!kept) kept.reset(Allocate());
    if (kept) {
      busy_ = &busy;
      busy = true;
      table_ = kept.get();
      return;
    }
  }
  own_.reset(Allocate());
  table_ = own_.get();
}

TLZWDirectTable::~TLZWDirectTable() {
  if (busy_) *busy_ = false;
}

}  // namespace tavrelo
