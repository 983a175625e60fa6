// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/jpeg2000.h"

#include <openjpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "formats/format_plugin.h"
#include "formats/write_fit.h"
#include "image/limits.h"
#include "image/settings.h"

namespace tavrelo {

namespace {

// A JPEG 2000 code stream can describe a large picture in very few bytes (a
// flat 8000 x 8000 picture takes about 150), so the data present bounds the
// tiles, not the pixels: every tile needs at least its tile-part header (SOT
// and SOD markers). The pixel limits and the decoder's working-memory check
// below do the rest.
constexpr int64_t kMinTileBytes = 14;
// The decoder keeps every component at 32 bits per sample, and about as much again
// for the tile it works on.
constexpr int64_t kDecoderBytesPerSample = 8;
// Size of the buffer the library allocates for each stream, 65536 bytes; our stream is read and
// written in pieces of up to this size.
constexpr OPJ_SIZE_T kStreamChunk = 1 << 16;

// --- the library's stream over ours ---

struct StreamContext {
  // Not owned; the stream must outlive the library stream, whose callbacks dereference it.
  TIEStream* stream = nullptr;
  int64_t start = 0;  // where the JPEG 2000 data begins in our stream
};

// The library takes (OPJ_SIZE_T)-1 as the end of data, so a read of zero bytes or a failed read is
// reported that way and not as zero.
OPJ_SIZE_T ReadFn(void* buffer, OPJ_SIZE_T n, void* user) {
  auto* c = static_cast<StreamContext*>(user);
  const int64_t got = c->stream->Read(buffer, int64_t(n));
  return got > 0 ? OPJ_SIZE_T(got) : OPJ_SIZE_T(-1);
}

// A short write becomes -1, so the library stops encoding.
OPJ_SIZE_T WriteFn(void* buffer, OPJ_SIZE_T n, void* user) {
  auto* c = static_cast<StreamContext*>(user);
  const int64_t put = c->stream->Write(buffer, int64_t(n));
  return put == int64_t(n) ? n : OPJ_SIZE_T(-1);
}

// Moves within start..Size() only. Example: start 40, size 500, position 100, n 1000 gives target
// 500 and returns 400. Reports -1 when a nonzero skip cannot move at all, such as at the end of
// the data.
OPJ_OFF_T ReadSkipFn(OPJ_OFF_T n, void* user) {
  auto* c = static_cast<StreamContext*>(user);
  const int64_t pos = c->stream->Position();
  const int64_t target = std::clamp<int64_t>(pos + n, c->start, c->stream->Size());
  if (target == pos && n != 0) return OPJ_OFF_T(-1);
  c->stream->SetPosition(target);
  return OPJ_OFF_T(target - pos);
}

// No upper bound, because writing may move past the current end; only a move before where the JPEG
// 2000 data began is refused.
OPJ_OFF_T WriteSkipFn(OPJ_OFF_T n, void* user) {
  auto* c = static_cast<StreamContext*>(user);
  const int64_t target = c->stream->Position() + n;
  if (target < c->start) return OPJ_OFF_T(-1);
  c->stream->SetPosition(target);
  return n;
}

// Library offsets count from ctx.start, so data that begins partway into our stream seeks
// correctly; negative offsets are refused.
OPJ_BOOL SeekFn(OPJ_OFF_T offset, void* user) {
  auto* c = static_cast<StreamContext*>(user);
  if (offset < 0) return OPJ_FALSE;
  c->stream->SetPosition(c->start + offset);
  return OPJ_TRUE;
}

// These let unique_ptr release the library's objects on every early return.
struct StreamDeleter {
  void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct CodecDeleter {
  void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct ImageDeleter {
  void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};
using StreamPtr = std::unique_ptr<opj_stream_t, StreamDeleter>;
using CodecPtr = std::unique_ptr<opj_codec_t, CodecDeleter>;
using ImagePtr = std::unique_ptr<opj_image_t, ImageDeleter>;

// The user data is &ctx with no free function, so ctx must outlive the returned stream. An input
// stream is told its length: the bytes from start to the end, or 0 when start lies past the end.
StreamPtr MakeStream(StreamContext& ctx, bool input) {
  StreamPtr s(opj_stream_create(kStreamChunk, input ? OPJ_TRUE : OPJ_FALSE));
  if (!s) return s;
  opj_stream_set_user_data(s.get(), &ctx, nullptr);
  if (input) {
    opj_stream_set_read_function(s.get(), ReadFn);
    opj_stream_set_skip_function(s.get(), ReadSkipFn);
    opj_stream_set_user_data_length(s.get(), OPJ_UINT64(std::max<int64_t>(0, ctx.stream->Size() - ctx.start)));
  } else {
    opj_stream_set_write_function(s.get(), WriteFn);
    opj_stream_set_skip_function(s.get(), WriteSkipFn);
  }
  opj_stream_set_seek_function(s.get(), SeekFn);
  return s;
}

// --- the library's messages: kept for the failure reason, never printed ---

struct Messages {
  std::string error;    // the first error
  std::string warning;  // the last warning
};

// A null message becomes empty, and trailing newlines, carriage returns and spaces are dropped:
// "Stream too short\n" becomes "Stream too short".
std::string Trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Later errors are ignored once one is stored.
void ErrorFn(const char* msg, void* user) {
  auto* m = static_cast<Messages*>(user);
  if (m->error.empty()) m->error = Trimmed(msg);
}
// Each warning replaces the one before.
void WarningFn(const char* msg, void* user) { static_cast<Messages*>(user)->warning = Trimmed(msg); }
// Information messages are dropped.
void InfoFn(const char*, void*) {}

// All three handlers get &m, so m must outlive every library call on this codec.
void RouteMessages(opj_codec_t* codec, Messages& m) {
  opj_set_error_handler(codec, ErrorFn, &m);
  opj_set_warning_handler(codec, WarningFn, &m);
  opj_set_info_handler(codec, InfoFn, &m);
}

// Up to 16 threads; hardware_concurrency() may return 0, and then, as on a single core, the codec
// stays single-threaded.
void UseThreads(opj_codec_t* codec) {
  if (!opj_has_thread_support()) return;
  const unsigned n = std::min(std::thread::hardware_concurrency(), 16u);
  if (n > 1) opj_codec_set_threads(codec, int(n));
}

std::string Lower(std::string s) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The library's message decides between "the data stops early" and "the data is wrong".
TIEFailure ReasonOf(const Messages& m, TIEFailure otherwise) {
  // The error and the last warning are searched together in lower case, so either may carry the
  // phrase. Example: "Stream too short" contains "too short" and gives Truncated.
  const std::string e = Lower(m.error + " " + m.warning);
  for (const char* k :
       {"too short", "truncat", "end of", "reached its end", "not enough", "with stream length", " 0 bytes remaining"})
    if (e.find(k) != std::string::npos) return TIEFailure::Truncated;
  return otherwise;
}

// The library's first error when there is one, else the caller's text.
std::string Detail(const Messages& m, const char* fallback) {
  return m.error.empty() ? std::string(fallback) : m.error;
}

// --- colour ---

struct YCbCrTables {
  // Indexed by an 8-bit chroma sample, centred on 128. Example: i = 255 gives c = 127, crToRed
  // 178, cbToBlue 225; i = 128 gives 0 in all four. The green entries are stored negated so the
  // reader only adds.
  int crToRed[256], cbToBlue[256], crToGreen[256], cbToGreen[256];
  YCbCrTables() {
    // Single precision with halves to even, like the rest of the program's rounding.
    for (int i = 0; i < 256; ++i) {
      const float c = float(i - 128);
      crToRed[i] = int(std::nearbyint(1.402f * c));
      cbToBlue[i] = int(std::nearbyint(1.772f * c));
      crToGreen[i] = -int(std::nearbyint(0.71414f * c));
      cbToGreen[i] = -int(std::nearbyint(0.34414f * c));
    }
  }
};

// Built once on first use; the function-local static's initialisation runs only once.
const YCbCrTables& Tables() {
  static const YCbCrTables t;
  return t;
}

enum class Model { Grey, RGB, YCbCr };

// Colour model of a decoded (or only parsed) image; false for models we do not show.
bool ModelOf(const opj_image_t& img, Model& model, std::string& why) {
  const OPJ_COLOR_SPACE cs = img.color_space;
  if (cs == OPJ_CLRSPC_CMYK) {
    why = "CMYK colour space";
    return false;
  }
  if (cs == OPJ_CLRSPC_EYCC) {
    why = "e-YCC colour space";
    return false;
  }
  // Fewer than three components are shown as grey whatever the colour space says, and only the
  // first of them is used.
  if (img.numcomps < 3 || cs == OPJ_CLRSPC_GRAY) {
    model = Model::Grey;
    return true;
  }
  if (cs == OPJ_CLRSPC_SYCC) {
    model = Model::YCbCr;
    return true;
  }
  // A code stream says nothing about colour: sub-sampled chroma beside a full
  // luminance plane is YCbCr, anything else RGB.
  const opj_image_comp_t* c = img.comps;
  // Reached only with three or more components, so c[1] and c[2] exist. Example: 4:2:0 data has
  // c[1].dx = 2 and reads as YCbCr.
  if ((cs == OPJ_CLRSPC_UNSPECIFIED || cs == OPJ_CLRSPC_UNKNOWN) && c[0].dx == 1 && c[0].dy == 1 &&
      (c[1].dx > 1 || c[1].dy > 1 || c[2].dx > 1 || c[2].dy > 1)) {
    model = Model::YCbCr;
    return true;
  }
  model = Model::RGB;
  return true;
}

// One component as the bitmap sees it: for every image column and row, which of
// the component's samples covers it, and how a sample becomes 8 bits.
struct Plane {
  // Points into the library's image; valid only while that image lives.
  const OPJ_INT32* data = nullptr;
  int w = 0, h = 0;
  int prec = 8;
  // Example: signed 8-bit samples get offset 128, so -128 becomes 0 and 127 becomes 255.
  int32_t offset = 0;  // brings signed samples to 0..2^prec-1
  int32_t max = 255;
  // Bits dropped from wider samples: 12-bit 4095 >> 4 gives 255.
  int shiftRight = 0;
  // Filled once per plane so the pixel loop needs no division.
  std::vector<int> col;  // sample column for each image column
  int dy = 1;
  int64_t rowOrigin = 0;  // image y0, and the component's first sample row

  // Values are clamped to 0..max first. At 8 bits the formula returns v unchanged; at 1 bit, 0 or
  // 255; at 4 bits, 7 becomes (1785 + 7) / 15 = 119.
  uint8_t At(const OPJ_INT32* row, int x) const {
    int32_t v = row[col[size_t(x)]] + offset;
    v = std::clamp<int32_t>(v, 0, max);
    // Fewer than 8 bits spread over the whole range (4-bit 15 is 255).
    return uint8_t(shiftRight ? (v >> shiftRight) : (v * 255 + max / 2) / max);
  }
  // Image row to sample row: (imageY0 + imageRow) / dy - compY0, clamped. Example: y0 0, dy 2,
  // compY0 0, row 5 gives sample row 2.
  const OPJ_INT32* Row(int64_t imageRow, int64_t imageY0, int64_t compY0) const {
    int64_t r = (imageY0 + imageRow) / dy - compY0;
    r = std::clamp<int64_t>(r, 0, h - 1);
    return data + r * int64_t(w);
  }
};

// Refuses components with no data, zero size or step, or precision outside 1..31, which keeps 1 <<
// prec within 32 bits and w, h within int. Each column maps to (image x0 + x) / dx minus the
// component's x0, clamped to its width.
bool MakePlane(const opj_image_t& img, OPJ_UINT32 index, int width, Plane& p) {
  const opj_image_comp_t& c = img.comps[index];
  if (!c.data || c.w == 0 || c.h == 0 || c.dx == 0 || c.dy == 0 || c.prec < 1 || c.prec > 31) return false;
  if (c.w > uint32_t(INT32_MAX) || c.h > uint32_t(INT32_MAX)) return false;
  p.data = c.data;
  p.w = int(c.w);
  p.h = int(c.h);
  p.prec = int(c.prec);
  p.offset = c.sgnd ? int32_t(1u << (c.prec - 1)) : 0;
  p.max = int32_t((uint32_t(1) << c.prec) - 1);
  p.shiftRight = p.prec > 8 ? p.prec - 8 : 0;
  p.dy = int(c.dy);
  p.col.resize(size_t(width));
  for (int x = 0; x < width; ++x) {
    int64_t s = (int64_t(img.x0) + x) / c.dx - int64_t(c.x0);
    p.col[size_t(x)] = int(std::clamp<int64_t>(s, 0, p.w - 1));
  }
  return true;
}

// The component that holds opacity: the one the JP2 channel definition names,
// else the one beyond grey or RGB (code streams have no channel definition);
// -1 when none. premultiplied tells that colours are multiplied by it.
int AlphaComponent(const opj_image_t& img, int used, bool& premultiplied) {
  // Only components after the colour ones are searched: alpha 1 is plain opacity, 2 premultiplied.
  // With no channel definition, exactly one extra component is taken as opacity: 4 components
  // beside RGB give index 3, 5 give -1.
  for (OPJ_UINT32 i = OPJ_UINT32(used); i < img.numcomps; ++i)
    if (img.comps[i].alpha == 1 || img.comps[i].alpha == 2) {
      premultiplied = img.comps[i].alpha == 2;
      return int(i);
    }
  premultiplied = false;
  return int(img.numcomps) == used + 1 ? used : -1;
}

// --- reading ---

struct Decoder {
  // Members are destroyed in reverse order, so codec and stream go before the messages and ctx
  // they point to.
  StreamContext ctx;
  Messages messages;
  StreamPtr stream;
  CodecPtr codec;
  // Owned here until decoding succeeds, when image takes it over.
  opj_image_t* header = nullptr;  // filled by the library's header read
  ImagePtr image;
  ~Decoder() {
    // Skipped once image holds the same pointer, so it is freed once.
    if (header && header != image.get()) opj_image_destroy(header);
  }
};

// Size comes from the image area, bits from the first component; resolution is set to the defaults
// and the file palette cleared.
void FillParams(const opj_image_t& img, Model model, TIOParamsVals& params) {
  params.PixelWidth = int(img.x1 - img.x0);
  params.PixelHeight = int(img.y1 - img.y0);
  params.BitsPerSample = int(img.comps[0].prec);
  params.SamplesPerPixel = model == Model::Grey ? 1 : 3;
  params.SetResolutionX(DefaultResolutionX);
  params.SetResolutionY(DefaultResolutionY);
  params.SetFilePalette(nullptr, 0);
}

}  // namespace

// Compares the 12-byte JP2 signature box, then steps back by the bytes actually read, so a short
// stream also keeps its position.
bool IsJP2Stream(TIEStream& stream) {
  static const uint8_t kSig[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  uint8_t buf[12];
  const int64_t got = stream.Read(buf, 12);
  stream.SeekRelative(-std::max<int64_t>(got, 0));
  return got == 12 && std::memcmp(buf, kSig, 12) == 0;
}

// Checks the SOC marker followed by SIZ, and restores the position as above.
bool IsJ2KStream(TIEStream& stream) {
  static const uint8_t kSig[4] = {0xFF, 0x4F, 0xFF, 0x51};
  uint8_t buf[4];
  const int64_t got = stream.Read(buf, 4);
  stream.SeekRelative(-std::max<int64_t>(got, 0));
  return got == 4 && std::memcmp(buf, kSig, 4) == 0;
}

// Steps run in order: detect the container, read the header, check sizes, fill params (stop here
// for paramsOnly), check memory, decode, check the components again, then convert row by row into
// a 24-bit or 1-bit bitmap and, when asked, an 8-bit mask.
void ReadJ2KStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                   TIEMask* mask) {
  OPJ_CODEC_FORMAT kind;
  if (IsJP2Stream(stream)) {
    kind = OPJ_CODEC_JP2;
  } else if (IsJ2KStream(stream)) {
    kind = OPJ_CODEC_J2K;
  } else {
    progress.Fail(TIEFailure::UnknownFormat, "no JPEG 2000 signature");
    return;
  }

  Decoder d;
  d.ctx.stream = &stream;
  // Library seeks are relative to this position.
  d.ctx.start = stream.Position();
  d.stream = MakeStream(d.ctx, true);
  d.codec.reset(opj_create_decompress(kind));
  if (!d.stream || !d.codec) {
    progress.Fail(TIEFailure::TooLarge, "out of memory");
    return;
  }
  RouteMessages(d.codec.get(), d.messages);
  opj_dparameters_t dp;
  opj_set_default_decoder_parameters(&dp);
  if (!opj_setup_decoder(d.codec.get(), &dp)) {
    progress.Fail(TIEFailure::BadData, Detail(d.messages, "decoder set-up failed"));
    return;
  }
  // A code stream that stops early is an error, not a blurred picture.
  opj_decoder_set_strict_mode(d.codec.get(), OPJ_TRUE);
  UseThreads(d.codec.get());

  // From here d.header is set and the destructor frees it on any early return.
  if (!opj_read_header(d.stream.get(), d.codec.get(), &d.header) || !d.header) {
    progress.Fail(ReasonOf(d.messages, TIEFailure::BadHeader), Detail(d.messages, "unreadable header"));
    return;
  }
  const opj_image_t& head = *d.header;
  if (head.numcomps == 0 || !head.comps || head.x1 <= head.x0 || head.y1 <= head.y0) {
    progress.Fail(TIEFailure::BadHeader, "empty image");
    return;
  }
  Model model = Model::RGB;
  std::string why;
  if (!ModelOf(head, model, why)) {
    progress.Fail(TIEFailure::Unsupported, why);
    return;
  }
  const int64_t width = int64_t(head.x1) - head.x0, height = int64_t(head.y1) - head.y0;
  const int64_t dataBytes = std::max<int64_t>(0, stream.Size() - d.ctx.start);
  if (!IECheckImageSize(width, height, progress)) return;
  int64_t tiles = 1;
  if (opj_codestream_info_v2_t* info = opj_get_cstr_info(d.codec.get())) {
    tiles = std::max<int64_t>(int64_t(info->tw) * int64_t(info->th), 1);
    opj_destroy_cstr_info(&info);
  }
  // Example: 100 bytes of data allow (100 + 64) / 14 = 11 tiles; a header claiming 4096 tiles
  // fails as truncated. The 64 gives slack for very small files.
  if (tiles > (dataBytes + 64) / kMinTileBytes) {
    progress.Fail(TIEFailure::Truncated, std::to_string(tiles) + " tiles from " + std::to_string(dataBytes) + " bytes");
    return;
  }
  // Checked before FillParams copies it into params.
  if (head.comps[0].prec < 1 || head.comps[0].prec > 31) {
    progress.Fail(TIEFailure::Unsupported, std::to_string(head.comps[0].prec) + "-bit samples");
    return;
  }
  FillParams(head, model, params);
  if (paramsOnly) return;

  // The library holds every component of the whole picture while it decodes.
  int64_t samples = 0;
  // Each component holds ceil(width / dx) × ceil(height / dy) samples. Example: 1000 × 1000 with
  // 4:2:0 chroma gives 1,500,000 samples, so need is 12,000,000 bytes.
  for (OPJ_UINT32 i = 0; i < head.numcomps; ++i) {
    const opj_image_comp_t& c = head.comps[i];
    if (c.dx == 0 || c.dy == 0) {
      progress.Fail(TIEFailure::BadHeader, "zero sub-sampling step");
      return;
    }
    samples += ((width + c.dx - 1) / c.dx) * ((height + c.dy - 1) / c.dy);
  }
  const TIEImageLimits limits = IEImageLimits();
  const int64_t freeMem = FreePhysicalMemory();
  const int64_t need = samples * kDecoderBytesPerSample;
  // Refuses more than four times the pixel limit, or more than three quarters of free memory when
  // that is known (freeMem > 0).
  if (samples > limits.MaxPixels * 4 || (freeMem > 0 && need > freeMem / 4 * 3)) {
    progress.Fail(TIEFailure::TooLarge, std::to_string(width) + "x" + std::to_string(height) + " pixels, " +
                                            std::to_string(head.numcomps) + " components");
    return;
  }

  // On failure d.header is still owned by the Decoder and freed there.
  if (!opj_decode(d.codec.get(), d.stream.get(), d.header)) {
    progress.Fail(ReasonOf(d.messages, TIEFailure::BadData), Detail(d.messages, "decoding failed"));
    return;
  }
  d.image.reset(d.header);
  // Reads the data after the last tile; failures there are classified like decoding failures.
  if (!opj_end_decompress(d.codec.get(), d.stream.get())) {
    progress.Fail(ReasonOf(d.messages, TIEFailure::BadData), Detail(d.messages, "decoding failed"));
    return;
  }
  // A JP2 palette or channel definition may have changed the components.
  const opj_image_t& img = *d.image;
  if (img.numcomps == 0 || !ModelOf(img, model, why)) {
    progress.Fail(TIEFailure::Unsupported, why.empty() ? "no components" : why);
    return;
  }
  const int W = int(width), H = int(height);
  Plane planes[4];
  const int used = model == Model::Grey ? 1 : 3;
  bool premultiplied = false;
  // Opacity is looked for only when the caller passed a mask.
  const int alphaIndex = mask ? AlphaComponent(img, used, premultiplied) : -1;
  // planes[0..used-1] are colour and planes[3] is opacity; the gaps are skipped, as is planes[3]
  // without opacity.
  for (int i = 0; i < 4; ++i) {
    if (i >= used && (i < 3 || alphaIndex < 0)) continue;
    const int c = i < used ? i : alphaIndex;  // the opacity plane is planes[3]
    if (!MakePlane(img, OPJ_UINT32(c), W, planes[i])) {
      progress.Fail(TIEFailure::BadData, "component " + std::to_string(c) + " has no samples");
      return;
    }
  }
  // Filled again because decoding may have changed the components.
  FillParams(img, model, params);

  const bool bilevel = model == Model::Grey && img.comps[0].prec == 1;
  bitmap.AllocatePixels(1, 1, bilevel ? ie1bw : ie24bgr);
  if (!bitmap.AllocatePixels(W, H, bilevel ? ie1bw : ie24bgr)) {
    progress.Fail(TIEFailure::TooLarge, std::to_string(W) + "x" + std::to_string(H) + " pixels");
    return;
  }
  // Only allocated when opacity exists, so a caller's mask is left untouched otherwise.
  if (alphaIndex >= 0) {
    mask->AllocateBits(W, H, 8);
    mask->Fill(255);
  }
  const YCbCrTables& t = Tables();
  progress.per1 = 100.0 / H;
  for (int y = 0; y < H; ++y) {
    uint8_t* dst = bitmap.RowPointer(y);
    const OPJ_INT32* r0 = planes[0].Row(y, img.y0, img.comps[0].y0);
    if (bilevel) {
      // Bits are ORed in most significant first, so the row is cleared beforehand; any nonzero
      // level sets the bit.
      std::memset(dst, 0, size_t((W + 7) / 8));
      for (int x = 0; x < W; ++x)
        if (planes[0].At(r0, x)) dst[x >> 3] |= uint8_t(0x80 >> (x & 7));
    } else if (model == Model::Grey) {
      for (int x = 0; x < W; ++x) std::memset(dst + 3 * x, planes[0].At(r0, x), 3);
    } else {
      const OPJ_INT32* r1 = planes[1].Row(y, img.y0, img.comps[1].y0);
      const OPJ_INT32* r2 = planes[2].Row(y, img.y0, img.comps[2].y0);
      // The bitmap stores blue, green, red, so the third component goes first.
      if (model == Model::RGB) {
        for (int x = 0; x < W; ++x) {
          dst[3 * x] = planes[2].At(r2, x);
          dst[3 * x + 1] = planes[1].At(r1, x);
          dst[3 * x + 2] = planes[0].At(r0, x);
        }
      } else {
        // Example: Y 100, cb 128, cr 255 gives blue 100, green 100 - 91 = 9, red 100 + 178 clamped
        // to 255.
        for (int x = 0; x < W; ++x) {
          const int Y = planes[0].At(r0, x), cb = planes[1].At(r1, x), cr = planes[2].At(r2, x);
          dst[3 * x] = uint8_t(std::clamp(Y + t.cbToBlue[cb], 0, 255));
          dst[3 * x + 1] = uint8_t(std::clamp(Y + t.cbToGreen[cb] + t.crToGreen[cr], 0, 255));
          dst[3 * x + 2] = uint8_t(std::clamp(Y + t.crToRed[cr], 0, 255));
        }
      }
    }
    if (alphaIndex >= 0) {
      const OPJ_INT32* ra = planes[3].Row(y, img.y0, img.comps[alphaIndex].y0);
      uint8_t* m = mask->ScanLine(y);
      for (int x = 0; x < W; ++x) {
        const uint8_t a = planes[3].At(ra, x);
        m[x] = a;
        // Colours multiplied by their opacity are divided back.
        if (premultiplied && !bilevel && a != 0 && a != 255)
          for (int c = 0; c < 3; ++c) dst[3 * x + c] = uint8_t(std::min(255, (dst[3 * x + c] * 255 + a / 2) / a));
      }
    }
    progress.Report(y);
    // On abort the bitmap keeps the rows filled so far.
    if (progress.Aborted()) return;
  }
}

// --- writing ---

void WriteJ2KStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TJ2KContainer container,
                    TProgressRec& progress) {
  // Takes 24-bit or 1-bit pixels and builds a library image of 1 or 3 components at the chosen
  // precision, then encodes it with the rate, progression and resolution levels set below.
  const int w = bitmap.Width(), h = bitmap.Height();
  if (w <= 0 || h <= 0 || !bitmap.HasPixels()) {
    progress.Fail(TIEFailure::BadData, "empty bitmap");
    return;
  }
  TIEBitmap work;
  TIEBitmap* src = &bitmap;
  // Other pixel types are converted in a copy; the caller's bitmap is left as is.
  if (bitmap.PixelType() != ie24bgr && bitmap.PixelType() != ie1bw) {
    work.CopyFrom(bitmap);
    work.SetPixelType(ie24bgr);
    src = &work;
  }
  const bool bilevel = src->PixelType() == ie1bw;
  // These are written back to the caller's params.
  if (bilevel) {
    params.BitsPerSample = 1;
    params.J2K_ColorModel = 0;
  }
  // Precision is 1..16, and 8 when none is set.
  int prec = bilevel ? 1 : std::clamp(params.BitsPerSample, 1, 16);
  if (params.BitsPerSample < 1 && !bilevel) prec = 8;
  // 0 is grey, 2 YCbCr, any other value RGB.
  const int modelCode = bilevel ? 0 : params.J2K_ColorModel;
  const Model model = modelCode == 0 ? Model::Grey : modelCode == 2 ? Model::YCbCr : Model::RGB;
  const int ncomp = model == Model::Grey ? 1 : 3;

  opj_image_cmptparm_t cp[3];
  // Fields not set in the loop, such as x0 and y0, stay zero.
  std::memset(cp, 0, sizeof(cp));
  for (int i = 0; i < ncomp; ++i) {
    cp[i].dx = cp[i].dy = 1;
    cp[i].w = OPJ_UINT32(w);
    cp[i].h = OPJ_UINT32(h);
    cp[i].prec = OPJ_UINT32(prec);
    cp[i].sgnd = 0;
  }
  const OPJ_COLOR_SPACE cs = model == Model::Grey    ? OPJ_CLRSPC_GRAY
                             : model == Model::YCbCr ? OPJ_CLRSPC_SYCC
                                                     : OPJ_CLRSPC_SRGB;
  ImagePtr image(opj_image_create(OPJ_UINT32(ncomp), cp, cs));
  if (!image) {
    progress.Fail(TIEFailure::TooLarge, std::to_string(w) + "x" + std::to_string(h) + " pixels");
    return;
  }
  image->x0 = image->y0 = 0;
  image->x1 = OPJ_UINT32(w);
  image->y1 = OPJ_UINT32(h);

  // 8-bit levels spread over the component's range so that its top 8 bits give
  // the level back; narrower components keep the level's top bits.
  const int32_t maxv = int32_t((1u << prec) - 1);
  // Example at 12 bits: 255 gives 4095 and 128 gives 2055, whose top 8 bits are 128; at 4 bits,
  // 200 gives 12.
  auto scale = [&](int v) -> OPJ_INT32 { return prec >= 8 ? OPJ_INT32(v * maxv / 255) : OPJ_INT32(v >> (8 - prec)); };
  int32_t lut[256];
  for (int v = 0; v < 256; ++v) lut[v] = scale(v);

  progress.per1 = 100.0 / h;
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src->RowPointer(y);
    OPJ_INT32* c0 = image->comps[0].data + size_t(y) * size_t(w);
    if (bilevel) {
      // Bits are read most significant first, one level per pixel.
      for (int x = 0; x < w; ++x) c0[x] = (s[x >> 3] >> (7 - (x & 7))) & 1;
    } else if (model == Model::Grey) {
      for (int x = 0; x < w; ++x) c0[x] = lut[IEGrey({s[3 * x], s[3 * x + 1], s[3 * x + 2]})];
    } else {
      OPJ_INT32* c1 = image->comps[1].data + size_t(y) * size_t(w);
      OPJ_INT32* c2 = image->comps[2].data + size_t(y) * size_t(w);
      for (int x = 0; x < w; ++x) {
        const int b = s[3 * x], g = s[3 * x + 1], r = s[3 * x + 2];
        if (model == Model::RGB) {
          c0[x] = lut[r];
          c1[x] = lut[g];
          c2[x] = lut[b];
        } else {
          // Full-range YCbCr with the weights the reader's tables invert.
          const double Y = 0.299 * r + 0.587 * g + 0.114 * b;
          const double cb = 128 + (b - Y) / 1.772, cr = 128 + (r - Y) / 1.402;
          c0[x] = lut[std::clamp(int(std::lround(Y)), 0, 255)];
          c1[x] = lut[std::clamp(int(std::lround(cb)), 0, 255)];
          c2[x] = lut[std::clamp(int(std::lround(cr)), 0, 255)];
        }
      }
    }
    progress.Report(y);
  }

  opj_cparameters_t ep;
  opj_set_default_encoder_parameters(&ep);
  // One quality layer with rate-based allocation.
  ep.tcp_numlayers = 1;
  ep.cp_disto_alloc = 1;
  // The rate is the share of the uncompressed size to keep; the encoder takes
  // the inverse, a compression ratio, with 0 meaning lossless.
  const double rate = params.J2K_CompressionRate;
  // Example: a rate of 0.1 gives ratio 10; 0, negative or 1 and above give lossless; tiny rates
  // are capped at 1,000,000.
  ep.tcp_rates[0] = (rate > 0 && rate < 1) ? float(std::min(1.0 / rate, 1e6)) : 0.0f;
  // Other codes keep the library's default order.
  if (params.J2K_Progression == 0) ep.prog_order = OPJ_LRCP;
  else if (params.J2K_Progression == 1) ep.prog_order = OPJ_RLCP;
  int levels = 1;
  while (levels < 6 && (1 << levels) <= std::min(w, h)) ++levels;
  ep.numresolution = levels;
  // Component transform only for RGB; YCbCr is already converted above.
  ep.tcp_mct = (model == Model::RGB) ? 1 : 0;

  StreamContext ctx;
  ctx.stream = &stream;
  // WriteSkipFn refuses to move before this position.
  ctx.start = stream.Position();
  Messages messages;
  CodecPtr codec(opj_create_compress(container == TJ2KContainer::JP2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  StreamPtr out = MakeStream(ctx, false);
  if (!codec || !out) {
    progress.Fail(TIEFailure::WriteFailed, "out of memory");
    return;
  }
  RouteMessages(codec.get(), messages);
  if (!opj_setup_encoder(codec.get(), &ep, image.get())) {
    progress.Fail(TIEFailure::WriteFailed, Detail(messages, "encoder set-up failed"));
    return;
  }
  UseThreads(codec.get());
  // Start, encode and end must run in this order; the first failure stops the rest.
  if (!opj_start_compress(codec.get(), image.get(), out.get()) || !opj_encode(codec.get(), out.get()) ||
      !opj_end_compress(codec.get(), out.get())) {
    progress.Fail(TIEFailure::WriteFailed, Detail(messages, "encoding failed"));
    return;
  }
  progress.ReportPercent(100);
}

// 8-bit samples at least (narrower ones, from palette or 1-bit pictures, are
// read differently by every reader), colour kept as colour; no transparency.
void J2KFit(TIEBitmap& bitmap, const TIEPictureTraits& picture, const std::string&, TIOParamsVals& params,
            std::vector<std::string>& losses) {
  // 1-bit pictures become 24-bit and bits are kept within 8..16; a colour picture set to the grey
  // model is switched to model 1, RGB.
  if (bitmap.PixelType() == ie1bw) bitmap.SetPixelType(ie24bgr);
  if (params.BitsPerSample < 8) params.BitsPerSample = 8;
  if (params.BitsPerSample > 16) params.BitsPerSample = 16;
  if (!picture.Grey && params.J2K_ColorModel == 0) params.J2K_ColorModel = 1;
  IEFitNoAlpha(picture, losses);
}

// Serves both formats, since ReadJ2KStream tells the container from its signature.
void J2KCodecRead(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                  TIEMask* mask) {
  ReadJ2KStream(stream, bitmap, params, progress, paramsOnly, mask);
}

void JP2CodecWrite(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, TIEMask*) {
  WriteJ2KStream(stream, bitmap, params, TJ2KContainer::JP2, progress);
}

void J2KCodecWrite(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, TIEMask*) {
  WriteJ2KStream(stream, bitmap, params, TJ2KContainer::CodeStream, progress);
}

// Built once on first call. It shares reader, fit and options page with the code-stream descriptor
// and differs in suffixes, probe and writer.
const TIEFormatDescriptor& JP2Format() {
  static const TIEFormatDescriptor d = [] {
    TIEFormatDescriptor f;
    f.Code = ioJP2;
    f.Title = "JPEG2000";
    f.Suffixes = "JP2";
    f.MoreSuffixes = "JPX;JPF";
    f.OptionsPage = 512;
    f.Probe = &IsJP2Stream;
    f.ProbeOrder = 72;
    f.Read = &IEGuardedRead<&J2KCodecRead>;
    f.ReaderHasMask = true;
    f.Write = &JP2CodecWrite;
    f.Fit = &J2KFit;
    f.SaveNeeds24 = true;
    return f;
  }();
  return d;
}

// Built once on first call, like JP2Format, but writes a bare code stream.
const TIEFormatDescriptor& J2KFormat() {
  static const TIEFormatDescriptor d = [] {
    TIEFormatDescriptor f;
    f.Code = ioJ2K;
    f.Title = "JPEG2000 Code Stream";
    f.Suffixes = "J2K;JPC;J2C";
    f.OptionsPage = 512;
    f.Probe = &IsJ2KStream;
    f.ProbeOrder = 74;
    f.Read = &IEGuardedRead<&J2KCodecRead>;
    f.ReaderHasMask = true;
    f.Write = &J2KCodecWrite;
    f.Fit = &J2KFit;
    f.SaveNeeds24 = true;
    return f;
  }();
  return d;
}

}  // namespace tavrelo
