// SPDX-License-Identifier: GPL-3.0-or-later
#include "gif/gif_blocks.h"

#include <cstring>

namespace tavrelo {

// ---------------------------------------------------------------------------
// The block walker

bool TGIFBlockWalker::SkipSubBlocks(int64_t* dataBytes) {
  int64_t total = 0;
  bool complete = false;
  for (;;) {
    const int len = s_.ReadByte();
    if (len < 0) break;
    if (len == 0) {
      complete = true;
      break;
    }
    const int64_t pos = s_.Position();
    // The count takes only the bytes that are really in the stream: a sub-block that declares 200
    // bytes when 50 remain adds 50.
    total += std::min<int64_t>(len, size_ - pos);
    // A cut sub-block leaves the stream at its end, so the walk stops there; the function returns
    // true only after it reads the zero-length terminator.
    if (pos + len > size_) {
      s_.SetPosition(size_);
      break;
    }
    s_.SetPosition(pos + len);
  }
  if (dataBytes) *dataBytes = total;
  return complete;
}

bool TGIFBlockWalker::Next(TGIFBlock& block) {
  while (end_ == Walking) {
    // The block is reset on each pass so that fields from a skipped byte or an earlier block never
    // carry over.
    block = TGIFBlock();
    block.Start = s_.Position();
    const int b = s_.ReadByte();
    // The last byte of the stream ends the walk whatever it holds.
    if (b == 0x3B) {
      end_ = TrailerByte;
      trailerAt_ = block.Start;
      break;
    }
    // A failed read ends the walk as StreamEnd. A byte that was the stream's last ends it as
    // LastByte, so no block is started with nothing after it.
    if (b < 0 || s_.Position() >= size_) {
      end_ = b < 0 ? StreamEnd : LastByte;
      break;
    }
    if (b == 0x21) {
      block.Kind = TGIFBlock::Extension;
      block.Label = s_.ReadByte();
      block.BodyStart = s_.Position();
      // A missing label (-1) marks the extension cut without reading on.
      block.Complete = block.Label >= 0 && SkipSubBlocks(nullptr);
      block.End = s_.Position();
      if (!block.Complete) end_ = CutBlock;
      return true;
    }
    // Any other byte is skipped, and the loop reads the next one as a possible introducer.
    if (b != 0x2C) continue;  // stray byte
    block.Kind = TGIFBlock::Image;
    block.BodyStart = s_.Position();
    if (s_.Read(block.Descriptor, 9) != 9) {  // not even a descriptor: no image
      end_ = CutDescriptor;
      break;
    }
    const uint8_t packed = block.Descriptor[8];
    // A local table holds 3 * 2^(n+1) bytes; for example, packed & 7 = 7 skips 768 bytes, capped
    // at the stream's end.
    if (packed & 0x80) s_.SetPosition(std::min(size_, s_.Position() + (int64_t(3) << ((packed & 7) + 1))));
    block.DataStart = s_.Position();
    // This reads the minimum-code-size byte first, then the data sub-blocks, whose byte count goes
    // into DataBytes.
    block.Complete = s_.ReadByte() >= 0 && SkipSubBlocks(&block.DataBytes);
    block.End = s_.Position();
    if (!block.Complete) end_ = CutBlock;
    return true;
  }
  // The function returns false only once end_ has left Walking; a cut block is still returned
  // once, and the next call ends the walk.
  return false;
}

// ---------------------------------------------------------------------------
// The block emitter

void PutGIFScreen(TGIFBytes& b, const std::string& version, int width, int height, int tableBits, int colourResolution,
                  int background, int aspect) {
  const std::string sig = version.size() >= 6 ? version.substr(0, 6) : std::string("GIF89a");
  b.insert(b.end(), sig.begin(), sig.end());
  PutGIFWord(b, width);
  PutGIFWord(b, height);
  // The resolution is stored minus one in bits 4 to 6, so 8 gives 0x70.
  uint8_t packed = uint8_t(((std::clamp(colourResolution, 1, 8) - 1) & 7) << 4);
  // tableBits 3 sets the flag and size to 0x82, which describes an 8-entry table.
  if (tableBits > 0) packed |= uint8_t(0x80 | (std::min(tableBits, 8) - 1));
  b.push_back(packed);
  b.push_back(uint8_t(background));
  b.push_back(uint8_t(aspect));
}

void PutGIFColourTable(TGIFBytes& b, const TIEColorTriple* table, int count, int bits) {
  // The table is padded to 2^bits entries, because the size field can only state powers of two.
  const int entries = 1 << bits;
  for (int i = 0; i < entries; ++i) {
    const TIEColorTriple c = i < count ? table[i] : TIEColorTriple{};
    b.insert(b.end(), {c.r, c.g, c.b});
  }
}

void PutGIFColourTable(TGIFBytes& b, const std::vector<uint32_t>& rgb, int bits, uint32_t none) {
  const size_t entries = size_t(1) << bits;
  for (size_t i = 0; i < entries; ++i) {
    const uint32_t c = i < rgb.size() && rgb[i] != none ? rgb[i] : 0;
    b.insert(b.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
  }
}

void PutGIFGraphicControl(TGIFBytes& b, int disposal, bool transparent, int delayCs, int transparentIndex) {
  // Disposal sits in bits 2 to 4 and transparency in bit 0; disposal 2 with transparency gives
  // 0x09.
  b.insert(b.end(), {0x21, 0xF9, 0x04, uint8_t(((disposal & 7) << 2) | (transparent ? 1 : 0))});
  PutGIFWord(b, delayCs);
  b.push_back(uint8_t(transparentIndex));
  b.push_back(0x00);
}

void PutGIFImageDescriptor(TGIFBytes& b, int left, int top, int width, int height, bool interlaced,
                           int localTableBits) {
  b.push_back(0x2C);
  PutGIFWord(b, left);
  PutGIFWord(b, top);
  PutGIFWord(b, width);
  PutGIFWord(b, height);
  uint8_t packed = interlaced ? 0x40 : 0x00;
  if (localTableBits > 0) packed |= uint8_t(0x80 | (std::min(localTableBits, 8) - 1));
  b.push_back(packed);
}

void PutGIFSubBlocks(TGIFBytes& b, const uint8_t* data, size_t n) {
  // 600 bytes give sub-blocks of 255, 255 and 90; n = 0 writes none.
  for (size_t at = 0; at < n; at += 255) {
    const size_t len = std::min<size_t>(255, n - at);
    b.push_back(uint8_t(len));
    b.insert(b.end(), data + at, data + at + len);
  }
}

void PutGIFComment(TGIFBytes& b, const std::vector<std::string>& lines) {
  b.push_back(0x21);
  b.push_back(0xFE);
  for (const std::string& line : lines) PutGIFSubBlocks(b, reinterpret_cast<const uint8_t*>(line.data()), line.size());
  // The terminator closes the extension even when no line held any bytes.
  b.push_back(0x00);
}

void PutGIFLoop(TGIFBytes& b, int loopCount) {
  static const char kApp[] = "NETSCAPE2.0";
  b.insert(b.end(), {0x21, 0xFF, 0x0B});
  b.insert(b.end(), kApp, kApp + 11);
  // The sub-block is 3 bytes long and holds id 1, followed by the count as a little-endian 16-bit
  // value.
  b.insert(b.end(), {0x03, 0x01});
  AppendLE16(b, uint32_t(loopCount));
  b.push_back(0x00);
}

}  // namespace tavrelo
