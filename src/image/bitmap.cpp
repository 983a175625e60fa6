#include "image/bitmap.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "image/quantizer.h"
#include "image/settings.h"
#include "image/stream.h"

namespace tavrelo {

const uint8_t IEDitherMatrix[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},   {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38},  {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},   {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21}};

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
// TIEPlatformBitmap

void TIEPlatformBitmap::SetFormat(int bitCount) {
  if (bitCount == BitCount && !Bits.empty()) return;
  BitCount = bitCount;
  Bits.assign(size_t(RowBytes()) * size_t(std::max(Height, 0)), 0);
  if (bitCount == 1) {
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
  for (int y = 0; y < rows; ++y) {
    std::memcpy(Bits.data() + size_t(rb) * size_t(h - 1 - y),
                old.data() + size_t(oldRb) * size_t(oldH - 1 - y), size_t(n));
  }
}

// ---------------------------------------------------------------------------
// TIEFileBuffer

bool TIEFileBuffer::Create(int64_t size) {
  Release();
  // Raises "Cannot Create Directory" when the configured folder cannot be made.
  const std::string dir = EffectiveTempDirectory();
  std::string tmpl = dir + "/tavrelo-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return false;
  name_ = buf.data();
  // Sparse allocation: the file takes disk space only for the rows written.
  if (::ftruncate(fd, size) != 0) {
    ::close(fd);
    ::unlink(name_.c_str());
    name_.clear();
    return false;
  }
  fd_ = fd;
  size_ = size;
  return true;
}

uint8_t* TIEFileBuffer::Map(int64_t pos, int64_t size, uint8_t access) {
  Piece p{pos, size, access, std::make_unique_for_overwrite<uint8_t[]>(size_t(std::max<int64_t>(size, 1)))};
  if (access & TIEBaseBitmap::amRead) {
    if (!ReadAt(pos, p.block.get(), size)) std::memset(p.block.get(), 0, size_t(size));
  }
  uint8_t* r = p.block.get();
  pieces_.push_back(std::move(p));
  return r;
}

void TIEFileBuffer::Unmap(uint8_t* block) {
  for (size_t i = pieces_.size(); i-- > 0;) {
    if (pieces_[i].block.get() == block) {
      if (pieces_[i].access & TIEBaseBitmap::amWrite) WriteAt(pieces_[i].pos, block, pieces_[i].size);
      pieces_.erase(pieces_.begin() + long(i));
      return;
    }
  }
}

void TIEFileBuffer::UnmapAll() {
  while (!pieces_.empty()) Unmap(pieces_.back().block.get());
}

void TIEFileBuffer::Release() {
  UnmapAll();
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(name_.c_str());
  }
  fd_ = -1;
  name_.clear();
  size_ = 0;
}

bool TIEFileBuffer::ReadAt(int64_t pos, void* buf, int64_t n) {
  if (ReadFullAt(fd_, pos, buf, n)) return true;
  std::memset(buf, 0, size_t(n));  // a row past the end reads as zeros
  return false;
}

bool TIEFileBuffer::WriteAt(int64_t pos, const void* buf, int64_t n) { return WriteFullAt(fd_, pos, buf, n); }

// ---------------------------------------------------------------------------
// TIEBitmap

TIEBitmap::TIEBitmap() : fileBuffer_(std::make_unique<TIEFileBuffer>()) {
  if (GlobalFileThreshold > 0) {
    fileThreshold_ = GlobalFileThreshold;
  } else {
    int64_t freeMem = FreePhysicalMemory();
    fileThreshold_ = freeMem > 0 ? freeMem / 2 : 33554432;
  }
}

TIEBitmap::~TIEBitmap() { ReleasePixels(); }

TIEPixelType TIEBitmap::PlatformType(const TIEPlatformBitmap& b) const {
  if (b.BitCount == 1) return ie1bw;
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
  bool keepType = (pt == ie8pal && type_ == ie8gray);
  if (platform_->Width != width_ || platform_->Height != height_ || (pt != type_ && !keepType)) {
    width_ = platform_->Width;
    height_ = platform_->Height;
    if (!keepType) type_ = pt;
    bitsPerPixel_ = IEBitsPerPixel(type_);
    rowBytes_ = IERowBytes(width_, bitsPerPixel_);
    if (alpha_) alpha_->AllocatePixels(width_, height_, ie8gray);
    BuildRowTable();
  } else if (!rowTable_.empty() && height_ > 0 && rowTable_[0] != platform_->Row(0)) {
    BuildRowTable();
  } else if (rowTable_.size() != size_t(std::max(height_, 0))) {
    BuildRowTable();
  }
}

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

void TIEBitmap::ReleaseMappedRows() {
  if (mappedRow_) {
    fileBuffer_->Unmap(mappedRow_);
    mappedRow_ = nullptr;
  }
}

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
  if (location_ == ieTempFile && s < fileThreshold_) location_ = ieRam;
  if (location_ == ieRam && s > fileThreshold_) location_ = ieTempFile;
  if (location_ == ieTempFile) {
    bool ok = false;
    try {
      ok = fileBuffer_->Create(s);
    } catch (const IEError&) {
      ok = false;
    }
    if (!ok) location_ = ieRam;
  }
  if (location_ == ieRam && !memoryNotOwned_) {
    ownedBlock_.resize(size_t(s));  // throws std::bad_alloc when memory runs out
    block_ = ownedBlock_.data();
  }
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
    if (type_ == ie8gray)
      for (int i = 0; i < 256; ++i) platform_->Palette[size_t(i)] = {uint8_t(i), uint8_t(i), uint8_t(i)};
    BuildRowTable();
  }
  return true;
}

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

void TIEBitmap::PushPalette() {
  if (location_ != ieTBitmap || !platform_ || platform_->BitCount != 8 || type_ != ie8pal) return;
  for (int i = 0; i < paletteSize_ && i < 256; ++i) platform_->Palette[size_t(i)] = palette_[size_t(i)];
}

TIEColorTriple TIEBitmap::PaletteEntry(int i) const {
  if (i < 0 || i >= paletteSize_) return {};
  return palette_[size_t(i)];
}

void TIEBitmap::SetPaletteEntry(int i, TIEColorTriple c) {
  if (i < 0 || i >= paletteSize_) return;
  palette_[size_t(i)] = c;
  if (location_ == ieTBitmap && platform_ && platform_->BitCount == 8 && i < 256)
    platform_->Palette[size_t(i)] = c;
}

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

void TIEBitmap::CopyFrom(const TIEPlatformBitmap& src) {
  if (location_ == ieTBitmap) {
    ReleasePixels();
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
        uint16_t v = uint16_t(s[2 * x] | (s[2 * x + 1] << 8));
        if (src.BitCount == 15) {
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
  RowAlignment = src.RowAlignment;
  AllocatePixels(w, h, t);
  UniformMax = src.UniformMax;
  if (HasPixels()) {
    const uint8_t srcMode = src.AccessMode, dstMode = AccessMode;
    src.AccessMode = amRead;
    AccessMode = amWrite;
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
    ReleaseMappedRows();
    src.ReleaseMappedRows();
    src.AccessMode = srcMode;
    AccessMode = dstMode;
  }
  if (!isAlphaPlane_ && src.alpha_) AlphaPlane()->CopyFrom(*src.alpha_);
  for (int i = 0; i < paletteSize_ && i < src.paletteSize_; ++i) palette_[size_t(i)] = src.palette_[size_t(i)];
  PushPalette();
  BilevelMethod = src.BilevelMethod;
}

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
  AllocatePixels(tmp.width_, tmp.height_, oldType);
  const uint8_t srcMode = tmp.AccessMode;
  tmp.AccessMode = amRead;
  for (int y = 0; y < height_; ++y) {
    const uint8_t* s = tmp.RowPointer(y);
    uint8_t* d = RowPointer(y);
    if (oldType == ie16gray && type_ == ie8gray) {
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
  alpha_ = std::move(tmp.alpha_);
  UniformMax = tmp.UniformMax;
}

TIEBitmap* TIEBitmap::AlphaPlane() {
  if (isAlphaPlane_) return nullptr;
  if (!alpha_) {
    alpha_ = std::make_unique<TIEBitmap>();
    alpha_->isAlphaPlane_ = true;
    alpha_->location_ = (location_ == ieTBitmap) ? ieRam : location_;
    alpha_->fileThreshold_ = fileThreshold_;
    alpha_->AllocatePixels(width_, height_, ie8gray);
    alpha_->FillAll(255);
  }
  return alpha_.get();
}

void TIEBitmap::DropAlphaPlane() { alpha_.reset(); }

uint8_t TIEBitmap::AlphaAt(int x, int y) {
  TIEBitmap* plane = isAlphaPlane_ ? this : AlphaPlane();
  if (x < 0 || y < 0 || x >= plane->Width() || y >= plane->Height()) return 0;
  return plane->RowPointer(y)[x];
}

void TIEBitmap::FillAll(double value) {
  if (!HasPixels()) return;
  const int64_t v = (type_ == ie32f) ? 0 : IETrunc(value);
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes_));
  switch (type_) {
    case ie1bw:
      std::fill(row.begin(), row.end(), v > 0 ? 255 : 0);
      break;
    case ie8pal:
    case ie8gray:
      std::fill(row.begin(), row.end(), uint8_t(v));
      break;
    case ie16gray:
      for (int x = 0; x < width_; ++x) {
        row[size_t(2 * x)] = uint8_t(v);
        row[size_t(2 * x + 1)] = uint8_t(v >> 8);
      }
      break;
    case ie24bgr: {
      TIEColorTriple c = ColorToTriple(TColor(v));
      for (int x = 0; x < width_; ++x) std::memcpy(&row[size_t(3 * x)], &c, 3);
      break;
    }
    case ie32f: {
      float f = float(value);
      for (int x = 0; x < width_; ++x) std::memcpy(&row[size_t(4 * x)], &f, 4);
      break;
    }
    default: break;
  }
  for (int y = 0; y < height_; ++y) std::memcpy(RowPointer(y), row.data(), row.size());
  ReleaseMappedRows();
  switch (type_) {
    case ie1bw: UniformMax = v > 0; break;
    case ie8pal:
    case ie8gray: UniformMax = v == 255; break;
    case ie16gray: UniformMax = v == 65535; break;
    case ie24bgr: UniformMax = (TColor(v) & 0xFFFFFF) == 0xFFFFFF; break;
    case ie32f: UniformMax = value == 1.0; break;
    default: break;
  }
}

void TIEBitmap::FillArea(int x1, int y1, int x2, int y2, double value) {
  if (!HasPixels()) return;
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, width_ - 1);
  y2 = std::min(y2, height_ - 1);
  if (x1 > x2 || y1 > y2) return;
  const int64_t v = IETrunc(value);
  const TIEColorTriple c = ColorToTriple(TColor(v));
  const float f = float(v);
  for (int y = y1; y <= y2; ++y) {
    uint8_t* r = RowPointer(y);
    for (int x = x1; x <= x2; ++x) {
      switch (type_) {
        case ie1bw:
          if (v) r[x >> 3] |= uint8_t(0x80 >> (x & 7));
          else r[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
          break;
        case ie8pal:
        case ie8gray: r[x] = uint8_t(v); break;
        case ie16gray:
          r[2 * x] = uint8_t(v);
          r[2 * x + 1] = uint8_t(v >> 8);
          break;
        case ie24bgr: std::memcpy(r + 3 * x, &c, 3); break;
        case ie32f: std::memcpy(r + 4 * x, &f, 4); break;
        default: break;
      }
    }
  }
  ReleaseMappedRows();
  UniformMax = false;
}

void TIEBitmap::CopyAreaTo(TIEBitmap& dest, int sx, int sy, int dx, int dy, int w, int h) {
  if (!HasPixels() || !dest.HasPixels()) return;
  const TIEPixelType st = type_, dt = dest.PixelType();
  const bool supported = (st == dt) || (st == ie1bw && dt == ie24bgr);
  if (!supported) return;
  if (dx < 0) { sx -= dx; w += dx; dx = 0; }
  if (dy < 0) { sy -= dy; h += dy; dy = 0; }
  if (sx < 0) { dx -= sx; w += sx; sx = 0; }
  if (sy < 0) { dy -= sy; h += sy; sy = 0; }
  w = std::min({w, width_ - sx, dest.width_ - dx});
  h = std::min({h, height_ - sy, dest.height_ - dy});
  if (w <= 0 || h <= 0) return;
  const int bpp = bitsPerPixel_ / 8;
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes_));
  for (int y = 0; y < h; ++y) {
    std::memcpy(row.data(), RowPointer(sy + y), row.size());
    uint8_t* d = dest.RowPointer(dy + y);
    if (st == ie1bw && dt == ie1bw) {
      for (int x = 0; x < w; ++x) {
        int bit = (row[size_t((sx + x) >> 3)] >> (7 - ((sx + x) & 7))) & 1;
        int dxx = dx + x;
        if (bit) d[dxx >> 3] |= uint8_t(0x80 >> (dxx & 7));
        else d[dxx >> 3] &= uint8_t(~(0x80 >> (dxx & 7)));
      }
    } else if (st == ie1bw) {
      for (int x = 0; x < w; ++x) {
        int bit = (row[size_t((sx + x) >> 3)] >> (7 - ((sx + x) & 7))) & 1;
        std::memset(d + 3 * (dx + x), bit ? 255 : 0, 3);
      }
    } else {
      std::memcpy(d + size_t(dx) * bpp, row.data() + size_t(sx) * bpp, size_t(w) * bpp);
    }
  }
  ReleaseMappedRows();
  dest.ReleaseMappedRows();
  dest.UniformMax = false;
}

TIEColorTriple TIEBitmap::PixelColor(int x, int y) {
  if (!HasPixels() || x < 0 || y < 0 || x >= width_ || y >= height_) return {};
  const uint8_t* r = RowPointer(y);
  switch (type_) {
    case ie1bw: {
      uint8_t v = ((r[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
      return {v, v, v};
    }
    case ie8pal: return PaletteEntry(r[x]);
    case ie8gray: return {r[x], r[x], r[x]};
    case ie16gray: return {r[2 * x + 1], r[2 * x + 1], r[2 * x + 1]};
    case ie24bgr: return {r[3 * x], r[3 * x + 1], r[3 * x + 2]};
    case ie32f: {
      float f;
      std::memcpy(&f, r + 4 * x, 4);
      uint8_t v = IEFloatTo8(f);
      return {v, v, v};
    }
    default: return {};
  }
}

void TIEBitmap::WrapPlatformBitmap(TIEPlatformBitmap* bmp, bool release) {
  if (release) ReleasePixels();
  ownedPlatform_.reset();
  platform_ = bmp;
  platformNotOwned_ = true;
  location_ = ieTBitmap;
  width_ = bmp->Width;
  height_ = bmp->Height;
  if (bmp->BitCount == 1) type_ = ie1bw;
  else if (bmp->BitCount == 24) type_ = ie24bgr;
  bitsPerPixel_ = IEBitsPerPixel(type_);
  rowBytes_ = IERowBytes(width_, bitsPerPixel_);
  BuildRowTable();
}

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

void TIEBitmap::ExportPlatformBitmap(TIEPlatformBitmap& out) {
  out.Width = 0;
  out.Height = 0;
  out.Bits.clear();
  const int bits = (type_ == ie1bw) ? 1 : (type_ == ie24bgr ? 24 : 8);
  out.SetFormat(bits);
  out.SetSize(width_, height_);
  if (type_ == ie8pal) {
    for (int i = 0; i < 256 && i < paletteSize_; ++i) out.Palette[size_t(i)] = palette_[size_t(i)];
  } else if (bits == 8) {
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
  ChangeLocation(ieTBitmap);
  return platform_;
}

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
    alpha->ResizeKeep(w, h);
    alpha_ = std::move(alpha);
  }
  UniformMax = false;
}

// ---------------------------------------------------------------------------
// Pixel type conversion

namespace {

// Reads pixel x of a row of type t as a colour triple.
inline TIEColorTriple SourceColor(const uint8_t* r, int x, TIEPixelType t, const TIEColorTriple* pal) {
  switch (t) {
    case ie1bw: {
      uint8_t v = ((r[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
      return {v, v, v};
    }
    case ie8pal: return pal[r[x]];
    case ie8gray: return {r[x], r[x], r[x]};
    case ie16gray: return {r[2 * x + 1], r[2 * x + 1], r[2 * x + 1]};
    case ie24bgr: return {r[3 * x], r[3 * x + 1], r[3 * x + 2]};
    case ie32f: {
      float f;
      std::memcpy(&f, r + 4 * x, 4);
      uint8_t v = IEFloatTo8(f);
      return {v, v, v};
    }
    default: return {};
  }
}

// Dither level 0..63 of pixel x.
inline int DitherLevel(const uint8_t* r, int x, TIEPixelType t, const TIEColorTriple* pal) {
  switch (t) {
    case ie8gray: return r[x] / 4;
    case ie16gray: return (r[2 * x] | (r[2 * x + 1] << 8)) / 1024;
    case ie32f: {
      float f;
      std::memcpy(&f, r + 4 * x, 4);
      // Out-of-range floats give levels beyond the matrix: all black or all white.
      return int(std::clamp<int64_t>(IETrunc(double(f) * 255) / 4, -1, 64));
    }
    default: {
      TIEColorTriple c = SourceColor(r, x, t, pal);
      return (c.r * 21 + c.g * 71 + c.b * 8) / 400;
    }
  }
}

inline float ReadF(const uint8_t* r, int x) {
  float f;
  std::memcpy(&f, r + 4 * x, 4);
  return f;
}
inline void WriteF(uint8_t* r, int x, float f) { std::memcpy(r + 4 * x, &f, 4); }
inline uint16_t Read16(const uint8_t* r, int x) { return uint16_t(r[2 * x] | (r[2 * x + 1] << 8)); }
inline void Write16(uint8_t* r, int x, uint32_t v) {
  r[2 * x] = uint8_t(v);
  r[2 * x + 1] = uint8_t(v >> 8);
}

}  // namespace

void TIEBitmap::ConvertFrom(TIEBitmap& src) {
  const TIEPixelType st = src.type_, dt = type_;
  const int w = width_, h = height_;
  const TIEColorTriple* spal = src.palette_.empty() ? nullptr : src.palette_.data();
  std::vector<uint8_t> srow(size_t(src.rowBytes_));

  if (dt == ie1bw) {
    int threshold = 0;
    if (BilevelMethod != 0) {
      // Mean colour: channels averaged per row, row averages averaged.
      int64_t sb = 0, sg = 0, sr = 0;
      for (int y = 0; y < h; ++y) {
        const uint8_t* r = src.RowPointer(y);
        int64_t rb = 0, rg = 0, rr = 0;
        for (int x = 0; x < w; ++x) {
          TIEColorTriple c = SourceColor(r, x, st, spal);
          rb += c.b;
          rg += c.g;
          rr += c.r;
        }
        sb += rb / w;
        sg += rg / w;
        sr += rr / w;
      }
      TIEColorTriple mean{uint8_t(sb / h), uint8_t(sg / h), uint8_t(sr / h)};
      threshold = IEGrey(mean);
    }
    for (int y = 0; y < h; ++y) {
      std::memcpy(srow.data(), src.RowPointer(y), srow.size());
      uint8_t* d = RowPointer(y);
      std::memset(d, 0, size_t(rowBytes_));
      for (int x = 0; x < w; ++x) {
        bool white;
        if (BilevelMethod == 0) {
          white = IEDitherMatrix[x & 7][y & 7] < DitherLevel(srow.data(), x, st, spal);
        } else {
          white = IEGrey(SourceColor(srow.data(), x, st, spal)) >= threshold;
        }
        if (white) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
      }
    }
    ReleaseMappedRows();
    src.ReleaseMappedRows();
    return;
  }

  if (dt == ie8pal && st == ie24bgr) {
    TIEQuantizer q(src, palette_.data(), std::clamp(QuantizeColors, 1, 256), -1);
    for (int y = 0; y < h; ++y) {
      std::memcpy(srow.data(), src.RowPointer(y), srow.size());
      uint8_t* d = RowPointer(y);
      for (int x = 0; x < w; ++x) {
        int idx = q.RGBIndex({srow[size_t(3 * x)], srow[size_t(3 * x + 1)], srow[size_t(3 * x + 2)]});
        d[x] = uint8_t(idx < 0 ? 255 : std::min(idx, 255));
      }
    }
    ReleaseMappedRows();
    src.ReleaseMappedRows();
    return;
  }

  if (dt == ie8pal) {
    if (st == ie1bw) {
      palette_[0] = {0, 0, 0};
      palette_[1] = {255, 255, 255};
    } else {
      for (int i = 0; i < 256; ++i) palette_[size_t(i)] = {uint8_t(i), uint8_t(i), uint8_t(i)};
    }
  }

  for (int y = 0; y < h; ++y) {
    std::memcpy(srow.data(), src.RowPointer(y), srow.size());
    const uint8_t* s = srow.data();
    uint8_t* d = RowPointer(y);
    for (int x = 0; x < w; ++x) {
      switch (dt) {
        case ie8pal:
          switch (st) {
            case ie1bw: d[x] = (s[x >> 3] >> (7 - (x & 7))) & 1; break;
            case ie8gray: d[x] = s[x]; break;
            case ie16gray: d[x] = uint8_t(Read16(s, x) / 256); break;
            case ie32f: d[x] = IEFloatTo8(ReadF(s, x)); break;
            default: break;
          }
          break;
        case ie8gray:
          switch (st) {
            case ie16gray: d[x] = uint8_t(Read16(s, x) / 256); break;
            case ie32f: d[x] = IEFloatTo8(ReadF(s, x)); break;
            default: d[x] = uint8_t(st == ie1bw ? SourceColor(s, x, st, spal).r : IEGrey(SourceColor(s, x, st, spal)));
          }
          break;
        case ie16gray:
          switch (st) {
            case ie1bw: Write16(d, x, SourceColor(s, x, st, spal).r ? 65535 : 0); break;
            case ie8gray: Write16(d, x, uint32_t(s[x]) * 256); break;
            case ie32f: Write16(d, x, uint32_t(IETrunc(double(ReadF(s, x)) * 65535))); break;
            default: Write16(d, x, uint32_t(IEGrey16(SourceColor(s, x, st, spal))));
          }
          break;
        case ie24bgr: {
          TIEColorTriple c;
          if (st == ie16gray) {
            uint8_t v = uint8_t(Read16(s, x) / 256);
            c = {v, v, v};
          } else {
            c = SourceColor(s, x, st, spal);
          }
          std::memcpy(d + 3 * x, &c, 3);
          break;
        }
        case ie32f:
          switch (st) {
            case ie1bw: WriteF(d, x, SourceColor(s, x, st, spal).r ? 1.0f : 0.0f); break;
            case ie8gray: WriteF(d, x, float(s[x] / 255.0)); break;
            case ie16gray: WriteF(d, x, float(Read16(s, x) / 65535.0)); break;
            default: WriteF(d, x, float(IEGreyF(SourceColor(s, x, st, spal))));
          }
          break;
        default: break;
      }
    }
  }
  ReleaseMappedRows();
  src.ReleaseMappedRows();
}

void TIEBitmap::SetPixelType(TIEPixelType t) {
  if (t == type_) return;
  if (!HasPixels() || t == ieNone || type_ == ieNone) {
    // Nothing to convert: reallocate for the new type when there is a size (to
    // ieNone this frees the pixels); the alpha plane stays as it is.
    std::unique_ptr<TIEBitmap> alpha = std::move(alpha_);
    if (width_ > 0 && height_ > 0) {
      try {
        AllocatePixels(width_, height_, t);
      } catch (...) {
        alpha_ = std::move(alpha);
        throw;
      }
    } else {
      type_ = t;
      bitsPerPixel_ = IEBitsPerPixel(t);
    }
    alpha_ = std::move(alpha);
    return;
  }
  const bool atPlatform = (location_ == ieTBitmap);
  if (atPlatform) {
    // Converting inside our own platform layout is the same as in memory; types the
    // platform bitmap cannot hold stay in memory afterwards.
    const bool whiteRule = (type_ == ie24bgr && t == ie1bw && BilevelMethod == 0);
    if (whiteRule) {
      // A 24-bit platform bitmap dithers with the near-white rule.
      TIEBitmap tmp;
      MoveTo(tmp);
      location_ = ieTBitmap;
      isAlphaPlane_ = tmp.isAlphaPlane_;
      AllocatePixels(tmp.width_, tmp.height_, ie1bw);
      for (int y = 0; y < height_; ++y) {
        const uint8_t* s = tmp.RowPointer(y);
        uint8_t* d = RowPointer(y);
        std::memset(d, 0, size_t(rowBytes_));
        for (int x = 0; x < width_; ++x) {
          const uint8_t* p = s + 3 * x;
          int level = (p[2] * 21 + p[1] * 71 + p[0] * 8) / 400;
          bool white = (p[0] >= 251 && p[1] >= 251 && p[2] >= 251) || IEDitherMatrix[x & 7][y & 7] < level;
          if (white) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
      }
      alpha_ = std::move(tmp.alpha_);
      return;
    }
    ChangeLocation(ieRam);
  }
  TIEBitmap tmp;
  MoveTo(tmp);
  location_ = tmp.location_;
  isAlphaPlane_ = tmp.isAlphaPlane_;
  BilevelMethod = tmp.BilevelMethod;
  QuantizeColors = tmp.QuantizeColors;
  AllocatePixels(tmp.width_, tmp.height_, t);
  ConvertFrom(tmp);
  alpha_ = std::move(tmp.alpha_);
  if (atPlatform && t != ie16gray && t != ie32f) ChangeLocation(ieTBitmap);
}

// ---------------------------------------------------------------------------
// TIEMask

void TIEMask::AllocateBits(int width, int height, int bitsPerPixel) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  bpp_ = bitsPerPixel == 1 ? 1 : 8;
  rowLen_ = bpp_ == 1 ? (width_ + 7) / 8 : width_;
  bits_.assign(size_t(rowLen_) * size_t(height_), 0);
}

void TIEMask::Fill(uint8_t value) {
  if (bpp_ == 1) std::fill(bits_.begin(), bits_.end(), value ? 0xFF : 0);
  else std::fill(bits_.begin(), bits_.end(), value);
}

uint8_t TIEMask::GetPixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  const uint8_t* r = bits_.data() + size_t(rowLen_) * size_t(y);
  if (bpp_ == 1) return ((r[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
  return r[x];
}

void TIEMask::SetPixel(int x, int y, uint8_t v) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  uint8_t* r = bits_.data() + size_t(rowLen_) * size_t(y);
  if (bpp_ == 1) {
    if (v) r[x >> 3] |= uint8_t(0x80 >> (x & 7));
    else r[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
  } else {
    r[x] = v;
  }
}

void TIEMask::CopyToAlpha(TIEBitmap& bmp) const {
  TIEBitmap* a = bmp.AlphaPlane();
  if (!a) return;
  const int w = std::min(width_, a->Width()), h = std::min(height_, a->Height());
  bool allOpaque = true;
  for (int y = 0; y < h; ++y) {
    uint8_t* d = a->RowPointer(y);
    if (bpp_ == 8) {
      const uint8_t* r = bits_.data() + size_t(rowLen_) * size_t(y);
      std::memcpy(d, r, size_t(w));
      uint8_t all = 255;
      for (int x = 0; x < w; ++x) all &= r[x];
      allOpaque &= all == 255;
      continue;
    }
    for (int x = 0; x < w; ++x) {
      d[x] = GetPixel(x, y);
      allOpaque &= d[x] == 255;
    }
  }
  a->UniformMax = allOpaque && w == a->Width() && h == a->Height();
}

void TIEMask::CopyFromAlpha(TIEBitmap& bmp) {
  AllocateBits(bmp.Width(), bmp.Height(), 8);
  if (!bmp.HasAlphaPlane()) {
    Fill(255);
    return;
  }
  TIEBitmap* a = bmp.AlphaPlane();
  for (int y = 0; y < height_; ++y) std::memcpy(ScanLine(y), a->RowPointer(y), size_t(width_));
}

void BitmapToRGBA(TIEBitmap& bitmap, std::vector<uint8_t>& rgba) {
  TIEBitmap copy;
  TIEBitmap* bmp = &bitmap;
  if (bitmap.PixelType() != ie24bgr) {
    copy.CopyFrom(bitmap);
    copy.SetPixelType(ie24bgr);
    bmp = &copy;
  }
  const int w = bmp->Width(), h = bmp->Height();
  rgba.resize(size_t(w) * size_t(h) * 4);
  TIEBitmap* alpha = bitmap.HasAlphaPlane() ? bitmap.AlphaPlane() : nullptr;
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = bmp->RowPointer(y);
    const uint8_t* a = alpha && y < alpha->Height() ? alpha->RowPointer(y) : nullptr;
    uint8_t* out = rgba.data() + size_t(y) * size_t(w) * 4;
    for (int x = 0; x < w; ++x, p += 3, out += 4) {
      out[0] = p[2], out[1] = p[1], out[2] = p[0];
      out[3] = a && x < alpha->Width() ? a[x] : 255;
    }
  }
}

}  // namespace tavrelo
