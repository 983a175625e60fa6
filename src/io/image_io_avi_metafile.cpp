// Video (AVI) frames and metafiles: kept apart from the other loads until their
// readers are built.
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

// ---------------------------------------------------------------------------
// AVI: no video reader is built in yet.

int TImageIO::OpenAVIFile(const std::string& fileName) {
  CloseAVIFile();
  params_.AVI_Frames = 0;
  params_.FileName = fileName;
  params_.FileFormat = 0;
  AbortFlag = true;
  return 0;
}

void TImageIO::LoadAVIFrame(int index) {
  if (StartInBackground(TIEIOThread::kIntProc, [this, index] { LoadAVIFrame(index); }, {}, nullptr,
                        index))
    return;
  AbortFlag = false;
  // Nothing is open, so no frame can be read.
  FinishWork();
}

void TImageIO::CloseAVIFile() {}

}  // namespace tavrelo
