// SPDX-License-Identifier: GPL-3.0-or-later
// EXIF directories: read from a TIFF page or a JPEG "Exif" segment, and written
// back as a TIFF structure.
#include <cstring>

#include "formats/iptc.h"
#include "formats/tiff_internal.h"

namespace tavrelo {

namespace {

// Goes through Bytes rather than Text, so it has no count limit and takes any field type; the
// value is cut at the first zero byte.
std::string InlineText(const TIFFDirectory& d, uint16_t tag) {
  std::vector<uint8_t> b = d.Bytes(tag);
  std::string s(b.begin(), b.end());
  const size_t z = s.find('\0');
  if (z != std::string::npos) s.resize(z);
  return s;
}

}  // namespace

void TIFFReadExifDirectory(TIEStream& s, int64_t base, bool le, uint64_t offset, TIOParamsVals& p, bool big) {
  // Offsets above INT64_MAX / 2 are dropped before Load converts them to int64_t, so the offset
  // cannot turn negative there.
  if (offset > uint64_t(INT64_MAX / 2)) return;
  TIFFDirectory d(s, le, base, big);
  // When the load fails, p is left untouched and ExifPresent stays unset.
  if (!d.Load(offset)) return;
  // Set as soon as the directory loads, even when it has no entries.
  p.ExifPresent = true;
  p.ExifTag_ExposureTime = d.Rational(TagExposureTime);
  p.ExifTag_FNumber = d.Rational(TagFNumber);
  p.ExifTag_ExposureProgram = int(d.Int(TagExposureProgram, 0));
  // Both ISO values are read; a missing second value comes back as 0 from Value.
  if (const TIFFEntry* e = d.Find(TagISOSpeedRatings)) {
    p.ExifTag_ISOSpeedRatings[0] = int(d.Value(*e, 0));
    p.ExifTag_ISOSpeedRatings[1] = int(d.Value(*e, 1));
  }
  p.ExifTag_ExifVersion = InlineText(d, TagExifVersion);
  p.ExifTag_DateTimeOriginal = d.Text(TagDateTimeOriginal);
  p.ExifTag_DateTimeDigitized = d.Text(TagDateTimeDigitized);
  p.ExifTag_CompressedBitsPerPixel = d.Rational(TagCompressedBitsPerPixel);
  p.ExifTag_ShutterSpeedValue = d.Rational(TagShutterSpeedValue);
  p.ExifTag_ApertureValue = d.Rational(TagApertureValue);
  p.ExifTag_BrightnessValue = d.Rational(TagBrightnessValue);
  p.ExifTag_ExposureBiasValue = d.Rational(TagExposureBiasValue);
  p.ExifTag_MaxApertureValue = d.Rational(TagMaxApertureValue);
  p.ExifTag_SubjectDistance = d.Rational(TagSubjectDistance);
  p.ExifTag_MeteringMode = int(d.Int(TagMeteringMode, 0));
  p.ExifTag_LightSource = int(d.Int(TagLightSource, 0));
  p.ExifTag_Flash = int(d.Int(TagFlash, 0));
  p.ExifTag_FocalLength = d.Rational(TagFocalLength);
  p.ExifTag_SubsecTime = d.Text(TagSubsecTime);
  p.ExifTag_SubsecTimeOriginal = d.Text(TagSubsecTimeOriginal);
  p.ExifTag_SubsecTimeDigitized = d.Text(TagSubsecTimeDigitized);
  p.ExifTag_FlashpixVersion = InlineText(d, TagFlashpixVersion);
  p.ExifTag_ColorSpace = int(d.Int(TagColorSpace, 0));
  p.ExifTag_PixelXDimension = int(d.Int(TagPixelXDimension, 0));
  p.ExifTag_PixelYDimension = int(d.Int(TagPixelYDimension, 0));
  p.ExifTag_RelatedSoundFile = d.Text(TagRelatedSoundFile);
  p.ExifTag_FocalPlaneXResolution = d.Rational(TagFocalPlaneXResolution);
  p.ExifTag_FocalPlaneYResolution = d.Rational(TagFocalPlaneYResolution);
  p.ExifTag_FocalPlaneResolutionUnit = int(d.Int(TagFocalPlaneResolutionUnit, 0));
  p.ExifTag_ExposureIndex = d.Rational(TagExposureIndex);
  p.ExifTag_SensingMethod = int(d.Int(TagSensingMethod, 0));
  p.ExifTag_FileSource = int(d.Int(TagFileSource, 0));
  p.ExifTag_SceneType = int(d.Int(TagSceneType, 0));
  // The first 8 bytes are the character-code field and the rest is text up to its first zero. With
  // fewer than 8 bytes, everything goes to the code and the text is empty.
  if (d.Find(TagUserComment)) {
    const std::vector<uint8_t> c = d.Bytes(TagUserComment);
    const size_t n = std::min<size_t>(8, c.size());
    p.ExifTag_UserCommentCode.assign(c.begin(), c.begin() + long(n));
    std::string text(c.begin() + long(n), c.end());
    const size_t z = text.find('\0');
    if (z != std::string::npos) text.resize(z);
    p.ExifTag_UserComment = text;
  }
}

void TIFFParseIPTC(const std::vector<uint8_t>& data, TIEIPTCInfoList& into) {
  // Empty data is skipped, so an absent tag adds no records.
  if (!data.empty()) ParseIPTCSegment(data.data(), int64_t(data.size()), into);
}

void TIFFAddExifFields(const TIOParamsVals& p, TIFFDirWriter& d) {
  // Zero and empty values are skipped, so each field the reader takes with default 0 reads back
  // the same whether it was absent or 0.
  auto rational = [&d](uint16_t tag, double v, bool isSigned = false) {
    // Only shutter speed, brightness and exposure bias are written as signed rationals.
    if (v != 0) d.Rational(tag, {v}, isSigned);
  };
  auto integer = [&d](uint16_t tag, int v) {
    if (v != 0) d.Short(tag, {uint32_t(v)});
  };
  auto inlineText = [&d](uint16_t tag, const std::string& s) {
    if (!s.empty()) d.Undefined(tag, std::vector<uint8_t>(s.begin(), s.end()));
  };
  rational(TagExposureTime, p.ExifTag_ExposureTime);
  rational(TagFNumber, p.ExifTag_FNumber);
  integer(TagExposureProgram, p.ExifTag_ExposureProgram);
  // Both ISO values are written whenever either one is nonzero, so a 0 next to a nonzero value
  // keeps its place.
  if (p.ExifTag_ISOSpeedRatings[0] || p.ExifTag_ISOSpeedRatings[1])
    d.Short(TagISOSpeedRatings, {uint32_t(p.ExifTag_ISOSpeedRatings[0]), uint32_t(p.ExifTag_ISOSpeedRatings[1])});
  inlineText(TagExifVersion, p.ExifTag_ExifVersion);
  d.Ascii(TagDateTimeOriginal, p.ExifTag_DateTimeOriginal);
  d.Ascii(TagDateTimeDigitized, p.ExifTag_DateTimeDigitized);
  rational(TagCompressedBitsPerPixel, p.ExifTag_CompressedBitsPerPixel);
  rational(TagShutterSpeedValue, p.ExifTag_ShutterSpeedValue, true);
  rational(TagApertureValue, p.ExifTag_ApertureValue);
  rational(TagBrightnessValue, p.ExifTag_BrightnessValue, true);
  rational(TagExposureBiasValue, p.ExifTag_ExposureBiasValue, true);
  rational(TagMaxApertureValue, p.ExifTag_MaxApertureValue);
  rational(TagSubjectDistance, p.ExifTag_SubjectDistance);
  integer(TagMeteringMode, p.ExifTag_MeteringMode);
  integer(TagLightSource, p.ExifTag_LightSource);
  integer(TagFlash, p.ExifTag_Flash);
  rational(TagFocalLength, p.ExifTag_FocalLength);
  // The code field is padded with zeros or cut to 8 bytes, and the text follows with no ending
  // zero. For example, a 5-byte code gets 3 zero bytes and then the text.
  if (!p.ExifTag_UserComment.empty() || !p.ExifTag_UserCommentCode.empty()) {
    std::vector<uint8_t> c(8, 0);
    std::memcpy(c.data(), p.ExifTag_UserCommentCode.data(), std::min<size_t>(8, p.ExifTag_UserCommentCode.size()));
    c.insert(c.end(), p.ExifTag_UserComment.begin(), p.ExifTag_UserComment.end());
    d.Undefined(TagUserComment, c);
  }
  d.Ascii(TagSubsecTime, p.ExifTag_SubsecTime);
  d.Ascii(TagSubsecTimeOriginal, p.ExifTag_SubsecTimeOriginal);
  d.Ascii(TagSubsecTimeDigitized, p.ExifTag_SubsecTimeDigitized);
  inlineText(TagFlashpixVersion, p.ExifTag_FlashpixVersion);
  integer(TagColorSpace, p.ExifTag_ColorSpace);
  // ShortOrLong writes 65535 as SHORT and 65536 as LONG.
  if (p.ExifTag_PixelXDimension) d.ShortOrLong(TagPixelXDimension, uint32_t(p.ExifTag_PixelXDimension));
  if (p.ExifTag_PixelYDimension) d.ShortOrLong(TagPixelYDimension, uint32_t(p.ExifTag_PixelYDimension));
  d.Ascii(TagRelatedSoundFile, p.ExifTag_RelatedSoundFile);
  rational(TagFocalPlaneXResolution, p.ExifTag_FocalPlaneXResolution);
  rational(TagFocalPlaneYResolution, p.ExifTag_FocalPlaneYResolution);
  integer(TagFocalPlaneResolutionUnit, p.ExifTag_FocalPlaneResolutionUnit);
  rational(TagExposureIndex, p.ExifTag_ExposureIndex);
  integer(TagSensingMethod, p.ExifTag_SensingMethod);
  // FileSource and SceneType keep only their low 8 bits, stored as one byte each.
  if (p.ExifTag_FileSource) d.Undefined(TagFileSource, {uint8_t(p.ExifTag_FileSource)});
  if (p.ExifTag_SceneType) d.Undefined(TagSceneType, {uint8_t(p.ExifTag_SceneType)});
}

bool TIFFReadExifBlock(const uint8_t* tiff, int64_t length, TIOParamsVals& into,
                       std::unique_ptr<TIEBitmap>& thumbnail) {
  if (!tiff || length < 8) return false;
  TIEMemoryStream ms(tiff, size_t(length));
  // A local flag that nothing here sets; it only reports whether the read aborted.
  std::atomic<bool> aborted = false;
  TProgressRec pr;
  pr.Aborting = &aborted;
  into.TIFF_PageIndex = 0;
  TIFFReadFlags flags;
  flags.AcceptEmpty = true;
  flags.ParamsOnly = true;
  flags.NoAlpha = true;
  // The first page is read for its parameters only (no bitmap), and the return value is the page
  // count.
  const int pages = TIFFReadStream(ms, nullptr, &into, pr, nullptr, flags);
  if (aborted || pages < 1) return false;
  if (pages >= 2) {
    // The second directory is the thumbnail.
    auto bmp = std::make_unique<TIEBitmap>();
    // The thumbnail gets its own parameter record, so `into` keeps the first page's values.
    TIOParamsVals tp;
    tp.TIFF_PageIndex = 1;
    std::atomic<bool> thumbAborted = false;
    TProgressRec tpr;
    tpr.Aborting = &thumbAborted;
    TIFFReadFlags tf;
    tf.NoAlpha = true;
    tf.AcceptEmpty = true;  // a JPEG thumbnail's directory may give no size
    TIFFReadStream(ms, bmp.get(), &tp, tpr, nullptr, tf);
    // The thumbnail is handed over only when pixels were decoded.
    if (!thumbAborted && bmp->HasPixels()) thumbnail = std::move(bmp);
  }
  return true;
}

std::vector<uint8_t> TIFFBuildExifBlock(const TIOParamsVals& p) {
  TIEMemoryStream s;
  // The first-directory offset is left as zero here and patched once the main directory's place is
  // known. The "II" marker matches TIFFDirWriter, which always writes little-endian.
  const uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
  s.WriteBuffer(header, 8);
  TIFFDirWriter exif;
  TIFFAddExifFields(p, exif);
  int64_t linkPos = 0;
  uint32_t exifOffset = 0;
  // The EXIF directory is written first so its offset is known before the main directory, which
  // points to it, is built; its next link is 0.
  if (!exif.Empty()) exifOffset = exif.Write(s, 0, 0, linkPos);

  TIFFDirWriter d;
  d.Ascii(TagImageDescription, p.ExifTag_ImageDescription);
  d.Ascii(TagMake, p.ExifTag_Make);
  d.Ascii(TagModel, p.ExifTag_Model);
  if (p.ExifTag_Orientation() != 0) d.Short(TagOrientation, {uint32_t(p.ExifTag_Orientation())});
  if (p.ExifTag_XResolution > 0) d.Rational(TagXResolution, {p.ExifTag_XResolution});
  if (p.ExifTag_YResolution > 0) d.Rational(TagYResolution, {p.ExifTag_YResolution});
  if (p.TIFF_ResUnit != 0) d.Short(TagResolutionUnit, {uint32_t(p.TIFF_ResUnit)});
  d.Ascii(TagSoftware, p.ExifTag_Software);
  d.Ascii(TagDateTime, p.ExifTag_DateTime);
  // A list is written in full only when at least one of its n values is nonzero.
  auto doubles = [&d](uint16_t tag, const double* v, size_t n) {
    bool any = false;
    for (size_t i = 0; i < n; ++i) any = any || v[i] != 0;
    if (any) d.Rational(tag, std::vector<double>(v, v + n));
  };
  doubles(TagWhitePoint, p.ExifTag_WhitePoint.data(), 2);
  doubles(TagPrimaryChromaticities, p.ExifTag_PrimaryChromaticities.data(), 6);
  doubles(TagYCbCrCoefficients, p.ExifTag_YCbCrCoefficients.data(), 3);
  if (p.ExifTag_YCbCrPositioning != 0) d.Short(TagYCbCrPositioning, {uint32_t(p.ExifTag_YCbCrPositioning)});
  doubles(TagReferenceBlackWhite, p.ExifTag_ReferenceBlackWhite.data(), 6);
  d.Ascii(TagCopyright, p.ExifTag_RightsNotice);
  // exifOffset is 0 only when no EXIF directory was written; any directory lies past the 8-byte
  // header.
  if (exifOffset) d.Long(TagExifIFD, {exifOffset});
  // Written at the stream's end after the EXIF directory, with next 0, so the chain holds one
  // directory.
  const uint32_t first = d.Write(s, 0, 0, linkPos);
  s.SetPosition(4);
  // The offset is stored least significant byte first to match the "II" header; 0x1234 is written
  // as 34 12 00 00.
  const uint8_t off[4] = {uint8_t(first), uint8_t(first >> 8), uint8_t(first >> 16), uint8_t(first >> 24)};
  s.WriteBuffer(off, 4);
  return s.Data();
}

}  // namespace tavrelo
