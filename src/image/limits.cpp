// SPDX-License-Identifier: GPL-3.0-or-later
#include "image/limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>

namespace tavrelo {

namespace {
// One mutex guards gLimits. Every read or write goes through IEImageLimits or SetIEImageLimits
// under it, so a caller never sees a half-written set of limits.
std::mutex gLimitsLock;
TIEImageLimits gLimits;  // guarded by gLimitsLock

// Formats the size detail of a failure, for example 640 and 480 give "640x480 pixels".
std::string SizeText(int64_t w, int64_t h) { return std::to_string(w) + "x" + std::to_string(h) + " pixels"; }
}  // namespace

// TIEFailure::None maps to an empty string, so TIEFailureInfo::Text shows only the detail. The
// trailing return covers a value outside the listed enumerators.
const char* IEFailureText(TIEFailure reason) {
  switch (reason) {
    case TIEFailure::None: return "";
    case TIEFailure::CannotOpen: return "cannot open";
    case TIEFailure::UnknownFormat: return "unknown format";
    case TIEFailure::NoCodec: return "format not supported";
    case TIEFailure::BadHeader: return "bad header";
    case TIEFailure::Truncated: return "truncated image data";
    case TIEFailure::BadData: return "corrupt image data";
    case TIEFailure::Unsupported: return "unsupported variant";
    case TIEFailure::TooLarge: return "too large";
    case TIEFailure::TooComplex: return "too complex";
    case TIEFailure::NoSuchImage: return "no such image";
    case TIEFailure::WriteFailed: return "cannot write";
    case TIEFailure::Network: return "network error";
    case TIEFailure::Cancelled: return "cancelled";
  }
  return "failed";
}

std::string TIEFailureInfo::Text() const {
  std::string t = IEFailureText(Reason);
  // With a reason the detail goes in parentheses: TooLarge plus "640x480 pixels" gives "too large
  // (640x480 pixels)". With an empty reason text the detail stands alone.
  if (!Detail.empty()) t += t.empty() ? Detail : " (" + Detail + ")";
  return t;
}

TIEImageLimits IEImageLimits() {
  std::lock_guard<std::mutex> lock(gLimitsLock);
  return gLimits;
}

void SetIEImageLimits(const TIEImageLimits& limits) {
  std::lock_guard<std::mutex> lock(gLimitsLock);
  gLimits = limits;
}

// A MaxMemory of zero or less means the budget is derived from the system. Each source only ever
// lowers the running minimum. A memory.max that does not parse as a number (such as the word
// "max") fails the extraction and is ignored.
int64_t IEMemoryBudget() {
  const int64_t set = IEImageLimits().MaxMemory;
  if (set > 0) return set;
  int64_t least = INT64_MAX;
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) least = int64_t(pages) * pageSize;
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) least = std::min(least, int64_t(rl.rlim_cur));
  std::ifstream cg("/sys/fs/cgroup/memory.max");
  int64_t cgroup = 0;
  if (cg >> cgroup && cgroup > 0) least = std::min(least, cgroup);
  // Dividing before multiplying keeps the result from overflowing. For example, 8 GiB physical
  // memory with no other limit gives 6 GiB. INT64_MAX means no source gave a value.
  return least == INT64_MAX ? INT64_MAX : least / 4 * 3;
}

void IEFailOutOfMemory(const TProgressRec& progress, const std::string& what) {
  progress.Fail(TIEFailure::TooLarge, what.empty() ? "not enough memory" : "not enough memory for " + what);
}

// A negative size counts as zero, and a WorkPerByte below 1 counts as 1. For example, a 1000-byte
// file at 4096 per byte gets (1000 + 524288) x 4096 = 2151579648 units.
int64_t IEWorkBudget(int64_t fileBytes) {
  const int64_t perByte = std::max<int64_t>(1, IEImageLimits().WorkPerByte);
  const int64_t bytes = std::max<int64_t>(0, fileBytes) + kWorkFloorBytes;
  return bytes > INT64_MAX / perByte ? INT64_MAX : bytes * perByte;
}

void IEFailTooComplex(const TProgressRec& progress, const std::string& what) {
  progress.Fail(TIEFailure::TooComplex, what);
}

bool IECheckImageSize(int64_t width, int64_t height, const TProgressRec& progress, int64_t dataBytes,
                      int64_t maxPixelsPerByte) {
  // This check runs before the limits so that the division by height below never sees zero or a
  // negative number.
  if (width <= 0 || height <= 0) {
    progress.Fail(TIEFailure::BadHeader, "image size " + std::to_string(width) + "x" + std::to_string(height));
    return false;
  }
  const TIEImageLimits lim = IEImageLimits();
  // Sides are compared first so the product below cannot overflow.
  if (width > lim.MaxSide || height > lim.MaxSide || width > lim.MaxPixels / height) {
    progress.Fail(TIEFailure::TooLarge, SizeText(width, height));
    return false;
  }
  // This runs only when both the data size and the expansion bound are known. Here width*height is
  // at most MaxPixels, so it cannot overflow. For example, 100 bytes at 8 pixels per byte gives
  // room (100+4096)*8 = 33568, so a 200x200 image (40000 pixels) fails as Truncated.
  if (dataBytes >= 0 && maxPixelsPerByte > 0) {
    // A few kilobytes of slack: tiny files of tiny images carry fixed overheads.
    const int64_t room =
        (dataBytes + 4096) > INT64_MAX / maxPixelsPerByte ? INT64_MAX : (dataBytes + 4096) * maxPixelsPerByte;
    if (width * height > room) {
      progress.Fail(TIEFailure::Truncated, SizeText(width, height) + " from " + std::to_string(dataBytes) + " bytes");
      return false;
    }
  }
  return true;
}

}  // namespace tavrelo
