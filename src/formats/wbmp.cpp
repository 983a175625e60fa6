// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/wbmp.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "formats/buffered_reader.h"
#include "formats/write_fit.h"
#include "image/limits.h"
#include "image/settings.h"

namespace tavrelo {

namespace {

// A multi-byte integer: 7 bits a byte, most significant first, the top bit set
// on every byte but the last. Four bytes at most (28 bits); returns -1 when the
// data ends, -2 when the number goes on longer.
int64_t ReadNumber(TIEBufferedReader& r) {
  int64_t v = 0;
  for (int n = 0; n < 4; ++n) {
    const int b = r.Get();
    if (b < 0) return -1;
    // Each byte adds seven bits below those read so far: the bytes 0x81 0x00 give (1 << 7) | 0 =
    // 128, and 0x05 alone gives 5.
    v = (v << 7) | (b & 0x7F);
    if (!(b & 0x80)) return v;
  }
  return -2;
}

// Splits v into 7-bit groups, least significant first, then writes them back most significant
// first with the top bit set on all but the last. For example, 300 gives groups 0x2C and 0x02,
// written as 0x82 0x2C. Zero still writes one 0 byte because the loop runs once. Five groups hold
// 35 bits, enough for any positive int.
void PutNumber(std::vector<uint8_t>& out, int v) {
  uint8_t groups[5];
  int n = 0;
  do {
    groups[n++] = uint8_t(v & 0x7F);
    v >>= 7;
  } while (v > 0);
  while (n > 1) out.push_back(uint8_t(0x80 | groups[--n]));
  out.push_back(groups[0]);
}

}  // namespace

void WBMPReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                    bool paramsOnly) {
  TIEBufferedReader r(stream);
  int64_t fields[4];
  const char* names[4] = {"type", "fixed header", "width", "height"};
  // The type and the fixed header must both be zero. Width and height may be any value that fits
  // in four bytes.
  for (int i = 0; i < 4; ++i) {
    // The fixed header is one byte; its top bit would announce extension headers.
    fields[i] = i == 1 ? r.Get() : ReadNumber(r);
    // The data ended before the header did. For the fixed header this is the value Get returned;
    // for the other fields it comes from ReadNumber.
    if (fields[i] == -1) {
      r.Sync();
      progress.Fail(TIEFailure::Truncated, "header");
      return;
    }
    if (fields[i] == -2 || (i < 2 && fields[i] != 0)) {
      r.Sync();
      progress.Fail(TIEFailure::BadHeader, std::string(names[i]) + " " + std::to_string(fields[i]));
      return;
    }
  }
  const int64_t width = fields[2], height = fields[3];
  params.BitsPerSample = 1;
  params.SamplesPerPixel = 1;
  params.PixelWidth = int(width);
  params.PixelHeight = int(height);
  params.SetResolutionX(DefaultResolutionX);
  params.SetResolutionY(DefaultResolutionY);
  params.SetFilePalette(nullptr, 0);
  if (paramsOnly) {
    r.Sync();
    return;
  }
  if (!IECheckImageSize(width, height, progress, r.Remaining(), 8)) {
    r.Sync();
    return;
  }
  const int w = int(width), h = int(height);
  if (!bitmap.AllocatePixels(w, h, ie1bw)) {
    r.Sync();
    progress.Fail(TIEFailure::TooLarge, "cannot allocate the bitmap");
    return;
  }
  const size_t rowBytes = size_t(bitmap.RowBytes());
  // Rows are stored whole bytes wide: a width of 10 takes 2 bytes.
  const int64_t stored = (int64_t(w) + 7) / 8;
  std::vector<uint8_t> row(rowBytes);
  bool complete = true;
  int y = 0;
  // The loop stops after the first row that reads short. That row keeps the bytes it did get, and
  // the rest of it stays zero from the fill.
  for (; y < h && complete; ++y) {
    if (progress.Aborted()) break;
    std::fill(row.begin(), row.end(), 0);
    complete = r.Read(row.data(), stored) == stored;
    // Clears the padding bits after the last pixel. With w = 10, w % 8 = 2 and the mask 0xFF << 6
    // = 0xC0 keeps only the two leftmost bits.
    if (w % 8) row[size_t(stored - 1)] &= uint8_t(0xFF << (8 - w % 8));
    std::memcpy(bitmap.RowPointer(y), row.data(), rowBytes);
    progress.ReportPercent(int(int64_t(y + 1) * 100 / h));
  }
  // Rows never reached, after an abort or a truncation, are cleared so the bitmap holds no
  // leftover pixels.
  for (int k = y; k < h; ++k) std::memset(bitmap.RowPointer(k), 0, rowBytes);
  r.Sync();
  if (!complete)
    progress.Fail(TIEFailure::Truncated, "pixel data ends in row " + std::to_string(y) + " of " + std::to_string(h));
}

void WBMPWriteStream(TIEStream& stream, TIEBitmap& bitmap, TProgressRec& progress) {
  if (!bitmap.HasPixels()) {
    progress.Fail(TIEFailure::BadData, "no image to write");
    return;
  }
  // The caller's bitmap stays as it is: conversion and cut work on a copy.
  TIEBitmap mono;
  TIEBitmap* src = &bitmap;
  if (bitmap.PixelType() != ie1bw) {
    mono.CopyFrom(bitmap);
    mono.SetPixelType(ie1bw);
    src = &mono;
  }
  // The sizes are multi-byte numbers: the whole picture is written.
  const int w = src->Width(), h = src->Height();
  // The type and the fixed header, both zero, as the reader requires.
  std::vector<uint8_t> out = {0, 0};
  PutNumber(out, w);
  PutNumber(out, h);
  const size_t stored = (size_t(w) + 7) / 8;
  auto put = [&]() {
    if (stream.Write(out.data(), int64_t(out.size())) == int64_t(out.size())) return true;
    progress.Fail(TIEFailure::WriteFailed, "short write");
    return false;
  };
  if (!put()) return;
  for (int y = 0; y < h; ++y) {
    if (progress.Aborted()) return;
    const uint8_t* s = src->RowPointer(y);
    out.assign(s, s + stored);
    // Padding bits after the last pixel go out as zero, the same mask the reader applies.
    if (w % 8) out[stored - 1] &= uint8_t(0xFF << (8 - w % 8));
    if (!put()) return;
    progress.ReportPercent(int(int64_t(y + 1) * 100 / h));
  }
}

namespace {

// Adapts the reader to the descriptor's signature; the mask argument is ignored.
void WBMPCodecRead(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                   TIEMask*) {
  WBMPReadStream(stream, bitmap, params, progress, paramsOnly);
}

void WBMPCodecWrite(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals&, TProgressRec& progress, TIEMask*) {
  WBMPWriteStream(stream, bitmap, progress);
}

}  // namespace

namespace {

// Records what saving loses: colour or grey for any picture that is not black and white, and alpha
// through IEFitNoAlpha.
void WBMPFit(TIEBitmap&, const TIEPictureTraits& picture, const std::string&, TIOParamsVals&,
             std::vector<std::string>& losses) {
  if (!picture.BlackWhite) IEAddLoss(losses, kLossToBlackWhite);
  IEFitNoAlpha(picture, losses);
}

}  // namespace

const TIEFormatDescriptor& WBMPFormat() {
  // Built once on first call and returned by reference on every later call.
  static const TIEFormatDescriptor d = [] {
    TIEFormatDescriptor f;
    f.Code = ioWBMP;
    f.Title = "Wireless Bitmap";
    f.Suffixes = "WBMP";
    f.OptionsPage = 0;
    // Two zero bytes and two sizes: too little to tell it by content.
    f.Probe = nullptr;
    f.Read = &IEGuardedRead<&WBMPCodecRead>;
    f.Write = &WBMPCodecWrite;
    f.Fit = &WBMPFit;
    f.SaveNeeds24 = true;
    return f;
  }();
  return d;
}

}  // namespace tavrelo
