// SPDX-License-Identifier: GPL-3.0-or-later
// Our platform bitmap and the TIEBitmap operations that wrap, fill or export one.
#include "image/platform_bitmap.h"

#include <algorithm>
#include <cstring>

#include "image/bitmap.h"
#include "image/byte_order.h"

namespace tavrelo {

void TIEPlatformBitmap::SetFormat(int bitCount) {
  // The same format with pixels already allocated keeps them; any change reallocates zero-filled
  // bits sized by the new row length.
  if (bitCount == BitCount && !Bits.empty()) return;
  BitCount = bitCount;
  Bits.assign(size_t(RowBytes()) * size_t(std::max(Height, 0)), 0);
  if (bitCount == 1) {
    // One-bit bitmaps get a black and white palette, 8-bit ones a 256-entry all-black table for
    // the caller to fill.
    Palette = {TIEColorTriple{0, 0, 0}, TIEColorTriple{255, 255, 255}};
    Monochrome = true;
  } else if (bitCount == 8) {
    Palette.assign(256, TIEColorTriple{});
    Monochrome = false;
  } else {
    Palette.clear();
    Monochrome = false;
  }
}

void TIEPlatformBitmap::SetSize(int w, int h) {
  w = std::max(w, 0);
  h = std::max(h, 0);
  if (w == Width && h == Height && Bits.size() == size_t(RowBytes()) * size_t(h)) return;
  const int oldRb = RowBytes();
  const int oldH = Height;
  std::vector<uint8_t> old = std::move(Bits);
  Width = w;
  Height = h;
  const int rb = RowBytes();
  Bits.assign(size_t(rb) * size_t(h), 0);
  const int rows = std::min(oldH, h);
  const int n = std::min(oldRb, rb);
  // Rows are matched from the last stored row upward, so shrinking the height from 10 to 6 keeps
  // old rows 4 to 9 as new rows 0 to 5; each row copies only the shorter of the two row lengths.
  for (int y = 0; y < rows; ++y) {
    std::memcpy(Bits.data() + size_t(rb) * size_t(h - 1 - y), old.data() + size_t(oldRb) * size_t(oldH - 1 - y),
                size_t(n));
  }
}

// ---------------------------------------------------------------------------
// TIEBitmap over a platform bitmap

TIEPixelType TIEBitmap::PlatformType(const TIEPlatformBitmap& b) const {
  if (b.BitCount == 1) return ie1bw;
  // An 8-bit platform bitmap reads as grey when this bitmap is an alpha plane, as palette
  // otherwise.
  if (b.BitCount == 8) return isAlphaPlane_ ? ie8gray : ie8pal;
  return ie24bgr;
}

void TIEBitmap::BuildRowTable() {
  rowTable_.clear();
  if (!platform_) return;
  rowTable_.resize(size_t(std::max(platform_->Height, 0)));
  for (int y = 0; y < platform_->Height; ++y) rowTable_[size_t(y)] = platform_->Row(y);
}

void TIEBitmap::SyncPlatform() {
  if (location_ != ieTBitmap || !platform_) return;
  TIEPixelType pt = PlatformType(*platform_);
  // A bitmap typed ie8gray over an 8-bit platform bitmap stays grey instead of becoming ie8pal.
  bool keepType = (pt == ie8pal && type_ == ie8gray);
  if (platform_->Width != width_ || platform_->Height != height_ || (pt != type_ && !keepType)) {
    width_ = platform_->Width;
    height_ = platform_->Height;
    if (!keepType) type_ = pt;
    bitsPerPixel_ = IEBitsPerPixel(type_);
    rowBytes_ = IERowBytes(width_, bitsPerPixel_);
    // The alpha plane is reallocated to follow the new size.
    if (alpha_) alpha_->AllocatePixels(width_, height_, ie8gray);
    BuildRowTable();
  } else if (!rowTable_.empty() && height_ > 0 && rowTable_[0] != platform_->Row(0)) {
    BuildRowTable();
  } else if (rowTable_.size() != size_t(std::max(height_, 0))) {
    BuildRowTable();
  }
}

void TIEBitmap::CopyFrom(const TIEPlatformBitmap& src) {
  if (location_ == ieTBitmap) {
    ReleasePixels();
    // The source is copied into a platform bitmap this object owns, so src can change afterwards
    // without affecting it.
    ownedPlatform_ = std::make_unique<TIEPlatformBitmap>(src);
    platform_ = ownedPlatform_.get();
    width_ = src.Width;
    height_ = src.Height;
    type_ = (src.BitCount == 1) ? ie1bw : (src.BitCount == 24 ? ie24bgr : PlatformType(src));
    if (type_ == ie8pal) {
      palette_ = src.Palette;
      palette_.resize(256);
      paletteSize_ = 256;
    }
    bitsPerPixel_ = IEBitsPerPixel(type_);
    rowBytes_ = IERowBytes(width_, bitsPerPixel_);
    BuildRowTable();
    return;
  }
  const int w = src.Width, h = src.Height;
  // Outside platform storage, a monochrome 1-bit source is copied byte for byte; any other source
  // of 8 bits or fewer is expanded to one palette index per byte.
  if (src.BitCount == 1 && src.Monochrome) {
    AllocatePixels(w, h, ie1bw);
    for (int y = 0; y < h; ++y) std::memcpy(RowPointer(y), src.Row(y), size_t(std::min(rowBytes_, src.RowBytes())));
    return;
  }
  if (src.BitCount <= 8) {
    AllocatePixels(w, h, ie8pal);
    for (size_t i = 0; i < src.Palette.size() && i < 256; ++i) palette_[i] = src.Palette[i];
    for (int y = 0; y < h; ++y) {
      const uint8_t* s = src.Row(y);
      uint8_t* d = RowPointer(y);
      for (int x = 0; x < w; ++x) {
        // One-bit pixels are read most significant bit first and 4-bit pixels high nibble first:
        // byte 0xA3 gives index 10 at x=0 and 3 at x=1.
        if (src.BitCount == 1) d[x] = (s[x >> 3] >> (7 - (x & 7))) & 1;
        else if (src.BitCount == 4) d[x] = (x & 1) ? (s[x >> 1] & 15) : (s[x >> 1] >> 4);
        else d[x] = s[x];
      }
    }
    return;
  }
  AllocatePixels(w, h, ie24bgr);
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src.Row(y);
    uint8_t* d = RowPointer(y);
    for (int x = 0; x < w; ++x) {
      if (src.BitCount == 24) {
        std::memcpy(d + 3 * x, s + 3 * x, 3);
      } else if (src.BitCount == 32) {
        std::memcpy(d + 3 * x, s + 4 * x, 3);
      } else {  // 15 or 16 bits
        const uint16_t v = GetLE16(s + 2 * x);
        if (src.BitCount == 15) {
          // Five-bit channels are scaled by 8, so 31 becomes 248; in the 5-6-5 layout green has
          // six bits and is scaled by 4, so 63 becomes 252.
          d[3 * x] = uint8_t((v & 31) * 8);
          d[3 * x + 1] = uint8_t(((v >> 5) & 31) * 8);
          d[3 * x + 2] = uint8_t(((v >> 10) & 31) * 8);
        } else {
          d[3 * x] = uint8_t((v & 31) * 8);
          d[3 * x + 1] = uint8_t(((v >> 5) & 63) * 4);
          d[3 * x + 2] = uint8_t(((v >> 11) & 31) * 8);
        }
      }
    }
  }
}

void TIEBitmap::WrapPlatformBitmap(TIEPlatformBitmap* bmp, bool release) {
  if (release) ReleasePixels();
  ownedPlatform_.reset();
  platform_ = bmp;
  // The caller keeps ownership of bmp, which has to outlive this wrap since platform_ and the row
  // table point into it.
  platformNotOwned_ = true;
  location_ = ieTBitmap;
  width_ = bmp->Width;
  height_ = bmp->Height;
  // Only 1 and 24 bits set the type; any other bit count keeps the type this bitmap already had.
  if (bmp->BitCount == 1) type_ = ie1bw;
  else if (bmp->BitCount == 24) type_ = ie24bgr;
  bitsPerPixel_ = IEBitsPerPixel(type_);
  rowBytes_ = IERowBytes(width_, bitsPerPixel_);
  BuildRowTable();
}

void TIEBitmap::ExportPlatformBitmap(TIEPlatformBitmap& out) {
  // Clearing the bits makes SetFormat reallocate even when the bit count matches, and the zero
  // height lets SetSize allocate fresh zeroed rows without copying old ones.
  out.Width = 0;
  out.Height = 0;
  out.Bits.clear();
  const int bits = (type_ == ie1bw) ? 1 : (type_ == ie24bgr ? 24 : 8);
  out.SetFormat(bits);
  out.SetSize(width_, height_);
  if (type_ == ie8pal) {
    for (int i = 0; i < 256 && i < paletteSize_; ++i) out.Palette[size_t(i)] = palette_[size_t(i)];
  } else if (bits == 8) {
    // Non-palette types exported as 8 bits get a grey ramp, entry i being (i, i, i).
    for (int i = 0; i < 256; ++i) out.Palette[size_t(i)] = {uint8_t(i), uint8_t(i), uint8_t(i)};
  }
  for (int y = 0; y < height_; ++y) {
    const uint8_t* s = RowPointer(y);
    uint8_t* d = out.Row(y);
    switch (type_) {
      case ie1bw:
      case ie8pal:
      case ie8gray:
      case ie24bgr: std::memcpy(d, s, size_t(std::min(rowBytes_, out.RowBytes()))); break;
      case ie16gray:
        // Sixteen-bit grey keeps the second byte of each two-byte sample.
        for (int x = 0; x < width_; ++x) d[x] = s[2 * x + 1];
        break;
      case ie32f:
        for (int x = 0; x < width_; ++x) {
          float f;
          std::memcpy(&f, s + 4 * x, 4);
          d[x] = IEFloatTo8(f);
        }
        break;
      default: break;
    }
  }
  ReleaseMappedRows();
}

TIEPlatformBitmap* TIEBitmap::PlatformBitmap() {
  // Moves the pixels into platform storage first, so the returned bitmap holds the current image.
  ChangeLocation(ieTBitmap);
  return platform_;
}

}  // namespace tavrelo
