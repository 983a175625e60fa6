// SPDX-License-Identifier: GPL-3.0-or-later
#include "image/params.h"

#include <chrono>
#include <ctime>
#include <cstring>

namespace tavrelo {

// These are the process-wide default LZW hooks. ResetToDefaults copies them into each params
// object, so a later change reaches only objects reset after it.
TGIFLZWDecoder DefaultGIFDecoder = nullptr;
TGIFLZWEncoder DefaultGIFEncoder = nullptr;
TTIFFLZWDecoder DefaultTIFFDecoder = nullptr;
TTIFFLZWEncoder DefaultTIFFEncoder = nullptr;

namespace {
// These hooks stay null until set. While null, Describe returns an empty string, ReadExifSegment
// fails and BuildExifSegment returns nothing.
TFormatInfoLookup gFormatLookup = nullptr;
TExifReadHook gExifRead = nullptr;
TExifWriteHook gExifWrite = nullptr;
}  // namespace

// These are plain stores with no lock, unlike the image limits.
void SetFormatInfoLookup(TFormatInfoLookup lookup) { gFormatLookup = lookup; }
void SetExifCodec(TExifReadHook reader, TExifWriteHook writer) {
  gExifRead = reader;
  gExifWrite = writer;
}

double IETodayDate() {
  std::time_t now = std::time(nullptr);
  std::tm lt{};
  // localtime_r gives the local calendar fields. timegm then reads them as if they were UTC, so
  // the count follows the local date, not the UTC date.
  localtime_r(&now, &lt);
  // Days from 1899-12-30 to the local date.
  std::tm epoch{};
  epoch.tm_year = -1;  // 1899
  epoch.tm_mon = 11;
  epoch.tm_mday = 30;
  epoch.tm_hour = 12;
  // Both sides are set to noon with zero minutes and seconds, so their difference is a whole
  // multiple of 86400 seconds.
  lt.tm_hour = 12;
  lt.tm_min = lt.tm_sec = 0;
  std::time_t a = timegm(&epoch), b = timegm(&lt);
  // Integer division gives a whole day count, returned as a double.
  return double((b - a) / 86400);
}

// OwnerIO is set in the initializer list before ResetToDefaults runs, because the reset asks the
// owner for image size and resolution.
TIOParamsVals::TIOParamsVals(TIEParamsOwner* owner) : OwnerIO(owner) { ResetToDefaults(); }

TIOParamsVals::~TIOParamsVals() = default;

// This keeps the EXIF X resolution in step with the general one. Assigning resolutionX_ directly
// would leave ExifTag_XResolution stale.
void TIOParamsVals::SetResolutionX(int v) {
  resolutionX_ = v;
  ExifTag_XResolution = v;
}

void TIOParamsVals::SetResolutionY(int v) {
  resolutionY_ = v;
  ExifTag_YResolution = v;
}

// A null pointer or a count of zero or less clears the palette. Otherwise count entries are
// copied, so the caller keeps its array.
void TIOParamsVals::SetFilePalette(const TIEColorTriple* entries, int count) {
  if (count <= 0 || !entries) {
    FilePalette.clear();
    FilePaletteCount = 0;
    return;
  }
  FilePalette.assign(entries, entries + count);
  FilePaletteCount = count;
}

void TIOParamsVals::ResetToDefaults() {
  // 1.
  FilePalette.clear();
  FilePaletteCount = 0;
  FileName.clear();
  FileFormat = 0;
  BitsPerSample = 8;
  SamplesPerPixel = 3;
  NativePixelFormat = false;
  // 2.
  if (OwnerIO) {
    int w, h;
    if (OwnerIO->OwnerImageSize(w, h)) {
      PixelWidth = w;
      PixelHeight = h;
    }
    int rx, ry;
    if (OwnerIO->OwnerViewResolution(rx, ry)) {
      SetResolutionX(rx);
      SetResolutionY(ry);
    }
  }
  // 3.
  TIFF_Coding = 0;
  TIFF_PageIndex = 0;
  TIFF_Photometric = 2;
  TIFF_Planar = 1;
  TIFF_PositionX = TIFF_PositionY = 0;
  TIFF_DocName.clear();
  TIFF_Description.clear();
  TIFF_PageTitle.clear();
  TIFF_DocPageNumber = TIFF_DocPageTotal = 0;
  orientation_ = 1;
  // The LZW hooks take whatever defaults are installed at the time of this reset.
  TIFF_LZWDecoder = DefaultTIFFDecoder;
  TIFF_LZWEncoder = DefaultTIFFEncoder;
  TIFF_AutoOrient = false;
  TIFF_JpegQuality = 80;
  TIFF_JpegColours = 2;

  GIF_Version = "GIF89a";
  GIF_FrameIndex = 0;
  GIF_FrameLeft = GIF_FrameTop = 0;
  GIF_FrameDelay = 0;
  GIF_UseTransparency = false;
  GIF_TransparentColor = {};
  GIF_InterlaceFlag = false;
  GIF_ScreenWidth = GIF_ScreenHeight = 0;
  GIF_BackgroundColor = {};
  GIF_PixelAspect = 0;
  GIF_CommentLines.clear();
  GIF_Action = 0;
  GIF_MaxColors = 0;
  GIF_RefinePasses = 0;
  GIF_Dither = 0;
  GIF_FixedPalette.clear();
  GIF_NameTransparent = false;
  GIF_LZWDecoder = DefaultGIFDecoder;
  GIF_LZWEncoder = DefaultGIFEncoder;

  JPEG_ColourModel = 2;
  JPEG_QualityLevel = 80;
  JPEG_DctKind = 0;
  JPEG_OptimiseHuffman = false;
  JPEG_SmoothingFactor = 0;
  JPEG_ProgressiveScan = false;
  JPEG_ScaleChoice = 1;
  JPEG_EnableAdjustOrientation = false;
  JPEG_Markers.clear();
  JPEG_ScaleUsed = 1;
  JPEG_FullWidth = JPEG_FullHeight = 0;

  J2K_ColorModel = 1;
  J2K_CompressionRate = 1.0;
  J2K_Progression = 0;

  PCX_HeaderVersion = 5;
  PCX_RLE = true;
  BMP_HeaderKind = 1;
  BMP_RLE = false;
  ICO_IconIndex = 0;
  ICO_BackColour = {255, 255, 255};
  CUR_CursorIndex = 0;
  CUR_HotSpotX = CUR_HotSpotY = 0;
  CUR_BackColour = {255, 255, 255};

  PNG_InterlaceUsed = false;
  PNG_BackColour = {};
  PNG_RowFilter = 0;
  PNG_ZLevel = 5;

  TGA_XOrigin = TGA_YOrigin = 0;
  TGA_RLE = true;
  TGA_ImageID.clear();
  TGA_AuthorName.clear();
  // Each reset stamps the current local day count.
  TGA_DateTime = IETodayDate();
  TGA_JobName.clear();
  TGA_KeyColour = {};
  TGA_PixelAspect = 1.0;
  TGA_GammaValue = 2.2;
  TGA_Grey = false;

  // ClearExif also releases the EXIF thumbnail and zeroes TIFF_ResUnit.
  ClearExif();
  IPTC_Info.Clear();
  PXM_CommentLines.clear();
  ImagingAnnot.Clear();

  AVI_Frames = 0;
  AVI_DelayMs = 0;
  AVI_Container.clear();
  AVI_Codec.clear();
  AVI_FrameRate = AVI_Duration = 0;
  AVI_FramesEstimated = false;

  PS_PageWidth = 595;
  PS_PageHeight = 842;
  PS_Compressed = true;
  PS_DocTitle = "No Title";
  PDF_PageWidth = 595;
  PDF_PageHeight = 842;
  PDF_CompressionKind = 2;
  PDF_DocTitle.clear();
  PDF_DocAuthor.clear();
  PDF_DocSubject.clear();
  PDF_DocKeywords.clear();
  PDF_DocCreator.clear();
  PDF_DocProducer.clear();

  GIF_FrameCount = 0;
  GIF_FrameDelays.clear();
  GIF_LoopCount = -1;
  TIFF_IFDCount = 0;
  // Every icon entry is zeroed except the first, which is 64x64 at 8 bits.
  ICO_EntrySizes.fill({0, 0});
  ICO_EntrySizes[0] = {64, 64};
  ICO_EntryBits.fill(0);
  ICO_EntryBits[0] = 8;
}

// This resets EXIF state only. orientation_ and the general resolutions stay as they are.
void TIOParamsVals::ClearExif() {
  ExifPresent = false;
  ExifThumbnail.reset();
  ExifTag_ImageDescription.clear();
  ExifTag_Make.clear();
  ExifTag_Model.clear();
  // Orientation and the resolution doubles share storage with their TIFF/general
  // twins; only the EXIF-only numbers are cleared here.
  ExifTag_XResolution = ExifTag_YResolution = 0;
  TIFF_ResUnit = 0;
  ExifTag_Software.clear();
  ExifTag_DateTime.clear();
  ExifTag_WhitePoint.fill(0);
  ExifTag_PrimaryChromaticities.fill(0);
  ExifTag_YCbCrCoefficients.fill(0);
  ExifTag_YCbCrPositioning = 0;
  ExifTag_ReferenceBlackWhite.fill(0);
  ExifTag_RightsNotice.clear();
  ExifTag_ExposureTime = ExifTag_FNumber = 0;
  ExifTag_ExposureProgram = 0;
  ExifTag_ISOSpeedRatings.fill(0);
  ExifTag_ExifVersion.clear();
  ExifTag_DateTimeOriginal.clear();
  ExifTag_DateTimeDigitized.clear();
  ExifTag_CompressedBitsPerPixel = ExifTag_ShutterSpeedValue = ExifTag_ApertureValue = 0;
  ExifTag_BrightnessValue = ExifTag_ExposureBiasValue = ExifTag_MaxApertureValue = 0;
  ExifTag_SubjectDistance = 0;
  ExifTag_MeteringMode = ExifTag_LightSource = ExifTag_Flash = 0;
  ExifTag_FocalLength = 0;
  ExifTag_SubsecTime.clear();
  ExifTag_SubsecTimeOriginal.clear();
  ExifTag_SubsecTimeDigitized.clear();
  ExifTag_FlashpixVersion.clear();
  ExifTag_ColorSpace = ExifTag_PixelXDimension = ExifTag_PixelYDimension = 0;
  ExifTag_RelatedSoundFile.clear();
  ExifTag_FocalPlaneXResolution = ExifTag_FocalPlaneYResolution = 0;
  ExifTag_FocalPlaneResolutionUnit = 0;
  ExifTag_ExposureIndex = 0;
  ExifTag_SensingMethod = ExifTag_FileSource = ExifTag_SceneType = 0;
  ExifTag_UserComment.clear();
  ExifTag_UserCommentCode.clear();
}

// This removes the text and metadata of every format but keeps coding options, pixel geometry and
// palettes.
void TIOParamsVals::ClearMetadata() {
  IPTC_Info.Clear();
  ImagingAnnot.Clear();
  JPEG_Markers.clear();
  ClearExif();
  GIF_CommentLines.clear();
  TIFF_DocName.clear();
  TIFF_Description.clear();
  TIFF_PageTitle.clear();
  TGA_ImageID.clear();
  TGA_AuthorName.clear();
  TGA_JobName.clear();
  PXM_CommentLines.clear();
}

// This copies the presence flag, every EXIF field, orientation_ and TIFF_ResUnit, but not the
// thumbnail. ReadExifSegment and CopyParamsFrom handle the thumbnail themselves.
void TIOParamsVals::CopyExifFrom(const TIOParamsVals& s) {
  ExifPresent = s.ExifPresent;
  ExifTag_ImageDescription = s.ExifTag_ImageDescription;
  ExifTag_Make = s.ExifTag_Make;
  ExifTag_Model = s.ExifTag_Model;
  orientation_ = s.orientation_;
  ExifTag_XResolution = s.ExifTag_XResolution;
  ExifTag_YResolution = s.ExifTag_YResolution;
  TIFF_ResUnit = s.TIFF_ResUnit;
  ExifTag_Software = s.ExifTag_Software;
  ExifTag_DateTime = s.ExifTag_DateTime;
  ExifTag_WhitePoint = s.ExifTag_WhitePoint;
  ExifTag_PrimaryChromaticities = s.ExifTag_PrimaryChromaticities;
  ExifTag_YCbCrCoefficients = s.ExifTag_YCbCrCoefficients;
  ExifTag_YCbCrPositioning = s.ExifTag_YCbCrPositioning;
  ExifTag_ReferenceBlackWhite = s.ExifTag_ReferenceBlackWhite;
  ExifTag_RightsNotice = s.ExifTag_RightsNotice;
  ExifTag_ExposureTime = s.ExifTag_ExposureTime;
  ExifTag_FNumber = s.ExifTag_FNumber;
  ExifTag_ExposureProgram = s.ExifTag_ExposureProgram;
  ExifTag_ISOSpeedRatings = s.ExifTag_ISOSpeedRatings;
  ExifTag_ExifVersion = s.ExifTag_ExifVersion;
  ExifTag_DateTimeOriginal = s.ExifTag_DateTimeOriginal;
  ExifTag_DateTimeDigitized = s.ExifTag_DateTimeDigitized;
  ExifTag_CompressedBitsPerPixel = s.ExifTag_CompressedBitsPerPixel;
  ExifTag_ShutterSpeedValue = s.ExifTag_ShutterSpeedValue;
  ExifTag_ApertureValue = s.ExifTag_ApertureValue;
  ExifTag_BrightnessValue = s.ExifTag_BrightnessValue;
  ExifTag_ExposureBiasValue = s.ExifTag_ExposureBiasValue;
  ExifTag_MaxApertureValue = s.ExifTag_MaxApertureValue;
  ExifTag_SubjectDistance = s.ExifTag_SubjectDistance;
  ExifTag_MeteringMode = s.ExifTag_MeteringMode;
  ExifTag_LightSource = s.ExifTag_LightSource;
  ExifTag_Flash = s.ExifTag_Flash;
  ExifTag_FocalLength = s.ExifTag_FocalLength;
  ExifTag_SubsecTime = s.ExifTag_SubsecTime;
  ExifTag_SubsecTimeOriginal = s.ExifTag_SubsecTimeOriginal;
  ExifTag_SubsecTimeDigitized = s.ExifTag_SubsecTimeDigitized;
  ExifTag_FlashpixVersion = s.ExifTag_FlashpixVersion;
  ExifTag_ColorSpace = s.ExifTag_ColorSpace;
  ExifTag_PixelXDimension = s.ExifTag_PixelXDimension;
  ExifTag_PixelYDimension = s.ExifTag_PixelYDimension;
  ExifTag_RelatedSoundFile = s.ExifTag_RelatedSoundFile;
  ExifTag_FocalPlaneXResolution = s.ExifTag_FocalPlaneXResolution;
  ExifTag_FocalPlaneYResolution = s.ExifTag_FocalPlaneYResolution;
  ExifTag_FocalPlaneResolutionUnit = s.ExifTag_FocalPlaneResolutionUnit;
  ExifTag_ExposureIndex = s.ExifTag_ExposureIndex;
  ExifTag_SensingMethod = s.ExifTag_SensingMethod;
  ExifTag_FileSource = s.ExifTag_FileSource;
  ExifTag_SceneType = s.ExifTag_SceneType;
  ExifTag_UserComment = s.ExifTag_UserComment;
  ExifTag_UserCommentCode = s.ExifTag_UserCommentCode;
}

void TIOParamsVals::CopyParamsFrom(const TIOParamsVals& s) {
  // Returning early on self-copy skips the thumbnail step, which would otherwise copy the bitmap
  // onto itself. OwnerIO is never copied, so this object stays tied to its own owner.
  if (&s == this) return;
  BitsPerSample = s.BitsPerSample;
  SamplesPerPixel = s.SamplesPerPixel;
  PixelWidth = s.PixelWidth;
  PixelHeight = s.PixelHeight;
  // Raw fields are assigned here rather than through the setters. The EXIF resolutions arrive
  // later through CopyExifFrom.
  resolutionX_ = s.resolutionX_;
  resolutionY_ = s.resolutionY_;
  FileFormat = s.FileFormat;

  TIFF_Coding = s.TIFF_Coding;
  TIFF_PageIndex = s.TIFF_PageIndex;
  TIFF_Photometric = s.TIFF_Photometric;
  TIFF_Planar = s.TIFF_Planar;
  TIFF_PositionX = s.TIFF_PositionX;
  TIFF_PositionY = s.TIFF_PositionY;
  TIFF_DocName = s.TIFF_DocName;
  TIFF_Description = s.TIFF_Description;
  TIFF_PageTitle = s.TIFF_PageTitle;
  TIFF_DocPageNumber = s.TIFF_DocPageNumber;
  TIFF_DocPageTotal = s.TIFF_DocPageTotal;
  TIFF_LZWDecoder = s.TIFF_LZWDecoder;
  TIFF_LZWEncoder = s.TIFF_LZWEncoder;
  TIFF_AutoOrient = s.TIFF_AutoOrient;
  TIFF_JpegQuality = s.TIFF_JpegQuality;
  TIFF_JpegColours = s.TIFF_JpegColours;

  GIF_Version = s.GIF_Version;
  GIF_FrameIndex = s.GIF_FrameIndex;
  GIF_FrameLeft = s.GIF_FrameLeft;
  GIF_FrameTop = s.GIF_FrameTop;
  GIF_FrameDelay = s.GIF_FrameDelay;
  GIF_UseTransparency = s.GIF_UseTransparency;
  GIF_TransparentColor = s.GIF_TransparentColor;
  GIF_InterlaceFlag = s.GIF_InterlaceFlag;
  GIF_ScreenWidth = s.GIF_ScreenWidth;
  GIF_ScreenHeight = s.GIF_ScreenHeight;
  GIF_BackgroundColor = s.GIF_BackgroundColor;
  GIF_PixelAspect = s.GIF_PixelAspect;
  GIF_CommentLines = s.GIF_CommentLines;
  GIF_Action = s.GIF_Action;
  GIF_MaxColors = s.GIF_MaxColors;
  GIF_RefinePasses = s.GIF_RefinePasses;
  GIF_Dither = s.GIF_Dither;
  GIF_FixedPalette = s.GIF_FixedPalette;
  GIF_NameTransparent = s.GIF_NameTransparent;
  GIF_LZWDecoder = s.GIF_LZWDecoder;
  GIF_LZWEncoder = s.GIF_LZWEncoder;

  JPEG_ColourModel = s.JPEG_ColourModel;
  JPEG_QualityLevel = s.JPEG_QualityLevel;
  JPEG_DctKind = s.JPEG_DctKind;
  JPEG_OptimiseHuffman = s.JPEG_OptimiseHuffman;
  JPEG_SmoothingFactor = s.JPEG_SmoothingFactor;
  JPEG_ProgressiveScan = s.JPEG_ProgressiveScan;
  JPEG_ScaleChoice = s.JPEG_ScaleChoice;
  JPEG_EnableAdjustOrientation = s.JPEG_EnableAdjustOrientation;
  JPEG_Markers = s.JPEG_Markers;
  JPEG_ScaleUsed = s.JPEG_ScaleUsed;
  JPEG_FullWidth = s.JPEG_FullWidth;
  JPEG_FullHeight = s.JPEG_FullHeight;

  J2K_ColorModel = s.J2K_ColorModel;
  J2K_CompressionRate = s.J2K_CompressionRate;
  J2K_Progression = s.J2K_Progression;

  PCX_HeaderVersion = s.PCX_HeaderVersion;
  PCX_RLE = s.PCX_RLE;
  BMP_HeaderKind = s.BMP_HeaderKind;
  BMP_RLE = s.BMP_RLE;
  ICO_IconIndex = s.ICO_IconIndex;
  ICO_BackColour = s.ICO_BackColour;
  CUR_CursorIndex = s.CUR_CursorIndex;
  CUR_HotSpotX = s.CUR_HotSpotX;
  CUR_HotSpotY = s.CUR_HotSpotY;
  CUR_BackColour = s.CUR_BackColour;

  PNG_InterlaceUsed = s.PNG_InterlaceUsed;
  PNG_BackColour = s.PNG_BackColour;
  PNG_RowFilter = s.PNG_RowFilter;
  PNG_ZLevel = s.PNG_ZLevel;

  TGA_XOrigin = s.TGA_XOrigin;
  TGA_YOrigin = s.TGA_YOrigin;
  TGA_RLE = s.TGA_RLE;
  TGA_ImageID = s.TGA_ImageID;
  TGA_AuthorName = s.TGA_AuthorName;
  TGA_DateTime = s.TGA_DateTime;
  TGA_JobName = s.TGA_JobName;
  TGA_KeyColour = s.TGA_KeyColour;
  TGA_PixelAspect = s.TGA_PixelAspect;
  TGA_GammaValue = s.TGA_GammaValue;
  TGA_Grey = s.TGA_Grey;

  IPTC_Info = s.IPTC_Info;
  ImagingAnnot = s.ImagingAnnot;
  PXM_CommentLines = s.PXM_CommentLines;

  CopyExifFrom(s);
  // The thumbnail is deep-copied into the existing bitmap, or into a new one. When s has no
  // thumbnail, one already held here is kept.
  if (s.ExifThumbnail) {
    if (!ExifThumbnail) ExifThumbnail = std::make_unique<TIEBitmap>();
    ExifThumbnail->CopyFrom(*s.ExifThumbnail);
  }

  AVI_Frames = s.AVI_Frames;
  AVI_DelayMs = s.AVI_DelayMs;
  AVI_Container = s.AVI_Container;
  AVI_Codec = s.AVI_Codec;
  AVI_FrameRate = s.AVI_FrameRate;
  AVI_Duration = s.AVI_Duration;
  AVI_FramesEstimated = s.AVI_FramesEstimated;

  PS_PageWidth = s.PS_PageWidth;
  PS_PageHeight = s.PS_PageHeight;
  PS_Compressed = s.PS_Compressed;
  PS_DocTitle = s.PS_DocTitle;
  PDF_PageWidth = s.PDF_PageWidth;
  PDF_PageHeight = s.PDF_PageHeight;
  PDF_CompressionKind = s.PDF_CompressionKind;
  PDF_DocTitle = s.PDF_DocTitle;
  PDF_DocAuthor = s.PDF_DocAuthor;
  PDF_DocSubject = s.PDF_DocSubject;
  PDF_DocKeywords = s.PDF_DocKeywords;
  PDF_DocCreator = s.PDF_DocCreator;
  PDF_DocProducer = s.PDF_DocProducer;

  FileName = s.FileName;
  FilePalette = s.FilePalette;
  FilePaletteCount = s.FilePaletteCount;
  GIF_FrameCount = s.GIF_FrameCount;
  GIF_FrameDelays = s.GIF_FrameDelays;
  GIF_LoopCount = s.GIF_LoopCount;
  TIFF_IFDCount = s.TIFF_IFDCount;
  ICO_EntrySizes = s.ICO_EntrySizes;
  ICO_EntryBits = s.ICO_EntryBits;
}

// The result has the form "title (EXT)" plus one format-specific detail. It is empty when no
// lookup is installed or the lookup fails.
std::string TIOParamsVals::Describe() const {
  std::string title, ext;
  if (!gFormatLookup || !gFormatLookup(FileFormat, title, ext)) return "";
  // The cast to unsigned char is needed because passing a negative char to std::toupper is
  // undefined.
  for (auto& ch : ext) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  std::string s = title + " (" + ext + ")";
  // Each case reads only fields of its own format. A value past the end of its table adds nothing,
  // leaving the title and extension alone.
  switch (FileFormat) {
    case 1: {
      static const char* kCodings[] = {" Uncompressed", " Huffman",  " Group 3 Fax", " Group 3 Fax 2D", " Group 4 Fax",
                                       " LZW",          " Jpeg v.5", " Jpeg",        " PackBits RLE"};
      if (TIFF_Coding <= 8) s += kCodings[TIFF_Coding];
      break;
    }
    case 2:
      if (GIF_InterlaceFlag) s += " Interlaced";
      break;
    case 8:
      if (PNG_InterlaceUsed) s += " Interlaced";
      break;
    case 3: {
      static const char* kModels[] = {"", " Gray level", " YCbCr", " CMYK", " YCbCrK"};
      if (JPEG_ColourModel <= 4) s += kModels[JPEG_ColourModel];
      break;
    }
    case 4:
      if (!PCX_RLE) s += " Uncompressed";
      break;
    case 5: {
      static const char* kKinds[] = {" ver.1", " ver.3", " OS/2 v.1", " OS/2 v.2"};
      if (BMP_HeaderKind <= 3) s += kKinds[BMP_HeaderKind];
      break;
    }
    // This case always adds one of its two words.
    case 11: s += TGA_RLE ? " Compressed" : " Uncompressed"; break;
    case 13:
    case 14: {
      static const char* kModels[] = {" Gray level", " RGB", " YCbCr"};
      if (J2K_ColorModel <= 2) s += kModels[J2K_ColorModel];
      break;
    }
    default: break;
  }
  return s;
}

// The segment needs at least 6 bytes. The payload handed to the hook starts after the 6-byte
// header; the sixth byte is not checked.
bool TIOParamsVals::ReadExifSegment(const uint8_t* data, int64_t length) {
  if (!data || length < 6) return false;
  // "Exif" compared up to its first zero byte.
  if (std::memcmp(data, "Exif", 4) != 0 || data[4] != 0) return false;
  if (!gExifRead) return false;
  // Parsing goes into a temporary object, so a failed read leaves this object unchanged.
  TIOParamsVals tmp;
  std::unique_ptr<TIEBitmap> thumb;
  if (!gExifRead(data + 6, length - 6, tmp, thumb)) return false;
  CopyExifFrom(tmp);
  // The description is taken from the temporary object's TIFF_Description field, replacing the one
  // CopyExifFrom just copied.
  ExifTag_ImageDescription = tmp.TIFF_Description;
  ExifPresent = true;
  // Any earlier thumbnail is replaced, even when the hook produced none.
  ExifThumbnail = std::move(thumb);
  return true;
}

// This writes the same 6-byte header that ReadExifSegment skips, followed by the hook's bytes. It
// is empty when no writer is installed, and just the header when the writer returns nothing.
std::vector<uint8_t> TIOParamsVals::BuildExifSegment() {
  if (!gExifWrite) return {};
  std::vector<uint8_t> tiff = gExifWrite(*this);
  std::vector<uint8_t> out = {'E', 'x', 'i', 'f', 0, 0};
  out.insert(out.end(), tiff.begin(), tiff.end());
  return out;
}

}  // namespace tavrelo
