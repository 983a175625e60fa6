// SPDX-License-Identifier: GPL-3.0-or-later
// Seekable byte streams the codecs read and write: files (buffered, 64-bit
// positions) and memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "image/ie_types.h"

namespace tavrelo {

class TIEStream {
 public:
  virtual ~TIEStream() = default;
  // Reads up to n bytes; returns how many were read (0 at the end).
  virtual int64_t Read(void* buf, int64_t n) = 0;
  // Writes n bytes; returns how many were written.
  virtual int64_t Write(const void* buf, int64_t n) = 0;
  virtual int64_t Position() = 0;
  virtual void SetPosition(int64_t pos) = 0;
  virtual int64_t Size() = 0;
  // Truncates or extends; the position is clamped to the new size.
  virtual void SetSize(int64_t size) = 0;

  void Seek(int64_t pos) { SetPosition(pos); }
  void SeekRelative(int64_t delta) { SetPosition(Position() + delta); }
  bool AtEnd() { return Position() >= Size(); }
  // Like Read but raises IEError when fewer than n bytes are there.
  void ReadBuffer(void* buf, int64_t n);
  // Like Write but raises IEError when the write is short.
  void WriteBuffer(const void* buf, int64_t n);
  // Reads one byte; -1 at the end.
  int ReadByte() {
    uint8_t b;
    return Read(&b, 1) == 1 ? b : -1;
  }
  void WriteByte(uint8_t b) { WriteBuffer(&b, 1); }
  // Copies n bytes (or everything left when n < 0) from src at its position.
  int64_t CopyFrom(TIEStream& src, int64_t n);
};

enum class TFileMode { Read, Create, ReadWrite };

// A file with its own read/write buffer. Errors opening or creating the file
// raise IEError naming the file.
class TIEFileStream : public TIEStream {
 public:
  TIEFileStream(const std::string& path, TFileMode mode);
  ~TIEFileStream() override;
  TIEFileStream(const TIEFileStream&) = delete;
  TIEFileStream& operator=(const TIEFileStream&) = delete;

  int64_t Read(void* buf, int64_t n) override;
  int64_t Write(const void* buf, int64_t n) override;
  int64_t Position() override { return pos_; }
  void SetPosition(int64_t pos) override;
  int64_t Size() override;
  void SetSize(int64_t size) override;
  void Flush();
  const std::string& Path() const { return path_; }

 private:
  void DropReadBuffer();
  int fd_ = -1;
  std::string path_;
  int64_t pos_ = 0;   // logical position
  int64_t size_ = 0;  // cached file size (kept up to date by writes)
  // Read buffer: bytes of the file from rbufStart_.
  std::vector<uint8_t> rbuf_;
  int64_t rbufStart_ = 0;
  int64_t rbufLen_ = 0;
  // Write buffer: pending bytes for file position wbufStart_.
  std::vector<uint8_t> wbuf_;
  int64_t wbufStart_ = 0;
};

class TIEMemoryStream : public TIEStream {
 public:
  TIEMemoryStream() = default;
  explicit TIEMemoryStream(std::vector<uint8_t> data) : data_(std::move(data)) {}
  TIEMemoryStream(const void* data, size_t n)
      : data_(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n) {}

  int64_t Read(void* buf, int64_t n) override;
  int64_t Write(const void* buf, int64_t n) override;
  int64_t Position() override { return pos_; }
  void SetPosition(int64_t pos) override { pos_ = pos < 0 ? 0 : pos; }
  int64_t Size() override { return int64_t(data_.size()); }
  void SetSize(int64_t size) override;

  std::vector<uint8_t>& Data() { return data_; }
  const std::vector<uint8_t>& Data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
  int64_t pos_ = 0;
};

// Positioned reads and writes of a whole range on a file descriptor, retrying short
// transfers and interrupted calls; false when the range could not be transferred.
bool ReadFullAt(int fd, int64_t pos, void* buf, int64_t n);
bool WriteFullAt(int fd, int64_t pos, const void* buf, int64_t n);

// Whole-file helpers used by tests and tools.
std::vector<uint8_t> ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const void* data, size_t n);

}  // namespace tavrelo
