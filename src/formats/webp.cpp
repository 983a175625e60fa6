// SPDX-License-Identifier: GPL-3.0-or-later
// WebP over libwebp: still and animated files read as a sequence of composed
// frames (the animation decoder, with the demuxer listing every frame's timing
// at open), and animations written through the animation encoder, lossless by
// default or lossy at a quality.
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/anim_output.h"
#include "formats/format_plugin.h"
#include "image/limits.h"
#include "image/mask.h"

namespace tavrelo {

namespace {

// The largest file read whole into memory for the decoder (RIFF sizes are 32 bits).
constexpr int64_t kMaxFileBytes = int64_t(1) << 32;

// Reads the first 12 bytes and accepts the stream when "RIFF" stands at offset 0 and "WEBP" at
// offset 8; the size field between them is not checked, and a stream shorter than 12 bytes is
// refused.
bool IsWebPStream(TIEStream& stream) {
  uint8_t h[12];
  if (stream.Read(h, 12) != 12) return false;
  return std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WEBP", 4) == 0;
}

// A WebP file: the bytes, the frames' timing listed at open and the decoder
// that composes them in order.
class TWebPSequence : public TIEImageSequence {
 public:
  // Reads everything from the current position into bytes_, demuxes it in full and records the
  // canvas size, loop count and each frame's delay; it fails on a short, oversized, unparsable or
  // frameless file, before the size check.
  bool Open(TIEStream& stream, TProgressRec& progress) {
    // Only the bytes left after the position count: a 5000-byte stream read from position 1000
    // gives 4000.
    const int64_t size = stream.Size() - stream.Position();
    if (size < 12 || size > kMaxFileBytes) {
      progress.Fail(size < 12 ? TIEFailure::Truncated : TIEFailure::TooLarge, "WebP file");
      return false;
    }
    bytes_.resize(size_t(size));
    if (stream.Read(bytes_.data(), size) != size) {
      progress.Fail(TIEFailure::Truncated, "WebP file");
      return false;
    }
    const WebPData data{bytes_.data(), bytes_.size()};
    WebPDemuxState state = WEBP_DEMUX_PARSING_HEADER;
    WebPDemuxer* demux = WebPDemuxPartial(&data, &state);
    if (!demux || state != WEBP_DEMUX_DONE) {
      // A demuxer that got past the header but stopped before the end means the data ran out, so
      // that case reports truncation; anything earlier is a bad header.
      const bool cut = demux && state >= WEBP_DEMUX_PARSED_HEADER;
      if (demux) WebPDemuxDelete(demux);
      progress.Fail(cut ? TIEFailure::Truncated : TIEFailure::BadHeader, "WebP file");
      return false;
    }
    width_ = int(WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH));
    height_ = int(WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT));
    loopCount_ = int(WebPDemuxGetI(demux, WEBP_FF_LOOP_COUNT));
    animated_ = (WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG) != 0;
    WebPIterator it;
    // The demuxer numbers frames from 1. Still files store -1 as every delay; animations store
    // each frame's duration.
    if (WebPDemuxGetFrame(demux, 1, &it)) {
      do delays_.push_back(animated_ ? it.duration : -1);
      while (WebPDemuxNextFrame(&it));
      WebPDemuxReleaseIterator(&it);
    }
    WebPDemuxDelete(demux);
    if (delays_.empty()) {
      progress.Fail(TIEFailure::BadData, "no image in the file");
      return false;
    }
    return IECheckImageSize(width_, height_, progress, size, 1100);
  }

  int Count() override { return int(delays_.size()); }

  // Every frame is described as the whole canvas at the origin, because the animation decoder
  // hands out composed canvases, not the frames' own rectangles.
  bool Layout(int index, TIEFrameInfo& info) override {
    if (index < 0 || index >= Count()) return false;
    info.DelayMs = delays_[size_t(index)];
    info.Left = info.Top = 0;
    info.Width = width_;
    info.Height = height_;
    return true;
  }

  bool Read(int index, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, TIEFrameInfo* info) override {
    if (index < 0 || index >= Count()) {
      progress.Fail(TIEFailure::NoSuchImage, std::to_string(index + 1));
      return false;
    }
    // The decoder only moves forward, so asking for an earlier frame rebuilds it from frame 0.
    // With next_ at 4, reading index 1 decodes frames 0 and 1 again, while reading index 5 only
    // decodes frames 4 and 5.
    if (!decoder_ || index < next_) {
      Close();
      WebPAnimDecoderOptions o;
      WebPAnimDecoderOptionsInit(&o);
      // Four bytes per pixel, so the buffer IEBitmapFromRGBA receives is width_ * height_ * 4
      // bytes.
      o.color_mode = MODE_RGBA;
      o.use_threads = 1;
      const WebPData data{bytes_.data(), bytes_.size()};
      decoder_ = WebPAnimDecoderNew(&data, &o);
      next_ = 0;
      if (!decoder_) {
        progress.Fail(TIEFailure::BadData, "WebP file");
        return false;
      }
    }
    uint8_t* rgba = nullptr;
    int timestamp = 0;
    // Each step composes one more frame. rgba ends up pointing at the decoder's canvas for the
    // requested index, and that buffer is copied into the bitmap before any further decoding.
    while (next_ <= index) {
      if (progress.Aborted()) return false;
      if (!WebPAnimDecoderGetNext(decoder_, &rgba, &timestamp)) {
        // Dropping the decoder after a failure makes the next Read start again from frame 0.
        Close();
        progress.Fail(TIEFailure::BadData, "frame " + std::to_string(index + 1));
        return false;
      }
      ++next_;
    }
    IEBitmapFromRGBA(rgba, width_, height_, bitmap);
    params.FileFormat = ioWebP;
    params.PixelWidth = width_;
    params.PixelHeight = height_;
    params.BitsPerSample = 8;
    params.SamplesPerPixel = 3;
    if (info) Layout(index, *info);
    return true;
  }

  ~TWebPSequence() override { Close(); }
  int LoopCount() const { return loopCount_; }

 private:
  // Resetting next_ together with the decoder keeps the rule that next_ counts the frames the
  // current decoder has already given.
  void Close() {
    if (decoder_) WebPAnimDecoderDelete(decoder_);
    decoder_ = nullptr;
    next_ = 0;
  }
  // The whole file stays here for the object's life, and each decoder in Read is built over these
  // bytes.
  std::vector<uint8_t> bytes_;
  std::vector<int> delays_;
  int width_ = 0, height_ = 0, loopCount_ = 0;
  bool animated_ = false;
  WebPAnimDecoder* decoder_ = nullptr;
  // Stays 0 while there is no decoder.
  int next_ = 0;  // index of the frame the decoder gives next
};

// One image: the first frame of the file.
void WebPRead(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
              TIEMask* mask) {
  // Open reports its own failures; on success only the first frame is read.
  TWebPSequence seq;
  if (seq.Open(stream, progress)) IEReadFirstFrame(seq, ioWebP, bitmap, params, progress, paramsOnly, mask);
}

// The animation encoder over the whole file; the file is written at Finish.
class TWebPWriter : public TIEAnimationWriter {
 public:
  // A negative Quality selects lossless coding. Any other value is clamped to 1..100, so 150
  // becomes 100 and 0 becomes 1. The encoder may be null here, and OpenWebPWriter checks that
  // through Ready.
  TWebPWriter(const std::string& path, int width, int height, const TIEAnimationChoices& choices)
      : path_(path), width_(width), height_(height) {
    WebPAnimEncoderOptions o;
    WebPAnimEncoderOptionsInit(&o);
    // Showings in all, 0 for ever.
    o.anim_params.loop_count = IEShowingsOf(choices.LoopCount);
    o.anim_params.bgcolor = 0;
    encoder_ = WebPAnimEncoderNew(width, height, &o);
    WebPConfigInit(&config_);
    if (choices.Quality < 0) {
      config_.lossless = 1;
      config_.quality = 75;
    } else {
      config_.lossless = 0;
      config_.quality = float(std::clamp(choices.Quality, 1, 100));
    }
    config_.method = 4;
    config_.thread_level = 1;
  }
  ~TWebPWriter() override {
    if (encoder_) WebPAnimEncoderDelete(encoder_);
  }
  bool Ready() const { return encoder_ != nullptr; }

  // rgba holds width_ * height_ pixels with rows of width_ * 4 bytes. The frame starts at
  // timestamp_, and its delay then moves timestamp_ on.
  bool AddFrame(const uint8_t* rgba, int delayMs, TProgressRec& progress) override {
    WebPPicture pic;
    if (!WebPPictureInit(&pic)) return Failed(progress, "picture");
    pic.use_argb = 1;
    pic.width = width_;
    pic.height = height_;
    const bool ok =
        WebPPictureImportRGBA(&pic, rgba, width_ * 4) && WebPAnimEncoderAdd(encoder_, &pic, timestamp_, &config_);
    WebPPictureFree(&pic);
    if (!ok) return Failed(progress, WebPAnimEncoderGetError(encoder_));
    // A frame the encoder is given shows at least a millisecond: equal times
    // would end the frame before it.
    timestamp_ += std::max(1, delayMs);
    return true;
  }

  // The closing null frame at timestamp_ gives the last frame its duration. After that the
  // assembled file is written in one piece over the file created when the writer opened.
  bool Finish(TProgressRec& progress) override {
    WebPData data;
    WebPDataInit(&data);
    if (!WebPAnimEncoderAdd(encoder_, nullptr, timestamp_, nullptr) || !WebPAnimEncoderAssemble(encoder_, &data))
      return Failed(progress, WebPAnimEncoderGetError(encoder_));
    TIEFileStream file(path_, TFileMode::Create);
    const bool ok = file.Write(data.bytes, int64_t(data.size)) == int64_t(data.size);
    WebPDataClear(&data);
    file.Flush();
    if (!ok) progress.Fail(TIEFailure::WriteFailed, path_);
    return ok;
  }

 private:
  static bool Failed(TProgressRec& progress, const std::string& why) {
    progress.Fail(TIEFailure::WriteFailed, "WebP encoder: " + why);
    return false;
  }
  std::string path_;
  int width_, height_;
  int timestamp_ = 0;
  WebPAnimEncoder* encoder_ = nullptr;
  WebPConfig config_{};
};

// Sides outside 1..WEBP_MAX_DIMENSION are refused before any file is created.
std::unique_ptr<TIEAnimationWriter> OpenWebPWriter(const std::string& path, const std::string&, int width, int height,
                                                   const TIEAnimationChoices& choices, TProgressRec& progress) {
  if (width < 1 || height < 1 || width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION) {
    progress.Fail(TIEFailure::TooLarge, "WebP sides are at most " + std::to_string(WEBP_MAX_DIMENSION) + " pixels");
    return nullptr;
  }
  // The file exists from the start, as the other outputs do: a folder that
  // cannot take it is said at once.
  TIEFileStream(path, TFileMode::Create);
  auto w = std::make_unique<TWebPWriter>(path, width, height, choices);
  if (!w->Ready()) {
    progress.Fail(TIEFailure::WriteFailed, "WebP encoder");
    return nullptr;
  }
  return w;
}

}  // namespace

// The descriptor is built once, on first use, as a function-local static. Reading and sequence
// opening both go through the guard wrappers rather than being called directly.
const TIEFormatDescriptor& WebPFormat() {
  static const TIEFormatDescriptor d = [] {
    TIEFormatDescriptor f;
    f.Code = ioWebP;
    f.Title = "WebP";
    f.Suffixes = "WEBP";
    f.Probe = &IsWebPStream;
    f.ProbeOrder = 20;
    f.Read = &IEGuardedRead<&WebPRead>;
    f.OpenSequence = &IEGuardedOpen<&IEOpenSequenceOf<TWebPSequence>>;
    f.ReaderHasMask = true;
    f.Animated = true;
    f.ShowsAsFrames = true;
    f.AnimationOutputs = "WebP=WEBP";
    f.AnimationTraits = anLossless | anLossy | anLoop;
    f.OpenAnimationWriter = &OpenWebPWriter;
    return f;
  }();
  return d;
}

}  // namespace tavrelo
