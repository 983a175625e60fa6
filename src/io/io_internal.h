// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers the units of the I/O component share (registry and detection, loads,
// saves, URL fetching, worker threads). Not part of the component's interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/format_plugin.h"
#include "image/stream.h"

namespace tavrelo {

class TImageIO;

namespace ioimpl {

std::string Lower(std::string s);

// True when the ';'-separated suffix list names extNoDot (any case).
bool SuffixListHas(const std::string& suffixes, const std::string& extNoDot);

// Built-in descriptor of a format code, or null (run-time registry entries and
// formats not built have none).
const TIEFormatDescriptor* Builtin(int code);
inline bool IsBuiltinCode(int code) { return Builtin(code) != nullptr; }

// Built-in format listing the extension (".bmp") that can load (or save) it; 0
// when none does and the registry serves the extension.
int FormatOfExtension(const std::string& ext, bool forSave);

// 4-character tag of the optional 12-byte stream header ("JFIF"), or null.
const char* StreamHeaderTag(int format);
inline bool HasStreamHeader(int format) { return StreamHeaderTag(format) != nullptr; }

// The built-in writer of a format (NoCodec when it has none).
void BuiltinWrite(int code, TIEStream& stream, TIEBitmap& bmp, TIOParamsVals& params, TProgressRec& progress,
                  TIEMask* mask);

// Reads up to n bytes from the stream's position and puts the position back.
std::vector<uint8_t> PeekBytes(TIEStream& s, int64_t n);
// The leading bytes as text, up to the first zero byte within `limit` bytes.
std::string HeadText(const std::vector<uint8_t>& head, size_t limit);

// Start-up of the URL fetcher (once per process, from IEInitialize).
void InitURLFetching();

// Runs FinishWork when the operation ends, also when it ends by an exception
// (which then travels on to the caller).
class FinishGuard {
 public:
  explicit FinishGuard(TImageIO& io) : io_(io) {}
  ~FinishGuard();
  FinishGuard(const FinishGuard&) = delete;
  FinishGuard& operator=(const FinishGuard&) = delete;

 private:
  TImageIO& io_;
};

}  // namespace ioimpl
}  // namespace tavrelo
