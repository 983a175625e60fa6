// SPDX-License-Identifier: GPL-3.0-or-later
// A tiny format registered at run time ("TVT1", width, height, dpi x, dpi y as
// 16-bit little-endian, then BGR rows), so the component's own logic can be
// tested without depending on any codec.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "image/stream.h"
#include "io/image_io.h"

namespace tavrelo::testing {

constexpr int kTestFormat = 1001;
// Milliseconds the test reader waits before reading (for the worker-thread tests).
inline std::atomic<int> gTestReaderDelayMs{0};
inline std::atomic<int> gTestReaderCalls{0};

inline std::vector<uint8_t> MakeTVT(int w, int h, int dpiX, int dpiY, uint8_t seed = 0) {
  std::vector<uint8_t> d = {'T', 'V', 'T', '1'};
  for (int v : {w, h, dpiX, dpiY}) {
    d.push_back(uint8_t(v));
    d.push_back(uint8_t(v >> 8));
  }
  for (int i = 0; i < w * h * 3; ++i) d.push_back(uint8_t(seed + i));
  return d;
}

inline void RegisterTestFormat() {
  TIEFormatEntry e;
  e.Code = kTestFormat;
  e.Title = "Test Raster";
  e.Suffixes = "TVT;TVX";
  e.Prober = [](TIEStream& s) {
    char m[4] = {};
    return s.Read(m, 4) == 4 && std::string(m, 4) == "TVT1";
  };
  e.Reader = [](TIEStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, bool paramsOnly, TIEMask*) {
    ++gTestReaderCalls;
    if (gTestReaderDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gTestReaderDelayMs.load()));
    uint8_t h[12];
    if (s.Read(h, 12) != 12 || std::string(reinterpret_cast<char*>(h), 4) != "TVT1") {
      pr.Abort();
      return;
    }
    const int w = h[4] | h[5] << 8, ht = h[6] | h[7] << 8;
    p.PixelWidth = w;
    p.PixelHeight = ht;
    p.SetResolutionX(h[8] | h[9] << 8);
    p.SetResolutionY(h[10] | h[11] << 8);
    if (paramsOnly) return;
    if (w == 0 || ht == 0 || s.Size() - s.Position() < int64_t(w) * ht * 3) {
      pr.Abort();
      return;
    }
    b.AllocatePixels(w, ht, ie24bgr);
    for (int y = 0; y < ht; ++y) s.ReadBuffer(b.RowPointer(y), w * 3);
  };
  e.Writer = [](TIEStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, TIEMask*) {
    if (b.PixelType() != ie24bgr) {
      pr.Abort();
      return;
    }
    std::vector<uint8_t> d = MakeTVT(b.Width(), b.Height(), p.ResolutionX(), p.ResolutionY());
    d.resize(12);
    s.WriteBuffer(d.data(), 12);
    for (int y = 0; y < b.Height(); ++y) s.WriteBuffer(b.RowPointer(y), b.Width() * 3);
    // A bitmap 13 pixels wide stands for "the device failed half-way".
    if (b.Width() == 13) pr.Abort();
  };
  IEInitialize();
  IERegisterFormat(e);  // false when an earlier test registered it already
}

}  // namespace tavrelo::testing
