// SPDX-License-Identifier: GPL-3.0-or-later
// Writing a whole animation from the frames a viewer shows: each frame is given
// as the composed canvas (RGBA, top row first), and the writer stores only what
// changed against what the viewer shows before it, so the file decodes to exactly
// the canvases it was given. Frames are kept ("do not dispose"); where pixels
// turn transparent, the frame before is cleared ("restore to background"), as a
// whole when its own rectangle does not cover them. Unchanged pixels inside the
// changed rectangle become the transparent index when that makes the frame's code
// stream shorter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <array>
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
  // Close colours (off below 0; needs the source picture of each frame): changed
  // 4 x 4 blocks keep what the viewer shows when those colours are as close to
  // the source as the new ones, give or take Lossy / 2 (a distance in RGB levels)
  // per pixel, and the LZW coder lets a pixel take a colour that continues its
  // string when that is within Lossy of the colour it should show. The file then
  // decodes to canvases that differ from the given ones within those bounds.
  double Lossy = -1;
};

class TGIFAnimationWriter {
 public:
  // Writes the header, the logical screen and the looping extension with the
  // first frame; the screen starts at width x height.
  TGIFAnimationWriter(TIEStream& out, int width, int height, const TGIFAnimOptions& options);
  ~TGIFAnimationWriter();  // writes nothing: Finish ends the file

  // Adds one canvas of the screen's size (width * height * 4 bytes, R G B A; alpha
  // 0 is transparent, anything else opaque). delayCs: hundredths of a second.
  // Returns false, and stores nothing of the frame, when it cannot be stored
  // exactly (more than 256 colours to write in one frame).
  bool AddFrame(const uint8_t* rgba, int delayCs) { return AddFrame(rgba, width_, height_, delayCs, nullptr); }
  // Adds a picture of w x h shown at the top left of an otherwise cleared screen;
  // the screen grows to hold it. source, when given, is the picture before its
  // colours were reduced (w * h * 4 bytes, same layout), for Lossy.
  bool AddFrame(const uint8_t* rgba, int w, int h, int delayCs, const uint8_t* source);

  // Writes the last frame and the trailer, and the final screen size into the
  // header (the stream must allow that when the screen grew). The writer takes no
  // further frames.
  void Finish();

  int Frames() const { return frames_; }
  // What a viewer shows after the last frame added (R G B A, the screen's size;
  // with Lossy, the colours actually written).
  const uint8_t* Shown() const { return prev_.data(); }
  int ScreenWidth() const { return width_; }
  int ScreenHeight() const { return height_; }

 private:
  // Colour (0xRRGGBB) to table index, for up to 256 colours.
  class ColourIndex {
   public:
    ColourIndex() { Clear(); }
    void Clear() { keys_.fill(kEmpty); }
    int Find(uint32_t c) const {
      for (uint32_t s = Slot(c);; s = (s + 1) & (kSlots - 1)) {
        if (keys_[s] == c) return vals_[s];
        if (keys_[s] == kEmpty) return -1;
      }
    }
    // Adds c with index i unless it is there; returns its index.
    int Insert(uint32_t c, int i) {
      uint32_t s = Slot(c);
      for (; keys_[s] != kEmpty; s = (s + 1) & (kSlots - 1))
        if (keys_[s] == c) return vals_[s];
      keys_[s] = c;
      vals_[s] = int16_t(i);
      return i;
    }

   private:
    static constexpr uint32_t kSlots = 1024;
    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
    static uint32_t Slot(uint32_t c) { return (c * 2654435761u) >> 22; }
    std::array<uint32_t, kSlots> keys_;
    std::array<int16_t, kSlots> vals_{};
  };

  struct Encoded;
  struct Frame;
  // Buffers of EncodeRect, kept between frames; one set per coding that may run
  // at the same time as another.
  struct Scratch {
    std::vector<uint32_t> pixels;
    std::vector<uint8_t> raster;
    std::vector<int16_t> other;
    std::vector<uint32_t> closeSource, closeUnder;
    std::vector<int32_t> closeLimit;
  };
  // forceT: the frame names a transparent index even when no pixel takes it.
  bool EncodeRect(const uint8_t* rgba, const uint8_t* base, int x0, int y0, int w, int h, bool allowGlobal, bool forceT,
                  Encoded& out, Scratch& scratch) const;
  // The cheaper of the global and an own table for one rectangle.
  bool EncodeBest(const uint8_t* rgba, const uint8_t* base, int x0, int y0, int w, int h, bool forceT, Encoded& out,
                  Scratch& scratch) const;
  // The cheapest way to store canvas against base (null: a cleared screen).
  bool EncodeFrame(const uint8_t* canvas, const uint8_t* base, Frame& out);
  bool StartFile(const uint8_t* canvas, Frame& out);
  void Grow(int w, int h);
  void WritePending(int disposal);
  // Puts what frame f shows over base into canvas_ (after close matches).
  void ShowWritten(const Frame& f, const uint8_t* base);

  TIEStream& out_;
  int width_, height_;
  int headerWidth_ = 0, headerHeight_ = 0;
  int64_t headerAt_ = -1;  // stream position of the header
  TGIFAnimOptions options_;
  std::vector<uint8_t> prev_;    // canvas shown after the last frame
  std::vector<uint8_t> canvas_;  // the frame being added, at the screen's size
  std::vector<uint8_t> base_;    // what shows before it when the last frame is cleared
  Scratch scratch_[2];
  // The source picture of the frame being added (Lossy), w x h at the top left.
  const uint8_t* src_ = nullptr;
  int srcW_ = 0, srcH_ = 0;
  int frames_ = 0;
  bool finished_ = false;
  // Global table: frame 0's colours (or the given ones); later frames that need
  // no other colour index into it and carry no table of their own.
  std::vector<uint32_t> global_;
  ColourIndex globalIndex_;
  int globalTransparent_ = -1;
  // The last frame waits until the next one says whether it must be cleared.
  std::unique_ptr<Frame> pending_;
};

}  // namespace tavrelo
