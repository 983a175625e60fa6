// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/commands.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <unistd.h>

#include "cli/cli_files.h"
#include "cli/cli_options.h"
#include "cli/cli_support.h"
#include "cli/format_help.h"
#include "cli/info_report.h"
#include "cli/pending_folder.h"
#include "formats/format_list.h"
#include "formats/write_fit.h"
#include "image/limits.h"
#include "image/settings.h"
#include "io/image_io.h"
#include "io/image_source.h"
#include "io/preview_lines.h"
#include "io/save_fit.h"
#include "mview/creation_run.h"
#include "mview/setting_search.h"
#include "mview/gif_rewrite.h"
#include "mview/frame_list.h"
#include "mview/thumb_grid.h"
#include "mview/multi_image_io.h"
#include "mview/video_frames.h"

namespace tavrelo::cli {

namespace fs = std::filesystem;

namespace {

// The longest side a GIF frame can have (its fields are 16 bits).
constexpr int kGIFMaxSide = 65535;

// Splits a command's arguments into options (with their values) and operands.
// `valued` lists the options that take a value ("--delay 40" or "--delay=40");
// both lists come from the option table (cli_options.h).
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
    } else if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
      if (inlineValue) {
        const std::vector<std::string> optional = OptionalValueNames(command);
        if (std::find(optional.begin(), optional.end(), name) == optional.end())
          throw UsageError(command + ": unknown option '" + a + "'");
      }
      p.options.emplace_back(name, value);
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

// Adds the file's frames to the strip; a file that gives no image, or whose
// images cannot all be read, is an error here (the window keeps what it got).
int AddFramesOrFail(TMultiImageIO& multiIO, const std::string& path, TIESource& source) {
  int added = 0;
  try {
    added = AddFileFrames(multiIO, path, {}, &source);
  } catch (const std::exception& e) {
    throw FileError(path + ": " + e.what());
  }
  const std::string missing = multiIO.MissingText();
  if (added == 0 || multiIO.AbortRequested || !missing.empty())
    throw FileError(path + ": " + (missing.empty() ? std::string("cannot be read") : missing));
  return added;
}

// The frames of one source exactly as Add file(s) lists them (the source tag of
// each image and its own delay), from what the source listed at open: nothing
// is decoded here, the creation run reads (and checks) every frame. A file
// that ends early gives the images before the cut. A video gives the frames
// `pick` chooses, each with how long it shows.
// Lists the frames of one source. Unless `resized` (the frames are scaled to a
// size of the user's), an image larger than a GIF holds is refused before any
// work.
// Every Nth frame of a file that is no video is kept through the edit engine
// (a video's are picked from its index), each frame without a delay of its own
// counting for `delayMs`.
void ExpandSource(TIESource& source, std::vector<TFrameEntry>& frames, const TVideoPick& pick, bool resized = true,
                  int delayMs = 50) {
  const std::string& path = source.FileName();
  if (source.Identity().IsVideo()) {
    TIEFailureInfo why;
    if (AddVideoFrames(source, pick, frames, why) == 0) throw FileError(ReadFailureText(path, why));
    return;
  }
  const size_t first = frames.size();
  for (int i = 0; i < source.WholeCount(); ++i) {
    const TIEFrameInfo layout = source.Layout(i);
    if (!resized && (layout.Width > kGIFMaxSide || layout.Height > kGIFMaxSide))
      throw FileError("frame " + std::to_string(frames.size() + 1) + " (" + ShownName(path) +
                      (source.Count() > 1 ? " image " + std::to_string(i + 1) : "") + ", " +
                      std::to_string(layout.Width) + "x" + std::to_string(layout.Height) +
                      "): GIF sides are at most 65535 pixels");
    const int own = source.OwnDelayMs(i);
    frames.push_back({MakeSourceTag(path, i + 1), own >= 0 ? std::to_string(own) : std::string()});
  }
  if (pick.Every > 1) {
    std::vector<TFrameEntry> own(frames.begin() + long(first), frames.end());
    own = PickFrames(own, EveryPicks(FrameDelays(own), delayMs, pick.Every));
    frames.resize(first);
    frames.insert(frames.end(), own.begin(), own.end());
  }
}

// Bytes a run holds per pixel of a frame in flight: the decoded picture with
// its alpha plane, the reduced frame, the picture it came from and the colour
// search's copies (a one-frame run of a 32768 x 32768 picture peaks at 21 GB).
constexpr int64_t kRunBytesPerPixel = 20;

// Refuses, before anything is decoded, a run whose largest frame would not fit
// the memory budget as many times as the run holds frames in flight.
void RefuseBeyondMemory(TIESourceSet& sources, const std::vector<TFrameEntry>& frames) {
  int64_t largest = 0;
  size_t which = 0;
  int width = 0, height = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::shared_ptr<TIESource> source = sources.Get(SourceTagPath(frames[i].SourceTag));
    if (!source) continue;
    const TIEFrameInfo layout = source->Layout(SourceTagFrame(frames[i].SourceTag) - 1);
    if (int64_t(layout.Width) * layout.Height > largest) {
      largest = int64_t(layout.Width) * layout.Height;
      which = i;
      width = layout.Width;
      height = layout.Height;
    }
  }
  const int64_t inFlight =
      std::min<int64_t>(int64_t(frames.size()), std::max(2u, std::thread::hardware_concurrency()) + 1);
  const int64_t needs = largest * kRunBytesPerPixel * inFlight;
  const int64_t limit = IEMemoryBudget();
  if (needs <= limit) return;
  constexpr int64_t kMB = int64_t(1) << 20;
  throw FileError("frame " + std::to_string(which + 1) + " (" + ShownName(SourceTagPath(frames[which].SourceTag)) +
                  ", " + std::to_string(width) + "x" + std::to_string(height) + "): too large for memory (needs " +
                  std::to_string((needs + kMB - 1) / kMB) + " MB; limit " + std::to_string(limit / kMB) + " MB)");
}

// Number of a frame file "0042.png" (4 or more digits), -1 for any other name.
int FrameNumberOf(const std::string& name) {
  if (name.size() < 8 || name.compare(name.size() - 4, 4, ".png") != 0) return -1;
  const std::string digits = name.substr(0, name.size() - 4);
  if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
    return -1;
  return std::stoi(digits);
}

// The numbered frame files in `dir`, in name order.
std::vector<fs::path> NumberedFrames(const std::string& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (FrameNumberOf(e.path().filename().string()) >= 0) found.push_back(e.path());
  std::sort(found.begin(), found.end());
  return found;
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

// The loop count an animation file stores, as --loop takes it: 0 for ever, N
// repeats, -1 once (no looping extension).
int SourceLoopCount(const TIESource& source) {
  TImageIO io;
  io.ReadParams(source.FileName(), source.Format());
  return io.AbortFlag ? 0 : std::clamp(io.ParamRecord().GIF_LoopCount, -1, 65535);
}

// "X,Y,W,H" of --crop.
TFrameOp ParseCrop(const std::string& text) {
  int v[4] = {};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int k = 0; k < 4; ++k) {
    auto [ptr, ec] = std::from_chars(at, end, v[k]);
    const bool last = k == 3;
    if (ec != std::errc() || (last ? ptr != end : (ptr == end || *ptr != ',')))
      throw UsageError("--crop takes X,Y,W,H (four whole numbers), not '" + text + "'");
    at = ptr + (last ? 0 : 1);
  }
  if (v[0] < 0 || v[1] < 0 || v[2] < 1 || v[3] < 1 || v[2] > 65535 || v[3] > 65535)
    throw UsageError("--crop: X and Y from 0, W and H from 1 to 65535, not '" + text + "'");
  return TFrameOp::Crop(v[0], v[1], v[2], v[3]);
}

// #RRGGBB, RRGGBB or one of a few names, as 0xRRGGBB.
bool ParseColour(const std::string& text, uint32_t& rgb) {
  static const std::pair<const char*, uint32_t> kNames[] = {
      {"white", 0xFFFFFF}, {"black", 0x000000},  {"red", 0xFF0000},   {"green", 0x00FF00},
      {"blue", 0x0000FF},  {"yellow", 0xFFFF00}, {"cyan", 0x00FFFF},  {"magenta", 0xFF00FF},
      {"grey", 0x808080},  {"gray", 0x808080},   {"orange", 0xFFA500}};
  std::string lower;
  for (char c : text) lower += char(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [name, value] : kNames)
    if (lower == name) return rgb = value, true;
  const std::string hex = !lower.empty() && lower[0] == '#' ? lower.substr(1) : lower;
  if (hex.size() != 6 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  rgb = uint32_t(std::stoul(hex, nullptr, 16));
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

int RunMake(const std::vector<std::string>& args, bool quiet) {
  ParsedArgs p = ParseArgs(args, ValuedOptionNames("make"), FlagOptionNames("make"), "make");
  std::string out;
  int delay = 50;
  bool delayGiven = false;
  TVideoPick pick;
  std::optional<int> bits;
  std::vector<std::string> comments;
  TGIFAnimOptions anim;
  TCreationOptions options;
  bool keepGoing = false;
  bool force = false;
  // Settings by content: every one the command line does not set.
  int searched = saAll;
  bool noAuto = false, qualityGiven = false, loopGiven = false, lossless = false;
  // Options that shape what a GIF holds, refused for the other kinds.
  std::vector<std::string> gifOnly;
  // Edits, applied in the order the help gives whatever the order of the options.
  std::optional<TFrameOp> crop, rotate, flip;
  TCaption caption;
  bool reverse = false, pingpong = false;
  double speed = 0;
  int dedupe = -1;
  for (auto& [name, value] : p.options) {
    for (const char* only : {"--bits", "--colors", "--refine", "--dither", "--global-palette", "--lossy", "--optimize",
                             "--no-optimize", "--no-auto"})
      if (name == only) gifOnly.push_back(name);
    if (name == "--lossless") lossless = true;
    if (name == "--crop") crop = ParseCrop(value);
    if (name == "--rotate") {
      if (value != "90" && value != "180" && value != "270")
        throw UsageError("--rotate takes 90, 180 or 270, not '" + value + "'");
      rotate = TFrameOp::Rotate(std::stoi(value));
    }
    if (name == "--flip") {
      if (value != "h" && value != "v") throw UsageError("--flip takes h or v, not '" + value + "'");
      flip = TFrameOp::Flip(value == "v");
    }
    if (name == "--text") caption.Text = value;
    if (name == "--text-size") caption.Size = ParseInt(value, "--text-size", 1, 4096);
    if (name == "--text-colour" && !ParseColour(value, caption.Colour))
      throw UsageError("--text-colour takes #RRGGBB or a colour's name, not '" + value + "'");
    if (name == "--text-position") {
      if (value == "top") caption.Position = TCaptionPosition::Top;
      else if (value == "centre") caption.Position = TCaptionPosition::Centre;
      else if (value == "bottom") caption.Position = TCaptionPosition::Bottom;
      else throw UsageError("--text-position takes top, centre or bottom, not '" + value + "'");
    }
    if (name == "--reverse") reverse = true;
    if (name == "--pingpong") pingpong = true;
    if (name == "--speed") speed = ParseSeconds(value, "--speed", 0.01, 100);
    if (name == "--dedupe") dedupe = value.empty() ? 0 : ParseInt(value, "--dedupe", 0, 255);
    if (name == "--force") force = true;
    if (name == "--colors") options.MaxColors = ParseInt(value, "--colors", 2, 256);
    if (name == "--refine") options.RefinePasses = ParseInt(value, "--refine", 0, 100), searched &= ~saRefine;
    if (name == "--global-palette") options.GlobalPalette = true, searched &= ~saSharedPalette;
    if (name == "--lossy") options.Lossy = ParseSeconds(value, "--lossy", 0, 255), searched &= ~saLossy;
    if (name == "--quality") options.Quality = ParseInt(value, "--quality", 1, 100), qualityGiven = true;
    if (name == "--no-auto") noAuto = true;
    if (name == "--width") options.Width = ParseInt(value, "--width", 1, 65535);
    if (name == "--height") options.Height = ParseInt(value, "--height", 1, 65535);
    if (name == "--dither") {
      if (value == "none") options.Dither = 0;
      else if (value == "fs") options.Dither = 1;
      else if (value == "ordered") options.Dither = 2;
      else throw UsageError("--dither takes none, fs or ordered, not '" + value + "'");
      searched &= ~saDither;
    }
    if (name == "--canvas") {
      if (value == "largest") options.Canvas = TCanvasSize::Largest;
      else if (value == "first") options.Canvas = TCanvasSize::First;
      else throw UsageError("--canvas takes largest or first, not '" + value + "'");
    }
    if (name == "--align") {
      if (value == "top-left") options.Align = TFrameAlign::TopLeft;
      else if (value == "centre") options.Align = TFrameAlign::Centre;
      else throw UsageError("--align takes top-left or centre, not '" + value + "'");
    }
    if (name == "-o" || name == "--output") out = value;
    if (name == "--keep-going") keepGoing = true;
    if (name == "--loop") anim.LoopCount = ParseInt(value, "--loop", -1, 65535), loopGiven = true;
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
    // Samples per pixel never changed what a GIF holds: the option is gone, with a word why.
    if (name == "--samples")
      throw UsageError("make: --samples is not taken: a GIF frame keeps its colours; --bits N sets at most 2^N");
    if (name == "--comment") comments.push_back(value);
    if (name == "--no-orient") IESetSourcesUpright(false);
  }
  if (out.empty()) throw UsageError("make: the output file is missing (-o OUT.gif)");
  if (p.operands.empty()) throw UsageError("make: no input file given");
  if (pick.To >= 0 && pick.To <= pick.From) throw UsageError("make: --to must come after --from");
  if (pick.Fps > 0 && pick.Every > 1) throw UsageError("make: --fps and --every do not go together");
  // A rate also says how long the frames without a timing of their own show.
  if (pick.Fps > 0 && !delayGiven) delay = int(std::lround(1000 / pick.Fps));

  const bool toStdout = out == "-";
  const fs::path outPath = toStdout ? fs::path("stdout.gif") : fs::path(Absolute(out));
  // The kind of animation follows the output name's extension (GIF without one).
  const TIEAnimationOutput* kind = IEAnimationOutputOf(".gif");
  std::string outExt = ".gif";
  if (!toStdout) {
    if (outPath.filename().empty() || outPath.stem().empty()) throw UsageError("make: '" + out + "' names no file");
    // Never data under a name that promises another format.
    const std::string ext = Lowered(UpperExtension(outPath.filename().string()));
    if (!ext.empty()) {
      kind = IEAnimationOutputOf(ext);
      outExt = ext;
    }
    if (!kind) {
      std::string names, exts;
      for (const TIEAnimationOutput& o : IEAnimationOutputs()) {
        names += (names.empty() ? "" : ", ") + o.Title;
        for (const std::string& e : o.Extensions) exts += (exts.empty() ? "" : ", ") + e;
      }
      throw UsageError("make writes " + names + ": '" + out + "' names none of them (" + exts + ")");
    }
  } else if (::isatty(STDOUT_FILENO)) {
    throw UsageError("make: standard output is a terminal: redirect it or name a file with -o");
  }
  const std::string folder = outPath.parent_path().string();
  // Messages name the folder as it was typed.
  const std::string typedFolder = fs::path(out).parent_path().empty() ? "." : fs::path(out).parent_path().string();
  if (!toStdout && !FolderExists(folder)) throw FileError(typedFolder + ": Directory not found!");
  const bool gif = kind->IsGIF();
  if (!gif) {
    const std::string title = kind->Title;
    if (!gifOnly.empty()) throw UsageError("make: " + gifOnly.front() + " shapes GIF output only, not " + title);
    if (lossless && !kind->Holds(anLossless)) throw UsageError("make: --lossless: " + title + " is written lossy");
    if (loopGiven && !kind->Holds(anLoop)) throw UsageError("make: --loop: " + title + " stores no loop count");
    if (lossless && qualityGiven)
      throw UsageError("make: --quality asks for lossy " + title + ", --lossless for lossless");
    if (qualityGiven && !kind->Holds(anLossy)) throw UsageError("make: --quality: " + title + " is always lossless");
    if (!comments.empty() && !kind->Holds(anComments))
      throw UsageError("make: --comment: " + title + " stores no comment");
  } else if (lossless) {
    throw UsageError("make: --lossless sets WebP output; GIF keeps its pixels unless --lossy is given");
  }
  if (options.Lossy >= 0 && !anim.Optimize)
    throw UsageError("make: --lossy keeps pixels of the frame before: it needs --optimize");
  if (noAuto && qualityGiven) throw UsageError("make: --quality sets the search that --no-auto turns off");

  // The output is checked (and its scratch file made) before any input is read:
  // a folder or a file the user may not replace is refused at once.
  PendingOutput pending(out, outExt, force);
  // Texts of the run name the output as typed, never its scratch file (by its
  // path, whole or as the run may have made it absolute, or by its name), and
  // memory that ran out is said in words.
  const auto shown = [&](std::string text) {
    const std::string typed = toStdout ? "stdout" : out;
    const std::string temp = pending.TempPath();
    for (const std::string& name : {Absolute(temp), temp, fs::path(temp).filename().string()})
      for (size_t at = text.find(name); !name.empty() && at != std::string::npos;
           at = text.find(name, at + typed.size()))
        text.replace(at, name.size(), typed);
    const std::string lost = "std::bad_alloc";
    for (size_t at = text.find(lost); at != std::string::npos; at = text.find(lost, at))
      text.replace(at, lost.size(), "too large for memory");
    return text;
  };

  // Every input is opened, identified and its images listed before any work
  // starts; the run reads the frames through these same sources.
  std::vector<std::string> inputs;
  for (const std::string& file : p.operands) inputs.push_back(MaterializeInput(file));
  TIESourceSet sources;
  std::vector<TFrameEntry> frames;
  {
    const std::vector<std::shared_ptr<TIESource>> opened = OpenInputs(inputs, keepGoing);
    ProgressBar bar("reading", quiet);
    int done = 0;
    for (const std::shared_ptr<TIESource>& source : opened) {
      sources.Put(source);
      try {
        ExpandSource(*source, frames, pick, options.Width > 0 || options.Height > 0, delay);
      } catch (const FileError& e) {
        if (!keepGoing) throw;
        Warn(std::string(e.what()) + " (left out)");
      }
      bar.Update(++done, int(opened.size()));
    }
    // One animation made again plays as often as it did (once stays once).
    if (!loopGiven && opened.size() == 1 && opened[0]->Ok() && opened[0]->Identity().Animated() &&
        !opened[0]->Identity().IsVideo())
      anim.LoopCount = SourceLoopCount(*opened[0]);
  }
  if (frames.empty()) throw FileError("make: no input can be read");
  TFrameEdits edits;
  for (const std::optional<TFrameOp>& op : {crop, rotate, flip})
    if (op) edits.push_back(*op);
  if (!caption.Text.empty()) edits.push_back(TFrameOp::Text(caption));
  for (TFrameEntry& frame : frames) frame.Edits = edits;
  if (dedupe >= 0) {
    ProgressBar comparing("comparing", quiet);
    frames = PickFrames(frames, DedupeFramePicks(frames, delay, dedupe, sources,
                                                 [&comparing](int done, int count) { comparing.Update(done, count); }));
    comparing.Finish();
  }
  if (reverse) frames = PickFrames(frames, ReversePicks(int(frames.size())));
  if (pingpong) frames = PickFrames(frames, PingPongPicks(int(frames.size())));
  if (speed > 0) frames = PickFrames(frames, SpeedPicks(FrameDelays(frames), delay, speed));
  RefuseBeyondMemory(sources, frames);

  options.OutputFolder = folder;
  options.OutputName = outPath.stem().string();
  options.DelayBoxMs = delay;
  options.AutoBits = !bits;
  options.BitsPerSample = bits.value_or(8);
  options.CommentLines = comments;
  // Frame differences are written by the run; without them, the looping extension
  // comes from a rewrite of the finished file.
  options.Optimize = anim.Optimize;
  options.LoopCount = anim.LoopCount;
  // A failed write (a full disk, a folder gone) fails every later frame the same way.
  options.StopAtWriteFailure = true;
  options.AutoAxes = noAuto || !gif ? 0 : searched;
  if (!gif) {
    options.OutputType = outExt;
    options.OutputQuality = qualityGiven ? options.Quality : -1;
  }

  if (toStdout) {
    options.OutputFolder = fs::path(pending.TempPath()).parent_path().string();
    options.OutputName = "stdout";
  }
  options.OutputFile = pending.TempPath();
  TCreationRun run;
  run.Sources = &sources;
  ProgressBar bar("writing", quiet);
  run.OnFrameDone = [&bar](int done, int count) { bar.Update(done, count); };
  TCreationResult result = run.Run(frames, options);
  bar.Finish();
  switch (result.Status) {
    case TCreationStatus::FolderMissing: throw FileError(typedFolder + ": Directory not found!");
    case TCreationStatus::NoName: throw UsageError("make: '" + out + "' names no file");
    case TCreationStatus::NoFrames: throw FileError("make: the input files hold no image");
    case TCreationStatus::ReadError:
    case TCreationStatus::WriteError: throw FileError(shown(result.Error));
    default: break;
  }
  if (!result.FrameErrors.empty()) {
    if (!keepGoing || result.FrameErrors.size() >= frames.size()) throw FileError(shown(JoinLines(result.FrameErrors)));
    for (const std::string& line : result.FrameErrors) Warn(shown(line) + " (left out)");
  }
  // Another loop count for whole frames: a rewrite of the finished file that decodes
  // to the same frames.
  if (gif && !options.Optimize && anim.LoopCount != 0 &&
      (result.Status == TCreationStatus::Done || result.Status == TCreationStatus::Broken)) {
    const TGIFRewriteResult rw = RewriteGIFFile(pending.TempPath(), anim);
    if (!rw.Replaced && anim.LoopCount != 0) throw FileError(out + ": cannot set the loop count: " + shown(rw.Why));
  }
  pending.Commit();
  // Settings the search picked beyond the plain ones are named, so they can be
  // given again (or changed) on a later command line.
  if (!quiet && result.Searched && !result.Settings.empty()) {
    std::fprintf(stderr, "settings picked: %s (about %.0f KiB, %.1f dB)\n", result.Settings.c_str(),
                 std::max(1.0, result.ExpectedBytes / 1024), result.ExpectedPsnr);
  }
  if (!quiet) {
    const int written = result.Written - int(result.FrameErrors.size());
    std::fprintf(stderr, "%s: %d frame%s\n", toStdout ? "stdout" : out.c_str(), written, written == 1 ? "" : "s");
  }
  return kExitOk;
}

// ---------------------------------------------------------------------------

int RunInfo(const std::vector<std::string>& args) {
  ParsedArgs p = ParseArgs(args, ValuedOptionNames("info"), FlagOptionNames("info"), "info");
  const bool json = !p.options.empty();
  if (p.operands.empty()) throw UsageError("info: no file given");

  // A file that stores no resolution says so rather than showing the default.
  DefaultResolutionX = DefaultResolutionY = 0;
  int status = kExitOk;
  nlohmann::json all = nlohmann::json::array();
  for (const std::string& given : p.operands) {
    try {
      const std::string file = MaterializeInput(given);
      const std::shared_ptr<TIESource> source = OpenInput(file);
      TImageIO io;
      io.ReadParams(file, source->Format());
      if (io.AbortFlag) throw FileError(ReadFailureText(file, io.Failure));
      TIOParamsVals& r = io.ParamRecord();
      const TInfoFacts f = InfoFactsOf(r, source->Count(), FileSizeOf(file));
      const std::string shown = given == "-" ? ShownName(file) : given;
      if (json) all.push_back(InfoJson(shown, r, f));
      else std::fputs(InfoText(shown, f).c_str(), stdout);
      // The facts describe what the file holds; a file cut short says so too.
      if (source->EarlyEnd().Reason != TIEFailure::None) {
        std::fprintf(stderr, "tavrelo-cli: %s: %s\n", shown.c_str(), source->EarlyEnd().Text().c_str());
        status = kExitFile;
      }
    } catch (const UsageError&) {
      throw;  // a bad command line ("-" on a terminal) is one for every command
    } catch (const FileError& e) {
      std::fprintf(stderr, "tavrelo-cli: %s\n", WithShownNames(e.what()).c_str());
      status = kExitFile;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tavrelo-cli: %s: %s\n", given.c_str(), WithShownNames(e.what()).c_str());
      status = kExitFile;
    }
  }
  if (json) std::printf("%s\n", all.dump(2).c_str());
  return status;
}

// ---------------------------------------------------------------------------

namespace {

// What a conversion gives up, said once on stderr; with --strict it is an error
// and nothing is written.
void AnnounceLosses(const std::string& out, const std::vector<std::string>& losses, bool strict) {
  if (losses.empty()) return;
  std::string text;
  for (const std::string& l : losses) text += (text.empty() ? "" : "; ") + l;
  if (strict) throw FileError(out + ": " + text + " (--strict: nothing written)");
  Warn(out + ": " + text);
}

void AddLosses(std::vector<std::string>& all, const std::vector<std::string>& more) {
  for (const std::string& l : more)
    if (std::find(all.begin(), all.end(), l) == all.end()) all.push_back(l);
}

// "16,32,48,256": square icon sizes, 1 to 256 pixels, at most 16 of them.
std::vector<int> ParseSizes(const std::string& text) {
  std::vector<int> sizes;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    sizes.push_back(ParseInt(text.substr(start, comma - start), "--sizes", 1, 256));
    start = comma + 1;
  }
  if (sizes.size() > 16) throw UsageError("--sizes takes at most 16 sizes");
  return sizes;
}

// "in.gif: has 3 images, no image 5", with why the file holds fewer than it lists.
std::string NoImageText(const TIESource& source, int index) {
  const int count = source.Count();
  const TIEFailureInfo& cut = source.EarlyEnd();
  return source.FileName() + ": has " + std::to_string(count) + (count == 1 ? " image" : " images") + ", no image " +
         std::to_string(index) + (cut.Reason == TIEFailure::None ? "" : " (" + cut.Text() + ")");
}

// Every image of every input (or image `frame` of each) into one file of a format
// that holds many: TIFF pages, icon images.
void ConvertToMany(const std::vector<std::shared_ptr<TIESource>>& sources, const std::string& out,
                   PendingOutput& pending, int outFormat, const std::string& outExt, std::optional<int> frame,
                   const std::vector<int>& sizes, bool strict) {
  TIOParamsVals fileParams;
  fileParams.ICO_EntrySizes.fill({0, 0});
  for (size_t i = 0; i < sizes.size(); ++i) fileParams.ICO_EntrySizes[i] = {sizes[i], sizes[i]};
  std::vector<std::string> losses;
  {
    TIEFileStream stream(pending.TempPath(), TFileMode::Create);
    std::unique_ptr<TIEImageSequenceWriter> writer = IEOpenSequenceWriter(stream, outFormat, fileParams);
    std::atomic<bool> failed = false;
    TIEFailureInfo why;
    TProgressRec progress;
    progress.Aborting = &failed;
    progress.Failure = &why;
    for (const std::shared_ptr<TIESource>& source : sources) {
      const std::string& in = source->FileName();
      const int count = source->Count();
      if (frame && *frame >= count) throw FileError(NoImageText(*source, *frame));
      for (int i = frame.value_or(0); i < (frame ? *frame + 1 : count); ++i) {
        TImageIO io;
        if (!io.LoadFromSource(*source, i))
          throw FileError(count > 1 ? in + ": image " + std::to_string(i) + ": " + io.Failure.Text()
                                    : ReadFailureText(in, io.Failure));
        std::vector<std::string> fit = IEFitForSave(*io.TargetBitmap(), io.ParamRecord(), outFormat, outExt);
        // Sizes asked for are no loss: the pictures are scaled to them on purpose.
        if (!sizes.empty())
          fit.erase(std::remove_if(fit.begin(), fit.end(),
                                   [](const std::string& l) { return l.rfind(kLossScaledDown, 0) == 0; }),
                    fit.end());
        AddLosses(losses, fit);
        if (strict) AnnounceLosses(out, losses, true);
        if (!writer->Add(*io.TargetBitmap(), io.ParamRecord(), progress))
          throw FileError(out + ": cannot be written: " + why.Text());
      }
      source->Release();
    }
    if (!writer->Finish(progress)) throw FileError(out + ": cannot be written: " + why.Text());
    stream.Flush();
  }
  AnnounceLosses(out, losses, false);
}

}  // namespace

int RunConvert(const std::vector<std::string>& args) {
  ParsedArgs p = ParseArgs(args, ValuedOptionNames("convert"), FlagOptionNames("convert"), "convert");
  std::optional<int> frame;
  std::string format;
  std::vector<int> sizes;
  bool strict = false, force = false;
  for (auto& [name, value] : p.options) {
    if (name == "--force") force = true;
    if (name == "--frame") frame = ParseInt(value, "--frame", 0, 1 << 30);
    if (name == "--format") format = value;
    if (name == "--sizes") sizes = ParseSizes(value);
    if (name == "--strict") strict = true;
    if (name == "--no-orient") IESetSourcesUpright(false);
  }
  if (p.operands.size() < 2) throw UsageError("convert wants an input and an output: IN... OUT");
  const std::string out = p.operands.back();
  const bool toStdout = out == "-";
  if (toStdout && format.empty())
    throw UsageError("convert: writing to standard output needs --format (" + WrittenFormatsText() + ")");
  if (format.empty() && UpperExtension(out).empty())
    throw UsageError("convert: '" + out + "' has no extension (or give --format)");
  const std::string outExt = Lowered(format.empty() ? UpperExtension(out) : "." + format);
  if (!CanWriteExtension(outExt))
    throw UsageError("convert: no writer for '" + outExt.substr(1) + "' (formats written: " + WrittenFormatsText() +
                     ")");
  const int outFormat = IEFormatOfSaveExtension(outExt);
  const bool many = IEWritesManyImages(outFormat);
  if (p.operands.size() > 2 && !many)
    throw UsageError(
        "convert: several inputs go into one file only where it holds many images (TIFF "
        "pages, icon images); '" +
        outExt.substr(1) + "' holds one");
  if (!sizes.empty() && outFormat != ioICO) throw UsageError("convert: --sizes is for icons (.ico)");
  if (toStdout && ::isatty(STDOUT_FILENO))
    throw UsageError("convert: standard output is a terminal: redirect it or name a file");
  // The output is checked before the inputs are read.
  PendingOutput pending(out, format.empty() ? "" : outExt, force);
  std::vector<std::string> ins;
  for (size_t i = 0; i + 1 < p.operands.size(); ++i) ins.push_back(MaterializeInput(p.operands[i]));
  // One input is read as far as it goes (image N of a cut file names the cut);
  // several must each be whole.
  const std::vector<std::shared_ptr<TIESource>> sources =
      ins.size() == 1 ? std::vector<std::shared_ptr<TIESource>>{OpenInput(ins.front())} : OpenInputs(ins, false);

  if (many) {
    ConvertToMany(sources, out, pending, outFormat, outExt, frame, sizes, strict);
    pending.Commit();
    return kExitOk;
  }

  const std::string& in = ins.front();
  TIESource& source = *sources.front();
  const int count = source.Count();
  TImageIO io;
  try {
    if (frame || source.Identity().IsVideo()) {
      // Image N of a file (and a video's first frame) is read through the
      // file's source, as the strip, frames and make read it.
      const int index = frame.value_or(0);
      if (index >= count) throw FileError(NoImageText(source, index));
      io.LoadFromSource(source, index);
    } else {
      source.SetOrientationOf(io.ParamRecord());
      io.LoadFromFile(in, source.Identity());
    }
  } catch (const FileError&) {
    throw;
  } catch (const std::exception& e) {
    throw FileError(in + ": " + e.what());
  }
  if (io.AbortFlag) throw FileError(ReadFailureText(in, io.Failure));

  std::vector<std::string> losses;
  if (count > 1 && !frame)
    losses.push_back("only the first of " + std::to_string(count) +
                     " images written (the format holds one; --frame N picks another)");
  AddLosses(losses, IEFitForSave(*io.TargetBitmap(), io.ParamRecord(), outFormat, outExt));
  AnnounceLosses(out, losses, strict);
  try {
    io.SaveToFile(pending.TempPath());
  } catch (const std::exception& e) {
    throw FileError(out + ": " + e.what());
  }
  if (io.AbortFlag) {
    const std::string why = io.Failure.Text();
    throw FileError(out + ": cannot be written" + (why.empty() ? " (no writer for this extension?)" : ": " + why));
  }
  pending.Commit();
  return kExitOk;
}

// ---------------------------------------------------------------------------

int RunFrames(const std::vector<std::string>& args, bool quiet) {
  ParsedArgs p = ParseArgs(args, ValuedOptionNames("frames"), FlagOptionNames("frames"), "frames");
  bool force = false;
  for (auto& [name, value] : p.options) {
    if (name == "--force") force = true;
    if (name == "--no-orient") IESetSourcesUpright(false);
  }
  if (p.operands.size() != 2) throw UsageError("frames wants a file and a folder: FILE OUTDIR");
  const std::string file = MaterializeInput(p.operands[0]);
  const std::string dir = p.operands[1];
  const std::shared_ptr<TIESource> source = OpenInput(file);
  // A file that ends early is refused before anything is written.
  if (source->EarlyEnd().Reason != TIEFailure::None) throw FileError(file + ": " + source->EarlyEnd().Text());

  // The new files go to a scratch folder that takes the folder's place at the end.
  PendingFolder folder(dir);
  // Frames of an earlier run would mix with these ones: replace them only when asked.
  std::vector<std::string> owned;
  for (const fs::path& f : NumberedFrames(folder.Target())) owned.push_back(f.filename().string());
  if (!owned.empty() && !force)
    throw FileError(dir + ": holds frames of an earlier run (" + owned.front() + (owned.size() > 1 ? " ..." : "") +
                    "); --force replaces them");
  std::error_code ec;
  if (!owned.empty() && fs::is_regular_file(fs::path(folder.Target()) / "delays.txt", ec))
    owned.push_back("delays.txt");

  source->Release();
  TThumbGrid list;
  TMultiImageIO multiIO(&list);
  const int added = AddFramesOrFail(multiIO, file, *source);

  const std::vector<TFrameEntry> entries = CollectFrames(multiIO);
  std::string delays;
  ProgressBar bar("writing", quiet);
  // A write that fails (a full disk) fails the frames after it too: the first
  // one ends the command, with the system's reason.
  const auto shown = [&](const std::string& name) { return (fs::path(dir) / name).string(); };
  for (int i = 0; i < added; ++i) {
    TIEBitmap bmp;
    if (!list.CopyImage(i, bmp)) throw FileError(file + ": frame " + std::to_string(i + 1) + " has no pixels");
    if (bmp.PixelType() != ie24bgr) bmp.SetPixelType(ie24bgr);
    char name[32];
    std::snprintf(name, sizeof name, "%04d.png", i);
    TImageIO writer;
    writer.AttachBitmap(&bmp);
    try {
      writer.SaveToFile(folder.Path() + "/" + name);
    } catch (const std::exception& e) {
      throw FileError(shown(name) + ": " + SystemReason(e.what()));
    }
    if (writer.AbortFlag)
      throw FileError(shown(name) + ": cannot be written" +
                      (writer.Failure.Text().empty() ? "" : " (" + writer.Failure.Text() + ")"));
    const std::string& text = entries[size_t(i)].DelayText;
    delays += (text.empty() ? std::to_string(list.DelayOf(i)) : text) + "\n";
    bar.Update(i + 1, added);
  }
  try {
    WriteWholeFile(folder.Path() + "/delays.txt", delays.data(), delays.size());
  } catch (const std::exception& e) {
    throw FileError(shown("delays.txt") + ": " + SystemReason(e.what()));
  }
  // The folder then holds exactly the frames delays.txt lists.
  folder.Commit(owned);
  return kExitOk;
}

}  // namespace tavrelo::cli
