// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes to the GIF reader, the frame composition and the frame
// insertion walk. The last byte picks the frame index and the options (xor 0x3B, so
// that a seed file's trailer selects frame 0 with every option off).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "gif/gif_lzw.h"
#include "gif/gif_reader.h"
#include "gif/gif_writer.h"
#include "image/bitmap.h"
#include "image/params.h"
#include "image/settings.h"
#include "image/stream.h"

using namespace tavrelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    InstallDefaultGIFCoders();
    GlobalFileThreshold = int64_t(1) << 40;  // keep pixels in memory
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  const uint8_t sel = data[size - 1] ^ 0x3B;
  --size;
  std::atomic<bool> abort = false;
  TProgressRec progress;
  progress.Aborting = &abort;

  {
    TIEMemoryStream s(data, size);
    TIOParamsVals params;
    params.GIF_FrameIndex = sel & 3;
    params.NativePixelFormat = (sel & 4) != 0;
    TIEBitmap bmp;
    int frames = 0;
    std::unique_ptr<TIEMask> mask;
    ReadGIFFrameFromStream(s, bmp, frames, params, progress, (sel & 8) != 0, nullptr, false, &mask);
  }
  {
    abort = false;
    TIEMemoryStream s(data, size);
    TIOParamsVals params;
    params.GIF_FrameIndex = (sel >> 4) & 3;
    params.NativePixelFormat = (sel & 4) != 0;
    TIEBitmap target;
    LoadGIFComposed(s, target, params, progress);
  }
  if (sel & 0x40) {
    abort = false;
    TIEMemoryStream s(data, size);
    TIOParamsVals params;
    params.GIF_FrameIndex = sel & 3;
    params.BitsPerSample = (sel & 0x80) ? 1 : 4;
    TIEBitmap bmp;
    bmp.AllocatePixels(3, 2, ie24bgr);
    bmp.FillAll(0x123456);
    AddGIFFrameToStream(s, bmp, params, progress);
  }
  return 0;
}
