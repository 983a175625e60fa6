// SPDX-License-Identifier: GPL-3.0-or-later
// The in-memory image of the whole program.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/file_buffer.h"
#include "image/ie_types.h"
#include "image/mask.h"
#include "image/platform_bitmap.h"

namespace tavrelo {

// Abstract base: the eight operations every bitmap offers.
class TIEBaseBitmap {
 public:
  virtual ~TIEBaseBitmap() = default;
  virtual uint8_t* RowPointer(int row) = 0;
  virtual int BitsPerPixel() = 0;
  virtual int Height() = 0;
  virtual int Width() = 0;
  virtual TIEPixelType PixelType() = 0;
  virtual int RowBytes() = 0;
  virtual bool AllocatePixels(int width, int height, TIEPixelType type) = 0;
  virtual void CopyFrom(TIEBaseBitmap& source) = 0;

  // Access flags for file-backed rows.
  enum : uint8_t { amRead = 1, amWrite = 2 };
  uint8_t AccessMode = amRead | amWrite;
};

// Row rule for an alignment of 32 bits.
inline int IERowBytes(int width, int bitsPerPixel) { return int(((int64_t(width) * bitsPerPixel + 31) / 32) * 4); }
int IEBitsPerPixel(TIEPixelType t);

// Grey formulas shared by the conversions and the codecs.
inline int IEGrey(TIEColorTriple c) { return (c.r * 21 + c.g * 71 + c.b * 8) / 100; }
inline int IEGrey16(TIEColorTriple c) {
  return int((int64_t(c.r) * 54272 + int64_t(c.g) * 182528 + int64_t(c.b) * 19200) / 1000);
}
inline double IEGreyF(TIEColorTriple c) { return (c.r * 0.2126 + c.g * 0.7152 + c.b * 0.0722) / 255.0; }
extern const uint8_t IEDitherMatrix[8][8];

// Truncation toward zero that stays defined for any double: out-of-range values
// saturate and NaN gives 0, so hostile float pixels cannot trip the conversions.
inline int64_t IETrunc(double v) {
  if (!(v == v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return int64_t(v);
}
// A float grey level 0.0..1.0 as 0..255, truncated and wrapped like the integer types.
inline uint8_t IEFloatTo8(float f) { return uint8_t(IETrunc(double(f) * 255)); }

class TIEBitmap : public TIEBaseBitmap {
 public:
  TIEBitmap();
  ~TIEBitmap() override;
  TIEBitmap(const TIEBitmap&) = delete;
  TIEBitmap& operator=(const TIEBitmap&) = delete;

  // --- the eight base operations ---
  // Lifetime of row pointers: at ieRam and ieTBitmap a row pointer stays valid until
  // the next allocation or size change. At ieTempFile the pointer is valid only until
  // the next RowPointer call on the same bitmap (that call unmaps the previous row,
  // writing it back when AccessMode has the write flag). Code that needs two rows at
  // once uses two bitmaps or copies the row.
  uint8_t* RowPointer(int row) override;
  int BitsPerPixel() override;
  int Height() override;
  int Width() override;
  TIEPixelType PixelType() override;
  int RowBytes() override;
  bool AllocatePixels(int width, int height, TIEPixelType type) override;
  void CopyFrom(TIEBaseBitmap& source) override;
  void CopyFrom(const TIEPlatformBitmap& source);

  // Converts the pixels to another type (nothing when unchanged).
  void SetPixelType(TIEPixelType t);
  void SetWidthKeep(int w);
  void SetHeightKeep(int h);
  TIEBitmapLocation Location() const { return location_; }
  // Moves the pixels, palette and alpha plane to another storage location.
  void ChangeLocation(TIEBitmapLocation loc);
  // Sets the location used by the next allocation (no pixels are moved).
  void SetLocationHint(TIEBitmapLocation loc) { location_ = loc; }
  void ReleasePixels();
  bool HasPixels() const { return width_ > 0 && height_ > 0 && type_ != ieNone; }

  // Alpha plane: created on demand (ie8gray, 255 = opaque). Returns nullptr on a
  // bitmap that is itself an alpha plane.
  TIEBitmap* AlphaPlane();
  bool HasAlphaPlane() const { return alpha_ != nullptr; }
  void DropAlphaPlane();
  uint8_t AlphaAt(int x, int y);
  bool IsAlphaPlane() const { return isAlphaPlane_; }
  void SetIsAlphaPlane(bool v) { isAlphaPlane_ = v; }

  void FillAll(double value);
  void FillArea(int x1, int y1, int x2, int y2, double value);
  void CopyAreaTo(TIEBitmap& dest, int sx, int sy, int dx, int dy, int w, int h);

  int PaletteSize() const { return paletteSize_; }
  TIEColorTriple PaletteEntry(int i) const;
  void SetPaletteEntry(int i, TIEColorTriple c);
  TIEColorTriple* Palette() { return palette_.empty() ? nullptr : palette_.data(); }
  TIEColorTriple PixelColor(int x, int y);

  void WrapPlatformBitmap(TIEPlatformBitmap* bmp, bool release);
  void WrapMemory(uint8_t* block, int width, int height, TIEPixelType type, bool release);
  void ExportPlatformBitmap(TIEPlatformBitmap& out);
  // Moves the pixels to ieTBitmap and returns the platform bitmap.
  TIEPlatformBitmap* PlatformBitmap();

  int64_t FileThreshold() const { return fileThreshold_; }
  void SetFileThreshold(int64_t v) { fileThreshold_ = v; }

  bool UniformMax = false;
  uint8_t BilevelMethod = 1;  // 0 ordered dither, 1 threshold at the mean grey
  int QuantizeColors = 256;
  int RowAlignment = 32;
  double DisplayRangeMin = 0, DisplayRangeMax = 0;  // used by views for ie16gray/ie32f

 private:
  friend class TIEBitmapTestAccess;
  void ReleaseMappedRows();
  void ResizeKeep(int w, int h);  // SetWidthKeep / SetHeightKeep on a bitmap with pixels
  void SyncPlatform();            // re-read a platform bitmap whose size or format changed
  void BuildRowTable();
  void PushPalette();
  void ConvertFrom(TIEBitmap& src);  // converts src's pixels into this bitmap's type
  void MoveTo(TIEBitmap& dst);       // moves all storage to dst (dst is empty)
  TIEPixelType PlatformType(const TIEPlatformBitmap& b) const;

  std::unique_ptr<TIEFileBuffer> fileBuffer_;
  int width_ = 0;
  int height_ = 0;
  int bitsPerPixel_ = 0;
  uint8_t* mappedRow_ = nullptr;
  int rowBytes_ = 0;
  TIEPixelType type_ = ieNone;
  std::vector<TIEColorTriple> palette_;
  int paletteSize_ = 0;
  std::unique_ptr<TIEBitmap> alpha_;
  bool isAlphaPlane_ = false;
  std::vector<uint8_t> ownedBlock_;
  uint8_t* block_ = nullptr;  // ieRam rows (owned block or wrapped memory)
  std::unique_ptr<TIEPlatformBitmap> ownedPlatform_;
  TIEPlatformBitmap* platform_ = nullptr;
  std::vector<uint8_t*> rowTable_;
  TIEBitmapLocation location_ = ieTempFile;
  bool platformNotOwned_ = false;
  bool memoryNotOwned_ = false;
  int64_t fileThreshold_ = 0;
};

// The bitmap's pixels as R G B A rows, top row first (alpha from its plane, else
// opaque). The bitmap itself is left as it is.
void BitmapToRGBA(TIEBitmap& bitmap, std::vector<uint8_t>& rgba);

}  // namespace tavrelo
