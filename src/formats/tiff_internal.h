// SPDX-License-Identifier: GPL-3.0-or-later
// Pieces the TIFF reader, writer and EXIF units share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/tiff.h"

namespace tavrelo {

// TIFF tags by name: those of a page (with the JPEG, YCbCr and metadata tags
// the reader and writer use) and those of the EXIF directory.
enum TIFFTag : uint16_t {
  TagNewSubfileType = 254,
  TagImageWidth = 256,
  TagImageLength = 257,
  TagBitsPerSample = 258,
  TagCompression = 259,
  TagPhotometricInterpretation = 262,
  TagFillOrder = 266,
  TagDocumentName = 269,
  TagImageDescription = 270,
  TagMake = 271,
  TagModel = 272,
  TagStripOffsets = 273,
  TagOrientation = 274,
  TagSamplesPerPixel = 277,
  TagRowsPerStrip = 278,
  TagStripByteCounts = 279,
  TagXResolution = 282,
  TagYResolution = 283,
  TagPlanarConfiguration = 284,
  TagPageName = 285,
  TagXPosition = 286,
  TagYPosition = 287,
  TagT4Options = 292,
  TagT6Options = 293,
  TagResolutionUnit = 296,
  TagPageNumber = 297,
  TagSoftware = 305,
  TagDateTime = 306,
  TagPredictor = 317,
  TagWhitePoint = 318,
  TagPrimaryChromaticities = 319,
  TagColorMap = 320,
  TagTileWidth = 322,
  TagTileLength = 323,
  TagTileOffsets = 324,
  TagTileByteCounts = 325,
  TagCleanFaxData = 327,
  TagExtraSamples = 338,
  TagSampleFormat = 339,
  TagJPEGTables = 347,
  TagJPEGProc = 512,
  TagJPEGInterchangeFormat = 513,
  TagJPEGInterchangeFormatLength = 514,
  TagYCbCrCoefficients = 529,
  TagYCbCrSubSampling = 530,
  TagYCbCrPositioning = 531,
  TagReferenceBlackWhite = 532,
  TagImagingAnnotations = 32932,
  TagCopyright = 33432,
  TagIPTC = 33723,
  TagExifIFD = 34665,
  // the EXIF directory
  TagExposureTime = 33434,
  TagFNumber = 33437,
  TagExposureProgram = 34850,
  TagISOSpeedRatings = 34855,
  TagExifVersion = 36864,
  TagDateTimeOriginal = 36867,
  TagDateTimeDigitized = 36868,
  TagCompressedBitsPerPixel = 37122,
  TagShutterSpeedValue = 37377,
  TagApertureValue = 37378,
  TagBrightnessValue = 37379,
  TagExposureBiasValue = 37380,
  TagMaxApertureValue = 37381,
  TagSubjectDistance = 37382,
  TagMeteringMode = 37383,
  TagLightSource = 37384,
  TagFlash = 37385,
  TagFocalLength = 37386,
  TagUserComment = 37510,
  TagSubsecTime = 37520,
  TagSubsecTimeOriginal = 37521,
  TagSubsecTimeDigitized = 37522,
  TagFlashpixVersion = 40960,
  TagColorSpace = 40961,
  TagPixelXDimension = 40962,
  TagPixelYDimension = 40963,
  TagRelatedSoundFile = 40964,
  TagFocalPlaneXResolution = 41486,
  TagFocalPlaneYResolution = 41487,
  TagFocalPlaneResolutionUnit = 41488,
  TagExposureIndex = 41493,
  TagSensingMethod = 41495,
  TagFileSource = 41728,
  TagSceneType = 41729,
};

struct TIFFEntry {
  uint16_t tag = 0, type = 0;
  uint64_t count = 0;
  uint8_t raw[8] = {};  // the value field as stored (4 bytes, 8 in BigTIFF files)
};

// Bytes of one value of a field type (0 for unknown types).
int TIFFTypeSize(int type);

// One loaded directory with the tag access rules: values inside the entry when
// they fit in its value field (4 bytes, 8 in BigTIFF files), else at base +
// offset; everything bounds-checked against the stream.
class TIFFDirectory {
 public:
  TIFFDirectory(TIEStream& s, bool littleEndian, int64_t base, bool big = false)
      : s_(s), le_(littleEndian), big_(big), base_(base), size_(s.Size()) {}
  bool Load(int64_t offset);
  bool LittleEndian() const { return le_; }
  bool Big() const { return big_; }
  const std::vector<TIFFEntry>& Entries() const { return entries_; }
  const TIFFEntry* Find(uint16_t tag) const;
  int64_t Value(const TIFFEntry& e, uint32_t i) const;  // integer types; 0 when out of range
  int64_t Int(uint16_t tag, int64_t def) const;
  double Rational(uint16_t tag, uint32_t i = 0) const;  // 0 when absent; integers are taken as is
  std::vector<int64_t> Array(uint16_t tag) const;
  std::vector<uint8_t> Bytes(uint16_t tag) const;
  std::string Text(uint16_t tag) const;  // up to the first zero byte

 private:
  uint16_t U16(const uint8_t* p) const;
  uint32_t U32(const uint8_t* p) const;
  uint64_t U64(const uint8_t* p) const;
  bool ReadAt(int64_t pos, void* buf, int64_t n) const;
  bool DataOf(const TIFFEntry& e, int64_t& pos, int64_t& bytes) const;
  int64_t ValueFrom(const TIFFEntry& e, const uint8_t* p) const;

  TIEStream& s_;
  bool le_;
  bool big_;
  int64_t base_;
  int64_t size_;
  std::vector<TIFFEntry> entries_;
};

// The 8-byte header (16 bytes in BigTIFF files, version 43, whose offsets are
// 64-bit).
struct TIFFHeader {
  bool LittleEndian = true;
  bool Big = false;
  int Version = 0;
  uint64_t First = 0;
};
bool TIFFReadHeader(TIEStream& s, int64_t base, TIFFHeader& header);
// Offsets of the directories of the chain, each once, in file order. When the
// chain runs past the end of the stream (a cut file), `cut` (when given) says
// where; it stays empty for a whole chain.
std::vector<uint64_t> TIFFWalkChain(TIEStream& s, int64_t base, const TIFFHeader& header, std::string* cut = nullptr);
// The same for classic files (what the page writer appends to).
bool TIFFReadHeader(TIEStream& s, int64_t base, bool& littleEndian, uint32_t& first, int& version);
std::vector<uint32_t> TIFFWalkChain(TIEStream& s, int64_t base, bool littleEndian, uint32_t first,
                                    std::string* cut = nullptr);
// Reads the page whose directory is at dirOffset (TIFF_IFDCount is the caller's).
int TIFFReadPageAt(TIEStream& stream, int64_t base, const TIFFHeader& header, uint64_t dirOffset, TIEBitmap* bitmap,
                   TIOParamsVals& params, TProgressRec& progress, TIEMask* mask, const TIFFReadFlags& flags);
// The EXIF directory at offset into the record's ExifTag_ fields; sets ExifPresent.
void TIFFReadExifDirectory(TIEStream& s, int64_t base, bool littleEndian, uint64_t offset, TIOParamsVals& p,
                           bool big = false);
// IPTC records of TagIPTC into the list.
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
