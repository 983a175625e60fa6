// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/pcx.h"

#include <algorithm>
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

// Pixels one byte of data can stand for at best (run-length coded, one bit a
// pixel), with room to spare.
constexpr int64_t kMaxPixelsPerByte = 512;

// The fixed header is 128 bytes; scan lines start right after it, which is why the reader seeks
// back to start + 128 after fetching the palette.
constexpr int kHeaderSize = 128;
// 256 palette entries of three bytes; the writer puts a marker byte 12 before them, and the reader
// takes only the last 768 bytes of the picture.
constexpr int kEndPaletteSize = 768;

// 16-bit header fields saturate.
void PutClamped16(uint8_t* p, int v) { PutLE16(p, uint32_t(std::clamp(v, 0, 0xFFFF))); }

// Turns the stored bytes into scan lines. Run-length data is one continuous
// stream: a run that reaches past the end of a line goes on in the next one.
class LineSource {
 public:
  // runLeft_ survives between calls, so one LineSource must serve every line of a picture, plane
  // by plane, in file order.
  LineSource(TIEBufferedReader& r, bool rle) : r_(r), rle_(rle) {}
  // Fills n bytes; false when the data ends first (the rest is zero).
  bool Line(uint8_t* dst, int n) {
    // Plain data is copied straight through; a short read zero-fills the rest of the line.
    if (!rle_) {
      const int64_t got = r_.Read(dst, n);
      if (got == n) return true;
      std::memset(dst + got, 0, size_t(n - got));
      return false;
    }
    int i = 0;
    while (i < n) {
      // A run left over from the previous line is spent first. Example: a run of 10 with 4 bytes
      // left in the line writes 4 and carries 6 to the next call.
      if (runLeft_ > 0) {
        const int k = std::min(runLeft_, n - i);
        std::memset(dst + i, runValue_, size_t(k));
        i += k;
        runLeft_ -= k;
        continue;
      }
      // Get returns a negative value when the reader's data is used up.
      const int b = r_.Get();
      if (b < 0) break;
      // A byte of 0xC0 or more is a count: its low 6 bits (0 to 63) repeat the next byte. Example:
      // 0xC5 0x22 gives five bytes of 0x22; 0xC0 gives none and reading goes on.
      if (b >= 0xC0) {
        const int v = r_.Get();
        if (v < 0) break;
        runLeft_ = b & 0x3F;
        runValue_ = uint8_t(v);
      } else {
        dst[i++] = uint8_t(b);
      }
    }
    // Reaching n counts as success even if part of a run is still pending for the next line.
    if (i == n) return true;
    std::memset(dst + i, 0, size_t(n - i));
    return false;
  }

 private:
  TIEBufferedReader& r_;
  bool rle_;
  // Bytes of the current run not yet written, carried from one line to the next.
  int runLeft_ = 0;
  uint8_t runValue_ = 0;
};

// Writes blue, green, red at three bytes per pixel, the layout of an ie24bgr row.
void PutPixel(uint8_t* row, int x, TIEColorTriple c) {
  row[3 * x] = c.b;
  row[3 * x + 1] = c.g;
  row[3 * x + 2] = c.r;
}

}  // namespace

void PCXReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                   int64_t streamSize, bool paramsOnly) {
  const int64_t start = stream.Position();
  const int64_t available = std::max<int64_t>(0, stream.Size() - start);
  // The picture's bytes: streamSize when positive and no larger than what is left in the stream,
  // otherwise everything left. Example: streamSize 0 with 1000 bytes left gives 1000.
  const int64_t size = streamSize > 0 ? std::min(streamSize, available) : available;
  uint8_t h[kHeaderSize];
  if (size < kHeaderSize || stream.Read(h, kHeaderSize) != kHeaderSize) {
    progress.Fail(TIEFailure::Truncated, "header");
    return;
  }
  // Byte 1 is the version, byte 2 the encoding (0 plain, 1 run-length) and byte 3 the bits per
  // pixel in each plane.
  const int version = h[1], encoding = h[2], bits = h[3];
  if (h[0] != 10) {
    progress.Fail(TIEFailure::BadHeader, "not a PCX header");
    return;
  }
  if (encoding > 1) {
    progress.Fail(TIEFailure::BadHeader, "encoding " + std::to_string(encoding));
    return;
  }
  if (bits == 0 || bits > 8) {
    progress.Fail(TIEFailure::BadHeader, std::to_string(bits) + " bits per pixel");
    return;
  }
  // The window corners are at offsets 4/6 (minimum) and 8/10 (maximum), inclusive. Example: 0 to
  // 639 gives 640. The 64-bit sum cannot wrap when the minimum exceeds the maximum.
  const int64_t width = int64_t(GetLE16(h + 8)) - GetLE16(h + 4) + 1;
  const int64_t height = int64_t(GetLE16(h + 10)) - GetLE16(h + 6) + 1;
  const int planes = h[65];
  const int bytesPerLine = GetLE16(h + 66);

  params.PCX_HeaderVersion = version;
  params.PCX_RLE = encoding == 1;
  params.PixelWidth = int(width);
  params.PixelHeight = int(height);
  // A zero in either resolution field replaces both with the defaults.
  if (GetLE16(h + 12) == 0 || GetLE16(h + 14) == 0) {
    params.SetResolutionX(DefaultResolutionX);
    params.SetResolutionY(DefaultResolutionY);
  } else {
    params.SetResolutionX(int(GetLE16(h + 12)));
    params.SetResolutionY(int(GetLE16(h + 14)));
  }
  // Example: 1 bit in 4 planes is reported as BitsPerSample 4, SamplesPerPixel 1, a 16-colour
  // index.
  const bool planar = bits == 1 && planes >= 2 && planes <= 4;  // 1 bit in 2..4 planes: an index
  params.BitsPerSample = planar ? planes : bits;
  params.SamplesPerPixel = planar ? 1 : planes;

  // Palettes, as blue, green, red.
  std::vector<TIEColorTriple> headerPal(16), pal(256);
  // The header holds 16 palette entries of three bytes from offset 16.
  for (int i = 0; i < 16; ++i) headerPal[size_t(i)] = CreateRGB(h[16 + 3 * i], h[17 + 3 * i], h[18 + 3 * i]);
  // A single plane deeper than 4 bits takes its palette from the end of the picture. The stream is
  // moved there and then back to the first scan line.
  if (planes == 1 && bits > 4) {
    if (size < kHeaderSize + kEndPaletteSize) {
      progress.Fail(TIEFailure::Truncated, "no room for the 256-colour palette");
      return;
    }
    uint8_t raw[kEndPaletteSize];
    stream.Seek(start + size - kEndPaletteSize);
    if (stream.Read(raw, kEndPaletteSize) != kEndPaletteSize) {
      progress.Fail(TIEFailure::Truncated, "palette");
      return;
    }
    stream.Seek(start + kHeaderSize);
    for (int i = 0; i < 256; ++i) pal[size_t(i)] = CreateRGB(raw[3 * i], raw[3 * i + 1], raw[3 * i + 2]);
    params.SetFilePalette(pal.data(), 256);
  } else if (planar || (planes == 1 && bits <= 4)) {
    // Entries in use: 2 for 1 bit, 4 for 2 planes, 16 for 4 bits or 4 planes.
    const int count = std::min(16, 1 << params.BitsPerSample);
    params.SetFilePalette(headerPal.data(), count);
    // pal receives the 16 header entries, so index lookups below work for packed 4-bit and planar
    // pictures alike.
    std::copy(headerPal.begin(), headerPal.end(), pal.begin());
  } else {
    params.SetFilePalette(nullptr, 0);
  }
  // A parameters-only read stops before the combination of bits and planes is checked, so
  // unsupported pictures still report their header.
  if (paramsOnly) return;

  const bool truecolour = bits == 8 && (planes == 3 || planes == 4);
  const bool packed = planes == 1 && (bits == 1 || bits == 4 || bits == 8);
  // Accepted: 1, 4 or 8 bits in one plane, 1 bit in 2 to 4 planes, and 8 bits in 3 or 4 planes.
  // For example, 2 bits in one plane fails here.
  if (!packed && !planar && !truecolour) {
    progress.Fail(TIEFailure::Unsupported, std::to_string(bits) + " bits in " + std::to_string(planes) + " planes");
    return;
  }
  // A run of two bytes gives at most 63 bytes of a row: 504 pixels at one bit.
  if (!IECheckImageSize(width, height, progress, size - kHeaderSize, kMaxPixelsPerByte)) return;
  const int w = int(width), hh = int(height);
  // A line must hold w pixels. Example: 100 pixels at 1 bit need 13 bytes, since 104 bits is at
  // least 100.
  if (int64_t(bytesPerLine) * 8 < int64_t(w) * bits) {
    progress.Fail(TIEFailure::BadHeader,
                  std::to_string(bytesPerLine) + " bytes per line for " + std::to_string(w) + " pixels");
    return;
  }
  // A run of 63 bytes costs two: the data must be able to fill every line.
  const int64_t dataBytes = size - kHeaderSize;
  const int64_t needed = int64_t(bytesPerLine) * planes * hh;
  // Plain data must cover the lines within 4096 bytes of slack; run-length data may expand 32
  // times. Example: 640 × 3 × 480 = 921600 needed bytes call for at least 921600 / 32 − 4096 =
  // 24704 coded bytes.
  if (needed > (dataBytes + 4096) * (encoding == 1 ? 32 : 1)) {
    progress.Fail(TIEFailure::Truncated,
                  std::to_string(needed) + " bytes of scan lines from " + std::to_string(dataBytes) + " bytes");
    return;
  }
  // Only single-plane 1-bit pictures stay 1 bit deep; every other kind is expanded to 24-bit BGR.
  if (!bitmap.AllocatePixels(w, hh, bits == 1 && planes == 1 ? ie1bw : ie24bgr)) {
    progress.Fail(TIEFailure::TooLarge, "cannot allocate the bitmap");
    return;
  }
  progress.per1 = 100.0 / hh;

  TIEBufferedReader r(stream, start + size);
  LineSource source(r, encoding == 1);
  // One buffer holds a line for every plane, with plane p at offset p × bytesPerLine.
  std::vector<uint8_t> lines(size_t(bytesPerLine) * size_t(planes));
  const size_t rowBytes = size_t(bitmap.RowBytes());
  std::vector<uint8_t> row(rowBytes);
  int y = 0;
  bool complete = true;
  // The first row short of data is still converted, its missing bytes zero, and stored before the
  // loop stops.
  for (; y < hh && complete; ++y) {
    if (progress.Aborted()) break;
    for (int p = 0; p < planes && complete; ++p)
      complete = source.Line(lines.data() + size_t(p) * size_t(bytesPerLine), bytesPerLine);
    // Cleared so bytes past the last pixel stay zero.
    std::fill(row.begin(), row.end(), 0);
    const uint8_t* l = lines.data();
    if (bits == 1 && planes == 1) {
      const int n = (w + 7) / 8;
      std::memcpy(row.data(), l, size_t(n));
      // Clears the bits past the last pixel. Example: w = 10 gives n = 2 and keeps the top 2 bits
      // of the second byte (mask 0xC0).
      if (w % 8) row[size_t(n - 1)] &= uint8_t(0xFF << (8 - w % 8));
    } else if (bits == 8 && planes == 1) {
      for (int x = 0; x < w; ++x) PutPixel(row.data(), x, pal[l[x]]);
    } else if (bits == 4) {
      // The high nibble comes first. Example: x = 3 reads the low nibble of byte 1.
      for (int x = 0; x < w; ++x) PutPixel(row.data(), x, pal[(x & 1) ? (l[x / 2] & 15) : (l[x / 2] >> 4)]);
    } else if (planar) {
      for (int x = 0; x < w; ++x) {
        int index = 0;
        for (int p = 0; p < planes; ++p)
          index |= ((l[size_t(p) * size_t(bytesPerLine) + size_t(x >> 3)] >> (7 - (x & 7))) & 1) << p;
        PutPixel(row.data(), x, pal[size_t(index)]);
      }
    } else {  // red, green and blue lines (a fourth, alpha, is passed over)
      const uint8_t* red = l;
      const uint8_t* green = l + bytesPerLine;
      const uint8_t* blue = l + 2 * bytesPerLine;
      for (int x = 0; x < w; ++x) PutPixel(row.data(), x, CreateRGB(red[x], green[x], blue[x]));
    }
    std::memcpy(bitmap.RowPointer(y), row.data(), rowBytes);
    progress.Report(y + 1);
  }
  // y is the number of rows stored, including any short row, so the rows that were never read are
  // zeroed.
  for (int k = y; k < hh; ++k) std::memset(bitmap.RowPointer(k), 0, rowBytes);
  r.Sync();
  // The failure is reported after the partial picture is in the bitmap.
  if (!complete)
    progress.Fail(TIEFailure::Truncated, "scan lines end in row " + std::to_string(y) + " of " + std::to_string(hh));
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// Codes one line: runs of 2 to 63 equal bytes and single bytes of 0xC0 and more
// become a count byte and the value; other bytes stand for themselves.
void EncodeLine(const uint8_t* p, int n, std::vector<uint8_t>& out) {
  // Example: 05 05 05 C8 07 becomes C3 05, C1 C8, 07.
  int i = 0;
  while (i < n) {
    int run = 1;
    while (i + run < n && run < 63 && p[i + run] == p[i]) ++run;
    // A lone byte of 0xC0 or more gets a count of 1, or the reader would take it for a count.
    if (run > 1 || p[i] >= 0xC0) {
      out.push_back(uint8_t(0xC0 | run));
      out.push_back(p[i]);
    } else {
      out.push_back(p[i]);
    }
    i += run;
  }
}

}  // namespace

void PCXWriteStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
  if (!bitmap.HasPixels()) {
    progress.Fail(TIEFailure::BadData, "no image to write");
    return;
  }
  const int w = bitmap.Width(), h = bitmap.Height();
  // The header stores side − 1 in 16 bits, so 65536 is the largest side.
  if (w > 0x10000 || h > 0x10000) {
    progress.Fail(TIEFailure::TooLarge, "PCX sides end at 65536 pixels");
    return;
  }
  const int b0 = params.BitsPerSample * params.SamplesPerPixel;
  // Only products of 1, 4 and 8 are kept; anything else, such as 3 × 8 or 2, is written as 24-bit.
  const int b = (b0 == 1 || b0 == 4 || b0 == 8) ? b0 : 24;

  TIEBitmap work;
  TIEBitmap* src = &bitmap;
  std::vector<TIEColorTriple> table(256);
  std::unique_ptr<TIEQuantizer> quant;
  if (b == 1) {
    TIEColorTriple two[2];
    IEMakeTwoColourBitmap(bitmap, work, two);
    src = &work;
    // The two colours reported for the 1-bit copy become palette entries 0 and 1.
    table[0] = two[0];
    table[1] = two[1];
  } else {
    // The source is converted to 24-bit BGR so that every row below is read at three bytes per
    // pixel.
    if (bitmap.PixelType() != ie24bgr) {
      work.CopyFrom(bitmap);
      work.SetPixelType(ie24bgr);
      src = &work;
    }
    if (b != 24) quant = std::make_unique<TIEQuantizer>(*src, table.data(), 1 << b);
  }

  const int planes = b == 24 ? 3 : 1;
  // The line length is rounded up to even. Example: 13 pixels at 4 bits give 7 bytes, padded to 8.
  int bytesPerLine = b == 1 ? (w + 7) / 8 : b == 4 ? (w + 1) / 2 : w;
  bytesPerLine += bytesPerLine & 1;
  const bool rle = params.PCX_RLE;

  uint8_t hd[kHeaderSize] = {};
  hd[0] = 10;
  hd[1] = uint8_t(params.PCX_HeaderVersion);
  hd[2] = rle ? 1 : 0;
  // 24-bit output is 8 bits in each of three planes.
  hd[3] = b == 1 ? 1 : b == 4 ? 4 : 8;
  // The window minimum stays zero, so the reader gets back w from Xmax − 0 + 1.
  PutClamped16(hd + 8, w - 1);
  PutClamped16(hd + 10, h - 1);
  PutClamped16(hd + 12, params.ResolutionX());
  PutClamped16(hd + 14, params.ResolutionY());
  if (b == 1 || b == 4) {
    for (int i = 0; i < (1 << b); ++i) {
      hd[16 + 3 * i] = table[size_t(i)].r;
      hd[17 + 3 * i] = table[size_t(i)].g;
      hd[18 + 3 * i] = table[size_t(i)].b;
    }
  }
  hd[65] = uint8_t(planes);
  PutClamped16(hd + 66, bytesPerLine);
  // Offset 68 is written as 1 for palette pictures and 0 for 24-bit.
  PutClamped16(hd + 68, b == 24 ? 0 : 1);

  // A short write records the failure; each caller returns as soon as put gives false.
  auto put = [&](const void* data, size_t n) {
    if (stream.Write(data, int64_t(n)) == int64_t(n)) return true;
    progress.Fail(TIEFailure::WriteFailed, "short write");
    return false;
  };
  if (!put(hd, sizeof hd)) return;

  progress.per1 = 100.0 / h;
  std::vector<uint8_t> line(size_t(bytesPerLine) * size_t(planes));
  std::vector<uint8_t> coded;
  for (int y = 0; y < h; ++y) {
    if (progress.Aborted()) return;
    // Zeroed so padding bytes are clean and the 4-bit ORs start from nothing.
    std::fill(line.begin(), line.end(), 0);
    const uint8_t* s = src->RowPointer(y);
    if (b == 1) {
      std::memcpy(line.data(), s, size_t((w + 7) / 8));
    } else if (b == 24) {
      for (int x = 0; x < w; ++x) {
        // The BGR source is split into red, green and blue planes, in that order.
        line[size_t(x)] = s[3 * x + 2];
        line[size_t(bytesPerLine + x)] = s[3 * x + 1];
        line[size_t(2 * bytesPerLine + x)] = s[3 * x];
      }
    } else {
      for (int x = 0; x < w; ++x) {
        // A negative index from the quantizer becomes 0; at 4 bits an even x fills the high
        // nibble.
        const int index = std::max(0, quant->RGBIndex(TIEColorTriple{s[3 * x], s[3 * x + 1], s[3 * x + 2]}));
        if (b == 8) line[size_t(x)] = uint8_t(index);
        else line[size_t(x / 2)] |= uint8_t((x & 1) ? (index & 15) : (index & 15) << 4);
      }
    }
    if (rle) {
      coded.clear();
      // Each plane's line is coded separately and the whole row is written in one call.
      for (int p = 0; p < planes; ++p) EncodeLine(line.data() + size_t(p) * size_t(bytesPerLine), bytesPerLine, coded);
      if (!put(coded.data(), coded.size())) return;
    } else if (!put(line.data(), line.size())) {
      return;
    }
    progress.Report(y + 1);
  }
  if (b == 8) {
    // Only byte 0 is 12; the rest start at zero. The palette follows the last scan line, where the
    // reader looks for it.
    uint8_t pal[1 + kEndPaletteSize] = {12};
    for (int i = 0; i < 256; ++i) {
      pal[1 + 3 * i] = table[size_t(i)].r;
      pal[2 + 3 * i] = table[size_t(i)].g;
      pal[3 + 3 * i] = table[size_t(i)].b;
    }
    put(pal, sizeof pal);
  }
}

bool PCXProbe(TIEStream& stream) {
  uint8_t h[kHeaderSize + 1];
  const int64_t n = stream.Read(h, sizeof h);
  // The older stream header: "PCX" and a zero byte, with data behind it.
  if (n > 4 && h[0] == 'P' && h[1] == 'C' && h[2] == 'X' && h[3] == 0) return true;
  // Manufacturer 10 and a version up to 5. Encodings 2 to 11 never occur in a
  // PCX header; they are what a Targa file with a 10-byte image ID carries there.
  return n > kHeaderSize && h[0] == 10 && h[1] <= 5 && !(h[2] >= 2 && h[2] <= 11) && h[3] != 0;
}

namespace {

// Passing 0 as the size makes the picture run to the end of the stream; the mask is not used.
void PCXCodecRead(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                  TIEMask*) {
  PCXReadStream(stream, bitmap, params, progress, 0, paramsOnly);
}

void PCXCodecWrite(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, TIEMask*) {
  PCXWriteStream(stream, bitmap, params, progress);
}

}  // namespace

namespace {

// 1-bit, 8-bit palette or three planes of colour: the 4-bit single-plane kind
// is one other readers refuse, so narrow palettes go to 8 bits. No transparency.
void PCXFit(TIEBitmap&, const TIEPictureTraits& picture, const std::string&, TIOParamsVals& params,
            std::vector<std::string>& losses) {
  IEFitPaletteDepth(picture, params, true);
  // Depths 2 to 7 in one sample become 8, so a single plane is written at either 1 or 8 bits.
  if (params.SamplesPerPixel == 1 && params.BitsPerSample > 1 && params.BitsPerSample < 8) params.BitsPerSample = 8;
  // Pixels that were transparent show now: a palette made for the others
  // would not hold their colours.
  if (picture.HasAlpha() && params.SamplesPerPixel == 1) params.BitsPerSample = 8, params.SamplesPerPixel = 3;
  IEFitNoAlpha(picture, losses);
}

}  // namespace

const TIEFormatDescriptor& PCXFormat() {
  // Built once, on the first call; every call returns the same descriptor.
  static const TIEFormatDescriptor d = [] {
    TIEFormatDescriptor f;
    f.Code = ioPCX;
    f.Title = "PaintBrush";
    f.Suffixes = "PCX";
    f.OptionsPage = 64;
    f.Probe = &PCXProbe;
    f.ProbeOrder = 20;
    f.Read = &IEGuardedRead<&PCXCodecRead>;
    f.Write = &PCXCodecWrite;
    f.Fit = &PCXFit;
    f.SaveNeeds24 = true;
    f.StreamHeaderTag = "PCX2";
    return f;
  }();
  return d;
}

}  // namespace tavrelo
