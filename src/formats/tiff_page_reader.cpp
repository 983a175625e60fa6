// SPDX-License-Identifier: GPL-3.0-or-later
// The TIFF page reader: a directory's fields into the record, what the page
// turns into, and the run that reads it (strips and tiles in tiff_strips, rows
// in tiff_photometric, orientation in tiff_orient).
#include <algorithm>
#include <string>

#include "formats/jpeg.h"
#include "formats/tiff_page_reader.h"
#include "image/limits.h"
#include "image/settings.h"

namespace tavrelo {

// Reads the directory into the reader's fields and into the caller's parameters. Run calls this
// before any check, so the parameters are filled even for pages that fail later. Missing tags take
// defaults; for example, no RowsPerStrip means one strip of 0xFFFFFFFF rows.
void TIFFPageReader::FillParams() {
  TIFFDirectory& d = d_;
  width_ = d.Int(TagImageWidth, 0);
  height_ = d.Int(TagImageLength, 0);
  spp_ = int(d.Int(TagSamplesPerPixel, 1));
  rowsPerStrip_ = d.Int(TagRowsPerStrip, 0xFFFFFFFF);
  // Tile sizes stay -1 when absent. ReadBlocks treats the page as tiled when either size is above
  // 0.
  tileW_ = d.Find(TagTileWidth) ? d.Int(TagTileWidth, -1) : -1;
  tileH_ = d.Find(TagTileLength) ? d.Int(TagTileLength, -1) : -1;
  photometric_ = int(d.Int(TagPhotometricInterpretation, 2));
  planar_ = int(d.Int(TagPlanarConfiguration, 1));
  orientation_ = int(d.Int(TagOrientation, 1));
  compression_ = int(d.Int(TagCompression, 1));
  predictor_ = int(d.Int(TagPredictor, 1));
  t4_ = int(d.Int(TagT4Options, 0));
  fillOrder_ = int(d.Int(TagFillOrder, 1));
  extra_ = int(d.Int(TagExtraSamples, 0));
  sampleFormat_ = int(d.Int(TagSampleFormat, 1));
  const std::string software = d.Text(TagSoftware);
  // Only the first 15 characters of the Software text are compared. When they match, ConvertRow
  // takes 16-bit grey levels from bits 4 to 11 instead of from the high byte.
  molli_ = software.compare(0, 15, "Look@Molli v1.1") == 0;

  // From a BitsPerSample list, bits_ is the last entry, clamped to 0..64. Any entry that differs
  // from it sets bitsDiffer_, which Run rejects; for example, 8,8,16 gives bits_ 16 and then
  // fails.
  bits_ = 1;
  if (d.Find(TagBitsPerSample)) {
    const std::vector<int64_t> b = d.Array(TagBitsPerSample);
    if (!b.empty()) bits_ = int(std::clamp<int64_t>(b.back(), 0, 64));
    for (int64_t v : b)
      if (v != b.back()) bitsDiffer_ = true;
  }

  p_.BitsPerSample = bits_;
  p_.SamplesPerPixel = spp_;
  p_.PixelWidth = int(std::clamp<int64_t>(width_, 0, INT32_MAX));
  p_.PixelHeight = int(std::clamp<int64_t>(height_, 0, INT32_MAX));
  // Compression numbers become TIFF_Coding indices. Compression 3 splits on bit 0 of T4Options,
  // and every unlisted code maps to index 9.
  switch (compression_) {
    case 1: p_.TIFF_Coding = 0; break;
    case 2: p_.TIFF_Coding = 1; break;
    case 3: p_.TIFF_Coding = (t4_ & 1) ? 3 : 2; break;
    case 4: p_.TIFF_Coding = 4; break;
    case 5: p_.TIFF_Coding = 5; break;
    case 6: p_.TIFF_Coding = 6; break;
    case 7: p_.TIFF_Coding = 7; break;
    case 32773: p_.TIFF_Coding = 8; break;
    default: p_.TIFF_Coding = 9; break;
  }
  // Photometric 8 is stored as 7. Any other value outside 0..6 leaves TIFF_Photometric unchanged.
  if (photometric_ >= 0 && photometric_ <= 6) p_.TIFF_Photometric = uint8_t(photometric_);
  else if (photometric_ == 8) p_.TIFF_Photometric = 7;
  p_.TIFF_Planar = planar_;
  p_.SetTIFF_OrientationTag(orientation_);
  p_.TIFF_DocName = d.Text(TagDocumentName);
  p_.TIFF_Description = d.Text(TagImageDescription);
  p_.TIFF_PageTitle = d.Text(TagPageName);
  if (const TIFFEntry* e = d.Find(TagPageNumber)) {
    p_.TIFF_DocPageNumber = int(d.Value(*e, 0));
    p_.TIFF_DocPageTotal = int(d.Value(*e, 1));
  }
  const int unit = int(d.Int(TagResolutionUnit, 2));
  p_.TIFF_ResUnit = unit;
  // Unit 3 multiplies by 2.54, so 118 per centimetre becomes trunc(299.72) = 299.
  const double f = unit == 3 ? 2.54 : 1.0;
  p_.TIFF_PositionX = int(IETrunc(d.Rational(TagXPosition) * f));
  p_.TIFF_PositionY = int(IETrunc(d.Rational(TagYPosition) * f));
  const int rx = int(std::clamp<int64_t>(IETrunc(d.Rational(TagXResolution) * f), 0, INT32_MAX));
  const int ry = int(std::clamp<int64_t>(IETrunc(d.Rational(TagYResolution) * f), 0, INT32_MAX));
  // A resolution that is zero or missing falls back to the default.
  p_.SetResolutionX(rx == 0 ? DefaultResolutionX : rx);
  p_.SetResolutionY(ry == 0 ? DefaultResolutionY : ry);
  // The EXIF copies keep the file's own values, in its resolution unit.
  if (d.Find(TagXResolution)) p_.ExifTag_XResolution = d.Rational(TagXResolution);
  if (d.Find(TagYResolution)) p_.ExifTag_YResolution = d.Rational(TagYResolution);

  // The colour map holds three tables of 2^bits 16-bit entries, for red, green and blue, and only
  // the high byte of each is kept. With 4 bits, n is 16 and at least 48 values are needed; shorter
  // maps are ignored.
  if (d.Find(TagColorMap) && bits_ >= 1 && bits_ <= 16) {
    const std::vector<int64_t> cm = d.Array(TagColorMap);
    const size_t n = size_t(1) << bits_;
    if (cm.size() >= 3 * n) {
      colorMap_.resize(n);
      for (size_t i = 0; i < n; ++i)
        colorMap_[i] = CreateRGB(uint8_t(cm[i] >> 8), uint8_t(cm[n + i] >> 8), uint8_t(cm[2 * n + i] >> 8));
      // Maps of more than 256 entries are kept in colorMap_ but are not given to the parameters as
      // the file palette.
      if (n <= 256) p_.SetFilePalette(colorMap_.data(), int(n));
    }
  }

  p_.ExifTag_Make = d.Text(TagMake);
  p_.ExifTag_Model = d.Text(TagModel);
  p_.ExifTag_DateTime = d.Text(TagDateTime);
  p_.ExifTag_Software = software;
  p_.ExifTag_RightsNotice = d.Text(TagCopyright);
  for (uint32_t i = 0; i < 2; ++i) p_.ExifTag_WhitePoint[i] = d.Rational(TagWhitePoint, i);
  for (uint32_t i = 0; i < 6; ++i) p_.ExifTag_PrimaryChromaticities[i] = d.Rational(TagPrimaryChromaticities, i);
  for (uint32_t i = 0; i < 3; ++i) p_.ExifTag_YCbCrCoefficients[i] = d.Rational(TagYCbCrCoefficients, i);
  for (uint32_t i = 0; i < 6; ++i) p_.ExifTag_ReferenceBlackWhite[i] = d.Rational(TagReferenceBlackWhite, i);
  p_.ExifTag_YCbCrPositioning = int(d.Int(TagYCbCrPositioning, 0));
  // Cleared first so that IPTC_Info ends up holding only this directory's data.
  p_.IPTC_Info.Clear();
  if (d.Find(TagIPTC)) {
    const std::vector<uint8_t> iptc = d.Bytes(TagIPTC);
    TIFFParseIPTC(iptc, p_.IPTC_Info);
  }
  if (d.Find(TagImagingAnnotations)) p_.ImagingAnnot.Data = d.Bytes(TagImagingAnnotations);
}

// The order matters here. The fields and EXIF are read before any failure check, and pixel work
// starts only after the return for ParamsOnly or a missing bitmap.
void TIFFPageReader::Run() {
  FillParams();
  // An EXIF offset of zero or below is ignored.
  if (const TIFFEntry* e = d_.Find(TagExifIFD)) {
    const int64_t off = d_.Value(*e, 0);
    if (off > 0) TIFFReadExifDirectory(s_, base_, d_.LittleEndian(), uint64_t(off), p_, d_.Big());
  }
  // One sample of one bit said to be RGB is WhiteIsZero.
  if (spp_ == 1 && bits_ == 1 && compression_ >= 1 && compression_ <= 4 && photometric_ == 2) photometric_ = 0;
  if (bitsDiffer_) {
    Fail(TIEFailure::Unsupported, "samples of different sizes");
    return;
  }
  // With AcceptEmpty, an empty size passes here so that the parameters can still be returned. The
  // check further down then stops pixel reading, but the old-style JPEG path returns before
  // reaching it.
  if ((width_ <= 0 || height_ <= 0) && !flags_.AcceptEmpty) {
    Fail(TIEFailure::BadHeader, std::to_string(width_) + "x" + std::to_string(height_) + " pixels");
    return;
  }
  // Compression 5 needs a decoder, either from the parameters or the default one. This is checked
  // even when only parameters are wanted.
  if (compression_ == 5 && !p_.TIFF_LZWDecoder && !DefaultTIFFDecoder) {
    Fail(TIEFailure::NoCodec, "no LZW decoder");
    return;
  }
  if (flags_.ParamsOnly || !bmp_) return;
  // Compression 6 with JPEGProc below 2, where a missing tag counts as 1, is read as one whole
  // JPEG stream. Any other JPEGProc value goes on to Setup, which rejects it.
  if (compression_ == 6 && d_.Int(TagJPEGProc, 1) < 2) {
    // Orientation is applied only when the JPEG read succeeded.
    if (ReadOldJpeg()) Orient();
    return;
  }
  if (width_ <= 0 || height_ <= 0) {
    Fail(TIEFailure::BadHeader, std::to_string(width_) + "x" + std::to_string(height_) + " pixels");
    return;
  }
  if (!Setup()) return;
  if (!ReadBlocks()) return;
  // After an abort, orientation is skipped and the rows stay as decoded.
  if (pr_.Aborted()) return;
  Orient();
}

// Finds one JPEG stream, at the interchange offset or, when that is absent, at the first strip
// offset; either offset is relative to base_. A length of zero reads to the end of the file, and a
// longer length is cut there. For example, start 1000, base 0 and a 5000-byte file with length 0
// give 4000 bytes.
bool TIFFPageReader::ReadOldJpeg() {
  const int64_t size = s_.Size();
  int64_t start = d_.Int(TagJPEGInterchangeFormat, 0);
  int64_t len = d_.Int(TagJPEGInterchangeFormatLength, 0);
  if (start <= 0) {
    // No interchange stream: the strips themselves hold one.
    const std::vector<int64_t> offs = d_.Array(TagStripOffsets);
    if (offs.empty()) return Fail(TIEFailure::Unsupported, "old-style JPEG without a JPEG stream");
    start = offs[0];
    len = 0;
  }
  start += base_;
  if (start >= size) return Fail(TIEFailure::Truncated, "JPEG stream past the end of the file");
  len = len > 0 ? std::min(len, size - start) : size - start;
  std::vector<uint8_t> data(static_cast<size_t>(len));
  s_.SetPosition(start);
  if (s_.Read(data.data(), len) != len) return Fail(TIEFailure::Truncated, "JPEG stream");
  TIEMemoryStream ms(std::move(data));
  TIOParamsVals jp;
  // Decodes straight into the page bitmap with no tables stream. Failure is seen only through the
  // abort state of the progress record.
  ReadJPEGStream(ms, nullptr, *bmp_, false, false, pr_, jp);
  if (pr_.Aborted()) {
    pr_.Fail(TIEFailure::BadData, "old-style JPEG stream");
    return false;
  }
  return true;
}

// Checks the page against what the reader supports, then picks the destination pixel type and the
// flags that steer ReadBlocks and ConvertRow. It bounds the pixel size against the file size
// before allocating the bitmap and mask. Every rejection returns false through Fail.
bool TIFFPageReader::Setup() {
  const bool fax = compression_ >= 2 && compression_ <= 4;
  switch (compression_) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 8:
    case 32946:
    case 32773: break;
    case 6: return Fail(TIEFailure::Unsupported, "JPEG process " + std::to_string(d_.Int(TagJPEGProc, 1)));
    default: return Fail(TIEFailure::Unsupported, "compression " + std::to_string(compression_));
  }
  // Floating-point samples (0 black, 1 white) of 16, 32 or 64 bits.
  float_ = sampleFormat_ == 3;
  if (float_ && bits_ != 16 && bits_ != 32 && bits_ != 64)
    return Fail(TIEFailure::Unsupported, std::to_string(bits_) + "-bit floating-point samples");
  if (float_ && photometric_ != 0 && photometric_ != 1 && photometric_ != 2)
    return Fail(TIEFailure::Unsupported, "floating-point samples of photometric " + std::to_string(photometric_));
  // Floating-point samples are turned into 8-bit levels before conversion, so cbits_ is 8 for
  // them.
  cbits_ = float_ ? 8 : bits_;
  if (bits_ < 1 || bits_ > (float_ ? 64 : 32))
    return Fail(TIEFailure::BadHeader, std::to_string(bits_) + " bits per sample");
  if (spp_ < 1 || spp_ > 16) return Fail(TIEFailure::BadHeader, std::to_string(spp_) + " samples per pixel");
  if (fax && (bits_ != 1 || spp_ != 1)) return Fail(TIEFailure::BadHeader, "fax coding of more than 1 bit");
  // Predictor 3 is accepted only together with floating-point samples.
  if (predictor_ != 1 && predictor_ != 2 && !(predictor_ == 3 && float_))
    return Fail(TIEFailure::Unsupported, "predictor " + std::to_string(predictor_));

  // What the page turns into.
  const int ph = photometric_;
  bool ok = false;
  // Compression 7 always turns into 24-bit BGR and requires 8-bit samples.
  if (compression_ == 7) {
    ok = bits_ == 8;
    dest_ = ie24bgr;
  } else if (bits_ == 1 && spp_ == 1 && ph != 3) {
    ok = ph == 0 || ph == 1 || ph == 4;
    dest_ = ie1bw;
  } else if (ph == 0 || ph == 1) {
    ok = (spp_ == 1 && (cbits_ <= 8 || cbits_ == 16)) || (spp_ == 2 && cbits_ == 8);
    alpha_ = spp_ == 2;
  } else if (ph == 2) {
    ok = (spp_ == 1 && bits_ == 16 && !float_) || (spp_ >= 3 && (cbits_ == 8 || cbits_ == 16));
    // With exactly four samples, the fourth always counts as alpha. With more than four, alpha
    // needs ExtraSamples 1 or 2.
    alpha_ = spp_ >= 4 && (spp_ == 4 || extra_ == 1 || extra_ == 2);
  } else if (ph == 3) {
    ok = (spp_ == 1 && bits_ <= 8) || (spp_ == 2 && bits_ == 8);
    if (ok && colorMap_.empty()) return Fail(TIEFailure::BadHeader, "palette image without a colour map");
    alpha_ = spp_ == 2;
  } else if (ph == 5) {
    ok = spp_ >= 4 && bits_ == 8;
  } else if (ph == 8) {
    ok = spp_ == 3 && bits_ == 8;
  } else if (ph == 6) {
    ok = spp_ == 3 && bits_ == 8 && planar_ == 1;
    ycbcr_ = true;
  }
  if (!ok)
    return Fail(TIEFailure::Unsupported, "photometric " + std::to_string(ph) + ", " + std::to_string(spp_) +
                                             " samples of " + std::to_string(bits_) + " bits");
  // With NativePixelFormat, an 8-bit palette and 8-bit or 16-bit photometric 1 grey keep their own
  // pixel type instead of 24-bit BGR.
  if (dest_ != ie1bw && compression_ != 7 && p_.NativePixelFormat && spp_ == 1 && !float_) {
    if (ph == 3 && bits_ == 8) dest_ = ie8pal;
    else if (ph == 1 && bits_ == 8) dest_ = ie8gray;
    else if (ph == 1 && bits_ == 16) dest_ = ie16gray;
  }
  // Without a mask the alpha samples have nowhere to go, so they are skipped.
  if (!mask_) alpha_ = false;
  // Associated alpha: the colours stored are multiplied by it, and are divided
  // back so that the mask and the colours say what the picture shows.
  premultiplied_ = alpha_ && extra_ == 1 && ph != 3;
  // Inversion of 1-bit rows: fax decoders give 1 = white.
  if (dest_ == ie1bw) invert1_ = fax ? (ph == 1) : (ph != 1);
  unpacked_ = bits_ < 8 && dest_ != ie1bw;
  // Floating-point samples use bits/8 bytes and 16-bit integers use 2. Everything else uses 1,
  // including samples below 8 bits, which UnpackRow spreads to one byte each.
  sampleBytes_ = float_ ? bits_ / 8 : bits_ == 16 ? 2 : 1;

  if (!IECheckImageSize(width_, height_, pr_)) return false;
  // What the data present can decode to at best: a bound before allocating.
  const int64_t dataBytes = s_.Size();
  // (YCbCr data units hold at least one byte per pixel.)
  const int64_t rowBytes = ycbcr_ ? width_ : (width_ * spp_ * bits_ + 7) / 8;
  int64_t expansion = 1;
  switch (compression_) {
    case 1: expansion = 1; break;
    case 32773: expansion = 64; break;
    case 5: expansion = 1400; break;
    case 8:
    case 32946: expansion = 1100; break;
    case 7: expansion = 4096; break;
    default: expansion = 0; break;  // fax: checked by rows below
  }
  // Rejects a page whose raw size, divided by its coding's expansion factor, still exceeds the
  // file size plus 4096. For example, uncompressed rows of 3000 bytes times 10000 rows need 30
  // million bytes, so a 1 MB file fails.
  if (expansion > 0 && rowBytes * height_ / expansion > dataBytes + 4096)
    return Fail(TIEFailure::Truncated, std::to_string(rowBytes * height_) + " bytes of pixels from a file of " +
                                           std::to_string(dataBytes) + " bytes");
  // Fax data may give up to 8 rows per file byte, plus 64.
  if (expansion == 0 && height_ > 8 * dataBytes + 64)
    return Fail(TIEFailure::Truncated,
                std::to_string(height_) + " fax rows from " + std::to_string(dataBytes) + " bytes");

  if (!bmp_->AllocatePixels(int(width_), int(height_), dest_))
    return Fail(TIEFailure::TooLarge, "cannot allocate the bitmap");
  if (dest_ == ie8pal) {
    for (size_t i = 0; i < colorMap_.size() && i < 256; ++i) bmp_->SetPaletteEntry(int(i), colorMap_[i]);
  }
  // The mask starts fully opaque, and with alpha ConvertRow overwrites each pixel's value.
  // Otherwise, a four-sample page with ExtraSamples 2 or RGB still gets a mask, which stays
  // opaque.
  if (alpha_) {
    mask_->AllocateBits(int(width_), int(height_), 8);
    mask_->Fill(255);
  } else if (mask_ && spp_ == 4 && (extra_ == 2 || ph == 2)) {
    mask_->AllocateBits(int(width_), int(height_), 8);
    mask_->Fill(255);
  }
  destRow_.assign(size_t(bmp_->RowBytes()), 0);
  // per1 is the percentage one row adds; for example, 0.5 for 200 rows.
  pr_.per1 = 100.0 / double(height_);
  return true;
}

}  // namespace tavrelo
