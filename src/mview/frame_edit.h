// SPDX-License-Identifier: GPL-3.0-or-later
// Edits of an animation before it is written, one engine for the window's strip
// and tavrelo-cli make.
//
// Two kinds:
//   - picture edits (crop, resize, rotate, flip, caption) change one frame's
//     pixels. A frame carries the list of its picture edits (TFrameEdits): the
//     creation run applies them to the picture it reads from the frame's file, so
//     the file itself is never touched, and the strip applies the same list to
//     show the frame;
//   - sequence edits (reverse, ping-pong, speed, drop duplicates, keep every Nth)
//     choose which frames follow which, with what delay. They give a list of
//     picks (the frame a new frame is, and its delay), which the strip and make's
//     frame list apply to their own entries.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/bitmap.h"

namespace tavrelo {

enum class TCaptionPosition { Top, Centre, Bottom };

// A line of text drawn over frames.
struct TCaption {
  std::string Text;
  std::string Font = "Sans Serif";  // family
  int Size = 0;                     // pixels; 0: a tenth of the frame's height (at least 10)
  uint32_t Colour = 0xFFFFFF;       // 0xRRGGBB
  uint32_t OutlineColour = 0x000000;
  int Outline = 2;  // pixels of outline around the letters, 0 none
  bool Bold = true;
  TCaptionPosition Position = TCaptionPosition::Bottom;
  // Frames it is drawn on, counted from 1; Last 0: to the end.
  int First = 1, Last = 0;
  bool Covers(int frameNumber) const { return frameNumber >= First && (Last <= 0 || frameNumber <= Last); }
};

enum class TFrameOpKind { Crop, Resize, Rotate, Flip, Caption };

struct TFrameOp {
  TFrameOpKind Kind = TFrameOpKind::Crop;
  // Crop: the rectangle kept. Resize: the new size (a side of 0 follows the
  // other's aspect), or Percent of the frame's own size when Percent > 0.
  int X = 0, Y = 0, W = 0, H = 0;
  double Percent = 0;
  int Angle = 90;         // Rotate: 90, 180 or 270 degrees clockwise
  bool Vertical = false;  // Flip: upside down (else left to right)
  std::shared_ptr<const TCaption> Caption;

  static TFrameOp Crop(int x, int y, int w, int h);
  static TFrameOp Resize(int w, int h);
  static TFrameOp ResizePercent(double percent);
  static TFrameOp Rotate(int angle);
  static TFrameOp Flip(bool vertical);
  static TFrameOp Text(const TCaption& caption);
  // "crop 10,10,200,100", "rotate 90" ...: for the strip's step names and messages.
  std::string Describe() const;
};

using TFrameEdits = std::vector<TFrameOp>;

// Applies one edit to bmp. False, with the reason in `why`, when it cannot (a
// crop that lies outside the picture, a size out of bounds, no font); bmp is
// then left as it was. The result is ie24bgr, with an alpha plane when the
// picture had one (or a caption's letters reach transparent pixels).
bool ApplyFrameOp(TIEBitmap& bmp, const TFrameOp& op, std::string* why = nullptr);
// Every edit in order; stops at the first that fails.
bool ApplyFrameEdits(TIEBitmap& bmp, const TFrameEdits& edits, std::string* why = nullptr);
// The size a picture of w x h has after the edits (without decoding it); a
// crop reaching outside the picture keeps the part inside.
void EditedSize(int& w, int& h, const TFrameEdits& edits);
// The size of Resize on a picture of w x h.
void ResizedSize(const TFrameOp& op, int w, int h, int& nw, int& nh);

// ---- sequence edits ----

// One frame of an edited sequence: the frame it is (an index into the frames
// before the edit) and its delay in milliseconds, -1 for the frame's own delay
// text unchanged (empty stays empty).
struct TFramePick {
  int From = 0;
  int DelayMs = -1;
  bool operator==(const TFramePick&) const = default;
};

// Delays are milliseconds, -1 where a frame has none of its own (it shows for
// `defaultMs`, the delay box or --delay).
std::vector<TFramePick> ReversePicks(int count);
// The frames, then the same backwards without repeating the last and the first:
// 0 1 2 3 -> 0 1 2 3 2 1 (played in a loop, no frame shows twice in a row).
std::vector<TFramePick> PingPongPicks(int count);
// The delay of a GIF frame in the file is whole hundredths of a second.
constexpr int kMinDelayMs = 10;
// Every delay divided by `factor` (2 plays twice as fast), rounded to the
// hundredth and at least one hundredth.
std::vector<TFramePick> SpeedPicks(const std::vector<int>& delays, int defaultMs, double factor);
// Frames 0, n, 2n ... kept; each shows as long as it and the frames dropped
// after it did.
std::vector<TFramePick> EveryPicks(const std::vector<int>& delays, int defaultMs, int n);
// Frames that look like the frame kept before them (alike(kept, i)) are
// dropped, and their delay goes to it: the animation lasts as long as before.
std::vector<TFramePick> DedupePicks(const std::vector<int>& delays, int defaultMs,
                                    const std::function<bool(int kept, int i)>& alike);
// The same size, and no channel of any pixel (alpha included) further apart than
// `tolerance` levels (0: equal); fully transparent pixels match whatever their
// colour.
bool FramesAlike(TIEBitmap& a, TIEBitmap& b, int tolerance);

// A delay text's milliseconds: a decimal integer, spaces around it and a "+"
// allowed; false for anything else.
bool ParseDelayText(const std::string& text, int& ms);
// The delay a frame's delay text gives (milliseconds), -1 when it is empty, no
// number or below 0.
int DelayOfText(const std::string& text);

}  // namespace tavrelo
