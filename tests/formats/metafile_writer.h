// SPDX-License-Identifier: GPL-3.0-or-later
// Writes small WMF and EMF files record by record, for the metafile tests and
// as seeds for the metafile fuzzer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace tavrelo::testing {

// COLORREF: red in the low byte.
constexpr uint32_t Rgb(int r, int g, int b) { return uint32_t(r) | (uint32_t(g) << 8) | (uint32_t(b) << 16); }

inline void Put16(std::vector<uint8_t>& d, int v) {
  d.push_back(uint8_t(v));
  d.push_back(uint8_t(v >> 8));
}
inline void Put32(std::vector<uint8_t>& d, int64_t v) {
  for (int i = 0; i < 4; ++i) d.push_back(uint8_t(uint64_t(v) >> (8 * i)));
}
inline void PutF(std::vector<uint8_t>& d, float f) {
  uint32_t v;
  static_assert(sizeof v == sizeof f);
  __builtin_memcpy(&v, &f, 4);
  Put32(d, v);
}
inline void Patch32(std::vector<uint8_t>& d, size_t at, int64_t v) {
  for (int i = 0; i < 4; ++i) d[at + size_t(i)] = uint8_t(uint64_t(v) >> (8 * i));
}

// A bottom-up 24-bit DIB (info header and bits) from rows of colours, top row first.
inline std::vector<uint8_t> Dib24(const std::vector<std::vector<uint32_t>>& rows) {
  const int h = int(rows.size()), w = int(rows[0].size());
  const int stride = (w * 3 + 3) & ~3;
  std::vector<uint8_t> d;
  Put32(d, 40);
  Put32(d, w);
  Put32(d, h);
  Put16(d, 1);
  Put16(d, 24);
  Put32(d, 0);
  Put32(d, stride * h);
  for (int i = 0; i < 4; ++i) Put32(d, 0);
  for (int y = h - 1; y >= 0; --y) {
    for (uint32_t c : rows[size_t(y)]) {
      d.push_back(uint8_t(c >> 16));
      d.push_back(uint8_t(c >> 8));
      d.push_back(uint8_t(c));
    }
    for (int p = w * 3; p < stride; ++p) d.push_back(0);
  }
  return d;
}

// An EMF of w x h pixels at 96 dpi: in the default mapping one logical unit is
// one pixel of the picture at its natural size. w and h multiples of 24.
class EmfWriter {
 public:
  explicit EmfWriter(int w = 48, int h = 48) {
    Put32(d_, 1);
    Put32(d_, 88);
    for (int v : {0, 0, w - 1, h - 1}) Put32(d_, v);                  // bounds
    for (int v : {0, 0, w * 2540 / 96, h * 2540 / 96}) Put32(d_, v);  // frame, 0.01 mm
    Put32(d_, 0x464D4520);
    Put32(d_, 0x10000);
    Put32(d_, 0);   // bytes
    Put32(d_, 0);   // records
    Put16(d_, 64);  // handles
    Put16(d_, 0);
    Put32(d_, 0);
    Put32(d_, 0);
    Put32(d_, 0);
    for (int v : {960, 960, 254, 254}) Put32(d_, v);  // device pixels, millimetres
    records_ = 1;
  }
  // A record of 32-bit values.
  EmfWriter& R(uint32_t type, std::initializer_list<int64_t> values) {
    std::vector<uint8_t> body;
    for (int64_t v : values) Put32(body, v);
    return Raw(type, body);
  }
  // A record with its body (after type and size) as bytes.
  EmfWriter& Raw(uint32_t type, const std::vector<uint8_t>& body) {
    Put32(d_, type);
    Put32(d_, int64_t(8 + body.size()));
    d_.insert(d_.end(), body.begin(), body.end());
    ++records_;
    return *this;
  }
  EmfWriter& Brush(uint32_t index, uint32_t style, uint32_t colour, uint32_t hatch = 0) {
    R(39, {index, style, colour, hatch});
    return Select(index);
  }
  EmfWriter& Pen(uint32_t index, uint32_t style, int width, uint32_t colour) {
    R(38, {index, style, width, 0, colour});
    return Select(index);
  }
  EmfWriter& Select(uint32_t index) { return R(37, {index}); }
  EmfWriter& NullPen() { return Select(0x80000008u); }
  // Polygon16 and the like: bounds, count, 16-bit points.
  EmfWriter& Poly16(uint32_t type, std::initializer_list<int> xy) {
    std::vector<uint8_t> b;
    for (int i = 0; i < 4; ++i) Put32(b, 0);
    Put32(b, int64_t(xy.size() / 2));
    for (int v : xy) Put16(b, v);
    return Raw(type, b);
  }
  EmfWriter& Poly32(uint32_t type, std::initializer_list<int> xy) {
    std::vector<uint8_t> b;
    for (int i = 0; i < 4; ++i) Put32(b, 0);
    Put32(b, int64_t(xy.size() / 2));
    for (int v : xy) Put32(b, v);
    return Raw(type, b);
  }
  // StretchDIBits of a whole DIB onto a destination rectangle.
  // The source rectangle's y counts from the bitmap's bottom row.
  EmfWriter& StretchDib(int x, int y, int w, int h, const std::vector<uint8_t>& dib, int srcW, int srcH,
                        uint32_t rop = 0x00CC0020, int srcX = 0, int srcY = 0) {
    const uint32_t hs = 40;
    std::vector<uint8_t> b;
    for (int i = 0; i < 4; ++i) Put32(b, 0);
    for (int v : {x, y, srcX, srcY, srcW, srcH}) Put32(b, v);
    const int fixed = 80;
    Put32(b, fixed);
    Put32(b, hs);
    Put32(b, fixed + hs);
    Put32(b, int64_t(dib.size() - hs));
    Put32(b, 0);
    Put32(b, rop);
    Put32(b, w);
    Put32(b, h);
    b.insert(b.end(), dib.begin(), dib.end());
    return Raw(81, b);
  }
  // StretchBlt of a part of a DIB (source y from the top row) onto a destination rectangle.
  EmfWriter& StretchBlt(int x, int y, int w, int h, const std::vector<uint8_t>& dib, int srcX, int srcY, int srcW,
                        int srcH, uint32_t rop = 0x00CC0020) {
    const uint32_t hs = 40, fixed = 108;
    std::vector<uint8_t> b;
    for (int i = 0; i < 4; ++i) Put32(b, 0);
    for (int v : {x, y, w, h}) Put32(b, v);
    Put32(b, rop);
    Put32(b, srcX);
    Put32(b, srcY);
    for (float f : {1.f, 0.f, 0.f, 1.f, 0.f, 0.f}) PutF(b, f);
    Put32(b, 0);  // background colour of the source
    Put32(b, 0);  // usage: RGB colours
    Put32(b, fixed);
    Put32(b, hs);
    Put32(b, fixed + hs);
    Put32(b, int64_t(dib.size() - hs));
    Put32(b, srcW);
    Put32(b, srcH);
    b.insert(b.end(), dib.begin(), dib.end());
    return Raw(77, b);
  }
  // CreateDIBPatternBrushPt from a DIB (info header and bits), selected.
  EmfWriter& PatternBrush(uint32_t index, const std::vector<uint8_t>& dib) {
    const uint32_t hs = 40, fixed = 32;
    std::vector<uint8_t> b;
    for (int64_t v :
         {int64_t(index), int64_t(0), int64_t(fixed), int64_t(hs), int64_t(fixed + hs), int64_t(dib.size() - hs)})
      Put32(b, v);
    b.insert(b.end(), dib.begin(), dib.end());
    Raw(94, b);
    return Select(index);
  }
  // ExtTextOutW at (x, y).
  EmfWriter& Text(int x, int y, const std::u16string& s) {
    std::vector<uint8_t> b;
    for (int i = 0; i < 4; ++i) Put32(b, 0);
    Put32(b, 1);  // graphics mode
    PutF(b, 1);
    PutF(b, 1);
    Put32(b, x);
    Put32(b, y);
    Put32(b, int64_t(s.size()));
    Put32(b, 76);  // string offset from the record start
    Put32(b, 0);   // options
    for (int i = 0; i < 4; ++i) Put32(b, 0);
    Put32(b, 0);  // no advances
    for (char16_t c : s) Put16(b, c);
    while (b.size() % 4) b.push_back(0);
    return Raw(84, b);
  }
  // ExtCreateFontIndirectW with a pixel height (negative: character height).
  EmfWriter& Font(uint32_t index, int height, const std::u16string& face, int weight = 400, int escapement = 0) {
    std::vector<uint8_t> b;
    Put32(b, index);
    for (int v : {height, 0, escapement, escapement, weight}) Put32(b, v);
    for (int i = 0; i < 8; ++i) b.push_back(0);
    for (size_t i = 0; i < 32; ++i) Put16(b, i < face.size() ? face[i] : 0);
    Raw(82, b);
    return Select(index);
  }
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out = d_;
    Put32(out, 14);
    Put32(out, 20);
    for (int v : {0, 16, 20}) Put32(out, v);
    Patch32(out, 48, int64_t(out.size()));
    Patch32(out, 52, records_ + 1);
    return out;
  }

 private:
  std::vector<uint8_t> d_;
  int records_ = 0;
};

// A WMF; placeable ones carry the frame (left, top, right, bottom in logical
// units) and the units per inch.
class WmfWriter {
 public:
  WmfWriter(int l, int t, int r, int b, int inch, bool placeable = true) {
    if (placeable) {
      Put32(d_, 0x9AC6CDD7);
      Put16(d_, 0);
      for (int v : {l, t, r, b, inch}) Put16(d_, v);
      Put32(d_, 0);
      uint16_t sum = 0;
      for (size_t i = 0; i < 20; i += 2) sum ^= uint16_t(d_[i] | (d_[i + 1] << 8));
      Put16(d_, sum);
    }
    headerAt_ = d_.size();
    for (int v : {1, 9, 0x0300}) Put16(d_, v);
    Put32(d_, 0);
    Put16(d_, 32);  // objects
    Put32(d_, 0);
    Put16(d_, 0);
  }
  // A record of 16-bit parameters in file order.
  WmfWriter& R(uint16_t fn, std::initializer_list<int> words) {
    std::vector<uint8_t> body;
    for (int v : words) Put16(body, v);
    return Raw(fn, body);
  }
  WmfWriter& Raw(uint16_t fn, std::vector<uint8_t> body) {
    if (body.size() % 2) body.push_back(0);
    Put32(d_, int64_t(3 + body.size() / 2));
    Put16(d_, fn);
    d_.insert(d_.end(), body.begin(), body.end());
    return *this;
  }
  // Colour as the two words of a COLORREF.
  static int Lo(uint32_t c) { return int(c & 0xFFFF); }
  static int Hi(uint32_t c) { return int(c >> 16); }
  WmfWriter& Brush(uint32_t colour, int style = 0, int hatch = 0) {
    R(0x02FC, {style, Lo(colour), Hi(colour), hatch});
    return R(0x012D, {objects_++});
  }
  WmfWriter& Pen(int style, int width, uint32_t colour) {
    R(0x02FA, {style, width, 0, Lo(colour), Hi(colour)});
    return R(0x012D, {objects_++});
  }
  // Rectangle, ellipse: the parameters go bottom, right, top, left.
  WmfWriter& Box(uint16_t fn, int l, int t, int r, int b) { return R(fn, {b, r, t, l}); }
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out = d_;
    Put32(out, 3);
    Put16(out, 0);
    Patch32(out, headerAt_ + 6, int64_t((out.size() - headerAt_) / 2));
    return out;
  }

 private:
  std::vector<uint8_t> d_;
  size_t headerAt_ = 0;
  int objects_ = 0;
};

}  // namespace tavrelo::testing
