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

namespace tavrelo {

class TMultiImageIO;

// One frame as the creation run needs it.
struct TFrameEntry {
  std::string SourceTag;  // "<path>*<n>", n counted from 1
  std::string DelayText;  // milliseconds as decimal text, or empty
};

// "<path>*<number>".
std::string MakeSourceTag(const std::string& path, int number);
// Text before the first "*"; empty when the tag holds no "*".
std::string SourceTagPath(const std::string& tag);
// The decimal integer after the first "*". Raises IEError when that tail is not an
// integer (tags made by MakeSourceTag never are).
int SourceTagFrame(const std::string& tag);

// Upper-cased extension of path with its dot (".GIF"), empty when there is none.
std::string UpperExtension(const std::string& path);
// True when the upper-cased extension of path (with its dot) is ".GIF".
bool IsGIFPath(const std::string& path);

// True when the multi-image loader expands the file into several frames by its
// extension (".gif", ".tif", ".tiff", ".ico" and the video files ".avi", ".mp4",
// ".m4v", ".mov", ".mkv", ".webm", any case); every other file
// always becomes exactly one frame, tagged "<path>*1" with an empty delay text,
// whether or not it can be read.
bool ExpandsToSeveralFrames(const std::string& path);

// Adds every image of `file` behind the frames already in the view attached to
// `multiIO`, exactly as Add file(s) does:
//   - the present last frame is selected (the view's select notification runs),
//   - multiIO.LoadFileFrames(file) inserts the images at that selection,
//   - the former last frame is moved back in front of them (it stays selected),
//   - every new frame gets its source tag in the bottom caption (white on black)
//     and, for a ".gif" file, 10 x GIF_FrameDelay of its own record as delay text.
// `onFrameTagged(k)` (may be empty) runs after each tagged frame with its index,
// so a window can update its counter and process pending events.
// Returns the number of frames added (0 when the file gave no image). Errors of
// the I/O layer (a file that cannot be opened) propagate as IEError; the frames
// already tagged stay.
int AddFileFrames(TMultiImageIO& multiIO, const std::string& file,
                  const std::function<void(int index)>& onFrameTagged = {});

// The frames of the view attached to multiIO, in order, read from the captions.
std::vector<TFrameEntry> CollectFrames(TMultiImageIO& multiIO);
// Writes delay texts back into the info captions (after a creation run has
// filled empty ones); extra entries on either side are ignored.
void StoreDelayTexts(TMultiImageIO& multiIO, const std::vector<TFrameEntry>& frames);

}  // namespace tavrelo
