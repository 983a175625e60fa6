#include "gif/gif_anim_writer.h"

#include <algorithm>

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

}  // namespace

struct TGIFAnimationWriter::Encoded {
  bool local = false;
  std::vector<uint32_t> table;  // local table (kNoColour marks the transparent slot)
  int bits = 1;
  int transparent = -1;
  int ownEntries = 0;  // entries an own table of this rectangle needs
  std::vector<uint8_t> data;  // minimum code size, sub-blocks, terminator
  size_t Cost() const { return data.size() + (local ? size_t(3) << bits : 0); }
};

TGIFAnimationWriter::TGIFAnimationWriter(TIEStream& out, int width, int height,
                                         const TGIFAnimOptions& options)
    : out_(out), width_(std::clamp(width, 1, 65535)), height_(std::clamp(height, 1, 65535)),
      options_(options) {}

bool TGIFAnimationWriter::EncodeRect(const uint8_t* rgba, int x0, int y0, int w, int h,
                                     bool keepUnchanged, bool allowGlobal, Encoded& out) {
  const bool first = prev_.empty();
  // Which pixels take the transparent index, and the colours of the others.
  std::vector<uint32_t> pixels(size_t(w) * size_t(h));
  std::unordered_map<uint32_t, int> seen;
  std::vector<uint32_t> order;
  bool needT = false;
  for (int y = 0; y < h; ++y) {
    const size_t row = (size_t(y0 + y) * size_t(width_) + size_t(x0)) * 4;
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = rgba + row + size_t(x) * 4;
      uint32_t& px = pixels[size_t(y) * size_t(w) + size_t(x)];
      if (!Opaque(p) || (keepUnchanged && !first && Same(p, prev_.data() + row + size_t(x) * 4))) {
        px = kNoColour;
        needT = true;
        continue;
      }
      px = Rgb(p);
      if (seen.emplace(px, int(order.size())).second) order.push_back(px);
    }
  }

  // The global table serves when it holds every colour (and a transparent slot
  // when one is needed); otherwise the frame carries its own table.
  out.ownEntries = int(order.size()) + (needT ? 1 : 0);
  bool useGlobal = allowGlobal && !global_.empty() && (!needT || globalTransparent_ >= 0);
  for (size_t i = 0; useGlobal && i < order.size(); ++i)
    useGlobal = globalIndex_.count(order[i]) != 0;
  std::vector<uint8_t> raster(pixels.size());
  if (useGlobal) {
    out.local = false;
    out.bits = TableBits(global_.size());
    out.transparent = needT ? globalTransparent_ : -1;
    for (size_t i = 0; i < pixels.size(); ++i)
      raster[i] = uint8_t(pixels[i] == kNoColour ? globalTransparent_ : globalIndex_[pixels[i]]);
  } else {
    const size_t entries = order.size() + (needT ? 1 : 0);
    if (entries > 256) return false;
    out.local = true;
    out.table = order;
    if (needT) out.table.push_back(kNoColour);
    out.bits = TableBits(entries);
    out.transparent = needT ? int(order.size()) : -1;
    for (size_t i = 0; i < pixels.size(); ++i)
      raster[i] = uint8_t(pixels[i] == kNoColour ? out.transparent : seen[pixels[i]]);
  }
  TIEMemoryStream lzw;
  EncodeGIFRaster(lzw, h, w, false, raster.data(), out.bits);
  out.data = std::move(lzw.Data());
  return true;
}

bool TGIFAnimationWriter::EncodeBest(const uint8_t* rgba, int x0, int y0, int w, int h,
                                     bool keepUnchanged, Encoded& out) {
  if (!EncodeRect(rgba, x0, y0, w, h, keepUnchanged, true, out)) return false;
  // A frame of few colours may code shorter with a narrow table of its own, even
  // counting the table, than with indexes into a wide global one.
  if (!out.local && out.ownEntries <= 256 &&
      TableBits(size_t(std::max(out.ownEntries, 1))) < TableBits(global_.size())) {
    Encoded own;
    if (EncodeRect(rgba, x0, y0, w, h, keepUnchanged, false, own) && own.Cost() < out.Cost())
      out = std::move(own);
  }
  return true;
}

bool TGIFAnimationWriter::AddFrame(const uint8_t* rgba, int delayCs) {
  if (finished_ || rgba == nullptr) return false;
  const size_t total = size_t(width_) * size_t(height_) * 4;
  int x0 = 0, y0 = 0, x1 = width_ - 1, y1 = height_ - 1;
  const bool first = prev_.empty();
  if (!first && options_.Optimize) {
    // The changed rectangle; a pixel shown opaque cannot turn transparent.
    x0 = width_, y0 = height_, x1 = -1, y1 = -1;
    for (int y = 0; y < height_; ++y) {
      const uint8_t* a = rgba + size_t(y) * size_t(width_) * 4;
      const uint8_t* b = prev_.data() + size_t(y) * size_t(width_) * 4;
      for (int x = 0; x < width_; ++x, a += 4, b += 4) {
        if (Same(a, b)) continue;
        if (!Opaque(a)) return false;
        x0 = std::min(x0, x), x1 = std::max(x1, x);
        y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
    }
    if (x1 < 0) x0 = y0 = x1 = y1 = 0;  // nothing changed: one kept pixel holds the delay
  } else if (!first) {
    for (size_t i = 0; i < total; i += 4)
      if (!Opaque(rgba + i) && Opaque(prev_.data() + i)) return false;
  }
  const int w = x1 - x0 + 1, h = y1 - y0 + 1;

  Encoded best;
  if (first) {
    // Frame 0's colours become the global table.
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
      globalIndex_.clear();
      for (size_t i = 0; i < global_.size(); ++i)
        if (global_[i] != kNoColour) globalIndex_.emplace(global_[i], int(i));
      // Frame 0 with colours the given table lacks: its own colours serve instead.
      if (!EncodeRect(rgba, 0, 0, w, h, false, true, best) || best.local) global_.clear();
    }
    if (global_.empty()) {
      Encoded probe;
      if (!EncodeRect(rgba, 0, 0, w, h, false, false, probe)) return false;
      global_ = probe.table;
      globalIndex_.clear();
      globalTransparent_ = probe.transparent;
      for (size_t i = 0; i < global_.size(); ++i)
        if (global_[i] != kNoColour) globalIndex_.emplace(global_[i], int(i));
      if (global_.empty()) global_.push_back(0);
      best = std::move(probe);
      best.local = false;
    }
  } else {
    Encoded keep, plain;
    const bool okKeep = options_.Optimize && EncodeBest(rgba, x0, y0, w, h, true, keep);
    const bool okPlain = EncodeBest(rgba, x0, y0, w, h, false, plain);
    if (!okKeep && !okPlain) return false;
    best = okKeep && (!okPlain || keep.Cost() < plain.Cost()) ? std::move(keep) : std::move(plain);
  }

  std::vector<uint8_t> v;
  if (first) {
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
  }
  // Graphic control: "do not dispose", the delay, the transparent index.
  v.insert(v.end(), {0x21, 0xF9, 0x04});
  v.push_back(uint8_t((1 << 2) | (best.transparent >= 0 ? 1 : 0)));
  PutWord(v, std::clamp(delayCs, 0, 65535));
  v.push_back(uint8_t(best.transparent >= 0 ? best.transparent : 0));
  v.push_back(0);
  v.push_back(0x2C);
  PutWord(v, x0);
  PutWord(v, y0);
  PutWord(v, w);
  PutWord(v, h);
  if (best.local) {
    v.push_back(uint8_t(0x80 | (best.bits - 1)));
    PutTable(v, best.table, best.bits);
  } else {
    v.push_back(0);
  }
  v.insert(v.end(), best.data.begin(), best.data.end());
  out_.WriteBuffer(v.data(), int64_t(v.size()));

  prev_.assign(rgba, rgba + total);
  ++frames_;
  return true;
}

void TGIFAnimationWriter::Finish() {
  if (finished_) return;
  finished_ = true;
  if (frames_ == 0) return;
  out_.WriteByte(0x3B);
}

}  // namespace tavrelo
