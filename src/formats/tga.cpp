// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/tga.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/bmp.h"
#include "formats/buffered_reader.h"
#include "formats/write_fit.h"
#include "image/byte_order.h"
#include "image/limits.h"
#include "image/quantizer.h"
#include "image/settings.h"

namespace tavrelo {

namespace {

// Header (18), footer (26) and extension area (495) are fixed sizes in bytes; the reader uses them
// to locate the footer at the stream's end, and the writer emits exactly these many bytes for each
// part.
constexpr int kHeaderSize = 18;
constexpr int kFooterSize = 26;
constexpr int kExtensionSize = 495;
// The footer's last 18 bytes: the signature, a dot and a zero byte.
constexpr char kSignature[18] = {'T', 'R', 'U', 'E', 'V', 'I', 'S', 'I', 'O',
                                 'N', '-', 'X', 'F', 'I', 'L', 'E', '.', 0};
// Extension area fields.
constexpr int kAuthorAt = 2, kDateAt = 367, kJobAt = 379, kKeyAt = 470, kAspectAt = 474, kGammaAt = 478,
              kAttributesTypeAt = 494;
constexpr int kTextField = 41;  // author and job name, zero byte included
// Date values count days from 1899-12-30, the day before 1970-01-01 by 25569 days.
constexpr int64_t kUnixEpochDay = 25569;

// 16-bit header fields saturate.
void PutClamped16(uint8_t* p, int64_t v) { PutLE16(p, uint32_t(std::clamp<int64_t>(v, 0, 0xFFFF))); }

// Types 1, 2 and 3 are colour-mapped, true-colour and grey; adding 8 (9 to 11) marks the
// run-length-coded form of each, which is what Rle(), Grey() and ColourMapped() rely on.
bool ValidImageType(int t) { return (t >= 1 && t <= 3) || (t >= 9 && t <= 11); }
bool ValidDepth(int d) { return d == 1 || d == 4 || d == 8 || d == 16 || d == 24 || d == 32; }
bool ValidMapEntrySize(int s) { return s == 15 || s == 16 || s == 24 || s == 32; }

// Field-by-field view of the 18 header bytes; 16-bit fields are little-endian, so every value is
// non-negative and at most 65535.
struct Header {
  int idLength, mapType, imageType, mapFirst, mapLength, mapEntrySize;
  int xOrigin, yOrigin, width, height, depth, descriptor;
  explicit Header(const uint8_t* h)
      : idLength(h[0]),
        mapType(h[1]),
        imageType(h[2]),
        mapFirst(GetLE16(h + 3)),
        mapLength(GetLE16(h + 5)),
        mapEntrySize(h[7]),
        xOrigin(GetLE16(h + 8)),
        yOrigin(GetLE16(h + 10)),
        width(GetLE16(h + 12)),
        height(GetLE16(h + 14)),
        depth(h[16]),
        descriptor(h[17]) {}
  // Bytes per colour-map entry, rounded up: 15 and 16 bits give 2, 24 gives 3, 32 gives 4.
  int MapEntryBytes() const { return (mapEntrySize + 7) / 8; }
  // Zero when there is no map, even if mapLength is non-zero, so the reader and probe skip nothing
  // in that case.
  int64_t MapBytes() const { return mapType == 1 ? int64_t(mapLength) * MapEntryBytes() : 0; }
  bool Rle() const { return imageType >= 9; }
  // The low two bits pick the kind: 3 and 11 are grey, 1 and 9 colour-mapped.
  bool Grey() const { return (imageType & 3) == 3; }
  bool ColourMapped() const { return (imageType & 3) == 1; }
};

// Days since 1899-12-30 of a proleptic Gregorian date, and back.
int64_t DayNumber(int64_t y, int m, int d) {
  // The year is counted from March so that the leap day falls at the end of it; January and
  // February belong to the previous year.
  y -= m <= 2;
  // era is the 400-year Gregorian cycle (146097 days); the y - 399 branch makes the division round
  // down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Example: 1970-01-01 gives y = 1969, era 4, yoe 369, doy 306, doe 135080, so 584388 + 135080 -
  // 719468 = 0, plus 25569.
  return era * 146097 + doe - 719468 + kUnixEpochDay;
}
// Inverse of DayNumber: day 25569 yields 1970, 1, 1.
void DateOfDay(int64_t day, int64_t& y, int& m, int& d) {
  const int64_t z = day - kUnixEpochDay + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// Text of a fixed field: up to its first zero byte. An empty field may come
// without storage (an empty vector's data()).
std::string FieldText(const uint8_t* p, int n) {
  // An empty image ID reaches here through id.data() of a zero-length vector, which may be null.
  if (n <= 0 || !p) return {};
  // Without a zero byte the whole field of n bytes is the text.
  const void* zero = std::memchr(p, 0, size_t(n));
  return std::string(reinterpret_cast<const char*>(p),
                     zero ? size_t(static_cast<const uint8_t*>(zero) - p) : size_t(n));
}

// Reads the version 2 extension area into params; fields that are zero or out of range keep the
// defaults TGAReadStream set just before.
void ReadExtensionArea(const uint8_t* e, TIOParamsVals& params) {
  params.TGA_AuthorName = FieldText(e + kAuthorAt, kTextField);
  params.TGA_JobName = FieldText(e + kJobAt, kTextField);
  const int month = GetLE16(e + kDateAt), day = GetLE16(e + kDateAt + 2), year = GetLE16(e + kDateAt + 4);
  const int hour = GetLE16(e + kDateAt + 6), minute = GetLE16(e + kDateAt + 8), second = GetLE16(e + kDateAt + 10);
  // Only a plausible date replaces the default of today; the time of day becomes the fraction of
  // the day number, e.g. 12:00:00 adds 0.5.
  if (month >= 1 && month <= 12 && day >= 1 && day <= 31 && year >= 1 && year <= 2499 && hour < 24 && minute < 60 &&
      second < 60)
    params.TGA_DateTime = double(DayNumber(year, month, day)) + (hour * 3600 + minute * 60 + second) / 86400.0;
  // The key colour's byte at kKeyAt is skipped; the next three are taken as red, green and blue,
  // the order in which the writer puts them.
  params.TGA_KeyColour = CreateRGB(e[kKeyAt + 1], e[kKeyAt + 2], e[kKeyAt + 3]);
  // Both numerator and denominator must be non-zero, which also keeps the division from being by
  // zero.
  if (GetLE16(e + kAspectAt) && GetLE16(e + kAspectAt + 2))
    params.TGA_PixelAspect = double(GetLE16(e + kAspectAt)) / GetLE16(e + kAspectAt + 2);
  if (GetLE16(e + kGammaAt) && GetLE16(e + kGammaAt + 2))
    params.TGA_GammaValue = double(GetLE16(e + kGammaAt)) / GetLE16(e + kGammaAt + 2);
}

// 5 bits of each channel, blue lowest, each filling its byte (31 is 255); the
// top bit is not colour.
TIEColorTriple Colour555(int v) {
  // IEExpandChannel widens each 5-bit value to 8 bits; the triple is built in the file's
  // blue-first order, the same layout the pixel rows use.
  return TIEColorTriple{IEExpandChannel(v & 31, 5), IEExpandChannel((v >> 5) & 31, 5),
                        IEExpandChannel((v >> 10) & 31, 5)};
}

// Pixel values of one row after another. Run-length data is one stream of
// packets: a packet may reach past the end of a row and goes on in the next one.
class PixelSource {
 public:
  // unitBytes is the size of one value: 1 to 4 bytes of a pixel at 8 bits and up, or one byte of
  // packed pixels at 1 and 4 bits.
  PixelSource(TIEBufferedReader& r, bool rle, int unitBytes) : r_(r), rle_(rle), unit_(unitBytes) {}
  // Fills n values; false when the data ends first (the rest is zero).
  bool Values(uint8_t* dst, int64_t n) {
    // n values of unit_ bytes each; for packed depths a value is one byte, so packets count bytes
    // there.
    const int64_t want = n * unit_;
    int64_t done = 0;
    if (!rle_) {
      done = r_.Read(dst, want);
    } else {
      while (done < want) {
        // A new packet header is read only when the previous packet is used up, so left_, repeat_
        // and value_ carry an unfinished packet into the next call, i.e. the next row.
        if (left_ == 0) {
          const int h = r_.Get();
          if (h < 0) break;
          // The low 7 bits hold the count minus one (1 to 128 values); the top bit marks a run
          // packet, which stores its single value once.
          left_ = (h & 0x7F) + 1;
          repeat_ = (h & 0x80) != 0;
          // A run whose value is cut off ends the data; left_ is cleared so no half-read packet is
          // replayed.
          if (repeat_ && r_.Read(value_, unit_) != unit_) {
            left_ = 0;
            break;
          }
        }
        // Takes as much of the packet as the row still needs; the rest of the packet stays in
        // left_.
        const int64_t k = std::min<int64_t>(left_, (want - done) / unit_);
        if (repeat_) {
          for (int64_t j = 0; j < k; ++j) std::memcpy(dst + done + j * unit_, value_, size_t(unit_));
        } else if (r_.Read(dst + done, k * unit_) != k * unit_) {
          left_ = 0;
          break;
        }
        done += k * unit_;
        left_ -= int(k);
      }
    }
    // On a short read the remaining bytes are zeroed, so the caller decodes a partial row with
    // black values.
    if (done == want) return true;
    std::memset(dst + done, 0, size_t(want - done));
    return false;
  }

 private:
  // Reader shared with TGAReadStream; PixelSource must be the only thing reading from it once the
  // pixels start.
  TIEBufferedReader& r_;
  bool rle_;
  int unit_;
  int left_ = 0;
  bool repeat_ = false;
  uint8_t value_[4] = {};
};

}  // namespace

// Reads one Targa image starting at the stream's current position; footer and extension offsets
// are taken relative to that position, and only bytes up to the stream's end are counted.
void TGAReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                   TIEMask* alphaMask, bool paramsOnly) {
  const int64_t start = stream.Position();
  const int64_t size = std::max<int64_t>(0, stream.Size() - start);
  // Every TGA_ field is reset first so nothing left over from an earlier image remains when the
  // file has no extension area.
  params.TGA_AuthorName.clear();
  params.TGA_JobName.clear();
  params.TGA_DateTime = IETodayDate();
  params.TGA_KeyColour = {};
  params.TGA_PixelAspect = 1.0;
  params.TGA_GammaValue = 2.2;
  params.TGA_Grey = false;

  // Version 2 files end with a footer that points to the extension area.
  if (size >= kHeaderSize + kFooterSize) {
    uint8_t f[kFooterSize];
    stream.Seek(start + size - kFooterSize);
    // The footer's first four bytes hold the extension area's offset, and the signature sits at
    // footer byte 8.
    if (stream.Read(f, kFooterSize) == kFooterSize && std::memcmp(f + 8, kSignature, sizeof kSignature) == 0) {
      const int64_t at = GetLE32(f);
      uint8_t e[kExtensionSize];
      // The extension area must lie after the header and end before the footer; otherwise it is
      // ignored without failing the read.
      if (at >= kHeaderSize && at + kExtensionSize <= size - kFooterSize) {
        stream.Seek(start + at);
        if (stream.Read(e, kExtensionSize) == kExtensionSize) ReadExtensionArea(e, params);
      }
    }
    // Back to the header whether or not a footer was found.
    stream.Seek(start);
  }

  uint8_t raw[kHeaderSize];
  if (stream.Read(raw, kHeaderSize) != kHeaderSize) {
    progress.Fail(TIEFailure::Truncated, "header");
    return;
  }
  const Header h(raw);
  // Types 32 and 33 get their own message rather than being reported as an invalid type.
  if (h.imageType == 32 || h.imageType == 33) {
    progress.Fail(TIEFailure::Unsupported, "Huffman-coded Targa (image type " + std::to_string(h.imageType) + ")");
    return;
  }
  if (!ValidImageType(h.imageType)) {
    progress.Fail(TIEFailure::BadHeader, "image type " + std::to_string(h.imageType));
    return;
  }
  if (!ValidDepth(h.depth)) {
    progress.Fail(TIEFailure::BadHeader, std::to_string(h.depth) + " bits per pixel");
    return;
  }
  if (h.mapType > 1) {
    progress.Fail(TIEFailure::BadHeader, "colour map type " + std::to_string(h.mapType));
    return;
  }
  if (h.mapType == 1 && !ValidMapEntrySize(h.mapEntrySize)) {
    progress.Fail(TIEFailure::BadHeader, std::to_string(h.mapEntrySize) + "-bit colour map entries");
    return;
  }
  if (h.width == 0 || h.height == 0) {
    progress.Fail(TIEFailure::BadHeader, "image size " + std::to_string(h.width) + "x" + std::to_string(h.height));
    return;
  }

  // All later reads go through this buffered reader, bounded by the stream's end; every return
  // from here on calls r.Sync() first.
  TIEBufferedReader r(stream, start + size, 8192);
  std::vector<uint8_t> id(size_t(h.idLength));
  if (r.Read(id.data(), h.idLength) != h.idLength) {
    r.Sync();
    progress.Fail(TIEFailure::Truncated, "image ID");
    return;
  }
  params.TGA_ImageID = FieldText(id.data(), h.idLength);

  // Pixel values index this table; entries the colour map does not set keep a
  // 3-3-2 colour cube.
  std::vector<TIEColorTriple> pal(std::max(256, h.mapFirst + (h.mapType == 1 ? h.mapLength : 0)));
  for (int i = 0; i < 256; ++i)
    pal[size_t(i)] =
        CreateRGB(uint8_t((i >> 5) * 32 + 28), uint8_t(((i >> 2) & 7) * 32 + 28), uint8_t((i & 3) * 64 + 60));
  std::vector<TIEColorTriple> map;
  if (h.mapType == 1) {
    const int eb = h.MapEntryBytes();
    std::vector<uint8_t> m(size_t(h.MapBytes()));
    if (r.Read(m.data(), int64_t(m.size())) != int64_t(m.size())) {
      r.Sync();
      progress.Fail(TIEFailure::Truncated, "colour map");
      return;
    }
    map.resize(size_t(h.mapLength));
    for (int i = 0; i < h.mapLength; ++i) {
      const uint8_t* p = m.data() + size_t(i) * size_t(eb);
      // 15- and 16-bit entries are 5-5-5 words; 24- and 32-bit entries use their first three
      // bytes, so any fourth (alpha) byte is dropped.
      map[size_t(i)] = eb == 2 ? Colour555(GetLE16(p)) : TIEColorTriple{p[0], p[1], p[2]};
      pal[size_t(h.mapFirst + i)] = map[size_t(i)];
    }
  }
  // Grey pictures, and 8-bit pictures without a colour map, are grey levels.
  const bool grey = h.Grey() || (h.depth == 8 && h.mapType == 0);
  const bool greyAlpha = h.Grey() && h.depth == 16;  // a grey level and an alpha byte
  const bool indexed16 = h.ColourMapped() && h.depth == 16;
  if (grey) {
    const int levels = h.depth == 4 ? 16 : 256;
    for (int i = 0; i < levels; ++i) {
      // With 16 levels the step is 17 (0, 17, ..., 255); with 256 each index is its own level.
      const uint8_t v = uint8_t(i * 255 / (levels - 1));
      pal[size_t(i)] = TIEColorTriple{v, v, v};
    }
    // TGA_Grey is reported only for 8-bit grey and 16-bit grey with alpha, not for 4-bit grey.
    params.TGA_Grey = h.depth == 8 || greyAlpha;
  }

  params.PixelWidth = h.width;
  params.PixelHeight = h.height;
  params.SetResolutionX(DefaultResolutionX);
  params.SetResolutionY(DefaultResolutionY);
  params.TGA_XOrigin = h.xOrigin;
  params.TGA_YOrigin = h.yOrigin;
  params.TGA_RLE = h.Rle();
  switch (h.depth) {
    case 1: params.BitsPerSample = 1, params.SamplesPerPixel = 1; break;
    case 4: params.BitsPerSample = 4, params.SamplesPerPixel = 1; break;
    case 8: params.BitsPerSample = 8, params.SamplesPerPixel = 1; break;
    case 16:
      // 16-bit grey-alpha and 16-bit indexed pictures are described as one 8-bit sample; other
      // 16-bit pictures as three 5-bit samples.
      if (greyAlpha || indexed16) params.BitsPerSample = 8, params.SamplesPerPixel = 1;
      else params.BitsPerSample = 5, params.SamplesPerPixel = 3;
      break;
    case 24: params.BitsPerSample = 8, params.SamplesPerPixel = 3; break;
    default: params.BitsPerSample = 8, params.SamplesPerPixel = 4; break;
  }
  // An empty vector passes a zero count when there is no colour map.
  params.SetFilePalette(map.data(), int(map.size()));
  if (paramsOnly) {
    r.Sync();
    return;
  }

  const int w = h.width, hh = h.height;
  // At 1 and 4 bits a row is read as whole bytes, e.g. a 10-pixel 1-bit row is 2 units.
  const int unitBytes = h.depth >= 8 ? h.depth / 8 : 1;
  const int64_t unitsPerRow = h.depth >= 8 ? w : (int64_t(w) * h.depth + 7) / 8;
  // Pixels one byte of data can give at most: a run packet of 1 + unitBytes bytes
  // gives 128 values.
  const int64_t pixelsPerValue = h.depth >= 8 ? 1 : 8 / h.depth;
  // Upper bound of pixels per remaining byte, handed with r.Remaining() to IECheckImageSize; e.g.
  // 8-bit RLE gives (128 + 1) / 2 = 64, 24-bit RLE (128 + 3) / 4 = 32, raw 4-bit gives 2.
  const int64_t perByte =
      h.Rle() ? (128 * pixelsPerValue + unitBytes) / (1 + unitBytes) : std::max<int64_t>(1, pixelsPerValue);
  if (!IECheckImageSize(w, hh, progress, r.Remaining(), perByte)) {
    r.Sync();
    return;
  }
  // 1-bit pictures keep one bit per pixel; all other depths become 24-bit rows.
  if (!bitmap.AllocatePixels(w, hh, h.depth == 1 ? ie1bw : ie24bgr)) {
    r.Sync();
    progress.Fail(TIEFailure::TooLarge, "cannot allocate the bitmap");
    return;
  }
  // Alpha is kept only when a mask was supplied, the pixels carry an alpha byte, and the
  // descriptor declares alpha bits; the mask starts fully opaque.
  const bool withAlpha = alphaMask && (h.depth == 32 || greyAlpha) && (h.descriptor & 8);
  if (withAlpha) {
    alphaMask->AllocateBits(w, hh, 8);
    alphaMask->Fill(255);
  }
  // Descriptor bit 0x20 means the first stored row is the top one; without it rows go in from the
  // bottom. Bit 0x10 mirrors each row.
  const bool topDown = (h.descriptor & 0x20) != 0;
  const bool rightToLeft = (h.descriptor & 0x10) != 0;
  progress.per1 = 100.0 / hh;

  PixelSource source(r, h.Rle(), unitBytes);
  std::vector<uint8_t> values(size_t(unitsPerRow * unitBytes));
  const size_t rowBytes = size_t(bitmap.RowBytes());
  std::vector<uint8_t> row(rowBytes);
  std::vector<uint8_t> alpha(static_cast<size_t>(w));
  bool complete = true;
  int i = 0;
  // A short row ends the loop after that row is stored, so i counts the rows written, including
  // the partly zeroed one.
  for (; i < hh && complete; ++i) {
    if (progress.Aborted()) break;
    complete = source.Values(values.data(), unitsPerRow);
    std::fill(row.begin(), row.end(), 0);
    const uint8_t* v = values.data();
    for (int x = 0; x < w; ++x) {
      const int to = rightToLeft ? w - 1 - x : x;
      if (h.depth == 1) {
        // Bits are read and placed most significant first; `to` applies the right-to-left
        // mirroring.
        if ((v[x >> 3] >> (7 - (x & 7))) & 1) row[size_t(to >> 3)] |= uint8_t(0x80 >> (to & 7));
        continue;
      }
      TIEColorTriple c;
      uint8_t a = 255;
      switch (h.depth) {
        // The high nibble is the even pixel, the low nibble the odd one.
        case 4: c = pal[size_t((x & 1) ? (v[x / 2] & 15) : (v[x / 2] >> 4))]; break;
        case 8: c = pal[v[x]]; break;
        case 16: {
          const int word = GetLE16(v + 2 * x);
          if (greyAlpha) {
            c = TIEColorTriple{v[2 * x], v[2 * x], v[2 * x]};
            a = v[2 * x + 1];
          } else if (indexed16) {
            // A 16-bit index beyond the table becomes black instead of reading out of range.
            c = size_t(word) < pal.size() ? pal[size_t(word)] : TIEColorTriple{};
          } else {
            c = Colour555(word);
          }
          break;
        }
        case 24: c = TIEColorTriple{v[3 * x], v[3 * x + 1], v[3 * x + 2]}; break;
        default:
          c = TIEColorTriple{v[4 * x], v[4 * x + 1], v[4 * x + 2]};
          a = v[4 * x + 3];
          break;
      }
      // The three triple bytes are copied straight into the blue-first 24-bit row.
      std::memcpy(row.data() + 3 * to, &c, 3);
      alpha[size_t(to)] = a;
    }
    const int y = topDown ? i : hh - 1 - i;
    std::memcpy(bitmap.RowPointer(y), row.data(), rowBytes);
    if (withAlpha) std::memcpy(alphaMask->ScanLine(y), alpha.data(), size_t(w));
    progress.Report(i + 1);
  }
  // Rows the data did not reach stay black.
  for (int k = i; k < hh; ++k) std::memset(bitmap.RowPointer(topDown ? k : hh - 1 - k), 0, rowBytes);
  r.Sync();
  // A truncated image still keeps the rows decoded so far; the failure only reports where the data
  // ended.
  if (!complete)
    progress.Fail(TIEFailure::Truncated, "pixel data ends in row " + std::to_string(i) + " of " + std::to_string(hh));
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// Codes one row of n values of `unit` bytes: runs of 2 to 128 equal values as a
// run packet, everything else in raw packets of up to 128 values.
void EncodeRow(const uint8_t* p, int n, int unit, std::vector<uint8_t>& out) {
  // Compares value a with value b, each `unit` bytes long.
  auto same = [&](int a, int b) { return std::memcmp(p + a * unit, p + b * unit, size_t(unit)) == 0; };
  int i = 0;
  while (i < n) {
    int run = 1;
    while (i + run < n && run < 128 && same(i, i + run)) ++run;
    if (run > 1) {
      out.push_back(uint8_t(0x80 | (run - 1)));
      out.insert(out.end(), p + i * unit, p + (i + 1) * unit);
      i += run;
      continue;
    }
    int j = i + 1;
    while (j < n && j - i < 128 && !(j + 1 < n && same(j, j + 1))) ++j;
    out.push_back(uint8_t(j - i - 1));
    out.insert(out.end(), p + i * unit, p + j * unit);
    i = j;
  }
}

// Copies at most 40 bytes so the field keeps its terminating zero; the buffer must already be
// zeroed.
void PutText(uint8_t* p, const std::string& s) { std::memcpy(p, s.data(), std::min<size_t>(s.size(), kTextField - 1)); }

// A ratio as a 16-bit numerator over 10000 (or over a smaller power of ten when
// the value would not fit); non-positive values are left unset.
void PutRatio(uint8_t* p, double v) {
  if (!(v > 0)) return;
  // Example: 2.2 becomes 22000 / 10000; 10 overflows at 10000 and becomes 10000 / 1000; a value
  // whose product stays below 1 is left unset.
  for (int den = 10000; den >= 1; den /= 10) {
    const double num = std::trunc(v * den);
    if (num <= 0xFFFF) {
      if (num < 1) return;
      PutClamped16(p, int64_t(num));
      PutClamped16(p + 2, den);
      return;
    }
  }
  // Values of 65536 and above saturate to 65535 / 1.
  PutClamped16(p, 0xFFFF);
  PutClamped16(p + 2, 1);
}

void PutDate(uint8_t* p, double v) {
  // Years 1 to 9999 only; anything else leaves the date unset.
  if (!(v >= -693593 && v < 2958466)) return;
  int64_t day = int64_t(std::floor(v));
  // Rounding can reach a full day (e.g. a fraction of 0.999999 gives 86400), which then moves to
  // the next day at 00:00:00.
  int64_t secs = std::llround((v - double(day)) * 86400);
  if (secs >= 86400) ++day, secs -= 86400;
  int64_t year;
  int month, mday;
  DateOfDay(day, year, month, mday);
  // Field order month, day, year, hour, minute, second matches what ReadExtensionArea reads back.
  const int64_t fields[6] = {month, mday, year, secs / 3600, secs / 60 % 60, secs % 60};
  for (int k = 0; k < 6; ++k) PutClamped16(p + 2 * k, fields[k]);
}

// Only an 8-bit mask of the bitmap's exact size counts; one pixel below 255 is enough for 32-bit
// output.
bool MaskHasTransparency(TIEMask* mask, int w, int h) {
  if (!mask || mask->IsEmpty() || mask->Width() != w || mask->Height() != h || mask->BitsPerPixel() != 8) return false;
  for (int y = 0; y < h; ++y) {
    const uint8_t* m = mask->ScanLine(y);
    for (int x = 0; x < w; ++x)
      if (m[x] != 255) return true;
  }
  return false;
}

// Weights of 21, 71 and 8 percent on red, green and blue; they add up to 100, so white stays 255.
uint8_t GreyLevel(const uint8_t* bgr) { return uint8_t((21 * bgr[2] + 71 * bgr[1] + 8 * bgr[0]) / 100); }

}  // namespace

// Writes header, image ID, optional 24-bit colour map, top-down pixel rows, extension area and
// footer, in that order; the footer's offset counts bytes from the first byte this call writes.
void TGAWriteStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                    TIEMask* alphaMask) {
  if (!bitmap.HasPixels()) {
    progress.Fail(TIEFailure::BadData, "no image to write");
    return;
  }
  const int w = bitmap.Width(), h = bitmap.Height();
  if (w > 0xFFFF || h > 0xFFFF) {
    progress.Fail(TIEFailure::TooLarge, "Targa sides end at 65535 pixels");
    return;
  }
  int depth = 24;
  // One sample of 1, 4 or 8 bits keeps that depth; everything else is 24 bits, or 32 when the mask
  // has any transparent pixel.
  if (params.SamplesPerPixel == 1 &&
      (params.BitsPerSample == 1 || params.BitsPerSample == 4 || params.BitsPerSample == 8))
    depth = params.BitsPerSample;
  else if (MaskHasTransparency(alphaMask, w, h)) depth = 32;
  // Run-length coding is turned off in params for 1-, 4- and 32-bit output, so the caller sees the
  // setting actually used.
  if (depth == 1 || depth == 4 || depth == 32) params.TGA_RLE = false;
  const bool rle = params.TGA_RLE;
  const bool grey = depth == 8 && params.TGA_Grey;
  const bool mapped = depth == 4 || (depth == 8 && !grey);

  TIEBitmap work;
  TIEBitmap* src = &bitmap;
  std::vector<TIEColorTriple> table(256);
  std::unique_ptr<TIEQuantizer> quant;
  // The two-colour bitmap is written as a 1-bit grey picture without a map; its colours are not
  // stored.
  if (depth == 1) {
    TIEColorTriple two[2];
    IEMakeTwoColourBitmap(bitmap, work, two);
    src = &work;
  } else {
    // All other depths read 3-byte blue-first pixels, so other pixel types are converted in a
    // copy.
    if (bitmap.PixelType() != ie24bgr) {
      work.CopyFrom(bitmap);
      work.SetPixelType(ie24bgr);
      src = &work;
    }
    if (mapped) {
      // The quantizer fills `table` with 16 or 256 colours; only the 8-bit palette is reported
      // back in params.
      quant = std::make_unique<TIEQuantizer>(*src, table.data(), 1 << depth);
      if (depth == 8) params.SetFilePalette(table.data(), 256);
    }
  }

  // 254 bytes of text plus the zero byte appended after it keep the ID length within its one-byte
  // field.
  const std::string id = params.TGA_ImageID.substr(0, 254);
  uint8_t hd[kHeaderSize] = {};
  hd[0] = uint8_t(id.size() + 1);
  if (mapped) {
    hd[1] = 1;
    // The map starts at entry 0 and holds 16 or 256 entries of 24 bits.
    PutClamped16(hd + 5, 1 << depth);
    hd[7] = 24;
  }
  // Type 1 for mapped, 3 for grey and 1-bit, 2 for true colour, plus 8 when run-length coded.
  hd[2] = uint8_t((mapped ? 1 : depth == 1 || grey ? 3 : 2) + (rle ? 8 : 0));
  PutClamped16(hd + 8, params.TGA_XOrigin);
  PutClamped16(hd + 10, params.TGA_YOrigin);
  PutClamped16(hd + 12, w);
  PutClamped16(hd + 14, h);
  hd[16] = uint8_t(depth);
  // Rows are written top to bottom, hence bit 0x20; 32-bit output also declares 8 alpha bits.
  hd[17] = uint8_t(0x20 | (depth == 32 ? 8 : 0));

  int64_t written = 0;
  // Counts every byte written so the footer can point at the extension area; a short write reports
  // the failure and the caller stops.
  auto put = [&](const void* data, size_t n) {
    if (stream.Write(data, int64_t(n)) == int64_t(n)) {
      written += int64_t(n);
      return true;
    }
    progress.Fail(TIEFailure::WriteFailed, "short write");
    return false;
  };
  std::vector<uint8_t> head(hd, hd + kHeaderSize);
  head.insert(head.end(), id.begin(), id.end());
  head.push_back(0);
  if (mapped) {
    for (int i = 0; i < (1 << depth); ++i)
      head.insert(head.end(), {table[size_t(i)].b, table[size_t(i)].g, table[size_t(i)].r});
  }
  if (!put(head.data(), head.size())) return;

  progress.per1 = 100.0 / h;
  const int unit = depth >= 8 ? depth / 8 : 1;
  // Packed rows are rounded up to whole bytes: 10 pixels take 2 bytes at 1 bit and 5 bytes at 4
  // bits.
  const size_t lineBytes = depth == 1   ? (size_t(w) + 7) / 8
                           : depth == 4 ? (size_t(w) + 1) / 2
                                        : size_t(w) * size_t(unit);
  const bool withAlpha = depth == 32;
  std::vector<uint8_t> line(lineBytes), coded;
  for (int y = 0; y < h; ++y) {
    if (progress.Aborted()) return;
    std::fill(line.begin(), line.end(), 0);
    const uint8_t* s = src->RowPointer(y);
    const uint8_t* m = withAlpha ? alphaMask->ScanLine(y) : nullptr;
    if (depth == 1) {
      std::memcpy(line.data(), s, lineBytes);
      // Bits beyond the width in the last byte are cleared, e.g. w = 10 keeps only the top 2 bits.
      if (w % 8) line[lineBytes - 1] &= uint8_t(0xFF << (8 - w % 8));
    } else {
      for (int x = 0; x < w; ++x) {
        const uint8_t* px = s + 3 * x;
        if (depth == 24 || depth == 32) {
          std::memcpy(line.data() + size_t(x) * size_t(unit), px, 3);
          if (withAlpha) line[size_t(4 * x + 3)] = m[x];
        } else if (grey) {
          line[size_t(x)] = GreyLevel(px);
        } else {
          // A negative index from the quantizer is written as 0.
          const int index = std::max(0, quant->RGBIndex(TIEColorTriple{px[0], px[1], px[2]}));
          if (depth == 8) line[size_t(x)] = uint8_t(index);
          else line[size_t(x / 2)] |= uint8_t((x & 1) ? (index & 15) : (index & 15) << 4);
        }
      }
    }
    if (rle) {
      coded.clear();
      // Only 8-, 16- and 24-bit rows get here, so `w` values of `unit` bytes cover the whole line.
      EncodeRow(line.data(), w, unit, coded);
      if (!put(coded.data(), coded.size())) return;
    } else if (!put(line.data(), line.size())) {
      return;
    }
    progress.Report(y + 1);
  }

  uint8_t ext[kExtensionSize] = {};
  // The extension area starts with its own size.
  PutClamped16(ext, kExtensionSize);
  PutText(ext + kAuthorAt, params.TGA_AuthorName);
  PutDate(ext + kDateAt, params.TGA_DateTime);
  PutText(ext + kJobAt, params.TGA_JobName);
  ext[kKeyAt + 1] = params.TGA_KeyColour.r;
  ext[kKeyAt + 2] = params.TGA_KeyColour.g;
  ext[kKeyAt + 3] = params.TGA_KeyColour.b;
  PutRatio(ext + kAspectAt, params.TGA_PixelAspect);
  PutRatio(ext + kGammaAt, params.TGA_GammaValue);
  // Readers that honour the attributes type show the alpha of 32-bit pictures
  // only when it says "alpha" (3).
  ext[kAttributesTypeAt] = withAlpha ? 3 : 0;
  uint8_t footer[kFooterSize] = {};
  // The extension area follows the pixels directly, so `written` is its offset; footer bytes 4 to
  // 7 stay zero.
  PutLE32(footer, uint32_t(written));
  std::memcpy(footer + 8, kSignature, sizeof kSignature);
  if (!put(ext, sizeof ext)) return;
  put(footer, sizeof footer);
}

// Checks header fields and that the stream holds at least the header, image ID and colour map from
// the current position.
bool TGAProbe(TIEStream& stream) {
  uint8_t raw[kHeaderSize];
  const int64_t start = stream.Position();
  if (stream.Read(raw, kHeaderSize) != kHeaderSize) return false;
  const Header h(raw);
  if (!ValidImageType(h.imageType) || !ValidDepth(h.depth) || h.mapType > 1) return false;
  // Stricter than the reader, so that other formats whose first bytes happen to
  // fit are not taken for Targa: a colour-mapped picture brings its map, and the
  // picture has a size.
  if (h.mapType == 1 && !ValidMapEntrySize(h.mapEntrySize)) return false;
  // A colour-mapped type without a map is accepted by the reader but rejected here.
  if (h.ColourMapped() && h.mapType == 0) return false;
  if (h.width == 0 || h.height == 0) return false;
  return stream.Size() - start >= kHeaderSize + h.idLength + h.MapBytes();
}

namespace {

// Colour-mapped pictures are written at 8 bits (the 1- and 4-bit kinds are
// ones other readers refuse), grey ones as grey levels, transparent ones at 32 bits.
void TGAFit(TIEBitmap&, const TIEPictureTraits& picture, const std::string&, TIOParamsVals& params,
            std::vector<std::string>&) {
  // Any alpha leads to 8 bits by 4 samples, which TGAWriteStream writes at 32 bits when the mask
  // is transparent.
  if (picture.HasAlpha()) {
    params.BitsPerSample = 8;
    params.SamplesPerPixel = 4;
    return;
  }
  IEFitPaletteDepth(picture, params, false, 8);
  // TGA_Grey is set only when one sample is chosen for a grey picture, making TGAWriteStream emit
  // 8-bit grey levels instead of a palette.
  params.TGA_Grey = params.SamplesPerPixel == 1 && picture.Grey;
}

void TGACodecRead(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                  TIEMask* mask) {
  // The codec passes paramsOnly before the mask; TGAReadStream takes them in the other order.
  TGAReadStream(stream, bitmap, params, progress, mask, paramsOnly);
}

void TGACodecWrite(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, TIEMask* mask) {
  TGAWriteStream(stream, bitmap, params, progress, mask);
}

}  // namespace

// Built once on first call and returned by reference for every later call.
const TIEFormatDescriptor& TGAFormat() {
  static const TIEFormatDescriptor d = [] {
    TIEFormatDescriptor f;
    f.Code = ioTGA;
    f.Title = "Targa Bitmap";
    // Suffixes are separated by semicolons.
    f.Suffixes = "TGA;TARGA;VDA;ICB;VST;PIX";
    f.MoreSuffixes = "WIN";
    f.OptionsPage = 256;
    f.Probe = &TGAProbe;
    // No signature: a weak test, tried after every format that has one. It
    // still runs before the JPEG test, which looks for its marker anywhere in
    // the first 100 bytes and could find one among Targa pixels.
    f.ProbeOrder = 60;
    f.Read = &IEGuardedRead<&TGACodecRead>;
    f.Write = &TGACodecWrite;
    f.Fit = &TGAFit;
    // Reading fills an alpha mask and writing takes one, matching the mask parameters of
    // TGAReadStream and TGAWriteStream.
    f.ReaderHasMask = true;
    f.WriterTakesMask = true;
    f.SaveNeeds24 = true;
    return f;
  }();
  return d;
}

}  // namespace tavrelo
