// SPDX-License-Identifier: GPL-3.0-or-later
// The frame list of an animation: the entries of a thumbnail view in animation
// order, each carrying a source tag (bottom caption: "<full path>*<1-based image
// number>") and a delay text (info caption: milliseconds as decimal text, or empty).
//
// Both the main window and tavrelo-cli expand files into frames through
// AddFileFrames, so a file gives exactly the same frames, tags and delays in both.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "mview/frame_edit.h"

namespace tavrelo {

class TMultiImageIO;
class TIESource;
class TIESourceSet;

// One frame as the creation run needs it.
struct TFrameEntry {
  std::string SourceTag;  // "<path>*<n>", n counted from 1
  std::string DelayText;  // milliseconds as decimal text, or empty
  // Picture edits the run applies to the frame once read (crop, turn ...).
  TFrameEdits Edits{};
};

// "<path>*<number>".
std::string MakeSourceTag(const std::string& path, int number);
// Text before the first "*"; empty when the tag holds no "*".
std::string SourceTagPath(const std::string& tag);
// The decimal integer after the first "*". Raises IEError when that tail is not an
// integer (tags made by MakeSourceTag never are).
int SourceTagFrame(const std::string& tag);

// Adds every image of `file` behind the frames already in the view attached to
// `multiIO`, exactly as Add file(s) does:
//   - the present last frame is selected (the view's select notification runs),
//   - multiIO.LoadFileFrames(file) inserts the images at that selection, read
//     through the file's source (what the file is is decided by its content),
//   - the former last frame is moved back in front of them (it stays selected),
//   - every new frame gets its source tag in the bottom caption (white on black)
//     and, when the file has timing of its own, its own delay as delay text
//     (a GIF frame's stored delay, a video frame's time, the 100 ms of a page or
//     icon image; TIESource::OwnDelayMs); a one-image file's stays empty.
// A file that cannot be read whole keeps the images before the first one that
// failed (multiIO.Failure, MissingText say why).
// `onFrameTagged(k)` (may be empty) runs after each tagged frame with its index,
// so a window can update its counter and process pending events.
// Returns the number of frames added (0 when the file gave no image). Errors of
// the I/O layer (a file that cannot be opened) propagate as IEError; the frames
// already tagged stay.
// `source`, when given, is the file's source opened already.
int AddFileFrames(TMultiImageIO& multiIO, const std::string& file,
                  const std::function<void(int index)>& onFrameTagged = {}, TIESource* source = nullptr);

// The frames of the view attached to multiIO, in order, read from the captions,
// with the picture edits made on the strip.
std::vector<TFrameEntry> CollectFrames(TMultiImageIO& multiIO);
// Writes delay texts back into the info captions (after a creation run has
// filled empty ones); extra entries on either side are ignored.
void StoreDelayTexts(TMultiImageIO& multiIO, const std::vector<TFrameEntry>& frames);

// Sequence edits on a frame list: the frames the picks choose, in their order,
// each with the pick's delay (or its own delay text when the pick keeps it).
std::vector<TFrameEntry> PickFrames(const std::vector<TFrameEntry>& frames, const std::vector<TFramePick>& picks);
// Every frame's delay (DelayOfText: -1 where it has none).
std::vector<int> FrameDelays(const std::vector<TFrameEntry>& frames);
// Drop duplicates over a frame list: every frame is read through its file's
// source (from `sources`) with its picture edits, as the creation run reads it,
// and compared with the frame kept before it (FramesAlike within `tolerance`).
// A frame that cannot be read is kept (the run says why). `onFrame(done, count)`
// (may be empty) runs after every frame read.
std::vector<TFramePick> DedupeFramePicks(const std::vector<TFrameEntry>& frames, int defaultMs, int tolerance,
                                         TIESourceSet& sources,
                                         const std::function<void(int done, int count)>& onFrame = {});

}  // namespace tavrelo
