// SPDX-License-Identifier: GPL-3.0-or-later
// A 20000 x 20000 ie24bgr bitmap (1.2 GB) kept in a temporary file: fill it row by
// row, read it back and check every byte, then report the time of each pass and
// the peak resident memory of the process. The point is that the pixels never
// need to be in memory at once, so the peak stays near the size of a row.
//
// Usage: image_bigbitmap_bench [width height]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/bitmap.h"

using namespace tavrelo;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;  // KiB on Linux
}

// Byte i of row y: a pattern that differs between neighbouring rows and columns,
// so a row written to the wrong place or a stale mapping shows up.
inline uint8_t Pattern(int y, int i) { return uint8_t(i * 7 + y * 13 + (y >> 8)); }

}  // namespace

int main(int argc, char** argv) {
  const int width = argc > 2 ? std::atoi(argv[1]) : 20000;
  const int height = argc > 2 ? std::atoi(argv[2]) : 20000;
  const long rssBefore = PeakRssKiB();

  TIEBitmap bmp;
  // Far below the image size, whatever the free memory of the machine is.
  const int64_t size = int64_t(IERowBytes(width, 24)) * height;
  bmp.SetFileThreshold(std::min<int64_t>(int64_t(64) << 20, size / 2));
  auto t0 = std::chrono::steady_clock::now();
  bmp.AllocatePixels(width, height, ie24bgr);
  if (bmp.Location() != ieTempFile) {
    std::fprintf(stderr, "expected the pixels in a temporary file, location is %d\n", int(bmp.Location()));
    return 1;
  }
  const double tAlloc = Seconds(t0);
  const int rowBytes = bmp.RowBytes();

  t0 = std::chrono::steady_clock::now();
  bmp.AccessMode = TIEBaseBitmap::amWrite;  // new rows: nothing to read first
  for (int y = 0; y < height; ++y) {
    uint8_t* row = bmp.RowPointer(y);
    for (int i = 0; i < rowBytes; ++i) row[i] = Pattern(y, i);
  }
  const double tFill = Seconds(t0);

  t0 = std::chrono::steady_clock::now();
  // The first read unmaps the last row written, which goes back with the write flag
  // it was mapped with.
  bmp.AccessMode = TIEBaseBitmap::amRead;
  int64_t wrong = 0;
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = bmp.RowPointer(y);
    for (int i = 0; i < rowBytes; ++i) wrong += row[i] != Pattern(y, i);
  }
  const double tRead = Seconds(t0);
  bmp.ReleasePixels();

  const double gib = double(rowBytes) * height / (1 << 30);
  std::printf("image        %d x %d ie24bgr, %.2f GiB in a temporary file\n", width, height, gib);
  std::printf("allocate     %.3f s\n", tAlloc);
  std::printf("fill         %.2f s (%.0f MiB/s)\n", tFill, gib * 1024 / tFill);
  std::printf("read back    %.2f s (%.0f MiB/s), %lld wrong bytes\n", tRead, gib * 1024 / tRead,
              static_cast<long long>(wrong));
  std::printf("peak RSS     %.1f MiB (%.1f MiB before the bitmap)\n", PeakRssKiB() / 1024.0, rssBefore / 1024.0);
  return wrong == 0 ? 0 : 1;
}
