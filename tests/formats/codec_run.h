// SPDX-License-Identifier: GPL-3.0-or-later
// Runs a format's reader or writer through its descriptor, the way the I/O
// component does, and keeps what came out (bitmap, record, mask, failure).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "formats/format_plugin.h"
#include "formats/oracle.h"

namespace tavrelo::testing {

struct Decoded {
  TIEBitmap bmp;
  TIOParamsVals params;
  TIEMask mask;
  std::atomic<bool> aborted = false;
  TIEFailureInfo failure;
  std::vector<int> percents;
  bool Ok() const { return !aborted; }
  RgbaImage Rgba() { return ToRgba(bmp, mask.IsEmpty() ? nullptr : &mask); }
};

inline std::unique_ptr<Decoded> DecodeWith(const TIEFormatDescriptor& fmt, const std::vector<uint8_t>& bytes,
                                           bool paramsOnly = false, bool wantMask = true) {
  auto out = std::make_unique<Decoded>();
  TIEMemoryStream s(bytes);
  TProgressRec progress;
  progress.Aborting = &out->aborted;
  progress.Failure = &out->failure;
  Decoded* d = out.get();
  progress.OnProgress = [d](void*, int p) { d->percents.push_back(p); };
  fmt.Read(s, out->bmp, out->params, progress, paramsOnly, wantMask ? &out->mask : nullptr);
  return out;
}

inline std::unique_ptr<Decoded> DecodeFileWith(const TIEFormatDescriptor& fmt, const std::string& path) {
  return DecodeWith(fmt, ReadWholeFile(path));
}

// Writes the bitmap; returns the bytes (empty and *failed set when the writer failed).
inline std::vector<uint8_t> EncodeWith(const TIEFormatDescriptor& fmt, TIEBitmap& bmp, TIOParamsVals& params,
                                       TIEMask* mask = nullptr, bool* failed = nullptr) {
  TIEMemoryStream s;
  std::atomic<bool> aborted = false;
  TProgressRec progress;
  progress.Aborting = &aborted;
  fmt.Write(s, bmp, params, progress, mask);
  if (failed) *failed = aborted;
  return aborted ? std::vector<uint8_t>() : s.Data();
}

inline void SaveBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  WriteWholeFile(path, bytes.data(), bytes.size());
}

// An RGBA picture with every pixel opaque, from our bitmap.
inline RgbaImage Opaque(TIEBitmap& bmp) { return ToRgba(bmp, nullptr); }

}  // namespace tavrelo::testing
