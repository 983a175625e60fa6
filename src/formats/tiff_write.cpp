// SPDX-License-Identifier: GPL-3.0-or-later
// Writing TIFF pages: a new file or one more page linked into an existing one.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "formats/bmp.h"
#include "formats/iptc.h"
#include "formats/jpeg.h"
#include "formats/tiff_coders.h"
#include "formats/tiff_internal.h"
#include "formats/write_fit.h"
#include "image/byte_order.h"
#include "image/quantizer.h"

namespace tavrelo {

// ===========================================================================
// Directory writer

namespace {

// A fraction equal to v where one with a 32-bit numerator exists (binary and
// decimal denominators are tried), else the closest with denominator 10000.
void ToFraction(double v, bool isSigned, uint32_t& num, uint32_t& den) {
  // The limit is the largest numerator a signed or unsigned rational can hold. The magnitude is
  // clamped to it, and the sign is put back only at the end.
  const double limit = isSigned ? 2147483647.0 : 4294967295.0;
  const double a = std::min(std::fabs(v), limit);
  // n and den start as the rounded value over 1. They stay that way only when no search below
  // succeeds and a*10000 would overflow the limit.
  double n = std::round(a);
  den = 1;
  // exact(d) succeeds when a*d lies within a relative 1e-9 of an integer that fits the limit. For
  // example, 0.375 at d=8 gives 3/8.
  auto exact = [&](double d) {
    const double x = a * d;
    if (x > limit || std::fabs(x - std::round(x)) > 1e-9 * std::max(1.0, x)) return false;
    n = std::round(x);
    den = uint32_t(d);
    return true;
  };
  bool found = false;
  // Binary denominators 1 to 2^20 are tried first, then decimal ones 10 to 10^6. For example, 0.1
  // fails every binary denominator and becomes 1/10 at d=10.
  for (double d = 1; d <= 1048576 && !found; d *= 2) found = exact(d);
  for (double d = 10; d <= 1000000 && !found; d *= 10) found = exact(d);
  // This is the rounded fallback: 1/3 becomes 3333/10000.
  if (!found && a * 10000 <= limit) {
    n = std::round(a * 10000);
    den = 10000;
  }
  // Only a signed value gets its sign back, stored as the two's-complement bit pattern of the
  // negative numerator. An unsigned field stores the magnitude of a negative v.
  num = uint32_t(isSigned && v < 0 ? -int64_t(n) : int64_t(n));
}

}  // namespace

// fields_ stays sorted by ascending tag, the order a TIFF directory needs. Adding a tag that is
// already present replaces its field instead of adding a second one.
void TIFFDirWriter::Add(Field f) {
  auto it =
      std::lower_bound(fields_.begin(), fields_.end(), f.tag, [](const Field& a, uint16_t t) { return a.tag < t; });
  if (it != fields_.end() && it->tag == f.tag) *it = std::move(f);
  else fields_.insert(it, std::move(f));
}

void TIFFDirWriter::Short(uint16_t tag, std::vector<uint32_t> values) {
  // Type 3 is SHORT. The count is the number of values, and each value is appended as two
  // little-endian bytes.
  Field f{tag, 3, uint32_t(values.size()), {}};
  for (uint32_t v : values) AppendLE16(f.data, v);
  Add(std::move(f));
}

void TIFFDirWriter::Long(uint16_t tag, std::vector<uint32_t> values) {
  Field f{tag, 4, uint32_t(values.size()), {}};
  for (uint32_t v : values) AppendLE32(f.data, v);
  Add(std::move(f));
}

void TIFFDirWriter::Rational(uint16_t tag, const std::vector<double>& values, bool isSigned) {
  // Type 10 is SRATIONAL and type 5 is RATIONAL. Each value takes eight bytes: numerator, then
  // denominator.
  Field f{tag, uint16_t(isSigned ? 10 : 5), uint32_t(values.size()), {}};
  for (double v : values) {
    uint32_t n, d;
    ToFraction(v, isSigned, n, d);
    AppendLE32(f.data, n);
    AppendLE32(f.data, d);
  }
  Add(std::move(f));
}

void TIFFDirWriter::Ascii(uint16_t tag, const std::string& text) {
  // Empty text adds nothing, so a field already stored under this tag is kept. The count includes
  // the terminating NUL.
  if (text.empty()) return;
  Field f{tag, 2, uint32_t(text.size() + 1), std::vector<uint8_t>(text.begin(), text.end())};
  f.data.push_back(0);
  Add(std::move(f));
}

// The count is the byte count, so it matches the value count only for one-byte types.
void TIFFDirWriter::Undefined(uint16_t tag, const std::vector<uint8_t>& bytes, int type) {
  if (bytes.empty()) return;
  Add(Field{tag, uint16_t(type), uint32_t(bytes.size()), bytes});
}

// The page's out-of-line values are appended at the stream's end, then the directory. Every offset
// is relative to base.
uint32_t TIFFDirWriter::Write(TIEStream& s, int64_t base, uint32_t next, int64_t& nextFieldPos) const {
  s.SetPosition(s.Size());
  std::vector<uint32_t> at(fields_.size(), 0);
  for (size_t i = 0; i < fields_.size(); ++i) {
    const Field& f = fields_[i];
    // Values of four bytes or fewer sit inline in the entry, so they need no offset.
    if (f.data.size() <= 4) continue;
    // Out-of-line values start on even offsets, as TIFF requires word-aligned offsets.
    if (s.Position() & 1) s.WriteByte(0);
    at[i] = uint32_t(s.Position() - base);
    s.WriteBuffer(f.data.data(), int64_t(f.data.size()));
  }
  if (s.Position() & 1) s.WriteByte(0);
  // The directory itself also starts on an even offset.
  const uint32_t dirOffset = uint32_t(s.Position() - base);
  std::vector<uint8_t> d;
  // The directory is a two-byte entry count, then twelve bytes per entry (tag, type, count, value
  // or offset), then the four-byte next link.
  AppendLE16(d, uint32_t(fields_.size()));
  for (size_t i = 0; i < fields_.size(); ++i) {
    const Field& f = fields_[i];
    AppendLE16(d, f.tag);
    AppendLE16(d, f.type);
    AppendLE32(d, f.count);
    if (f.data.size() <= 4) {
      std::vector<uint8_t> v = f.data;
      // Inline values are left-justified and zero-padded to four bytes.
      v.resize(4, 0);
      d.insert(d.end(), v.begin(), v.end());
    } else {
      AppendLE32(d, at[i]);
    }
  }
  // nextFieldPos is the absolute stream position of the next link. Callers patch it later to chain
  // another directory after this one.
  nextFieldPos = s.Position() + int64_t(d.size());
  AppendLE32(d, next);
  s.WriteBuffer(d.data(), int64_t(d.size()));
  return dirOffset;
}

// ===========================================================================
// Page writer

namespace {

// Blue, green, red to the L*a*b* bytes the reader turns back into them.
void BGRToLab(const uint8_t* bgr, uint8_t* lab) {
  // lin maps a byte to the centre of its 1/256 step and squares it.
  auto lin = [](uint8_t c) {
    const double v = (c + 0.5) / 256.0;
    return v * v;
  };
  const double r = lin(bgr[2]), g = lin(bgr[1]), b = lin(bgr[0]);
  // Inverse of the reader's matrix.
  const double m[3][3] = {{2.69, -1.276, -0.414}, {-1.022, 1.978, 0.044}, {0.061, -0.224, 1.163}};
  // The inverse of m is worked out by cofactors on every call. Because m is constant, the result
  // is the same each time.
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  const double inv[3][3] = {
      {(m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det, (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det,
       (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det},
      {(m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det, (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det,
       (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det},
      {(m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det, (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det,
       (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det}};
  const double X = inv[0][0] * r + inv[0][1] * g + inv[0][2] * b;
  const double Y = inv[1][0] * r + inv[1][1] * g + inv[1][2] * b;
  const double Z = inv[2][0] * r + inv[2][1] * g + inv[2][2] * b;
  // f is the L*a*b* companding function: a cube root above the threshold and a linear segment
  // below it.
  auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; };
  const double L = std::clamp(116 * f(Y) - 16, 0.0, 100.0);
  const double A = std::clamp(500 * (f(X) - f(Y)), -100.0, 100.0);
  const double B = std::clamp(200 * (f(Y) - f(Z)), -100.0, 100.0);
  // L is scaled from 0..100 to 0..255. a and b go from -100..100 to signed bytes stored in two's
  // complement: A=100 gives 128, clamped to 127, and A=-100 gives -127.
  lab[0] = uint8_t(std::lround(L * 255 / 100));
  lab[1] = uint8_t(int8_t(std::clamp<long>(std::lround((A + 100) * 255 / 200 - 127), -127, 127)));
  lab[2] = uint8_t(int8_t(std::clamp<long>(std::lround((B + 100) * 255 / 200 - 127), -127, 127)));
}

// The fields hold TIFF tag values: BitsPerSample, SamplesPerPixel, PhotometricInterpretation,
// Compression, the T4Options bit, and whether the horizontal predictor is used.
struct Layout {
  int bits = 8, spp = 3, photometric = 2;  // photometric as stored in the file
  int compression = 1, t4 = 0;
  bool predictor = false;
  // Compressions 2 to 4 use the fax encoder and add FillOrder and CleanFaxData to the directory.
  bool ccitt() const { return compression >= 2 && compression <= 4; }
};

// One instance writes one page. Write runs Normalise first, which fixes the layout and may convert
// the source into work_, then the image data, then the directory.
class PageWriter {
 public:
  PageWriter(TIEStream& s, int64_t base, TIEBitmap& bmp, TIOParamsVals& p, TProgressRec& pr)
      : s_(s), base_(base), src_(&bmp), p_(p), pr_(pr) {}
  // Writes strips and the directory at the end of the stream; returns the
  // directory offset, 0 on failure.
  uint32_t Write(uint32_t next, int64_t& nextFieldPos);

 private:
  void Normalise();
  void PackRow(int y, uint8_t* out);
  bool WriteStrips(std::vector<uint32_t>& offsets, std::vector<uint32_t>& counts, int& rowsPerStrip);
  bool WriteJpeg(std::vector<uint32_t>& offsets, std::vector<uint32_t>& counts);

  TIEStream& s_;
  int64_t base_;
  // This points at the caller's bitmap, or at work_ after a conversion, so the caller's bitmap is
  // never changed.
  TIEBitmap* src_;
  TIOParamsVals& p_;
  TProgressRec& pr_;
  TIEBitmap work_;
  Layout L_;
  // The quantizer fills the palette, which is then trimmed to the colour count (at least one
  // entry).
  std::vector<TIEColorTriple> palette_;
  std::unique_ptr<TIEQuantizer> quant_;
  bool grey_ = false;
  // Set only for grey-plus-alpha or four-sample RGB. When it is null, PackRow writes 255 (opaque)
  // as alpha.
  TIEBitmap* alpha_ = nullptr;
  // The number of bytes in one packed row of the file's layout.
  int rowLen_ = 0;
};

// Turns the requested bits, samples, photometric and coding into a layout PackRow supports. The
// source ends up either 1-bit or 24-bit BGR.
void PageWriter::Normalise() {
  Layout& L = L_;
  L.bits = p_.BitsPerSample;
  L.spp = p_.SamplesPerPixel;
  // Photometric 7 in the parameters is stored as 8 (CIELab).
  L.photometric = p_.TIFF_Photometric == 7 ? 8 : p_.TIFF_Photometric;
  int coding = p_.TIFF_Coding;
  const bool oneBit = L.bits == 1 && L.spp == 1;
  if (oneBit) {
    // Any 1-bit request whose source is not already black and white is reduced to two colours.
    if (src_->PixelType() != ie1bw) {
      TIEColorTriple two[2];
      IEMakeTwoColourBitmap(*src_, work_, two);
      src_ = &work_;
    }
    L.photometric = 1;
  } else {
    // Every path other than 1-bit reads pixels as three BGR bytes in PackRow.
    if (src_->PixelType() != ie24bgr) {
      work_.CopyFrom(*src_);
      work_.SetPixelType(ie24bgr);
      src_ = &work_;
    }
    // One sample of 2 to 8 or 16 bits is quantized to at most 2^bits colours, or 256 for 16 bits.
    if (L.spp == 1 && ((L.bits >= 2 && L.bits <= 8) || L.bits == 16)) {
      palette_.assign(256, TIEColorTriple{});
      quant_ = std::make_unique<TIEQuantizer>(*src_, palette_.data(), std::min(1 << std::min(L.bits, 8), 256));
      palette_.resize(size_t(std::max(1, quant_->ColorCount())));
      // Palette and grey output keep only codings 5 and 8. Any other coding, including 7, falls
      // back to uncompressed.
      if (coding != 5 && coding != 8) coding = 0;
      // When every colour found is grey, the samples are grey levels instead of palette indices.
      grey_ = quant_->IsGrey();
      if (grey_) {
        L.photometric = 1;
      } else {
        L.photometric = 3;
        // A 16-bit palette drops to 8 bits, so the ColorMap has 256 entries instead of 65536.
        if (L.bits == 16) L.bits = 8;
      }
    } else if (L.spp == 1) {  // one sample of another size: 8-bit palette
      L.bits = 8;
      palette_.assign(256, TIEColorTriple{});
      quant_ = std::make_unique<TIEQuantizer>(*src_, palette_.data(), 256);
      palette_.resize(size_t(std::max(1, quant_->ColorCount())));
      L.photometric = 3;
      if (coding != 5 && coding != 8) coding = 0;
    } else if (L.spp == 2) {  // a grey level and its alpha
      L.bits = 8;
      L.photometric = 1;
      if (src_->HasAlphaPlane()) alpha_ = src_->AlphaPlane();
    } else {
      // Three or more samples: a palette request becomes RGB, and any depth other than 8 becomes
      // 8-bit RGB.
      if (L.photometric == 3) L.photometric = 2;
      if (L.bits != 8) {
        L.bits = 8;
        L.spp = 3;
        L.photometric = 2;
      }
      if (L.photometric == 0 || L.photometric == 1 || L.photometric == 4) L.photometric = 2;
      // YCbCr is kept only with coding 7.
      if (L.photometric == 6 && coding != 7) L.photometric = 2;
      // CMYK always has 4 samples and Lab 3; RGB is clamped to 3 or 4.
      if (L.photometric == 5) L.spp = 4;
      else if (L.photometric == 8) L.spp = 3;
      else if (L.spp > 4) L.spp = 4;
      else if (L.spp < 3) L.spp = 3;
    }
  }
  // Alpha is taken here only for four-sample RGB; grey-plus-alpha took it above.
  if (L.spp == 4 && L.photometric == 2 && src_->HasAlphaPlane()) alpha_ = src_->AlphaPlane();

  switch (coding) {
    case 1:
    case 2:
    case 3:
    case 4:
      // CCITT codings apply only to 1-bit pages; otherwise compression stays 1. Coding 1 maps to
      // 2, coding 4 to 4, and codings 2 and 3 to 3, with the T4 bit set only for 3. WhiteIsZero
      // makes PackRow invert the bits.
      if (oneBit) {
        L.compression = coding == 1 ? 2 : coding == 4 ? 4 : 3;
        L.t4 = coding == 3 ? 1 : 0;
        L.photometric = 0;
      }
      break;
    case 5:
      // LZW is used only when an encoder exists, from the parameters or the default; otherwise the
      // page is uncompressed.
      if (p_.TIFF_LZWEncoder || DefaultTIFFEncoder) L.compression = 5;
      break;
    case 7:
      // JPEG is used only without a palette and not for 1-bit pages. Alpha is dropped, and
      // TIFF_JpegColours chooses grey, RGB or, by default, YCbCr.
      if (!oneBit && !quant_) {
        L.compression = 7;
        L.bits = 8;
        switch (p_.TIFF_JpegColours) {
          case 1:
            L.spp = 1;
            L.photometric = 1;
            break;
          case 0:
          case 4:
            L.spp = 3;
            L.photometric = 2;
            break;
          default:
            L.spp = 3;
            L.photometric = 6;
            break;
        }
        alpha_ = nullptr;
      }
      break;
    case 8: L.compression = 32773; break;
    default: break;
  }
  // The predictor is used only for LZW with 8-bit, three-sample RGB, not RGBA.
  L.predictor = L.compression == 5 && L.bits == 8 && L.spp == 3;
  // The result is rounded up to whole bytes: width 10 with one 4-bit sample gives (40+7)/8 = 5
  // bytes.
  rowLen_ = int((int64_t(src_->Width()) * L.spp * L.bits + 7) / 8);
}

// Fills out with row y in the file's layout. out must hold rowLen_ bytes; WriteStrips gives it 8
// more.
void PageWriter::PackRow(int y, uint8_t* out) {
  const int w = src_->Width();
  const Layout& L = L_;
  const uint8_t* s = src_->RowPointer(y);
  if (L.bits == 1 && L.spp == 1) {
    // 1-bit rows are copied byte by byte and inverted for WhiteIsZero. The pad bits are cleared:
    // w=10 gives n=2 and a mask of 0xC0 on the last byte.
    const int n = (w + 7) / 8;
    for (int i = 0; i < n; ++i) out[i] = L.photometric == 0 ? uint8_t(~s[i]) : s[i];
    if (w % 8) out[n - 1] &= uint8_t(0xFF << (8 - w % 8));
    return;
  }
  if (quant_) {
    // The row is cleared because sub-byte packing ORs bits into it.
    std::memset(out, 0, size_t(rowLen_));
    for (int x = 0; x < w; ++x) {
      // A negative index from the quantizer is treated as 0.
      int idx = std::max(0, quant_->RGBIndex(TIEColorTriple{s[3 * x], s[3 * x + 1], s[3 * x + 2]}));
      if (grey_) {  // grey samples: the entry's level at the sample size
        const int g = palette_[size_t(idx)].r;
        // For example, at 4 bits a level of 255 gives (255*15+127)/255 = 15, and 128 gives 8.
        idx = L.bits == 16 ? g : (g * ((1 << L.bits) - 1) + 127) / 255;
      }
      // The value is written little-endian, matching the II header. Grey times 257 maps 255 to
      // 65535.
      if (L.bits == 16) {
        const int v = grey_ ? idx * 257 : idx * 256;
        out[2 * x] = uint8_t(v);
        out[2 * x + 1] = uint8_t(v >> 8);
      } else if (L.bits == 8) {
        out[x] = uint8_t(idx);
      } else {
        // Samples are packed most significant bit first through a 16-bit window. At 3 bits with
        // x=2: bit=6 and sh=7, so the sample fills the low 2 bits of out[0] and the top bit of
        // out[1].
        const int64_t bit = int64_t(x) * L.bits;
        const int sh = 16 - int(bit & 7) - L.bits;
        const unsigned v = unsigned(idx & ((1 << L.bits) - 1)) << sh;
        out[bit >> 3] |= uint8_t(v >> 8);
        if (sh < 8) out[(bit >> 3) + 1] |= uint8_t(v);
      }
    }
    return;
  }
  const uint8_t* a = alpha_ ? alpha_->RowPointer(y) : nullptr;
  if (L.photometric == 5) {
    for (int x = 0; x < w; ++x) {
      // CMYK is 255 minus each RGB channel, with K always 0.
      out[4 * x] = uint8_t(255 - s[3 * x + 2]);
      out[4 * x + 1] = uint8_t(255 - s[3 * x + 1]);
      out[4 * x + 2] = uint8_t(255 - s[3 * x]);
      out[4 * x + 3] = 0;
    }
  } else if (L.photometric == 8) {
    for (int x = 0; x < w; ++x) BGRToLab(s + 3 * x, out + 3 * x);
  } else if (L.spp == 1) {
    // The weights 77+150+29 sum to 256, so >>8 keeps the result in 0..255.
    for (int x = 0; x < w; ++x) out[x] = uint8_t((s[3 * x + 2] * 77 + s[3 * x + 1] * 150 + s[3 * x] * 29) >> 8);
  } else if (L.spp == 2) {
    for (int x = 0; x < w; ++x) {
      out[2 * x] = uint8_t((s[3 * x + 2] * 77 + s[3 * x + 1] * 150 + s[3 * x] * 29) >> 8);
      out[2 * x + 1] = a ? a[x] : 255;
    }
  } else {
    for (int x = 0; x < w; ++x) {
      uint8_t* o = out + L.spp * x;
      // The source stores BGR, while the file stores RGB.
      o[0] = s[3 * x + 2];
      o[1] = s[3 * x + 1];
      o[2] = s[3 * x];
      if (L.spp == 4) o[3] = a ? a[x] : 255;
    }
  }
  // Differencing runs from the right, so each byte subtracts its still-unmodified neighbour spp
  // bytes to the left. The first pixel stays as it is, and results wrap mod 256.
  if (L.predictor)
    for (int i = rowLen_ - 1; i >= L.spp; --i) out[i] = uint8_t(out[i] - out[i - L.spp]);
}

bool PageWriter::WriteStrips(std::vector<uint32_t>& offsets, std::vector<uint32_t>& counts, int& rowsPerStrip) {
  const int w = src_->Width(), h = src_->Height();
  // Strips hold about 512 KiB uncompressed. For h=1000 and rowLen 3000: per=5, 200 rows per strip,
  // 5 strips. Small images give one strip.
  const int64_t per = std::max<int64_t>(1, int64_t(h) * rowLen_ / 524288);
  rowsPerStrip = int(std::max<int64_t>(1, h / per));
  const int strips = (h + rowsPerStrip - 1) / rowsPerStrip;
  std::vector<uint8_t> row(size_t(rowLen_) + 8);
  // The encoder keeps its state across calls; a call with null data ends the strip's stream.
  TTIFFLZWEncoder lzw = p_.TIFF_LZWEncoder ? p_.TIFF_LZWEncoder : DefaultTIFFEncoder;
  const TFaxMode fax = L_.compression == 2   ? TFaxMode::MH
                       : L_.compression == 4 ? TFaxMode::G4
                       : L_.t4               ? TFaxMode::G3_2D
                                             : TFaxMode::G3_1D;
  std::unique_ptr<TFaxEncoder> faxEnc;
  // One fax encoder serves the whole page; its Finish output at each strip's end becomes that
  // strip's bytes.
  if (L_.ccitt()) faxEnc = std::make_unique<TFaxEncoder>(fax, w);
  pr_.per1 = 100.0 / h;
  int y = 0;
  for (int st = 0; st < strips; ++st) {
    TIEMemoryStream data;
    std::vector<uint8_t> packed;
    void* state = nullptr;
    const int end = std::min(h, y + rowsPerStrip);
    for (; y < end; ++y) {
      if (pr_.Aborted()) {
        // On abort, the open LZW state is closed before returning.
        if (state) lzw(nullptr, 0, &data, state);
        return false;
      }
      PackRow(y, row.data());
      switch (L_.compression) {
        case 2:
        case 3:
        case 4: faxEnc->EncodeRow(row.data()); break;
        case 5: lzw(row.data(), rowLen_, &data, state); break;
        case 32773: PackBitsEncode(row.data(), rowLen_, packed); break;
        default: data.WriteBuffer(row.data(), rowLen_); break;
      }
      pr_.Report(y + 1);
    }
    if (L_.compression == 5) lzw(nullptr, 0, &data, state);
    if (faxEnc) packed = faxEnc->Finish();
    const std::vector<uint8_t>& bytes = packed.empty() ? data.Data() : packed;
    // Each strip is appended at the stream's end on an even offset, with its offset stored
    // relative to base.
    s_.SetPosition(s_.Size());
    if (s_.Position() & 1) s_.WriteByte(0);
    offsets.push_back(uint32_t(s_.Position() - base_));
    counts.push_back(uint32_t(bytes.size()));
    if (s_.Write(bytes.data(), int64_t(bytes.size())) != int64_t(bytes.size())) {
      pr_.Fail(TIEFailure::WriteFailed, "short write");
      return false;
    }
  }
  return true;
}

// The whole image becomes one JPEG stream in a single strip, so rowsPerStrip stays h. Photometric
// 1 and 2 map to colour models 1 and 0; anything else maps to 2.
bool PageWriter::WriteJpeg(std::vector<uint32_t>& offsets, std::vector<uint32_t>& counts) {
  TIOParamsVals jp;
  jp.JPEG_QualityLevel = p_.TIFF_JpegQuality;
  jp.JPEG_ColourModel = L_.photometric == 1 ? 1 : L_.photometric == 2 ? 0 : 2;
  jp.SetResolutionX(p_.ResolutionX());
  jp.SetResolutionY(p_.ResolutionY());
  TIEMemoryStream data;
  WriteJPEGStream(data, *src_, jp, pr_);
  if (pr_.Aborted()) return false;
  s_.SetPosition(s_.Size());
  if (s_.Position() & 1) s_.WriteByte(0);
  offsets.push_back(uint32_t(s_.Position() - base_));
  counts.push_back(uint32_t(data.Size()));
  s_.WriteBuffer(data.Data().data(), data.Size());
  return true;
}

// The image data is written first and the Exif directory next, because the main directory needs
// both their offsets. The main directory goes last.
uint32_t PageWriter::Write(uint32_t next, int64_t& nextFieldPos) {
  Normalise();
  const int w = src_->Width(), h = src_->Height();
  std::vector<uint32_t> offsets, counts;
  int rowsPerStrip = h;
  if (L_.compression == 7) {
    if (!WriteJpeg(offsets, counts)) return 0;
  } else if (!WriteStrips(offsets, counts, rowsPerStrip)) {
    return 0;
  }

  uint32_t exifOffset = 0;
  if (p_.ExifPresent) {
    TIFFDirWriter exif;
    TIFFAddExifFields(p_, exif);
    int64_t unused;
    // The Exif directory's next link is 0, and its position is not needed.
    if (!exif.Empty()) exifOffset = exif.Write(s_, base_, 0, unused);
  }

  const Layout& L = L_;
  TIFFDirWriter d;
  // Fields may be added in any order, because Add keeps them sorted by tag.
  d.Long(TagNewSubfileType, {0});
  d.ShortOrLong(TagImageWidth, uint32_t(w));
  d.ShortOrLong(TagImageLength, uint32_t(h));
  // BitsPerSample gets one value per sample.
  d.Short(TagBitsPerSample, std::vector<uint32_t>(size_t(L.spp), uint32_t(L.bits)));
  d.Short(TagCompression, {uint32_t(L.compression)});
  d.Short(TagPhotometricInterpretation, {uint32_t(L.photometric)});
  if (L.ccitt()) d.Short(TagFillOrder, {1});
  d.Ascii(TagDocumentName, p_.TIFF_DocName);
  d.Ascii(TagImageDescription, p_.TIFF_Description);
  d.Long(TagStripOffsets, offsets);
  d.Short(TagSamplesPerPixel, {uint32_t(L.spp)});
  d.ShortOrLong(TagRowsPerStrip, uint32_t(rowsPerStrip));
  d.Long(TagStripByteCounts, counts);
  // Negative resolutions are written as 0. The unit is inches (ResolutionUnit 2).
  d.Rational(TagXResolution, {double(std::max(0, p_.ResolutionX()))});
  d.Rational(TagYResolution, {double(std::max(0, p_.ResolutionY()))});
  if (L.ccitt() || L.spp > 1) d.Short(TagPlanarConfiguration, {1});
  d.Ascii(TagPageName, p_.TIFF_PageTitle);
  if (p_.TIFF_PositionX != 0) d.Rational(TagXPosition, {p_.TIFF_PositionX * 10000 / 10000.0});
  if (p_.TIFF_PositionY != 0) d.Rational(TagYPosition, {p_.TIFF_PositionY * 10000 / 10000.0});
  if (L.compression == 3) d.Long(TagT4Options, {uint32_t(L.t4)});
  if (L.compression == 4) d.Long(TagT6Options, {0});
  d.Short(TagResolutionUnit, {2});
  // PageNumber holds two shorts: the page number and the page total.
  d.Short(TagPageNumber, {uint32_t(p_.TIFF_DocPageNumber), uint32_t(p_.TIFF_DocPageTotal)});
  if (L.predictor) d.Short(TagPredictor, {2});
  if (L.photometric == 3) {
    // The ColorMap is 3*2^bits shorts: all reds, then all greens, then all blues. Entries past the
    // palette stay 0; 4 bits gives 48 values.
    const size_t n = size_t(1) << L.bits;
    std::vector<uint32_t> cm(3 * n, 0);
    for (size_t i = 0; i < n && i < palette_.size(); ++i) {
      // Times 257, so that 255 is the full 16-bit scale (readers that scale
      // rather than take the high byte see 255, not 254).
      cm[i] = palette_[i].r * 257u;
      cm[n + i] = palette_[i].g * 257u;
      cm[2 * n + i] = palette_[i].b * 257u;
    }
    d.Short(TagColorMap, cm);
  }
  if (L.ccitt()) d.Short(TagCleanFaxData, {0});
  // ExtraSamples 2 marks the extra sample as unassociated alpha.
  if ((L.spp == 4 && L.photometric == 2) || L.spp == 2) d.Short(TagExtraSamples, {2});
  if (L.compression == 7 && L.photometric == 6) d.Short(TagYCbCrSubSampling, {2, 2});
  if (!p_.ImagingAnnot.Data.empty()) d.Undefined(TagImagingAnnotations, p_.ImagingAnnot.Data);
  if (!p_.IPTC_Info.Items.empty()) d.Undefined(TagIPTC, BuildIPTCRecords(p_.IPTC_Info));
  if (exifOffset) d.Long(TagExifIFD, {exifOffset});
  return d.Write(s_, base_, next, nextFieldPos);
}

// Reads little-endian, since only II files are accepted for appending.
uint32_t ReadU32LE(TIEStream& s, int64_t pos) {
  uint8_t b[4] = {};
  s.SetPosition(pos);
  s.Read(b, 4);
  return GetLE32(b);
}

void WriteU32LE(TIEStream& s, int64_t pos, uint32_t v) {
  uint8_t b[4];
  PutLE32(b, v);
  s.SetPosition(pos);
  s.WriteBuffer(b, 4);
}

}  // namespace

// Returns the number of pages after the call: the earlier count plus one on success, or the
// earlier count on failure. A new file starts from 0.
int TIFFWriteStream(TIEStream& stream, bool append, TIEBitmap& bitmap, TProgressRec& progress, TIOParamsVals& params) {
  if (!bitmap.HasPixels()) {
    progress.Fail(TIEFailure::BadData, "no image to write");
    return 0;
  }
  // Images of more than 2^31 pixels are refused.
  if (int64_t(bitmap.Width()) * bitmap.Height() > (int64_t(1) << 31)) {
    progress.Fail(TIEFailure::TooLarge, "TIFF files end at 4 GB");
    return 0;
  }
  // Appended pages use offsets from the file's start. A new file uses the current position as
  // base, so the TIFF can sit inside a larger stream.
  const int64_t base = append ? 0 : stream.Position();
  // By default, the link to patch is the header's first-directory field.
  int64_t linkPos = base + 4;
  uint32_t inherited = 0;
  int pages = 0;
  if (append) {
    bool le = true;
    uint32_t first = 0;
    int version = 0;
    if (!TIFFReadHeader(stream, 0, le, first, version) || !le || version != 42) {
      progress.Fail(TIEFailure::Unsupported,
                    "pages are appended to little-endian (\"II\") files of 32-bit offsets only");
      return 0;
    }
    const std::vector<uint32_t> dirs = first ? TIFFWalkChain(stream, 0, le, first) : std::vector<uint32_t>();
    pages = int(dirs.size());
    // The link that leads to page TIFF_PageIndex (the header's for page 0), or the last one.
    const size_t at = size_t(std::clamp(params.TIFF_PageIndex, 0, pages));
    if (at > 0) {
      const uint32_t prev = dirs[at - 1];
      uint8_t c[2] = {};
      stream.SetPosition(prev);
      stream.Read(c, 2);
      // The link follows the two-byte count and twelve bytes per entry: 15 entries at offset 1000
      // put it at 1182.
      linkPos = int64_t(prev) + 2 + int64_t(GetLE16(c)) * 12;
    }
    // The new page's next link takes the link's old target, splicing the page in before page at.
    // When appending after the last page, it is 0.
    inherited = ReadU32LE(stream, linkPos);
    if (at == size_t(pages)) inherited = 0;
  } else {
    // A new file is cut at base and given a header whose first-directory offset stays 0 until a
    // page is linked.
    stream.SetSize(base);
    const uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
    stream.SetPosition(base);
    stream.WriteBuffer(header, 8);
  }
  try {
    PageWriter w(stream, base, bitmap, params, progress);
    int64_t nextField = 0;
    // The link is patched only after the whole page is written, so a failure leaves the existing
    // chain as it was.
    const uint32_t dir = w.Write(inherited, nextField);
    if (dir == 0) return pages;
    WriteU32LE(stream, linkPos, dir);
    stream.SetPosition(stream.Size());
  } catch (const IEError& e) {
    progress.Fail(TIEFailure::WriteFailed, e.what());
    return pages;
  }
  return pages + 1;
}

// ===========================================================================
// Files of many pages, and fitting a picture

namespace {

// Pages one after another: each directory is linked from the one before, so
// nothing already written is read back.
class TTIFFPagesWriter : public TIEImageSequenceWriter {
 public:
  // base_ is the stream position at construction. The header is written by the first Add.
  explicit TTIFFPagesWriter(TIEStream& s) : s_(s), base_(s.Position()), linkPos_(base_ + 4) {}

  bool Add(TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) override {
    if (!bitmap.HasPixels()) {
      progress.Fail(TIEFailure::BadData, "no image to write");
      return false;
    }
    // The page is refused unless the room left under 2^32 bytes covers 4 bytes per pixel plus 64
    // KiB.
    if (s_.Size() - base_ > (int64_t(1) << 32) - int64_t(bitmap.Width()) * bitmap.Height() * 4 - 65536) {
      progress.Fail(TIEFailure::TooLarge, "TIFF files end at 4 GB");
      return false;
    }
    try {
      if (pages_ == 0) {
        s_.SetSize(base_);
        const uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
        s_.SetPosition(base_);
        s_.WriteBuffer(header, 8);
      }
      PageWriter w(s_, base_, bitmap, params, progress);
      int64_t nextField = 0;
      const uint32_t dir = w.Write(0, nextField);
      if (dir == 0) return false;
      // The previous link, first the header's, then each earlier page's, is pointed at this
      // directory. This page's own next link, still 0, becomes the one to patch next time.
      WriteU32LE(s_, linkPos_, dir);
      linkPos_ = nextField;
      s_.SetPosition(s_.Size());
    } catch (const IEError& e) {
      progress.Fail(TIEFailure::WriteFailed, e.what());
      return false;
    }
    ++pages_;
    return true;
  }

  // Each Add leaves a complete chain ending in 0, so nothing more is written here.
  bool Finish(TProgressRec& progress) override {
    if (pages_ > 0) return true;
    progress.Fail(TIEFailure::BadData, "no image to write");
    return false;
  }

 private:
  TIEStream& s_;
  int64_t base_, linkPos_;
  int pages_ = 0;
};

}  // namespace

std::unique_ptr<TIEImageSequenceWriter> TIFFOpenPagesWriter(TIEStream& stream, const TIOParamsVals&) {
  return std::make_unique<TTIFFPagesWriter>(stream);
}

void TIFFFit(TIEBitmap&, const TIEPictureTraits& picture, const std::string&, TIOParamsVals& params,
             std::vector<std::string>& losses) {
  // A picture with alpha always gets 8-bit samples, whatever depth was asked for.
  if (picture.HasAlpha()) {
    // Grey keeps one sample and its alpha, anything else RGB and alpha; a
    // palette or CMYK kind would drop the alpha.
    params.BitsPerSample = 8;
    params.SamplesPerPixel = picture.Grey ? 2 : 4;
    params.TIFF_Photometric = picture.Grey ? 1 : 2;
    // Normalise clears alpha for coding 7, so the loss is recorded while the coding is kept.
    if (params.TIFF_Coding == 7) IEAddLoss(losses, kLossAlpha);
    return;
  }
  // Without alpha, the depth and layout are left to IEFitPaletteDepth.
  IEFitPaletteDepth(picture, params, false);
}

}  // namespace tavrelo
