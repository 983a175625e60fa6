// SPDX-License-Identifier: GPL-3.0-or-later
// Reading GIF files. One block walker indexes a file (screen, tables, every
// image with its control extension, comments) and one reader decodes frames and
// composes them the way an animation player shows them. The I/O component's
// loads, the frame count, the many-image reader of the format plug-in and the
// strip all go through TGIFReader, so they agree on every frame and the count.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gif/gif_blocks.h"
#include "image/bitmap.h"
#include "image/ie_types.h"
#include "image/params.h"
#include "image/stream.h"

namespace tavrelo {

// --- the index of a file --------------------------------------------------

struct TGIFFrameEntry {
  int Left = 0, Top = 0, Width = 0, Height = 0;
  bool Interlaced = false;
  int TableField = 0;                 // size field of the frame's table
  std::vector<TIEColorTriple> Table;  // local, else global; 2^(field+1) entries
  // Values of the control extension in front of the frame (0 without one).
  uint8_t ControlPacked = 0;
  int Delay = 0;
  uint8_t TransparentIndex = 0;
  int64_t DataStart = 0;
  int64_t DataBytes = 0;
  bool Complete = true;  // its data ends inside the file
  bool UseTransparency() const { return (ControlPacked & 1) != 0; }
  int Disposal() const { return (ControlPacked >> 2) & 7; }
};

struct TGIFFileIndex {
  std::string Version;
  int ScreenWidth = 0, ScreenHeight = 0;
  int PixelAspect = 0;
  bool HasBackground = false;
  TIEColorTriple Background{};
  std::vector<TGIFFrameEntry> Frames;
  std::vector<std::string> Comments;
  int64_t FileBytes = 0;  // from the GIF's start to the end of the stream
  // The first looping extension's count ("NETSCAPE2.0" or "ANIMEXTS1.0"): 0 for
  // ever, N repeats after the first showing; -1 when there is none.
  int LoopCount = -1;
  // The file ends before its trailer: what is missing ("" when it is whole).
  std::string EndsEarly;
};

// --- the reader -------------------------------------------------------------

// Reads frames of the GIF that starts at the stream's position. Open walks the
// file once (skipping image data); frames are then decoded on demand. Composed
// reads keep the canvas between calls, so reading frames 0, 1, 2, ... in order
// decodes each frame once; a backward jump composes again from frame 0. The
// stream must outlive the reader. Not thread-safe.
class TGIFReader {
 public:
  explicit TGIFReader(TIEStream& stream) : s_(stream) {}
  // Indexes the file. Not a GIF: BadHeader; a file that ends before its first
  // block: Truncated.
  bool Open(TProgressRec& progress);
  const TGIFFileIndex& Index() const { return index_; }
  int Count() const { return int(index_.Frames.size()); }

  // The file's fields and frame i's (the record's GIF fields, size, palette,
  // frame count, loop count). Comment lines are appended to the record's.
  // GIF_FrameDelays is emptied: ReadGIFFrameFromStream fills it for
  // parameters-only reads.
  void FillParams(int i, TIOParamsVals& params) const;

  // Frame i on its own, as the file stores it: ie1bw for a black-then-white
  // table, ie8pal when `native`, else ie24bgr; the mask (when given) 255 opaque, 0
  // transparent. Too large: TooLarge; data the size cannot come from or cut by
  // the end of the file: Truncated; broken codes: BadData.
  bool ReadFrame(int i, TIEBitmap& bitmap, TIEMask* mask, bool native, const TIOParamsVals& params,
                 TProgressRec& progress);

  // Frame i as a player shows it, with its transparency in the alpha plane (a
  // one-frame file: the frame as read). Fills params like FillParams.
  bool ReadComposed(int i, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);
  // The canvas frames are composed on: the logical screen, at least as large as
  // every frame (shrunk to where the frames reach when the data could not fill
  // it). False, with the reason in progress, when it is too large.
  bool CanvasSize(int& width, int& height, TProgressRec& progress) const;

 private:
  bool Decode(int i, std::vector<uint8_t>& raster, const TIOParamsVals& params, TProgressRec& progress);
  bool ComposeNext(const TIOParamsVals& params, TProgressRec& progress);

  TIEStream& s_;
  int64_t start_ = 0;
  TGIFFileIndex index_;
  // Composition state: the canvas shows frame composed_ (-1: nothing yet).
  TIEBitmap canvas_;
  int composed_ = -1;
  // What the rectangle of a "restore to previous" frame covered before it was
  // drawn, with its alpha, at (savedX_, savedY_) of the canvas.
  TIEBitmap saved_;
  int savedX_ = 0, savedY_ = 0;
};

// --- the operations the rest of the program names ---------------------------

// Reads frame params.GIF_FrameIndex from the GIF at the stream's position;
// frameCounter receives the number of images. Bad data fails through progress.
// Mask: when `mask` is given it is filled (255 opaque, 0 transparent). When it is
// null and noMask is false, the reader makes its own mask and hands it back through
// `madeMask` (dropped when madeMask is null). noMask true: no mask at all.
void ReadGIFFrameFromStream(TIEStream& stream, TIEBitmap& bitmap, int& frameCounter, TIOParamsVals& params,
                            TProgressRec& progress, bool paramsOnly, TIEMask* mask, bool noMask,
                            std::unique_ptr<TIEMask>* madeMask = nullptr);

// Number of images in the file; 0 when it cannot be read or is not a GIF.
int CountGIFFrames(const std::string& fileName);

// The I/O component's GIF load: frame GIF_FrameIndex composed over the ones before
// it (with its alpha plane) into target. Returns the frame count and leaves
// params.GIF_FrameIndex as it was.
int LoadGIFComposed(TIEStream& stream, TIEBitmap& target, TIOParamsVals& params, TProgressRec& progress);

}  // namespace tavrelo
