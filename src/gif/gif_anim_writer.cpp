// SPDX-License-Identifier: GPL-3.0-or-later
#include "gif/gif_anim_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <new>

#include "gif/gif_blocks.h"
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

// LZW coding of an index raster in which some pixels may take either of two
// indexes (a pixel that shows the same whether it is drawn or left transparent).
// At each such pixel the coder takes the index that continues the string it is
// matching, so runs of kept pixels join the strings around them.
class FlexibleLZW {
 public:
  // keepFull: a full table is kept while its strings serve (see TableWornOut);
  // otherwise it starts again the moment it is full, as the plain coder does.
  FlexibleLZW(std::vector<uint8_t>& out, int bits, bool keepFull) : out_(out), keepFull_(keepFull), sink_{out} {
    const int m = bits <= 1 ? 2 : std::min(bits, 8);
    out_.push_back(uint8_t(m));
    clearCode_ = 1 << m;
    endCode_ = clearCode_ + 1;
    initWidth_ = m + 1;
    added_.reserve(kMaxCodes);
    Reset();
    width_ = initWidth_;
    maxCode_ = (1 << width_) - 1;
  }
  ~FlexibleLZW() { ClearTable(); }
  FlexibleLZW(const FlexibleLZW&) = delete;
  FlexibleLZW& operator=(const FlexibleLZW&) = delete;

  // What a pixel may show instead of its own colour, for close matches: the source
  // colour it stands for, the largest squared distance from it that is accepted,
  // and the colour a transparent index shows there (kNone: it cannot take one).
  struct Close {
    const uint32_t* source = nullptr;  // per pixel, kNone where no match is wanted
    const int32_t* limit = nullptr;
    const uint32_t* underneath = nullptr;
    const uint32_t* colours = nullptr;  // the table, 256 entries
    int transparent = -1;
  };
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  // first[i] is pixel i's index; second[i] its other possibility, or -1. With
  // close, a pixel whose string cannot go on exactly takes the continuation whose
  // colour is nearest its source, within its limit. chosen[i] receives the index
  // written for pixel i.
  void Encode(const uint8_t* first, const int16_t* second, size_t n, const Close* close, uint8_t* chosen) {
    Emit(clearCode_);
    if (n == 0) {
      Emit(endCode_);
      out_.push_back(0);
      return;
    }
    int prefix = first[0];
    int last = prefix;
    chosen[0] = uint8_t(prefix);
    for (size_t i = 1; i < n; ++i) {
      const int a = first[i], b = second ? second[i] : -1;
      int code = Find(prefix, a), took = a;
      if (code < 0 && b >= 0) code = Find(prefix, b), took = b;
      if (code < 0 && close && close->source[i] != kNone) code = Nearest(prefix, i, n, first, second, *close, took);
      if (code >= 0) {
        prefix = code;
        last = took;
        chosen[i] = uint8_t(took);
        continue;
      }
      // No string goes on: start a new one, with the same index as the pixel before
      // when that is one of the choices.
      const int p = (b >= 0 && b == last) ? b : a;
      chosen[i] = uint8_t(p);
      Emit(prefix);
      if (free_ < kMaxCodes) {
        Insert(prefix, p, free_++);
      } else if (!keepFull_ || TableWornOut(i)) {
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

  // Whether the coding went on with a full table at some point, where the plain
  // coder would have started a new one.
  bool KeptFull() const { return keptFull_; }

 private:
  static constexpr int kMaxCodes = 4096;

  int Find(int prefix, int pixel) const {
    const uint16_t code = table_[size_t(prefix) << 8 | size_t(pixel)];
    return code ? code : -1;
  }
  void Insert(int prefix, int pixel, int code) {
    const size_t key = size_t(prefix) << 8 | size_t(pixel);
    table_[key] = uint16_t(code);
    added_.push_back(uint32_t(key));
    sibling_[size_t(code)] = child_[size_t(prefix)];
    child_[size_t(prefix)] = int16_t(code);
    pixelOf_[size_t(code)] = uint8_t(pixel);
  }
  // A full table is kept (codes stay 12 bits, no strings are added) while its
  // strings serve as well as they did in the first stretch after it filled up;
  // once they cover a tenth fewer pixels per code, the table starts again.
  bool TableWornOut(size_t pixel) {
    if (!full_) {
      full_ = true;
      keptFull_ = true;
      windowStart_ = pixel;
      windowCodes_ = 0;
      baseline_ = -1;
      return false;
    }
    if (++windowCodes_ < 512) return false;
    const double perCode = double(pixel - windowStart_) / windowCodes_;
    windowStart_ = pixel;
    windowCodes_ = 0;
    if (baseline_ < 0) {
      baseline_ = perCode;
      return false;
    }
    if (perCode >= 0.9 * baseline_) return false;
    full_ = false;
    return true;
  }

  // Whether index p may show for pixel i: its own index, its other one, or a colour
  // within its limit.
  static bool Fits(size_t i, int p, const uint8_t* first, const int16_t* second, const Close& c) {
    if (p == first[i] || (second && p == second[i])) return true;
    if (c.source[i] == kNone) return false;
    const uint32_t colour = p == c.transparent ? c.underneath[i] : c.colours[p];
    if (colour == kNone) return false;
    const uint32_t src = c.source[i];
    const int dr = int(src >> 16 & 0xFF) - int(colour >> 16 & 0xFF);
    const int dg = int(src >> 8 & 0xFF) - int(colour >> 8 & 0xFF);
    const int db = int(src & 0xFF) - int(colour & 0xFF);
    return dr * dr + dg * dg + db * db <= c.limit[i];
  }

  // Squared distance of index p's colour from pixel i's source (p may show there).
  static int32_t Distance(size_t i, int p, const Close& c) {
    const uint32_t colour = p == c.transparent ? c.underneath[i] : c.colours[p];
    if (colour == kNone || c.source[i] == kNone) return 0;
    const uint32_t src = c.source[i];
    const int dr = int(src >> 16 & 0xFF) - int(colour >> 16 & 0xFF);
    const int dg = int(src >> 8 & 0xFF) - int(colour >> 8 & 0xFF);
    const int db = int(src & 0xFF) - int(colour & 0xFF);
    return dr * dr + dg * dg + db * db;
  }

  // How many pixels from i on the strings below code can take, looking at no more
  // than budget codes.
  int Reach(int code, size_t i, size_t n, const uint8_t* first, const int16_t* second, const Close& c,
            int& budget) const {
    int best = 0;
    if (i >= n) return best;
    for (int k = child_[size_t(code)]; k >= 0 && budget > 0; k = sibling_[size_t(k)]) {
      --budget;
      if (!Fits(i, pixelOf_[size_t(k)], first, second, c)) continue;
      best = std::max(best, 1 + Reach(k, i + 1, n, first, second, c, budget));
    }
    return best;
  }

  // The continuation of prefix that pixel i may take (within its limit) and that
  // lets the string run on furthest; took receives its index. -1 when none fits.
  int Nearest(int prefix, size_t i, size_t n, const uint8_t* first, const int16_t* second, const Close& c,
              int& took) const {
    int best = -1, bestReach = -1;
    int32_t bestD = 0;
    int budget = 48;
    for (int code = child_[size_t(prefix)]; code >= 0; code = sibling_[size_t(code)]) {
      const int p = pixelOf_[size_t(code)];
      if (!Fits(i, p, first, second, c)) continue;
      int look = 16;
      const int reach = budget > 0 ? Reach(code, i + 1, n, first, second, c, look) : 0;
      budget -= 16 - look;
      const int32_t d = Distance(i, p, c);
      if (reach > bestReach || (reach == bestReach && d < bestD)) bestReach = reach, bestD = d, best = code, took = p;
    }
    return best;
  }

  // Leaves the thread's string table empty for the next coder.
  void ClearTable() {
    for (const uint32_t key : added_) table_[key] = 0;
    added_.clear();
  }
  void Reset() {
    ClearTable();
    free_ = endCode_ + 1;
    std::fill(child_.begin(), child_.end(), int16_t(-1));
  }

  void Emit(int code) {
    packer_.Put(code, width_);
    if (clearPending_) {
      width_ = initWidth_;
      maxCode_ = (1 << width_) - 1;
      clearPending_ = false;
    } else if (free_ > maxCode_) {
      ++width_;
      maxCode_ = width_ == 12 ? kMaxCodes : (1 << width_) - 1;
    }
    if (code == endCode_) packer_.Finish();
  }

  std::vector<uint8_t>& out_;
  int clearCode_ = 0, endCode_ = 0, initWidth_ = 0, width_ = 0, maxCode_ = 0, free_ = 0;
  bool clearPending_ = false;
  const bool keepFull_;
  bool full_ = false;
  bool keptFull_ = false;
  size_t windowStart_ = 0;
  int windowCodes_ = 0;
  double baseline_ = -1;
  TGIFBufferSink sink_;
  TGIFCodePacker<255, TGIFBufferSink> packer_{sink_};
  // The string table, indexed by prefix code and pixel (0: no string), left
  // empty for the next coder; added_ lists the entries to clear.
  TLZWDirectTable direct_;
  uint16_t* table_ = DirectOrThrow(direct_);
  static uint16_t* DirectOrThrow(const TLZWDirectTable& t) {
    if (!t.Get()) throw std::bad_alloc();
    return t.Get();
  }
  std::vector<uint32_t> added_;
  // The strings that continue each code (first child, next sibling) and the last
  // index of each string.
  std::vector<int16_t> child_ = std::vector<int16_t>(kMaxCodes, -1);
  std::vector<int16_t> sibling_ = std::vector<int16_t>(kMaxCodes, -1);
  std::vector<uint8_t> pixelOf_ = std::vector<uint8_t>(kMaxCodes, 0);
};

// Bytes of the image data (code size, sub-blocks, terminator) the plain coder
// writes for an index raster: a new table whenever the table is full. Counted
// only, without writing codes.
size_t PlainCodedBytes(const uint8_t* px, size_t n, int bits) {
  const int m = bits <= 1 ? 2 : std::min(bits, 8);
  const int clear = 1 << m;
  constexpr int kMaxCodes = 4096;
  const TLZWDirectTable direct;
  uint16_t* const tab = direct.Get();
  if (!tab) throw std::bad_alloc();
  std::vector<uint32_t> added;
  added.reserve(kMaxCodes);
  int width = m + 1, maxCode = (1 << width) - 1, free = clear + 2;
  bool clearPending = false;
  uint64_t total = 0;
  auto emit = [&] {
    total += unsigned(width);
    if (clearPending) {
      width = m + 1;
      maxCode = (1 << width) - 1;
      clearPending = false;
    } else if (free > maxCode) {
      ++width;
      maxCode = width == 12 ? kMaxCodes : (1 << width) - 1;
    }
  };
  emit();  // the clear code in front
  if (n > 0) {
    int prefix = px[0];
    for (size_t i = 1; i < n; ++i) {
      const size_t key = size_t(prefix) << 8 | px[i];
      if (const int code = tab[key]) {
        prefix = code;
        continue;
      }
      emit();
      if (free < kMaxCodes) {
        tab[key] = uint16_t(free++);
        added.push_back(uint32_t(key));
      } else {
        for (const uint32_t k : added) tab[k] = 0;
        added.clear();
        free = clear + 2;
        clearPending = true;
        emit();
      }
      prefix = px[i];
    }
    emit();  // the last string
  }
  emit();  // the end code
  for (const uint32_t k : added) tab[k] = 0;
  const size_t bytes = size_t((total + 7) / 8);
  return 1 + bytes + (bytes + 254) / 255 + 1;
}

// LZW data of an index raster: coded keeping a full table while it serves. A
// raster without second choices or close matches that kept a full table at some
// point is coded again as the plain coder codes it when that is shorter, so such
// a rectangle never takes more bytes than the plain coder would give it (the
// ones with choices have a plain coding of their own beside them).
void CodeShorter(const std::vector<uint8_t>& raster, const int16_t* other, const FlexibleLZW::Close* close, int bits,
                 std::vector<uint8_t>& data, std::vector<uint8_t>& chosen) {
  data.clear();
  chosen.resize(raster.size());
  bool keptFull = false;
  {
    FlexibleLZW lzw(data, bits, true);
    lzw.Encode(raster.data(), other, raster.size(), close, chosen.data());
    keptFull = lzw.KeptFull();
  }
  if (!keptFull || other || close || PlainCodedBytes(raster.data(), raster.size(), bits) >= data.size()) return;
  data.clear();
  FlexibleLZW(data, bits, false).Encode(raster.data(), nullptr, raster.size(), nullptr, chosen.data());
}

}  // namespace

struct TGIFAnimationWriter::Encoded {
  bool local = false;
  std::vector<uint32_t> table;  // local table (kNoColour marks the transparent slot)
  int bits = 1;
  int transparent = -1;
  int ownEntries = 0;           // entries an own table of this rectangle needs
  bool kept = false;            // some pixel may show through (it shows the same already)
  std::vector<uint8_t> data;    // minimum code size, sub-blocks, terminator
  std::vector<uint8_t> chosen;  // the index written for each pixel of the rectangle
  size_t Cost() const { return data.size() + (local ? size_t(3) << bits : 0); }
};

struct TGIFAnimationWriter::Frame {
  int x0 = 0, y0 = 0, w = 0, h = 0;
  int delayCs = 0;
  Encoded enc;
};

TGIFAnimationWriter::TGIFAnimationWriter(TIEStream& out, int width, int height, const TGIFAnimOptions& options)
    : out_(out), width_(std::clamp(width, 1, 65535)), height_(std::clamp(height, 1, 65535)), options_(options) {}

TGIFAnimationWriter::~TGIFAnimationWriter() = default;

bool TGIFAnimationWriter::EncodeRect(const uint8_t* rgba, const uint8_t* base, int x0, int y0, int w, int h,
                                     bool allowGlobal, bool forceT, Encoded& out, Scratch& scratch) const {
  // Transparent pixels take the transparent index; with a base, the ones that show
  // the same already may take it or their colour, when the table has that colour
  // anyway. The others name their colour.
  constexpr uint32_t kKept = 0x80000000u;  // flag on a pixel that shows the same
  std::vector<uint32_t>& pixels = scratch.pixels;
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
  std::vector<uint8_t>& raster = scratch.raster;
  raster.resize(pixels.size());
  std::vector<int16_t>& other = scratch.other;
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
  const bool close = src_ != nullptr && options_.Lossy >= 0;
  if (close) {
    // Close matches: every opaque pixel may show a colour within the slack of the
    // one it should show, measured against its source picture.
    const int32_t slack = int32_t(std::lround(options_.Lossy * options_.Lossy));
    scratch.closeSource.assign(pixels.size(), FlexibleLZW::kNone);
    scratch.closeLimit.resize(pixels.size());
    scratch.closeUnder.assign(pixels.size(), FlexibleLZW::kNone);
    for (int y = 0; y < h; ++y) {
      const int sy = y0 + y;
      for (int x = 0; x < w; ++x) {
        const size_t i = size_t(y) * size_t(w) + size_t(x);
        const int sx = x0 + x;
        if (base) {
          const uint8_t* b = base + (size_t(sy) * size_t(width_) + size_t(sx)) * 4;
          if (Opaque(b)) scratch.closeUnder[i] = Rgb(b);
        }
        if (pixels[i] == kNoColour || sx >= srcW_ || sy >= srcH_) continue;
        const uint8_t* sp = src_ + (size_t(sy) * size_t(srcW_) + size_t(sx)) * 4;
        const uint32_t target = pixels[i] & 0xFFFFFFu;
        const uint8_t t[3] = {uint8_t(target >> 16), uint8_t(target >> 8), uint8_t(target)};
        scratch.closeSource[i] = Rgb(sp);
        scratch.closeLimit[i] = Distance2(sp, t) + slack;
      }
    }
    std::array<uint32_t, 256> colours{};
    if (out.local) {
      for (size_t k = 0; k < out.table.size(); ++k) colours[k] = out.table[k];
    } else {
      for (size_t k = 0; k < global_.size(); ++k) colours[k] = global_[k];
    }
    FlexibleLZW::Close c;
    c.source = scratch.closeSource.data();
    c.limit = scratch.closeLimit.data();
    c.underneath = scratch.closeUnder.data();
    c.colours = colours.data();
    c.transparent = out.transparent;
    CodeShorter(raster, kept ? other.data() : nullptr, &c, out.bits, out.data, out.chosen);
  } else {
    CodeShorter(raster, kept ? other.data() : nullptr, nullptr, out.bits, out.data, out.chosen);
  }
  return true;
}

bool TGIFAnimationWriter::EncodeBest(const uint8_t* rgba, const uint8_t* base, int x0, int y0, int w, int h,
                                     bool forceT, Encoded& out, Scratch& scratch) const {
  if (!EncodeRect(rgba, base, x0, y0, w, h, true, forceT, out, scratch)) return false;
  // A frame of few colours may code shorter with a narrow table of its own, even
  // counting the table, than with indexes into a wide global one.
  if (!out.local && out.ownEntries <= 256 &&
      TableBits(size_t(std::max(out.ownEntries, 1))) < TableBits(global_.size())) {
    Encoded own;
    if (EncodeRect(rgba, base, x0, y0, w, h, false, forceT, own, scratch) && own.Cost() < out.Cost())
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
  // Pixels that show the same already make a second coding worth trying: the keep
  // coding (they may show through) and the plain one (every pixel drawn) run side
  // by side. Without such a pixel, drawing everything is what keep does anyway.
  bool anyKept = false;
  if (options_.Optimize && base) {
    for (int y = y0; y <= y1 && !anyKept; ++y) {
      const size_t row = (size_t(y) * size_t(width_) + size_t(x0)) * 4;
      const uint8_t* a = canvas + row;
      const uint8_t* b = base + row;
      for (int x = 0; x < f.w; ++x, a += 4, b += 4)
        if (Opaque(a) && Same(a, b)) {
          anyKept = true;
          break;
        }
    }
  }
  // Small rectangles code faster than a thread starts: those run one after the other.
  std::future<bool> plainDone;
  if (anyKept && size_t(f.w) * size_t(f.h) >= 16384)
    plainDone = std::async(std::launch::async,
                           [&] { return EncodeBest(canvas, nullptr, x0, y0, f.w, f.h, false, plain, scratch_[1]); });
  const bool okKeep = options_.Optimize && base && EncodeBest(canvas, base, x0, y0, f.w, f.h, false, keep, scratch_[0]);
  bool okPlain = false;
  if (plainDone.valid()) {
    okPlain = plainDone.get();
  } else if (!(okKeep && !keep.kept)) {
    okPlain = EncodeBest(canvas, nullptr, x0, y0, f.w, f.h, false, plain, scratch_[0]);
  }
  if (!okKeep && !okPlain) return false;
  f.enc = okKeep && (!okPlain || keep.Cost() < plain.Cost()) ? std::move(keep) : std::move(plain);
  return true;
}

bool TGIFAnimationWriter::StartFile(const uint8_t* canvas, Frame& f) {
  f.x0 = f.y0 = 0, f.w = width_, f.h = height_;
  // Frame 0's colours become the global table, unless one was given.
  if (!options_.GlobalColours.empty()) {
    global_.assign(options_.GlobalColours.begin(),
                   options_.GlobalColours.begin() + long(std::min<size_t>(options_.GlobalColours.size(), 256)));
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
    if (!EncodeRect(canvas, nullptr, 0, 0, f.w, f.h, true, false, f.enc, scratch_[0]) || f.enc.local) global_.clear();
  }
  if (global_.empty()) {
    Encoded probe;
    if (!EncodeRect(canvas, nullptr, 0, 0, f.w, f.h, false, false, probe, scratch_[0])) return false;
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

  TGIFBytes v;
  const int gbits = TableBits(global_.size());
  // Colour resolution 8, background index 0.
  PutGIFScreen(v, "GIF89a", width_, height_, gbits, 8, 0);
  PutGIFColourTable(v, global_, gbits, kNoColour);
  if (options_.LoopCount >= 0) PutGIFLoop(v, std::min(options_.LoopCount, 65535));
  // One comment extension per line.
  for (const std::string& line : options_.CommentLines)
    if (!line.empty()) PutGIFComment(v, {line});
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
      std::memcpy(grown.data() + size_t(y) * size_t(nw) * 4, prev_.data() + size_t(y) * size_t(width_) * 4,
                  size_t(width_) * 4);
  prev_.swap(grown);
  width_ = nw, height_ = nh;
}

void TGIFAnimationWriter::WritePending(int disposal) {
  if (!pending_) return;
  const Frame& f = *pending_;
  TGIFBytes v;
  const bool transparent = f.enc.transparent >= 0;
  PutGIFGraphicControl(v, disposal, transparent, f.delayCs, transparent ? f.enc.transparent : 0);
  PutGIFImageDescriptor(v, f.x0, f.y0, f.w, f.h, false, f.enc.local ? f.enc.bits : 0);
  if (f.enc.local) PutGIFColourTable(v, f.enc.table, f.enc.bits, kNoColour);
  v.insert(v.end(), f.enc.data.begin(), f.enc.data.end());
  out_.WriteBuffer(v.data(), int64_t(v.size()));
  pending_.reset();
}

bool TGIFAnimationWriter::AddFrame(const uint8_t* rgba, int w, int h, int delayCs, const uint8_t* source) {
  if (finished_ || rgba == nullptr || w < 1 || h < 1 || w > 65535 || h > 65535) return false;
  const int oldW = width_, oldH = height_;
  Grow(w, h);
  const size_t total = size_t(width_) * size_t(height_) * 4;
  if (w == width_ && h == height_) {
    canvas_.assign(rgba, rgba + total);
  } else {
    canvas_.assign(total, 0);
    for (int y = 0; y < h; ++y)
      std::memcpy(canvas_.data() + size_t(y) * size_t(width_) * 4, rgba + size_t(y) * size_t(w) * 4, size_t(w) * 4);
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
      std::memset(base_.data() + (size_t(y) * size_t(width_) + size_t(cleared->x0)) * 4, 0, size_t(cleared->w) * 4);
    if (turnsTransparent(base_)) {
      cleared->x0 = cleared->y0 = 0;
      cleared->w = width_, cleared->h = height_;
      if (!EncodeBest(prev_.data(), nullptr, 0, 0, width_, height_, true, cleared->enc, scratch_[0]) &&
          !EncodeBest(prev_.data(), nullptr, 0, 0, width_, height_, false, cleared->enc, scratch_[0]))
        return false;
      std::fill(base_.begin(), base_.end(), uint8_t(0));
    } else if (cleared->enc.transparent < 0) {
      Encoded named;
      if (EncodeBest(prev_.data(), nullptr, cleared->x0, cleared->y0, cleared->w, cleared->h, true, named, scratch_[0]))
        cleared->enc = std::move(named);
    }
    base = base_.data();
  }

  // Changed pixels that keep what shows when that serves the source as well: over
  // each block of 4 x 4 pixels, the shown colours stay when their error against
  // the source is at most the new colours' plus half the slack for every pixel
  // that changed (so the kept pixels lie together and code short); in a block that
  // does not qualify, a pixel stays only when it is no further from the source.
  std::vector<uint8_t> given;
  if (source && options_.Lossy >= 0 && options_.Optimize) {
    given = canvas_;
    // Half the slack of single pixels: a kept block saves most where the colours
    // change least.
    const int64_t slack = std::llround(options_.Lossy * options_.Lossy / 4);
    constexpr int kBlock = 4;
    const size_t stride = size_t(width_) * 4;
    for (int by = 0; by < h; by += kBlock)
      for (int bx = 0; bx < w; bx += kBlock) {
        const int ey = std::min(h, by + kBlock), ex = std::min(w, bx + kBlock);
        int64_t errShown = 0, errNew = 0;
        int changed = 0;
        for (int y = by; y < ey; ++y)
          for (int x = bx; x < ex; ++x) {
            const uint8_t* c = canvas_.data() + size_t(y) * stride + size_t(x) * 4;
            const uint8_t* b = base + size_t(y) * stride + size_t(x) * 4;
            if (!Opaque(c) || !Opaque(b) || Same(c, b)) continue;
            const uint8_t* src = source + (size_t(y) * size_t(w) + size_t(x)) * 4;
            errShown += Distance2(src, b);
            errNew += Distance2(src, c);
            ++changed;
          }
        if (changed == 0) continue;
        const bool block = errShown <= errNew + slack * changed;
        for (int y = by; y < ey; ++y)
          for (int x = bx; x < ex; ++x) {
            uint8_t* c = canvas_.data() + size_t(y) * stride + size_t(x) * 4;
            const uint8_t* b = base + size_t(y) * stride + size_t(x) * 4;
            if (!Opaque(c) || !Opaque(b) || Same(c, b)) continue;
            const uint8_t* src = source + (size_t(y) * size_t(w) + size_t(x)) * 4;
            if (block || Distance2(src, b) <= Distance2(src, c)) std::memcpy(c, b, 4);
          }
      }
  }
  if (options_.Lossy >= 0 && options_.Optimize) src_ = source, srcW_ = w, srcH_ = h;
  bool ok = EncodeFrame(canvas_.data(), base, *frame);
  if (!ok && !given.empty()) {
    canvas_.swap(given);
    ok = EncodeFrame(canvas_.data(), base, *frame);
  }
  src_ = nullptr;
  if (!ok) return false;
  if (options_.Lossy >= 0) ShowWritten(*frame, base);
  if (cleared) pending_ = std::move(cleared);
  WritePending(disposal);
  pending_ = std::move(frame);
  prev_.swap(canvas_);
  ++frames_;
  return true;
}

void TGIFAnimationWriter::ShowWritten(const Frame& f, const uint8_t* base) {
  // What the viewer shows after the frame: its colours, and what was underneath
  // where it is transparent.
  const Encoded& e = f.enc;
  for (int y = 0; y < f.h; ++y) {
    uint8_t* c = canvas_.data() + (size_t(f.y0 + y) * size_t(width_) + size_t(f.x0)) * 4;
    const uint8_t* b = base + (size_t(f.y0 + y) * size_t(width_) + size_t(f.x0)) * 4;
    const uint8_t* idx = e.chosen.data() + size_t(y) * size_t(f.w);
    for (int x = 0; x < f.w; ++x, c += 4, b += 4) {
      if (idx[x] == e.transparent) {
        std::memcpy(c, b, 4);
        continue;
      }
      const uint32_t colour = e.local ? e.table[idx[x]] : global_[idx[x]];
      c[0] = uint8_t(colour >> 16), c[1] = uint8_t(colour >> 8), c[2] = uint8_t(colour), c[3] = 255;
    }
  }
}

void TGIFAnimationWriter::Finish() {
  if (finished_) return;
  finished_ = true;
  if (frames_ == 0) return;
  WritePending(1);
  out_.WriteByte(0x3B);
  if (width_ != headerWidth_ || height_ != headerHeight_) {
    const int64_t end = out_.Position();
    uint8_t size[4];
    PutLE16(size, uint32_t(width_));
    PutLE16(size + 2, uint32_t(height_));
    out_.SetPosition(headerAt_ + 6);
    out_.WriteBuffer(size, 4);
    out_.SetPosition(end);
  }
}

}  // namespace tavrelo
