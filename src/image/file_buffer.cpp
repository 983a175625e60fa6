// SPDX-License-Identifier: GPL-3.0-or-later
// TIEFileBuffer: a temporary file that holds a bitmap's rows, read and written a
// piece at a time.
#include "image/file_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "image/bitmap.h"
#include "image/settings.h"
#include "image/stream.h"

namespace tavrelo {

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

}  // namespace tavrelo
