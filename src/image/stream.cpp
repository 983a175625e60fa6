// SPDX-License-Identifier: GPL-3.0-or-later
#include "image/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavrelo {

namespace {
// Size of the read window and of the write buffer that triggers a flush; reads of at least this
// size skip the window.
constexpr int64_t kBufSize = 64 * 1024;

// Reads errno at the moment of the call, so it must run before anything else can change errno.
std::string ErrText(const std::string& what, const std::string& path) {
  return what + " \"" + path + "\": " + std::strerror(errno);
}
}  // namespace

void TIEStream::ReadBuffer(void* buf, int64_t n) {
  if (n <= 0) return;
  if (Read(buf, n) != n) throw IEError("Stream read error");
}

void TIEStream::WriteBuffer(const void* buf, int64_t n) {
  if (n <= 0) return;
  if (Write(buf, n) != n) throw IEError("Stream write error");
}

// A negative n copies until src returns 0. A short source ends the loop early, and the count
// copied so far is returned.
int64_t TIEStream::CopyFrom(TIEStream& src, int64_t n) {
  std::vector<uint8_t> buf(kBufSize);
  int64_t copied = 0;
  while (n < 0 || copied < n) {
    int64_t want = kBufSize;
    // For n = 100000, the first chunk asks for 65536 bytes and the second for 34464.
    if (n >= 0) want = std::min<int64_t>(want, n - copied);
    int64_t got = src.Read(buf.data(), want);
    if (got <= 0) break;
    WriteBuffer(buf.data(), got);
    copied += got;
  }
  return copied;
}

// ---------------------------------------------------------------------------

TIEFileStream::TIEFileStream(const std::string& path, TFileMode mode) : path_(path) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case TFileMode::Read: flags |= O_RDONLY; break;
    case TFileMode::Create: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case TFileMode::ReadWrite: flags |= O_RDWR; break;
  }
  fd_ = ::open(path.c_str(), flags, 0644);
  if (fd_ < 0) {
    throw IEError(ErrText(mode == TFileMode::Create ? "Cannot create file" : "Cannot open file", path));
  }
  struct stat st;
  // Opening a directory read-only succeeds, so it is refused here, with errno set for ErrText.
  if (::fstat(fd_, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      errno = EISDIR;
      throw IEError(ErrText("Cannot open file", path));
    }
    // Size is taken only here and by writes, never asked of the file again.
    size_ = st.st_size;
  }
}

TIEFileStream::~TIEFileStream() {
  try {
    // Errors are swallowed here; WriteWholeFile calls Flush itself so that they still raise.
    Flush();
  } catch (...) {
  }
  if (fd_ >= 0) ::close(fd_);
}

void TIEFileStream::Flush() {
  if (wbuf_.empty()) return;
  const uint8_t* p = wbuf_.data();
  int64_t left = int64_t(wbuf_.size());
  int64_t at = wbufStart_;
  // pwrite at wbufStart_ leaves the descriptor offset untouched and resumes after short writes. On
  // failure the buffered bytes are dropped.
  while (left > 0) {
    ssize_t w = ::pwrite(fd_, p, size_t(left), at);
    if (w < 0) {
      if (errno == EINTR) continue;
      wbuf_.clear();
      throw IEError(ErrText("Cannot write file", path_));
    }
    p += w;
    at += w;
    left -= w;
  }
  wbuf_.clear();
}

void TIEFileStream::DropReadBuffer() { rbufLen_ = 0; }

int64_t TIEFileStream::Read(void* buf, int64_t n) {
  if (n <= 0) return 0;
  // Pending writes go out first, so a read sees them.
  Flush();
  uint8_t* out = static_cast<uint8_t*>(buf);
  int64_t done = 0;
  while (done < n) {
    if (pos_ >= rbufStart_ && pos_ < rbufStart_ + rbufLen_) {
      int64_t avail = rbufStart_ + rbufLen_ - pos_;
      int64_t take = std::min(avail, n - done);
      std::memcpy(out + done, rbuf_.data() + (pos_ - rbufStart_), size_t(take));
      done += take;
      pos_ += take;
      continue;
    }
    int64_t want = n - done;
    // A request of at least 64 KiB that misses the window is read straight into the caller's
    // memory.
    if (want >= kBufSize) {
      // Large reads go straight to the caller.
      ssize_t r = ::pread(fd_, out + done, size_t(want), pos_);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      done += r;
      pos_ += r;
      continue;
    }
    rbuf_.resize(kBufSize);
    ssize_t r = ::pread(fd_, rbuf_.data(), size_t(kBufSize), pos_);
    if (r < 0 && errno == EINTR) continue;
    // End of file or an error: the short count read so far is returned.
    if (r <= 0) {
      rbufLen_ = 0;
      break;
    }
    rbufStart_ = pos_;
    rbufLen_ = r;
  }
  return done;
}

int64_t TIEFileStream::Write(const void* buf, int64_t n) {
  if (n <= 0) return 0;
  // The read window may hold bytes that this write replaces.
  DropReadBuffer();
  // wbuf_ holds one run starting at wbufStart_; a write elsewhere, after a seek, first flushes
  // that run.
  if (!wbuf_.empty() && wbufStart_ + int64_t(wbuf_.size()) != pos_) Flush();
  if (wbuf_.empty()) wbufStart_ = pos_;
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  wbuf_.insert(wbuf_.end(), p, p + n);
  pos_ += n;
  size_ = std::max(size_, pos_);
  // Write always reports n; a failed disk write only surfaces as IEError from a later Flush.
  if (int64_t(wbuf_.size()) >= kBufSize) Flush();
  return n;
}

void TIEFileStream::SetPosition(int64_t pos) { pos_ = pos < 0 ? 0 : pos; }

int64_t TIEFileStream::Size() { return size_; }

void TIEFileStream::SetSize(int64_t size) {
  Flush();
  DropReadBuffer();
  if (::ftruncate(fd_, size) != 0) throw IEError(ErrText("Cannot resize file", path_));
  size_ = size;
  if (pos_ > size) pos_ = size;
}

// ---------------------------------------------------------------------------

int64_t TIEMemoryStream::Read(void* buf, int64_t n) {
  if (n <= 0 || pos_ >= int64_t(data_.size())) return 0;
  int64_t take = std::min<int64_t>(n, int64_t(data_.size()) - pos_);
  std::memcpy(buf, data_.data() + pos_, size_t(take));
  pos_ += take;
  return take;
}

int64_t TIEMemoryStream::Write(const void* buf, int64_t n) {
  if (n <= 0) return 0;
  // Writing past the end grows the vector, zero-filling any gap.
  if (pos_ + n > int64_t(data_.size())) data_.resize(size_t(pos_ + n));
  std::memcpy(data_.data() + pos_, buf, size_t(n));
  pos_ += n;
  return n;
}

void TIEMemoryStream::SetSize(int64_t size) {
  data_.resize(size_t(std::max<int64_t>(size, 0)));
  if (pos_ > size) pos_ = size;
}

bool ReadFullAt(int fd, int64_t pos, void* buf, int64_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, size_t(n), off_t(pos));
    if (r < 0 && errno == EINTR) continue;
    // r == 0 means the file ended before n bytes.
    if (r <= 0) return false;
    p += r;
    pos += r;
    n -= r;
  }
  return true;
}

bool WriteFullAt(int fd, int64_t pos, const void* buf, int64_t n) {
  auto* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, size_t(n), off_t(pos));
    if (w < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, which stops the loop.
    if (w <= 0) return false;
    p += w;
    pos += w;
    n -= w;
  }
  return true;
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  TIEFileStream f(path, TFileMode::Read);
  // Sized from the cached size; ReadBuffer raises if the file holds fewer bytes.
  std::vector<uint8_t> data(size_t(f.Size()));
  f.ReadBuffer(data.data(), int64_t(data.size()));
  return data;
}

void WriteWholeFile(const std::string& path, const void* data, size_t n) {
  TIEFileStream f(path, TFileMode::Create);
  f.WriteBuffer(data, int64_t(n));
  f.Flush();
}

}  // namespace tavrelo
