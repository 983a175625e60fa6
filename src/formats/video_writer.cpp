// SPDX-License-Identifier: GPL-3.0-or-later
// Animations as video clips through FFmpeg: H.264 in MP4 (moved to the front
// for playing while loading) and VP9 in WebM. Frames go to yuv420p (BT.601,
// limited range, as the tags say), a side of odd length padded to even by
// repeating its last row or column, transparent areas shown over white; every
// frame keeps its own time as a timestamp in milliseconds.
#include "formats/video.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace tavrelo {

namespace {

std::string AVErrorText(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

class TVideoWriter : public TIEAnimationWriter {
 public:
  TVideoWriter(std::string path, bool webm, int width, int height, const TIEAnimationChoices& choices)
      : path_(std::move(path)), webm_(webm), width_(width), height_(height), choices_(choices) {}

  ~TVideoWriter() override { Close(); }

  bool AddFrame(const uint8_t* rgba, int delayMs, TProgressRec& progress) override {
    if (!codec_ && !Start(delayMs, progress)) return false;
    // The picture over white, on a canvas of even sides.
    const int W = codec_->width, H = codec_->height;
    for (int y = 0; y < H; ++y) {
      const uint8_t* in = rgba + size_t(std::min(y, height_ - 1)) * width_ * 4;
      uint8_t* out = rgb_.data() + size_t(y) * W * 3;
      for (int x = 0; x < W; ++x, out += 3) {
        const uint8_t* p = in + size_t(std::min(x, width_ - 1)) * 4;
        const int a = p[3];
        for (int c = 0; c < 3; ++c) out[c] = uint8_t((p[c] * a + 255 * (255 - a) + 127) / 255);
      }
    }
    if (av_frame_make_writable(frame_) < 0) return Fail(progress, "frame");
    const uint8_t* src[1] = {rgb_.data()};
    const int stride[1] = {W * 3};
    sws_scale(scaler_, src, stride, 0, H, frame_->data, frame_->linesize);
    frame_->pts = next_;
    // Equal times would end the frame before: a frame shows a millisecond at least.
    const int ms = std::max(1, delayMs);
    durations_[next_] = ms;
    next_ += ms;
    return Send(frame_, progress);
  }

  bool Finish(TProgressRec& progress) override {
    if (!codec_) return Fail(progress, "no frame");
    if (!Send(nullptr, progress)) return false;
    const int err = av_write_trailer(format_);
    if (err < 0) return Fail(progress, AVErrorText(err));
    if (format_->pb && avio_closep(&format_->pb) < 0) return Fail(progress, "closing the file");
    return true;
  }

 private:
  bool Fail(TProgressRec& progress, const std::string& why) {
    progress.Fail(TIEFailure::WriteFailed, std::string(webm_ ? "WebM" : "MP4") + ": " + why);
    return false;
  }

  bool Start(int firstDelayMs, TProgressRec& progress) {
    // Failures come back as our own reasons; the libraries' notes would only
    // clutter a terminal.
    av_log_set_level(AV_LOG_QUIET);
    const char* encoderName = webm_ ? "libvpx-vp9" : "libx264";
    const AVCodec* encoder = avcodec_find_encoder_by_name(encoderName);
    if (!encoder) {
      progress.Fail(TIEFailure::NoCodec, std::string("this FFmpeg has no ") + encoderName + " encoder");
      return false;
    }
    int err = avformat_alloc_output_context2(&format_, nullptr, webm_ ? "webm" : "mp4", path_.c_str());
    if (err < 0 || !format_) return Fail(progress, AVErrorText(err));
    stream_ = avformat_new_stream(format_, nullptr);
    codec_ = avcodec_alloc_context3(encoder);
    if (!stream_ || !codec_) return Fail(progress, "out of memory");
    codec_->width = (width_ + 1) & ~1;
    codec_->height = (height_ + 1) & ~1;
    codec_->pix_fmt = AV_PIX_FMT_YUV420P;
    codec_->time_base = AVRational{1, 1000};
    // A nominal rate for the encoder's rate control; the timestamps rule.
    codec_->framerate = av_d2q(1000.0 / std::max(1, firstDelayMs), 1000);
    codec_->colorspace = AVCOL_SPC_SMPTE170M;
    codec_->color_range = AVCOL_RANGE_MPEG;
    codec_->color_primaries = AVCOL_PRI_SMPTE170M;
    codec_->color_trc = AVCOL_TRC_SMPTE170M;
    codec_->thread_count = 0;
    if (format_->oformat->flags & AVFMT_GLOBALHEADER) codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Quality 1..100 over the encoder's constant-quality scale; the usual
    // setting without one (23 for H.264, 31 for VP9).
    const int q = choices_.Quality;
    if (webm_) {
      const int crf = q < 0 ? 31 : int(std::lround((100 - std::clamp(q, 1, 100)) * 63 / 99.0));
      codec_->bit_rate = 0;
      av_opt_set_int(codec_->priv_data, "crf", crf, 0);
      av_opt_set(codec_->priv_data, "deadline", "good", 0);
      av_opt_set_int(codec_->priv_data, "cpu-used", 2, 0);
      av_opt_set_int(codec_->priv_data, "row-mt", 1, 0);
    } else {
      const int crf = q < 0 ? 23 : int(std::lround((100 - std::clamp(q, 1, 100)) * 51 / 99.0));
      av_opt_set_int(codec_->priv_data, "crf", crf, 0);
      av_opt_set(codec_->priv_data, "preset", "medium", 0);
    }
    err = avcodec_open2(codec_, encoder, nullptr);
    if (err < 0) return Fail(progress, std::string(encoderName) + ": " + AVErrorText(err));
    err = avcodec_parameters_from_context(stream_->codecpar, codec_);
    if (err < 0) return Fail(progress, AVErrorText(err));
    stream_->time_base = codec_->time_base;
    if (!choices_.CommentLines.empty()) {
      std::string text;
      for (const std::string& line : choices_.CommentLines) text += (text.empty() ? "" : "\n") + line;
      av_dict_set(&format_->metadata, "comment", text.c_str(), 0);
    }
    err = avio_open(&format_->pb, path_.c_str(), AVIO_FLAG_WRITE);
    if (err < 0) return Fail(progress, path_ + ": " + AVErrorText(err));
    AVDictionary* options = nullptr;
    if (!webm_) av_dict_set(&options, "movflags", "+faststart", 0);
    err = avformat_write_header(format_, &options);
    av_dict_free(&options);
    if (err < 0) return Fail(progress, AVErrorText(err));
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!frame_ || !packet_) return Fail(progress, "out of memory");
    frame_->format = codec_->pix_fmt;
    frame_->width = codec_->width;
    frame_->height = codec_->height;
    if (av_frame_get_buffer(frame_, 0) < 0) return Fail(progress, "out of memory");
    scaler_ = sws_getContext(codec_->width, codec_->height, AV_PIX_FMT_RGB24, codec_->width, codec_->height,
                             AV_PIX_FMT_YUV420P, SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    if (!scaler_) return Fail(progress, "pixel conversion");
    // BT.601, limited range, as tagged above.
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(scaler_, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
    rgb_.resize(size_t(codec_->width) * codec_->height * 3);
    return true;
  }

  // Sends a frame (null: the end) and writes every packet the encoder gives.
  bool Send(AVFrame* frame, TProgressRec& progress) {
    int err = avcodec_send_frame(codec_, frame);
    if (err < 0) return Fail(progress, AVErrorText(err));
    while (true) {
      err = avcodec_receive_packet(codec_, packet_);
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return true;
      if (err < 0) return Fail(progress, AVErrorText(err));
      // Each packet lasts as long as its frame shows.
      const auto d = durations_.find(packet_->pts);
      if (d != durations_.end()) {
        packet_->duration = d->second;
        durations_.erase(d);
      }
      av_packet_rescale_ts(packet_, codec_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      err = av_interleaved_write_frame(format_, packet_);
      if (err < 0) return Fail(progress, AVErrorText(err));
    }
  }

  void Close() {
    if (scaler_) sws_freeContext(scaler_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    if (format_) {
      if (format_->pb) avio_closep(&format_->pb);
      avformat_free_context(format_);
    }
    scaler_ = nullptr;
    format_ = nullptr;
  }

  std::string path_;
  bool webm_;
  int width_, height_;
  TIEAnimationChoices choices_;
  AVFormatContext* format_ = nullptr;
  AVStream* stream_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* scaler_ = nullptr;
  std::vector<uint8_t> rgb_;
  std::map<int64_t, int> durations_;  // of frames sent whose packets are still to come
  int64_t next_ = 0;                  // the next frame's time, in milliseconds
};

}  // namespace

std::unique_ptr<TIEAnimationWriter> OpenVideoWriter(const std::string& path, const std::string& ext, int width,
                                                    int height, const TIEAnimationChoices& choices,
                                                    TProgressRec& progress) {
  // Both encoders take sides up to 16384 here.
  if (width < 1 || height < 1 || width > 16384 || height > 16384) {
    progress.Fail(TIEFailure::TooLarge, "video sides are at most 16384 pixels");
    return nullptr;
  }
  // The file exists from the start, as the other outputs do: a folder that
  // cannot take it is said at once.
  TIEFileStream(path, TFileMode::Create);
  return std::make_unique<TVideoWriter>(path, ext == ".webm", width, height, choices);
}

}  // namespace tavrelo
