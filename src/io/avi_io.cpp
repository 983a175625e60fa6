// SPDX-License-Identifier: GPL-3.0-or-later
// The AVI members of the component: thin calls into the video reader of
// formats/video, which opens AVI and the other video containers alike.
#include "formats/video.h"
#include "io/image_io.h"
#include "io/io_internal.h"

namespace tavrelo {

using namespace ioimpl;

int TImageIO::OpenAVIFile(const std::string& fileName) {
  CloseAVIFile();
  params_.AVI_Frames = 0;
  params_.FileName = fileName;
  params_.FileFormat = 0;
  AbortFlag = false;
  Failure.Clear();
  TProgressRec pr = MakeProgress();
  std::unique_ptr<TIEStream> file;
  try {
    file = std::make_unique<TIEFileStream>(fileName, TFileMode::Read);
  } catch (const std::exception& e) {
    pr.Fail(TIEFailure::CannotOpen, e.what());
    return 0;
  }
  TIEStream& s = *file;
  avi_ = TIEVideoReader::Open(s, std::move(file), pr);
  if (!avi_) return 0;
  params_.AVI_Frames = avi_->Count();
  params_.AVI_DelayMs = 0;
  return avi_->Count();
}

void TImageIO::LoadAVIFrame(int index) {
  if (StartInBackground(
          TIEIOThread::kIntProc, [this, index] { LoadAVIFrame(index); }, {}, nullptr, index))
    return;
  if (!BeginWork(false)) return;
  FinishGuard finish(*this);
  if (!avi_ || unsigned(index) >= unsigned(avi_->Count())) return;
  params_.AVI_Frames = avi_->Count();
  params_.AVI_DelayMs = avi_->NominalDelayMs();
  TProgressRec pr = MakeProgress();
  target_->DropAlphaPlane();
  // A frame that cannot be decoded leaves the bitmap as it was; the flag and
  // the reason say so.
  if (avi_->Read(index, *target_, params_, pr)) PostLoadUpdate();
}

void TImageIO::CloseAVIFile() { avi_.reset(); }

// Loading a video file by name: its first frame.
void TImageIO::LoadVideoFromFile(const std::string& fileName, int format) {
  if (StartInBackground(
          TIEIOThread::kFileProc, [this, fileName] { LoadFromFile(fileName); }, fileName))
    return;
  if (OpenAVIFile(fileName) == 0) {
    AbortFlag = true;
    FinishWork();
    return;
  }
  LoadAVIFrame(0);
  CloseAVIFile();
  params_.FileName = fileName;
  params_.FileFormat = format;
}

}  // namespace tavrelo
