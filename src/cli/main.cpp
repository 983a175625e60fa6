// tavrelo-cli: the headless tool over the image engine. It expands files into
// frames and writes animated GIFs with the same code the main window uses.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_support.h"
#include "cli/cli_files.h"
#include "cli/commands.h"
#include "cli/format_help.h"
#include "io/image_io.h"

namespace {

const char* kUsage =
    "usage: tavrelo-cli COMMAND [options]\n"
    "\n"
    "commands:\n"
    "  make -o OUT.gif [--delay MS] [--bits N] [--comment LINE]...\n"
    "       [--loop N] [--optimize | --no-optimize] [--keep-going] [--colors N]\n"
    "       [--refine N] [--dither none|fs|ordered] [--global-palette] [--width W]\n"
    "       [--height H] [--lossy N]\n"
    "       [--from SEC] [--to SEC] [--fps RATE | --every N] FILE...\n"
    "      Every FILE becomes its frames (every frame of a GIF, page of a TIFF, image of\n"
    "      an icon file, frame of a video: AVI, MP4, MOV, MKV, WebM; one frame for any\n"
    "      other picture). GIF and video frames keep their own delays; --delay\n"
    "      (milliseconds, default 50) gives the others. Of every video, --from and --to\n"
    "      (seconds) keep a time range; --fps RATE takes frames at that rate (at most\n"
    "      100), each shown 1/RATE s, and --every N every Nth frame of the range. --fps\n"
    "      also sets the delay of pictures without one to 1000/RATE ms unless --delay\n"
    "      is given. A GIF stores delays in hundredths of a second: milliseconds are\n"
    "      divided by 10 and the rest dropped (--delay 55 shows for 50 ms, below 10\n"
    "      for 0).\n"
    "      --bits N (1-8) writes every frame with at most 2^N colours (1: black and\n"
    "      white); without it each frame keeps the depth it was read with. Each\n"
    "      --comment adds one comment line.\n"
    "      --loop N: 0 plays for ever (default), N > 0 repeats N times after the first\n"
    "      showing, -1 plays once. --optimize (default) stores each frame after the first\n"
    "      as the rectangle that changed, unchanged pixels transparent where shorter; the\n"
    "      file decodes to the same frames as with --no-optimize, which stores every\n"
    "      frame whole. --lossy N (0-255, decimals allowed; with --optimize) lets\n"
    "      changed pixels show a colour within N levels of their own, measured against\n"
    "      the source picture: blocks keep the colour shown before within N/2, and\n"
    "      the LZW coder takes a colour that continues its string within N. Much\n"
    "      smaller files of video-like footage, no longer the same frames (about 4 to\n"
    "      8 suits most footage). -o - writes the GIF to standard output. Every FILE\n"
    "      is opened and its header read before the work starts; --keep-going leaves\n"
    "      out the files (and frames) that cannot be read, with a warning.\n"
    "      Output choices (off unless given): --colors N (2-256) caps every frame's\n"
    "      colour table; --refine N runs N k-means passes over each quantized table\n"
    "      (closer colours, slower); --dither none|fs|ordered (Floyd-Steinberg or an\n"
    "      8x8 Bayer pattern; flat areas stay undithered); --global-palette chooses one\n"
    "      palette over all frames and maps every frame to it; --width W and --height H\n"
    "      scale every frame to fit (Lanczos; one of them keeps the aspect).\n"
    "  info FILE... [--json]\n"
    "      Format, size, frames, colours, resolution, file size and memory need.\n"
    "  convert IN... OUT [--frame N] [--format EXT] [--sizes S,S...] [--strict]\n"
    "      Reads IN (a file or an http:// address; frame, page or image N counted from 0\n"
    "      where the format holds several) and writes OUT in the format of its extension,\n"
    "      or of --format (needed when OUT is -, standard output): .ppm colour, .pgm\n"
    "      grey, .pbm black and white, .pxm the kind the picture needs. Where OUT holds\n"
    "      many images (TIFF pages, icon images) every image of every IN goes in, or\n"
    "      image N of each with --frame. Icons keep each picture's size (at most 256\n"
    "      a side, the aspect kept) at 32 bits with alpha; --sizes 16,32,48,256 makes\n"
    "      those square sizes instead, each from the IN that suits it best. What OUT\n"
    "      cannot hold (transparency, colours, further images) is said in one line on\n"
    "      stderr; --strict makes that an error and writes nothing.\n"
    "  frames FILE OUTDIR [--force]\n"
    "      Writes every frame of FILE, as the frame strip holds it, to OUTDIR/0000.png,\n"
    "      0001.png ... (RGB, or RGBA where the frame has transparency) and the frame\n"
    "      delays in milliseconds, one per line, to OUTDIR/delays.txt (a GIF frame's own\n"
    "      delay, else the strip's display delay: 0 for a single picture). Numbered\n"
    "      frames already in OUTDIR make it refuse; --force replaces them and removes\n"
    "      those past the new last frame.\n"
    "\n"
    "An input given as - is read from standard input (its format by content).\n"
    "\n"
    "%s\n"
    "options for every command:\n"
    "  -q, --quiet    no progress bar\n"
    "  -h, --help     this text\n"
    "  --version      the version\n"
    "\n"
    "exit status: 0 success, 1 a file could not be read or written, 2 bad usage;\n"
    "an interrupt (SIGINT, SIGTERM) removes the unfinished output and ends the tool\n"
    "by that signal (a shell shows 130 or 143).\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrelo::cli;
  std::vector<std::string> args(argv + 1, argv + argc);
  bool quiet = false;
  std::vector<std::string> rest;
  bool endOfOptions = false;
  for (const std::string& a : args) {
    if (!endOfOptions && (a == "-h" || a == "--help")) {
      const std::string formats = "formats read:\n" + ReadFormatsHelp() +
                                  "formats convert writes: " + WrittenFormatsText() + "\n";
      std::printf(kUsage, formats.c_str());
      return kExitOk;
    }
    if (!endOfOptions && a == "--version") {
      std::printf("tavrelo-cli 0.1.0\n");
      return kExitOk;
    }
    if (!endOfOptions && (a == "-q" || a == "--quiet")) {
      quiet = true;
      continue;
    }
    if (a == "--") endOfOptions = true;
    rest.push_back(a);
  }

  InstallInterruptCleanup();
  try {
    if (rest.empty()) throw UsageError("no command given");
    const std::string command = rest.front();
    rest.erase(rest.begin());
    tavrelo::IEInitialize();
    if (command == "make") return RunMake(rest, quiet);
    if (command == "info") return RunInfo(rest);
    if (command == "convert") return RunConvert(rest);
    if (command == "frames") return RunFrames(rest, quiet);
    throw UsageError("unknown command '" + command + "'");
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tavrelo-cli: %s\n(tavrelo-cli --help shows the usage)\n",
                 WithShownNames(e.what()).c_str());
    return kExitUsage;
  } catch (const FileError& e) {
    std::fprintf(stderr, "tavrelo-cli: %s\n", WithShownNames(e.what()).c_str());
    return kExitFile;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavrelo-cli: %s\n", WithShownNames(e.what()).c_str());
    return kExitFile;
  }
}
