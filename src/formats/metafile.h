// SPDX-License-Identifier: GPL-3.0-or-later
// Windows metafiles (WMF, placeable and plain, and EMF) drawn into bitmaps by a
// record player of our own over QPainter on a QImage. Text needs a
// QGuiApplication: when none exists, an offscreen one is made on the first
// drawing and kept for the life of the process.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/format_plugin.h"

namespace tavrelo {

// Largest metafile we load into memory.
constexpr int64_t kMetafileMaxBytes = int64_t(256) << 20;

// What the header says about a metafile.
struct TIEMetafileInfo {
  bool Enhanced = false;   // EMF
  bool Placeable = false;  // WMF with the 22-byte placeable header
  // Size at 96 dots per inch, at least 1 x 1.
  int NaturalWidth = 0;
  int NaturalHeight = 0;
};

// Reads the header. False (with a reason through progress) when the data is no
// metafile we can draw.
bool MetafileReadInfo(const std::vector<uint8_t>& data, TIEMetafileInfo& info, TProgressRec& progress);

// Draws the metafile into `bitmap` (ie24bgr): natural size when width and height
// are both -1, one of them -1 keeps the proportions, a result longer on a side
// than the image limits' MaxDrawnSide (16,000 pixels unless changed) is scaled
// down to it, and a natural size the header states no frame for to
// MaxUnframedSide. The records may paint as many pixels as the work budget of
// the data's size allows; past it the drawing stops as "too complex" (and no
// second drawing follows). The bitmap is filled with `background` first. With
// `alpha`, a second drawing on the key colour (red 3, green 2, blue 1) fills it
// (0 where the key colour stayed, 255 elsewhere). Sets the record's format
// fields. A broken record ends the drawing with progress.Fail; what was drawn
// up to there stays.
void DrawMetafile(const std::vector<uint8_t>& data, int width, int height, TColor background, TIEBitmap& bitmap,
                  TIEMask* alpha, TIOParamsVals& params, TProgressRec& progress);

// Reads the whole metafile from the stream's position into `data`; false with
// a reason when it cannot be read or is over kMetafileMaxBytes.
bool MetafileReadBytes(TIEStream& stream, std::vector<uint8_t>& data, TProgressRec& progress);

// Makes sure text can be drawn with QPainter on a QImage without a display (an
// offscreen QGuiApplication, made once); false when none can be made.
bool IETextDrawingAvailable();

bool WMFProbe(TIEStream& stream);
bool EMFProbe(TIEStream& stream);

const TIEFormatDescriptor& WMFFormat();
const TIEFormatDescriptor& EMFFormat();

}  // namespace tavrelo
