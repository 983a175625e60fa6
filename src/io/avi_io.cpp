#include "io/image_io.h"

namespace tavrelo {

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

// Loading a ".avi" file by name: its first frame.
void TImageIO::LoadAVIFromFile(const std::string& fileName) {
  if (StartInBackground(TIEIOThread::kFileProc, [this, fileName] { LoadFromFile(fileName); },
                        fileName))
    return;
  if (OpenAVIFile(fileName) == 0) {
    AbortFlag = true;
    FinishWork();
    return;
  }
  LoadAVIFrame(0);
  CloseAVIFile();
  params_.FileName = fileName;
  params_.FileFormat = ioAVI;
}

}  // namespace tavrelo
