// SPDX-License-Identifier: GPL-3.0-or-later
// Saving a picture in the form a format holds it best, for callers that convert
// between formats, and writing files of many images (TIFF pages, icon images).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "formats/format_plugin.h"

namespace tavrelo {

// Built-in format that saves by this extension (".pgm", any case); 0 when none.
int IEFormatOfSaveExtension(const std::string& ext);

// Prepares a save of `bitmap` as `format` by the extension `ext` (".pgm"): the
// record's fields the writer reads are chosen from the picture, not from the
// file it came from, so the file keeps everything the format can hold and every
// reader opens it; where the format needs another form of the bitmap it is
// converted in place. Returns what the file cannot hold all the same, one short
// text each ("transparency dropped"); empty when it keeps the whole picture.
std::vector<std::string> IEFitForSave(TIEBitmap& bitmap, TIOParamsVals& params, int format, const std::string& ext);

// True when a file of the format holds many images.
bool IEWritesManyImages(int format);

// A writer of many images at the stream's position (see TIEImageSequenceWriter);
// null when the format holds one image. `params` carries the file's choices.
std::unique_ptr<TIEImageSequenceWriter> IEOpenSequenceWriter(TIEStream& stream, int format,
                                                             const TIOParamsVals& params);

}  // namespace tavrelo
