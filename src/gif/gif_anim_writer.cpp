#include "gif/gif_anim_writer.h"

#include <algorithm>
#include <cstring>

#include "gif/gif_lzw.h"
#include "image/ie_types.h"

namespace tavrelo {

namespace {

constexpr uint32_t kNoColour = 0xFFFFFFFFu;

inline uint32_t Rgb(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
inline bool Opaque(const uint8_t* p) { return p[3] != 0; }
// Two canvas pixels show the same: both transparent, or both opaque in one colour.
inline bool Same(const uint8_t* a, const uint8_t* b) {
  if (!Opaque(a) || !Opaque(b)) return Opaque(a) == Opaque(b);
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}
inline int Distance2(const uint8_t* a, const uint8_t* b) {
  const int dr = int(a[0]) - b[0], dg = int(a[1]) - b[1], db = int(a[2]) - b[2];
  return dr * dr + dg * dg + db * db;
}

// Bits of a colour table that holds n entries (GIF tables hold 2^bits, bits >= 1).
int TableBits(size_t n) {
  int bits = 1;
  while ((size_t(1) << bits) < n) ++bits;
  return bits;
}

void PutWord(std::vector<uint8_t>& v, int x) {
  v.push_back(uint8_t(x & 0xFF));
  v.push_back(uint8_t((x >> 8) & 0xFF));
}

void PutTable(std::vector<uint8_t>& v, const std::vector<uint32_t>& colours, int bits) {
  const size_t n = size_t(1) << bits;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = i < colours.size() && colours[i] != kNoColour ? colours[i] : 0;
    v.push_back(uint8_t(c >> 16));
    v.push_back(uint8_t(c >> 8));
    v.push_back(uint8_t(c));
  }
}

// LZW coding of an index raster in which some pixels may take either of two
// indexes (a pixel that shows the same whether it is drawn or left transparent).
// At each such pixel the coder takes the index that continues the string it is
// matching, so runs of kept pixels join the strings around them.
class FlexibleLZW {
 public:
  FlexibleLZW(std::vector<uint8_t>& out, int bits) : out_(out) {
    const int m = bits <= 1 ? 2 : std::min(bits, 8);
    out_.push_back(uint8_t(m));
    clearCode_ = 1 << m;
    endCode_ = clearCode_ + 1;
    initWidth_ = m + 1;
    Reset();
    width_ = initWidth_;
    maxCode_ = (1 << width_) - 1;
  }

  // first[i] is pixel i's index; second[i] its other possibility, or -1.
  void Encode(const uint8_t* first, const int16_t* second, size_t n) {
    Emit(clearCode_);
    if (n == 0) {
      Emit(endCode_);
      out_.push_back(0);
      return;
    }
    int prefix = first[0];
    int last = prefix;
    for (size_t i = 1; i < n; ++i) {
      const int a = first[i], b = second[i];
      int code = Find(prefix, a), took = a;
      if (code < 0 && b >= 0) code = Find(prefix, b), took = b;
      if (code >= 0) {
        prefix = code;
        last = took;
        continue;
      }
      // No string goes on: start a new one, with the same index as the pixel before
      // when that is one of the choices.
      const int p = (b >= 0 && b == last) ? b : a;
      Emit(prefix);
      if (free_ < kMaxCodes) {
        Insert(prefix, p, free_++);
      } else {
        Reset();
        clearPending_ = true;
        Emit(clearCode_);
      }
      prefix = p;
      last = p;
    }
    Emit(prefix);
    Emit(endCode_);
    out_.push_back(0);
  }

 private:
  static constexpr int kMaxCodes = 4096;
  static constexpr int kSlots = 1 << 14;

  int Find(int prefix, int pixel) const {
    const uint32_t key = uint32_t(prefix) << 8 | uint32_t(pixel);
    for (uint32_t s = Hash(key);; s = (s + 1) & (kSlots - 1)) {
      if (stamp_[s] != generation_) return -1;
      if (keys_[s] == key) return codes_[s];
    }
  }
  void Insert(int prefix, int pixel, int code) {
    const uint32_t key = uint32_t(prefix) << 8 | uint32_t(pixel);
    uint32_t s = Hash(key);
    while (stamp_[s] == generation_) s = (s + 1) & (kSlots - 1);
    stamp_[s] = generation_;
    keys_[s] = key;
    codes_[s] = uint16_t(code);
  }
  static uint32_t Hash(uint32_t key) { return (key * 2654435761u) >> 18; }
  void Reset() {
    ++generation_;
    free_ = endCode_ + 1;
  }

  void Emit(int code) {
    acc_ |= uint32_t(code) << bits_;
    bits_ += width_;
    while (bits_ >= 8) {
      Put(uint8_t(acc_));
      acc_ >>= 8;
      bits_ -= 8;
    }
    if (clearPending_) {
      width_ = initWidth_;
      maxCode_ = (1 << width_) - 1;
      clearPending_ = false;
    } else if (free_ > maxCode_) {
      ++width_;
      maxCode_ = width_ == 12 ? kMaxCodes : (1 << width_) - 1;
    }
    if (code == endCode_) {
      if (bits_ > 0) Put(uint8_t(acc_));
      acc_ = 0, bits_ = 0;
      FlushBlock();
    }
  }
  void Put(uint8_t b) {
    block_[blockLen_++] = b;
    if (blockLen_ == 255) FlushBlock();
  }
  void FlushBlock() {
    if (blockLen_ == 0) return;
    out_.push_back(uint8_t(blockLen_));
    out_.insert(out_.end(), block_, block_ + blockLen_);
    blockLen_ = 0;
  }

  std::vector<uint8_t>& out_;
  int clearCode_ = 0, endCode_ = 0, initWidth_ = 0, width_ = 0, maxCode_ = 0, free_ = 0;
  bool clearPending_ = false;
  uint32_t acc_ = 0;
  int bits_ = 0;
  uint8_t block_[255] = {};
  int blockLen_ = 0;
  uint32_t generation_ = 0;
  std::vector<uint32_t> stamp_ = std::vector<uint32_t>(kSlots, 0);
  std::vector<uint32_t> keys_ = std::vector<uint32_t>(kSlots, 0);
  std::vector<uint16_t> codes_ = std::vector<uint16_t>(kSlots, 0);
};

}  // namespace

struct TGIFAnimationWriter::Encoded {
  bool local = false;
  std::vector<uint32_t> table;  // local table (kNoColour marks the transparent slot)
  int bits = 1;
  int transparent = -1;
  int ownEntries = 0;  // entries an own table of this rectangle needs
  bool kept = false;   // some pixel may show through (it shows the same already)
  std::vector<uint8_t> data;  // minimum code size, sub-blocks, terminator
  size_t Cost() const { return data.size() + (local ? size_t(3) << bits : 0); }
};

struct TGIFAnimationWriter::Frame {
  int x0 = 0, y0 = 0, w = 0, h = 0;
  int delayCs = 0;
  Encoded enc;
};

TGIFAnimationWriter::TGIFAnimationWriter(TIEStream& out, int width, int height,
                                         const TGIFAnimOptions& options)
    : out_(out), width_(std::clamp(width, 1, 65535)), height_(std::clamp(height, 1, 65535)),
      options_(options) {}

TGIFAnimationWriter::~TGIFAnimationWriter() = default;

bool TGIFAnimationWriter::EncodeRect(const uint8_t* rgba, const uint8_t* base, int x0, int y0,
                                     int w, int h, bool allowGlobal, bool forceT, Encoded& out) {
  // Transparent pixels take the transparent index; with a base, the ones that show
  // the same already may take it or their colour, when the table has that colour
  // anyway. The others name their colour.
  constexpr uint32_t kKept = 0x80000000u;  // flag on a pixel that shows the same
  std::vector<uint32_t>& pixels = pixels_;
  pixels.resize(size_t(w) * size_t(h));
  ColourIndex seen;
  std::vector<uint32_t> order;
  bool needT = forceT, kept = false;
  uint32_t last = kNoColour;
  for (int y = 0; y < h; ++y) {
    const size_t row = (size_t(y0 + y) * size_t(width_) + size_t(x0)) * 4;
    const uint8_t* p = rgba + row;
    const uint8_t* b = base ? base + row : nullptr;
    uint32_t* px = pixels.data() + size_t(y) * size_t(w);
    for (int x = 0; x < w; ++x, p += 4) {
      if (!Opaque(p)) {
        px[x] = kNoColour;
        needT = true;
      } else if (b && Same(p, b + size_t(x) * 4)) {
        px[x] = Rgb(p) | kKept;
        needT = kept = true;
      } else {
        const uint32_t c = px[x] = Rgb(p);
        if (c == last) continue;
        last = c;
        if (seen.Insert(c, int(order.size())) == int(order.size())) {
          // More colours than any table holds: neither the global nor an own one serves.
          if (order.size() == 256) return false;
          order.push_back(c);
        }
      }
    }
  }

  // The global table serves when it holds every colour (and a transparent slot
  // when one is needed); otherwise the frame carries its own table.
  out.ownEntries = int(order.size()) + (needT ? 1 : 0);
  bool useGlobal = allowGlobal && !global_.empty() && (!needT || globalTransparent_ >= 0);
  for (size_t i = 0; useGlobal && i < order.size(); ++i) useGlobal = globalIndex_.Find(order[i]) >= 0;
  const ColourIndex* index = &globalIndex_;
  if (useGlobal) {
    out.local = false;
    out.table.clear();
    out.bits = TableBits(global_.size());
    out.transparent = needT ? globalTransparent_ : -1;
  } else {
    const size_t entries = order.size() + (needT ? 1 : 0);
    if (entries > 256) return false;
    out.local = true;
    out.table = order;
    if (needT) out.table.push_back(kNoColour);
    out.bits = TableBits(entries);
    out.transparent = needT ? int(order.size()) : -1;
    index = &seen;
  }
  out.kept = kept;
  std::vector<uint8_t>& raster = raster_;
  raster.resize(pixels.size());
  std::vector<int16_t>& other = other_;
  if (kept) other.assign(pixels.size(), int16_t(-1));
  uint32_t lastColour = kNoColour;
  int lastIndex = 0;
  for (size_t i = 0; i < pixels.size(); ++i) {
    const uint32_t px = pixels[i];
    if (px == kNoColour) {
      raster[i] = uint8_t(out.transparent);
    } else if (px & kKept) {
      raster[i] = uint8_t(out.transparent);
      other[i] = int16_t(index->Find(px & 0xFFFFFFu));
    } else {
      if (px != lastColour) lastColour = px, lastIndex = index->Find(px);
      raster[i] = uint8_t(lastIndex);
    }
  }
  out.data.clear();
  if (kept) {
    FlexibleLZW(out.data, out.bits).Encode(raster.data(), other.data(), raster.size());
  } else {
    TIEMemoryStream lzw;
    EncodeGIFRaster(lzw, h, w, false, raster.data(), out.bits);
    out.data = std::move(lzw.Data());
  }
  return true;
}

bool TGIFAnimationWriter::EncodeBest(const uint8_t* rgba, const uint8_t* base, int x0, int y0,
                                     int w, int h, bool forceT, Encoded& out) {
  if (!EncodeRect(rgba, base, x0, y0, w, h, true, forceT, out)) return false;
  // A frame of few colours may code shorter with a narrow table of its own, even
  // counting the table, than with indexes into a wide global one.
  if (!out.local && out.ownEntries <= 256 &&
      TableBits(size_t(std::max(out.ownEntries, 1))) < TableBits(global_.size())) {
    Encoded own;
    if (EncodeRect(rgba, base, x0, y0, w, h, false, forceT, own) && own.Cost() < out.Cost())
      out = std::move(own);
  }
  return true;
}

bool TGIFAnimationWriter::EncodeFrame(const uint8_t* canvas, const uint8_t* base, Frame& f) {
  // The changed rectangle (against a cleared screen: the opaque pixels).
  int x0 = 0, y0 = 0, x1 = width_ - 1, y1 = height_ - 1;
  if (options_.Optimize) {
    x0 = width_, y0 = height_, x1 = -1, y1 = -1;
    for (int y = 0; y < height_; ++y) {
      const size_t row = size_t(y) * size_t(width_) * 4;
      const uint8_t* a = canvas + row;
      const uint8_t* b = base ? base + row : nullptr;
      for (int x = 0; x < width_; ++x, a += 4) {
        const bool changed = b ? !Same(a, b + size_t(x) * 4) : Opaque(a);
        if (!changed) continue;
        x0 = std::min(x0, x), x1 = std::max(x1, x);
        y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
    }
    if (x1 < 0) x0 = y0 = x1 = y1 = 0;  // nothing changed: one kept pixel holds the delay
  }
  f.x0 = x0, f.y0 = y0, f.w = x1 - x0 + 1, f.h = y1 - y0 + 1;
  Encoded keep, plain;
  const bool okKeep = options_.Optimize && base && EncodeBest(canvas, base, x0, y0, f.w, f.h, false, keep);
  // Without a pixel that shows the same, drawing everything is what keep did already.
  const bool okPlain = !(okKeep && !keep.kept) && EncodeBest(canvas, nullptr, x0, y0, f.w, f.h, false, plain);
  if (!okKeep && !okPlain) return false;
  f.enc = okKeep && (!okPlain || keep.Cost() < plain.Cost()) ? std::move(keep) : std::move(plain);
  return true;
}

bool TGIFAnimationWriter::StartFile(const uint8_t* canvas, Frame& f) {
  f.x0 = f.y0 = 0, f.w = width_, f.h = height_;
  // Frame 0's colours become the global table, unless one was given.
  if (!options_.GlobalColours.empty()) {
    global_.assign(options_.GlobalColours.begin(),
                   options_.GlobalColours.begin() +
                       long(std::min<size_t>(options_.GlobalColours.size(), 256)));
    for (uint32_t& c : global_) c &= 0xFFFFFFu;
    globalTransparent_ = -1;
    if (global_.size() < 256) {
      globalTransparent_ = int(global_.size());
      global_.push_back(kNoColour);
    }
    globalIndex_.Clear();
    for (size_t i = 0; i < global_.size(); ++i)
      if (global_[i] != kNoColour) globalIndex_.Insert(global_[i], int(i));
    // Frame 0 with colours the given table lacks: its own colours serve instead.
    if (!EncodeRect(canvas, nullptr, 0, 0, f.w, f.h, true, false, f.enc) || f.enc.local)
      global_.clear();
  }
  if (global_.empty()) {
    Encoded probe;
    if (!EncodeRect(canvas, nullptr, 0, 0, f.w, f.h, false, false, probe)) return false;
    global_ = probe.table;
    globalIndex_.Clear();
    globalTransparent_ = probe.transparent;
    for (size_t i = 0; i < global_.size(); ++i)
      if (global_[i] != kNoColour) globalIndex_.Insert(global_[i], int(i));
    if (global_.empty()) global_.push_back(0);
    f.enc = std::move(probe);
    f.enc.local = false;
    f.enc.table.clear();
  }

  std::vector<uint8_t> v;
  const char* sig = "GIF89a";
  v.insert(v.end(), sig, sig + 6);
  PutWord(v, width_);
  PutWord(v, height_);
  const int gbits = TableBits(global_.size());
  v.push_back(uint8_t(0x80 | 0x70 | (gbits - 1)));
  v.push_back(0);  // background colour index
  v.push_back(0);  // pixel aspect
  PutTable(v, global_, gbits);
  if (options_.LoopCount >= 0) {
    const char* app = "NETSCAPE2.0";
    v.insert(v.end(), {0x21, 0xFF, 0x0B});
    v.insert(v.end(), app, app + 11);
    v.insert(v.end(), {0x03, 0x01});
    PutWord(v, std::min(options_.LoopCount, 65535));
    v.push_back(0);
  }
  for (const std::string& line : options_.CommentLines) {
    if (line.empty()) continue;
    v.insert(v.end(), {0x21, 0xFE});
    for (size_t at = 0; at < line.size(); at += 255) {
      const size_t n = std::min<size_t>(255, line.size() - at);
      v.push_back(uint8_t(n));
      v.insert(v.end(), line.begin() + long(at), line.begin() + long(at + n));
    }
    v.push_back(0);
  }
  headerAt_ = out_.Position();
  headerWidth_ = width_, headerHeight_ = height_;
  out_.WriteBuffer(v.data(), int64_t(v.size()));
  return true;
}

void TGIFAnimationWriter::Grow(int w, int h) {
  const int nw = std::max(width_, w), nh = std::max(height_, h);
  if (nw == width_ && nh == height_) return;
  std::vector<uint8_t> grown(size_t(nw) * size_t(nh) * 4, 0);
  if (!prev_.empty())
    for (int y = 0; y < height_; ++y)
      std::memcpy(grown.data() + size_t(y) * size_t(nw) * 4,
                  prev_.data() + size_t(y) * size_t(width_) * 4, size_t(width_) * 4);
  prev_.swap(grown);
  width_ = nw, height_ = nh;
}

void TGIFAnimationWriter::WritePending(int disposal) {
  if (!pending_) return;
  const Frame& f = *pending_;
  std::vector<uint8_t> v;
  // Graphic control: the disposal, the delay, the transparent index.
  v.insert(v.end(), {0x21, 0xF9, 0x04});
  v.push_back(uint8_t((disposal << 2) | (f.enc.transparent >= 0 ? 1 : 0)));
  PutWord(v, std::clamp(f.delayCs, 0, 65535));
  v.push_back(uint8_t(f.enc.transparent >= 0 ? f.enc.transparent : 0));
  v.push_back(0);
  v.push_back(0x2C);
  PutWord(v, f.x0);
  PutWord(v, f.y0);
  PutWord(v, f.w);
  PutWord(v, f.h);
  if (f.enc.local) {
    v.push_back(uint8_t(0x80 | (f.enc.bits - 1)));
    PutTable(v, f.enc.table, f.enc.bits);
  } else {
    v.push_back(0);
  }
  v.insert(v.end(), f.enc.data.begin(), f.enc.data.end());
  out_.WriteBuffer(v.data(), int64_t(v.size()));
  pending_.reset();
}

bool TGIFAnimationWriter::AddFrame(const uint8_t* rgba, int w, int h, int delayCs,
                                   const uint8_t* source) {
  if (finished_ || rgba == nullptr || w < 1 || h < 1 || w > 65535 || h > 65535) return false;
  const int oldW = width_, oldH = height_;
  Grow(w, h);
  const size_t total = size_t(width_) * size_t(height_) * 4;
  if (w == width_ && h == height_) {
    canvas_.assign(rgba, rgba + total);
  } else {
    canvas_.assign(total, 0);
    for (int y = 0; y < h; ++y)
      std::memcpy(canvas_.data() + size_t(y) * size_t(width_) * 4,
                  rgba + size_t(y) * size_t(w) * 4, size_t(w) * 4);
  }

  auto frame = std::make_unique<Frame>();
  frame->delayCs = delayCs;
  if (frames_ == 0) {
    if (!StartFile(canvas_.data(), *frame)) {
      width_ = oldW, height_ = oldH;
      prev_.clear();
      global_.clear();
      return false;
    }
    pending_ = std::move(frame);
    prev_.swap(canvas_);
    ++frames_;
    return true;
  }

  // A pixel shown opaque that turns transparent: the last frame is cleared after
  // its showing, and when even that leaves such pixels, it is stored whole, so
  // that clearing it clears the screen. A cleared frame names a transparent index
  // (some decoders clear to the background colour otherwise).
  auto turnsTransparent = [&](const std::vector<uint8_t>& shown) {
    for (size_t i = 0; i < total; i += 4)
      if (Opaque(shown.data() + i) && !Opaque(canvas_.data() + i)) return true;
    return false;
  };
  const uint8_t* base = prev_.data();
  int disposal = 1;
  std::unique_ptr<Frame> cleared;
  if (turnsTransparent(prev_)) {
    disposal = 2;
    cleared = std::make_unique<Frame>(*pending_);
    base_ = prev_;
    for (int y = cleared->y0; y < cleared->y0 + cleared->h; ++y)
      std::memset(base_.data() + (size_t(y) * size_t(width_) + size_t(cleared->x0)) * 4, 0,
                  size_t(cleared->w) * 4);
    if (turnsTransparent(base_)) {
      cleared->x0 = cleared->y0 = 0;
      cleared->w = width_, cleared->h = height_;
      if (!EncodeBest(prev_.data(), nullptr, 0, 0, width_, height_, true, cleared->enc) &&
          !EncodeBest(prev_.data(), nullptr, 0, 0, width_, height_, false, cleared->enc))
        return false;
      std::fill(base_.begin(), base_.end(), uint8_t(0));
    } else if (cleared->enc.transparent < 0) {
      Encoded named;
      if (EncodeBest(prev_.data(), nullptr, cleared->x0, cleared->y0, cleared->w, cleared->h, true,
                     named))
        cleared->enc = std::move(named);
    }
    base = base_.data();
  }

  // Changed pixels that keep what shows when that serves the source as well.
  std::vector<uint8_t> given;
  if (source && options_.Lossy >= 0 && options_.Optimize) {
    given = canvas_;
    const int slack = options_.Lossy * options_.Lossy;
    for (int y = 0; y < h; ++y) {
      uint8_t* c = canvas_.data() + size_t(y) * size_t(width_) * 4;
      const uint8_t* b = base + size_t(y) * size_t(width_) * 4;
      const uint8_t* s = source + size_t(y) * size_t(w) * 4;
      for (int x = 0; x < w; ++x, c += 4, b += 4, s += 4) {
        if (!Opaque(c) || !Opaque(b) || Same(c, b)) continue;
        if (Distance2(s, b) <= Distance2(s, c) + slack) std::memcpy(c, b, 4);
      }
    }
  }
  bool ok = EncodeFrame(canvas_.data(), base, *frame);
  if (!ok && !given.empty()) {
    canvas_.swap(given);
    ok = EncodeFrame(canvas_.data(), base, *frame);
  }
  if (!ok) return false;
  if (cleared) pending_ = std::move(cleared);
  WritePending(disposal);
  pending_ = std::move(frame);
  prev_.swap(canvas_);
  ++frames_;
  return true;
}

void TGIFAnimationWriter::Finish() {
  if (finished_) return;
  finished_ = true;
  if (frames_ == 0) return;
  WritePending(1);
  out_.WriteByte(0x3B);
  if (width_ != headerWidth_ || height_ != headerHeight_) {
    const int64_t end = out_.Position();
    uint8_t size[4] = {uint8_t(width_), uint8_t(width_ >> 8), uint8_t(height_),
                       uint8_t(height_ >> 8)};
    out_.SetPosition(headerAt_ + 6);
    out_.WriteBuffer(size, 4);
    out_.SetPosition(end);
  }
}

}  // namespace tavrelo
