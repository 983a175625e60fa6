// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/metafile.h"

#include <QImage>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "formats/metafile_layout.h"
#include "formats/metafile_player.h"
#include "formats/metafile_records.h"
#include "image/byte_order.h"
#include "image/limits.h"
#include "image/settings.h"

namespace tavrelo {

using metafile::kEmfSignature;
using metafile::kPlaceableKey;
using metafile::Layout;
using metafile::MakeLayout;

bool IETextDrawingAvailable() { return metafile::Player::MetafileTextAvailable(); }

// MakeLayout does all the header parsing and reports the reason through progress. Placeable is
// reported only for WMF, so an EMF never shows it, whatever lay.wmf holds.
bool MetafileReadInfo(const std::vector<uint8_t>& data, TIEMetafileInfo& info, TProgressRec& progress) {
  Layout lay;
  if (!MakeLayout(data, lay, progress)) return false;
  info.Enhanced = lay.enhanced;
  info.Placeable = !lay.enhanced && lay.wmf.placeable;
  info.NaturalWidth = lay.naturalW;
  info.NaturalHeight = lay.naturalH;
  return true;
}

// The read runs from the current position to the end, so the size is Size() minus Position(). A
// stream already at its end fails as truncated with "empty file".
bool MetafileReadBytes(TIEStream& stream, std::vector<uint8_t>& data, TProgressRec& progress) {
  const int64_t left = stream.Size() - stream.Position();
  if (left <= 0) {
    progress.Fail(TIEFailure::Truncated, "empty file");
    return false;
  }
  // The limit is checked before the resize, so an oversized stream never allocates its length.
  if (left > kMetafileMaxBytes) {
    progress.Fail(TIEFailure::TooLarge, std::to_string(left) + " bytes");
    return false;
  }
  data.resize(size_t(left));
  // A short read fails as truncated. By then data already has the full length, with only part of
  // it filled.
  if (stream.Read(data.data(), left) != left) {
    progress.Fail(TIEFailure::Truncated);
    return false;
  }
  return true;
}

void DrawMetafile(const std::vector<uint8_t>& data, int width, int height, TColor background, TIEBitmap& bitmap,
                  TIEMask* alpha, TIOParamsVals& params, TProgressRec& progress) {
  Layout lay;
  if (!MakeLayout(data, lay, progress)) return;
  // Any width or height of zero or less means "not given", so 0 behaves exactly like -1.
  if (width <= 0) width = -1;
  if (height <= 0) height = -1;
  double w = width, h = height;
  if (width < 0 && height < 0) {
    w = lay.naturalW;
    h = lay.naturalH;
  } else if (width < 0) {
    // One side given: the other keeps the natural proportions. For example, natural 200 x 100
    // asked at height 50 gives w = 50 * 200 / 100 = 100.
    w = h * lay.naturalW / lay.naturalH;
  } else if (height < 0) {
    h = w * lay.naturalH / lay.naturalW;
  }
  // The longer side is scaled down to the limit and the other side keeps the ratio. For example,
  // 32,000 x 8,000 with a limit of 16,000 becomes 16,000 x 4,000.
  const double longer = std::max(w, h);
  // The max with 1 keeps the divisor positive even when the limit is set to zero or below.
  const double maxSide = double(std::max<int64_t>(1, IEImageLimits().MaxDrawnSide));
  if (longer > maxSide) {
    w = w * maxSide / longer;
    h = h * maxSide / longer;
  }
  // Sides are rounded and kept at least 1 pixel, so a proportional side of 0.3 still gives a
  // 1-pixel image.
  const int iw = std::max(1, int(std::lround(w))), ih = std::max(1, int(std::lround(h)));
  if (!IECheckImageSize(iw, ih, progress)) return;

  // The format fields are set before any drawing, so they hold even when the drawing later fails
  // or runs out of budget.
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 3;
  params.PixelWidth = iw;
  params.PixelHeight = ih;
  params.SetResolutionX(DefaultResolutionX);
  params.SetResolutionY(DefaultResolutionY);
  params.SetFilePalette(nullptr, 0);

  const TIEColorTriple bg = ColorToTriple(background);
  bool withinBudget = true;
  {
    // The block scope frees this QImage before the key image below is made, so the two full-size
    // images never exist at once.
    QImage img(iw, ih, QImage::Format_RGB32);
    if (img.isNull()) {
      progress.Fail(TIEFailure::TooLarge, std::to_string(iw) + "x" + std::to_string(ih) + " pixels");
      return;
    }
    img.fill(qRgb(bg.r, bg.g, bg.b));
    // PlayInto returns false once the work budget is spent. What was painted up to then is still
    // copied into the bitmap.
    withinBudget = PlayInto(data, lay, img, progress);
    // The bitmap is allocated only after drawing. A failure here leaves the caller's bitmap as it
    // was.
    if (!bitmap.AllocatePixels(iw, ih, ie24bgr)) {
      progress.Fail(TIEFailure::TooLarge, std::to_string(iw) + "x" + std::to_string(ih) + " pixels");
      return;
    }
    // Format_RGB32 pixels are unpacked into the blue, green, red byte order of ie24bgr.
    for (int y = 0; y < ih; ++y) {
      const QRgb* s = reinterpret_cast<const QRgb*>(img.constScanLine(y));
      uint8_t* o = bitmap.RowPointer(y);
      for (int x = 0; x < iw; ++x) {
        o[3 * x] = uint8_t(qBlue(s[x]));
        o[3 * x + 1] = uint8_t(qGreen(s[x]));
        o[3 * x + 2] = uint8_t(qRed(s[x]));
      }
    }
  }
  // The second drawing would only run out of budget again.
  if (!alpha || !withinBudget) return;
  // Second drawing on the key colour: where it stays, nothing was drawn.
  QImage key(iw, ih, QImage::Format_RGB32);
  // If the key image cannot be made, the mask is left unset and no failure is reported; the colour
  // bitmap stays valid.
  if (key.isNull()) return;
  const QRgb kKey = qRgb(3, 2, 1);
  key.fill(kKey);
  // The second pass gets its own progress record with a local abort flag. Its failures and aborts
  // therefore never reach the caller's progress, which the first pass already used.
  std::atomic<bool> quietAbort = false;
  TProgressRec quiet;
  quiet.Aborting = &quietAbort;
  PlayInto(data, lay, key, quiet);
  alpha->AllocateBits(iw, ih, 8);
  for (int y = 0; y < ih; ++y) {
    const QRgb* s = reinterpret_cast<const QRgb*>(key.constScanLine(y));
    uint8_t* o = alpha->ScanLine(y);
    // Only the colour bits are compared. A record that paints exactly the key colour also reads as
    // transparent (0).
    for (int x = 0; x < iw; ++x) o[x] = (s[x] & 0xFFFFFF) == (kKey & 0xFFFFFF) ? 0 : 255;
  }
}

// Reads up to 40 bytes from the current position. A placeable key at offset 0 needs the 22-byte
// placeable header. Otherwise an 18-byte plain header must show type 1 or 2, a header length of 9
// words (18 bytes) and version 0x0100 or 0x0300.
bool WMFProbe(TIEStream& stream) {
  uint8_t h[40] = {};
  const int64_t got = stream.Read(h, sizeof h);
  if (got >= 22 && GetLE32(h) == kPlaceableKey) return true;
  if (got < 18) return false;
  const uint16_t type = GetLE16(h), words = GetLE16(h + 2), version = GetLE16(h + 4);
  return (type == 1 || type == 2) && words == 9 && (version == 0x0100 || version == 0x0300);
}

// All 44 bytes must be present. The record type at 0 must be the EMF header record and the
// signature must sit at 40. The header size at 4 must be at least 88, the same minimum
// ParseEmfHeader requires.
bool EMFProbe(TIEStream& stream) {
  uint8_t h[44] = {};
  if (stream.Read(h, sizeof h) != int64_t(sizeof h)) return false;
  return GetLE32(h) == EmrHeader && GetLE32(h + 40) == kEmfSignature && GetLE32(h + 4) >= 88;
}

namespace {

// The whole file is read even for paramsOnly, because MetafileReadInfo works on the bytes. That
// path sets only size and sample fields, not resolution or palette. A full read draws at natural
// size on white, with the mask as alpha.
void MetafileCodecRead(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                       bool paramsOnly, TIEMask* mask) {
  std::vector<uint8_t> data;
  if (!MetafileReadBytes(stream, data, progress)) return;
  if (paramsOnly) {
    TIEMetafileInfo info;
    if (!MetafileReadInfo(data, info, progress)) return;
    params.BitsPerSample = 8;
    params.SamplesPerPixel = 3;
    params.PixelWidth = info.NaturalWidth;
    params.PixelHeight = info.NaturalHeight;
    return;
  }
  DrawMetafile(data, -1, -1, 0xFFFFFF, bitmap, mask, params, progress);
}

// WMF and EMF share every setting except code, title, suffix and probe.
TIEFormatDescriptor MetafileDescriptor(int code, const char* title, const char* suffix, TCodecProbeFn probe) {
  TIEFormatDescriptor f;
  f.Code = code;
  f.Title = title;
  f.Suffixes = suffix;
  f.Probe = probe;
  f.ProbeOrder = 55;
  f.Read = &IEGuardedRead<&MetafileCodecRead>;
  f.ReaderHasMask = true;
  f.DrawnAtSize = true;
  f.ReadOnMainThread = true;
  return f;
}

}  // namespace

// The descriptor is built once, on the first call, and the same reference is returned afterwards.
const TIEFormatDescriptor& WMFFormat() {
  static const TIEFormatDescriptor d = MetafileDescriptor(ioWMF, "Windows Metafile", "WMF", &WMFProbe);
  return d;
}

const TIEFormatDescriptor& EMFFormat() {
  static const TIEFormatDescriptor d = MetafileDescriptor(ioEMF, "Enhanced Windows Metafile", "EMF", &EMFProbe);
  return d;
}

}  // namespace tavrelo
