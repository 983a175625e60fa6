// Writing a whole animation from the frames a viewer shows: each frame is given
// as the composed canvas (RGBA, top row first), and the writer stores only what
// changed against the canvas before it, with "do not dispose" everywhere, so the
// file decodes to exactly the canvases it was given. Unchanged pixels inside the
// changed rectangle become the transparent index when that makes the frame's
// code stream shorter.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "image/stream.h"

namespace tavrelo {

struct TGIFAnimOptions {
  // Looping extension: 0 plays for ever, N > 0 repeats N times after the first
  // showing, -1 writes no looping extension (the animation plays once).
  int LoopCount = 0;
  // false: every frame is stored whole (the canvases still decode exactly).
  bool Optimize = true;
  std::vector<std::string> CommentLines;  // one comment extension in front of frame 0
  // When not empty (at most 256 colours, 0xRRGGBB), the global colour table, so
  // that frames which use only these colours need no table of their own; empty:
  // frame 0's colours.
  std::vector<uint32_t> GlobalColours;
};

class TGIFAnimationWriter {
 public:
  // Writes the header, the logical screen and the looping extension.
  TGIFAnimationWriter(TIEStream& out, int width, int height, const TGIFAnimOptions& options);

  // Adds one canvas (width * height * 4 bytes, R G B A; alpha 0 is transparent,
  // anything else opaque). delayCs: hundredths of a second. Returns false, and
  // writes nothing, when the canvas cannot be stored exactly: more than 256
  // colours to write, or a pixel that turns transparent after it was shown
  // opaque (no disposal method undoes a shown pixel without clearing more).
  bool AddFrame(const uint8_t* rgba, int delayCs);

  // Writes the trailer. The writer takes no further frames.
  void Finish();

  int Frames() const { return frames_; }

 private:
  struct Encoded;
  bool EncodeRect(const uint8_t* rgba, int x0, int y0, int w, int h, bool keepUnchanged,
                  bool allowGlobal, Encoded& out);
  // The cheaper of the global and an own table for one rectangle.
  bool EncodeBest(const uint8_t* rgba, int x0, int y0, int w, int h, bool keepUnchanged,
                  Encoded& out);

  TIEStream& out_;
  int width_, height_;
  TGIFAnimOptions options_;
  std::vector<uint8_t> prev_;  // canvas shown after the last frame
  int frames_ = 0;
  bool finished_ = false;
  // Global table: frame 0's colours; later frames that need no other colour
  // index into it and carry no table of their own.
  std::vector<uint32_t> global_;
  std::unordered_map<uint32_t, int> globalIndex_;
  int globalTransparent_ = -1;
};

}  // namespace tavrelo
