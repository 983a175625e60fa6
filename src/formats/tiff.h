// SPDX-License-Identifier: GPL-3.0-or-later
// TIFF pictures: pages (image file directories) read one at a time, page
// counting, writing a new file or appending a page, and the EXIF directories
// that JPEG files carry in the same structure.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "formats/format_plugin.h"

namespace tavrelo {

struct TIFFReadFlags {
  bool AcceptEmpty = false;          // a page of width or height 0 passes the size check
  bool NoAlpha = false;              // no alpha mask is made or filled
  bool OffsetsFromPosition = false;  // file offsets count from the stream position at entry
  bool ParamsOnly = false;           // fill the record only
};

// Reads page params->TIFF_PageIndex into bitmap (params null: page -1, which
// only counts pages). Returns the number of directories seen on the walk.
// Failure: progress.Fail(reason, detail); parameters read so far stay.
int TIFFReadStream(TIEStream& stream, TIEBitmap* bitmap, TIOParamsVals* params, TProgressRec& progress, TIEMask* mask,
                   const TIFFReadFlags& flags);

// Number of pages of the TIFF structure at the stream's position (0 when none).
int TIFFCountPages(TIEStream& stream);

// Writes the bitmap as a new file (append false) or as a page inserted after
// page TIFF_PageIndex of the file already in the stream (append true; the last
// page when the index is past the end). Returns the page count afterwards.
int TIFFWriteStream(TIEStream& stream, bool append, TIEBitmap& bitmap, TProgressRec& progress, TIOParamsVals& params);

// A writer of many pages into a new file at the stream's position.
std::unique_ptr<TIEImageSequenceWriter> TIFFOpenPagesWriter(TIEStream& stream, const TIOParamsVals& params);
// What a TIFF page keeps of a picture (see TCodecFitFn): everything, alpha too.
void TIFFFit(TIEBitmap& bitmap, const TIEPictureTraits& picture, const std::string& ext, TIOParamsVals& params,
             std::vector<std::string>& losses);

// EXIF hooks: the first directory's tags (and its EXIF directory) into `into`,
// the second directory as the thumbnail; and the record's EXIF block written as
// a TIFF structure.
bool TIFFReadExifBlock(const uint8_t* tiff, int64_t length, TIOParamsVals& into, std::unique_ptr<TIEBitmap>& thumbnail);
std::vector<uint8_t> TIFFBuildExifBlock(const TIOParamsVals& from);

const TIEFormatDescriptor& TIFFFormat();

}  // namespace tavrelo
