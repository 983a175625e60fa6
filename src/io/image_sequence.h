// Opening any file as a sequence of images: the one road every path that reads
// frames of a file takes (the strip, the creation run, tavrelo-cli frames,
// convert --frame and info), so they agree on the count and on every image.
#pragma once

#include <memory>
#include <string>

#include "formats/format_plugin.h"

namespace tavrelo {

// Opens fileName as a sequence. The format is found by content, then by the
// file's extension when the content says nothing (format 0), or given. A format
// without a many-image reader gives a sequence of one image. On failure: null,
// with the reason in `why`. params carries the caller's settings (GIF decoder,
// background colours) into the reader.
std::unique_ptr<TIEImageSequence> IEOpenImageSequence(const std::string& fileName,
                                                      TIOParamsVals& params,
                                                      TIEFailureInfo& why, int format = 0);
// The same over a stream the sequence takes over ("" file name).
std::unique_ptr<TIEImageSequence> IEOpenImageSequence(std::unique_ptr<TIEStream> stream,
                                                      TIOParamsVals& params,
                                                      TIEFailureInfo& why, int format = 0);

// Format of a file: by content, else by its extension (formats without a
// signature); 0 when neither tells. The stream's position is kept.
int IEDetectFormat(TIEStream& stream, const std::string& fileName);
// The same for a file by name; 0 also when it cannot be opened.
int IEDetectFileFormat(const std::string& fileName);
// True when the format has a many-image reader (GIF frames, TIFF pages, icons, ...).
bool IEReadsManyImages(int format);
// Delay each image of the format gets when it has no timing of its own (0: the
// caller's default).
int IEDefaultImageDelay(int format);

// Number of images of the file in the given format (by content when 0); 0 when
// it cannot be read or is not of that format.
int IECountImages(const std::string& fileName, int format);

}  // namespace tavrelo
