// SPDX-License-Identifier: GPL-3.0-or-later
// Pieces the TIFF reader, writer and EXIF units share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/tiff.h"

namespace tavrelo {

struct TIFFEntry {
  uint16_t tag = 0, type = 0;
  uint32_t count = 0;
  uint8_t raw[4] = {};  // the value field as stored
};

// Bytes of one value of a field type (0 for unknown types).
int TIFFTypeSize(int type);

// One loaded directory with the tag access rules: values inside the entry when
// they fit in 4 bytes, else at base + offset; everything bounds-checked against
// the stream.
class TIFFDirectory {
 public:
  TIFFDirectory(TIEStream& s, bool littleEndian, int64_t base)
      : s_(s), le_(littleEndian), base_(base), size_(s.Size()) {}
  bool Load(int64_t offset);
  bool LittleEndian() const { return le_; }
  const std::vector<TIFFEntry>& Entries() const { return entries_; }
  const TIFFEntry* Find(uint16_t tag) const;
  int64_t Value(const TIFFEntry& e, uint32_t i) const;  // integer types; 0 when out of range
  int64_t Int(uint16_t tag, int64_t def) const;
  double Rational(uint16_t tag, uint32_t i = 0) const;   // 0 when absent; integers are taken as is
  std::vector<int64_t> Array(uint16_t tag) const;
  std::vector<uint8_t> Bytes(uint16_t tag) const;
  std::string Text(uint16_t tag) const;                  // up to the first zero byte

 private:
  uint16_t U16(const uint8_t* p) const;
  uint32_t U32(const uint8_t* p) const;
  bool ReadAt(int64_t pos, void* buf, int64_t n) const;
  bool DataOf(const TIFFEntry& e, int64_t& pos, int64_t& bytes) const;
  int64_t ValueFrom(const TIFFEntry& e, const uint8_t* p) const;

  TIEStream& s_;
  bool le_;
  int64_t base_;
  int64_t size_;
  std::vector<TIFFEntry> entries_;
};

// Byte order, version and first directory offset of the header at base.
bool TIFFReadHeader(TIEStream& s, int64_t base, bool& littleEndian, uint32_t& first, int& version);
// Offsets of the directories of the chain, each once, in file order. When the
// chain runs past the end of the stream (a cut file), `cut` (when given) says
// where; it stays empty for a whole chain.
std::vector<uint32_t> TIFFWalkChain(TIEStream& s, int64_t base, bool littleEndian, uint32_t first,
                                    std::string* cut = nullptr);
// Reads the page whose directory is at dirOffset (TIFF_IFDCount is the caller's).
int TIFFReadPageAt(TIEStream& stream, int64_t base, bool littleEndian, uint32_t dirOffset, TIEBitmap* bitmap,
                   TIOParamsVals& params, TProgressRec& progress, TIEMask* mask, const TIFFReadFlags& flags);
// The EXIF directory at offset into the record's ExifTag_ fields; sets ExifPresent.
void TIFFReadExifDirectory(TIEStream& s, int64_t base, bool littleEndian, uint32_t offset, TIOParamsVals& p);
// IPTC records of tag 33723 into the list.
void TIFFParseIPTC(const std::vector<uint8_t>& data, TIEIPTCInfoList& into);
// Turns the bitmap (and mask) upright for orientation 2 to 8.
void TIFFOrientBitmap(TIEBitmap& bmp, TIEMask* mask, int orientation);

// A directory being written (always "II"): fields kept sorted by tag, values
// that do not fit in an entry written in front of the directory.
class TIFFDirWriter {
 public:
  void Short(uint16_t tag, std::vector<uint32_t> values);
  void Long(uint16_t tag, std::vector<uint32_t> values);
  void ShortOrLong(uint16_t tag, uint32_t value) {
    if (value <= 0xFFFF) Short(tag, {value});
    else Long(tag, {value});
  }
  void Rational(uint16_t tag, const std::vector<double>& values, bool isSigned = false);
  void Ascii(uint16_t tag, const std::string& text);  // nothing for an empty text
  void Undefined(uint16_t tag, const std::vector<uint8_t>& bytes, int type = 7);
  bool Empty() const { return fields_.empty(); }
  // Writes values then the directory at the stream's end (base: start of the
  // TIFF structure). Returns the directory's offset; nextFieldPos receives the
  // stream position of its next-directory field.
  uint32_t Write(TIEStream& s, int64_t base, uint32_t next, int64_t& nextFieldPos) const;

 private:
  struct Field {
    uint16_t tag, type;
    uint32_t count;
    std::vector<uint8_t> data;  // little-endian values
  };
  void Add(Field f);
  std::vector<Field> fields_;
};

// The EXIF directory of a record (tags of the EXIF sub-directory).
void TIFFAddExifFields(const TIOParamsVals& p, TIFFDirWriter& d);

}  // namespace tavrelo
