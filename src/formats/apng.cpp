// SPDX-License-Identifier: GPL-3.0-or-later
// Animated PNG: the frames of a PNG file that carries an animation control
// chunk (acTL) read as a sequence composed as a browser shows them, and
// animations written with frame differences (fcTL/fdAT over zlib), the first
// frame being the file's default image for readers that do not animate.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/anim_output.h"
#include "formats/format_plugin.h"
#include "image/byte_order.h"
#include "image/limits.h"
#include "image/mask.h"

namespace tavrelo {

namespace {

// The eight bytes that begin every PNG file; the reader compares against them and the writer emits
// them.
constexpr uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// Values of the disposal and blending bytes in a frame control chunk.
enum : uint8_t { kDisposeNone = 0, kDisposeBackground = 1, kDisposePrevious = 2 };
enum : uint8_t { kBlendSource = 0, kBlendOver = 1 };

// Reads a four-letter type as a big-endian number, the same way the chunk walkers read the type
// field, so the two compare directly.
uint32_t ChunkType(const char* t) { return GetBE32(reinterpret_cast<const uint8_t*>(t)); }

// One frame control chunk.
struct TFrameControl {
  uint32_t Width = 0, Height = 0, Left = 0, Top = 0;
  uint16_t DelayNum = 0, DelayDen = 0;
  uint8_t Dispose = 0, Blend = 0;
  // A denominator of 0 counts as 100: 7/0 gives 70 ms and 1/3 gives 333 ms.
  int DelayMs() const {
    const double den = DelayDen == 0 ? 100 : DelayDen;
    return int(std::lround(DelayNum * 1000.0 / den));
  }
};

// ---------------------------------------------------------------------------
// Reading

struct TChunkRef {
  // Offset and Length cover the chunk's data only, after its 8-byte header and before its 4-byte
  // CRC.
  uint32_t Type;
  size_t Offset, Length;  // of the data, in the file's bytes
};

// The file's chunks up to IEND or the end of the data; false when the
// signature is missing. `cut` tells a file that ends inside a chunk.
bool WalkChunks(const std::vector<uint8_t>& b, std::vector<TChunkRef>& chunks, bool& cut) {
  cut = false;
  if (b.size() < 8 || std::memcmp(b.data(), kSignature, 8) != 0) return false;
  size_t at = 8;
  while (at + 8 <= b.size()) {
    const size_t len = GetBE32(&b[at]);
    const uint32_t type = GetBE32(&b[at + 4]);
    // Written as a subtraction, which cannot overflow since at + 8 lies within the data; a 13-byte
    // chunk at offset 8 needs 33 bytes in all. A length above 2^31 - 1 counts as a cut.
    if (len > 0x7fffffffu || b.size() - at - 8 < len + 4) {
      cut = true;
      return true;
    }
    chunks.push_back({type, at + 8, len});
    // Steps over the header, the data and the CRC.
    at += 12 + len;
    if (type == ChunkType("IEND")) return true;
  }
  // The data ended without an IEND.
  cut = true;
  return true;
}

// Reads at most 64 chunk headers after the signature. Meeting IDAT first, or 64 chunks without
// acTL, means the file is not taken as animated.
bool ProbeAPNG(TIEStream& stream) {
  uint8_t sig[8];
  if (stream.Read(sig, 8) != 8 || std::memcmp(sig, kSignature, 8) != 0) return false;
  // The animation control chunk comes before the image data.
  for (int i = 0; i < 64; ++i) {
    uint8_t h[8];
    if (stream.Read(h, 8) != 8) return false;
    const uint32_t len = GetBE32(h), type = GetBE32(h + 4);
    if (type == ChunkType("acTL")) return true;
    if (type == ChunkType("IDAT") || len > 0x7fffffffu) return false;
    // Skips the data and its 4-byte CRC.
    stream.SeekRelative(int64_t(len) + 4);
  }
  return false;
}

struct TAPNGFrame {
  TFrameControl Control;
  std::vector<TChunkRef> Data;  // IDAT or fdAT chunks (fdAT data past their sequence number)
};

// libpng over one frame's data made into a PNG of its own in memory.
struct TMemoryReader {
  const std::vector<uint8_t>* bytes;
  size_t at = 0;
};

void ReadMemory(png_structp png, png_bytep data, size_t n) {
  auto* r = static_cast<TMemoryReader*>(png_get_io_ptr(png));
  // Running past the end raises png_error, which PNGError turns into a longjmp back to DecodePNG.
  if (r->bytes->size() - r->at < n) png_error(png, "Unexpected end of PNG data");
  std::memcpy(data, r->bytes->data() + r->at, n);
  r->at += n;
}

// Errors jump back to the setjmp in DecodePNG; warnings are dropped.
void PNGError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PNGWarning(png_structp, png_const_charp) {}

// Decodes a PNG in memory into w x h RGBA rows; false when it is damaged.
bool DecodePNG(const std::vector<uint8_t>& bytes, uint32_t w, uint32_t h, std::vector<uint8_t>& rgba) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, &PNGError, &PNGWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  TMemoryReader reader{&bytes};
  std::vector<png_bytep> rows(h);
  rgba.assign(size_t(w) * h * 4, 0);
  // The row pointers point into rgba, so png_read_image fills it in place.
  for (uint32_t y = 0; y < h; ++y) rows[y] = rgba.data() + size_t(y) * w * 4;
  bool ok = false;
  if (info && setjmp(png_jmpbuf(png)) == 0) {
    png_set_read_fn(png, &reader, &ReadMemory);
    png_read_info(png, info);
    // Palette, grey and tRNS are expanded, 16-bit samples cut to 8, grey made RGB and an opaque
    // alpha added where none exists, so every pixel becomes 4 bytes of RGBA.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // The transformed size must equal the frame control's size at 4 bytes a pixel, or the rows
    // would not fit the buffer.
    if (png_get_image_width(png, info) == w && png_get_image_height(png, info) == h &&
        png_get_rowbytes(png, info) == size_t(w) * 4) {
      png_read_image(png, rows.data());
      ok = true;
    }
  }
  // Runs both on success and after a longjmp.
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  return ok;
}

// Writes the length, the type, the data, then a CRC over type and data (not the length), as PNG
// requires.
void AppendChunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t n) {
  AppendBE32(out, uint32_t(n));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (n) out.insert(out.end(), data, data + n);
  AppendBE32(out, uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

class TAPNGSequence : public TIEImageSequence {
 public:
  // Reads the whole rest of the stream into bytes_, up to 4 GiB, because Compose later rebuilds
  // frames from offsets into it.
  bool Open(TIEStream& stream, TProgressRec& progress) {
    const int64_t size = stream.Size() - stream.Position();
    if (size < 8 || size > (int64_t(1) << 32)) {
      progress.Fail(size < 8 ? TIEFailure::Truncated : TIEFailure::TooLarge, "PNG file");
      return false;
    }
    bytes_.resize(size_t(size));
    if (stream.Read(bytes_.data(), size) != size) return Fail(progress, TIEFailure::Truncated, "PNG file");
    std::vector<TChunkRef> chunks;
    bool cut = false;
    // The first chunk must be a 13-byte IHDR. Compose reuses its fields other than the size for
    // every frame's PNG.
    if (!WalkChunks(bytes_, chunks, cut) || chunks.empty() || chunks[0].Type != ChunkType("IHDR") ||
        chunks[0].Length != 13)
      return Fail(progress, TIEFailure::BadHeader, "no PNG header");
    const uint8_t* ihdr = &bytes_[chunks[0].Offset];
    width_ = GetBE32(ihdr);
    height_ = GetBE32(ihdr + 4);
    header_.assign(ihdr, ihdr + 13);
    if (width_ == 0 || height_ == 0) return Fail(progress, TIEFailure::BadHeader, "no size");
    if (!IECheckImageSize(width_, height_, progress)) return false;
    uint32_t declared = 0;
    bool seenData = false;
    TAPNGFrame* open = nullptr;
    for (const TChunkRef& c : chunks) {
      const uint8_t* p = &bytes_[c.Offset];
      // acTL gives the declared frame count and the play count; a later acTL replaces an earlier
      // one.
      if (c.Type == ChunkType("acTL") && c.Length == 8) {
        declared = GetBE32(p);
        plays_ = int(GetBE32(p + 4));
      } else if ((c.Type == ChunkType("PLTE") || c.Type == ChunkType("tRNS")) && !seenData) {
        shared_.push_back(c);
      } else if (c.Type == ChunkType("fcTL")) {
        if (c.Length != 26) return Fail(progress, TIEFailure::BadData, "frame control of the wrong size");
        // The first 4 bytes of fcTL are its sequence number, which is not read.
        TFrameControl f;
        f.Width = GetBE32(p + 4);
        f.Height = GetBE32(p + 8);
        f.Left = GetBE32(p + 12);
        f.Top = GetBE32(p + 16);
        f.DelayNum = GetBE16(p + 20);
        f.DelayDen = GetBE16(p + 22);
        f.Dispose = p[24];
        f.Blend = p[25];
        const size_t n = frames_.size() + 1;
        // Written with subtractions so offset plus size cannot overflow. A 10-wide frame at left
        // 95 on a 100-wide canvas fails, since 10 > 5.
        if (f.Width == 0 || f.Height == 0 || f.Left > width_ || f.Top > height_ || f.Width > width_ - f.Left ||
            f.Height > height_ - f.Top)
          return Fail(progress, TIEFailure::BadData, "frame " + std::to_string(n) + " lies outside the canvas");
        if (f.Dispose > kDisposePrevious || f.Blend > kBlendOver)
          return Fail(progress, TIEFailure::BadData, "frame " + std::to_string(n) + ": unknown disposal or blending");
        // The default image is the first frame only when its control comes first.
        if (frames_.empty() && seenData) defaultIsFrame_ = false;
        frames_.push_back({f, {}});
        open = &frames_.back();
      } else if (c.Type == ChunkType("IDAT")) {
        seenData = true;
        // IDAT data belongs to a frame only when the first fcTL came before it. Otherwise the IDAT
        // is a default image that is not shown as a frame.
        if (open && frames_.size() == 1 && defaultIsFrame_) open->Data.push_back(c);
      } else if (c.Type == ChunkType("fdAT") && c.Length > 4) {
        // fdAT is ignored for the first frame when IDAT holds it. Otherwise the 4-byte sequence
        // number is cut off the data.
        if (open && !(frames_.size() == 1 && defaultIsFrame_))
          open->Data.push_back({c.Type, c.Offset + 4, c.Length - 4});
      }
    }
    if (declared == 0) return Fail(progress, TIEFailure::BadData, "no animation control");
    // The frames before the cut (or before a frame without data) are listed; a
    // file cut inside a chunk may have cut the last of them too, whose read
    // then fails on its own.
    size_t whole = 0;
    while (whole < frames_.size() && whole < declared && !frames_[whole].Data.empty()) ++whole;
    // With 5 declared and a cut file where 3 frames have data, whole is 3 and FirstLost is 2,
    // since the third may itself be cut. With no cut but only 3 frames having data, FirstLost is
    // 3.
    if (cut || whole < declared) {
      early_.Why.Reason = TIEFailure::Truncated;
      early_.Why.Detail = std::to_string(whole) + " of " + std::to_string(declared) + " frames";
      early_.FirstLost = int(cut && whole > 0 ? whole - 1 : whole);
    }
    frames_.resize(whole);
    if (frames_.empty()) return Fail(progress, TIEFailure::Truncated, "no whole frame");
    return true;
  }

  int Count() override { return int(frames_.size()); }
  TIEEarlyEnd EarlyEnd() override { return early_; }

  // Delay and placement come from the frame control, and the canvas is the IHDR size.
  bool Layout(int index, TIEFrameInfo& info) override {
    if (index < 0 || index >= Count()) return false;
    const TFrameControl& f = frames_[size_t(index)].Control;
    info.DelayMs = f.DelayMs();
    info.Left = int(f.Left);
    info.Top = int(f.Top);
    info.Width = int(f.Width);
    info.Height = int(f.Height);
    info.CanvasWidth = int(width_);
    info.CanvasHeight = int(height_);
    return true;
  }

  bool Read(int index, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, TIEFrameInfo* info) override {
    if (index < 0 || index >= Count()) {
      progress.Fail(TIEFailure::NoSuchImage, std::to_string(index + 1));
      return false;
    }
    // Frames are composed in order on one canvas. Reading backwards, or after a failed compose
    // cleared the canvas, restarts from frame 0. Reading index 2 then index 4 composes only 3 and
    // 4.
    if (index < next_ || canvas_.empty()) {
      canvas_.assign(size_t(width_) * height_ * 4, 0);
      next_ = 0;
    }
    while (next_ <= index) {
      if (progress.Aborted()) return false;
      if (!Compose(next_, progress)) {
        canvas_.clear();
        return false;
      }
      ++next_;
    }
    // shown_ holds the frame as displayed, before its disposal changed canvas_.
    IEBitmapFromRGBA(shown_.data(), int(width_), int(height_), bitmap);
    params.FileFormat = ioAPNG;
    params.PixelWidth = int(width_);
    params.PixelHeight = int(height_);
    params.BitsPerSample = 8;
    params.SamplesPerPixel = 3;
    if (info) Layout(index, *info);
    return true;
  }

 private:
  static bool Fail(TProgressRec& progress, TIEFailure why, const std::string& detail) {
    progress.Fail(why, detail);
    return false;
  }

  // Shows frame i over the canvas (shown_), then disposes of it on the canvas.
  bool Compose(int i, TProgressRec& progress) {
    const TAPNGFrame& frame = frames_[size_t(i)];
    const TFrameControl& f = frame.Control;
    // Rebuilds the frame as a PNG of its own so libpng can decode it: an IHDR with the frame's
    // size, the shared PLTE and tRNS, the frame's data as IDAT, then IEND.
    std::vector<uint8_t> png(kSignature, kSignature + 8);
    std::vector<uint8_t> ihdr = header_;
    PutBE32(ihdr.data(), f.Width);
    PutBE32(ihdr.data() + 4, f.Height);
    AppendChunk(png, "IHDR", ihdr.data(), ihdr.size());
    for (const TChunkRef& c : shared_)
      AppendChunk(png, c.Type == ChunkType("PLTE") ? "PLTE" : "tRNS", &bytes_[c.Offset], c.Length);
    for (const TChunkRef& c : frame.Data) AppendChunk(png, "IDAT", &bytes_[c.Offset], c.Length);
    AppendChunk(png, "IEND", nullptr, 0);
    std::vector<uint8_t> pixels;
    if (!DecodePNG(png, f.Width, f.Height, pixels))
      return Fail(progress, TIEFailure::BadData, "frame " + std::to_string(i + 1));
    std::vector<uint8_t> before;
    const size_t rowBytes = size_t(f.Width) * 4;
    auto at = [&](uint32_t y) { return canvas_.data() + ((size_t(f.Top) + y) * width_ + f.Left) * 4; };
    // Disposal to the previous state needs the covered canvas rows saved before the frame is
    // drawn.
    if (f.Dispose == kDisposePrevious && i > 0)
      for (uint32_t y = 0; y < f.Height; ++y) before.insert(before.end(), at(y), at(y) + rowBytes);
    for (uint32_t y = 0; y < f.Height; ++y) {
      uint8_t* out = at(y);
      const uint8_t* in = pixels.data() + y * rowBytes;
      // Source blending replaces the region, alpha included.
      if (f.Blend == kBlendSource) {
        std::memcpy(out, in, rowBytes);
        continue;
      }
      for (uint32_t x = 0; x < f.Width; ++x, in += 4, out += 4) {
        const int a = in[3];
        if (a == 255) std::memcpy(out, in, 4);
        else if (a > 0) {
          // Source over destination, straight alpha.
          const int da = out[3] * (255 - a) / 255;
          // For a = 128 over an opaque pixel, da = 255 * 127 / 255 = 127 and oa = 255. Each colour
          // becomes (in * 128 + out * 127 + 127) / 255, where oa / 2 rounds.
          const int oa = a + da;
          for (int c = 0; c < 3; ++c) out[c] = uint8_t((in[c] * a + out[c] * da + oa / 2) / oa);
          out[3] = uint8_t(oa);
        }
      }
    }
    // Copied before disposal: the next frame builds on canvas_, while the caller sees shown_.
    shown_ = canvas_;
    // Disposal to the previous state on the first frame clears the region, since there is nothing
    // earlier to restore.
    if (f.Dispose == kDisposeBackground || (f.Dispose == kDisposePrevious && i == 0)) {
      for (uint32_t y = 0; y < f.Height; ++y) std::memset(at(y), 0, rowBytes);
    } else if (f.Dispose == kDisposePrevious) {
      for (uint32_t y = 0; y < f.Height; ++y) std::memcpy(at(y), before.data() + y * rowBytes, rowBytes);
    }
    return true;
  }

  // bytes_ is the whole file and header_ the 13 IHDR bytes. canvas_ is the state after the last
  // composed frame's disposal, and next_ is the index of the next frame to compose.
  std::vector<uint8_t> bytes_, header_;
  std::vector<TChunkRef> shared_;
  std::vector<TAPNGFrame> frames_;
  uint32_t width_ = 0, height_ = 0;
  int plays_ = 0;
  bool defaultIsFrame_ = true;
  TIEEarlyEnd early_;
  std::vector<uint8_t> canvas_, shown_;
  int next_ = 0;
};

// One image: the first frame of the file.
void APNGRead(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
              TIEMask* mask) {
  // Opens the sequence over the whole stream and reads only frame 0.
  TAPNGSequence seq;
  if (seq.Open(stream, progress)) IEReadFirstFrame(seq, ioAPNG, bitmap, params, progress, paramsOnly, mask);
}

// ---------------------------------------------------------------------------
// Writing

// Filters the rows of a w x h RGBA rectangle (each row by the filter whose
// bytes sum smallest as signed values) and deflates them.
std::vector<uint8_t> CompressRect(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h) {
  // Each output row is a filter byte followed by the filtered row. The left neighbour is 4 bytes
  // back, since every pixel is RGBA.
  const size_t rowBytes = size_t(w) * 4;
  std::vector<uint8_t> filtered;
  filtered.reserve((rowBytes + 1) * h);
  std::vector<uint8_t> zero(rowBytes, 0), best(rowBytes), trial(rowBytes);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* cur = rgba.data() + y * rowBytes;
    const uint8_t* up = y > 0 ? cur - rowBytes : zero.data();
    uint64_t bestSum = UINT64_MAX;
    uint8_t bestType = 0;
    for (uint8_t type = 0; type < 5; ++type) {
      uint64_t sum = 0;
      for (size_t i = 0; i < rowBytes; ++i) {
        const int a = i >= 4 ? cur[i - 4] : 0, b = up[i], c = i >= 4 ? up[i - 4] : 0;
        int pred = 0;
        switch (type) {
          case 1: pred = a; break;
          case 2: pred = b; break;
          case 3: pred = (a + b) / 2; break;
          case 4: {
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            break;
          }
          default: break;
        }
        const uint8_t v = uint8_t(cur[i] - pred);
        trial[i] = v;
        // Each byte is scored as its signed distance from 0: 250 scores 6 and 3 scores 3.
        sum += v < 128 ? v : 256 - v;
      }
      // Swapping keeps the winning row without a copy. trial then reuses the old buffer, which the
      // next filter type overwrites in full.
      if (sum < bestSum) bestSum = sum, bestType = type, best.swap(trial);
    }
    filtered.push_back(bestType);
    filtered.insert(filtered.end(), best.begin(), best.end());
  }
  uLongf size = compressBound(uLong(filtered.size()));
  std::vector<uint8_t> out(size);
  // Returns empty on failure, which AddFrame reports.
  if (compress2(out.data(), &size, filtered.data(), uLong(filtered.size()), 9) != Z_OK) return {};
  out.resize(size);
  return out;
}

class TAPNGWriter : public TIEAnimationWriter {
 public:
  TAPNGWriter(const std::string& path, int width, int height, const TIEAnimationChoices& choices)
      : file_(path, TFileMode::Create), path_(path), width_(uint32_t(width)), height_(uint32_t(height)) {
    std::vector<uint8_t> out(kSignature, kSignature + 8);
    uint8_t ihdr[13] = {};
    PutBE32(ihdr, width_);
    PutBE32(ihdr + 4, height_);
    ihdr[8] = 8;  // bits per sample
    ihdr[9] = 6;  // red, green, blue, alpha
    AppendChunk(out, "IHDR", ihdr, 13);
    // The frame count is known at the end: the animation control is patched then.
    actlAt_ = int64_t(out.size());
    uint8_t actl[8] = {};
    // LoopCount 2 is stored as 3 and -1 as 1; 0, meaning for ever, stays 0.
    plays_ = uint32_t(IEShowingsOf(choices.LoopCount));
    PutBE32(actl + 4, plays_);
    AppendChunk(out, "acTL", actl, 8);
    for (const std::string& line : choices.CommentLines) {
      // tEXt data is the keyword, a zero byte, then the text.
      std::vector<uint8_t> text{'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
      text.insert(text.end(), line.begin(), line.end());
      AppendChunk(out, "tEXt", text.data(), text.size());
    }
    Put(out);
    // The canvas starts transparent black, and frames from the second on are compared against it.
    canvas_.assign(size_t(width_) * height_ * 4, 0);
  }

  bool AddFrame(const uint8_t* rgba, int delayMs, TProgressRec& progress) override {
    const size_t rowBytes = size_t(width_) * 4;
    // The rectangle where the frame differs from what shows (fully transparent
    // pixels are alike whatever their colour).
    auto same = [](const uint8_t* a, const uint8_t* b) {
      return (a[3] == 0 && b[3] == 0) || std::memcmp(a, b, 4) == 0;
    };
    uint32_t x0 = width_, y0 = height_, x1 = 0, y1 = 0;
    // The first frame covers the whole canvas, since it is also the file's default image.
    if (count_ == 0) {
      x0 = y0 = 0, x1 = width_, y1 = height_;
    } else {
      for (uint32_t y = 0; y < height_; ++y) {
        const uint8_t* a = rgba + y * rowBytes;
        const uint8_t* b = canvas_.data() + y * rowBytes;
        for (uint32_t x = 0; x < width_; ++x)
          if (!same(a + x * 4, b + x * 4))
            x0 = std::min(x0, x), x1 = std::max(x1, x + 1), y0 = std::min(y0, y), y1 = std::max(y1, y + 1);
      }
      if (x1 == 0) x0 = y0 = 0, x1 = y1 = 1;  // nothing changes: one pixel shown again
    }
    const uint32_t w = x1 - x0, h = y1 - y0;
    // The rectangle as it is (replacing what shows), and, when every changed
    // pixel is opaque, with the unchanged ones transparent over what shows:
    // the shorter is written.
    std::vector<uint8_t> source(size_t(w) * h * 4), over(size_t(w) * h * 4, 0);
    // Over blending is not tried for the first frame. In over, unchanged pixels stay zero, which
    // is transparent, so the canvas shows through them.
    bool overFits = count_ > 0;
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* a = rgba + (y0 + y) * rowBytes + x0 * 4;
      const uint8_t* b = canvas_.data() + (y0 + y) * rowBytes + x0 * 4;
      std::memcpy(source.data() + y * w * 4, a, w * 4);
      for (uint32_t x = 0; x < w && overFits; ++x) {
        if (same(a + x * 4, b + x * 4)) continue;
        // A changed pixel that is not opaque would blend with what shows instead of replacing it,
        // so over is given up.
        if (a[x * 4 + 3] != 255) overFits = false;
        else std::memcpy(over.data() + (y * w + x) * 4, a + x * 4, 4);
      }
    }
    std::vector<uint8_t> data = CompressRect(source, w, h);
    uint8_t blend = kBlendSource;
    if (overFits) {
      std::vector<uint8_t> other = CompressRect(over, w, h);
      if (!other.empty() && other.size() < data.size()) data.swap(other), blend = kBlendOver;
    }
    if (data.empty()) {
      progress.Fail(TIEFailure::WriteFailed, "deflate");
      return false;
    }
    uint8_t fctl[26] = {};
    // fcTL and fdAT chunks share one sequence number, which grows by one with each chunk.
    PutBE32(fctl, sequence_++);
    PutBE32(fctl + 4, w);
    PutBE32(fctl + 8, h);
    PutBE32(fctl + 12, x0);
    PutBE32(fctl + 16, y0);
    // Milliseconds as they are, or hundredths when the count needs it.
    const int ms = std::max(0, delayMs);
    // 2000 ms is stored as 2000/1000 and 70000 ms as 7000/100. Above 655350 ms the count is capped
    // at 65535.
    if (ms <= 65535) PutBE16(fctl + 20, uint16_t(ms)), PutBE16(fctl + 22, 1000);
    else PutBE16(fctl + 20, uint16_t(std::min(ms / 10, 65535))), PutBE16(fctl + 22, 100);
    // With no disposal, what shows afterwards is this frame, which is why the canvas is replaced
    // whole below.
    fctl[24] = kDisposeNone;
    fctl[25] = blend;
    std::vector<uint8_t> out;
    AppendChunk(out, "fcTL", fctl, 26);
    // Data goes out in chunks of at most 1 MiB. The first frame's are IDAT (the default image);
    // later frames' are fdAT, each with its own sequence number.
    constexpr size_t kPiece = size_t(1) << 20;
    for (size_t at = 0; at < data.size(); at += kPiece) {
      const size_t n = std::min(kPiece, data.size() - at);
      if (count_ == 0) {
        AppendChunk(out, "IDAT", data.data() + at, n);
      } else {
        std::vector<uint8_t> piece(4);
        PutBE32(piece.data(), sequence_++);
        piece.insert(piece.end(), data.begin() + long(at), data.begin() + long(at + n));
        AppendChunk(out, "fdAT", piece.data(), piece.size());
      }
    }
    Put(out);
    for (uint32_t y = 0; y < height_; ++y) std::memcpy(canvas_.data() + y * rowBytes, rgba + y * rowBytes, rowBytes);
    ++count_;
    return true;
  }

  // IEND goes last. Then the acTL written by the constructor is overwritten in place with the
  // frame count; the chunk keeps its 20 bytes, so nothing after it moves.
  bool Finish(TProgressRec& progress) override {
    std::vector<uint8_t> out;
    AppendChunk(out, "IEND", nullptr, 0);
    Put(out);
    std::vector<uint8_t> actl;
    uint8_t fields[8];
    PutBE32(fields, count_);
    PutBE32(fields + 4, plays_);
    AppendChunk(actl, "acTL", fields, 8);
    file_.SetPosition(actlAt_);
    Put(actl);
    file_.Flush();
    // A short write at any point since opening shows up here.
    if (failed_) progress.Fail(TIEFailure::WriteFailed, path_);
    return !failed_;
  }

 private:
  void Put(const std::vector<uint8_t>& bytes) {
    // A short write only sets failed_; Finish reports it.
    if (file_.Write(bytes.data(), int64_t(bytes.size())) != int64_t(bytes.size())) failed_ = true;
  }
  TIEFileStream file_;
  std::string path_;
  uint32_t width_, height_;
  int64_t actlAt_ = 0;
  uint32_t plays_ = 0;
  uint32_t count_ = 0, sequence_ = 0;
  std::vector<uint8_t> canvas_;  // what shows after the frames so far
  bool failed_ = false;
};

// The extension is not used: APNG has only one kind of file.
std::unique_ptr<TIEAnimationWriter> OpenAPNGWriter(const std::string& path, const std::string&, int width, int height,
                                                   const TIEAnimationChoices& choices, TProgressRec& progress) {
  if (width < 1 || height < 1) {
    progress.Fail(TIEFailure::WriteFailed, "no size");
    return nullptr;
  }
  return std::make_unique<TAPNGWriter>(path, width, height, choices);
}

}  // namespace

const TIEFormatDescriptor& APNGFormat() {
  // Built once, on the first call.
  static const TIEFormatDescriptor d = [] {
    TIEFormatDescriptor f;
    f.Code = ioAPNG;
    f.Title = "Animated PNG";
    f.Suffixes = "APNG";
    f.Probe = &ProbeAPNG;
    // Before plain PNG, whose test it narrows.
    f.ProbeOrder = 44;
    f.Read = &IEGuardedRead<&APNGRead>;
    f.OpenSequence = &IEGuardedOpen<&IEOpenSequenceOf<TAPNGSequence>>;
    f.ReaderHasMask = true;
    f.Animated = true;
    f.ShowsAsFrames = true;
    f.AnimationOutputs = "APNG=PNG,APNG";
    // These match what the writer stores: exact frames, a play count and tEXt comment lines.
    f.AnimationTraits = anLossless | anLoop | anComments;
    f.OpenAnimationWriter = &OpenAPNGWriter;
    return f;
  }();
  return d;
}

}  // namespace tavrelo
