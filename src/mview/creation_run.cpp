#include "mview/creation_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>

#include "io/image_holder.h"
#include "io/image_io.h"
#include "io/image_sequence.h"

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

  // The source file last read from, kept open while consecutive frames come from
  // it: a many-image reader keeps its decoder state, so the frames of one GIF,
  // TIFF, icon or video file read in order cost each frame once.
  struct OpenSource {
    std::string path;
    int format = 0;
    std::unique_ptr<TIEImageSequence> images;  // null for one-image formats
    TIEFailureInfo why;                        // why `images` could not be opened
  } source;

  // Reads image `index` of path with io. Files of many images (by content, else
  // by extension) are read through their many-image reader, so the run reads the
  // very image the strip showed; other files (and URLs) with LoadFromFile.
  void ReadFrame(TImageIO& io, const std::string& path, int index) {
    if (path != source.path) Open(path);
    if (!IEReadsManyImages(source.format)) {
      io.LoadFromFile(path);
      return;
    }
    if (!source.images) {
      io.AbortFlag = true;
      io.Failure = source.why;
      return;
    }
    io.LoadFromSequence(*source.images, index, source.format, path);
  }

  void Open(const std::string& path) {
    source = OpenSource{};
    source.path = path;
    if (path.empty() || IsURLName(path)) return;
    std::unique_ptr<TIEFileStream> fs;
    try {
      fs = std::make_unique<TIEFileStream>(path, TFileMode::Read);
      source.format = IEDetectFormat(*fs, path);
    } catch (const std::exception&) {
      return;  // LoadFromFile reports the file that cannot be opened
    }
    if (!IEReadsManyImages(source.format)) return;
    TIOParamsVals settings;
    source.images = IEOpenImageSequence(std::move(fs), settings, source.why, source.format);
  }

  static bool IsURLName(const std::string& path) {
    std::string head = path.substr(0, 8);
    for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
    return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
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
  TCreationResult result;
  // Sources stay open for one run only: a file changed between runs is read anew.
  struct CloseSource {
    Impl& d;
    ~CloseSource() { d.source = Impl::OpenSource{}; }
  } closeSource{*d_};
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
