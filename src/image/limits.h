// SPDX-License-Identifier: GPL-3.0-or-later
// One policy for how large an image any reader may allocate. Every reader checks
// the dimensions it found against the data present and against these settable,
// process-wide limits before it allocates, and says "too large" (with the size)
// for a valid image the policy refuses, "truncated" for one the data cannot hold.
#pragma once

#include <cstdint>
#include <new>
#include <string>

#include "image/ie_types.h"

namespace tavrelo {

struct TIEImageLimits {
  // Largest image, in pixels, whatever the format (2^30: a 32768x32768 picture;
  // large bitmaps live in a temporary file, so this bounds disk more than memory).
  int64_t MaxPixels = int64_t(1) << 30;
  // Longest side in pixels.
  int64_t MaxSide = int64_t(1) << 20;
  // Longest side of a picture drawn at a size of our choosing (metafiles): a
  // larger natural size is scaled down to it. The drawn picture is then held to
  // the two limits above like any other.
  int64_t MaxDrawnSide = 16000;
  // Longest side of a metafile drawn at its natural size when its header gives
  // no frame (a plain WMF sized by its window or by what it draws, an EMF by
  // its bounds): a larger one is scaled down to it. A size the caller asks for,
  // and the frame of a file that states one, are held to MaxDrawnSide only.
  int64_t MaxUnframedSide = 4096;
  // Work a read may do for each byte of its file, in the units its reader
  // counts (a metafile's records: output pixels they cover; a progressive
  // JPEG: pixels times scans); every file may do at least kWorkFloorBytes'
  // worth. Past it the read stops as "too complex".
  int64_t WorkPerByte = 4096;
  // Working memory a command may plan for, in bytes; 0: three quarters of what
  // the system gives the process (IEMemoryBudget).
  int64_t MaxMemory = 0;
};

// The limits in force; SetIEImageLimits changes them for the whole process
// (thread-safe; readers take a copy at the start of each check).
TIEImageLimits IEImageLimits();
void SetIEImageLimits(const TIEImageLimits& limits);

// Bytes' worth of work any file may do however small it is (2^31 units at the
// default WorkPerByte: about a second of drawing or decoding).
constexpr int64_t kWorkFloorBytes = int64_t(1) << 19;

// The work budget of a read of a file of `fileBytes` bytes: (fileBytes +
// kWorkFloorBytes) x WorkPerByte, saturating.
int64_t IEWorkBudget(int64_t fileBytes);

// Stops a read that exceeds its work budget: "too complex (what)".
void IEFailTooComplex(const TProgressRec& progress, const std::string& what);

// The working memory in force, in bytes: MaxMemory when set, else three
// quarters of the least of physical memory, the address-space limit and the
// control group's memory limit.
int64_t IEMemoryBudget();

// Checks a width x height image before allocating. Fails through progress with
// BadHeader for a zero or negative side, TooLarge over the limits, and
// Truncated when `dataBytes` (bytes of image data present; < 0 unknown) could
// not decode to that many pixels at `maxPixelsPerByte` (0: no such bound; a
// compressed format passes its best possible expansion). Returns true when the
// image may be allocated.
bool IECheckImageSize(int64_t width, int64_t height, const TProgressRec& progress, int64_t dataBytes = -1,
                      int64_t maxPixelsPerByte = 0);

// The reason for an allocation that failed while reading (std::bad_alloc, also
// from a library): "too large (not enough memory[ for what])".
void IEFailOutOfMemory(const TProgressRec& progress, const std::string& what = {});

// Runs a reader's `body`; an allocation failure inside becomes that reason
// instead of an exception. Returns false when it did.
template <class Body>
bool IEGuardAllocation(const TProgressRec& progress, Body&& body) {
  try {
    body();
    return true;
  } catch (const std::bad_alloc&) {
    IEFailOutOfMemory(progress);
    return false;
  }
}

}  // namespace tavrelo
