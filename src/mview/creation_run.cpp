#include "mview/creation_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <exception>

#include "io/image_holder.h"
#include "io/image_io.h"
#include "io/image_sequence.h"
#include "mview/video_frames.h"

namespace tavrelo {

namespace {

// Milliseconds of a delay text; false when the text is not a decimal integer.
bool ParseDelay(const std::string& text, int& ms) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  while (first < last && *first == ' ') ++first;
  while (last > first && last[-1] == ' ') --last;
  if (first < last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, ms);
  return first < last && ec == std::errc() && ptr == last;
}

// Every frame is written as the whole picture read, at the top left of the screen,
// in the version and row order of our own files: where the source placed its frame
// and how it coded it must not carry over from the reading record (nor from an
// earlier run). Its transparency is its alpha plane's.
void NewFrameGeometry(TIOParamsVals& r) {
  r.GIF_FrameLeft = 0;
  r.GIF_FrameTop = 0;
  r.GIF_InterlaceFlag = false;
  r.GIF_Version = "GIF89a";
  r.GIF_UseTransparency = false;
}

}  // namespace

bool FolderExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct TCreationRun::Impl {
  // Holders first: the components attached to them go before them.
  TImageHolder holder1, holder2, holder3;
  TImageIO io1{&holder1};
  TImageIO io2{&holder2};
  TImageIO io3{&holder2};

  // The video file frames were last read from, kept open for the next frame:
  // frames of one clip in order decode once each and never seek.
  std::string videoPath;
  std::unique_ptr<TIEImageSequence> video;

  // Reads image `index` of path with io; video frames and icon images by their
  // number, TIFF pages and GIF frames through their index fields.
  void ReadFrame(TImageIO& io, const std::string& path, int index) {
    const std::string ext = UpperExtension(path);
    TIOParamsVals& r = io.ParamRecord();
    if (ext == ".TIFF" || ext == ".TIF") {
      r.TIFF_PageIndex = index;
      io.LoadTIFFFile(path);
    } else if (ext == ".GIF") {
      r.GIF_FrameIndex = index;
      io.LoadGIFFile(path);
    } else if (path == videoPath || IsVideoFile(path)) {
      ReadVideoFrame(io, path, index);
    } else {
      if (ext == ".ICO") r.ICO_IconIndex = index;
      io.LoadFromFile(path);
    }
  }

  void ReadVideoFrame(TImageIO& io, const std::string& path, int index) {
    io.AbortFlag = true;
    if (path != videoPath || !video) {
      video.reset();
      videoPath = path;
      TIOParamsVals settings;
      video = IEOpenImageSequence(path, settings, io.Failure);
      if (!video) return;
    }
    bool aborted = false;
    TProgressRec progress;
    progress.Aborting = &aborted;
    progress.Failure = &io.Failure;
    TIOParamsVals& r = io.ParamRecord();
    io.AbortFlag = !video->Read(index, *io.TargetBitmap(), r, progress, nullptr);
    r.FileName = path;
  }

  void CloseVideo() {
    video.reset();
    videoPath.clear();
  }
};

TCreationRun::TCreationRun() : d_(std::make_unique<Impl>()) { IEInitialize(); }
TCreationRun::~TCreationRun() = default;

TImageHolder& TCreationRun::ImageHolder1() { return d_->holder1; }
TImageHolder& TCreationRun::ImageHolder2() { return d_->holder2; }
TImageHolder& TCreationRun::ImageHolder3() { return d_->holder3; }
TImageIO& TCreationRun::ImageIO1() { return d_->io1; }
TImageIO& TCreationRun::ImageIO2() { return d_->io2; }
TImageIO& TCreationRun::ImageIO3() { return d_->io3; }

void TCreationRun::Reset() {
  for (TImageHolder* h : {&d_->holder1, &d_->holder2, &d_->holder3}) {
    h->ClearImage();
    h->EmptyImage();
    TIOParamsVals& r = h->ParamRecord();
    r.FileName.clear();
    r.ClearMetadata();
    r.ResetToDefaults();
  }
  for (TImageIO* io : {&d_->io1, &d_->io2, &d_->io3}) io->ParamRecord().ResetToDefaults();
}

TCreationResult TCreationRun::Run(std::vector<TFrameEntry>& frames, TCreationOptions& options) {
  // No file stays open between runs (the user may change it meanwhile).
  struct CloseAtEnd {
    Impl& d;
    ~CloseAtEnd() { d.CloseVideo(); }
  } closeAtEnd{*d_};
  TCreationResult result;
  std::string folder = options.OutputFolder;
  if (!FolderExists(folder)) {
    result.Status = TCreationStatus::FolderMissing;
    return result;
  }
  if (folder.back() != '/') folder += '/';

  for (std::string& line : options.CommentLines)
    if (line.empty()) line = " ";
  for (TImageHolder* h : {&d_->holder1, &d_->holder2, &d_->holder3}) {
    h->ClearImage();
    h->EmptyImage();
  }
  result.OutputFile =
      options.OutputFile.empty() ? folder + options.OutputName + ".GIF" : options.OutputFile;
  const int action = std::clamp(options.Action, 0, 3);

  if (frames.empty()) {
    result.Status = TCreationStatus::NoFrames;
    return result;
  }
  if (options.OutputName.empty()) {
    result.Status = TCreationStatus::NoName;
    return result;
  }

  const int count = int(frames.size());
  const int bits = std::clamp(options.BitsPerSample, 1, 8);
  const int samples = std::clamp(options.SamplesPerPixel, 1, 3);
  // Frames in the output so far: the index the next one is inserted at. A frame
  // that could not be read or written is not in the file, so it does not count.
  int inFile = 0;
  for (int i = 0; i < count; ++i) {
    TFrameEntry& frame = frames[size_t(i)];
    const std::string where = "frame " + std::to_string(i + 1) + ": ";
    TImageIO& reader = i == 0 ? d_->io1 : d_->io3;
    std::string path;
    int delay = 0;
    bool readable = false;
    try {
      path = SourceTagPath(frame.SourceTag);
      const int index = SourceTagFrame(frame.SourceTag) - 1;
      if (frame.DelayText.empty()) frame.DelayText = std::to_string(options.DelayBoxMs);
      int ms = 0;
      if (!ParseDelay(frame.DelayText, ms)) {
        result.FrameErrors.push_back(where + "delay '" + frame.DelayText + "' is not a number");
        ms = options.DelayBoxMs;
      }
      // The file stores hundredths of a second in 16 bits.
      delay = std::clamp(ms / 10, 0, 65535);

      reader.Failure.Clear();
      d_->ReadFrame(reader, path, index);
      readable = !reader.AbortFlag;
    } catch (const std::exception& e) {
      result.Status = TCreationStatus::ReadError;
      result.Error = where + (path.empty() ? frame.SourceTag : path) + ": " + e.what();
      return result;
    }
    if (!readable) {
      // What the holder kept is not this frame's picture: the frame is left out.
      const std::string why = reader.Failure.Text();
      result.FrameErrors.push_back(where + path + ": cannot be read" +
                                   (why.empty() ? "" : " (" + why + ")"));
    } else {
      // The first frame that reaches the file creates it; until one has, nothing is
      // inserted, so a run never adds its frames to what the output held before.
      // A failing insertion is noted and the run goes on: the file keeps the frames
      // written before, and later frames may still succeed.
      const bool creates = inFile == 0;
      TImageIO& writer = i == 0 ? d_->io1 : d_->io2;
      TIOParamsVals& w = writer.ParamRecord();
      if (!options.AutoBits) {
        w.BitsPerSample = bits;
        w.SamplesPerPixel = samples;
      } else if (i > 0) {
        w.BitsPerSample = d_->io3.ParamRecord().BitsPerSample;
        w.SamplesPerPixel = d_->io3.ParamRecord().SamplesPerPixel;
      }
      NewFrameGeometry(w);
      w.GIF_FrameDelay = delay;
      w.GIF_Action = uint8_t(action);
      std::string failed;
      try {
        if (creates) {
          w.GIF_CommentLines = options.CommentLines;
          writer.SaveGIFFile(result.OutputFile);
          if (writer.AbortFlag) failed = "cannot be written";
          // The logical screen starts at the first frame's size each run and grows
          // with every frame inserted.
          TIOParamsVals& screen = d_->io2.ParamRecord();
          screen.GIF_ScreenWidth = writer.TargetBitmap()->Width();
          screen.GIF_ScreenHeight = writer.TargetBitmap()->Height();
        } else {
          w.GIF_FrameIndex = inFile;
          writer.InsertGIFFrame(result.OutputFile);
          if (writer.AbortFlag) failed = "cannot be inserted";
        }
      } catch (const std::exception& e) {
        if (creates) {
          // The output cannot be created: no later frame can be written either.
          result.Status = TCreationStatus::WriteError;
          result.Error = where + result.OutputFile + ": " + e.what();
          return result;
        }
        failed = e.what();
      }
      if (failed.empty()) ++inFile;
      else result.FrameErrors.push_back(where + failed);
    }
    ++result.Written;

    if (OnFrameDone) OnFrameDone(result.Written, count);
    if (BreakRequested && BreakRequested()) {
      if (result.Written < count) result.Status = TCreationStatus::Broken;
      break;
    }
  }
  return result;
}

}  // namespace tavrelo
