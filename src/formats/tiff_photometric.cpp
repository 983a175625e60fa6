// SPDX-License-Identifier: GPL-3.0-or-later
// TIFF photometric conversion: one decoded row of any photometric kind the
// reader takes (grey, RGB, palette, CMYK, CIE L*a*b*, with or without alpha)
// into a bitmap row.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "formats/tiff_page_reader.h"
#include "image/byte_order.h"

namespace tavrelo {

namespace {

// A colour sample multiplied by its alpha, divided back (rounded, at most 255);
// fully transparent pixels keep what they hold.
uint8_t Unpremultiply(unsigned v, unsigned a) {
  if (a == 0 || a == 255) return uint8_t(v);
  return uint8_t(std::min(255u, (v * 255u + a / 2) / a));
}

// CIE L*a*b* (8-bit, a and b signed) to blue, green, red.
void LabToBGR(uint8_t L, uint8_t A, uint8_t B, uint8_t* out) {
  const double l = L / 255.0 * 100.0;
  int a = int8_t(A), b = int8_t(B);
  if (a == -128) a = 128;
  if (b == -128) b = 128;
  const double as = (a + 127) / 255.0 * 200.0 - 100.0;
  const double bs = (b + 127) / 255.0 * 200.0 - 100.0;
  const double fy = (l + 16) / 116, fx = fy + as / 500, fz = fy - bs / 200;
  double X, Y, Z;
  if (l >= 7.9996) {
    X = fx * fx * fx;
    Y = fy * fy * fy;
    Z = fz * fz * fz;
  } else {
    X = l / 903.3 + as / 3893.5;
    Y = l / 903.3;
    Z = l / 903.3 - bs / 1557.4;
  }
  auto chan = [](double v) -> uint8_t {
    if (v <= 0) return 0;
    if (v >= 1) return 255;
    return uint8_t(std::min(255.0, std::trunc(std::sqrt(v) * 256)));
  };
  const double r = 2.69 * X - 1.276 * Y - 0.414 * Z;
  const double g = -1.022 * X + 1.978 * Y + 0.044 * Z;
  const double bl = 0.061 * X - 0.224 * Y + 1.163 * Z;
  out[0] = chan(bl);
  out[1] = chan(g);
  out[2] = chan(r);
}

}  // namespace

// Converts one decoded row (full width, samples interleaved) into bitmap row y.
void TIFFPageReader::ConvertRow(const uint8_t* dec, int y) {
  const int w = int(width_);
  uint8_t* out = destRow_.data();
  uint8_t* m = alpha_ ? mask_->ScanLine(y) : nullptr;
  const bool le = d_.LittleEndian();
  const int hi = le ? 1 : 0;  // index of the high byte of a 16-bit sample
  auto s16 = [&](const uint8_t* p) { return unsigned(Get16(p, le)); };
  const int ph = photometric_;
  switch (dest_) {
    case ie1bw: {
      const int n = (w + 7) / 8;
      if (invert1_)
        for (int i = 0; i < n; ++i) out[i] = uint8_t(~dec[i]);
      else std::memcpy(out, dec, size_t(n));
      if (w % 8) out[n - 1] &= uint8_t(0xFF << (8 - w % 8));
      break;
    }
    case ie8pal: std::memcpy(out, dec, size_t(w)); break;
    case ie8gray:
      for (int x = 0; x < w; ++x) out[x] = dec[x];
      break;
    case ie16gray:
      for (int x = 0; x < w; ++x) {
        unsigned v = s16(dec + 2 * x);
        out[2 * x] = uint8_t(v);
        out[2 * x + 1] = uint8_t(v >> 8);
      }
      break;
    default: {
      if (ph == 0 || ph == 1) {
        const int maxv = (1 << std::min(cbits_, 8)) - 1;
        for (int x = 0; x < w; ++x) {
          uint8_t g;
          if (cbits_ == 16) {
            const unsigned sv = s16(dec + 2 * spp_ * x);
            g = molli_ ? uint8_t(sv >> 4) : uint8_t(sv >> 8);
            if (ph == 0) g = molli_ ? uint8_t((sv ^ 0xFFFF) >> 4) : uint8_t((sv ^ 0xFFFF) >> 8);
          } else {
            // Levels below 8 bits spread over the whole range (15 is white, 255).
            int v = dec[spp_ * x];
            if (cbits_ < 8) v = v * 255 / maxv;
            g = uint8_t(ph == 0 ? 255 - v : v);
          }
          out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = g;
          if (m) {
            m[x] = dec[spp_ * x + 1];
            if (premultiplied_) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = Unpremultiply(g, m[x]);
          }
        }
      } else if (ph == 2 && spp_ == 1) {  // 5-5-5 in one 16-bit sample
        for (int x = 0; x < w; ++x) {
          const unsigned sv = s16(dec + 2 * x);
          out[3 * x + 2] = uint8_t((sv / 1024) * 8);
          out[3 * x + 1] = uint8_t(((sv >> 5) & 31) * 8);
          out[3 * x] = uint8_t((sv & 31) * 8);
        }
      } else if (ph == 2 && cbits_ == 8) {
        for (int x = 0; x < w; ++x) {
          const uint8_t* p = dec + spp_ * x;
          out[3 * x] = p[2];
          out[3 * x + 1] = p[1];
          out[3 * x + 2] = p[0];
          if (m) {
            m[x] = p[3];
            if (premultiplied_)
              for (int c = 0; c < 3; ++c) out[3 * x + c] = Unpremultiply(out[3 * x + c], p[3]);
          }
        }
      } else if (ph == 2) {
        for (int x = 0; x < w; ++x) {
          const uint8_t* p = dec + 2 * spp_ * x;
          out[3 * x] = p[4 + hi];
          out[3 * x + 1] = p[2 + hi];
          out[3 * x + 2] = p[hi];
          if (m) {
            m[x] = p[6 + hi];
            if (premultiplied_) {
              // Divided at the file's precision: the high bytes alone lose the faint colours.
              const unsigned a = s16(p + 6);
              for (int c = 0; c < 3; ++c) {
                const unsigned v = s16(p + 2 * c);
                out[3 * x + 2 - c] =
                    a == 0 ? uint8_t(v >> 8) : uint8_t(std::min(65535u, (v * 65535u + a / 2) / a) >> 8);
              }
            }
          }
        }
      } else if (ph == 3) {
        const size_t n = colorMap_.size();
        for (int x = 0; x < w; ++x) {
          const size_t i = dec[spp_ * x];
          const TIEColorTriple c = i < n ? colorMap_[i] : TIEColorTriple{};
          out[3 * x] = c.b;
          out[3 * x + 1] = c.g;
          out[3 * x + 2] = c.r;
          if (m) m[x] = dec[spp_ * x + 1];
        }
      } else if (ph == 5) {
        for (int x = 0; x < w; ++x) {
          const uint8_t* p = dec + spp_ * x;
          const int k = 255 - p[3];
          out[3 * x + 2] = uint8_t((255 - p[0]) * k / 255);
          out[3 * x + 1] = uint8_t((255 - p[1]) * k / 255);
          out[3 * x] = uint8_t((255 - p[2]) * k / 255);
        }
      } else if (ph == 8) {
        for (int x = 0; x < w; ++x) LabToBGR(dec[3 * x], dec[3 * x + 1], dec[3 * x + 2], out + 3 * x);
      }
      break;
    }
  }
  std::memcpy(bmp_->RowPointer(y), out, destRow_.size());
  rowCounter_ += 1;
  pr_.Report(rowCounter_);
}

}  // namespace tavrelo
