// SPDX-License-Identifier: GPL-3.0-or-later
// The block structure of a GIF, shared by every reader and writer of the format:
// the walker that finds the blocks of a file, the emitter that writes them, and
// the packer that turns LZW codes into data sub-blocks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "image/byte_order.h"
#include "image/ie_types.h"
#include "image/stream.h"

namespace tavrelo {

// --- the block walker -------------------------------------------------------

// One block of a GIF after the header and global table.
struct TGIFBlock {
  enum TKind { Extension, Image, Trailer };
  TKind Kind = Trailer;
  int64_t Start = 0;  // position of the introducer byte (0x21, 0x2C, 0x3B)
  int64_t End = 0;    // position after the block
  // False when the stream ends inside the block (the walk ends after it).
  bool Complete = true;
  int Label = -1;         // extension label (-1 when the stream ended before it)
  int64_t BodyStart = 0;  // extension: first sub-block; image: the descriptor
  uint8_t Descriptor[9] = {};
  int64_t DataStart = 0;  // image: the minimum-code-size byte
  int64_t DataBytes = 0;  // image: bytes in its data sub-blocks
};

// Walks the blocks of a GIF from the stream's position (just after the header
// and global table) to the trailer or the end of the stream. End-of-data rules:
// a block byte read at the end of the stream ends the walk as a trailer; an
// extension cut by the end of the stream ends it; an image whose descriptor is
// complete is an image even when its table or data are cut (Complete false), and
// the walk ends after it. Bytes that introduce no block are skipped.
class TGIFBlockWalker {
 public:
  // How the walk ended (once Next has returned false).
  enum TEnd {
    Walking,
    TrailerByte,    // at a 0x3B byte (at TrailerAt)
    LastByte,       // the stream's last byte, which is no trailer, taken as one
    StreamEnd,      // the stream ended between two blocks
    CutBlock,       // an extension or image was cut by the end of the stream
    CutDescriptor,  // an image separator with less than a whole descriptor after it
  };

  explicit TGIFBlockWalker(TIEStream& stream) : s_(stream), size_(stream.Size()) {}
  // The next block; false at the end (trailer, end of stream). The stream stands
  // after the block.
  bool Next(TGIFBlock& block);
  TEnd End() const { return end_; }
  // After the walk: true when the stream ended before the trailer (between two
  // blocks, or inside one). A last byte that is not the trailer counts as one.
  bool EndedEarly() const { return end_ == StreamEnd || end_ == CutBlock || end_ == CutDescriptor; }
  // Position of the byte that ended the walk as a trailer (the trailer itself or
  // the stream's last byte); -1 when the stream ended before any such byte.
  int64_t TrailerAt() const { return trailerAt_; }

 private:
  bool SkipSubBlocks(int64_t* dataBytes);
  TIEStream& s_;
  int64_t size_;
  TEnd end_ = Walking;
  int64_t trailerAt_ = -1;
};

// --- the block emitter ------------------------------------------------------
// Each appends one block (or part of one) to a byte buffer. 16-bit fields are
// clamped to 0..65535.

using TGIFBytes = std::vector<uint8_t>;

inline void PutGIFWord(TGIFBytes& b, int v) { AppendLE16(b, uint32_t(std::clamp(v, 0, 0xFFFF))); }

// Header and logical screen descriptor: the six signature and version bytes
// (`version`, "GIF89a" when shorter), the screen size, a global table of 2^tableBits
// entries (none when tableBits is 0), the colour resolution (1..8), background
// index and aspect byte.
void PutGIFScreen(TGIFBytes& b, const std::string& version, int width, int height, int tableBits, int colourResolution,
                  int background, int aspect = 0);

// A colour table of 2^bits entries from `count` colours (missing entries black).
void PutGIFColourTable(TGIFBytes& b, const TIEColorTriple* table, int count, int bits);
// The same from 0xRRGGBB values; `none` marks an entry written black.
void PutGIFColourTable(TGIFBytes& b, const std::vector<uint32_t>& rgb, int bits, uint32_t none = 0xFFFFFFFFu);

// Graphic control extension: disposal (0..7), the transparency flag and index,
// the delay in hundredths of a second.
void PutGIFGraphicControl(TGIFBytes& b, int disposal, bool transparent, int delayCs, int transparentIndex);

// Image descriptor (with its separator); localTableBits 0 for none.
void PutGIFImageDescriptor(TGIFBytes& b, int left, int top, int width, int height, bool interlaced, int localTableBits);

// Data sub-blocks of up to 255 bytes holding n bytes (no terminator).
void PutGIFSubBlocks(TGIFBytes& b, const uint8_t* data, size_t n);

// One comment extension holding every line (a line longer than a sub-block is
// split; an empty line adds nothing, since a zero length would end the block).
void PutGIFComment(TGIFBytes& b, const std::vector<std::string>& lines);

// The 19-byte looping application extension ("NETSCAPE2.0"); the count's low
// 16 bits are written (0 plays for ever).
void PutGIFLoop(TGIFBytes& b, int loopCount);
constexpr int kGIFLoopBytes = 19;

// --- the LZW code packer ----------------------------------------------------

// Packs LZW codes least significant bit first into bytes, and the bytes into data
// sub-blocks of kBlock bytes (the last may be shorter). Each sub-block goes to
// sink.Write(const uint8_t* data, size_t n) with its length byte in front. The
// coders choose the codes and their widths; the packer only lays them out.
template <int kBlock, class Sink>
class TGIFCodePacker {
  static_assert(kBlock >= 1 && kBlock <= 255, "a data sub-block holds 1 to 255 bytes");

 public:
  explicit TGIFCodePacker(Sink& sink) : sink_(sink) {}

  // Whole bytes leave once eight bits are gathered: at most 7 + 12 bits wait.
  __attribute__((always_inline)) inline void Put(int code, int width) {
    acc_ |= uint64_t(code) << accBits_;
    accBits_ += width;
    if (accBits_ >= 16) {
      PutByte(uint8_t(acc_));
      PutByte(uint8_t(acc_ >> 8));
      acc_ >>= 16;
      accBits_ -= 16;
    } else if (accBits_ >= 8) {
      PutByte(uint8_t(acc_));
      acc_ >>= 8;
      accBits_ -= 8;
    }
  }

  // Completes the last byte with zero bits and writes the last sub-block (the
  // block terminator is the caller's).
  void Finish() {
    if (accBits_ > 0) {
      PutByte(uint8_t(acc_));
      acc_ = 0;
      accBits_ = 0;
    }
    FlushBlock();
  }

 private:
  __attribute__((always_inline)) inline void PutByte(uint8_t b) {
    block_[size_t(1 + len_++)] = b;
    if (len_ == kBlock) FlushBlock();
  }
  __attribute__((noinline)) void FlushBlock() {
    if (len_ == 0) return;
    block_[0] = uint8_t(len_);
    sink_.Write(block_, size_t(len_) + 1);
    len_ = 0;
  }

  Sink& sink_;
  uint64_t acc_ = 0;
  int accBits_ = 0;
  int len_ = 0;
  uint8_t block_[kBlock + 1] = {};  // [0] is the length byte
};

// Sinks for the packer: a stream, or a byte buffer.
struct TGIFStreamSink {
  TIEStream& Stream;
  void Write(const uint8_t* p, size_t n) { Stream.Write(p, int64_t(n)); }
};
struct TGIFBufferSink {
  TGIFBytes& Bytes;
  void Write(const uint8_t* p, size_t n) { Bytes.insert(Bytes.end(), p, p + n); }
};

}  // namespace tavrelo
