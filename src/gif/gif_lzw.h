// SPDX-License-Identifier: GPL-3.0-or-later
// Variable-length-code LZW for the table-based image data of one GIF frame.
// Both routines take and give a plain top-to-bottom raster (stride = width) and
// walk it in interlaced order themselves when asked to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "image/stream.h"

namespace tavrelo {

// Writes the minimum-code-size byte, the codes in sub-blocks of 254 bytes and the
// block terminator at the stream's position. Every index must be below
// 2^bitsPerPixel (1..8). A raster without pixels is written as clear + end codes.
void EncodeGIFRaster(TIEStream& stream, int height, int width, bool interlaced, const uint8_t* raster,
                     int bitsPerPixel);

// Reads one frame's image data and fills width x height bytes of raster. On
// success the stream stands after the block terminator (or at its end); on a data
// error the stream is set back to where the call started, which is how callers
// recognise the failure. Pixels the data does not cover are left untouched.
void DecodeGIFRaster(TIEStream& stream, int height, int width, bool interlaced, uint8_t* raster);

// What DecodeGIFRasterStatus found: every pixel decoded, the codes (or the data)
// ended before the raster was full, or the data is broken (a code that cannot
// occur, a bad minimum code size; the stream is then set back as above).
enum class TGIFDecodeStatus { Complete, Short, Broken };
TGIFDecodeStatus DecodeGIFRasterStatus(TIEStream& stream, int height, int width, bool interlaced, uint8_t* raster);

// A direct LZW string table: 4096 prefix codes x 256 pixels, 0 where no string is
// (codes 0 and 1 never name a string of two pixels or more). One is kept per
// thread and every user leaves it all 0 (clearing only the entries it set), so
// later users find it allocated and warm; a nested use on the same thread gets a
// table of its own. Get() is null when the memory cannot be had.
class TLZWDirectTable {
 public:
  static constexpr size_t kSize = size_t(4096) << 8;
  TLZWDirectTable();
  ~TLZWDirectTable();
  TLZWDirectTable(const TLZWDirectTable&) = delete;
  TLZWDirectTable& operator=(const TLZWDirectTable&) = delete;
  uint16_t* Get() const { return table_; }

 private:
  using Block = std::unique_ptr<uint16_t[], void (*)(void*)>;
  static uint16_t* Allocate();
  Block own_;
  uint16_t* table_ = nullptr;
  bool* busy_ = nullptr;
};

// Points DefaultGIFEncoder / DefaultGIFDecoder at the two routines above.
void InstallDefaultGIFCoders();

}  // namespace tavrelo
