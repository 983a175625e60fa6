// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes to the WMF and EMF record players: the probes, the
// header reader, a drawing at a small given size with the key-colour pass,
// and the format readers at the picture's own size (held to a megapixel).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/metafile.h"
#include "image/limits.h"
#include "image/settings.h"

using namespace tavrelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    GlobalFileThreshold = int64_t(1) << 40;  // keep pixels in memory
    TIEImageLimits limits;
    limits.MaxPixels = int64_t(1) << 20;
    SetIEImageLimits(limits);
    return true;
  }();
  (void)once;
  const std::vector<uint8_t> bytes(data, data + size);
  {
    TIEMemoryStream stream(data, size);
    WMFProbe(stream);
    stream.SetPosition(0);
    EMFProbe(stream);
  }
  {
    TIEMetafileInfo info;
    std::atomic<bool> aborted = false;
    TProgressRec progress;
    progress.Aborting = &aborted;
    MetafileReadInfo(bytes, info, progress);
  }
  {
    TIEBitmap bmp;
    TIEMask alpha;
    TIOParamsVals params;
    std::atomic<bool> aborted = false;
    TProgressRec progress;
    progress.Aborting = &aborted;
    DrawMetafile(bytes, 40, 24, 0x808080, bmp, &alpha, params, progress);
  }
  for (const TIEFormatDescriptor* f : {&WMFFormat(), &EMFFormat()}) {
    TIEMemoryStream stream(data, size);
    if (!f->Probe(stream)) continue;
    stream.SetPosition(0);
    TIEBitmap bmp;
    TIOParamsVals params;
    std::atomic<bool> aborted = false;
    TProgressRec progress;
    progress.Aborting = &aborted;
    f->Read(stream, bmp, params, progress, false, nullptr);
  }
  return 0;
}
