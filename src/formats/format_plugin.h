// SPDX-License-Identifier: GPL-3.0-or-later
// The shape every image format plugs in with. A format's unit owns one descriptor
// (code, names, content test, traits, reader, writer, and optionally a reader for
// files of many images) and the descriptor is listed once in format_list.cpp.
// The I/O component, the format registry, detection by content, the extension
// look-ups, the open dialog's filters and the CLI all derive from these
// descriptors; a codec never touches the registry, the component or the GUI.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/anim_output.h"
#include "formats/format_codes.h"
#include "image/bitmap.h"
#include "image/ie_types.h"
#include "image/limits.h"
#include "image/params.h"
#include "image/picture_traits.h"
#include "image/stream.h"

namespace tavrelo {

// Reads one image (page, frame, icon image as the record's index fields say) from
// the stream's position. paramsOnly: fill the record only. mask: where the format
// has transparency, the reader fills it (may be null when the caller wants none).
// Bad data: progress.Fail(reason) and return; never raise for bad data.
using TCodecReadFn = void (*)(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                              bool paramsOnly, TIEMask* mask);
// Writes the bitmap at the stream's position; mask is the alpha plane for formats
// that store transparency (descriptor trait WriterTakesMask), else null.
using TCodecWriteFn = void (*)(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                               TIEMask* mask);
// Content test: true when the stream (read from its position, which the caller
// restores) holds this format. Must read little and never allocate by the data.
using TCodecProbeFn = bool (*)(TIEStream& stream);

// What one image of a many-image file carries besides its pixels. A read fills
// what the image says; a sequence's Layout fills what the file lists at open.
struct TIEFrameInfo {
  // How long the source shows this image, in milliseconds, as the file stores it
  // (a GIF frame's 0 stays 0); -1 when the format has no timing of its own (the
  // caller's default applies).
  int DelayMs = -1;
  // The image's own rectangle on the file's canvas (a GIF frame's place on its
  // logical screen, a page's size); 0 x 0 when the file does not list it at open.
  int Left = 0, Top = 0, Width = 0, Height = 0;
  // The size of the picture a read of the image gives when that is not the
  // image's own (a GIF frame is read composed on the file's canvas); 0 x 0 when
  // it is Width x Height.
  int CanvasWidth = 0, CanvasHeight = 0;
  // When the image starts showing and for how long, in seconds, for files that
  // keep a clock (video); -1 when they do not.
  double StartSeconds = -1, DurationSeconds = -1;
  // The colour the source shows behind the image, when the file names one.
  bool HasBackground = false;
  TIEColorTriple Background{};
};

// How a file of many images that ends early ends.
struct TIEEarlyEnd {
  TIEFailureInfo Why;  // None when the file holds everything it lists
  // Index of the first image the cut touches: images before it are whole;
  // Count() when only images the reader does not count are lost.
  int FirstLost = 0;
};

// A reader for files of many images (GIF frames, TIFF pages, icon entries, video
// frames). Opened once, it keeps its decoder state between calls, so reading
// images 0, 1, 2, ... in order costs each image once; a backward or far jump may
// cost more (a GIF re-composes from the last full frame, a video seeks to the key
// frame before it). Reads are not thread-safe: one sequence per thread.
class TIEImageSequence {
 public:
  virtual ~TIEImageSequence() = default;
  // Number of images. Fixed at open: every path that lists the file's images
  // gets the same count.
  virtual int Count() = 0;
  // Reads image `index` into bitmap as a viewer shows it (a GIF frame composed
  // over the ones before it), with its transparency in the bitmap's alpha plane
  // (none when opaque), and fills params (dimensions, depth, format fields). On
  // failure: progress.Fail(reason) and false; the sequence stays usable for
  // other indexes where the format allows.
  virtual bool Read(int index, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                    TIEFrameInfo* info) = 0;
  // What the file lists about image `index` without decoding it: size, place and
  // delay where known at open (fields the file does not list stay as they are).
  // False for an index out of range.
  virtual bool Layout(int index, TIEFrameInfo& info) {
    (void)info;
    return index >= 0 && index < Count();
  }
  // Why.Reason None when the file holds everything it lists; Truncated (with
  // what is missing) when it ends early: inside an image (that image's read
  // fails on its own) or before the end of its list of images (those are not
  // counted). The images before FirstLost stay readable either way.
  virtual TIEEarlyEnd EarlyEnd() { return {}; }
  // True when Count is exact at open; false when it is the container's figure,
  // which the frames decoded may still fall short of (video).
  virtual bool CountIsExact() { return true; }
};

// Opens a sequence over `stream` (positioned at the file's start; the sequence
// owns it from now on). fileName is the path when there is one ("" for memory
// streams): readers over libraries that want a path may use it. params carries
// the caller's settings (decoders, background colours); on failure the opener
// calls progress.Fail(reason) and returns null.
using TSequenceOpenFn = std::unique_ptr<TIEImageSequence> (*)(std::unique_ptr<TIEStream> stream,
                                                              const std::string& fileName, TIOParamsVals& params,
                                                              TProgressRec& progress);

// Writes several images into one file (TIFF pages, icon entries), one Add at a
// time, so a long sequence is never held whole where the format allows it.
class TIEImageSequenceWriter {
 public:
  virtual ~TIEImageSequenceWriter() = default;
  // Adds one image (its transparency in the bitmap's alpha plane) with the record
  // that says how to store it. On failure: progress.Fail(reason) and false.
  virtual bool Add(TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) = 0;
  // Completes the file; nothing is complete before. False (with the reason in
  // progress) when it cannot be written.
  virtual bool Finish(TProgressRec& progress) = 0;
};

// Opens a many-image writer at the stream's position; `params` carries the
// file-wide choices (the icon sizes to make). The stream outlives the writer.
using TSequenceWriterOpenFn = std::unique_ptr<TIEImageSequenceWriter> (*)(TIEStream& stream,
                                                                          const TIOParamsVals& params);

// What a file of the format can hold of a picture, for a caller that converts
// a picture from one format into another (the record then describes the source
// file, which says little about the target). Sets the record's fields the
// writer reads (depth, samples, format fields), or changes the bitmap where the
// format needs another form, so the writer keeps everything the format can hold
// and every reader opens the file; appends to `losses` what the file cannot
// hold all the same ("transparency dropped"). `ext` is the target's extension
// in lower case with its dot (".pgm").
using TCodecFitFn = void (*)(TIEBitmap& bitmap, const TIEPictureTraits& picture, const std::string& ext,
                             TIOParamsVals& params, std::vector<std::string>& losses);

// Every built-in reader is listed through these: an allocation that fails
// while reading (std::bad_alloc, also from a library) becomes the failure "too
// large (not enough memory)" instead of an exception.
template <TCodecReadFn Fn>
void IEGuardedRead(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                   TIEMask* mask) {
  IEGuardAllocation(progress, [&] { Fn(stream, bitmap, params, progress, paramsOnly, mask); });
}
template <TSequenceOpenFn Fn>
std::unique_ptr<TIEImageSequence> IEGuardedOpen(std::unique_ptr<TIEStream> stream, const std::string& fileName,
                                                TIOParamsVals& params, TProgressRec& progress) {
  std::unique_ptr<TIEImageSequence> opened;
  IEGuardAllocation(progress, [&] { opened = Fn(std::move(stream), fileName, params, progress); });
  return opened;
}

// The opener of a many-image reader whose class opens itself over a stream
// (bool Open(TIEStream&, TProgressRec&)).
template <class Sequence>
std::unique_ptr<TIEImageSequence> IEOpenSequenceOf(std::unique_ptr<TIEStream> stream, const std::string&,
                                                   TIOParamsVals&, TProgressRec& progress) {
  auto seq = std::make_unique<Sequence>();
  if (!seq->Open(*stream, progress)) return nullptr;
  return seq;
}

// A one-image read of an animation opened as `seq`: its first frame as it
// shows (the record only, with paramsOnly), the transparency also in mask.
void IEReadFirstFrame(TIEImageSequence& seq, int formatCode, TIEBitmap& bitmap, TIOParamsVals& params,
                      TProgressRec& progress, bool paramsOnly, TIEMask* mask);

struct TIEFormatDescriptor {
  int Code = 0;                   // FileFormat value (see io/image_io.h)
  const char* Title = "";         // registry title, "Windows Bitmap"
  const char* Suffixes = "";      // registry suffixes, "BMP;DIB;RLE" (no dots)
  const char* MoreSuffixes = "";  // further extensions the component loads and saves
                                  // by but the registry does not list ("WIN")
  uint16_t OptionsPage = 0;

  // Content test; null when the format cannot be told by content. Formats that
  // share one test (icons and cursors) name the same function here: the probe
  // order picks one, and a file's extension then tells them apart.
  TCodecProbeFn Probe = nullptr;
  // Detection order: lower probes run first. Formats with a strong signature
  // (GIF, PNG, BMP) are 10-30; weak tests (TGA has no magic at all) are 90+.
  int ProbeOrder = 50;

  TCodecReadFn Read = nullptr;    // null: cannot read
  TCodecWriteFn Write = nullptr;  // null: cannot write
  // Many-image reader; null: the file holds one image (the component wraps Read).
  TSequenceOpenFn OpenSequence = nullptr;
  // Many-image writer; null: a file of the format holds one image.
  TSequenceWriterOpenFn OpenSequenceWriter = nullptr;
  // Animations the creation run writes in this format, by the output name's
  // extension: "Title=EXT,EXT" entries separated by ";" ("MP4=MP4;WebM=WEBM"),
  // the first extension of an entry being the one a new name gets. Empty: none.
  const char* AnimationOutputs = "";
  // What those animations hold (the an... bits of anim_output.h: anLossy ...).
  unsigned AnimationTraits = 0;
  // Writer of those animations; null for GIF, which the run writes itself.
  TAnimationWriterOpenFn OpenAnimationWriter = nullptr;
  // Fitting a picture to what the format holds (see TCodecFitFn); null: the
  // save path's general rule (colour or bilevel, no transparency).
  TCodecFitFn Fit = nullptr;
  // The kind of file an extension (lower case, with its dot) names within the
  // format (".pgm" is a grey map): sets the record's fields that choose it, and
  // converts the bitmap in place where the writer would otherwise take another
  // kind. Saves by file name run it, so a name never promises another kind
  // than the data holds. Null: none.
  void (*ExtensionKind)(const std::string& ext, TIEBitmap& bitmap, TIOParamsVals& params) = nullptr;

  // Run once at process start-up (IEInitialize), before any read or write:
  // installs the format's default coders or hooks (TIFF's LZW coders and the
  // EXIF segment codec). Null: nothing to do.
  void (*Startup)() = nullptr;

  // Steps the I/O component runs around this format's reader and writer, for
  // what the format keeps beside its pixels. Null: nothing to do.
  // Before a load: settings the reader takes from the component (the colour a
  // reader blends transparency against is the component's background).
  void (*BeforeRead)(TIOParamsVals& params, TColor background) = nullptr;
  // After a load, also a failed one: metadata derived from what the reader
  // stored (records parsed out of raw segments). Returns true with `background`
  // set when the file names a background colour the component takes on.
  bool (*AfterRead)(TIOParamsVals& params, TColor& background) = nullptr;
  // Before a save: metadata the application changed folded back into what the
  // writer stores.
  void (*BeforeWrite)(TIOParamsVals& params) = nullptr;

  // --- traits ---
  bool ReaderHasMask = false;    // Read hands back a transparency mask
  bool WriterTakesMask = false;  // Write stores the alpha plane handed as mask
  bool SaveNeeds24 = false;      // saved from ie24bgr or ie1bw only
  // Optional 12-byte stream header in front of the data in streams ("JFIF").
  const char* StreamHeaderTag = nullptr;
  // Older 4-byte stream header (this tag and a zero byte, no length: the data
  // runs to the end of the stream) also accepted when reading; null: none.
  const char* ShortStreamHeaderTag = nullptr;
  // A load of a file opens it before anything else, so a missing file raises
  // at once (no FinishWork, AbortFlag unchanged); formats with a CountField
  // always do.
  bool LoadOpensFileFirst = false;
  // Part of the open dialog's "Video" group rather than its picture formats.
  bool IsVideo = false;
  // Field of the record that a load reports as its result (the frame count of
  // LoadGIFFile, the page count of LoadTIFFFile); null: loads return 0.
  int TIOParamsVals::*CountField = nullptr;
  // Delay each image of a many-image file gets when the format has no timing
  // of its own (icon images: 100 ms); 0 means the caller's default.
  int DefaultDelayMs = 0;
  // A drawing rendered at a size the caller picks (metafiles): a load by name
  // draws it at its natural size on the component's background.
  bool DrawnAtSize = false;
  // Reading draws with the GUI toolkit's painter: keep reads on the caller's
  // thread rather than handing them to workers.
  bool ReadOnMainThread = false;
  // Its images are the frames of an animation with their own timing (GIF,
  // video): a preview plays them.
  bool Animated = false;
  // The open dialog's preview lists its images as a strip (animation frames,
  // document pages) rather than showing the first one.
  bool ShowsAsFrames = false;
  // The file stores what the window's output choices are made of (comment lines
  // and disposal action): choosing one of its frames shows them.
  bool CarriesOutputChoices = false;
  // A reader that may decode a reduced picture (JPEG's scaled decode) keeps the
  // full size in these fields; null: the pixel size is the full size.
  int TIOParamsVals::*FullWidthField = nullptr;
  int TIOParamsVals::*FullHeightField = nullptr;

  // The file can hold many images (a many-image reader).
  bool ManyImages() const { return OpenSequence != nullptr; }
};

}  // namespace tavrelo
