// SPDX-License-Identifier: GPL-3.0-or-later
#include "image/params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

using namespace tavrelo;

namespace {

// Stands in for the record's owner. It reports a fixed 640x480 image and a 96x72 view resolution,
// and the two flags decide whether the record may take those values.
class FakeOwner : public TIEParamsOwner {
 public:
  bool hasImage = true, hasView = true;
  // Fills the outputs even when it returns false. The owner test shows the record then keeps its
  // own width, so a false result must make the caller ignore them.
  bool OwnerImageSize(int& w, int& h) override {
    w = 640, h = 480;
    return hasImage;
  }
  bool OwnerViewResolution(int& x, int& y) override {
    x = 96, y = 72;
    return hasView;
  }
};

// Puts values different from every reset value into the record.
void Scribble(TIOParamsVals& p) {
  // This same record feeds the copy and clear tests, so these values also serve as the expected
  // results there, such as width 11, resolution 13, orientation 6 and GIF87a.
  const TIEColorTriple red = CreateRGB(255, 0, 0);
  p.BitsPerSample = 1, p.SamplesPerPixel = 1, p.FileFormat = 5, p.FileName = "x.bmp";
  p.PixelWidth = 11, p.PixelHeight = 12;
  // Resolution goes through its setters, which also write ExifTag_XResolution and
  // ExifTag_YResolution; the copy test reads the Exif value back as 13.0.
  p.SetResolutionX(13), p.SetResolutionY(14);
  // A one-entry palette, so the copy test can check both the count of 1 and that the target gets
  // its own storage.
  p.SetFilePalette(&red, 1);
  p.NativePixelFormat = true;
  p.TIFF_Coding = 5, p.TIFF_PageIndex = 3, p.TIFF_Photometric = 0, p.TIFF_Planar = 2;
  // Set through the setter because the TIFF and Exif orientation share one value.
  p.SetTIFF_OrientationTag(6);
  p.TIFF_DocName = "doc", p.TIFF_JpegQuality = 10, p.TIFF_JpegColours = 0;
  p.GIF_Version = "GIF87a", p.GIF_FrameIndex = 4, p.GIF_FrameDelay = 9, p.GIF_UseTransparency = true;
  p.GIF_TransparentColor = red, p.GIF_InterlaceFlag = true, p.GIF_ScreenWidth = 5, p.GIF_Action = 2;
  p.GIF_CommentLines = {"a", "b"};
  p.JPEG_ColourModel = 3, p.JPEG_QualityLevel = 5, p.JPEG_ScaleChoice = 0, p.JPEG_ScaleUsed = 8;
  p.JPEG_Markers.push_back({0xE1, {1, 2}});
  p.J2K_ColorModel = 2, p.J2K_CompressionRate = 0.5, p.J2K_Progression = 1;
  p.PCX_HeaderVersion = 3, p.PCX_RLE = false, p.BMP_HeaderKind = 2, p.BMP_RLE = true;
  p.ICO_BackColour = red, p.CUR_HotSpotX = 3, p.CUR_HotSpotY = 4, p.CUR_BackColour = red;
  p.PNG_InterlaceUsed = true, p.PNG_BackColour = red, p.PNG_RowFilter = 2, p.PNG_ZLevel = 9;
  p.TGA_RLE = false, p.TGA_ImageID = "id", p.TGA_DateTime = 1, p.TGA_GammaValue = 1.0, p.TGA_Grey = true;
  p.PXM_CommentLines = {"c"};
  p.ExifPresent = true, p.ExifTag_Make = "make", p.ExifTag_FNumber = 2.8;
  p.ExifTag_ISOSpeedRatings[1] = 100;
  // An empty bitmap here; the copy test gives it pixels before copying.
  p.ExifThumbnail = std::make_unique<TIEBitmap>();
  p.AVI_Frames = 7, p.AVI_DelayMs = 40;
  p.PS_DocTitle = "t", p.PS_PageWidth = 1, p.PDF_CompressionKind = 0, p.PDF_DocAuthor = "me";
  p.GIF_FrameCount = 3, p.TIFF_IFDCount = 2;
  p.ICO_EntrySizes[0] = {16, 16}, p.ICO_EntrySizes[1] = {32, 32}, p.ICO_EntryBits[0] = 4;
}

// Installed through SetFormatInfoLookup for Describe. Codes not listed, such as 0, return false
// and leave title and ext untouched.
bool FormatInfo(int code, std::string& title, std::string& ext) {
  switch (code) {
    case 1: title = "TIFF Bitmap", ext = "tif"; return true;
    case 2: title = "CompuServe Bitmap", ext = "gif"; return true;
    case 3: title = "JPEG Bitmap", ext = "jpg"; return true;
    case 5: title = "Windows Bitmap", ext = "bmp"; return true;
    case 11: title = "Targa Bitmap", ext = "tga"; return true;
    case 13: title = "JPEG2000", ext = "jp2"; return true;
    default: return false;
  }
}

}  // namespace

// After Scribble, every field must return to its table value. The exceptions are size and
// resolution, which keep 11, 12, 13 and 14 because no owner is attached to refill them.
TEST(Params, ResetRestoresEveryTableValue) {
  TIOParamsVals p;
  Scribble(p);
  p.ResetToDefaults();
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.SamplesPerPixel, 3);
  EXPECT_EQ(p.FileFormat, 0);
  EXPECT_TRUE(p.FileName.empty());
  EXPECT_EQ(p.FilePaletteCount, 0);
  EXPECT_TRUE(p.FilePalette.empty());
  EXPECT_FALSE(p.NativePixelFormat);
  // Without an owner the size and resolution keep their values.
  EXPECT_EQ(p.PixelWidth, 11);
  EXPECT_EQ(p.PixelHeight, 12);
  EXPECT_EQ(p.ResolutionX(), 13);
  EXPECT_EQ(p.ResolutionY(), 14);
  EXPECT_EQ(p.TIFF_Coding, 0);
  EXPECT_EQ(p.TIFF_PageIndex, 0);
  EXPECT_EQ(p.TIFF_Photometric, 2);
  EXPECT_EQ(p.TIFF_Planar, 1);
  // Both orientation getters report 1, so the reset sets the value they share.
  EXPECT_EQ(p.TIFF_OrientationTag(), 1);
  EXPECT_EQ(p.ExifTag_Orientation(), 1);
  EXPECT_TRUE(p.TIFF_DocName.empty());
  EXPECT_EQ(p.TIFF_JpegQuality, 80);
  EXPECT_EQ(p.TIFF_JpegColours, 2);
  EXPECT_EQ(p.TIFF_LZWDecoder, DefaultTIFFDecoder);
  EXPECT_EQ(p.GIF_Version, "GIF89a");
  EXPECT_EQ(p.GIF_FrameIndex, 0);
  EXPECT_EQ(p.GIF_FrameDelay, 0);
  EXPECT_FALSE(p.GIF_UseTransparency);
  EXPECT_EQ(p.GIF_TransparentColor, CreateRGB(0, 0, 0));
  EXPECT_FALSE(p.GIF_InterlaceFlag);
  EXPECT_EQ(p.GIF_ScreenWidth, 0);
  EXPECT_EQ(p.GIF_Action, 0);
  EXPECT_TRUE(p.GIF_CommentLines.empty());
  EXPECT_EQ(p.GIF_LZWEncoder, DefaultGIFEncoder);
  EXPECT_EQ(p.JPEG_ColourModel, 2);
  EXPECT_EQ(p.JPEG_QualityLevel, 80);
  EXPECT_EQ(p.JPEG_ScaleChoice, 1);
  EXPECT_EQ(p.JPEG_ScaleUsed, 1);
  EXPECT_TRUE(p.JPEG_Markers.empty());
  EXPECT_EQ(p.J2K_ColorModel, 1);
  EXPECT_EQ(p.J2K_CompressionRate, 1.0);
  EXPECT_EQ(p.J2K_Progression, 0);
  EXPECT_EQ(p.PCX_HeaderVersion, 5);
  EXPECT_TRUE(p.PCX_RLE);
  EXPECT_EQ(p.BMP_HeaderKind, 1);
  EXPECT_FALSE(p.BMP_RLE);
  EXPECT_EQ(p.ICO_BackColour, CreateRGB(255, 255, 255));
  EXPECT_EQ(p.CUR_HotSpotX, 0);
  EXPECT_EQ(p.CUR_HotSpotY, 0);
  EXPECT_EQ(p.CUR_BackColour, CreateRGB(255, 255, 255));
  EXPECT_FALSE(p.PNG_InterlaceUsed);
  EXPECT_EQ(p.PNG_BackColour, CreateRGB(0, 0, 0));
  EXPECT_EQ(p.PNG_RowFilter, 0);
  EXPECT_EQ(p.PNG_ZLevel, 5);
  EXPECT_TRUE(p.TGA_RLE);
  EXPECT_TRUE(p.TGA_ImageID.empty());
  // The TGA date resets to the current day, not to a constant.
  EXPECT_EQ(p.TGA_DateTime, IETodayDate());
  EXPECT_EQ(p.TGA_GammaValue, 2.2);
  EXPECT_EQ(p.TGA_PixelAspect, 1.0);
  EXPECT_FALSE(p.TGA_Grey);
  EXPECT_TRUE(p.PXM_CommentLines.empty());
  EXPECT_FALSE(p.ExifPresent);
  EXPECT_TRUE(p.ExifTag_Make.empty());
  EXPECT_EQ(p.ExifTag_FNumber, 0);
  EXPECT_EQ(p.ExifTag_ISOSpeedRatings[1], 0);
  EXPECT_EQ(p.ExifThumbnail, nullptr);
  EXPECT_EQ(p.AVI_Frames, 0);
  EXPECT_EQ(p.AVI_DelayMs, 0);
  EXPECT_EQ(p.PS_DocTitle, "No Title");
  EXPECT_EQ(p.PS_PageWidth, 595);
  EXPECT_EQ(p.PS_PageHeight, 842);
  EXPECT_EQ(p.PDF_CompressionKind, 2);
  EXPECT_TRUE(p.PDF_DocAuthor.empty());
  EXPECT_EQ(p.GIF_FrameCount, 0);
  EXPECT_EQ(p.TIFF_IFDCount, 0);
  // The first icon entry resets to 64x64 with 8 bits, and the second entry goes back to zero.
  EXPECT_EQ(p.ICO_EntrySizes[0], std::make_pair(64, 64));
  EXPECT_EQ(p.ICO_EntrySizes[1], std::make_pair(0, 0));
  EXPECT_EQ(p.ICO_EntryBits[0], 8);
}

// A record built without an owner starts at width 0 and resolution 0. A record built with one
// takes 640x480 and 96x72 from the owner in its constructor.
TEST(Params, OwnerSuppliesSizeAndResolution) {
  TIOParamsVals none;
  EXPECT_EQ(none.PixelWidth, 0);
  EXPECT_EQ(none.ResolutionX(), 0);
  EXPECT_EQ(none.ResolutionY(), 0);

  FakeOwner owner;
  TIOParamsVals p(&owner);
  EXPECT_EQ(p.PixelWidth, 640);
  EXPECT_EQ(p.PixelHeight, 480);
  EXPECT_EQ(p.ResolutionX(), 96);
  EXPECT_EQ(p.ResolutionY(), 72);

  // An owner without an image or a view leaves those fields alone.
  owner.hasImage = owner.hasView = false;
  p.PixelWidth = 3;
  p.SetResolutionX(150);
  // With both flags false, the reset must not use the owner's outputs, so the hand-set 3 and 150
  // remain.
  p.ResetToDefaults();
  EXPECT_EQ(p.PixelWidth, 3);
  EXPECT_EQ(p.ResolutionX(), 150);
}

// SetResolutionY(72.9) stores 72, and the Exif tag becomes 72.0, not 72.9: the Exif value follows
// the stored integer. Setting orientation through either name changes what the other one reads.
TEST(Params, ResolutionAndOrientationStayInStep) {
  TIOParamsVals p;
  p.SetResolutionX(96);
  EXPECT_EQ(p.ExifTag_XResolution, 96.0);
  p.SetResolutionY(72.9);
  EXPECT_EQ(p.ResolutionY(), 72);
  EXPECT_EQ(p.ExifTag_YResolution, 72.0);
  p.SetExifTag_Orientation(8);
  EXPECT_EQ(p.TIFF_OrientationTag(), 8);
  p.SetTIFF_OrientationTag(3);
  EXPECT_EQ(p.ExifTag_Orientation(), 3);
}

// The copy takes every scribbled field except NativePixelFormat, the two JPEG warning fields and
// OwnerIO, which keep the target's values. The palette and the thumbnail are duplicated, not
// shared.
TEST(Params, CopyTakesEverythingButTheOwnerSideFields) {
  TIOParamsVals src, dst;
  Scribble(src);
  // A threshold of 1 << 30 keeps the 3x2 thumbnail in memory before it is allocated and filled
  // with 77.
  src.ExifThumbnail->SetFileThreshold(int64_t(1) << 30);
  src.ExifThumbnail->AllocatePixels(3, 2, ie8gray);
  src.ExifThumbnail->FillAll(77);
  src.JPEG_WarningCount = 4;
  src.JPEG_LastWarning = 9;
  // The source has true here and the target false, so a false result shows the field was not
  // copied.
  dst.NativePixelFormat = false;
  dst.CopyParamsFrom(src);
  EXPECT_FALSE(dst.NativePixelFormat);
  EXPECT_EQ(dst.JPEG_WarningCount, 0);
  EXPECT_EQ(dst.JPEG_LastWarning, 0);
  EXPECT_EQ(dst.OwnerIO, nullptr);
  EXPECT_EQ(dst.PixelWidth, 11);
  EXPECT_EQ(dst.ResolutionX(), 13);
  EXPECT_EQ(dst.ExifTag_XResolution, 13.0);
  EXPECT_EQ(dst.TIFF_OrientationTag(), 6);
  EXPECT_EQ(dst.GIF_Version, "GIF87a");
  EXPECT_EQ(dst.GIF_CommentLines, src.GIF_CommentLines);
  EXPECT_EQ(dst.JPEG_Markers, src.JPEG_Markers);
  EXPECT_EQ(dst.FilePaletteCount, 1);
  ASSERT_EQ(dst.FilePalette.size(), 1u);
  EXPECT_NE(dst.FilePalette.data(), src.FilePalette.data());
  EXPECT_EQ(dst.FilePalette[0], CreateRGB(255, 0, 0));
  EXPECT_EQ(dst.ExifTag_Make, "make");
  EXPECT_EQ(dst.ExifTag_ISOSpeedRatings[1], 100);
  EXPECT_EQ(dst.TGA_GammaValue, 1.0);
  EXPECT_EQ(dst.ICO_EntrySizes[1], std::make_pair(32, 32));
  EXPECT_EQ(dst.PDF_DocAuthor, "me");
  ASSERT_NE(dst.ExifThumbnail, nullptr);
  EXPECT_NE(dst.ExifThumbnail.get(), src.ExifThumbnail.get());
  // An 8-bit grey pixel of 77 reads back as the colour (77, 77, 77) in the copy.
  EXPECT_EQ(dst.ExifThumbnail->PixelColor(2, 1), CreateRGB(77, 77, 77));

  // A thumbnail the target has stays when the source has none.
  TIOParamsVals bare;
  // Copying from a fresh record brings GIF_Version back to GIF89a but keeps the 3-wide thumbnail,
  // because a source without a thumbnail does not clear the target's.
  dst.CopyParamsFrom(bare);
  ASSERT_NE(dst.ExifThumbnail, nullptr);
  EXPECT_EQ(dst.ExifThumbnail->Width(), 3);
  EXPECT_EQ(dst.GIF_Version, "GIF89a");
}

// ClearMetadata empties the IPTC items, annotation data, JPEG markers, comment lines, document
// name and image ID, and clears the Exif flag. Frame timing such as the delay of 9 from Scribble
// is left alone.
TEST(Params, ClearMetadataEmptiesTheLists) {
  TIOParamsVals p;
  Scribble(p);
  p.IPTC_Info.Items.push_back({2, 5, {'x'}});
  p.ImagingAnnot.Data = {1};
  p.ClearMetadata();
  EXPECT_TRUE(p.IPTC_Info.Items.empty());
  EXPECT_TRUE(p.ImagingAnnot.Data.empty());
  EXPECT_TRUE(p.JPEG_Markers.empty());
  EXPECT_FALSE(p.ExifPresent);
  EXPECT_TRUE(p.GIF_CommentLines.empty());
  EXPECT_TRUE(p.TIFF_DocName.empty());
  EXPECT_TRUE(p.TGA_ImageID.empty());
  EXPECT_TRUE(p.PXM_CommentLines.empty());
  // Not metadata: stays.
  EXPECT_EQ(p.GIF_FrameDelay, 9);
}

// Without a lookup, Describe gives an empty string. With one, it gives the title, the extension in
// capitals inside brackets, and a word chosen by a format field. For example, TIFF_Coding 5 adds
// "LZW" but 9 adds nothing, JPEG_ColourModel 1 adds "Gray level", and the default J2K_ColorModel
// of 1 adds "RGB".
TEST(Params, DescribeNamesFormatAndVariant) {
  TIOParamsVals p;
  EXPECT_EQ(p.Describe(), "");
  // The lookup is global, so the test puts nullptr back at the end to keep later tests from seeing
  // these names.
  SetFormatInfoLookup(&FormatInfo);
  struct Case {
    int format;
    std::function<void(TIOParamsVals&)> set;
    const char* text;
  } cases[] = {
      {0, [](TIOParamsVals&) {}, ""},
      {2, [](TIOParamsVals& r) { r.GIF_InterlaceFlag = true; }, "CompuServe Bitmap (GIF) Interlaced"},
      {2, [](TIOParamsVals&) {}, "CompuServe Bitmap (GIF)"},
      {1, [](TIOParamsVals& r) { r.TIFF_Coding = 5; }, "TIFF Bitmap (TIF) LZW"},
      {1, [](TIOParamsVals& r) { r.TIFF_Coding = 9; }, "TIFF Bitmap (TIF)"},
      {3, [](TIOParamsVals& r) { r.JPEG_ColourModel = 0; }, "JPEG Bitmap (JPG)"},
      {3, [](TIOParamsVals& r) { r.JPEG_ColourModel = 1; }, "JPEG Bitmap (JPG) Gray level"},
      {5, [](TIOParamsVals& r) { r.BMP_HeaderKind = 2; }, "Windows Bitmap (BMP) OS/2 v.1"},
      {11, [](TIOParamsVals& r) { r.TGA_RLE = false; }, "Targa Bitmap (TGA) Uncompressed"},
      {13, [](TIOParamsVals&) {}, "JPEG2000 (JP2) RGB"},
  };
  // A fresh record for each case keeps one case's setting from leaking into the next.
  for (auto& c : cases) {
    TIOParamsVals r;
    r.FileFormat = c.format;
    c.set(r);
    EXPECT_EQ(r.Describe(), c.text) << c.format;
  }
  SetFormatInfoLookup(nullptr);
}

// A segment without the Exif prefix is refused, whether whole or cut to 3 bytes. The refusal
// leaves ExifPresent false and keeps earlier tag values such as the Make string.
TEST(Params, ExifSegmentNeedsTheExifPrefix) {
  TIOParamsVals p;
  p.ExifTag_Make = "kept";
  const uint8_t jfif[] = {'J', 'F', 'I', 'F', 0, 0, 'I', 'I', 42, 0};
  EXPECT_FALSE(p.ReadExifSegment(jfif, sizeof(jfif)));
  EXPECT_FALSE(p.ReadExifSegment(jfif, 3));
  EXPECT_FALSE(p.ExifPresent);
  EXPECT_EQ(p.ExifTag_Make, "kept");
}
