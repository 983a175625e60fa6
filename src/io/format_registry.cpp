// SPDX-License-Identifier: GPL-3.0-or-later
// The format registry (built-in descriptors first, run-time entries behind
// them), the extension look-ups, detection by content and process start-up. All
// of it is derived from the descriptors of formats/format_list.
#include <algorithm>
#include <cctype>
#include <mutex>

#include "formats/format_list.h"
#include "gif/gif_lzw.h"
#include "image/settings.h"
#include "io/image_io.h"
#include "io/io_internal.h"

namespace tavrelo {
namespace ioimpl {

// Lower-cases byte by byte, passing each char through unsigned char so that bytes above 127 never
// reach tolower as negative values; the suffix matches use it to ignore case.
std::string Lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Callers treat a null result as meaning there is no built-in descriptor for the code.
const TIEFormatDescriptor* Builtin(int code) { return IEBuiltinFormat(code); }

// Null when the code has no built-in descriptor, or when its descriptor has no header tag.
const char* StreamHeaderTag(int format) {
  const TIEFormatDescriptor* d = Builtin(format);
  return d ? d->StreamHeaderTag : nullptr;
}

// Extensions handled by the component's own operations (the registry serves the
// rest): a built-in format listing the extension that can load (or save) it.
int FormatOfExtension(const std::string& ext, bool forSave) {
  // The text must be a dot followed by at least one character, so "." and "png" give 0. Built-in
  // descriptors are scanned in their list order and the first one that has the needed reader or
  // writer and lists the bare extension in either suffix list wins; ".JPG" matches a listed "jpg".
  if (ext.size() < 2 || ext[0] != '.') return 0;
  const std::string bare = ext.substr(1);
  for (const TIEFormatDescriptor* d : IEBuiltinFormats()) {
    if (!(forSave ? d->Write != nullptr : d->Read != nullptr)) continue;
    if (SuffixListHas(d->Suffixes, bare) || SuffixListHas(d->MoreSuffixes, bare)) return d->Code;
  }
  return 0;
}

// A code with no descriptor, or a descriptor without a writer, fails the progress record with
// NoCodec and writes nothing.
void BuiltinWrite(int code, TIEStream& stream, TIEBitmap& bmp, TIOParamsVals& params, TProgressRec& progress,
                  TIEMask* mask) {
  const TIEFormatDescriptor* d = Builtin(code);
  if (!d || !d->Write) {
    progress.Fail(TIEFailure::NoCodec);
    return;
  }
  d->Write(stream, bmp, params, progress, mask);
}

// Splits the list at ';' and compares each piece lower-cased: "TIF;TIFF" with "tiff" matches on
// the second piece. Because the loop runs while start <= size, the piece after a trailing ';' is
// also checked; empty pieces never match since want must be non-empty.
bool SuffixListHas(const std::string& suffixes, const std::string& extNoDot) {
  const std::string want = Lower(extNoDot);
  size_t start = 0;
  while (start <= suffixes.size()) {
    size_t end = suffixes.find(';', start);
    if (end == std::string::npos) end = suffixes.size();
    if (Lower(suffixes.substr(start, end - start)) == want && !want.empty()) return true;
    start = end + 1;
  }
  return false;
}

// Reads up to n bytes from the stream's position and puts the position back.
std::vector<uint8_t> PeekBytes(TIEStream& s, int64_t n) {
  // The buffer is cut to the count Read returned, so near the end of the stream fewer than n bytes
  // come back.
  const int64_t pos = s.Position();
  std::vector<uint8_t> buf(size_t(std::max<int64_t>(n, 0)));
  const int64_t got = s.Read(buf.data(), n);
  buf.resize(size_t(std::max<int64_t>(got, 0)));
  s.SetPosition(pos);
  return buf;
}

// The leading bytes as text, up to the first zero byte within `limit` bytes.
std::string HeadText(const std::vector<uint8_t>& head, size_t limit) {
  std::string t;
  // Stops at the limit, at the end of the data or at the first zero byte, whichever comes first.
  for (size_t i = 0; i < limit && i < head.size() && head[i] != 0; ++i) t += char(head[i]);
  return t;
}

}  // namespace ioimpl

using namespace ioimpl;

namespace {

// --- registry ---
std::mutex gRegistryLock;
// Built-in entries fill the first gBuiltinCount slots and run-time entries follow them.
std::vector<TIEFormatEntry> gRegistry;  // guarded by gRegistryLock
// IEUnregisterFormat starts its search at this index, which keeps built-in entries from being
// removed.
int gBuiltinCount = 0;

// Reader of a built-in format outside the component (used by the registry path
// and by the parameters-only reads).
void BuiltinRead(int code, TIEStream& stream, TIEBitmap& bmp, TIOParamsVals& params, TProgressRec& progress,
                 bool paramsOnly, TIEMask* mask) {
  // A code with no descriptor or reader fails with NoCodec, in the same way as BuiltinWrite.
  const TIEFormatDescriptor* d = Builtin(code);
  if (!d || !d->Read) {
    progress.Fail(TIEFailure::NoCodec);
    return;
  }
  d->Read(stream, bmp, params, progress, paramsOnly, mask);
}

// Rebuilds the list under the lock from the descriptors. The reader and writer lambdas capture
// only the code and look the descriptor up again on each call. Built-in entries get no Prober, so
// their content tests run only through ProbeOrdered.
void BuildRegistry() {
  std::lock_guard<std::mutex> lock(gRegistryLock);
  gRegistry.clear();
  for (const TIEFormatDescriptor* d : IEBuiltinFormats()) {
    // Video files have no registry entry: the open dialog lists them apart.
    if (d->IsVideo) continue;
    TIEFormatEntry e;
    e.Code = d->Code;
    e.Title = d->Title;
    e.Suffixes = d->Suffixes;
    e.OptionsPage = d->OptionsPage;
    const int code = d->Code;
    if (d->Read)
      e.Reader = [code](TIEStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, bool po, TIEMask* m) {
        BuiltinRead(code, s, b, p, pr, po, m);
      };
    if (d->Write)
      e.Writer = [code](TIEStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, TIEMask* m) {
        BuiltinWrite(code, s, b, p, pr, m);
      };
    gRegistry.push_back(std::move(e));
  }
  // clear() has just dropped any run-time entries, so this count covers only built-in entries.
  gBuiltinCount = int(gRegistry.size());
}

// firstSuffix is the text before the first ';', or the whole list when there is none: "TIF;TIFF"
// gives "TIF". Video formats have no registry entry, so for their codes this returns false.
bool LookupFormatInfo(int code, std::string& title, std::string& firstSuffix) {
  TIEFormatEntry e;
  if (!IEFindFormatByCode(code, e)) return false;
  title = e.Title;
  firstSuffix = e.Suffixes.substr(0, e.Suffixes.find(';'));
  return true;
}

}  // namespace

// call_once runs the set-up a single time, and concurrent callers wait until it completes. Each
// descriptor's Startup runs before the registry is built, and the Describe look-up is installed
// last.
void IEInitialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    InstallDefaultGIFCoders();
    SetTempDirectory("");
    InitURLFetching();
    for (const TIEFormatDescriptor* d : IEBuiltinFormats())
      if (d->Startup) d->Startup();
    BuildRegistry();
    SetFormatInfoLookup(&LookupFormatInfo);
  });
}

bool IERegisterFormat(const TIEFormatEntry& entry) {
  // Code 0 is refused because detection returns 0 to mean that no format was found.
  if (entry.Code == 0) return false;
  std::lock_guard<std::mutex> lock(gRegistryLock);
  for (const auto& e : gRegistry)
    if (e.Code == entry.Code) return false;
  TIEFormatEntry e = entry;
  // Both texts are cut to 80 bytes, so a longer suffix list loses whatever lies past that point.
  if (e.Title.size() > 80) e.Title.resize(80);
  if (e.Suffixes.size() > 80) e.Suffixes.resize(80);
  gRegistry.push_back(std::move(e));
  return true;
}

bool IEUnregisterFormat(int code) {
  std::lock_guard<std::mutex> lock(gRegistryLock);
  // Only indices from gBuiltinCount onward are searched, and only the first match is erased; a
  // built-in or unknown code returns false.
  for (size_t i = size_t(gBuiltinCount); i < gRegistry.size(); ++i) {
    if (gRegistry[i].Code == code) {
      gRegistry.erase(gRegistry.begin() + std::ptrdiff_t(i));
      return true;
    }
  }
  return false;
}

std::vector<TIEFormatEntry> IEFormatEntries() {
  std::lock_guard<std::mutex> lock(gRegistryLock);
  // Callers get a copy, so they can walk the entries and run their probers without holding the
  // lock.
  return gRegistry;
}

// Built from the descriptors rather than the registry, with AVI left out. These entries carry no
// reader, writer or prober.
std::vector<TIEFormatEntry> IEVideoEntries() {
  std::vector<TIEFormatEntry> out;
  for (const TIEFormatDescriptor* d : IEBuiltinFormats()) {
    if (!d->IsVideo || d->Code == ioAVI) continue;
    TIEFormatEntry e;
    e.Code = d->Code;
    e.Title = d->Title;
    e.Suffixes = d->Suffixes;
    out.push_back(std::move(e));
  }
  return out;
}

std::string IEVideoPatterns() {
  std::string out;
  for (const TIEFormatEntry& e : IEVideoEntries()) {
    size_t start = 0;
    while (start < e.Suffixes.size()) {
      size_t end = e.Suffixes.find(';', start);
      if (end == std::string::npos) end = e.Suffixes.size();
      // Empty pieces are skipped by the end > start test; "MP4;M4V" becomes "*.mp4;*.m4v".
      if (end > start) out += (out.empty() ? "*." : ";*.") + Lower(e.Suffixes.substr(start, end - start));
      start = end + 1;
    }
  }
  return out;
}

// One leading dot is dropped, and an empty remainder returns false. The first entry in registry
// order wins, so a built-in entry comes before a run-time entry that lists the same suffix.
// MoreSuffixes is not consulted here.
bool IEFindFormatByExtension(const std::string& ext, TIEFormatEntry& out) {
  std::string e = ext;
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  if (e.empty()) return false;
  std::lock_guard<std::mutex> lock(gRegistryLock);
  for (const auto& entry : gRegistry) {
    if (SuffixListHas(entry.Suffixes, e)) {
      out = entry;
      return true;
    }
  }
  return false;
}

bool IEFindFormatByCode(int code, TIEFormatEntry& out) {
  std::lock_guard<std::mutex> lock(gRegistryLock);
  for (const auto& entry : gRegistry) {
    if (entry.Code == code) {
      out = entry;
      return true;
    }
  }
  return false;
}

std::string IEExtractExtension(const std::string& fileName) {
  // The last dot counts only when no '/' follows it: "dir.v2/file" gives "" and "/a/b.PNG" gives
  // ".png". A name ending in a dot gives ".".
  const size_t dot = fileName.rfind('.');
  if (dot == std::string::npos) return "";
  const size_t slash = fileName.find_last_of('/');
  if (slash != std::string::npos && slash > dot) return "";
  return Lower(fileName.substr(dot));
}

// ---------------------------------------------------------------------------
// Detection

namespace {
// Built-in descriptors with a content test, strongest signatures first.
const std::vector<const TIEFormatDescriptor*>& ProbeOrdered() {
  // Built once, on first use. stable_sort keeps the descriptor list order among equal ProbeOrder
  // values.
  static const std::vector<const TIEFormatDescriptor*> kOrdered = [] {
    std::vector<const TIEFormatDescriptor*> v;
    for (const TIEFormatDescriptor* d : IEBuiltinFormats())
      if (d->Probe) v.push_back(d);
    std::stable_sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->ProbeOrder < b->ProbeOrder; });
    return v;
  }();
  return kOrdered;
}
}  // namespace

// Detection runs three passes that stop at the first hit: probers of registry entries (in practice
// run-time ones), then stream header tags, then the built-in content tests in ProbeOrdered order.
// Each probe starts and ends at the starting position.
int FindStreamFormat(TIEStream& stream) {
  const int64_t start = stream.Position();
  int result = 0;
  auto probe = [&](const auto& fn) {
    stream.SetPosition(start);
    const bool ok = fn(stream);
    stream.SetPosition(start);
    return ok;
  };
  try {
    // The length is counted from the starting position, not from the start of the stream.
    const int64_t len = stream.Size() - start;
    for (const auto& e : IEFormatEntries()) {
      if (e.Prober && probe(e.Prober)) {
        result = e.Code;
        break;
      }
    }
    if (result == 0) {
      // Streams may carry a 12-byte header naming the format ("JFIF", "PCX2").
      // Older short headers: the tag and a zero byte, no length.
      const std::vector<uint8_t> head = PeekBytes(stream, 16);
      for (const TIEFormatDescriptor* d : IEBuiltinFormats()) {
        // A long tag needs more than 12 bytes left and is compared with the text read from the
        // first 5 bytes, up to a zero byte. A short tag needs more than 4 bytes left and is
        // compared with the first 4 bytes.
        if ((d->StreamHeaderTag && len > 12 && HeadText(head, 5) == d->StreamHeaderTag) ||
            (d->ShortStreamHeaderTag && len > 4 && HeadText(head, 4) == d->ShortStreamHeaderTag)) {
          result = d->Code;
          break;
        }
      }
    }
    if (result == 0) {
      for (const TIEFormatDescriptor* d : ProbeOrdered()) {
        if (probe(d->Probe)) {
          result = d->Code;
          break;
        }
      }
    }
  } catch (const std::exception&) {
    // Any std::exception raised while sizing, peeking or probing makes the result 0.
    result = 0;
  }
  stream.SetPosition(start);
  return result;
}

int FindFileFormat(const std::string& fileName, bool checkExtension) {
  try {
    TIEFileStream fs(fileName, TFileMode::Read);
    const int result = FindStreamFormat(fs);
    // Passing checkExtension as false returns the content result unchanged.
    if (result == 0 || !checkExtension) return result;
    TIEFormatEntry entry;
    // With the check on, a file whose extension has no registry entry gives 0 even when its
    // content was recognised.
    if (!IEFindFormatByExtension(IEExtractExtension(fileName), entry)) return 0;
    // The extension's format accepts the content of a format sharing its test.
    return IEFormatByExtensionAmongAlike(result, fileName) == entry.Code ? entry.Code : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// Returns `found` unless both codes have built-in descriptors with the same non-null Probe.
// Run-time entries have no descriptor, so for them `found` is always returned.
int IEFormatByExtensionAmongAlike(int found, const std::string& fileName) {
  TIEFormatEntry entry;
  if (found == 0 || !IEFindFormatByExtension(IEExtractExtension(fileName), entry)) return found;
  const TIEFormatDescriptor* own = Builtin(entry.Code);
  const TIEFormatDescriptor* d = Builtin(found);
  return own && d && own->Probe && own->Probe == d->Probe ? entry.Code : found;
}

}  // namespace tavrelo
