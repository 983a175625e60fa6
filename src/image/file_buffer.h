// SPDX-License-Identifier: GPL-3.0-or-later
// The temporary file behind a bitmap whose pixels do not stay in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavrelo {

// A temporary file holding pixels, mapped piece by piece.
class TIEFileBuffer {
 public:
  TIEFileBuffer() = default;
  ~TIEFileBuffer() { Release(); }
  // Creates the file in the temporary folder and sizes it; false on failure.
  bool Create(int64_t size);
  bool IsAllocated() const { return fd_ >= 0; }
  int64_t Size() const { return size_; }
  // Maps size bytes at pos; the block is read from the file when access has the read flag.
  uint8_t* Map(int64_t pos, int64_t size, uint8_t access);
  // Unmaps a block, writing it back when it was mapped with the write flag.
  void Unmap(uint8_t* block);
  void UnmapAll();
  void Release();
  // Plain I/O for whole-file copies.
  bool ReadAt(int64_t pos, void* buf, int64_t n);
  bool WriteAt(int64_t pos, const void* buf, int64_t n);
  const std::string& FileName() const { return name_; }

 private:
  struct Piece {
    int64_t pos;
    int64_t size;
    uint8_t access;
    std::unique_ptr<uint8_t[]> block;
  };
  int fd_ = -1;
  std::string name_;
  int64_t size_ = 0;
  std::vector<Piece> pieces_;
};

}  // namespace tavrelo
