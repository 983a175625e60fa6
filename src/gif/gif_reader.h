// Reading GIF files: one frame with its parameters, the frame count, and the
// composition of frames 0..GIF_FrameIndex the way an animation player shows them.
#pragma once

#include <memory>
#include <string>

#include "image/bitmap.h"
#include "image/ie_types.h"
#include "image/params.h"
#include "image/stream.h"

namespace tavrelo {

// Largest frame (and composition canvas) the reader allocates, in pixels, whatever
// the data. Frames are also refused when their size exceeds what their compressed
// data could possibly decode to, canvases when they exceed what the whole file
// could (see gif_reader.cpp). A refused frame sets the abort flag.
constexpr int64_t kGIFMaxFramePixels = int64_t(1) << 26;

// Reads frame params.GIF_FrameIndex from the GIF at the stream's position and walks
// the whole file; frameCounter receives the number of images. Bad data sets
// progress.Abort().
// Mask: when `mask` is given it is filled (255 opaque, 0 transparent). When it is
// null and noMask is false, the reader makes its own mask and hands it back through
// `madeMask` (dropped when madeMask is null). noMask true: no mask at all.
void ReadGIFFrameFromStream(TIEStream& stream, TIEBitmap& bitmap, int& frameCounter,
                            TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                            TIEMask* mask, bool noMask,
                            std::unique_ptr<TIEMask>* madeMask = nullptr);

// Number of images in the file; 0 when it cannot be read or is not a GIF.
int CountGIFFrames(const std::string& fileName);

// The I/O component's GIF load: composes frames 0..GIF_FrameIndex onto one canvas
// and copies the result (with its alpha plane) into target. Returns the frame count
// and restores params.GIF_FrameIndex. The caller sets its background colour and
// file format afterwards.
int LoadGIFComposed(TIEStream& stream, TIEBitmap& target, TIOParamsVals& params,
                    TProgressRec& progress);

}  // namespace tavrelo
