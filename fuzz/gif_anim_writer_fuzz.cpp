// SPDX-License-Identifier: GPL-3.0-or-later
// Round trip of the animation writer: the input describes a few small frames
// (size, colours drawn from a small palette, transparent pixels, what stays the
// same between frames) and the writer's options; the file written is read back
// with our reader. Frames written exactly must decode to the canvases given;
// frames written with close colours must stay within the slack of their sources.
// A mismatch aborts, so the fuzzer reports it like a crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gif/gif_anim_writer.h"
#include "gif/gif_reader.h"
#include "image/bitmap.h"
#include "image/params.h"
#include "image/stream.h"

namespace tavrelo {
namespace {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return size_ == 0 ? 0 : data_[at_++ % size_]; }
  bool Left() const { return at_ < size_; }

 private:
  const uint8_t* data_;
  size_t size_, at_ = 0;
};

void Fail(const char* what, int frame, int x, int y) {
  std::fprintf(stderr, "%s: frame %d pixel %d,%d\n", what, frame, x, y);
  std::abort();
}

struct Frame {
  int w = 0, h = 0;
  std::vector<uint8_t> shown, source;  // R G B A, transparent pixels 0 0 0 0
};

void Run(const uint8_t* data, size_t size) {
  if (size < 8) return;
  Input in(data, size);
  const int frames = 1 + in.Byte() % 6;
  const uint8_t flags = in.Byte();
  const bool alone = flags & 1;  // pictures shown alone on a growing screen
  const bool lossy = flags & 2;
  const bool global = flags & 4;
  TGIFAnimOptions options;
  options.Optimize = !(flags & 8);
  options.LoopCount = (flags & 16) ? int(in.Byte()) : 0;
  options.Lossy = lossy ? double(in.Byte() % 24) / 2 : -1;
  // A palette of up to 300 colours (more than a frame can hold exercises refusal).
  const int colours = 2 + in.Byte() % 40 + ((flags & 32) ? 260 : 0);
  std::vector<uint32_t> palette(static_cast<size_t>(colours));
  for (uint32_t& c : palette) c = uint32_t(in.Byte()) << 16 | uint32_t(in.Byte()) << 8 | in.Byte();
  if (global)
    for (int i = 0; i < std::min(colours, 256); ++i) options.GlobalColours.push_back(palette[size_t(i)]);

  int screenW = 1 + in.Byte() % 24, screenH = 1 + in.Byte() % 24;
  std::vector<Frame> given;
  Frame last;
  for (int f = 0; f < frames; ++f) {
    Frame fr;
    fr.w = alone ? 1 + in.Byte() % 24 : screenW;
    fr.h = alone ? 1 + in.Byte() % 24 : screenH;
    const uint8_t keep = in.Byte();  // how much of the frame before stays
    const uint8_t clear = in.Byte();
    fr.shown.assign(size_t(fr.w) * size_t(fr.h) * 4, 0);
    fr.source.assign(fr.shown.size(), 0);
    for (int y = 0; y < fr.h; ++y)
      for (int x = 0; x < fr.w; ++x) {
        uint8_t* p = fr.shown.data() + (size_t(y) * size_t(fr.w) + size_t(x)) * 4;
        uint8_t* s = fr.source.data() + (p - fr.shown.data());
        const uint8_t b = in.Byte();
        if (!last.shown.empty() && x < last.w && y < last.h && b < keep) {
          const size_t o = (size_t(y) * size_t(last.w) + size_t(x)) * 4;
          std::copy(last.shown.begin() + long(o), last.shown.begin() + long(o + 4), p);
        } else if (b < clear / 4) {
          // transparent
        } else {
          const uint32_t c = palette[size_t(in.Byte()) % palette.size()];
          p[0] = uint8_t(c >> 16), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c), p[3] = 255;
        }
        // The source lies a little off the reduced colour, as a quantizer leaves it.
        const int off = int(b % 7) - 3;
        for (int k = 0; k < 3; ++k) s[k] = uint8_t(std::clamp(int(p[k]) + off, 0, 255));
        s[3] = p[3];
      }
    last = fr;
    given.push_back(std::move(fr));
  }

  TIEMemoryStream out;
  std::vector<const Frame*> stored;
  {
    TGIFAnimationWriter writer(out, screenW, screenH, options);
    for (const Frame& fr : given) {
      const bool ok = alone ? writer.AddFrame(fr.shown.data(), fr.w, fr.h, 3, lossy ? fr.source.data() : nullptr)
                            : (lossy ? writer.AddFrame(fr.shown.data(), fr.w, fr.h, 3, fr.source.data())
                                     : writer.AddFrame(fr.shown.data(), 3));
      if (ok) stored.push_back(&fr);
    }
    writer.Finish();
    screenW = writer.ScreenWidth(), screenH = writer.ScreenHeight();
  }
  if (stored.empty()) return;

  out.SetPosition(0);
  TGIFReader reader(out);
  std::atomic<bool> aborted = false;
  TProgressRec progress;
  progress.Aborting = &aborted;
  if (!reader.Open(progress)) Fail("written file does not open", 0, 0, 0);
  if (reader.Count() != int(stored.size())) Fail("frame count", reader.Count(), 0, 0);
  for (int i = 0; i < reader.Count(); ++i) {
    TIEBitmap bmp;
    TIOParamsVals params;
    if (!reader.ReadComposed(i, bmp, params, progress)) Fail("frame does not decode", i, 0, 0);
    if (bmp.PixelType() != ie24bgr) bmp.SetPixelType(ie24bgr);
    if (bmp.Width() != screenW || bmp.Height() != screenH) Fail("canvas size", i, bmp.Width(), bmp.Height());
    const Frame& fr = *stored[size_t(i)];
    TIEBitmap* alpha = bmp.HasAlphaPlane() ? bmp.AlphaPlane() : nullptr;
    // Pictures shown alone are compared where they lie; the screen around them
    // (grown later) is what decoders differ on.
    int64_t errGiven = 0, errGot = 0, opaquePixels = 0;
    for (int y = 0; y < fr.h; ++y) {
      const uint8_t* row = bmp.RowPointer(y);
      const uint8_t* a = alpha ? alpha->RowPointer(y) : nullptr;
      for (int x = 0; x < fr.w; ++x) {
        const uint8_t* p = fr.shown.data() + (size_t(y) * size_t(fr.w) + size_t(x)) * 4;
        const uint8_t* s = fr.source.data() + (p - fr.shown.data());
        const bool opaque = !a || a[x] >= 128;
        if (opaque != (p[3] != 0)) Fail("transparency", i, x, y);
        if (!opaque) continue;
        const int got[3] = {row[x * 3 + 2], row[x * 3 + 1], row[x * 3]};
        if (!lossy) {
          if (got[0] != p[0] || got[1] != p[1] || got[2] != p[2]) Fail("colour", i, x, y);
          continue;
        }
        // Close colours: over the frame, no further from the sources than the
        // reduced colours are, give or take the slack and half of it per pixel.
        for (int k = 0; k < 3; ++k) {
          errGiven += (int(p[k]) - s[k]) * (int(p[k]) - s[k]);
          errGot += (got[k] - s[k]) * (got[k] - s[k]);
        }
        ++opaquePixels;
      }
    }
    const double l = options.Lossy;
    if (lossy && double(errGot) > double(errGiven) + (l * l / 4 + l * l) * double(opaquePixels) + 0.5)
      Fail("close colours beyond the slack", i, int(errGot), int(errGiven));
  }
}

}  // namespace
}  // namespace tavrelo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrelo::Run(data, size);
  return 0;
}
