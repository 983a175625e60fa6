// SPDX-License-Identifier: GPL-3.0-or-later
// Image store of the thumbnail view: every image is one block in a temporary backing
// file, and only a few recently used images are held in memory.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "image/bitmap.h"

namespace tavrelo {

// A temporary file that can grow and shrink; removed from disk when freed.
class TIEBackingFile {
 public:
  TIEBackingFile() = default;
  ~TIEBackingFile();
  TIEBackingFile(const TIEBackingFile&) = delete;
  TIEBackingFile& operator=(const TIEBackingFile&) = delete;

  // Creates the file in the temporary folder; false when that is impossible.
  bool Create(int64_t size);
  bool IsOpen() const { return fd_ >= 0; }
  int64_t Size() const { return size_; }
  bool Resize(int64_t size);
  bool ReadAt(int64_t pos, void* buf, int64_t n) const;
  bool WriteAt(int64_t pos, const void* buf, int64_t n);
  const std::string& FileName() const { return name_; }

 private:
  int fd_ = -1;
  int64_t size_ = 0;
  std::string name_;
};

// Block layout: 40-byte DIB header, 8-byte two-entry colour table, pixel rows bottom
// row first (rows padded to 32 bits), then with an alpha plane a one-byte "all
// opaque" flag and the alpha rows (bottom first, padded to 4 bytes).
// Only ie1bw and ie24bgr are stored; other pixel types are stored as ie24bgr.
class TIEVirtualDIBList {
 public:
  static constexpr int64_t kGrowStep = 65536;
  static constexpr int kHeaderSize = 48;  // header + colour table

  explicit TIEVirtualDIBList(int cacheSize = 10);
  ~TIEVirtualDIBList();
  TIEVirtualDIBList(const TIEVirtualDIBList&) = delete;
  TIEVirtualDIBList& operator=(const TIEVirtualDIBList&) = delete;

  // Stores a copy of bmp; returns a handle >= 0, or -1 when the pixels cannot be
  // kept (no backing file, empty or oversized bitmap).
  int Add(TIEBitmap& bmp);
  // Frees the block for reuse; the handle becomes invalid.
  void Remove(int handle);
  void Clear();

  // The image in memory; stays valid until the next call that touches another
  // image of this store (the least recently used one may then be dropped).
  // Returns nullptr for an invalid handle or when the block cannot be read.
  TIEBitmap* Get(int handle);
  // Marks a fetched image as changed so that it is written back when dropped.
  void MarkChanged(int handle);

  bool IsValid(int handle) const;
  int Width(int handle) const;
  int Height(int handle) const;
  TIEPixelType PixelType(int handle) const;
  // Size of the image before it was reduced for storing (0 when unknown).
  int OriginalWidth(int handle) const;
  int OriginalHeight(int handle) const;
  void SetOriginalSize(int handle, int w, int h);

  // Grows the backing file once for n more images of this size and type.
  void Reserve(int n, int width, int height, TIEPixelType type, bool withAlpha);

  int Count() const { return live_; }
  int CacheSize() const { return cacheSize_; }
  void SetCacheSize(int n);
  int CachedCount() const { return int(lru_.size()); }
  int64_t FileSize() const { return file_.Size(); }
  bool HasFile() const { return file_.IsOpen(); }
  const std::string& FileName() const { return file_.FileName(); }
  // Block position in the file (for checks of the block reuse).
  int64_t BlockOffset(int handle) const;
  static int64_t BlockSize(int width, int height, TIEPixelType type, bool withAlpha);

 private:
  struct Slot {
    bool used = false;
    int64_t offset = 0, size = 0;
    int width = 0, height = 0;
    TIEPixelType type = ieNone;
    bool hasAlpha = false;
    int origW = 0, origH = 0;
    std::unique_ptr<TIEBitmap> cached;
    bool dirty = false;
  };
  struct FreeBlock {
    int64_t offset, size;
  };

  int64_t Allocate(int64_t size);
  void Release(int64_t offset, int64_t size);
  bool WriteBlock(Slot& s, TIEBitmap& bmp);
  std::unique_ptr<TIEBitmap> ReadBlock(const Slot& s);
  void Touch(int handle);
  void Evict();
  void TrimCache();
  const Slot* SlotOf(int handle) const;

  TIEBackingFile file_;
  std::vector<Slot> slots_;
  std::vector<int> freeSlots_;
  std::vector<FreeBlock> freeBlocks_;  // ordered by offset
  int64_t end_ = 0;                    // first byte after the last block
  std::list<int> lru_;                 // most recent first
  int cacheSize_;
  int live_ = 0;
};

}  // namespace tavrelo
