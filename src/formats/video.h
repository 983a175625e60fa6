// SPDX-License-Identifier: GPL-3.0-or-later
// Video files (AVI, and the MP4, QuickTime, Matroska and WebM containers) read
// frame by frame through FFmpeg: libavformat parses the container over our own
// stream, libavcodec decodes, libswscale turns each frame into 24-bit pixels.
//
// Frame numbers are presentation order. Opening a file walks its packets once
// (no decoding) to learn how many frames it holds, where the key frames are and
// how long each frame shows. Reading frames 0, 1, 2, ... in order decodes each
// frame once and never seeks; reading frame N out of order seeks to the key
// frame at or before N and decodes forward.
//
// Pixel conversion: every frame goes to RGB24 with SWS_BICUBIC and the frame's
// own colour matrix and range (BT.601 when the stream names none), the same
// conversion the ffmpeg command line applies when it writes a frame as PNG, so
// our frames equal its output exactly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "formats/format_plugin.h"

namespace tavrelo {

// Writes an animation as H.264 in MP4, or VP9 in WebM when ext is ".webm"
// (video_writer.cpp).
std::unique_ptr<TIEAnimationWriter> OpenVideoWriter(const std::string& path, const std::string& ext, int width,
                                                    int height, const TIEAnimationChoices& choices,
                                                    TProgressRec& progress);

// Scaler flags of the frame conversion (see above).
extern const int kVideoScalerFlags;

class TIEVideoReader {
 public:
  // Opens the first video stream of the container in `stream`, read from its
  // current position (the file's start). The reader reads through the stream
  // but does not own it unless handed over with `owned` (then stream must be
  // *owned). Failure: progress.Fail(reason, detail) and null, nothing left open.
  static std::unique_ptr<TIEVideoReader> Open(TIEStream& stream, std::unique_ptr<TIEStream> owned,
                                              TProgressRec& progress);
  ~TIEVideoReader();
  TIEVideoReader(const TIEVideoReader&) = delete;
  TIEVideoReader& operator=(const TIEVideoReader&) = delete;

  // Number of frames present in the file.
  int Count() const;
  // Nominal frame period Scale / Rate seconds (rate 25, scale 1 at 25 frames
  // per second; 30000 and 1001 for NTSC video).
  int Scale() const;
  int Rate() const;
  // trunc(1000 * Scale / Rate): the nominal display time of one frame.
  int NominalDelayMs() const;
  // How long frame `index` shows, rounded to milliseconds: the nominal period
  // when the frame keeps to it (within one tick of the container's clock), else
  // the frame's own duration (variable frame rates).
  int DelayMsOf(int index) const;
  // The same unrounded, in seconds.
  double DurationOf(int index) const;
  // When frame `index` starts showing, in seconds from the first frame.
  double StartOf(int index) const;
  // Size of the stream's frames as the container declares them.
  int Width() const;
  int Height() const;
  // The container ("AVI", "MP4", "QuickTime", "Matroska", "WebM") and the
  // codec ("H.264", "MPEG-4 part 2") by their common names.
  const std::string& Container() const;
  const std::string& Codec() const;
  // From the first frame's start to the end of the last, in seconds.
  double Duration() const;
  // True when the file gives its frames no usable times: they are counted
  // from the stored packets, and Count may differ from what the decoder delivers.
  bool CountEstimated() const;

  // Fills the frame parameters (size, depth, default resolution, no palette, and
  // of the clip AVI_Frames, AVI_DelayMs, container, codec, rate, duration) as the
  // stream declares them, without decoding.
  void FillParams(TIOParamsVals& params) const;
  // Decodes frame `index` into bitmap: ie24bgr, or ie1bw for 1-bit frames.
  // Fills the parameters as FillParams does from the decoded frame. Failure:
  // progress.Fail (NoSuchImage, Truncated for a frame the file has lost the
  // end of, BadData for a frame the decoder refuses) and false; the reader stays
  // usable for other frames.
  bool Read(int index, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

  // Jumps made since opening (a seek or a restart from the first frame).
  int SeekCount() const;
  // "" when the file holds the whole stream; else what the cut lost (its last
  // frame is cut, or the container lists more frames than the file holds), with
  // firstLost the first frame the cut touches (Count() when only frames the
  // file does not hold are lost).
  std::string EndsEarly(int& firstLost) const;

  struct Impl;

 private:
  explicit TIEVideoReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> d_;
};

// Content tests (read from the stream's position; the caller puts it back).
// AVI: a RIFF file of form "AVI ". Other video: an ISO/QuickTime box
// ("ftyp", "moov", "mdat", ...) of a movie brand, or an EBML (Matroska/WebM) header.
bool IsAVIStream(TIEStream& stream);
bool IsVideoContainerStream(TIEStream& stream);

const TIEFormatDescriptor& AVIFormat();
const TIEFormatDescriptor& VideoFormat();

}  // namespace tavrelo
