// SPDX-License-Identifier: GPL-3.0-or-later
// TIEBitmap's storage: allocation, the three locations (memory block, temporary
// file, platform layout), row access, moves between locations and whole copies.
#include "image/bitmap.h"

#include <algorithm>
#include <cstring>

#include "image/settings.h"
#include "image/stream.h"

namespace tavrelo {

// Maps each pixel type to its bits per pixel; ieNone and any unlisted type give 0, which is what
// an empty bitmap allocated with ieNone keeps as its depth.
int IEBitsPerPixel(TIEPixelType t) {
  switch (t) {
    case ie1bw: return 1;
    case ie8pal:
    case ie8gray: return 8;
    case ie16gray: return 16;
    case ie24bgr: return 24;
    case ie32f: return 32;
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
// Life, size and storage locations

TIEBitmap::TIEBitmap() : fileBuffer_(std::make_unique<TIEFileBuffer>()) {
  // A positive GlobalFileThreshold wins; otherwise the threshold is half the free physical memory,
  // or 33554432 bytes when that cannot be read (zero or negative). AllocatePixels compares each
  // bitmap's pixel byte count with this value to choose between memory and a temporary file.
  if (GlobalFileThreshold > 0) {
    fileThreshold_ = GlobalFileThreshold;
  } else {
    int64_t freeMem = FreePhysicalMemory();
    fileThreshold_ = freeMem > 0 ? freeMem / 2 : 33554432;
  }
}

TIEBitmap::~TIEBitmap() { ReleasePixels(); }

// Each of these accessors runs SyncPlatform before returning its cached field.
int TIEBitmap::BitsPerPixel() {
  SyncPlatform();
  return bitsPerPixel_;
}
int TIEBitmap::Height() {
  SyncPlatform();
  return height_;
}
int TIEBitmap::Width() {
  SyncPlatform();
  return width_;
}
TIEPixelType TIEBitmap::PixelType() {
  SyncPlatform();
  return type_;
}
int TIEBitmap::RowBytes() {
  SyncPlatform();
  return rowBytes_;
}

// Only one temporary-file row is mapped at a time, so unmapping here makes any pointer from an
// earlier RowPointer call on an ieTempFile bitmap invalid.
void TIEBitmap::ReleaseMappedRows() {
  if (mappedRow_) {
    fileBuffer_->Unmap(mappedRow_);
    mappedRow_ = nullptr;
  }
}

// Frees the storage of every location and zeroes the sizes; the swap with an empty vector gives
// back the block's capacity, not just its contents. location_, type_ and isAlphaPlane_ are left
// unchanged.
void TIEBitmap::ReleasePixels() {
  ReleaseMappedRows();
  fileBuffer_->Release();
  std::vector<uint8_t>().swap(ownedBlock_);
  block_ = nullptr;
  ownedPlatform_.reset();
  platform_ = nullptr;
  rowTable_.clear();
  palette_.clear();
  paletteSize_ = 0;
  alpha_.reset();
  width_ = height_ = bitsPerPixel_ = rowBytes_ = 0;
  platformNotOwned_ = memoryNotOwned_ = false;
}

// While the platform bitmap is not owned, it is kept, and only the alpha plane and the mapped row
// are dropped; otherwise all storage is released first.
bool TIEBitmap::AllocatePixels(int width, int height, TIEPixelType type) {
  if (platformNotOwned_) {
    alpha_.reset();
    ReleaseMappedRows();
  } else {
    ReleasePixels();
  }
  width_ = width;
  height_ = height;
  type_ = type;
  UniformMax = false;
  // A zero or negative side, or ieNone, leaves the bitmap with no storage, but the call still
  // reports success.
  if (width <= 0 || height <= 0 || type == ieNone) {
    bitsPerPixel_ = IEBitsPerPixel(type);
    rowBytes_ = 0;
    return true;
  }
  if (type == ie8pal) {
    palette_.assign(256, TIEColorTriple{});
    paletteSize_ = 256;
  }
  bitsPerPixel_ = IEBitsPerPixel(type);
  rowBytes_ = IERowBytes(width, bitsPerPixel_);
  const int64_t s = int64_t(rowBytes_) * int64_t(height);
  // Location follows size: with a 32 MiB threshold and 3000 row bytes, 1000 rows (3,000,000 bytes)
  // go to memory even if a temporary file was asked for. A size exactly equal to the threshold
  // stays where it is.
  if (location_ == ieTempFile && s < fileThreshold_) location_ = ieRam;
  if (location_ == ieRam && s > fileThreshold_) location_ = ieTempFile;
  // If the temporary file cannot be made, whether Create returns false or throws IEError, the
  // pixels go to memory instead.
  if (location_ == ieTempFile) {
    bool ok = false;
    try {
      ok = fileBuffer_->Create(s);
    } catch (const IEError&) {
      ok = false;
    }
    if (!ok) location_ = ieRam;
  }
  // Skipped while memoryNotOwned_ is set, so a wrapped block stays in use; ReleasePixels clears
  // that flag.
  if (location_ == ieRam && !memoryNotOwned_) {
    ownedBlock_.resize(size_t(s));  // throws std::bad_alloc when memory runs out
    block_ = ownedBlock_.data();
  }
  // The platform bitmap is reset to 1x1 with no bits before its format is set, and is sized only
  // after that. ie16gray is stored as ie8gray, with the row length recomputed. ie32f throws,
  // dropping an owned platform bitmap but leaving a wrapped one in place.
  if (location_ == ieTBitmap) {
    if (!platform_) {
      ownedPlatform_ = std::make_unique<TIEPlatformBitmap>();
      platform_ = ownedPlatform_.get();
    }
    platform_->Width = 1;
    platform_->Height = 1;
    platform_->Bits.clear();
    switch (type) {
      case ie1bw: platform_->SetFormat(1); break;
      case ie8pal:
      case ie8gray: platform_->SetFormat(8); break;
      case ie16gray:
        platform_->SetFormat(8);
        type_ = ie8gray;
        bitsPerPixel_ = 8;
        rowBytes_ = IERowBytes(width, 8);
        break;
      case ie24bgr: platform_->SetFormat(24); break;
      case ie32f:
        if (ownedPlatform_) {
          ownedPlatform_.reset();
          platform_ = nullptr;
        }
        throw IEError("ie32f pixel format not allowed when Location=ieTBitmap");
      default: break;
    }
    platform_->SetSize(width, height);
    // 8-bit grey at this location needs a ramp palette in which entry i is (i, i, i).
    if (type_ == ie8gray)
      for (int i = 0; i < 256; ++i) platform_->Palette[size_t(i)] = {uint8_t(i), uint8_t(i), uint8_t(i)};
    BuildRowTable();
  }
  return true;
}

// In memory, rows are stored bottom-up: with a height of 4, row 0 is at offset 3*rowBytes. In the
// temporary file, row r starts at r*rowBytes. The memory case checks no bounds; the platform case
// returns nullptr for a row out of range.
uint8_t* TIEBitmap::RowPointer(int row) {
  switch (location_) {
    case ieRam: return block_ + int64_t(rowBytes_) * (height_ - row - 1);
    case ieTBitmap:
      SyncPlatform();
      // A failed allocation (ie32f) leaves no platform rows behind.
      if (row < 0 || size_t(row) >= rowTable_.size()) return nullptr;
      return rowTable_[size_t(row)];
    case ieTempFile:
      ReleaseMappedRows();
      mappedRow_ = fileBuffer_->Map(int64_t(rowBytes_) * row, rowBytes_, AccessMode);
      return mappedRow_;
  }
  return nullptr;
}

// Hands all pixels, palette and alpha to d. d is released first and its file buffer swapped in, so
// this bitmap keeps a buffer even when d had none. AccessMode and RowAlignment are not moved. This
// bitmap keeps its location_ and type_, but is left with no pixels.
void TIEBitmap::MoveTo(TIEBitmap& d) {
  ReleaseMappedRows();
  d.ReleasePixels();
  std::swap(d.fileBuffer_, fileBuffer_);
  d.width_ = width_;
  d.height_ = height_;
  d.bitsPerPixel_ = bitsPerPixel_;
  d.rowBytes_ = rowBytes_;
  d.type_ = type_;
  d.palette_ = std::move(palette_);
  d.paletteSize_ = paletteSize_;
  d.alpha_ = std::move(alpha_);
  d.isAlphaPlane_ = isAlphaPlane_;
  d.ownedBlock_ = std::move(ownedBlock_);
  d.block_ = block_;
  d.ownedPlatform_ = std::move(ownedPlatform_);
  d.platform_ = platform_;
  d.rowTable_ = std::move(rowTable_);
  d.location_ = location_;
  d.platformNotOwned_ = platformNotOwned_;
  d.memoryNotOwned_ = memoryNotOwned_;
  d.UniformMax = UniformMax;
  d.BilevelMethod = BilevelMethod;
  d.QuantizeColors = QuantizeColors;
  d.fileThreshold_ = fileThreshold_;
  palette_.clear();
  paletteSize_ = 0;
  block_ = nullptr;
  platform_ = nullptr;
  rowTable_.clear();
  ownedBlock_.clear();
  width_ = height_ = bitsPerPixel_ = rowBytes_ = 0;
  platformNotOwned_ = memoryNotOwned_ = false;
  if (!fileBuffer_) fileBuffer_ = std::make_unique<TIEFileBuffer>();
}

// A source of another bitmap class is copied row by row, using the shorter of the two row lengths.
void TIEBitmap::CopyFrom(TIEBaseBitmap& base) {
  TIEBitmap* srcp = dynamic_cast<TIEBitmap*>(&base);
  if (!srcp) {
    // Another bitmap implementation: copy through the eight base operations.
    AllocatePixels(base.Width(), base.Height(), base.PixelType());
    const int h = base.Height();
    const int n = std::min(rowBytes_, base.RowBytes());
    for (int y = 0; y < h; ++y) std::memcpy(RowPointer(y), base.RowPointer(y), size_t(n));
    return;
  }
  TIEBitmap& src = *srcp;
  if (&src == this) return;
  const int w = src.Width(), h = src.Height();
  const TIEPixelType t = src.PixelType();
  // RowAlignment is copied before allocating, so both bitmaps have the same row length.
  RowAlignment = src.RowAlignment;
  AllocatePixels(w, h, t);
  UniformMax = src.UniformMax;
  if (HasPixels()) {
    const uint8_t srcMode = src.AccessMode, dstMode = AccessMode;
    src.AccessMode = amRead;
    AccessMode = amWrite;
    // When both bitmaps use temporary files, data is copied straight between the files in 1 MiB
    // chunks without mapping rows. A total of 2.5 MiB, for example, takes chunks of 1, 1 and 0.5
    // MiB.
    if (location_ == ieTempFile && src.location_ == ieTempFile) {
      src.ReleaseMappedRows();
      ReleaseMappedRows();
      std::vector<uint8_t> buf(1 << 20);
      const int64_t total = int64_t(rowBytes_) * height_;
      for (int64_t pos = 0; pos < total; pos += int64_t(buf.size())) {
        int64_t n = std::min<int64_t>(int64_t(buf.size()), total - pos);
        src.fileBuffer_->ReadAt(pos, buf.data(), n);
        fileBuffer_->WriteAt(pos, buf.data(), n);
      }
    } else if (type_ == t) {
      const int n = std::min(rowBytes_, src.RowBytes());
      for (int y = 0; y < h; ++y) std::memcpy(RowPointer(y), src.RowPointer(y), size_t(n));
    } else {
      // ie16gray became ie8gray at ieTBitmap: take the high bytes.
      for (int y = 0; y < h; ++y) {
        const uint16_t* s = reinterpret_cast<const uint16_t*>(src.RowPointer(y));
        uint8_t* d = RowPointer(y);
        if (t == ie16gray)
          for (int x = 0; x < w; ++x) d[x] = uint8_t(s[x] >> 8);
      }
    }
    // Access modes were forced to read and write for the copy and are restored here.
    ReleaseMappedRows();
    src.ReleaseMappedRows();
    src.AccessMode = srcMode;
    AccessMode = dstMode;
  }
  // An alpha plane never gets an alpha plane of its own.
  if (!isAlphaPlane_ && src.alpha_) AlphaPlane()->CopyFrom(*src.alpha_);
  // Only entries present in both palettes are copied; PushPalette then passes them on.
  for (int i = 0; i < paletteSize_ && i < src.paletteSize_; ++i) palette_[size_t(i)] = src.palette_[size_t(i)];
  PushPalette();
  BilevelMethod = src.BilevelMethod;
}

// With no pixels, only the location is recorded. The ie32f refusal comes before MoveTo, because a
// throw later would leave this bitmap empty.
void TIEBitmap::ChangeLocation(TIEBitmapLocation loc) {
  if (loc == location_) return;
  if (!HasPixels()) {
    location_ = loc;
    return;
  }
  // Refuse before anything moves, so the pixels stay where they are.
  if (loc == ieTBitmap && type_ == ie32f) throw IEError("ie32f pixel format not allowed when Location=ieTBitmap");
  TIEBitmap tmp;
  MoveTo(tmp);
  location_ = loc;
  isAlphaPlane_ = tmp.isAlphaPlane_;
  UniformMax = tmp.UniformMax;
  const TIEPixelType oldType = tmp.type_;
  // AllocatePixels may override the request by size, so asking for ieTempFile for a small bitmap
  // ends in ieRam.
  AllocatePixels(tmp.width_, tmp.height_, oldType);
  const uint8_t srcMode = tmp.AccessMode;
  tmp.AccessMode = amRead;
  for (int y = 0; y < height_; ++y) {
    const uint8_t* s = tmp.RowPointer(y);
    uint8_t* d = RowPointer(y);
    if (oldType == ie16gray && type_ == ie8gray) {
      // 16-bit grey moving to the platform location keeps byte 2x+1 of each sample.
      for (int x = 0; x < width_; ++x) d[x] = s[2 * x + 1];
    } else {
      std::memcpy(d, s, size_t(std::min(rowBytes_, tmp.rowBytes_)));
    }
  }
  ReleaseMappedRows();
  tmp.ReleaseMappedRows();
  tmp.AccessMode = srcMode;
  for (int i = 0; i < paletteSize_ && i < tmp.paletteSize_; ++i) palette_[size_t(i)] = tmp.palette_[size_t(i)];
  PushPalette();
  // The alpha plane is moved over as it is, not relocated.
  alpha_ = std::move(tmp.alpha_);
  UniformMax = tmp.UniformMax;
}

// The caller's block is used in place, not copied, and must hold rowBytes times height bytes. With
// release false, the old storage is not freed first. A palette is created only if none exists.
void TIEBitmap::WrapMemory(uint8_t* block, int width, int height, TIEPixelType type, bool release) {
  if (release) ReleasePixels();
  ownedBlock_.clear();
  block_ = block;
  memoryNotOwned_ = true;
  location_ = ieRam;
  width_ = width;
  height_ = height;
  type_ = type;
  bitsPerPixel_ = IEBitsPerPixel(type);
  rowBytes_ = IERowBytes(width, bitsPerPixel_);
  if (type == ie8pal && palette_.empty()) {
    palette_.assign(256, TIEColorTriple{});
    paletteSize_ = 256;
  }
}

// With no pixels, only the side is recorded and nothing is allocated.
void TIEBitmap::SetWidthKeep(int w) {
  if (!HasPixels()) {
    width_ = w;
    return;
  }
  ResizeKeep(w, height_);
}

void TIEBitmap::SetHeightKeep(int h) {
  if (!HasPixels()) {
    height_ = h;
    return;
  }
  ResizeKeep(width_, h);
}

// The platform bitmap is resized in place. Other locations reallocate, possibly at a new location
// if the size crosses the threshold, and copy the overlapping rows and bytes by row index. The
// palette is copied but not pushed.
void TIEBitmap::ResizeKeep(int w, int h) {
  // The alpha plane is resized on its own so that its pixels survive as well.
  std::unique_ptr<TIEBitmap> alpha = std::move(alpha_);
  if (location_ == ieTBitmap && platform_) {
    platform_->SetSize(w, h);
    SyncPlatform();
  } else {
    TIEBitmap tmp;
    MoveTo(tmp);
    location_ = tmp.location_;
    isAlphaPlane_ = tmp.isAlphaPlane_;
    AllocatePixels(w, h, tmp.type_);
    if (HasPixels()) {
      const int rows = std::min(height_, tmp.height_);
      const size_t n = size_t(std::min(rowBytes_, tmp.rowBytes_));
      tmp.AccessMode = amRead;
      for (int y = 0; y < rows; ++y) std::memcpy(RowPointer(y), tmp.RowPointer(y), n);
      ReleaseMappedRows();
      tmp.ReleaseMappedRows();
      for (int i = 0; i < paletteSize_ && i < tmp.paletteSize_; ++i) palette_[size_t(i)] = tmp.palette_[size_t(i)];
    }
  }
  if (alpha) {
    // The alpha plane is resized recursively with the same sides, so its pixels survive as well.
    alpha->ResizeKeep(w, h);
    alpha_ = std::move(alpha);
  }
  UniformMax = false;
}

}  // namespace tavrelo
