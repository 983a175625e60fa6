// SPDX-License-Identifier: GPL-3.0-or-later
// Small helpers shared by the GIF tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gif/gif_lzw.h"
#include "image/bitmap.h"
#include "image/ie_types.h"
#include "image/params.h"
#include "image/stream.h"

namespace tavrelo::giftest {

// A progress context with its own abort flag.
struct Progress {
  // Set to true when the operation aborts; the reader tests read it as the failure flag.
  std::atomic<bool> abort = false;
  // Handed to the library; it points back into this object, so a Progress must outlive any call
  // that uses rec.
  TProgressRec rec;
  // Every percentage reported through OnProgress, in order.
  std::vector<int> seen;
  Progress() {
    rec.Aborting = &abort;
    // The callback captures `this`; the atomic member already makes Progress neither copyable nor
    // movable, so that address stays valid.
    rec.OnProgress = [this](void*, int p) { seen.push_back(p); };
  }
};

// Builds a 24-bit bitmap in RAM from f(x, y). Each row is assembled in a zeroed RowBytes-sized
// buffer in B, G, R byte order and copied whole.
inline std::unique_ptr<TIEBitmap> Bitmap24(int w, int h, const std::function<TIEColorTriple(int, int)>& f) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocationHint(ieRam);
  b->AllocatePixels(w, h, ie24bgr);
  for (int y = 0; y < h; ++y) {
    std::vector<uint8_t> row(static_cast<size_t>(b->RowBytes()));
    for (int x = 0; x < w; ++x) {
      const TIEColorTriple c = f(x, y);
      row[size_t(3 * x)] = c.b;
      row[size_t(3 * x + 1)] = c.g;
      row[size_t(3 * x + 2)] = c.r;
    }
    std::copy(row.begin(), row.end(), b->RowPointer(y));
  }
  return b;
}

// Sets alpha 0 where f says so.
inline void SetAlpha(TIEBitmap& b, const std::function<bool(int, int)>& transparent) {
  // Writes 0 or 255 for each pixel into the alpha plane's rows, one byte per pixel.
  TIEBitmap* a = b.AlphaPlane();
  for (int y = 0; y < b.Height(); ++y) {
    uint8_t* r = a->RowPointer(y);
    for (int x = 0; x < b.Width(); ++x) r[x] = transparent(x, y) ? 0 : 255;
  }
}

// Resets to defaults, sets the bits per sample and clears both per-call LZW coder pointers.
inline void Params(TIOParamsVals& p, int bps) {
  p.ResetToDefaults();
  p.BitsPerSample = bps;
  p.GIF_LZWEncoder = nullptr;
  p.GIF_LZWDecoder = nullptr;
}

// A GIF assembled by hand, block by block.
struct GifBuilder {
  std::vector<uint8_t> b;
  // gctField >= 0 sets the global table flag with colour resolution and size both equal to it:
  // field 1 gives packed byte 0x91 and a 4-entry table, whose entries the caller appends with Rgb.
  // Background index and a zero aspect byte follow.
  GifBuilder& Header(int w, int h, int gctField = -1, int bg = 0, const char* sig = "GIF89a") {
    b.insert(b.end(), sig, sig + 6);
    U16(w).U16(h);
    b.push_back(gctField >= 0 ? uint8_t(0x80 | (gctField << 4) | gctField) : 0);
    b.push_back(uint8_t(bg));
    b.push_back(0);
    return *this;
  }
  // Little-endian, low byte first: 300 gives 0x2C then 0x01.
  GifBuilder& U16(int v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
    return *this;
  }
  GifBuilder& Rgb(std::initializer_list<int> rgb) {
    for (int v : rgb) b.push_back(uint8_t(v));
    return *this;
  }
  // Graphic control extension: the packed byte holds the disposal in bits 2 to 4 and the
  // transparency flag in bit 0; disposal 2 with a transparent index gives 0x09.
  GifBuilder& Control(int disposal, int delay, int transparent = -1) {
    b.insert(b.end(), {0x21, 0xF9, 0x04});
    b.push_back(uint8_t((disposal << 2) | (transparent >= 0 ? 1 : 0)));
    U16(delay);
    b.push_back(uint8_t(transparent >= 0 ? transparent : 0));
    b.push_back(0);
    return *this;
  }
  // Comment extension: each string becomes one length-prefixed sub-block, and a zero byte ends the
  // extension.
  GifBuilder& Comment(const std::vector<std::string>& blocks) {
    b.insert(b.end(), {0x21, 0xFE});
    for (const auto& s : blocks) {
      b.push_back(uint8_t(s.size()));
      b.insert(b.end(), s.begin(), s.end());
    }
    b.push_back(0);
    return *this;
  }
  // Image with its raster coded by our encoder; lctField >= 0 adds a local table
  // (the caller appends its entries with Rgb before the data: use ImageHead + Data).
  GifBuilder& ImageHead(int left, int top, int w, int h, int lctField = -1, bool interlaced = false) {
    b.push_back(0x2C);
    U16(left).U16(top).U16(w).U16(h);
    uint8_t packed = interlaced ? 0x40 : 0;
    // Table flag plus size field: lctField 0 gives 0x80 and a 2-entry local table.
    if (lctField >= 0) packed |= uint8_t(0x80 | lctField);
    b.push_back(packed);
    return *this;
  }
  GifBuilder& Data(const std::vector<uint8_t>& raster, int w, int h, int bpp, bool interlaced = false) {
    TIEMemoryStream s;
    // EncodeGIFRaster takes the height before the width; its whole output is appended, from the
    // code size byte through the coded sub-blocks.
    EncodeGIFRaster(s, h, w, interlaced, raster.data(), bpp);
    b.insert(b.end(), s.Data().begin(), s.Data().end());
    return *this;
  }
  GifBuilder& Trailer() {
    // 0x3B ends the file; readers stop at it.
    b.push_back(0x3B);
    return *this;
  }
};

}  // namespace tavrelo::giftest
