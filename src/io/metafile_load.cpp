// SPDX-License-Identifier: GPL-3.0-or-later
// Metafiles load by file name only, drawn at a size the caller chooses.
#include <vector>

#include "formats/metafile.h"
#include "io/image_io.h"
#include "io/io_internal.h"

namespace tavrelo {

using namespace ioimpl;

void TImageIO::LoadMetafile(const std::string& fileName, int width, bool transparent, int height) {
  // On the worker the call comes back here, StartInBackground returns false there, and the load
  // runs on that thread.
  if (StartInBackground(
          TIEIOThread::kMetafile,
          [this, fileName, width, transparent, height] { LoadMetafile(fileName, width, transparent, height); },
          fileName, nullptr, width))
    return;
  if (!BeginWork(true)) return;
  // Held until the method returns, so every return path below passes through it.
  FinishGuard finish(*this);
  params_.ClearMetadata();
  TIEFileStream fs(fileName, TFileMode::Read);
  AbortFlag = false;
  TProgressRec pr = MakeProgress();
  std::vector<uint8_t> data;
  int format = ioWMF;
  TIEMetafileInfo info;
  // The format stays ioWMF unless the bytes and the header are read and the header says Enhanced.
  if (MetafileReadBytes(fs, data, pr) && MetafileReadInfo(data, info, pr) && info.Enhanced) format = ioEMF;
  BeginRead(format);
  TIEMask mask;
  // A mask is filled only for a transparent draw.
  if (!AbortFlag) DrawMetafile(data, width, height, Background(), *target_, transparent ? &mask : nullptr, params_, pr);
  FinishRead(format, mask, fileName);
}

}  // namespace tavrelo
