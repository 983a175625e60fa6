// SPDX-License-Identifier: GPL-3.0-or-later
#include "mview/virtual_dib_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "image/byte_order.h"
#include "image/settings.h"
#include "image/stream.h"

namespace tavrelo {

// ---------------------------------------------------------------- backing file

TIEBackingFile::~TIEBackingFile() {
  // Closes only a descriptor that Create opened; after a failed Create, fd_ is already -1.
  if (fd_ >= 0) ::close(fd_);
}

bool TIEBackingFile::Create(int64_t size) {
  std::string dir;
  // A throwing temp-directory lookup counts as failure, and an empty result falls back to /tmp.
  try {
    dir = EffectiveTempDirectory();
  } catch (const std::exception&) {
    return false;
  }
  if (dir.empty()) dir = "/tmp";
  if (dir.back() != '/') dir += '/';
  std::string tmpl = dir + "tavrelo-store-XXXXXX";
  // mkstemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
  // template.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const int fd = ::mkstemp(buf.data());
  if (fd < 0) return false;
  fd_ = fd;
  // name_ keeps the generated path even though the entry is removed on the next line, so FileName
  // names a path that no longer exists.
  name_ = buf.data();
  // Unlinked at once: the pixels never outlive the process, even after a crash.
  ::unlink(name_.c_str());
  // If the initial size cannot be set, the descriptor is closed and IsOpen turns false, so every
  // later Add fails.
  if (!Resize(size)) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

bool TIEBackingFile::Resize(int64_t size) {
  if (fd_ < 0 || size < 0) return false;
  // size_ changes only after ftruncate succeeds; ReadAt and WriteAt check their ranges against it.
  if (::ftruncate(fd_, off_t(size)) != 0) return false;
  size_ = size;
  return true;
}

bool TIEBackingFile::ReadAt(int64_t pos, void* buf, int64_t n) const {
  // Any range that starts before 0 or ends past the current size is refused before the file is
  // touched.
  if (fd_ < 0 || pos < 0 || n < 0 || pos + n > size_) return false;
  return ReadFullAt(fd_, pos, buf, n);
}

bool TIEBackingFile::WriteAt(int64_t pos, const void* buf, int64_t n) {
  if (fd_ < 0 || pos < 0 || n < 0 || pos + n > size_) return false;
  return WriteFullAt(fd_, pos, buf, n);
}

// ---------------------------------------------------------------- store

namespace {
// The largest block Add accepts, and the total that Reserve checks n blocks against: 2^32 bytes.
constexpr int64_t kMaxBlock = int64_t(1) << 32;

// Alpha rows are rounded up to a multiple of 4 bytes: w = 5 gives 8.
int AlphaRowBytes(int w) { return (w + 3) & ~3; }

// Cached images live in memory whatever their size.
std::unique_ptr<TIEBitmap> NewRamBitmap() {
  auto b = std::make_unique<TIEBitmap>();
  b->SetFileThreshold(std::numeric_limits<int64_t>::max());
  b->SetLocationHint(ieRam);
  return b;
}
}  // namespace

// The cache always holds at least one image. If the backing file cannot be created, the list stays
// usable but Add returns -1.
TIEVirtualDIBList::TIEVirtualDIBList(int cacheSize) : cacheSize_(std::max(1, cacheSize)) { file_.Create(kGrowStep); }

TIEVirtualDIBList::~TIEVirtualDIBList() = default;

// The block is the header plus padded pixel rows, and with alpha one flag byte plus padded alpha
// rows. For example, 10 x 2 with alpha adds 1 + 2 * 12 = 25 bytes. Non-positive sizes give 0,
// which Add and Reserve reject.
int64_t TIEVirtualDIBList::BlockSize(int width, int height, TIEPixelType type, bool withAlpha) {
  if (width <= 0 || height <= 0) return 0;
  const int bpp = type == ie1bw ? 1 : 24;
  int64_t size = kHeaderSize + int64_t(height) * IERowBytes(width, bpp);
  if (withAlpha) size += 1 + int64_t(height) * AlphaRowBytes(width);
  return size;
}

const TIEVirtualDIBList::Slot* TIEVirtualDIBList::SlotOf(int handle) const {
  // Out-of-range handles and handles of removed images both give nullptr, so the accessors below
  // return 0, ieNone or -1 for them.
  if (handle < 0 || handle >= int(slots_.size()) || !slots_[size_t(handle)].used) return nullptr;
  return &slots_[size_t(handle)];
}

bool TIEVirtualDIBList::IsValid(int handle) const { return SlotOf(handle) != nullptr; }
int TIEVirtualDIBList::Width(int h) const { return SlotOf(h) ? SlotOf(h)->width : 0; }
int TIEVirtualDIBList::Height(int h) const { return SlotOf(h) ? SlotOf(h)->height : 0; }
TIEPixelType TIEVirtualDIBList::PixelType(int h) const { return SlotOf(h) ? SlotOf(h)->type : ieNone; }
int TIEVirtualDIBList::OriginalWidth(int h) const { return SlotOf(h) ? SlotOf(h)->origW : 0; }
int TIEVirtualDIBList::OriginalHeight(int h) const { return SlotOf(h) ? SlotOf(h)->origH : 0; }
int64_t TIEVirtualDIBList::BlockOffset(int h) const { return SlotOf(h) ? SlotOf(h)->offset : -1; }

void TIEVirtualDIBList::SetOriginalSize(int h, int w, int hh) {
  if (!SlotOf(h)) return;
  slots_[size_t(h)].origW = w;
  slots_[size_t(h)].origH = hh;
}

// First fit over the offset-ordered free list: an exact fit removes the entry, and a larger one is
// shrunk from its front.
int64_t TIEVirtualDIBList::Allocate(int64_t size) {
  for (size_t k = 0; k < freeBlocks_.size(); ++k) {
    FreeBlock& f = freeBlocks_[k];
    if (f.size < size) continue;
    const int64_t at = f.offset;
    if (f.size == size) {
      freeBlocks_.erase(freeBlocks_.begin() + long(k));
    } else {
      f.offset += size;
      f.size -= size;
    }
    return at;
  }
  // Otherwise the block goes at the tail, and the file grows by at least one step to a multiple of
  // kGrowStep. With file size 131072, end_ 100000 and a 65536-byte block, need is 165536 and the
  // file grows to 196608.
  const int64_t at = end_;
  const int64_t need = end_ + size;
  if (need > file_.Size()) {
    int64_t grown = std::max(file_.Size() + kGrowStep, need);
    grown = (grown + kGrowStep - 1) / kGrowStep * kGrowStep;
    // A failed resize returns -1 and leaves end_ unchanged.
    if (!file_.Resize(grown)) return -1;
  }
  end_ = need;
  return at;
}

void TIEVirtualDIBList::Release(int64_t offset, int64_t size) {
  auto it = std::lower_bound(freeBlocks_.begin(), freeBlocks_.end(), offset,
                             [](const FreeBlock& f, int64_t o) { return f.offset < o; });
  // The list stays sorted by offset. Overlaps with existing free blocks are not checked, so a
  // range must be released only once.
  it = freeBlocks_.insert(it, FreeBlock{offset, size});
  // Merge with the neighbours so that large blocks can be reused.
  if (it + 1 != freeBlocks_.end() && it->offset + it->size == (it + 1)->offset) {
    it->size += (it + 1)->size;
    freeBlocks_.erase(it + 1);
  }
  if (it != freeBlocks_.begin() && (it - 1)->offset + (it - 1)->size == it->offset) {
    (it - 1)->size += it->size;
    it = freeBlocks_.erase(it) - 1;
  }
  // A free block at the end gives its room back to the tail.
  if (!freeBlocks_.empty() && freeBlocks_.back().offset + freeBlocks_.back().size == end_) {
    // Only end_ moves back. The file keeps its size, and the next Allocate at the tail reuses that
    // room.
    end_ = freeBlocks_.back().offset;
    freeBlocks_.pop_back();
  }
}

namespace {
// Collects rows and writes them in pieces, so a large image never needs a second
// full-size copy in memory.
class ChunkWriter {
 public:
  // Rows collect in a buffer of up to 1 MiB, which is written out whenever it fills.
  ChunkWriter(TIEBackingFile& f, int64_t pos) : f_(f), pos_(pos) { buf_.reserve(kChunk); }
  void Put(const uint8_t* p, size_t n) {
    while (n > 0) {
      const size_t k = std::min(n, kChunk - buf_.size());
      buf_.insert(buf_.end(), p, p + k);
      p += k;
      n -= k;
      if (buf_.size() == kChunk) Flush();
    }
  }
  bool Flush() {
    if (!buf_.empty()) {
      // After a failed write, ok_ stays false and later writes are skipped while pos_ still
      // advances. The failure shows in the final Flush that WriteBlock returns.
      ok_ = ok_ && f_.WriteAt(pos_, buf_.data(), int64_t(buf_.size()));
      pos_ += int64_t(buf_.size());
      buf_.clear();
    }
    return ok_;
  }

 private:
  static constexpr size_t kChunk = size_t(1) << 20;
  TIEBackingFile& f_;
  int64_t pos_;
  std::vector<uint8_t> buf_;
  bool ok_ = true;
};
}  // namespace

bool TIEVirtualDIBList::WriteBlock(Slot& s, TIEBitmap& bmp) {
  const int w = s.width, h = s.height;
  const int bpp = s.type == ie1bw ? 1 : 24;
  const int rowBytes = IERowBytes(w, bpp);
  uint8_t head[kHeaderSize] = {};
  // These are DIB info-header fields: header size 40, width, and a positive height meaning rows
  // are stored bottom first. One plane goes at byte 12 and the bit depth at byte 14.
  PutLE32(head + 0, 40);
  PutLE32(head + 4, uint32_t(w));
  PutLE32(head + 8, uint32_t(h));
  head[12] = 1;
  head[14] = uint8_t(bpp);
  // Colour table: black, white.
  head[44] = head[45] = head[46] = 255;
  ChunkWriter out(file_, s.offset);
  out.Put(head, kHeaderSize);
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes), 0);
  // Copies at most the bytes both row layouts have; the rest of the row buffer stays zero from its
  // creation.
  const int srcRow = std::min(rowBytes, bmp.RowBytes());
  for (int y = h - 1; y >= 0; --y) {
    if (const uint8_t* src = bmp.RowPointer(y)) std::memcpy(row.data(), src, size_t(srcRow));
    out.Put(row.data(), row.size());
  }
  if (s.hasAlpha) {
    TIEBitmap* alpha = bmp.AlphaPlane();
    const int arow = AlphaRowBytes(w);
    // The flag is 1 only when every alpha byte is 255, and the scan stops at the first other
    // value. A missing plane or row counts as opaque.
    bool opaque = true;
    for (int y = 0; y < h && alpha && opaque; ++y) {
      const uint8_t* src = alpha->RowPointer(y);
      for (int x = 0; src && x < w && opaque; ++x) opaque = src[x] == 255;
    }
    const uint8_t flag = opaque ? 1 : 0;
    out.Put(&flag, 1);
    // The buffer starts at 255, so the padding bytes of each alpha row are stored as opaque.
    std::vector<uint8_t> arowBuf(static_cast<size_t>(arow), 255);
    for (int y = h - 1; y >= 0; --y) {
      if (alpha)
        if (const uint8_t* src = alpha->RowPointer(y))
          std::memcpy(arowBuf.data(), src, size_t(std::min(w, alpha->RowBytes())));
      out.Put(arowBuf.data(), arowBuf.size());
    }
  }
  return out.Flush();
}

std::unique_ptr<TIEBitmap> TIEVirtualDIBList::ReadBlock(const Slot& s) {
  uint8_t head[kHeaderSize];
  if (!file_.ReadAt(s.offset, head, kHeaderSize)) return nullptr;
  const int bpp = s.type == ie1bw ? 1 : 24;
  // A header that does not match the slot's width, height and depth fails the read, so Get returns
  // nullptr rather than a wrongly shaped image.
  if (GetLE32(head) != 40 || GetLE32(head + 4) != uint32_t(s.width) || GetLE32(head + 8) != uint32_t(s.height) ||
      head[14] != bpp)
    return nullptr;
  auto bmp = NewRamBitmap();
  if (!bmp->AllocatePixels(s.width, s.height, s.type)) return nullptr;
  const int rowBytes = IERowBytes(s.width, bpp);
  // Only the bytes the in-memory row has room for are copied; file padding beyond that is dropped.
  const int dstRow = std::min(rowBytes, bmp->RowBytes());
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
  int64_t pos = s.offset + kHeaderSize;
  for (int y = s.height - 1; y >= 0; --y, pos += rowBytes) {
    if (!file_.ReadAt(pos, row.data(), rowBytes)) return nullptr;
    std::memcpy(bmp->RowPointer(y), row.data(), size_t(dstRow));
  }
  if (s.hasAlpha) {
    uint8_t flag = 1;
    // With flag 1, nothing more is read, and no alpha rows are copied into the new bitmap.
    if (!file_.ReadAt(pos, &flag, 1)) return nullptr;
    ++pos;
    if (flag == 0) {  // a plane that is all opaque is not kept
      TIEBitmap* alpha = bmp->AlphaPlane();
      const int arow = AlphaRowBytes(s.width);
      std::vector<uint8_t> a(static_cast<size_t>(arow));
      for (int y = s.height - 1; alpha && y >= 0; --y, pos += arow) {
        if (!file_.ReadAt(pos, a.data(), arow)) return nullptr;
        // Only w bytes per row are copied, leaving the 4-byte padding behind.
        std::memcpy(alpha->RowPointer(y), a.data(), size_t(s.width));
      }
    }
  }
  return bmp;
}

int TIEVirtualDIBList::Add(TIEBitmap& bmp) {
  if (!file_.IsOpen() || !bmp.HasPixels()) return -1;
  const int w = bmp.Width(), h = bmp.Height();
  // Every type other than ie1bw is stored as ie24bgr, converted in a temporary copy when needed. A
  // conversion that yields another type or width fails the Add.
  const TIEPixelType type = bmp.PixelType() == ie1bw ? ie1bw : ie24bgr;
  const bool withAlpha = bmp.HasAlphaPlane();
  const int64_t size = BlockSize(w, h, type, withAlpha);
  if (size <= 0 || size > kMaxBlock) return -1;

  // Other pixel types are kept as 24-bit colour.
  std::unique_ptr<TIEBitmap> converted;
  TIEBitmap* src = &bmp;
  if (bmp.PixelType() != type) {
    converted = NewRamBitmap();
    converted->CopyFrom(bmp);
    converted->SetPixelType(type);
    if (converted->PixelType() != type || converted->Width() != w) return -1;
    src = converted.get();
  }

  int handle;
  // Freed handles are reused, last freed first, before the slot vector grows.
  if (!freeSlots_.empty()) {
    handle = freeSlots_.back();
    freeSlots_.pop_back();
  } else {
    handle = int(slots_.size());
    slots_.emplace_back();
  }
  Slot& s = slots_[size_t(handle)];
  // Resetting the slot drops any state left from the handle's previous use, including a cached
  // image.
  s = Slot{};
  s.offset = Allocate(size);
  if (s.offset < 0) {
    freeSlots_.push_back(handle);
    return -1;
  }
  s.used = true;
  s.size = size;
  s.width = w;
  s.height = h;
  s.type = type;
  s.hasAlpha = withAlpha;
  // The original size starts as the stored size until SetOriginalSize changes it.
  s.origW = w;
  s.origH = h;
  // A failed write gives back both the block and the handle, and -1 tells the caller nothing was
  // stored.
  if (!WriteBlock(s, *src)) {
    Release(s.offset, s.size);
    s.used = false;
    freeSlots_.push_back(handle);
    return -1;
  }
  ++live_;
  return handle;
}

void TIEVirtualDIBList::Remove(int handle) {
  // The cached copy is dropped without being written back, even when it was marked changed.
  if (!SlotOf(handle)) return;
  Slot& s = slots_[size_t(handle)];
  lru_.remove(handle);
  s.cached.reset();
  Release(s.offset, s.size);
  s.used = false;
  freeSlots_.push_back(handle);
  // The file shrinks only when the last live image goes; otherwise freed room stays in the file
  // for reuse.
  if (--live_ == 0) {
    // Nothing left: the file shrinks to one growth step.
    freeBlocks_.clear();
    end_ = 0;
    file_.Resize(kGrowStep);
  }
}

void TIEVirtualDIBList::Clear() {
  // Remove ignores unused slots, so looping over every index is enough. Clearing slots_ afterwards
  // restarts handles at 0.
  for (int h = 0; h < int(slots_.size()); ++h) Remove(h);
  slots_.clear();
  freeSlots_.clear();
}

void TIEVirtualDIBList::Touch(int handle) {
  // A linear search of the recency list, which holds at most one more entry than the cache size.
  auto it = std::find(lru_.begin(), lru_.end(), handle);
  if (it != lru_.end()) lru_.erase(it);
  lru_.push_front(handle);
}

void TIEVirtualDIBList::Evict() {
  // Called only by TrimCache while the list is longer than cacheSize_, which is at least 1, so the
  // list is never empty here.
  const int victim = lru_.back();
  lru_.pop_back();
  Slot& s = slots_[size_t(victim)];
  if (s.dirty && s.cached) {
    // The image may have been edited in place: size and type must still match.
    if (s.cached->Width() == s.width && s.cached->Height() == s.height) WriteBlock(s, *s.cached);
  }
  s.dirty = false;
  s.cached.reset();
}

void TIEVirtualDIBList::TrimCache() {
  while (int(lru_.size()) > cacheSize_) Evict();
}

TIEBitmap* TIEVirtualDIBList::Get(int handle) {
  if (!SlotOf(handle)) return nullptr;
  Slot& s = slots_[size_t(handle)];
  if (!s.cached) {
    s.cached = ReadBlock(s);
    if (!s.cached) return nullptr;
    s.dirty = false;
  }
  // The handle moves to the front before trimming, and cacheSize_ is at least 1, so the image just
  // returned is never the one evicted.
  Touch(handle);
  TrimCache();
  return s.cached.get();
}

void TIEVirtualDIBList::MarkChanged(int handle) {
  // Only an image currently in memory can be marked; marking one that is not loaded has no effect.
  if (SlotOf(handle) && slots_[size_t(handle)].cached) slots_[size_t(handle)].dirty = true;
}

void TIEVirtualDIBList::SetCacheSize(int n) {
  // Shrinking the cache evicts the least recently used images at once, writing changed ones back.
  cacheSize_ = std::max(1, n);
  TrimCache();
}

void TIEVirtualDIBList::Reserve(int n, int width, int height, TIEPixelType type, bool withAlpha) {
  const int64_t block = BlockSize(width, height, type, withAlpha);
  if (n <= 0 || block <= 0 || !file_.IsOpen()) return;
  // Dividing rather than multiplying keeps block * n from overflowing. Requests over kMaxBlock in
  // total are ignored.
  if (block > kMaxBlock / n) return;
  const int64_t need = end_ + block * n;
  // Only the file grows, rounded up to a whole step, while end_ stays put. Later Allocate calls
  // find the room without resizing, and free blocks are not counted.
  if (need > file_.Size()) file_.Resize((need + kGrowStep - 1) / kGrowStep * kGrowStep);
}

}  // namespace tavrelo
