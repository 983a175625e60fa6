#include "cli/commands.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "cli/cli_support.h"
#include "io/preview_lines.h"
#include "io/image_io.h"
#include "mview/creation_run.h"
#include "mview/gif_rewrite.h"
#include "mview/frame_list.h"
#include "mview/image_list.h"
#include "mview/multi_image_io.h"
#include "mview/video_frames.h"

namespace tavrelo::cli {

namespace fs = std::filesystem;

namespace {

// Splits a command's arguments into options (with their values) and operands.
// `valued` lists the options that take a value ("--delay 40" or "--delay=40").
struct ParsedArgs {
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> operands;
};

ParsedArgs ParseArgs(const std::vector<std::string>& args, const std::vector<std::string>& valued,
                     const std::vector<std::string>& flags, const std::string& command) {
  ParsedArgs p;
  bool operandsOnly = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (operandsOnly || a.size() < 2 || a[0] != '-') {
      p.operands.push_back(a);
      continue;
    }
    if (a == "--") {
      operandsOnly = true;
      continue;
    }
    std::string name = a, value;
    bool inlineValue = false;
    if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) throw UsageError(command + ": " + name + " needs a value");
        value = args[++i];
      }
      p.options.emplace_back(name, value);
    } else if (!inlineValue && std::find(flags.begin(), flags.end(), name) != flags.end()) {
      p.options.emplace_back(name, "");
    } else {
      throw UsageError(command + ": unknown option '" + a + "'");
    }
  }
  return p;
}

std::string Absolute(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

bool IsURL(const std::string& name) {
  std::string head = name.substr(0, 7);
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return head == "http://";
}

// Adds the file's frames to the strip; a file that gives no image, or whose
// images cannot all be read, is an error here (the window keeps what it got).
int AddFramesOrFail(TMultiImageIO& multiIO, const std::string& path) {
  int added = 0;
  try {
    added = AddFileFrames(multiIO, path);
  } catch (const std::exception& e) {
    throw FileError(path + ": " + e.what());
  }
  if (added == 0) throw FileError(path + ": cannot be read (no image found)");
  if (multiIO.AbortRequested)
    throw FileError(path + ": frame " + std::to_string(added + 1) + " cannot be read");
  return added;
}

// Expands one file into frames exactly as Add file(s) does. Files the loader
// keeps as one frame need no decoding here: their tag is fixed and the creation
// run reads (and checks) them anyway. A video gives the frames `pick` chooses,
// each with how long it shows, from the container's index alone.
void ExpandFile(const std::string& path, TIEImageList& list, TMultiImageIO& multiIO,
                std::vector<TFrameEntry>& frames, const TVideoPick& pick) {
  if (!IsURL(path) && IsVideoFile(path)) {
    TIEFailureInfo why;
    if (AddVideoFrames(path, pick, frames, why) == 0) throw FileError(ReadFailureText(path, why));
    return;
  }
  if (!ExpandsToSeveralFrames(path)) {
    frames.push_back({MakeSourceTag(path, 1), ""});
    return;
  }
  list.RemoveAll();
  AddFramesOrFail(multiIO, path);
  std::vector<TFrameEntry> got = CollectFrames(multiIO);
  frames.insert(frames.end(), got.begin(), got.end());
  list.RemoveAll();
}

// Seconds (or a rate) as a decimal number in [lo, hi]; UsageError otherwise.
double ParseSeconds(const std::string& text, const std::string& option, double lo, double hi) {
  size_t used = 0;
  double v = 0;
  try {
    v = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (text.empty() || used != text.size() || !std::isfinite(v) || v < lo || v > hi) {
    char range[64];
    std::snprintf(range, sizeof range, "%g to %g", lo, hi);
    throw UsageError(option + ": '" + text + "' is not a number from " + range);
  }
  return v;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += (s.empty() ? "" : "\n") + l;
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------

int RunMake(const std::vector<std::string>& args, bool quiet) {
  ParsedArgs p = ParseArgs(args,
                           {"-o", "--output", "--delay", "--bits", "--samples", "--comment", "--loop",
                            "--from", "--to", "--fps", "--every"},
                           {"--optimize", "--no-optimize"}, "make");
  std::string out;
  int delay = 50;
  bool delayGiven = false;
  TVideoPick pick;
  std::optional<int> bits, samples;
  std::vector<std::string> comments;
  TGIFAnimOptions anim;
  for (auto& [name, value] : p.options) {
    if (name == "-o" || name == "--output") out = value;
    if (name == "--loop") anim.LoopCount = ParseInt(value, "--loop", -1, 65535);
    if (name == "--optimize") anim.Optimize = true;
    if (name == "--no-optimize") anim.Optimize = false;
    if (name == "--delay") {
      delay = ParseInt(value, "--delay", 0, 655350);
      delayGiven = true;
    }
    if (name == "--from") pick.From = ParseSeconds(value, "--from", 0, 1e7);
    if (name == "--to") pick.To = ParseSeconds(value, "--to", 0, 1e7);
    if (name == "--fps") pick.Fps = ParseSeconds(value, "--fps", 0.01, 100);
    if (name == "--every") pick.Every = ParseInt(value, "--every", 1, 1 << 20);
    if (name == "--bits") bits = ParseInt(value, "--bits", 1, 8);
    if (name == "--samples") samples = ParseInt(value, "--samples", 1, 3);
    if (name == "--comment") comments.push_back(value);
  }
  if (out.empty()) throw UsageError("make: the output file is missing (-o OUT.gif)");
  if (p.operands.empty()) throw UsageError("make: no input file given");
  if (pick.To >= 0 && pick.To <= pick.From) throw UsageError("make: --to must come after --from");
  if (pick.Fps > 0 && pick.Every > 1) throw UsageError("make: --fps and --every do not go together");
  // A rate also says how long the frames without a timing of their own show.
  if (pick.Fps > 0 && !delayGiven) delay = int(std::lround(1000 / pick.Fps));

  const fs::path outPath = Absolute(out);
  if (outPath.filename().empty() || outPath.stem().empty())
    throw UsageError("make: '" + out + "' names no file");
  const std::string folder = outPath.parent_path().string();
  if (!FolderExists(folder)) throw FileError(folder + ": Directory not found!");

  std::vector<TFrameEntry> frames;
  {
    TIEImageList list;
    TMultiImageIO multiIO(&list);
    ProgressBar bar("reading", quiet);
    int done = 0;
    for (const std::string& file : p.operands) {
      const std::string path = IsURL(file) ? file : Absolute(file);
      if (!IsURL(path)) RequireReadableFile(path);
      ExpandFile(path, list, multiIO, frames, pick);
      bar.Update(++done, int(p.operands.size()));
    }
  }

  TCreationOptions options;
  options.OutputFolder = folder;
  options.OutputName = outPath.stem().string();
  options.DelayBoxMs = delay;
  options.AutoBits = !bits && !samples;
  options.BitsPerSample = bits.value_or(8);
  options.SamplesPerPixel = samples.value_or(3);
  options.CommentLines = comments;

  PendingOutput pending(outPath.string());
  options.OutputFile = pending.TempPath();
  TCreationRun run;
  ProgressBar bar("writing", quiet);
  run.OnFrameDone = [&bar](int done, int count) { bar.Update(done, count); };
  TCreationResult result = run.Run(frames, options);
  bar.Finish();
  switch (result.Status) {
    case TCreationStatus::FolderMissing: throw FileError(folder + ": Directory not found!");
    case TCreationStatus::NoName: throw UsageError("make: '" + out + "' names no file");
    case TCreationStatus::NoFrames: throw FileError("make: the input files hold no image");
    case TCreationStatus::ReadError:
    case TCreationStatus::WriteError: throw FileError(result.Error);
    default: break;
  }
  if (!result.FrameErrors.empty()) throw FileError(JoinLines(result.FrameErrors));
  // Frame differences and the looping extension: a rewrite of the finished file
  // that decodes to the same frames; the run's own file stays when it is not smaller.
  if (result.Status == TCreationStatus::Done || result.Status == TCreationStatus::Broken) {
    const TGIFRewriteResult rw = RewriteGIFFile(pending.TempPath(), anim);
    if (!rw.Replaced && anim.LoopCount != 0)
      throw FileError(outPath.string() + ": cannot set the loop count: " + rw.Why);
  }
  pending.Commit();
  if (!quiet)
    std::fprintf(stderr, "%s: %d frame%s\n", outPath.c_str(), result.Written,
                 result.Written == 1 ? "" : "s");
  return kExitOk;
}

// ---------------------------------------------------------------------------

int RunInfo(const std::vector<std::string>& args) {
  ParsedArgs p = ParseArgs(args, {}, {"--json"}, "info");
  const bool json = !p.options.empty();
  if (p.operands.empty()) throw UsageError("info: no file given");

  int status = kExitOk;
  std::string jsonOut;
  for (const std::string& file : p.operands) {
    try {
      RequireReadableFile(file);
      TImageIO io;
      io.LoadFromFile(file);
      if (io.AbortFlag) throw FileError(ReadFailureText(file, io.Failure));
      TIOParamsVals& r = io.ParamRecord();
      const TPreviewFacts f = PreviewFactsOf(r, PreviewFrameCount(file, r), FileSizeOf(file));
      if (json) {
        jsonOut += std::string(jsonOut.empty() ? "[\n" : ",\n") + "  {\"file\": " +
                   JsonString(file) + ", \"format\": " + JsonString(f.Description) +
                   ", \"format_code\": " + std::to_string(r.FileFormat) +
                   ", \"width\": " + std::to_string(f.Width) +
                   ", \"height\": " + std::to_string(f.Height) +
                   ", \"frames\": " + std::to_string(f.Frames) +
                   ", \"colors\": " + JsonString(f.Colors) + ", \"bits\": " + std::to_string(f.Bits) +
                   ", \"bits_per_sample\": " + std::to_string(r.BitsPerSample) +
                   ", \"samples_per_pixel\": " + std::to_string(r.SamplesPerPixel) +
                   ", \"resolution_x\": " + std::to_string(f.ResolutionX) +
                   ", \"resolution_y\": " + std::to_string(f.ResolutionY) +
                   ", \"file_size\": " + std::to_string(f.FileSize) +
                   ", \"memory\": " + std::to_string(f.MemoryNeed) + ", \"lines\": [" +
                   JsonString(f.PictureLine1()) + ", " + JsonString(f.PictureLine2()) + ", " +
                   JsonString(f.PictureLine3()) + ", " + JsonString(f.InfoLine1()) + ", " +
                   JsonString(f.InfoLine2()) + "]}";
      } else {
        std::printf("%s\n  %s\n  %s\n  %s\n  %s\n  %s\n", file.c_str(), f.InfoLine1().c_str(),
                    f.PictureLine1().c_str(), f.PictureLine2().c_str(), f.PictureLine3().c_str(),
                    f.InfoLine2().c_str());
      }
    } catch (const FileError& e) {
      std::fprintf(stderr, "tavrelo-cli: %s\n", e.what());
      status = kExitFile;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tavrelo-cli: %s: %s\n", file.c_str(), e.what());
      status = kExitFile;
    }
  }
  if (json) std::printf("%s\n", jsonOut.empty() ? "[]" : (jsonOut + "\n]").c_str());
  return status;
}

// ---------------------------------------------------------------------------

int RunConvert(const std::vector<std::string>& args) {
  ParsedArgs p = ParseArgs(args, {"--frame"}, {}, "convert");
  std::optional<int> frame;
  for (auto& [name, value] : p.options) frame = ParseInt(value, "--frame", 0, 1 << 30);
  if (p.operands.size() != 2) throw UsageError("convert wants two files: IN OUT");
  const std::string in = p.operands[0], out = p.operands[1];
  const bool url = IsURL(in);
  if (!url) RequireReadableFile(in);
  if (UpperExtension(out).empty()) throw UsageError("convert: '" + out + "' has no extension");

  TImageIO io;
  TIOParamsVals& r = io.ParamRecord();
  const std::string ext = UpperExtension(in);
  const int index = frame.value_or(0);
  bool loaded = false;
  if (!url && (ext == ".AVI" || IsVideoFile(in))) {
    const int count = io.OpenAVIFile(in);
    if (!io.AbortFlag && index < count) io.LoadAVIFrame(index);
    const bool failed = io.AbortFlag || index >= count;
    io.CloseAVIFile();
    if (count > 0 && index >= count)
      throw FileError(in + ": has " + std::to_string(count) + " frames, no frame " +
                      std::to_string(index));
    if (failed) throw FileError(in + ": cannot be read");
    loaded = true;
  } else if (frame) {
    int count = 1;
    TImageIO counter;
    if (ext == ".GIF") {
      r.GIF_FrameIndex = index;
      if (!url) count = counter.CountGIFFrames(in);
    } else if (ext == ".TIF" || ext == ".TIFF") {
      r.TIFF_PageIndex = index;
      if (!url) count = counter.CountTIFFPages(in);
    } else if (ext == ".ICO") {
      r.ICO_IconIndex = index;
      if (!url) count = counter.CountICOImages(in);
    }
    if (!url && count > 0 && index >= count)
      throw FileError(in + ": has " + std::to_string(count) + (count == 1 ? " image" : " images") +
                      ", no image " + std::to_string(index));
  }
  if (!loaded) {
    try {
      io.LoadFromFile(in);
    } catch (const std::exception& e) {
      throw FileError(in + ": " + e.what());
    }
    if (io.AbortFlag) throw FileError(ReadFailureText(in, io.Failure));
  }

  PendingOutput pending(Absolute(out));
  try {
    io.SaveToFile(pending.TempPath());
  } catch (const std::exception& e) {
    throw FileError(out + ": " + e.what());
  }
  if (io.AbortFlag) throw FileError(out + ": cannot be written (no writer for this extension?)");
  pending.Commit();
  return kExitOk;
}

// ---------------------------------------------------------------------------

int RunFrames(const std::vector<std::string>& args, bool quiet) {
  ParsedArgs p = ParseArgs(args, {}, {}, "frames");
  if (p.operands.size() != 2) throw UsageError("frames wants a file and a folder: FILE OUTDIR");
  const std::string file = Absolute(p.operands[0]);
  const std::string dir = p.operands[1];
  RequireReadableFile(file);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !FolderExists(dir)) throw FileError(dir + ": cannot make the folder: " + ec.message());

  TIEImageList list;
  TMultiImageIO multiIO(&list);
  if (!ExpandsToSeveralFrames(file)) {
    // The strip shows a placeholder for a picture it cannot read; here that is an
    // error, so read the picture once on its own first.
    TImageIO probe;
    try {
      probe.LoadFromFile(file);
    } catch (const std::exception& e) {
      throw FileError(file + ": " + e.what());
    }
    if (probe.AbortFlag) throw FileError(ReadFailureText(file, probe.Failure));
  }
  const int added = AddFramesOrFail(multiIO, file);

  const std::vector<TFrameEntry> entries = CollectFrames(multiIO);
  std::string delays;
  ProgressBar bar("writing", quiet);
  for (int i = 0; i < added; ++i) {
    TIEBitmap bmp;
    if (!list.CopyImage(i, bmp)) throw FileError(file + ": frame " + std::to_string(i + 1) + " has no pixels");
    if (bmp.PixelType() != ie24bgr) bmp.SetPixelType(ie24bgr);
    char name[32];
    std::snprintf(name, sizeof name, "%04d.png", i);
    const std::string target = (fs::path(dir) / name).string();
    PendingOutput pending(target);
    TImageIO writer;
    writer.AttachBitmap(&bmp);
    writer.SaveToFile(pending.TempPath());
    if (writer.AbortFlag) throw FileError(target + ": cannot be written");
    pending.Commit();
    const std::string& text = entries[size_t(i)].DelayText;
    delays += (text.empty() ? std::to_string(list.DelayOf(i)) : text) + "\n";
    bar.Update(i + 1, added);
  }
  const std::string delaysPath = (fs::path(dir) / "delays.txt").string();
  std::ofstream f(delaysPath, std::ios::binary | std::ios::trunc);
  f << delays;
  f.close();
  if (!f) throw FileError(delaysPath + ": cannot be written");
  return kExitOk;
}

}  // namespace tavrelo::cli
