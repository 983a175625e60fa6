// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/video.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "image/limits.h"
#include "image/settings.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace tavrelo {

const int kVideoScalerFlags = SWS_BICUBIC;

namespace {

constexpr int kAVIFormatCode = ioAVI;
constexpr int kVideoFormatCode = ioVideo;
// Containers we open. Anything else a probe might take the data for (playlists,
// image sequences, raw streams that name other files) is refused.
constexpr const char* kDemuxers = "avi,mov,matroska";
// More frames than this in one file is refused rather than indexed.
constexpr int kMaxFrames = 1 << 20;
constexpr int kIOBufferSize = 64 * 1024;

std::string AVErrorText(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// --- the container reads our stream through these ---

struct StreamIO {
  TIEStream* stream = nullptr;
  int64_t base = 0;  // where the file starts in the stream
};

int ReadPacketCB(void* opaque, uint8_t* buf, int size) {
  auto* io = static_cast<StreamIO*>(opaque);
  try {
    const int64_t n = io->stream->Read(buf, size);
    return n > 0 ? int(n) : AVERROR_EOF;
  } catch (...) {
    return AVERROR(EIO);
  }
}

int64_t SeekCB(void* opaque, int64_t offset, int whence) {
  auto* io = static_cast<StreamIO*>(opaque);
  try {
    const int64_t size = io->stream->Size() - io->base;
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return size;
    int64_t pos;
    switch (whence) {
      case SEEK_SET: pos = offset; break;
      case SEEK_CUR: pos = io->stream->Position() - io->base + offset; break;
      case SEEK_END: pos = size + offset; break;
      default: return AVERROR(EINVAL);
    }
    if (pos < 0 || pos > size) return AVERROR(EINVAL);
    io->stream->SetPosition(io->base + pos);
    return pos;
  } catch (...) {
    return AVERROR(EIO);
  }
}

// A container may ask to open further files (references, playlists): never.
int RefuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct IOCloser {
  void operator()(AVIOContext* c) const {
    if (c) av_freep(&c->buffer);
    avio_context_free(&c);
  }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScalerCloser {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using IOPtr = std::unique_ptr<AVIOContext, IOCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using FramePtr = std::unique_ptr<AVFrame, FrameCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketCloser>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerCloser>;

// Decoding time of a packet, else its presentation time.
int64_t PacketTime(const AVPacket& p) {
  if (p.dts != AV_NOPTS_VALUE) return p.dts;
  return p.pts != AV_NOPTS_VALUE ? p.pts : INT64_MIN;
}

bool ValidRational(AVRational r) { return r.num > 0 && r.den > 0; }

// The container as users know it. The demuxer serves families of formats: the
// brand of an ISO box file tells QuickTime from MP4, the EBML document type
// (read from `head`, the file's first bytes) WebM from Matroska.
std::string ContainerName(const AVFormatContext& f, const std::vector<uint8_t>& head) {
  const std::string demuxer = f.iformat && f.iformat->name ? f.iformat->name : "";
  if (demuxer == "avi") return "AVI";
  if (demuxer.rfind("mov", 0) == 0) {
    const AVDictionaryEntry* brand = av_dict_get(f.metadata, "major_brand", nullptr, 0);
    return brand && std::string(brand->value).rfind("qt", 0) == 0 ? "QuickTime" : "MP4";
  }
  if (demuxer.rfind("matroska", 0) == 0) {
    for (size_t i = 0; i + 3 < head.size(); ++i) {
      if (head[i] != 0x42 || head[i + 1] != 0x82 || !(head[i + 2] & 0x80)) continue;  // DocType, 1-byte size
      const size_t n = head[i + 2] & 0x7F;
      if (i + 3 + n > head.size()) break;
      const std::string type(reinterpret_cast<const char*>(head.data() + i + 3), n);
      return type.rfind("webm", 0) == 0 ? "WebM" : "Matroska";
    }
    return "Matroska";
  }
  return demuxer;
}

// The codec's common name: the first of the names its long description lists
// ("H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10" gives "H.264").
std::string CodecName(AVCodecID id) {
  const AVCodecDescriptor* d = avcodec_descriptor_get(id);
  std::string name = d && d->long_name ? d->long_name : avcodec_get_name(id);
  if (const size_t cut = name.find(" / "); cut != std::string::npos) name.resize(cut);
  return name;
}

// Bits per pixel the frame is delivered in, as the platform bitmap would carry
// it: 1 for two-colour frames, 8 for paletted and grey ones, 15 for 5-5-5
// colour, 24 for everything else.
int DeliveredBits(int pixelFormat, int codedBits) {
  switch (pixelFormat) {
    case AV_PIX_FMT_MONOWHITE:
    case AV_PIX_FMT_MONOBLACK: return 1;
    case AV_PIX_FMT_PAL8: return (codedBits == 1 || codedBits == 4) ? codedBits : 8;
    case AV_PIX_FMT_GRAY8: return 8;
    case AV_PIX_FMT_RGB555LE:
    case AV_PIX_FMT_RGB555BE:
    case AV_PIX_FMT_BGR555LE:
    case AV_PIX_FMT_BGR555BE: return 15;
    default: return 24;
  }
}

void DepthOf(int bits, int& bitsPerSample, int& samplesPerPixel) {
  switch (bits) {
    case 1:
      bitsPerSample = 1;
      samplesPerPixel = 1;
      break;
    case 4:
      bitsPerSample = 4;
      samplesPerPixel = 1;
      break;
    case 8:
      bitsPerSample = 8;
      samplesPerPixel = 1;
      break;
    case 15:
      bitsPerSample = 5;
      samplesPerPixel = 3;
      break;
    default:
      bitsPerSample = 8;
      samplesPerPixel = 3;
      break;
  }
}

}  // namespace

// One frame of the index, in presentation order.
struct IndexEntry {
  int64_t ts = 0;        // presentation time in stream ticks
  int64_t duration = 0;  // the packet's own duration, 0 when unknown
  bool key = false;
  bool damaged = false;  // the container delivered the packet incomplete
  int order = 0;         // position in decoding order
};

struct TIEVideoReader::Impl {
  std::unique_ptr<TIEStream> owned;
  StreamIO io;
  IOPtr avio;
  FormatPtr fmt;
  CodecPtr codec;
  ScalerPtr scaler;
  PacketPtr packet{av_packet_alloc()};
  FramePtr frame{av_frame_alloc()};    // scratch for receiving
  FramePtr current{av_frame_alloc()};  // the last frame decoded, index `currentIndex`
  int streamIndex = -1;
  std::string container, codecName;
  double duration = 0;  // seconds, from the first frame's start to the last one's end
  AVRational timeBase{1, 1};
  int scale = 1, rate = 25;
  int codedBits = 0;

  std::vector<IndexEntry> index;
  int declaredFrames = 0;  // the frame count the container states (0: none)
  // Frames are placed by their timestamps; a stream whose timestamps are missing
  // or repeat is placed by counting from its first frame instead (and every
  // jump back decodes from the start).
  bool countFrames = false;

  // Palettes the container sent beside packets (paletted AVI), by the time of
  // the packet that carried them: a decoder started after a jump gets the one
  // in force there.
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> palettes;
  bool needPalette = false;
  int64_t firstTime = 0;  // earliest packet time of the stream: where a restart seeks to
  int seeks = 0;
  int currentIndex = -1;  // index of `current`, -1 when none
  int lastIndex = -1;     // index of the last frame the decoder gave, -1 unknown
  bool atStart = false;   // the decoder stands before the first frame
  bool demuxEnd = false;  // the container is read to its end, the decoder drained
  bool decoderDone = false;
  std::vector<uint8_t> rgb;  // one converted frame

  bool OpenDemuxer(const TProgressRec& progress);
  bool OpenDecoder(const TProgressRec& progress);
  bool BuildIndex(const TProgressRec& progress);
  bool Rewind();
  bool SeekTo(int target);
  // Next decoded frame into `frame` with its index (-1 when it cannot be
  // placed); false at the end of the stream.
  bool DecodeNext(int& frameIndex);
  int PlaceFrame(const AVFrame& f) const;
  void GivePalette(AVPacket& pkt) const;
  int KeyBefore(int i) const;
  bool Convert(const AVFrame& f, TIEBitmap& bitmap, TIOParamsVals& params, const TProgressRec& progress);
  void FillParams(TIOParamsVals& params, int width, int height, int pixelFormat) const;
};

bool TIEVideoReader::Impl::OpenDemuxer(const TProgressRec& progress) {
  fmt.reset();
  avio.reset();
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIOBufferSize));
  if (!buffer) {
    progress.Fail(TIEFailure::TooLarge, "out of memory");
    return false;
  }
  io.stream->SetPosition(io.base);
  AVIOContext* c = avio_alloc_context(buffer, kIOBufferSize, 0, &io, &ReadPacketCB, nullptr, &SeekCB);
  if (!c) {
    av_free(buffer);
    progress.Fail(TIEFailure::TooLarge, "out of memory");
    return false;
  }
  avio.reset(c);
  AVFormatContext* f = avformat_alloc_context();
  if (!f) {
    progress.Fail(TIEFailure::TooLarge, "out of memory");
    return false;
  }
  f->pb = avio.get();
  f->flags |= AVFMT_FLAG_CUSTOM_IO;
  f->format_whitelist = av_strdup(kDemuxers);
  f->io_open = &RefuseOpen;
  std::vector<uint8_t> head(64);
  head.resize(size_t(std::max<int64_t>(0, io.stream->Read(head.data(), int64_t(head.size())))));
  io.stream->SetPosition(io.base);
  // avformat_open_input frees the context when it fails.
  const int err = avformat_open_input(&f, "", nullptr, nullptr);
  if (err < 0) {
    progress.Fail(err == AVERROR_INVALIDDATA ? TIEFailure::UnknownFormat : TIEFailure::BadHeader,
                  "container: " + AVErrorText(err));
    return false;
  }
  fmt.reset(f);
  container = ContainerName(*f, head);
  // The size the container declares is checked before the decoders are tried on
  // it: they drop a size they refuse, which would leave no reason but "0x0".
  for (unsigned i = 0; i < f->nb_streams; ++i) {
    const AVCodecParameters* par = f->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && !(f->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
        par->width > 0 && par->height > 0 && !IECheckImageSize(par->width, par->height, progress))
      return false;
  }
  const int info = avformat_find_stream_info(f, nullptr);
  if (info < 0) {
    progress.Fail(TIEFailure::BadHeader, "stream information: " + AVErrorText(info));
    return false;
  }
  // The first video stream (cover pictures of a movie file do not count).
  streamIndex = -1;
  for (unsigned i = 0; i < f->nb_streams; ++i) {
    const AVStream* st = f->streams[i];
    if (streamIndex < 0 && st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
      streamIndex = int(i);
  }
  if (streamIndex < 0) {
    progress.Fail(TIEFailure::Unsupported, "no video stream");
    return false;
  }
  for (unsigned i = 0; i < f->nb_streams; ++i)
    if (int(i) != streamIndex) f->streams[i]->discard = AVDISCARD_ALL;
  return true;
}

bool TIEVideoReader::Impl::OpenDecoder(const TProgressRec& progress) {
  const AVStream* st = fmt->streams[streamIndex];
  const AVCodecParameters* par = st->codecpar;
  if (!IECheckImageSize(par->width, par->height, progress)) return false;
  const AVCodec* dec = avcodec_find_decoder(par->codec_id);
  if (!dec) {
    progress.Fail(TIEFailure::NoCodec, std::string("no decoder for ") + avcodec_get_name(par->codec_id));
    return false;
  }
  codec.reset(avcodec_alloc_context3(dec));
  if (!codec || avcodec_parameters_to_context(codec.get(), par) < 0) {
    progress.Fail(TIEFailure::TooLarge, "out of memory");
    return false;
  }
  codec->pkt_timebase = st->time_base;
  codecName = CodecName(par->codec_id);
  // The image limits hold for the stream's declared size (above) and for every
  // decoded frame (Convert). The decoder counts the padded buffers it allocates,
  // larger than the frame: its own bound only keeps a stream that grows its
  // frames in proportion to the limits.
  const TIEImageLimits limits = IEImageLimits();
  codec->max_pixels = std::clamp<int64_t>(limits.MaxPixels, 1, INT64_MAX / 4) * 2 + (int64_t(1) << 20);
  codec->thread_count = 0;  // as many as the machine has
  const int err = avcodec_open2(codec.get(), dec, nullptr);
  if (err < 0) {
    progress.Fail(TIEFailure::Unsupported, std::string(dec->name) + ": " + AVErrorText(err));
    return false;
  }
  timeBase = st->time_base;
  codedBits = par->bits_per_coded_sample;
  // Nominal rate: the stream's average, or its base rate when the two agree
  // (that one keeps the exact fraction, 30000/1001 rather than an estimate).
  AVRational r = st->avg_frame_rate;
  if (ValidRational(st->r_frame_rate) &&
      (!ValidRational(r) || std::fabs(av_q2d(st->r_frame_rate) / av_q2d(r) - 1) < 0.001))
    r = st->r_frame_rate;
  if (!ValidRational(r) && ValidRational(timeBase)) r = av_inv_q(timeBase);
  if (!ValidRational(r)) r = AVRational{25, 1};
  av_reduce(&rate, &scale, r.num, r.den, INT32_MAX);
  if (rate <= 0 || scale <= 0) {
    rate = 25;
    scale = 1;
  }
  return true;
}

// Walks every packet of the stream once, without decoding.
bool TIEVideoReader::Impl::BuildIndex(const TProgressRec& progress) {
  index.clear();
  bool missing = false;
  std::vector<IndexEntry> byDts;
  AVPacket* pkt = packet.get();
  while (true) {
    const int err = av_read_frame(fmt.get(), pkt);
    if (err < 0) break;
    if (pkt->stream_index == streamIndex && pkt->size > 0 && !(pkt->flags & AV_PKT_FLAG_DISCARD)) {
      if (int(index.size()) >= kMaxFrames) {
        av_packet_unref(pkt);
        progress.Fail(TIEFailure::TooLarge, "more than " + std::to_string(kMaxFrames) + " frames");
        return false;
      }
      IndexEntry e;
      // Without presentation times (AVI with reordered frames) frames are counted.
      e.ts = pkt->pts;
      size_t paletteSize = 0;
      if (const uint8_t* pal = av_packet_get_side_data(pkt, AV_PKT_DATA_PALETTE, &paletteSize))
        if (paletteSize == AVPALETTE_SIZE)
          palettes.emplace_back(PacketTime(*pkt), std::vector<uint8_t>(pal, pal + paletteSize));
      if (e.ts == AV_NOPTS_VALUE) missing = true;
      e.duration = std::max<int64_t>(pkt->duration, 0);
      const int64_t t = PacketTime(*pkt);
      if (t != INT64_MIN) firstTime = index.empty() ? t : std::min(firstTime, t);
      e.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
      e.damaged = (pkt->flags & AV_PKT_FLAG_CORRUPT) != 0;
      e.order = int(index.size());
      index.push_back(e);
    }
    av_packet_unref(pkt);
    if (progress.Aborted()) return false;
  }
  if (index.empty()) {
    progress.Fail(TIEFailure::Truncated, "no frames");
    return false;
  }
  declaredFrames = int(std::clamp<int64_t>(fmt->streams[streamIndex]->nb_frames, 0, INT32_MAX));
  if (!missing) {
    std::stable_sort(index.begin(), index.end(), [](const IndexEntry& a, const IndexEntry& b) { return a.ts < b.ts; });
    for (size_t i = 1; i < index.size() && !countFrames; ++i)
      if (index[i].ts == index[i - 1].ts) countFrames = true;
  } else {
    countFrames = true;
  }
  if (countFrames) {
    // Presentation order is decoding order here; only the start is a safe place to begin.
    for (size_t i = 0; i < index.size(); ++i) {
      index[i].ts = int64_t(i);
      index[i].key = i == 0;
    }
  }
  index[0].key = true;  // decoding always may start at the first frame
  const bool rewound = Rewind();
  seeks = 0;
  return rewound;
}

bool TIEVideoReader::Impl::Rewind() {
  ++seeks;
  needPalette = !palettes.empty();
  avcodec_flush_buffers(codec.get());
  atStart = false;
  lastIndex = -1;
  demuxEnd = false;
  decoderDone = false;
  if (av_seek_frame(fmt.get(), streamIndex, firstTime, AVSEEK_FLAG_BACKWARD) >= 0) {
    atStart = true;
    return true;
  }
  // A container that cannot seek: open it again.
  TIEFailureInfo why;
  std::atomic<bool> aborted = false;
  TProgressRec quiet;
  quiet.Aborting = &aborted;
  quiet.Failure = &why;
  atStart = OpenDemuxer(quiet);
  return atStart;
}

int TIEVideoReader::Impl::KeyBefore(int i) const {
  while (i > 0 && !index[size_t(i)].key) --i;
  return std::max(i, 0);
}

bool TIEVideoReader::Impl::SeekTo(int target) {
  if (countFrames || target <= 0) return Rewind();
  ++seeks;
  needPalette = !palettes.empty();
  avcodec_flush_buffers(codec.get());
  atStart = false;
  lastIndex = -1;
  demuxEnd = false;
  decoderDone = false;
  if (av_seek_frame(fmt.get(), streamIndex, index[size_t(target)].ts, AVSEEK_FLAG_BACKWARD) < 0) return Rewind();
  return true;
}

int TIEVideoReader::Impl::PlaceFrame(const AVFrame& f) const {
  if (countFrames) return lastIndex + 1;
  int64_t ts = f.pts != AV_NOPTS_VALUE ? f.pts : f.best_effort_timestamp;
  if (ts != AV_NOPTS_VALUE) {
    auto it = std::lower_bound(index.begin(), index.end(), ts, [](const IndexEntry& e, int64_t t) { return e.ts < t; });
    if (it != index.end() && it->ts == ts) return int(it - index.begin());
  }
  // A frame without a timestamp we know follows the one before it.
  return lastIndex >= 0 ? lastIndex + 1 : -1;
}

void TIEVideoReader::Impl::GivePalette(AVPacket& pkt) const {
  size_t size = 0;
  if (av_packet_get_side_data(&pkt, AV_PKT_DATA_PALETTE, &size)) return;
  const int64_t t = PacketTime(pkt);
  const std::vector<uint8_t>* in = &palettes.front().second;
  for (const auto& [when, pal] : palettes)
    if (when <= t) in = &pal;
  if (uint8_t* side = av_packet_new_side_data(&pkt, AV_PKT_DATA_PALETTE, in->size()))
    std::memcpy(side, in->data(), in->size());
}

bool TIEVideoReader::Impl::DecodeNext(int& frameIndex) {
  AVCodecContext* c = codec.get();
  int failures = 0;
  while (!decoderDone) {
    const int got = avcodec_receive_frame(c, frame.get());
    if (got == 0) {
      atStart = false;
      frameIndex = PlaceFrame(*frame);
      if (frameIndex >= 0) lastIndex = frameIndex;
      return true;
    }
    if (got == AVERROR_EOF) {
      decoderDone = true;
      break;
    }
    if (got != AVERROR(EAGAIN)) {
      // A frame the decoder could not finish; the ones after it may be fine.
      if (++failures > 64) break;
      continue;
    }
    if (demuxEnd) {
      // Drained, yet the decoder wants more: nothing else will come.
      decoderDone = true;
      break;
    }
    AVPacket* pkt = packet.get();
    const int err = av_read_frame(fmt.get(), pkt);
    if (err < 0) {
      demuxEnd = true;
      avcodec_send_packet(c, nullptr);  // drain the frames the decoder holds
      continue;
    }
    if (pkt->stream_index == streamIndex && pkt->size > 0) {
      if (needPalette) {
        needPalette = false;
        GivePalette(*pkt);
      }
      const int sent = avcodec_send_packet(c, pkt);
      (void)sent;  // a packet the decoder refuses loses its frame; placing tells
    }
    av_packet_unref(pkt);
  }
  return false;
}

void TIEVideoReader::Impl::FillParams(TIOParamsVals& params, int width, int height, int pixelFormat) const {
  int bps = 8, spp = 3;
  DepthOf(DeliveredBits(pixelFormat, codedBits), bps, spp);
  params.BitsPerSample = bps;
  params.SamplesPerPixel = spp;
  params.SetResolutionX(DefaultResolutionX);
  params.SetResolutionY(DefaultResolutionY);
  params.PixelWidth = width;
  params.PixelHeight = height;
  params.SetFilePalette(nullptr, 0);
  params.AVI_Frames = int(index.size());
  params.AVI_DelayMs = int(1000.0 * scale / rate);
  params.AVI_Container = container;
  params.AVI_Codec = codecName;
  params.AVI_FrameRate = double(rate) / scale;
  params.AVI_Duration = duration;
  params.AVI_FramesEstimated = countFrames;
}

bool TIEVideoReader::Impl::Convert(const AVFrame& f, TIEBitmap& bitmap, TIOParamsVals& params,
                                   const TProgressRec& progress) {
  const int w = f.width, h = f.height;
  if (!IECheckImageSize(w, h, progress)) return false;
  const auto srcFormat = static_cast<AVPixelFormat>(f.format);
  if (srcFormat == AV_PIX_FMT_NONE || !sws_isSupportedInput(srcFormat)) {
    progress.Fail(TIEFailure::Unsupported, std::string("pixel format ") +
                                               (av_get_pix_fmt_name(srcFormat) ? av_get_pix_fmt_name(srcFormat) : "?"));
    return false;
  }
  SwsContext* s = sws_getCachedContext(scaler.release(), w, h, srcFormat, w, h, AV_PIX_FMT_RGB24, kVideoScalerFlags,
                                       nullptr, nullptr, nullptr);
  scaler.reset(s);
  if (!s) {
    progress.Fail(TIEFailure::Unsupported, "no conversion from this pixel format");
    return false;
  }
  // The colour matrix and ranges of the frame, as the command line's scale
  // filter sets them.
  {
    int *invTable = nullptr, *table = nullptr;
    int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(s, &invTable, &srcRange, &table, &dstRange, &brightness, &contrast, &saturation) >=
        0) {
      int space = f.colorspace;
      if (space < 1 || space > 10 || space == 8) space = AVCOL_SPC_BT470BG;
      const int* coefficients = sws_getCoefficients(space);
      if (f.color_range != AVCOL_RANGE_UNSPECIFIED) srcRange = f.color_range == AVCOL_RANGE_JPEG;
      sws_setColorspaceDetails(s, coefficients, srcRange, coefficients, dstRange, brightness, contrast, saturation);
    }
  }
  // The scaler's vector code writes whole blocks of pixels: every row gets room
  // for the width rounded up to 64 pixels, and the buffer some more behind the last.
  const int stride = ((w + 63) & ~63) * 3;
  rgb.resize(size_t(stride) * size_t(h) + 256);
  uint8_t* dst[4] = {rgb.data(), nullptr, nullptr, nullptr};
  int dstStride[4] = {stride, 0, 0, 0};
  if (sws_scale(s, f.data, f.linesize, 0, h, dst, dstStride) != h) {
    progress.Fail(TIEFailure::BadData, "pixel conversion failed");
    return false;
  }
  const int bits = DeliveredBits(srcFormat, codedBits);
  if (!bitmap.AllocatePixels(w, h, bits == 1 ? ie1bw : ie24bgr)) {
    progress.Fail(TIEFailure::TooLarge, std::to_string(w) + "x" + std::to_string(h) + " pixels");
    return false;
  }
  for (int y = 0; y < h; ++y) {
    const uint8_t* src = rgb.data() + size_t(stride) * size_t(y);
    uint8_t* row = bitmap.RowPointer(y);
    if (bits == 1) {
      std::memset(row, 0, size_t(bitmap.RowBytes()));
      for (int x = 0; x < w; ++x) {
        const int grey = (src[x * 3] * 30 + src[x * 3 + 1] * 59 + src[x * 3 + 2] * 11) / 100;
        if (grey > 127) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
      }
    } else {
      for (int x = 0; x < w; ++x) {
        row[x * 3] = src[x * 3 + 2];
        row[x * 3 + 1] = src[x * 3 + 1];
        row[x * 3 + 2] = src[x * 3];
      }
    }
  }
  FillParams(params, w, h, srcFormat);
  return true;
}

// ---------------------------------------------------------------------------

TIEVideoReader::TIEVideoReader(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}
TIEVideoReader::~TIEVideoReader() {
  if (!d_) return;
  // The container and decoder go before the stream they read.
  d_->scaler.reset();
  d_->codec.reset();
  d_->fmt.reset();
  d_->avio.reset();
}

std::unique_ptr<TIEVideoReader> TIEVideoReader::Open(TIEStream& stream, std::unique_ptr<TIEStream> owned,
                                                     TProgressRec& progress) {
  auto d = std::make_unique<Impl>();
  d->owned = std::move(owned);
  d->io.stream = &stream;
  if (!d->packet || !d->frame || !d->current) {
    progress.Fail(TIEFailure::TooLarge, "out of memory");
    return nullptr;
  }
  try {
    d->io.base = stream.Position();
  } catch (const std::exception& e) {
    progress.Fail(TIEFailure::CannotOpen, e.what());
    return nullptr;
  }
  av_log_set_level(AV_LOG_QUIET);
  if (!d->OpenDemuxer(progress) || !d->OpenDecoder(progress) || !d->BuildIndex(progress)) {
    if (!progress.Aborted()) progress.Fail(TIEFailure::BadData);
    // The reader's members close everything in the right order.
    TIEVideoReader gone(std::move(d));
    return nullptr;
  }
  std::unique_ptr<TIEVideoReader> reader(new TIEVideoReader(std::move(d)));
  const int last = reader->Count() - 1;
  reader->d_->duration = reader->StartOf(last) + reader->DurationOf(last);
  return reader;
}

int TIEVideoReader::SeekCount() const { return d_->seeks; }

std::string TIEVideoReader::EndsEarly(int& firstLost) const {
  const int n = Count();
  firstLost = n;
  // The packet read last is the one a cut reaches.
  for (int i = 0; i < n; ++i) {
    const IndexEntry& e = d_->index[size_t(i)];
    if (e.order == n - 1 && e.damaged) {
      firstLost = i;
      return "the file ends inside frame " + std::to_string(i + 1);
    }
  }
  if (d_->declaredFrames > n)
    return "the container lists " + std::to_string(d_->declaredFrames) + " frames, the file holds " + std::to_string(n);
  return {};
}
int TIEVideoReader::Count() const { return int(d_->index.size()); }
int TIEVideoReader::Scale() const { return d_->scale; }
int TIEVideoReader::Rate() const { return d_->rate; }
int TIEVideoReader::NominalDelayMs() const { return int(1000.0 * d_->scale / d_->rate); }
int TIEVideoReader::Width() const { return d_->codec->width; }
const std::string& TIEVideoReader::Container() const { return d_->container; }
const std::string& TIEVideoReader::Codec() const { return d_->codecName; }
double TIEVideoReader::Duration() const { return d_->duration; }
bool TIEVideoReader::CountEstimated() const { return d_->countFrames; }
int TIEVideoReader::Height() const { return d_->codec->height; }

double TIEVideoReader::DurationOf(int i) const {
  const double nominal = double(d_->scale) / d_->rate;
  const auto& idx = d_->index;
  if (d_->countFrames || i < 0 || i >= int(idx.size()) || !ValidRational(d_->timeBase)) return nominal;
  const double tick = av_q2d(d_->timeBase);
  int64_t ticks = 0;
  if (i + 1 < int(idx.size())) ticks = idx[size_t(i) + 1].ts - idx[size_t(i)].ts;
  else ticks = idx[size_t(i)].duration;
  if (ticks <= 0) return nominal;
  const double seconds = double(ticks) * tick;
  // A container clock coarser than the frame period rounds each frame's time
  // (Matroska counts milliseconds): within one tick, the frame keeps the rate.
  if (std::fabs(seconds - nominal) <= tick * 1.0001) return nominal;
  return seconds;
}

int TIEVideoReader::DelayMsOf(int i) const { return int(std::lround(1000 * DurationOf(i))); }

double TIEVideoReader::StartOf(int i) const {
  const auto& idx = d_->index;
  if (i <= 0 || i >= int(idx.size())) return 0;
  if (d_->countFrames || !ValidRational(d_->timeBase)) return i * double(d_->scale) / d_->rate;
  return double(idx[size_t(i)].ts - idx[0].ts) * av_q2d(d_->timeBase);
}

void TIEVideoReader::FillParams(TIOParamsVals& params) const {
  d_->FillParams(params, d_->codec->width, d_->codec->height, d_->codec->pix_fmt);
}

bool TIEVideoReader::Read(int index, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
  Impl& d = *d_;
  const int n = Count();
  if (index < 0 || index >= n) {
    progress.Fail(TIEFailure::NoSuchImage, "frame " + std::to_string(index) + " of " + std::to_string(n));
    return false;
  }
  if (d.currentIndex == index && !d.index[size_t(index)].damaged)
    return d.Convert(*d.current, bitmap, params, progress);
  // Forward from where the decoder stands when no key frame nearer to `index`
  // lies between (reading in order never seeks); else from the key frame before it.
  const bool forward =
      (d.lastIndex >= 0 || d.atStart) && index > d.lastIndex && !d.decoderDone && d.KeyBefore(index) <= d.lastIndex + 1;
  int retries = 0;
  int from = index;
  if (!forward) {
    from = d.KeyBefore(index);
    if (!d.SeekTo(from)) {
      progress.Fail(TIEFailure::BadData, "cannot seek to frame " + std::to_string(index));
      return false;
    }
  }
  bool justSought = !forward;
  while (true) {
    int got = -1;
    if (!d.DecodeNext(got)) {
      d.currentIndex = -1;
      progress.Fail(TIEFailure::Truncated,
                    "frame " + std::to_string(index + 1) + " of " + std::to_string(n) + " is missing");
      return false;
    }
    if (got < 0) continue;  // cannot be placed: before the first frame we know
    if (got > index && justSought && !d.countFrames && retries < 3 && from > 0) {
      // The container put us after the frame: start from an earlier key frame.
      ++retries;
      from = d.KeyBefore(from - 1);
      if (!d.SeekTo(from)) break;
      continue;
    }
    justSought = false;
    if (got < index) continue;
    av_frame_unref(d.current.get());
    av_frame_move_ref(d.current.get(), d.frame.get());
    d.currentIndex = got;
    if (got > index) break;
    const IndexEntry& e = d.index[size_t(index)];
    if (e.damaged) {
      // The decoder may have filled in what is missing; the file still lost it.
      const bool atEnd = e.order == n - 1;
      progress.Fail(atEnd ? TIEFailure::Truncated : TIEFailure::BadData, "frame " + std::to_string(index + 1) + " of " +
                                                                             std::to_string(n) +
                                                                             (atEnd ? " is cut short" : " is damaged"));
      return false;
    }
    return d.Convert(*d.current, bitmap, params, progress);
  }
  progress.Fail(TIEFailure::BadData,
                "frame " + std::to_string(index + 1) + " of " + std::to_string(n) + " cannot be decoded");
  return false;
}

// ---------------------------------------------------------------------------
// Content tests

bool IsAVIStream(TIEStream& stream) {
  uint8_t h[12];
  return stream.Read(h, 12) == 12 && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "AVI ", 4) == 0;
}

bool IsVideoContainerStream(TIEStream& stream) {
  uint8_t h[16];
  const int64_t got = stream.Read(h, 16);
  if (got >= 4 && h[0] == 0x1A && h[1] == 0x45 && h[2] == 0xDF && h[3] == 0xA3) return true;  // EBML
  if (got < 12) return false;
  const std::string box(reinterpret_cast<const char*>(h + 4), 4);
  if (box == "ftyp") {
    // Still-picture brands of the same box format are no movies.
    const std::string brand(reinterpret_cast<const char*>(h + 8), 4);
    for (const char* still : {"heic", "heix", "heim", "heis", "mif1", "msf1", "avif", "jpx ", "jp2 ", "crx "})
      if (brand == still) return false;
    return true;
  }
  return box == "moov" || box == "mdat" || box == "wide" || box == "free" || box == "skip" || box == "pnot";
}

// ---------------------------------------------------------------------------
// Plug-in

namespace {

// Reads frame 0 (a picture load of a video file shows its first frame).
void VideoRead(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
               TIEMask*) {
  auto reader = TIEVideoReader::Open(stream, nullptr, progress);
  if (!reader) return;
  if (paramsOnly) {
    reader->FillParams(params);
    return;
  }
  reader->Read(0, bitmap, params, progress);
}

class TIEVideoSequence : public TIEImageSequence {
 public:
  explicit TIEVideoSequence(std::unique_ptr<TIEVideoReader> reader, int code)
      : reader_(std::move(reader)), code_(code) {}
  int Count() override { return reader_->Count(); }
  bool Read(int index, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, TIEFrameInfo* info) override {
    bitmap.DropAlphaPlane();
    bool ok = false;
    IEGuardAllocation(progress, [&] { ok = reader_->Read(index, bitmap, params, progress); });
    if (!ok) return false;
    params.FileFormat = code_;
    if (info) Layout(index, *info);
    return true;
  }
  bool Layout(int index, TIEFrameInfo& info) override {
    if (index < 0 || index >= Count()) return false;
    info.Width = reader_->Width();
    info.Height = reader_->Height();
    info.DelayMs = reader_->DelayMsOf(index);
    info.StartSeconds = reader_->StartOf(index);
    info.DurationSeconds = reader_->DurationOf(index);
    return true;
  }
  TIEEarlyEnd EarlyEnd() override {
    TIEEarlyEnd end;
    end.Why.Detail = reader_->EndsEarly(end.FirstLost);
    if (!end.Why.Detail.empty()) end.Why.Reason = TIEFailure::Truncated;
    return end;
  }
  // Packets are counted at open; a frame the decoder cannot make still falls short.
  bool CountIsExact() override { return false; }

 private:
  std::unique_ptr<TIEVideoReader> reader_;
  int code_;
};

template <int Code>
std::unique_ptr<TIEImageSequence> OpenVideoSequence(std::unique_ptr<TIEStream> stream, const std::string&,
                                                    TIOParamsVals&, TProgressRec& progress) {
  TIEStream& s = *stream;
  auto reader = TIEVideoReader::Open(s, std::move(stream), progress);
  if (!reader) return nullptr;
  return std::make_unique<TIEVideoSequence>(std::move(reader), Code);
}

TIEFormatDescriptor VideoDescriptor() {
  TIEFormatDescriptor f;
  f.Read = &IEGuardedRead<&VideoRead>;
  f.IsVideo = true;
  f.Animated = true;
  f.ShowsAsFrames = true;
  f.LoadOpensFileFirst = true;
  f.CountField = &TIOParamsVals::AVI_Frames;
  return f;
}

}  // namespace

const TIEFormatDescriptor& AVIFormat() {
  static const TIEFormatDescriptor d = [] {
    TIEFormatDescriptor f = VideoDescriptor();
    f.Code = kAVIFormatCode;
    f.Title = "Video for Windows";
    f.Suffixes = "AVI";
    f.Probe = &IsAVIStream;
    f.ProbeOrder = 60;
    f.OpenSequence = &IEGuardedOpen<&OpenVideoSequence<kAVIFormatCode>>;
    return f;
  }();
  return d;
}

const TIEFormatDescriptor& VideoFormat() {
  static const TIEFormatDescriptor d = [] {
    TIEFormatDescriptor f = VideoDescriptor();
    f.Code = kVideoFormatCode;
    f.Title = "Video";
    f.Suffixes = "MP4;M4V;MOV;MKV;WEBM";
    f.Probe = &IsVideoContainerStream;
    // Before JPEG's search for a start-of-image marker in the first 100 bytes:
    // a Motion JPEG movie has one right after its first boxes.
    f.ProbeOrder = 65;
    f.OpenSequence = &IEGuardedOpen<&OpenVideoSequence<kVideoFormatCode>>;
    f.AnimationOutputs = "MP4=MP4;WebM=WEBM";
    f.AnimationTraits = anLossy | anComments;
    f.OpenAnimationWriter = &OpenVideoWriter;
    return f;
  }();
  return d;
}

}  // namespace tavrelo
