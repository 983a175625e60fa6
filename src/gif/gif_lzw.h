// Variable-length-code LZW for the table-based image data of one GIF frame.
// Both routines take and give a plain top-to-bottom raster (stride = width) and
// walk it in interlaced order themselves when asked to.
#pragma once

#include <cstdint>

#include "image/stream.h"

namespace tavrelo {

// Writes the minimum-code-size byte, the codes in sub-blocks of 254 bytes and the
// block terminator at the stream's position. Every index must be below
// 2^bitsPerPixel (1..8). A raster without pixels is written as clear + end codes.
void EncodeGIFRaster(TIEStream& stream, int height, int width, bool interlaced,
                     const uint8_t* raster, int bitsPerPixel);

// Reads one frame's image data and fills width x height bytes of raster. On
// success the stream stands after the block terminator (or at its end); on a data
// error the stream is set back to where the call started, which is how callers
// recognise the failure. Pixels the data does not cover are left untouched.
void DecodeGIFRaster(TIEStream& stream, int height, int width, bool interlaced, uint8_t* raster);

// What DecodeGIFRasterStatus found: every pixel decoded, the codes (or the data)
// ended before the raster was full, or the data is broken (a code that cannot
// occur, a bad minimum code size; the stream is then set back as above).
enum class TGIFDecodeStatus { Complete, Short, Broken };
TGIFDecodeStatus DecodeGIFRasterStatus(TIEStream& stream, int height, int width, bool interlaced,
                                       uint8_t* raster);

// Points DefaultGIFEncoder / DefaultGIFDecoder at the two routines above.
void InstallDefaultGIFCoders();

}  // namespace tavrelo
