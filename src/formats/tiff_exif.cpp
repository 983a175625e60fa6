// SPDX-License-Identifier: GPL-3.0-or-later
// EXIF directories: read from a TIFF page or a JPEG "Exif" segment, and written
// back as a TIFF structure.
#include <cstring>

#include "formats/iptc.h"
#include "formats/tiff_internal.h"

namespace tavrelo {

namespace {

std::string InlineText(const TIFFDirectory& d, uint16_t tag) {
  std::vector<uint8_t> b = d.Bytes(tag);
  std::string s(b.begin(), b.end());
  const size_t z = s.find('\0');
  if (z != std::string::npos) s.resize(z);
  return s;
}

}  // namespace

void TIFFReadExifDirectory(TIEStream& s, int64_t base, bool le, uint32_t offset, TIOParamsVals& p) {
  TIFFDirectory d(s, le, base);
  if (!d.Load(offset)) return;
  p.ExifPresent = true;
  p.ExifTag_ExposureTime = d.Rational(33434);
  p.ExifTag_FNumber = d.Rational(33437);
  p.ExifTag_ExposureProgram = int(d.Int(34850, 0));
  if (const TIFFEntry* e = d.Find(34855)) {
    p.ExifTag_ISOSpeedRatings[0] = int(d.Value(*e, 0));
    p.ExifTag_ISOSpeedRatings[1] = int(d.Value(*e, 1));
  }
  p.ExifTag_ExifVersion = InlineText(d, 36864);
  p.ExifTag_DateTimeOriginal = d.Text(36867);
  p.ExifTag_DateTimeDigitized = d.Text(36868);
  p.ExifTag_CompressedBitsPerPixel = d.Rational(37122);
  p.ExifTag_ShutterSpeedValue = d.Rational(37377);
  p.ExifTag_ApertureValue = d.Rational(37378);
  p.ExifTag_BrightnessValue = d.Rational(37379);
  p.ExifTag_ExposureBiasValue = d.Rational(37380);
  p.ExifTag_MaxApertureValue = d.Rational(37381);
  p.ExifTag_SubjectDistance = d.Rational(37382);
  p.ExifTag_MeteringMode = int(d.Int(37383, 0));
  p.ExifTag_LightSource = int(d.Int(37384, 0));
  p.ExifTag_Flash = int(d.Int(37385, 0));
  p.ExifTag_FocalLength = d.Rational(37386);
  p.ExifTag_SubsecTime = d.Text(37520);
  p.ExifTag_SubsecTimeOriginal = d.Text(37521);
  p.ExifTag_SubsecTimeDigitized = d.Text(37522);
  p.ExifTag_FlashpixVersion = InlineText(d, 40960);
  p.ExifTag_ColorSpace = int(d.Int(40961, 0));
  p.ExifTag_PixelXDimension = int(d.Int(40962, 0));
  p.ExifTag_PixelYDimension = int(d.Int(40963, 0));
  p.ExifTag_RelatedSoundFile = d.Text(40964);
  p.ExifTag_FocalPlaneXResolution = d.Rational(41486);
  p.ExifTag_FocalPlaneYResolution = d.Rational(41487);
  p.ExifTag_FocalPlaneResolutionUnit = int(d.Int(41488, 0));
  p.ExifTag_ExposureIndex = d.Rational(41493);
  p.ExifTag_SensingMethod = int(d.Int(41495, 0));
  p.ExifTag_FileSource = int(d.Int(41728, 0));
  p.ExifTag_SceneType = int(d.Int(41729, 0));
  if (d.Find(37510)) {
    const std::vector<uint8_t> c = d.Bytes(37510);
    const size_t n = std::min<size_t>(8, c.size());
    p.ExifTag_UserCommentCode.assign(c.begin(), c.begin() + long(n));
    std::string text(c.begin() + long(n), c.end());
    const size_t z = text.find('\0');
    if (z != std::string::npos) text.resize(z);
    p.ExifTag_UserComment = text;
  }
}

void TIFFParseIPTC(const std::vector<uint8_t>& data, TIEIPTCInfoList& into) {
  if (!data.empty()) ParseIPTCSegment(data.data(), int64_t(data.size()), into);
}

void TIFFAddExifFields(const TIOParamsVals& p, TIFFDirWriter& d) {
  auto rational = [&d](uint16_t tag, double v, bool isSigned = false) {
    if (v != 0) d.Rational(tag, {v}, isSigned);
  };
  auto integer = [&d](uint16_t tag, int v) {
    if (v != 0) d.Short(tag, {uint32_t(v)});
  };
  auto inlineText = [&d](uint16_t tag, const std::string& s) {
    if (!s.empty()) d.Undefined(tag, std::vector<uint8_t>(s.begin(), s.end()));
  };
  rational(33434, p.ExifTag_ExposureTime);
  rational(33437, p.ExifTag_FNumber);
  integer(34850, p.ExifTag_ExposureProgram);
  if (p.ExifTag_ISOSpeedRatings[0] || p.ExifTag_ISOSpeedRatings[1])
    d.Short(34855, {uint32_t(p.ExifTag_ISOSpeedRatings[0]), uint32_t(p.ExifTag_ISOSpeedRatings[1])});
  inlineText(36864, p.ExifTag_ExifVersion);
  d.Ascii(36867, p.ExifTag_DateTimeOriginal);
  d.Ascii(36868, p.ExifTag_DateTimeDigitized);
  rational(37122, p.ExifTag_CompressedBitsPerPixel);
  rational(37377, p.ExifTag_ShutterSpeedValue, true);
  rational(37378, p.ExifTag_ApertureValue);
  rational(37379, p.ExifTag_BrightnessValue, true);
  rational(37380, p.ExifTag_ExposureBiasValue, true);
  rational(37381, p.ExifTag_MaxApertureValue);
  rational(37382, p.ExifTag_SubjectDistance);
  integer(37383, p.ExifTag_MeteringMode);
  integer(37384, p.ExifTag_LightSource);
  integer(37385, p.ExifTag_Flash);
  rational(37386, p.ExifTag_FocalLength);
  if (!p.ExifTag_UserComment.empty() || !p.ExifTag_UserCommentCode.empty()) {
    std::vector<uint8_t> c(8, 0);
    std::memcpy(c.data(), p.ExifTag_UserCommentCode.data(), std::min<size_t>(8, p.ExifTag_UserCommentCode.size()));
    c.insert(c.end(), p.ExifTag_UserComment.begin(), p.ExifTag_UserComment.end());
    d.Undefined(37510, c);
  }
  d.Ascii(37520, p.ExifTag_SubsecTime);
  d.Ascii(37521, p.ExifTag_SubsecTimeOriginal);
  d.Ascii(37522, p.ExifTag_SubsecTimeDigitized);
  inlineText(40960, p.ExifTag_FlashpixVersion);
  integer(40961, p.ExifTag_ColorSpace);
  if (p.ExifTag_PixelXDimension) d.ShortOrLong(40962, uint32_t(p.ExifTag_PixelXDimension));
  if (p.ExifTag_PixelYDimension) d.ShortOrLong(40963, uint32_t(p.ExifTag_PixelYDimension));
  d.Ascii(40964, p.ExifTag_RelatedSoundFile);
  rational(41486, p.ExifTag_FocalPlaneXResolution);
  rational(41487, p.ExifTag_FocalPlaneYResolution);
  integer(41488, p.ExifTag_FocalPlaneResolutionUnit);
  rational(41493, p.ExifTag_ExposureIndex);
  integer(41495, p.ExifTag_SensingMethod);
  if (p.ExifTag_FileSource) d.Undefined(41728, {uint8_t(p.ExifTag_FileSource)});
  if (p.ExifTag_SceneType) d.Undefined(41729, {uint8_t(p.ExifTag_SceneType)});
}

bool TIFFReadExifBlock(const uint8_t* tiff, int64_t length, TIOParamsVals& into,
                       std::unique_ptr<TIEBitmap>& thumbnail) {
  if (!tiff || length < 8) return false;
  TIEMemoryStream ms(tiff, size_t(length));
  std::atomic<bool> aborted = false;
  TProgressRec pr;
  pr.Aborting = &aborted;
  into.TIFF_PageIndex = 0;
  TIFFReadFlags flags;
  flags.AcceptEmpty = true;
  flags.ParamsOnly = true;
  flags.NoAlpha = true;
  const int pages = TIFFReadStream(ms, nullptr, &into, pr, nullptr, flags);
  if (aborted || pages < 1) return false;
  if (pages >= 2) {
    // The second directory is the thumbnail.
    auto bmp = std::make_unique<TIEBitmap>();
    TIOParamsVals tp;
    tp.TIFF_PageIndex = 1;
    std::atomic<bool> thumbAborted = false;
    TProgressRec tpr;
    tpr.Aborting = &thumbAborted;
    TIFFReadFlags tf;
    tf.NoAlpha = true;
    tf.AcceptEmpty = true;  // a JPEG thumbnail's directory may give no size
    TIFFReadStream(ms, bmp.get(), &tp, tpr, nullptr, tf);
    if (!thumbAborted && bmp->HasPixels()) thumbnail = std::move(bmp);
  }
  return true;
}

std::vector<uint8_t> TIFFBuildExifBlock(const TIOParamsVals& p) {
  TIEMemoryStream s;
  const uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
  s.WriteBuffer(header, 8);
  TIFFDirWriter exif;
  TIFFAddExifFields(p, exif);
  int64_t linkPos = 0;
  uint32_t exifOffset = 0;
  if (!exif.Empty()) exifOffset = exif.Write(s, 0, 0, linkPos);

  TIFFDirWriter d;
  d.Ascii(270, p.ExifTag_ImageDescription);
  d.Ascii(271, p.ExifTag_Make);
  d.Ascii(272, p.ExifTag_Model);
  if (p.ExifTag_Orientation() != 0) d.Short(274, {uint32_t(p.ExifTag_Orientation())});
  if (p.ExifTag_XResolution > 0) d.Rational(282, {p.ExifTag_XResolution});
  if (p.ExifTag_YResolution > 0) d.Rational(283, {p.ExifTag_YResolution});
  if (p.TIFF_ResUnit != 0) d.Short(296, {uint32_t(p.TIFF_ResUnit)});
  d.Ascii(305, p.ExifTag_Software);
  d.Ascii(306, p.ExifTag_DateTime);
  auto doubles = [&d](uint16_t tag, const double* v, size_t n) {
    bool any = false;
    for (size_t i = 0; i < n; ++i) any = any || v[i] != 0;
    if (any) d.Rational(tag, std::vector<double>(v, v + n));
  };
  doubles(318, p.ExifTag_WhitePoint.data(), 2);
  doubles(319, p.ExifTag_PrimaryChromaticities.data(), 6);
  doubles(529, p.ExifTag_YCbCrCoefficients.data(), 3);
  if (p.ExifTag_YCbCrPositioning != 0) d.Short(531, {uint32_t(p.ExifTag_YCbCrPositioning)});
  doubles(532, p.ExifTag_ReferenceBlackWhite.data(), 6);
  d.Ascii(33432, p.ExifTag_RightsNotice);
  if (exifOffset) d.Long(34665, {exifOffset});
  const uint32_t first = d.Write(s, 0, 0, linkPos);
  s.SetPosition(4);
  const uint8_t off[4] = {uint8_t(first), uint8_t(first >> 8), uint8_t(first >> 16), uint8_t(first >> 24)};
  s.WriteBuffer(off, 4);
  return s.Data();
}

}  // namespace tavrelo
