// SPDX-License-Identifier: GPL-3.0-or-later
// The parameter record that travels with an image between a file and a bitmap.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/ie_types.h"
#include "image/stream.h"

namespace tavrelo {

// --- LZW coder entries -----------------------------------------------------
// GIF: encode/decode one frame's raster (see gif/gif_lzw.h).
using TGIFLZWEncoder = void (*)(TIEStream& stream, int height, int width, bool interlaced, const uint8_t* raster,
                                int bitsPerPixel);
using TGIFLZWDecoder = void (*)(TIEStream& stream, int height, int width, bool interlaced, uint8_t* raster);
// TIFF: the decoder returns the next row of rowLen bytes of the strip (state is made
// on the first call with data; a call with data == nullptr frees it); nullptr on a
// data error. The encoder encodes count bytes (data == nullptr ends the strip).
using TTIFFLZWDecoder = uint8_t* (*)(const uint8_t* data, int64_t dataLen, int rowLen, void*& state);
using TTIFFLZWEncoder = void (*)(const uint8_t* data, int count, TIEStream* out, void*& state);

// Process-wide defaults, installed once at start-up by the I/O layer.
extern TGIFLZWDecoder DefaultGIFDecoder;
extern TGIFLZWEncoder DefaultGIFEncoder;
extern TTIFFLZWDecoder DefaultTIFFDecoder;
extern TTIFFLZWEncoder DefaultTIFFEncoder;

// What the record's reset reads from the component that owns it.
class TIEParamsOwner {
 public:
  virtual ~TIEParamsOwner() = default;
  // Size of the owner's current image, when it has one.
  virtual bool OwnerImageSize(int& width, int& height) = 0;
  // Resolution of the attached view, when one is attached.
  virtual bool OwnerViewResolution(int& dpiX, int& dpiY) = 0;
};

// Format registry look-up used by Describe: title and first suffix of a format code.
using TFormatInfoLookup = bool (*)(int code, std::string& title, std::string& firstSuffix);
void SetFormatInfoLookup(TFormatInfoLookup lookup);

struct TIEMarker {
  uint8_t Kind = 0;  // marker code, 0xE1 for APP1 ...
  std::vector<uint8_t> Data;
  bool operator==(const TIEMarker&) const = default;
};
using TIEMarkerList = std::vector<TIEMarker>;

struct TIEIPTCInfo {
  int Record = 0;
  int DataSet = 0;
  std::vector<uint8_t> Data;
  bool operator==(const TIEIPTCInfo&) const = default;
};
struct TIEIPTCInfoList {
  std::vector<TIEIPTCInfo> Items;
  bool Changed = false;  // set when the application edits the list
  void Clear() {
    Items.clear();
    Changed = false;
  }
};

// TIFF imaging annotations: carried and copied, not interpreted.
struct TIEAnnotations {
  std::vector<uint8_t> Data;
  void Clear() { Data.clear(); }
};

class TIOParamsVals {
 public:
  explicit TIOParamsVals(TIEParamsOwner* owner = nullptr);
  ~TIOParamsVals();
  TIOParamsVals(const TIOParamsVals&) = delete;
  TIOParamsVals& operator=(const TIOParamsVals&) = delete;

  void ResetToDefaults();
  void ClearMetadata();
  void ClearExif();
  void CopyParamsFrom(const TIOParamsVals& src);
  std::string Describe() const;
  // "Exif\0\0" + TIFF structure. The TIFF directory reader is installed by the
  // TIFF codec (SetExifCodec); without it the segment is not parsed.
  bool ReadExifSegment(const uint8_t* data, int64_t length);
  std::vector<uint8_t> BuildExifSegment();

  TIEParamsOwner* OwnerIO = nullptr;

  // General
  int BitsPerSample = 8;
  int SamplesPerPixel = 3;
  int PixelWidth = 0;
  int PixelHeight = 0;
  int ResolutionX() const { return resolutionX_; }
  int ResolutionY() const { return resolutionY_; }
  void SetResolutionX(int v);
  void SetResolutionY(int v);
  void SetResolutionX(double v) { SetResolutionX(int(v)); }
  void SetResolutionY(double v) { SetResolutionY(int(v)); }
  // Direct writes that leave the EXIF copies alone (resolution equalising).
  void SetResolutionXRaw(int v) { resolutionX_ = v; }
  void SetResolutionYRaw(int v) { resolutionY_ = v; }
  int FileFormat = 0;

  // TIFF
  uint8_t TIFF_Coding = 0;
  int TIFF_PageIndex = 0;
  uint8_t TIFF_Photometric = 2;
  int TIFF_Planar = 1;
  int TIFF_PositionX = 0, TIFF_PositionY = 0;
  std::string TIFF_DocName, TIFF_Description, TIFF_PageTitle;
  int TIFF_DocPageNumber = 0, TIFF_DocPageTotal = 0;
  int TIFF_OrientationTag() const { return orientation_; }
  void SetTIFF_OrientationTag(int v) { orientation_ = v; }
  TTIFFLZWDecoder TIFF_LZWDecoder = nullptr;
  TTIFFLZWEncoder TIFF_LZWEncoder = nullptr;
  bool TIFF_AutoOrient = false;
  int TIFF_JpegQuality = 80;
  uint8_t TIFF_JpegColours = 2;

  // GIF
  std::string GIF_Version = "GIF89a";
  int GIF_FrameIndex = 0;
  int GIF_FrameLeft = 0, GIF_FrameTop = 0;
  int GIF_FrameDelay = 0;  // hundredths of a second
  bool GIF_UseTransparency = false;
  TIEColorTriple GIF_TransparentColor{};
  bool GIF_InterlaceFlag = false;
  int GIF_ScreenWidth = 0, GIF_ScreenHeight = 0;
  TIEColorTriple GIF_BackgroundColor{};
  int GIF_PixelAspect = 0;
  std::vector<std::string> GIF_CommentLines;
  uint8_t GIF_Action = 0;
  // Output choices beyond the format's own fields. GIF_MaxColors caps the colour
  // table (0: the size the bits per sample give); GIF_RefinePasses runs that many
  // k-means passes over a quantized table; GIF_Dither: 0 none, 1 Floyd-Steinberg
  // (serpentine), 2 ordered (8x8 Bayer). GIF_FixedPalette, when not empty, is the
  // table every true-colour frame maps to (one palette shared by an animation).
  // GIF_NameTransparent: the frame names a transparent entry even when no pixel
  // takes it, so that a decoder that clears the frame (restore to background)
  // clears it to transparent, not to the background colour (one entry of the
  // table less for colours).
  int GIF_MaxColors = 0;
  int GIF_RefinePasses = 0;
  int GIF_Dither = 0;
  std::vector<TIEColorTriple> GIF_FixedPalette;
  bool GIF_NameTransparent = false;
  TGIFLZWDecoder GIF_LZWDecoder = nullptr;
  TGIFLZWEncoder GIF_LZWEncoder = nullptr;

  // JPEG
  uint8_t JPEG_ColourModel = 2;
  int JPEG_QualityLevel = 80;
  uint8_t JPEG_DctKind = 0;
  bool JPEG_OptimiseHuffman = false;
  int JPEG_SmoothingFactor = 0;
  bool JPEG_ProgressiveScan = false;
  uint8_t JPEG_ScaleChoice = 1;
  // The reader turns and flips the picture as the EXIF orientation (tag 274) says,
  // and the record then reports orientation 1 (the picture as delivered).
  bool JPEG_EnableAdjustOrientation = false;
  TIEMarkerList JPEG_Markers;
  int JPEG_ScaleUsed = 1;
  int JPEG_WarningCount = 0, JPEG_LastWarning = 0;
  int JPEG_FullWidth = 0, JPEG_FullHeight = 0;

  // JPEG 2000
  uint8_t J2K_ColorModel = 1;
  double J2K_CompressionRate = 1.0;
  uint8_t J2K_Progression = 0;

  // PCX, BMP, ICO, CUR
  int PCX_HeaderVersion = 5;
  bool PCX_RLE = true;
  uint8_t BMP_HeaderKind = 1;
  bool BMP_RLE = false;
  int ICO_IconIndex = 0;
  TIEColorTriple ICO_BackColour{255, 255, 255};
  int CUR_CursorIndex = 0;
  int CUR_HotSpotX = 0, CUR_HotSpotY = 0;
  TIEColorTriple CUR_BackColour{255, 255, 255};

  // PNG
  bool PNG_InterlaceUsed = false;
  TIEColorTriple PNG_BackColour{};
  uint8_t PNG_RowFilter = 0;
  int PNG_ZLevel = 5;

  // Targa
  int TGA_XOrigin = 0, TGA_YOrigin = 0;
  bool TGA_RLE = true;
  std::string TGA_ImageID, TGA_AuthorName;
  double TGA_DateTime = 0;  // days since 1899-12-30 (date and time)
  std::string TGA_JobName;
  TIEColorTriple TGA_KeyColour{};
  double TGA_PixelAspect = 1.0;
  double TGA_GammaValue = 2.2;
  bool TGA_Grey = false;

  // Metadata lists
  TIEIPTCInfoList IPTC_Info;
  TIEAnnotations ImagingAnnot;
  std::vector<std::string> PXM_CommentLines;

  // EXIF
  bool ExifPresent = false;
  std::unique_ptr<TIEBitmap> ExifThumbnail;
  std::string ExifTag_ImageDescription, ExifTag_Make, ExifTag_Model;
  int ExifTag_Orientation() const { return orientation_; }
  void SetExifTag_Orientation(int v) { orientation_ = v; }
  double ExifTag_XResolution = 0, ExifTag_YResolution = 0;
  int TIFF_ResUnit = 0;
  std::string ExifTag_Software, ExifTag_DateTime;
  std::array<double, 2> ExifTag_WhitePoint{};
  std::array<double, 6> ExifTag_PrimaryChromaticities{};
  std::array<double, 3> ExifTag_YCbCrCoefficients{};
  int ExifTag_YCbCrPositioning = 0;
  std::array<double, 6> ExifTag_ReferenceBlackWhite{};
  std::string ExifTag_RightsNotice;
  double ExifTag_ExposureTime = 0, ExifTag_FNumber = 0;
  int ExifTag_ExposureProgram = 0;
  std::array<int, 2> ExifTag_ISOSpeedRatings{};
  std::string ExifTag_ExifVersion, ExifTag_DateTimeOriginal, ExifTag_DateTimeDigitized;
  double ExifTag_CompressedBitsPerPixel = 0, ExifTag_ShutterSpeedValue = 0, ExifTag_ApertureValue = 0,
         ExifTag_BrightnessValue = 0, ExifTag_ExposureBiasValue = 0, ExifTag_MaxApertureValue = 0,
         ExifTag_SubjectDistance = 0;
  int ExifTag_MeteringMode = 0, ExifTag_LightSource = 0, ExifTag_Flash = 0;
  double ExifTag_FocalLength = 0;
  std::string ExifTag_SubsecTime, ExifTag_SubsecTimeOriginal, ExifTag_SubsecTimeDigitized;
  std::string ExifTag_FlashpixVersion;
  int ExifTag_ColorSpace = 0, ExifTag_PixelXDimension = 0, ExifTag_PixelYDimension = 0;
  std::string ExifTag_RelatedSoundFile;
  double ExifTag_FocalPlaneXResolution = 0, ExifTag_FocalPlaneYResolution = 0;
  int ExifTag_FocalPlaneResolutionUnit = 0;
  double ExifTag_ExposureIndex = 0;
  int ExifTag_SensingMethod = 0, ExifTag_FileSource = 0, ExifTag_SceneType = 0;
  std::string ExifTag_UserComment, ExifTag_UserCommentCode;

  // AVI
  int AVI_Frames = 0;
  int AVI_DelayMs = 0;
  // What every read of a video (AVI and the other containers) tells about the
  // clip as a whole: the container ("AVI", "MP4", "QuickTime", "Matroska",
  // "WebM"), the codec ("H.264"), the nominal frame rate in frames per second
  // and the duration in seconds. AVI_FramesEstimated: the frames are counted
  // from the stored packets because the file gives them no usable times, so
  // AVI_Frames may differ from the frames the decoder delivers.
  std::string AVI_Container, AVI_Codec;
  double AVI_FrameRate = 0, AVI_Duration = 0;
  bool AVI_FramesEstimated = false;

  // PostScript and PDF (carried only)
  int PS_PageWidth = 595, PS_PageHeight = 842;
  bool PS_Compressed = true;
  std::string PS_DocTitle = "No Title";
  int PDF_PageWidth = 595, PDF_PageHeight = 842;
  uint8_t PDF_CompressionKind = 2;
  std::string PDF_DocTitle, PDF_DocAuthor, PDF_DocSubject, PDF_DocKeywords, PDF_DocCreator, PDF_DocProducer;

  // Remaining general fields
  bool NativePixelFormat = false;
  std::string FileName;
  std::vector<TIEColorTriple> FilePalette;  // owned; FilePaletteCount entries
  int FilePaletteCount = 0;
  int GIF_FrameCount = 0;
  // Of the whole GIF: every frame's delay in hundredths of a second (filled by
  // parameters-only reads, empty after other reads) and the loop count of its
  // looping extension (0 for ever, N repeats after the first showing, -1 when
  // the file has none: it plays once). Readers only: the writers take their
  // loop count from their own options.
  std::vector<int> GIF_FrameDelays;
  int GIF_LoopCount = -1;
  int TIFF_IFDCount = 0;
  std::array<std::pair<int, int>, 16> ICO_EntrySizes{};
  std::array<int, 16> ICO_EntryBits{};

  void SetFilePalette(const TIEColorTriple* entries, int count);

 private:
  void CopyExifFrom(const TIOParamsVals& src);
  int resolutionX_ = 0, resolutionY_ = 0;
  int orientation_ = 1;
};

// EXIF directory codec hooks, installed by the TIFF codec at start-up:
// read the first directory of a TIFF structure into a record and the second as the
// thumbnail; write a record's EXIF block as a TIFF structure.
using TExifReadHook = bool (*)(const uint8_t* tiff, int64_t length, TIOParamsVals& into,
                               std::unique_ptr<TIEBitmap>& thumbnail);
using TExifWriteHook = std::vector<uint8_t> (*)(const TIOParamsVals& from);
void SetExifCodec(TExifReadHook reader, TExifWriteHook writer);

// Days since 1899-12-30 of the current local date (time of day 0).
double IETodayDate();

}  // namespace tavrelo
