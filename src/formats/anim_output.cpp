// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/anim_output.h"

#include "formats/format_plugin.h"
#include "image/mask.h"

namespace tavrelo {

// Drops any earlier alpha plane first, so an opaque input leaves none. One pass looks for a pixel
// with alpha below 255 and stops at the first. A second pass writes each pixel as blue, green,
// red. Alpha is copied only when the first pass found such a pixel.
void IEBitmapFromRGBA(const uint8_t* rgba, int width, int height, TIEBitmap& bitmap) {
  bitmap.DropAlphaPlane();
  bitmap.AllocatePixels(width, height, ie24bgr);
  const size_t stride = size_t(width) * 4;
  bool opaque = true;
  for (int y = 0; y < height && opaque; ++y) {
    const uint8_t* in = rgba + size_t(y) * stride;
    for (int x = 0; x < width; ++x)
      if (in[size_t(x) * 4 + 3] != 255) {
        opaque = false;
        break;
      }
  }
  for (int y = 0; y < height; ++y) {
    const uint8_t* in = rgba + size_t(y) * stride;
    uint8_t* out = bitmap.RowPointer(y);
    for (int x = 0; x < width; ++x, in += 4, out += 3) out[0] = in[2], out[1] = in[1], out[2] = in[0];
  }
  if (opaque) return;
  TIEBitmap* alpha = bitmap.AlphaPlane();
  for (int y = 0; y < height; ++y) {
    const uint8_t* in = rgba + size_t(y) * stride;
    uint8_t* out = alpha->RowPointer(y);
    for (int x = 0; x < width; ++x) out[x] = in[size_t(x) * 4 + 3];
  }
}

// The size and sample fields come from frame 0's layout before any read, so a parameters-only call
// still gets them. The canvas size wins over the frame's own size where it is set. The mask is
// filled only when the read produced an alpha plane.
void IEReadFirstFrame(TIEImageSequence& seq, int formatCode, TIEBitmap& bitmap, TIOParamsVals& params,
                      TProgressRec& progress, bool paramsOnly, TIEMask* mask) {
  TIEFrameInfo info;
  seq.Layout(0, info);
  params.FileFormat = formatCode;
  params.PixelWidth = info.CanvasWidth > 0 ? info.CanvasWidth : info.Width;
  params.PixelHeight = info.CanvasHeight > 0 ? info.CanvasHeight : info.Height;
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 3;
  if (paramsOnly || !seq.Read(0, bitmap, params, progress, nullptr)) return;
  if (mask && bitmap.HasAlphaPlane()) mask->CopyFromAlpha(bitmap);
}

}  // namespace tavrelo
