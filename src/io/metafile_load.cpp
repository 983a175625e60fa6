// Metafiles: kept apart from the other loads until their renderer is built.
#include "io/image_io.h"

namespace tavrelo {

void TImageIO::LoadMetafile(const std::string& fileName, int width, bool transparent, int height) {
  if (StartInBackground(
          TIEIOThread::kMetafile,
          [this, fileName, width, transparent, height] {
            LoadMetafile(fileName, width, transparent, height);
          },
          fileName, nullptr, width))
    return;
  // No metafile renderer is built into this program yet.
  AbortFlag = true;
  FinishWork();
}

}  // namespace tavrelo
