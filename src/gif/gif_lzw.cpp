#include "gif/gif_lzw.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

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

// All state of one encoding, allocated per call so calls may run in parallel.
struct Encoder {
  TIEStream& out;
  int initWidth = 0;
  int width = 0;      // current code width
  int maxCode = 0;    // largest code of this width
  int clearCode = 0;
  int endCode = 0;
  int freeCode = 0;
  bool clearPending = false;
  std::array<int32_t, kHashSize> keys{};
  std::array<uint16_t, kHashSize> codes{};
  uint32_t acc = 0;
  int accBits = 0;
  std::array<uint8_t, kPacketSize + 1> packet{};  // [0] is the length byte
  int packetLen = 0;

  explicit Encoder(TIEStream& s) : out(s) {}

  void ClearTable() { keys.fill(-1); }

  void FlushPacket() {
    if (packetLen == 0) return;
    packet[0] = uint8_t(packetLen);
    out.Write(packet.data(), packetLen + 1);
    packetLen = 0;
  }

  void PutByte(uint8_t b) {
    packet[1 + packetLen++] = b;
    if (packetLen == kPacketSize) FlushPacket();
  }

  void Emit(int code) {
    acc |= uint32_t(code) << accBits;
    accBits += width;
    while (accBits >= 8) {
      PutByte(uint8_t(acc));
      acc >>= 8;
      accBits -= 8;
    }
    if (clearPending) {
      width = initWidth;
      maxCode = (1 << width) - 1;
      clearPending = false;
    } else if (freeCode > maxCode) {
      ++width;
      maxCode = width == kMaxWidth ? kMaxCodes : (1 << width) - 1;
    }
    if (code == endCode) {
      if (accBits > 0) {
        PutByte(uint8_t(acc));
        acc = 0;
        accBits = 0;
      }
      FlushPacket();
    }
  }
};

}  // namespace

void EncodeGIFRaster(TIEStream& stream, int height, int width, bool interlaced,
                     const uint8_t* raster, int bitsPerPixel) {
  const int m = bitsPerPixel <= 1 ? 2 : (bitsPerPixel > 8 ? 8 : bitsPerPixel);
  const uint8_t codeSize = uint8_t(m);
  stream.Write(&codeSize, 1);

  auto enc = std::make_unique<Encoder>(stream);
  enc->clearCode = 1 << m;
  enc->endCode = enc->clearCode + 1;
  enc->freeCode = enc->clearCode + 2;
  enc->initWidth = m + 1;
  enc->width = enc->initWidth;
  enc->maxCode = (1 << enc->width) - 1;
  enc->ClearTable();

  const int64_t total = (width > 0 && height > 0) ? int64_t(width) * height : 0;
  if (total == 0 || raster == nullptr) {
    // No pixels: a valid, empty code stream.
    enc->Emit(enc->clearCode);
    enc->Emit(enc->endCode);
    const uint8_t zero = 0;
    stream.Write(&zero, 1);
    return;
  }

  const std::vector<int> rows = RowOrder(height, interlaced);
  const uint8_t mask = uint8_t((1 << m) - 1);
  int prefix = raster[size_t(rows[0]) * size_t(width)] & mask;
  enc->Emit(enc->clearCode);

  bool first = true;
  for (int r : rows) {
    const uint8_t* row = raster + size_t(r) * size_t(width);
    for (int x = first ? 1 : 0; x < width; ++x) {
      const int p = row[x] & mask;
      const int32_t key = (int32_t(p) << 12) + prefix;
      int s = (p << 4) ^ prefix;
      if (enc->keys[s] == key) {
        prefix = enc->codes[s];
        continue;
      }
      if (enc->keys[s] >= 0) {
        const int d = s == 0 ? 1 : kHashSize - s;
        bool found = false;
        for (;;) {
          s -= d;
          if (s < 0) s += kHashSize;
          if (enc->keys[s] == key) {
            found = true;
            break;
          }
          if (enc->keys[s] <= 0) break;
        }
        if (found) {
          prefix = enc->codes[s];
          continue;
        }
      }
      enc->Emit(prefix);
      prefix = p;
      if (enc->freeCode < kMaxCodes) {
        enc->codes[s] = uint16_t(enc->freeCode++);
        enc->keys[s] = key;
      } else {
        enc->ClearTable();
        enc->freeCode = enc->clearCode + 2;
        enc->clearPending = true;
        enc->Emit(enc->clearCode);
      }
    }
    first = false;
  }
  enc->Emit(prefix);
  enc->Emit(enc->endCode);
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

TGIFDecodeStatus DecodeGIFRasterStatus(TIEStream& stream, int height, int width, bool interlaced,
                                       uint8_t* raster) {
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

}  // namespace tavrelo
