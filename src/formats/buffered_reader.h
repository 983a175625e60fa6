// SPDX-License-Identifier: GPL-3.0-or-later
// A small read buffer over a stream for codecs that take their input a byte or a
// few bytes at a time (run-length packets, text headers). It reads ahead in
// blocks and never past `end`, so a codec can stop where its image stops.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image/stream.h"

namespace tavrelo {

class TIEBufferedReader {
 public:
  // Reads from the stream's position up to `end` (< 0: the stream's end).
  explicit TIEBufferedReader(TIEStream& stream, int64_t end = -1, size_t blockSize = 8192)
      : stream_(stream), buf_(blockSize) {
    pos_ = stream.Position();
    end_ = end < 0 ? stream.Size() : std::min(end, stream.Size());
    if (end_ < pos_) end_ = pos_;
  }

  // Next byte, or -1 at the end.
  int Get() {
    if (at_ == len_ && !Fill()) return -1;
    return buf_[at_++];
  }
  // Next byte without taking it, or -1 at the end.
  int Peek() {
    if (at_ == len_ && !Fill()) return -1;
    return buf_[at_];
  }
  // Copies up to n bytes; returns how many there were.
  int64_t Read(uint8_t* dst, int64_t n) {
    int64_t done = 0;
    while (done < n) {
      if (at_ == len_ && !Fill()) break;
      const int64_t take = std::min<int64_t>(n - done, int64_t(len_ - at_));
      std::memcpy(dst + done, buf_.data() + at_, size_t(take));
      at_ += size_t(take);
      done += take;
    }
    return done;
  }
  // Stream position of the next byte.
  int64_t Position() const { return pos_ - int64_t(len_ - at_); }
  // Bytes left before the end.
  int64_t Remaining() const { return end_ - Position(); }
  // Puts the stream at the next unread byte (the reader reads ahead).
  void Sync() { stream_.SetPosition(Position()); }

 private:
  bool Fill() {
    if (pos_ >= end_) return false;
    stream_.SetPosition(pos_);
    const int64_t want = std::min<int64_t>(int64_t(buf_.size()), end_ - pos_);
    const int64_t got = stream_.Read(buf_.data(), want);
    if (got <= 0) {
      end_ = pos_;  // the stream ended early
      return false;
    }
    pos_ += got;
    at_ = 0;
    len_ = size_t(got);
    return true;
  }

  TIEStream& stream_;
  std::vector<uint8_t> buf_;
  int64_t pos_ = 0;  // stream position after the buffered bytes
  int64_t end_ = 0;
  size_t at_ = 0, len_ = 0;
};

}  // namespace tavrelo
