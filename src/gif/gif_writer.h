// SPDX-License-Identifier: GPL-3.0-or-later
// Writing GIF files: a new one-frame file, insertion of further frames, and the
// rewrite of the logical screen size and looping extension after an insertion.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gif/gif_colours.h"
#include "image/bitmap.h"
#include "image/ie_types.h"
#include "image/params.h"
#include "image/stream.h"

namespace tavrelo {

// Writes a complete one-frame GIF of the bitmap at the stream's position.
// Failures (short writes, no encoder) show in progress.Abort().
void StoreGIFToStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);
// Creates (or empties) the file and writes a one-frame GIF into it. Raises IEError
// when the file cannot be created.
void StoreGIFToFile(const std::string& fileName, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

// The bitmap as a reader shows it once written as a frame: reduced as
// StoreGIFToStream reduces it (depth, table, dithering, transparency), as R G B A
// rows (transparent pixels 0 0 0 0). False when it cannot be a frame (no pixels,
// a side above 65535).
bool ReduceGIFFrameToRGBA(TIEBitmap& bitmap, TIOParamsVals& params, std::vector<uint8_t>& rgba);

// Bits per pixel of a frame whose table is a shared palette of `colours`
// entries, with an entry to spare for transparent pixels: the palette stays whole
// whatever depth the frame's own source had.
int GIFSharedPaletteBits(size_t colours);

// The colour table StoreGIFToStream chooses for a true-colour bitmap (its own
// colours when they fit, else the quantizer's table, before any refinement): at
// most as many entries as the depth and colour cap allow. False for a picture
// reduced by other means (bilevel, palette) or that cannot be a frame.
bool ChooseGIFFrameColours(TIEBitmap& bitmap, TIOParamsVals& params, std::vector<TIEColorTriple>& table);

// Inserts the bitmap as frame params.GIF_FrameIndex into the GIF the stream holds
// from its position. Returns the number of frames counted including the new one
// (0 when the stream is not a GIF or the work stopped early). The stream is
// changed only by the final write, and only from the insertion point on.
int AddGIFFrameToStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);
int AddGIFFrameToFile(const std::string& fileName, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

// Sets version "89a", the logical screen size and a looping extension (loopCount,
// 0 = for ever) directly after the global colour table; an existing looping
// extension there is replaced. A file that is not a GIF is left alone.
void SetGIFScreenAndLoop(const std::string& fileName, int loopCount, int screenWidth, int screenHeight);

}  // namespace tavrelo
