// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/format_list.h"

#include <algorithm>
#include <cctype>

// Each format unit defines its descriptor function. One line per format below:
// the order is the registry's (and so the open dialog's) order.
#define TAVRELO_BUILTIN_FORMATS(X) \
  X(TIFFFormat)                    \
  X(GIFFormat)                     \
  X(JPEGFormat)                    \
  X(PCXFormat)                     \
  X(BMPFormat)                     \
  X(ICOFormat)                     \
  X(CURFormat)                     \
  X(PNGFormat)                     \
  X(WMFFormat)                     \
  X(EMFFormat)                     \
  X(TGAFormat)                     \
  X(PXMFormat)                     \
  X(WBMPFormat)                    \
  X(JP2Format)                     \
  X(J2KFormat)                     \
  X(WebPFormat)                    \
  X(APNGFormat)                    \
  X(AVIFormat)                     \
  X(VideoFormat)

namespace tavrelo {

// Expands to one declaration per format of the list above, such as const TIEFormatDescriptor&
// BMPFormat();.
#define TAVRELO_DECLARE_FORMAT(fn) const TIEFormatDescriptor& fn();
TAVRELO_BUILTIN_FORMATS(TAVRELO_DECLARE_FORMAT)
#undef TAVRELO_DECLARE_FORMAT

const std::vector<const TIEFormatDescriptor*>& IEBuiltinFormats() {
#define TAVRELO_LIST_FORMAT(fn) &fn(),
  // Filled once, on the first call, by calling each descriptor function in the macro's order.
  static const std::vector<const TIEFormatDescriptor*> kAll = {TAVRELO_BUILTIN_FORMATS(TAVRELO_LIST_FORMAT)};
#undef TAVRELO_LIST_FORMAT
  return kAll;
}

// Linear search in registry order: if two descriptors share a code, the first one is returned.
const TIEFormatDescriptor* IEBuiltinFormat(int code) {
  for (const TIEFormatDescriptor* d : IEBuiltinFormats())
    if (d->Code == code) return d;
  return nullptr;
}

namespace {

std::string Lower(std::string s) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Splits "a;b" at `sep`, dropping empty pieces.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // The <= lets the piece after the last separator be taken, since find's npos is clamped to the
  // size. "a;;b" gives "a" at start 0, skips the empty piece at start 2 because end equals start,
  // gives "b" at start 3, and stops at start 5.
  while (start <= text.size()) {
    const size_t end = std::min(text.find(sep, start), text.size());
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

const std::vector<TIEAnimationOutput>& IEAnimationOutputs() {
  static const std::vector<TIEAnimationOutput> kAll = [] {
    std::vector<TIEAnimationOutput> all;
    for (const TIEFormatDescriptor* d : IEBuiltinFormats()) {
      for (const std::string& entry : Split(d->AnimationOutputs, ';')) {
        const size_t eq = entry.find('=');
        // Entries without '=' are skipped, and an entry with no extensions is dropped below, so
        // "MP4=MP4;WebM=WEBM" gives MP4 (".mp4") and WebM (".webm").
        if (eq == std::string::npos) continue;
        TIEAnimationOutput o;
        o.Title = entry.substr(0, eq);
        o.Format = d;
        for (const std::string& ext : Split(entry.substr(eq + 1), ',')) o.Extensions.push_back("." + Lower(ext));
        if (!o.Extensions.empty()) all.push_back(std::move(o));
      }
    }
    // Moves the GIF entries (those with no animation writer) to the front and keeps the rest in
    // registry order.
    std::stable_partition(all.begin(), all.end(), [](const TIEAnimationOutput& o) { return o.IsGIF(); });
    return all;
  }();
  return kAll;
}

const TIEAnimationOutput* IEAnimationOutputOf(const std::string& extension) {
  std::string ext = Lower(extension);
  // "GIF" and ".Gif" both become ".gif". The first output that lists the extension wins, so a GIF
  // entry is found before the others.
  if (!ext.empty() && ext[0] != '.') ext = "." + ext;
  for (const TIEAnimationOutput& o : IEAnimationOutputs())
    if (std::find(o.Extensions.begin(), o.Extensions.end(), ext) != o.Extensions.end()) return &o;
  return nullptr;
}

}  // namespace tavrelo
