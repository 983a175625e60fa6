// Reading GIF files. One block walker indexes a file (screen, tables, every
// image with its control extension, comments) and one reader decodes frames and
// composes them the way an animation player shows them. The I/O component's
// loads, the frame count, the many-image reader of the format plug-in and the
// strip all go through TGIFReader, so they agree on every frame and the count.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/ie_types.h"
#include "image/params.h"
#include "image/stream.h"

namespace tavrelo {

// Largest frame (and composition canvas) the reader allocates, in pixels, whatever
// the data. Frames are also refused when their size exceeds what their compressed
// data could possibly decode to, canvases when they exceed what the whole file
// could (see gif_reader.cpp).
constexpr int64_t kGIFMaxFramePixels = int64_t(1) << 26;

// --- the block walker -------------------------------------------------------

// One block of a GIF after the header and global table.
struct TGIFBlock {
  enum TKind { Extension, Image, Trailer };
  TKind Kind = Trailer;
  int64_t Start = 0;  // position of the introducer byte (0x21, 0x2C, 0x3B)
  int64_t End = 0;    // position after the block
  // False when the stream ends inside the block (the walk ends after it).
  bool Complete = true;
  int Label = -1;           // extension label (-1 when the stream ended before it)
  int64_t BodyStart = 0;    // extension: first sub-block; image: the descriptor
  uint8_t Descriptor[9] = {};
  int64_t DataStart = 0;    // image: the minimum-code-size byte
  int64_t DataBytes = 0;    // image: bytes in its data sub-blocks
};

// Walks the blocks of a GIF from the stream's position (just after the header
// and global table) to the trailer or the end of the stream. End-of-data rules:
// a block byte read at the end of the stream ends the walk as a trailer; an
// extension cut by the end of the stream ends it; an image whose descriptor is
// complete is an image even when its table or data are cut (Complete false), and
// the walk ends after it. Bytes that introduce no block are skipped.
class TGIFBlockWalker {
 public:
  explicit TGIFBlockWalker(TIEStream& stream) : s_(stream), size_(stream.Size()) {}
  // The next block; false at the end (trailer, end of stream). The stream stands
  // after the block.
  bool Next(TGIFBlock& block);
  // After the walk: true when the stream ended before the trailer (between two
  // blocks, or inside one). A last byte that is not the trailer counts as one.
  bool EndedEarly() const { return early_; }

 private:
  bool SkipSubBlocks(int64_t* dataBytes);
  TIEStream& s_;
  int64_t size_;
  bool done_ = false;
  bool early_ = false;
};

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
  // frame count). Comment lines are appended to the record's.
  void FillParams(int i, TIOParamsVals& params) const;

  // Frame i on its own, as the file stores it: ie1bw for a black-then-white
  // table, ie8pal when `native`, else ie24bgr; the mask (when given) 255 opaque, 0
  // transparent. Too large: TooLarge; data the size cannot come from or cut by
  // the end of the file: Truncated; broken codes: BadData.
  bool ReadFrame(int i, TIEBitmap& bitmap, TIEMask* mask, bool native,
                 const TIOParamsVals& params, TProgressRec& progress);

  // Frame i as a player shows it, with its transparency in the alpha plane (a
  // one-frame file: the frame as read). Fills params like FillParams.
  bool ReadComposed(int i, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

 private:
  bool Decode(int i, std::vector<uint8_t>& raster, const TIOParamsVals& params,
              TProgressRec& progress);
  bool CanvasSize(int& width, int& height, TProgressRec& progress) const;
  bool ComposeNext(const TIOParamsVals& params, TProgressRec& progress);

  TIEStream& s_;
  int64_t start_ = 0;
  TGIFFileIndex index_;
  // Composition state: the canvas shows frame composed_ (-1: nothing yet).
  TIEBitmap canvas_;
  int composed_ = -1;
};

// --- the operations the rest of the program names ---------------------------

// Reads frame params.GIF_FrameIndex from the GIF at the stream's position;
// frameCounter receives the number of images. Bad data fails through progress.
// Mask: when `mask` is given it is filled (255 opaque, 0 transparent). When it is
// null and noMask is false, the reader makes its own mask and hands it back through
// `madeMask` (dropped when madeMask is null). noMask true: no mask at all.
void ReadGIFFrameFromStream(TIEStream& stream, TIEBitmap& bitmap, int& frameCounter,
                            TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                            TIEMask* mask, bool noMask,
                            std::unique_ptr<TIEMask>* madeMask = nullptr);

// Number of images in the file; 0 when it cannot be read or is not a GIF.
int CountGIFFrames(const std::string& fileName);

// The I/O component's GIF load: frame GIF_FrameIndex composed over the ones before
// it (with its alpha plane) into target. Returns the frame count and leaves
// params.GIF_FrameIndex as it was.
int LoadGIFComposed(TIEStream& stream, TIEBitmap& target, TIOParamsVals& params,
                    TProgressRec& progress);

}  // namespace tavrelo
