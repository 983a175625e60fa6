// SPDX-License-Identifier: GPL-3.0-or-later
// The compressions TIFF files carry besides JPEG: LZW (codes most significant
// bit first with the early width change, and the older least-significant-first
// kind), PackBits, and the fax codings Modified Huffman, T.4 one- and
// two-dimensional and T.6, each with its encoder.
#pragma once

#include <cstdint>
#include <vector>

#include "image/stream.h"

namespace tavrelo {

// --- LZW -----------------------------------------------------------------
// Decoder hook (TTIFFLZWDecoder): the first call with data makes the state over
// the strip's bytes (which must stay alive until the state is freed) and returns
// the first row of rowLen bytes; later calls return the next row; a call with
// data == nullptr frees the state. nullptr on a data error. A strip that ends
// early gives rows whose missing bytes are 0.
uint8_t* TIFFLZWDecode(const uint8_t* data, int64_t dataLen, int rowLen, void*& state);
// True when the row TIFFLZWDecode returned last with `state` was filled up with
// zeros because the strip's data ended before End of Information: the strip
// was cut.
bool TIFFLZWStripCut(const void* state);
// Encoder hook (TTIFFLZWEncoder): the first call makes the state and writes
// Clear; data == nullptr writes the last code and End of Information, flushes
// and frees the state. Returns nothing; a short write raises IEError.
void TIFFLZWEncode(const uint8_t* data, int count, TIEStream* out, void*& state);

// --- PackBits --------------------------------------------------------------
// Unpacks into row (n bytes, zero-filled where the data ends first); returns the
// bytes of src consumed.
int64_t PackBitsDecode(const uint8_t* src, int64_t srcLen, uint8_t* row, int n);
// Packs one row of n bytes, appending to out.
void PackBitsEncode(const uint8_t* row, int n, std::vector<uint8_t>& out);

// --- CCITT fax ---------------------------------------------------------------
enum class TFaxMode : uint8_t {
  MH,     // compression 2: one-dimensional rows, each from a byte boundary
  G3_1D,  // compression 3: one-dimensional rows, end-of-line codes optional
  G3_2D,  // compression 3 with T4 options bit 0: EOL + tag bit per row
  G4,     // compression 4
};

// Decodes the rows of one strip. Rows are packed 1 bit per pixel, most
// significant bit first, 1 = white, 0 = black; each row starts all white.
class TFaxDecoder {
 public:
  // fillOrder 2: the bits of each byte are stored least significant first.
  TFaxDecoder(const uint8_t* data, int64_t size, TFaxMode mode, int width, int fillOrder);
  // Decodes the next row into row ((width + 7) / 8 bytes). Rows are always
  // produced; undecodable bits are skipped. False once the data has ended
  // before the row began (the row is then all white).
  bool DecodeRow(uint8_t* row);
  int64_t BitPosition() const { return pos_; }

 private:
  int Peek(int n) const;  // next n (<= 24) bits, zeros past the end
  void Skip(int n) { pos_ += n; }
  bool AtEnd() const { return pos_ >= bits_; }
  bool SkipEOL();                      // skips fill zeros and one end-of-line code when present
  int ReadRun(bool white, bool& eol);  // a whole run (make-ups + terminating); -1: no data
  void Decode1D(uint8_t* row);
  void Decode2D(uint8_t* row);
  void RowChanges(const uint8_t* row);
  bool Uncompressed(uint8_t* row, int& a0, bool& white);

  const uint8_t* data_;
  int64_t bits_;
  int64_t pos_ = 0;
  TFaxMode mode_;
  int width_;
  bool reversed_;
  std::vector<int> ref_;  // changing elements of the reference row + 2 sentinels
  std::vector<uint8_t> prev_;
};

// Encodes rows of one strip. Rows are packed 1 bit per pixel, most significant
// bit first, 0 = white, 1 = black. Finish ends the strip (padding, end codes).
class TFaxEncoder {
 public:
  TFaxEncoder(TFaxMode mode, int width);
  void EncodeRow(const uint8_t* row);
  // Ends the strip and returns its bytes; the encoder is then ready for a new strip.
  std::vector<uint8_t> Finish();

 private:
  void Put(uint32_t code, int len);
  void PutRun(int run, bool white);
  void PadToByte();
  void Encode1D(const std::vector<int>& c);
  void Encode2D(const std::vector<int>& c);

  TFaxMode mode_;
  int width_;
  std::vector<uint8_t> out_;
  uint32_t acc_ = 0;
  int accBits_ = 0;
  bool first_ = true;
  std::vector<int> ref_;
};

// Changing elements of a packed row (positions where the colour differs from the
// pixel to the left; the row starts with colour `startBit` = 0), followed by two
// sentinels equal to width. blackBit: the bit value that means black.
void FaxRowChanges(const uint8_t* row, int width, int blackBit, std::vector<int>& out);

}  // namespace tavrelo
