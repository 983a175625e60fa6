// SPDX-License-Identifier: GPL-3.0-or-later
// Basic types shared by every layer: pixel types, colour triples, the project's
// exception type and the progress context handed to every codec.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace tavrelo {

enum TIEPixelType : uint8_t {
  ieNone = 0,
  ie1bw = 1,
  ie8pal = 2,
  ie8gray = 3,
  ie16gray = 4,
  ie24bgr = 5,
  ie32f = 6,
};

enum TIEBitmapLocation : uint8_t { ieRam = 0, ieTempFile = 1, ieTBitmap = 2 };

// Blue, green, red: the layout of palette entries, ie24bgr pixels and every
// colour field of the parameter record.
#pragma pack(push, 1)
struct TIEColorTriple {
  uint8_t b = 0, g = 0, r = 0;
  bool operator==(const TIEColorTriple&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(TIEColorTriple) == 3);

inline TIEColorTriple CreateRGB(uint8_t r, uint8_t g, uint8_t b) { return {b, g, r}; }

// Platform colour value: bits 0-7 red, 8-15 green, 16-23 blue.
using TColor = uint32_t;
inline TColor TripleToColor(TIEColorTriple c) { return uint32_t(c.r) | (uint32_t(c.g) << 8) | (uint32_t(c.b) << 16); }
inline TIEColorTriple ColorToTriple(TColor c) { return {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)}; }

// The one exception type of the project; the GUI shows its text in a message box.
class IEError : public std::runtime_error {
 public:
  explicit IEError(const std::string& msg) : std::runtime_error(msg) {}
};

// Progress handler: sender and percentage 0..100.
using TIEProgressEvent = std::function<void(void* sender, int percent)>;

// Why a read or write gave up. Codecs still raise AbortFlag; the reason travels
// beside it so the CLI and the window can say what went wrong, and tests can
// assert which guard fired.
enum class TIEFailure : uint8_t {
  None = 0,
  CannotOpen,     // the file or stream could not be opened or read at all
  UnknownFormat,  // the content is no format we know
  NoCodec,        // the format is known but this build cannot read/write it
  BadHeader,      // the header is malformed or self-contradictory
  Truncated,      // the data ends before the image does
  BadData,        // the image data itself is corrupt
  Unsupported,    // a valid variant of the format we do not handle
  TooLarge,       // valid, but over the process-wide size limits
  TooComplex,     // valid, but more work than the file's size allows (the work budget)
  NoSuchImage,    // the image/frame/page index is past the file's last one
  WriteFailed,    // the output could not be written
  Network,        // a URL could not be fetched
  Cancelled,      // stopped by the user
};

// Short English text of a reason ("truncated image data"); "" for None.
const char* IEFailureText(TIEFailure reason);

struct TIEFailureInfo {
  TIEFailure Reason = TIEFailure::None;
  std::string Detail;  // optional specifics ("8000x9000 pixels"), may be empty
  // "truncated image data" or "too large (8000x9000 pixels)".
  std::string Text() const;
  void Clear() {
    Reason = TIEFailure::None;
    Detail.clear();
  }
};

// What every codec receives besides the stream, the bitmap and the record.
struct TProgressRec {
  TIEProgressEvent OnProgress;  // may be empty
  void* Sender = nullptr;
  double val = 0;   // counter the codec advances
  double per1 = 0;  // factor: 100 / total steps
  // The calling component's AbortFlag. Atomic: another thread (the window, a
  // newer request) may raise it while the codec runs.
  std::atomic<bool>* Aborting = nullptr;
  TIEFailureInfo* Failure = nullptr;  // where the reason goes; may be null

  bool Aborted() const { return Aborting && Aborting->load(); }
  void Abort() const {
    if (Aborting) Aborting->store(true);
  }
  // Gives up with a reason. The first reason of an operation wins: the guard that
  // fired first is the one that explains the failure.
  void Fail(TIEFailure reason, std::string detail = {}) const {
    Abort();
    if (Failure && Failure->Reason == TIEFailure::None) {
      Failure->Reason = reason;
      Failure->Detail = std::move(detail);
    }
  }
  // Reports trunc(done * per1) when a handler is assigned.
  void Report(double done) const {
    if (OnProgress) OnProgress(Sender, int(done * per1));
  }
  void ReportPercent(int percent) const {
    if (OnProgress) OnProgress(Sender, percent);
  }
};

}  // namespace tavrelo
