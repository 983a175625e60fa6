// SPDX-License-Identifier: GPL-3.0-or-later
// What the reader fuzz targets share: pixels stay in memory (no temporary
// files), and every call gets a fresh stream over the input, bitmap and record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/bitmap.h"
#include "image/limits.h"
#include "image/params.h"
#include "image/settings.h"
#include "image/stream.h"

namespace tavrelo {

// Once per process: pixels in memory and size limits small enough that a
// claimed size never makes a run slow (16M pixels, 16K a side).
inline void FuzzKeepSmall() {
  static const bool once = [] {
    GlobalFileThreshold = int64_t(1) << 40;
    TIEImageLimits limits;
    limits.MaxPixels = int64_t(1) << 24;
    limits.MaxSide = int64_t(1) << 14;
    SetIEImageLimits(limits);
    return true;
  }();
  (void)once;
}

template <typename ReadFn>
void FuzzRead(const uint8_t* data, size_t size, ReadFn read) {
  static const bool once = [] {
    GlobalFileThreshold = int64_t(1) << 40;
    return true;
  }();
  (void)once;
  TIEMemoryStream stream(data, size);
  TIEBitmap bmp;
  TIOParamsVals params;
  std::atomic<bool> aborted = false;
  TProgressRec progress;
  progress.Aborting = &aborted;
  read(stream, bmp, params, progress);
}

}  // namespace tavrelo
