// SPDX-License-Identifier: GPL-3.0-or-later
// The TIFF page reader, shared by the units that read one page: the page's
// fields and setup (tiff_page_reader), strips and tiles (tiff_strips), the
// photometric conversion of rows (tiff_photometric) and orientation
// (tiff_orient).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/tiff_internal.h"

namespace tavrelo {

class TIFFPageReader {
 public:
  TIFFPageReader(TIEStream& s, TIFFDirectory& d, TIOParamsVals& p, TProgressRec& pr, TIEBitmap* bmp, TIEMask* mask,
                 const TIFFReadFlags& flags, int64_t base)
      : s_(s), d_(d), p_(p), pr_(pr), bmp_(bmp), mask_(flags.NoAlpha ? nullptr : mask), flags_(flags), base_(base) {}

  void Run();

 private:
  bool Fail(TIEFailure r, const std::string& detail) {
    pr_.Fail(r, detail);
    return false;
  }
  void FillParams();
  bool Setup();
  bool ReadOldJpeg();
  bool ReadBlocks();
  bool ReadJpegBlocks(const std::vector<int64_t>& offs, const std::vector<int64_t>& counts, bool tiled);
  bool ReadYCbCr(const std::vector<int64_t>& offs, const std::vector<int64_t>& counts);
  bool BlockData(size_t index, const std::vector<int64_t>& offs, const std::vector<int64_t>& counts,
                 std::vector<uint8_t>& out);
  void UnpackRow(const uint8_t* src, uint8_t* dst, int pixels, int spp);
  void FloatsToLevels(uint8_t* row, uint8_t* dst, int pixels, int spp);
  void Predict(uint8_t* row, int pixels, int spp);
  void ConvertRow(const uint8_t* dec, int y);
  void Orient();

  TIEStream& s_;
  TIFFDirectory& d_;
  TIOParamsVals& p_;
  TProgressRec& pr_;
  TIEBitmap* bmp_;
  TIEMask* mask_;
  TIFFReadFlags flags_;
  int64_t base_;

  int64_t width_ = 0, height_ = 0;
  int spp_ = 1, bits_ = 1, photometric_ = 2, planar_ = 1, orientation_ = 1, compression_ = 1;
  int predictor_ = 1, t4_ = 0, fillOrder_ = 1, extra_ = 0, sampleFormat_ = 1;
  int64_t rowsPerStrip_ = 0, tileW_ = -1, tileH_ = -1;
  bool molli_ = false;
  bool bitsDiffer_ = false;
  bool alpha_ = false;          // the conversion writes the mask
  bool ycbcr_ = false;          // YCbCr data units (not JPEG-coded)
  bool invert1_ = false;        // 1-bit rows are inverted
  bool unpacked_ = false;       // decoded rows hold one byte per sample (bits below 8)
  int sampleBytes_ = 1;         // bytes per sample in decoded rows (1 or 2)
  bool float_ = false;          // floating-point samples, brought to 8 bits before conversion
  int cbits_ = 1;               // bits per sample of the rows ConvertRow receives
  bool premultiplied_ = false;  // the alpha sample is associated: colours are multiplied by it
  TIEPixelType dest_ = ie24bgr;
  std::vector<TIEColorTriple> colorMap_;
  std::vector<uint8_t> destRow_;
  double rowCounter_ = 0;
};

}  // namespace tavrelo
