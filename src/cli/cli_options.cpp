// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/cli_options.h"

#include <cctype>
#include <sstream>

#include "image/limits.h"

namespace tavrelo::cli {

namespace {

using K = ValueKind;

// Photos upright by default; the option keeps the orientation the file stores.
CliOption NoOrientOption() {
  // Shared by make, convert and frames, so the option reads alike in each command's help. It has
  // no value or choices, so its heading is the bare name.
  return {.names = {"--no-orient"},
          .brief = "keep pictures as stored, not turned upright",
          .help =
              "Keeps JPEG and TIFF pictures as they are stored. Without it a picture whose "
              "orientation tag says the camera was turned (a phone photo taken sideways) is "
              "turned and flipped upright, as viewers show it."};
}

// Commands appear in the usage text, and are found by FindCliCommand, in the order pushed here:
// make, info, convert, frames.
std::vector<CliCommand> MakeCommands() {
  std::vector<CliCommand> c;

  // Each command is filled field by field, then copied into the list by push_back.
  CliCommand make;
  make.name = "make";
  // The synopsis follows "usage: tavrelo-cli " in the command's own help and is also the command's
  // line in the general usage.
  make.synopsis = "make -o OUT.gif [options] FILE...";
  // CommandHelpText capitalizes the first letter and adds a full stop; UsageText prints the brief
  // as it stands under the synopsis.
  make.brief = "write an animated GIF (or WebP, APNG, MP4, WebM) from pictures and videos";
  // Wrapped reflows each paragraph, so the breaks between these literals never show. The delay
  // example follows integer division: 55 ms / 10 = 5 hundredths = 50 ms, and anything under 10 ms
  // gives 0.
  make.paragraphs = {
      "Every FILE becomes its frames: every frame of a GIF, page of a TIFF, image of an icon or "
      "cursor file, frame of a video (AVI, MP4, MOV, MKV, WebM); one frame for any other "
      "picture. What a file is follows its content, not its name. Frames keep their own delays "
      "(a GIF frame's, a video frame's time, 100 ms for pages and icon images); --delay gives "
      "single pictures theirs.",
      "Every FILE is opened and its images listed before the work starts; one that cannot be "
      "read, is cut short or holds a frame that cannot be read stops the command with its reason "
      "(not found, permission, unknown format, truncated, too large, unsupported variant, network "
      "error), unless --keep-going is given.",
      "A GIF stores delays in hundredths of a second: milliseconds are divided by 10 and the rest "
      "dropped "
      "(--delay 55 shows for 50 ms, below 10 for 0).",
      "The output name's extension chooses what is written: .gif (or none) an animated GIF; "
      ".webp an animated WebP, lossless unless --quality asks for lossy coding; .png or .apng an "
      "animated PNG (lossless, the first frame being the picture of readers that do not "
      "animate); .mp4 H.264 video and .webm VP9 video (yuv420p, an odd side padded to even, "
      "transparent areas over white; --quality sets the coding quality). WebP, APNG and the "
      "videos keep every delay in milliseconds; the options that shape GIF colours (--bits, "
      "--colors, --refine, --dither, --global-palette, --lossy, --optimize, --no-auto) are GIF's "
      "alone.",
      "Of --refine, --dither, --global-palette and --lossy, make picks those not given by "
      "content: it writes candidates over a few runs of frames in memory and takes the smallest "
      "file whose error against the pictures stays within the target --quality sets, and names "
      "what it picked. --no-auto leaves them off unless given.",
      "Edits are made in a fixed order. The frames of a file are chosen first (--from, --to, "
      "--fps, --every), then each frame's picture is cropped (--crop), turned (--rotate), flipped "
      "(--flip) and captioned (--text), then frames alike are dropped (--dedupe), the order is "
      "reversed (--reverse), the frames are played back again (--pingpong) and the delays are "
      "scaled (--speed); --width and --height scale the edited pictures when they are written.",
  };
  // Each option of an excluding pair names the other: --optimize and --no-optimize, --fps and
  // --every. --lossless and --no-auto each name --quality, which names both. --dedupe takes an
  // optional value and shows as "--dedupe[=TOL]". An option with a value shows it ("--bits N"),
  // and choices show only where no value is named ("--dither none|fs|ordered"). --samples is
  // hidden, so OptionsHelp leaves it out, but ValuedOptionNames or FlagOptionNames still lists it.
  make.options = {
      {.names = {"-o", "--output"},
       .value = "OUT.gif",
       .kind = K::AnimationFile,
       .brief = "the animation to write (- for a GIF on standard output)",
       .help = "The animation to write: a name ending in .gif, or with no extension, for a GIF; "
               ".webp, .png, .apng, .mp4 or .webm for the other kinds. - writes a GIF to "
               "standard output (which must not be a terminal)."},
      {.names = {"--delay"},
       .value = "MS",
       .kind = K::Text,
       .brief = "delay of pictures without their own",
       .help = "Delay in milliseconds of the frames that have none of their own (default 50; with "
               "--fps, "
               "1000/RATE)."},
      {.names = {"--bits"},
       .value = "N",
       .kind = K::Text,
       .choices = {"1", "2", "3", "4", "5", "6", "7", "8"},
       .brief = "at most 2^N colours",
       .help = "Writes every frame with at most 2^N colours, N from 1 to 8 (1: black and white); "
               "without it each "
               "frame keeps the depth it was read with."},
      {.names = {"--comment"},
       .value = "LINE",
       .kind = K::Text,
       .brief = "one comment line",
       .help = "Adds one comment line to the file; give it "
               "again for more lines.",
       .repeatable = true},
      {.names = {"--loop"},
       .value = "N",
       .kind = K::Text,
       .brief = "0 plays for ever, N repeats, -1 plays once",
       .help = "0 plays for ever (default), N > 0 repeats N times after the first showing, -1 "
               "plays once. Without it, an animated GIF given as the only FILE keeps the loop "
               "count it has (one that plays once still plays once)."},
      {.names = {"--optimize"},
       .brief = "store the rectangles that changed",
       .help = "Stores each frame after the first as the rectangle that changed, unchanged pixels "
               "transparent "
               "where that is shorter (default). The file decodes to the same frames as with "
               "--no-optimize.",
       .excludes = {"--no-optimize"}},
      {.names = {"--no-optimize"},
       .brief = "store every frame whole",
       .help = "Stores every frame whole.",
       .excludes = {"--optimize"}},
      {.names = {"--keep-going"},
       .brief = "leave out inputs that cannot be read",
       .help = "Leaves out the files and frames that cannot be read (a file cut short keeps the "
               "frames before the cut), with a warning, instead of stopping."},
      {.names = {"--colors"},
       .value = "N",
       .kind = K::Text,
       .brief = "cap every colour table at N colours",
       .help = "Caps every frame's colour table at N colours (2 to 256)."},
      {.names = {"--refine"},
       .value = "N",
       .kind = K::Text,
       .brief = "k-means passes over each colour table",
       .help = "Runs N k-means passes (0 to 100) over each quantized colour table: closer colours, "
               "slower."},
      {.names = {"--dither"},
       .kind = K::Text,
       .choices = {"none", "fs", "ordered"},
       .brief = "how colours between palette entries show",
       .help = "none, fs (Floyd-Steinberg error diffusion) or ordered (an 8x8 Bayer pattern); flat "
               "areas stay "
               "undithered."},
      {.names = {"--global-palette"},
       .brief = "one palette for all frames",
       .help = "Chooses one palette over all frames and maps every frame to it."},
      {.names = {"--width"},
       .value = "W",
       .kind = K::Text,
       .brief = "scale every frame to fit W pixels wide",
       .help = "Scales every frame to fit W pixels wide (Lanczos); given alone, the height keeps "
               "the aspect."},
      {.names = {"--height"},
       .value = "H",
       .kind = K::Text,
       .brief = "scale every frame to fit H pixels high",
       .help = "Scales every frame to fit H pixels high (Lanczos); given alone, the width keeps "
               "the aspect."},
      {.names = {"--canvas"},
       .kind = K::Text,
       .choices = {"largest", "first"},
       .brief = "canvas of the largest or of the first frame",
       .help = "The size of the picture every frame is placed on: largest (default) holds every "
               "frame; first takes the first frame's size, and a larger frame is cut to it. Where "
               "a frame does not cover the canvas the GIF is transparent, in every viewer."},
      {.names = {"--align"},
       .kind = K::Text,
       .choices = {"top-left", "centre"},
       .brief = "where a frame of another size goes",
       .help = "Where a frame smaller or larger than the canvas goes on it: top-left (default) or "
               "centre."},
      {.names = {"--lossy"},
       .value = "N",
       .kind = K::Text,
       .brief = "let changed pixels stray N levels",
       .help = "Lets changed pixels show a colour within N levels of their own (0 to 255, decimals "
               "allowed; with "
               "--optimize), measured against the source picture: blocks keep the colour shown "
               "before within N/2, "
               "and the LZW coder takes a colour that continues its string within N. Much smaller "
               "files of "
               "video-like footage, no longer the same frames (about 4 to 8 suits most footage)."},
      {.names = {"--quality"},
       .value = "Q",
       .kind = K::Text,
       .brief = "target of the automatic settings, or lossy quality (1-100)",
       .help = "For a GIF, the target of the settings make picks by content (1 to 100, default "
               "90: within 1.5 dB of the best candidate; pictures some candidate writes exactly "
               "stay exact; 100 takes the best, lower values smaller files). For WebP, lossy "
               "coding at quality Q instead of lossless; for MP4 and WebM, the coding quality "
               "(default about 55 for MP4, 50 for WebM; higher is better and larger).",
       .excludes = {"--no-auto", "--lossless"}},
      {.names = {"--lossless"},
       .brief = "lossless WebP (the default)",
       .help = "Writes a WebP losslessly, every frame's pixels as they are (the default for "
               ".webp; APNG is always lossless).",
       .excludes = {"--quality"}},
      {.names = {"--no-auto"},
       .brief = "pick no settings by content",
       .help = "Leaves --refine, --dither, --global-palette and --lossy off unless given (a table "
               "per frame, no dithering, no close colours).",
       .excludes = {"--quality"}},
      {.names = {"--from"},
       .value = "SEC",
       .kind = K::Text,
       .brief = "start of the range of every video",
       .help = "Keeps the part of every video from SEC seconds on."},
      {.names = {"--to"},
       .value = "SEC",
       .kind = K::Text,
       .brief = "end of the range of every video",
       .help = "Keeps the part of every video up to SEC seconds (after --from)."},
      {.names = {"--fps"},
       .value = "RATE",
       .kind = K::Text,
       .brief = "frames of every video at this rate",
       .help = "Takes the frames of every video at RATE a second (at most 100), each shown 1/RATE "
               "s; a rate at or above the video's own keeps its frames with their own timing. It "
               "also sets the delay of pictures without one to 1000/RATE ms unless --delay is "
               "given.",
       .excludes = {"--every"}},
      {.names = {"--every"},
       .value = "N",
       .kind = K::Text,
       .brief = "every Nth frame of every file",
       .help = "Takes every Nth frame of every file (of the range of a video), starting with the "
               "first; each shows as long as it and the frames left out after it did.",
       .excludes = {"--fps"}},
      {.names = {"--crop"},
       .value = "X,Y,W,H",
       .kind = K::Text,
       .brief = "keep a rectangle of every frame",
       .help = "Keeps the W x H pixels of every frame whose top left corner is at X,Y (a frame "
               "the rectangle reaches past keeps the part inside it; one it misses is an error)."},
      {.names = {"--rotate"},
       .kind = K::Text,
       .choices = {"90", "180", "270"},
       .brief = "turn every frame clockwise",
       .help = "Turns every frame clockwise by 90, 180 or 270 degrees."},
      {.names = {"--flip"},
       .kind = K::Text,
       .choices = {"h", "v"},
       .brief = "mirror every frame",
       .help = "Mirrors every frame left to right (h) or upside down (v)."},
      {.names = {"--text"},
       .value = "TEXT",
       .kind = K::Text,
       .brief = "a caption on every frame",
       .help = "Draws a line of text on every frame, white with a black outline, centred; a line "
               "too wide for a frame is set smaller."},
      {.names = {"--text-size"},
       .value = "PX",
       .kind = K::Text,
       .brief = "height of the caption's letters",
       .help = "The caption's letters are PX pixels high (default: a tenth of the frame's "
               "height)."},
      {.names = {"--text-colour"},
       .value = "COLOUR",
       .kind = K::Text,
       .brief = "colour of the caption",
       .help = "The caption's colour: #RRGGBB or a name (white, black, red, green, blue, yellow, "
               "cyan, magenta, grey, orange); default white."},
      {.names = {"--text-position"},
       .kind = K::Text,
       .choices = {"top", "centre", "bottom"},
       .brief = "where the caption stands",
       .help = "Where the caption stands: top, centre or bottom (default)."},
      {.names = {"--dedupe"},
       .value = "TOL",
       .brief = "drop frames alike to the one before",
       .help = "Drops every frame that looks like the frame kept before it and adds its delay to "
               "that frame, so the animation lasts as long as before. Alike: the same size and no "
               "channel of any pixel more than TOL levels apart (0 to 255, default 0: equal).",
       .optionalValue = true},
      {.names = {"--reverse"}, .brief = "play the frames backwards", .help = "Plays the frames in the reverse order."},
      {.names = {"--pingpong"},
       .brief = "play forwards, then backwards",
       .help = "Plays the frames forwards, then backwards without showing the last and the first "
               "twice."},
      {.names = {"--speed"},
       .value = "F",
       .kind = K::Text,
       .brief = "play F times as fast",
       .help = "Divides every delay by F (2 plays twice as fast, 0.5 half as fast), rounded to "
               "the hundredth and at least 10 ms. Most browsers show delays under 20 ms for "
               "100 ms."},
      {.names = {"--force"},
       .brief = "replace an output you may not write",
       .help = "Replaces OUT.gif even where it is a file you may not write (refused otherwise with "
               "\"Permission denied\", as cp and shell redirection refuse it), as cp -f does."},
      NoOrientOption(),
      {.names = {"--samples"}, .value = "N", .kind = K::Text, .hidden = true},
  };
  // FILE is make's only operand and is of kind File, so make's help prints the standard-input note
  // after its paragraphs.
  make.operands = {{"FILE", K::File, true, "input file"}};
  // Each example is a command line followed by its sentence, wrapped at an indent of six.
  make.examples = {
      {"tavrelo-cli make -o out.gif --delay 80 a.png b.jpg anim.gif",
       "Two pictures shown for 80 ms each, then every frame of anim.gif with its own delay."},
      {"tavrelo-cli make -o clip.gif --from 2.5 --to 7 --fps 10 clip.mp4",
       "4.5 seconds of a video, 10 frames a second."},
      {"tavrelo-cli make -o small.gif --global-palette --lossy 6 rec.mkv",
       "A screen recording made smaller: one palette for all frames, near colours merged."},
      {"cat a.png | tavrelo-cli make -o - - > one.gif",
       "A picture from a pipe, the GIF into another: - as input reads standard input, -o - writes "
       "standard output."},
  };
  c.push_back(make);

  // info's paragraph promises status 1 for a file cut short, the same code kExitStatusText gives a
  // file that could not be read.
  CliCommand info;
  info.name = "info";
  info.synopsis = "info [--json] FILE...";
  info.brief = "tell format, size, frames, colours and resolution of files";
  info.paragraphs = {
      "Tells the format, size, frames, colours, resolution, file size and memory need of "
      "every FILE. A file cut short is also named on standard error, with status 1."};
  // --json has neither a value nor choices, so it is a flag and its heading is the bare name.
  info.options = {{.names = {"--json"},
                   .brief = "JSON output",
                   .help = "Writes one JSON array with an object for every file instead of the text."}};
  info.operands = {{"FILE", K::File, true, "file"}};
  info.examples = {{"tavrelo-cli info photo.jpg --json", "What photo.jpg holds, as JSON."}};
  c.push_back(info);

  CliCommand convert;
  convert.name = "convert";
  // The synopsis spells out convert's options by hand; the list below only supplies their help.
  convert.synopsis = "convert [--frame N] [--format EXT] [--sizes S,S...] [--strict] [--force] [--no-orient] IN... OUT";
  convert.brief = "write a file's pictures in another format";
  convert.paragraphs = {
      "Reads IN (a file or an http:// address) and writes OUT in the format of its "
      "extension, or of --format: .ppm colour, .pgm grey, .pbm black and white, .pxm the kind "
      "the picture needs.",
      "Where OUT holds many images (TIFF pages, icon images) every image of every IN goes in, "
      "or image N of each with --frame. Icons keep each picture's size (at most 256 a side, the "
      "aspect kept) at 32 bits with alpha.",
      "What OUT cannot hold (transparency, colours, further images) is said in one line on "
      "stderr."};
  // --no-orient comes from NoOrientOption, as in make. --force differs from make's only in naming
  // OUT instead of OUT.gif.
  convert.options = {
      {.names = {"--frame"},
       .value = "N",
       .kind = K::Text,
       .brief = "frame, page or image N, from 0",
       .help = "Takes frame, page or image N, counted from 0, where the format holds several "
               "(default 0)."},
      {.names = {"--format"},
       .value = "EXT",
       .kind = K::Format,
       .brief = "format of the output",
       .help = "Writes OUT in this format (one of the extensions below) whatever its name; needed "
               "when OUT is -, "
               "standard output."},
      {.names = {"--sizes"},
       .value = "S,S...",
       .kind = K::Text,
       .brief = "square icon sizes to make",
       .help = "Makes an icon of these square sizes (1 to 256, at most 16 of them, for example "
               "16,32,48,256), each from the IN that suits it best."},
      {.names = {"--strict"},
       .brief = "refuse to drop anything",
       .help = "Makes what OUT cannot hold an error: nothing is written."},
      {.names = {"--force"},
       .brief = "replace an output you may not write",
       .help = "Replaces OUT even where it is a file you may not write (refused otherwise with "
               "\"Permission denied\", as cp and shell redirection refuse it), as cp -f does."},
      NoOrientOption(),
  };
  // IN, the first operand, is of kind File, which makes convert's help print the standard-input
  // note.
  convert.operands = {{"IN", K::File, true, "input files"}, {"OUT", K::File, false, "output file"}};
  convert.examples = {
      {"tavrelo-cli convert in.bmp out.png", "A BMP picture written as PNG."},
      {"tavrelo-cli convert - - --format png < in.bmp > out.png", "The same through standard input and output."},
      {"tavrelo-cli convert --frame 2 scan.tif page3.jpg", "The third page of a TIFF as JPEG."},
      {"tavrelo-cli convert a.png b.png c.png pages.tif", "Three pictures as the pages of one TIFF."},
      {"tavrelo-cli convert --sizes 16,32,48,256 logo.png logo.ico", "An icon of four sizes."}};
  c.push_back(convert);

  CliCommand frames;
  frames.name = "frames";
  frames.synopsis = "frames [--force] [--no-orient] FILE OUTDIR";
  frames.brief = "write every frame of a file as PNG with its delays";
  frames.paragraphs = {
      "Writes every frame of FILE, as the frame strip holds it, to OUTDIR/0000.png, 0001.png ... "
      "(RGB, or "
      "RGBA where the frame has transparency) and the frame delays in milliseconds, one per line, "
      "to "
      "OUTDIR/delays.txt (each frame's own delay as make writes it, else the strip's display "
      "delay: 0 for a single picture). A file cut short, or with a frame that cannot be read, "
      "writes nothing and fails with the reason. Numbered frames already in OUTDIR make it "
      "refuse.",
      "The new files are written into a scratch folder beside OUTDIR and take the place of the old "
      "ones only when all are written: a run that fails (a full disk) or is interrupted leaves OUTDIR "
      "as it was."};
  // frames' --force has its own help, about the numbered frames of an earlier run, unlike the
  // --force of make and convert.
  frames.options = {{.names = {"--force"},
                     .brief = "replace the frames of an earlier run",
                     .help = "Replaces the numbered frames already in OUTDIR and removes those past the new last "
                             "frame."},
                    NoOrientOption()};
  // OUTDIR is of kind Folder. FILE comes first and is a File, so frames' help also prints the
  // standard-input note.
  frames.operands = {{"FILE", K::File, false, "input file"}, {"OUTDIR", K::Folder, false, "output folder"}};
  frames.examples = {{"tavrelo-cli frames anim.gif outdir/", "Every frame of anim.gif as outdir/0000.png ..."}};
  c.push_back(frames);
  // The list is returned by value and kept by CliCommands in a static.
  return c;
}

}  // namespace

// Printed only by UsageText, under "exit status:", wrapped at an indent of two. The 130 and 143
// are 128 plus the numbers of SIGINT and SIGTERM.
const char* const kExitStatusText =
    "0 success, 1 a file could not be read or written, 2 bad usage; an interrupt (SIGINT, SIGTERM) "
    "removes the unfinished output and ends the tool by that signal (a shell shows 130 or 143).";
// Printed after the command list in UsageText, and after a command's paragraphs when its first
// operand is a File.
const char* const kStdinText =
    "An input given as - is read from standard input (its format by content). An output replaces "
    "an existing file only once it is written whole, and keeps the file's permissions.";

// Joins the names with ", ", then adds at most one of these, first match winning: "[=VALUE]" for
// an optional value, " VALUE" for a named value, " a|b|c" for choices. Example: {"-o", "--output"}
// with value "OUT.gif" gives "-o, --output OUT.gif", and --rotate gives "--rotate 90|180|270".
std::string CliOption::Heading() const {
  std::string s;
  // The first name gets no separator because s is still empty; the choice list below is joined the
  // same way with "|".
  for (const std::string& n : names) s += (s.empty() ? "" : ", ") + n;
  if (optionalValue) {
    s += "[=" + value + "]";
  } else if (!value.empty()) {
    s += " " + value;
  } else if (!choices.empty()) {
    std::string list;
    for (const std::string& v : choices) list += (list.empty() ? "" : "|") + v;
    s += " " + list;
  }
  return s;
}

const std::vector<CliCommand>& CliCommands() {
  // Built on the first call. The language runs a static's initializer only once, even across
  // threads, and the vector lives to the end of the program, so pointers into it stay valid.
  static const std::vector<CliCommand> commands = MakeCommands();
  return commands;
}

const CliCommand* FindCliCommand(const std::string& name) {
  // A linear search by exact name. An unknown command gives nullptr, which the three name lists
  // below treat as a command without options.
  for (const CliCommand& c : CliCommands())
    if (c.name == name) return &c;
  return nullptr;
}

const std::vector<CliOption>& CommonCliOptions() {
  // The defaults quoted in the help come from a default-built TIEImageLimits, so the text follows
  // whatever those defaults are. The list is built once, on first call.
  static const std::vector<CliOption> common = {
      {.names = {"-q", "--quiet"}, .brief = "no progress bar", .help = "No progress bar."},
      {.names = {"--max-pixels"},
       .value = "N",
       .kind = K::Text,
       .brief = "largest picture read, in pixels",
       .help = "Refuses as \"too large\" a picture of more than N pixels (default " +
               std::to_string(TIEImageLimits{}.MaxPixels) +
               "), in every format and command alike, so what make writes, every command reads back."},
      {.names = {"--max-side"},
       .value = "N",
       .kind = K::Text,
       .brief = "longest side of a picture read",
       .help = "Refuses as \"too large\" a picture longer than N pixels on a side (default " +
               std::to_string(TIEImageLimits{}.MaxSide) + ")."},
      {.names = {"--max-memory"},
       .value = "MB",
       .kind = K::Text,
       .brief = "working memory make plans for",
       .help = "Refuses as \"too large for memory\", before reading, a picture whose frames in flight would need "
               "more than MB megabytes (default: three quarters of the memory the system gives the tool)."},
      {.names = {"-h", "--help"},
       .brief = "show the usage",
       .help = "Shows the usage; after a command, that command's options."},
      {.names = {"--version"}, .brief = "show the version", .help = "Shows the version."},
  };
  return common;
}

// Lists only the command's own options, not CommonCliOptions. Every name of an option is added,
// e.g. both -o and --output.
std::vector<std::string> ValuedOptionNames(const std::string& command) {
  std::vector<std::string> out;
  if (const CliCommand* c = FindCliCommand(command))
    for (const CliOption& o : c->options)
      if (o.TakesValue()) out.insert(out.end(), o.names.begin(), o.names.end());
  return out;
}

// The complement of ValuedOptionNames: each name among the command's options lands in exactly one
// of the two lists.
std::vector<std::string> FlagOptionNames(const std::string& command) {
  std::vector<std::string> out;
  if (const CliCommand* c = FindCliCommand(command))
    for (const CliOption& o : c->options)
      if (!o.TakesValue()) out.insert(out.end(), o.names.begin(), o.names.end());
  return out;
}

// Names listed here also appear in whichever of the two lists above their TakesValue puts them in.
std::vector<std::string> OptionalValueNames(const std::string& command) {
  std::vector<std::string> out;
  if (const CliCommand* c = FindCliCommand(command))
    for (const CliOption& o : c->options)
      if (o.optionalValue) out.insert(out.end(), o.names.begin(), o.names.end());
  return out;
}

// A greedy word wrap. The text is split on any whitespace, so its own line breaks and runs of
// spaces vanish. Each output line starts with the indent and ends with a newline. Empty text gives
// "".
std::string Wrapped(const std::string& text, int indent, int width) {
  const std::string pad(size_t(indent), ' ');
  std::string out, line;
  std::istringstream words(text);
  std::string w;
  while (words >> w) {
    // Example: indent 6, width 12, line "ab" and word "cdef": 6 + 2 + 1 + 4 = 13 > 12, so "
    // ab" is written and "cdef" starts the next line. The first word of a line is never moved, so
    // a word wider than the width stands whole on its own line.
    if (!line.empty() && int(pad.size() + line.size() + 1 + w.size()) > width) {
      out += pad + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + w;
  }
  // The last line is written after the loop; without this the final words would be lost.
  if (!line.empty()) out += pad + line + "\n";
  return out;
}

namespace {

std::string OptionsHelp(const std::vector<CliOption>& options) {
  std::string s;
  // Each option gives its heading at an indent of two and its help wrapped at six; a hidden option
  // gives nothing.
  for (const CliOption& o : options) {
    if (o.hidden) continue;
    s += "  " + o.Heading() + "\n" + Wrapped(o.help, 6);
  }
  return s;
}

}  // namespace

std::string CommandHelpText(const CliCommand& command) {
  // The sections come in this order: usage line, brief, paragraphs each followed by a blank line,
  // standard-input note, options, examples.
  std::string s = "usage: tavrelo-cli " + command.synopsis + "\n\n";
  std::string brief = command.brief;
  // The char is cast through unsigned char because toupper accepts only values an unsigned char
  // can hold, or EOF.
  brief[0] = char(std::toupper(static_cast<unsigned char>(brief[0])));
  s += brief + ".\n\n";
  for (const std::string& p : command.paragraphs) s += Wrapped(p, 0) + "\n";
  // Each of the four commands here starts with a File operand, so every command's help carries
  // this note.
  if (command.operands.front().kind == K::File) s += Wrapped(kStdinText, 0) + "\n";
  // The common options follow the command's own under the same "options:" heading.
  s += "options:\n" + OptionsHelp(command.options) + OptionsHelp(CommonCliOptions());
  s += "\nexamples:\n";
  for (const CliExample& e : command.examples) s += "  " + e.command + "\n" + Wrapped(e.what, 6);
  return s;
}

std::string UsageText(const std::string& formats) {
  std::string s = "usage: tavrelo-cli COMMAND [options]\n\ncommands:\n";
  // Each command's synopsis at an indent of two, then its brief as it stands wrapped at six, in
  // the order CliCommands holds them.
  for (const CliCommand& c : CliCommands()) s += "  " + c.synopsis + "\n" + Wrapped(c.brief, 6);
  s += "\n'tavrelo-cli COMMAND --help' shows a command's options.\n";
  // formats is inserted as the caller gives it, after the standard-input note, and is ended here
  // with a newline.
  s += Wrapped(kStdinText, 0) + "\n" + formats + "\n";
  s += "options for every command:\n" + OptionsHelp(CommonCliOptions());
  s += "\nexit status:\n" + Wrapped(kExitStatusText, 2);
  return s;
}

}  // namespace tavrelo::cli
