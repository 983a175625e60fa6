// SPDX-License-Identifier: GPL-3.0-or-later
// tavrelo-cli as one tool among others in a shell: standard streams, reasons
// for bad inputs, outputs that replace files safely, interrupts, and the
// folder of frames.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_helpers.h"
#include "support/test_support.h"

namespace tavrelo::testing {
namespace {

namespace fs = std::filesystem;

const std::string kCli = std::string(TAVRELO_BINARY_DIR) + "/tavrelo-cli";

// Every bad input fails before any output exists, with its name and the reason
// the reader gave; the existing output stays as it was.
TEST(CliInputs, EveryBadInputFailsWithItsReason) {
  const std::string dir = TempDir();
  const std::string good = MakePng(dir + "/good.png", 8, 8, "(1, 2, 3)");
  Py("import struct\n"
     "d = sys.argv[1]\n"
     "open(d + '/notes.txt', 'w').write('hello, not a picture')\n"
     "png = open(d + '/good.png', 'rb').read()\n"
     "open(d + '/cut.png', 'wb').write(png[:20])\n"
     "Image.new('RGB', (40, 30), (1, 2, 3)).save(d + '/whole.bmp')\n"
     "open(d + '/cut.bmp', 'wb').write(open(d + '/whole.bmp', 'rb').read()[:2000])\n"
     "Image.new('RGB', (40, 30), (1, 2, 3)).save(d + '/whole.gif')\n"
     "gif = open(d + '/whole.gif', 'rb').read()\n"
     "open(d + '/cut.gif', 'wb').write(gif[:-10])\n"
     "open(d + '/huge.ppm', 'wb').write(b'P6\\n90000 90000\\n255\\n' + bytes(10))\n"
     // A BigTIFF header (a TIFF of 64-bit offsets) whose first directory lies past the end.
     "open(d + '/big.tif', 'wb').write(b'II+\\0\\x08\\0\\0\\0' + struct.pack('<Q', 16))\n",
     Quote(dir));
  const std::string out = dir + "/out.gif";
  std::ofstream(out) << "keep me";

  struct Case {
    std::string input, reason;
  } cases[] = {
      {dir + "/missing.png", "No such file or directory"},
      {dir + "/notes.txt", "unknown format"},
      {dir + "/cut.png", "truncated image data"},
      {dir + "/cut.gif", "truncated image data"},
      {dir + "/cut.bmp", "truncated image data"},
      {dir + "/huge.ppm", "too large (90000x90000 pixels)"},
      {dir + "/big.tif", "truncated image data (the directory of page 1"},
      {"http://127.0.0.1:1/x.png", "network error"},
      {dir, "Is a directory"},
  };
  for (const Case& c : cases) {
    // The bad input comes last: it fails before the good one is worked on.
    Result r = Shell("CLI make -q -o " + Quote(out) + " " + Quote(good) + " " + Quote(c.input));
    EXPECT_EQ(r.status, 1) << c.input;
    EXPECT_TRUE(Contains(r.err, c.input + ": ") && Contains(r.err, c.reason)) << c.input << " -> " << r.err;
    EXPECT_EQ(ReadText(out), "keep me") << c.input;
    // convert and info tell the same reason.
    Result conv = Shell("CLI convert " + Quote(c.input) + " " + Quote(dir + "/c.png"));
    EXPECT_EQ(conv.status, 1) << c.input;
    EXPECT_TRUE(Contains(conv.err, c.reason)) << c.input << " -> " << conv.err;
    // info reads the header only: a file cut in its pixel data still shows its header.
    if (c.input == dir + "/cut.gif" || c.input == dir + "/cut.bmp") continue;
    Result info = Shell("CLI info " + Quote(c.input));
    EXPECT_EQ(info.status, 1) << c.input;
    EXPECT_TRUE(Contains(info.err, c.reason)) << c.input << " -> " << info.err;
  }
  EXPECT_FALSE(fs::exists(dir + "/c.png"));
  EXPECT_TRUE(Leftovers(dir).empty());

  if (geteuid() != 0) {
    const std::string locked = MakePng(dir + "/locked.png", 4, 4, "(0, 0, 0)");
    ::chmod(locked.c_str(), 0);
    Result r = Shell("CLI make -q -o " + Quote(out) + " " + Quote(locked));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "Permission denied")) << r.err;
  }

  // --keep-going leaves the bad ones out with a warning each.
  Result r = Shell("CLI make -q --keep-going -o " + Quote(out) + " " + Quote(good) + " " + Quote(dir + "/missing.png") +
                   " " + Quote(dir + "/notes.txt") + " " + Quote(good));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "warning: " + dir + "/missing.png: No such file")) << r.err;
  EXPECT_TRUE(Contains(r.err, "warning: " + dir + "/notes.txt: unknown format")) << r.err;
  EXPECT_EQ(Py("from PIL import Image\nprint(Image.open(sys.argv[1]).n_frames)\n", Quote(out)), "2\n");
  r = Shell("CLI make -q --keep-going -o " + Quote(out) + " " + Quote(dir + "/notes.txt"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "no input can be read")) << r.err;
}

// Pictures in through standard input, GIF and other formats out through
// standard output, checked by other programs.
TEST(CliStreams, StdinAndStdoutRoundTrips) {
  const std::string dir = TempDir();
  const std::string png = MakePng(dir + "/a.png", 24, 16, "(200, 10, 10)");
  const std::string gif = MakeAnimation(dir);

  if (HaveProgram("gifsicle")) {
    Result r = Shell("cat " + Quote(png) + " | CLI make -o - - | gifsicle --info");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "1 image")) << r.out;
    EXPECT_TRUE(Contains(r.out, "logical screen 24x16")) << r.out;
    // Nothing but the closing line on stderr: no progress, no GIF bytes.
    EXPECT_EQ(r.err, "stdout: 1 frame\n");
    r = Shell("CLI make -q -o - " + Quote(png) + " - < " + Quote(gif) + " | gifsicle --info");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "4 images")) << r.out;
  }

  // convert from and to the standard streams; the picture survives.
  Result r = Shell("CLI convert - - --format png < " + Quote(png) + " > " + Quote(dir + "/via.png"));
  ASSERT_EQ(r.status, 0) << r.err;
  RgbaImage got, want;
  ASSERT_TRUE(PillowDecode(dir + "/via.png", got, 0));
  ASSERT_TRUE(PillowDecode(png, want, 0));
  EXPECT_EQ(got.rgba, want.rgba);
  r = Shell("CLI convert --frame 2 - " + Quote(dir + "/third.bmp") + " < " + Quote(gif));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(PillowDecode(dir + "/third.bmp", got, 0));
  ASSERT_TRUE(PillowDecode(gif, want, 2));
  EXPECT_EQ(got.rgba, want.rgba);

  struct Case {
    std::string line;
    int status;
    std::string inErr;
  } cases[] = {
      {"CLI convert " + Quote(png) + " -", 2, "needs --format"},
      {"CLI convert " + Quote(png) + " - --format xyz", 2, "no writer for 'xyz'"},
      {"CLI make -q -o - - - < " + Quote(png), 2, "only once"},
      {"echo 'no picture' | CLI make -q -o - -", 1, "stdin: unknown format"},
      {"CLI info - < /dev/null", 1, "stdin: no data"},
  };
  for (const Case& c : cases) {
    Result bad = Shell(c.line);
    EXPECT_EQ(bad.status, c.status) << c.line;
    EXPECT_TRUE(Contains(bad.err, c.inErr)) << c.line << " -> " << bad.err;
    EXPECT_TRUE(bad.out.empty()) << c.line;
  }
  Result info = Shell("CLI info - < " + Quote(gif));
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_TRUE(Contains(info.out, "stdin\n")) << info.out;
  EXPECT_TRUE(Contains(info.out, "3 frames")) << info.out;
}

TEST(CliOutputs, MakeWritesOnlyTheKindsAnOutputNameNames) {
  const std::string dir = TempDir();
  const std::string png = MakePng(dir + "/a.png", 8, 8, "(1, 2, 3)");
  for (const char* name : {"/out.tif", "/out.jpg", "/out.GIF.bmp"}) {
    Result r = Shell("CLI make -q -o " + Quote(dir + name) + " " + Quote(png));
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_TRUE(Contains(r.err, "names none of them")) << r.err;
    EXPECT_FALSE(fs::exists(dir + name)) << name;
  }
  EXPECT_EQ(Shell("CLI make -q -o " + Quote(dir + "/OUT.GIF") + " " + Quote(png)).status, 0);
}

// A replaced file keeps its mode, a link is written through to its target, and
// a new file gets what the umask leaves.
TEST(CliOutputs, ReplacingKeepsPermissionsAndLinks) {
  const std::string dir = TempDir();
  const std::string png = MakePng(dir + "/a.png", 8, 8, "(1, 2, 3)");
  fs::create_directory(dir + "/real");
  const std::string target = dir + "/real/anim.gif";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0640);
  fs::create_symlink("real/anim.gif", dir + "/link.gif");

  Result r = Shell("CLI make -q -o " + Quote(dir + "/link.gif") + " " + Quote(png));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(dir + "/link.gif"));
  EXPECT_EQ(ReadText(target).substr(0, 6), "GIF89a");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // convert goes the same way, and so does a link to a file not there yet.
  fs::create_symlink("real/new.png", dir + "/dangling.png");
  ASSERT_EQ(Shell("CLI convert " + Quote(png) + " " + Quote(dir + "/dangling.png")).status, 0);
  EXPECT_TRUE(fs::is_symlink(dir + "/dangling.png"));
  ASSERT_EQ(::stat((dir + "/real/new.png").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  EXPECT_TRUE(Leftovers(dir).empty());
  EXPECT_TRUE(Leftovers(dir + "/real").empty());
}

// An interrupted make removes its unfinished file and dies of the signal; the
// output of an earlier run stays as it was.
TEST(CliOutputs, InterruptRemovesTheUnfinishedFile) {
  const std::string dir = TempDir();
  const std::string noise = MakeNoise(dir + "/noise.png", 320, 240, 3);
  const std::string out = dir + "/out.gif";
  for (int sig : {SIGINT, SIGTERM}) {
    std::ofstream(out) << "earlier run";
    std::vector<std::string> args = {kCli, "make", "-q", "-o", out};
    for (int i = 0; i < 300; ++i) args.push_back(noise);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      ::execv(kCli.c_str(), argv.data());
      ::_exit(127);
    }
    // Wait until the unfinished file exists, then interrupt.
    bool seen = false;
    for (int i = 0; i < 2000 && !seen; ++i) {
      seen = !Leftovers(dir).empty();
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(seen) << "no temporary output appeared";
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(Leftovers(dir).empty()) << Leftovers(dir).front();
    EXPECT_EQ(ReadText(out), "earlier run");
  }
}

// frames into a folder of an earlier, longer run: refused without --force,
// and with it the folder holds exactly the new frames and their delays.
TEST(CliFramesFolder, StaleFramesAreRefusedOrRemoved) {
  const std::string dir = TempDir();
  const std::string gif = MakeAnimation(dir);
  const std::string outDir = dir + "/frames";
  fs::create_directory(outDir);
  for (const char* name : {"0000.png", "0001.png", "0002.png", "0003.png", "0004.png", "notes.png"})
    std::ofstream(outDir + "/" + name) << "old";
  std::ofstream(outDir + "/delays.txt") << "1\n2\n3\n4\n5\n";

  Result r = Shell("CLI frames -q " + Quote(gif) + " " + Quote(outDir));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "--force")) << r.err;
  EXPECT_EQ(ReadText(outDir + "/0000.png"), "old");
  EXPECT_EQ(ReadText(outDir + "/delays.txt"), "1\n2\n3\n4\n5\n");

  r = Shell("CLI frames -q --force " + Quote(gif) + " " + Quote(outDir));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(outDir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0000.png", "0001.png", "0002.png", "delays.txt", "notes.png"}));
  EXPECT_EQ(ReadText(outDir + "/delays.txt"), "100\n0\n250\n");
}

// A file whose pictures cannot be read gives no frames at all, only the reason.
TEST(CliFramesFolder, UnreadableFilesWriteNoPlaceholder) {
  const std::string dir = TempDir();
  Py("d = sys.argv[1]\n"
     "open(d + '/bad.ico', 'wb').write(b'\\0\\0\\1\\0\\1\\0' + b'\\x10\\x10\\0\\0\\1\\0\\x20\\0'"
     " + (4000).to_bytes(4, 'little') + (22).to_bytes(4, 'little') + b'junk')\n"
     "open(d + '/bad.avi', 'wb').write(b'RIFF\\x10\\0\\0\\0AVI LIST' + b'\\0' * 8)\n",
     Quote(dir));
  for (const char* name : {"/bad.ico", "/bad.avi"}) {
    const std::string outDir = dir + "/out" + std::string(name).substr(5);
    Result r = Shell("CLI frames -q " + Quote(dir + name) + " " + Quote(outDir));
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_TRUE(Contains(r.err, dir + name + ": ")) << r.err;
    EXPECT_FALSE(fs::exists(outDir + "/0000.png")) << name;
  }
}

TEST(CliHelp, ExplainsDelaysAndListsFormatsThatLoad) {
  Result make = Shell("CLI make --help | tr -s ' \\n' '  '");
  ASSERT_EQ(make.status, 0);
  EXPECT_TRUE(Contains(make.out, "hundredths of a second")) << make.out;
  EXPECT_TRUE(Contains(make.out, "(--delay 55 shows for 50 ms, below 10 for 0)")) << make.out;
  Result r = Shell("CLI --help");
  ASSERT_EQ(r.status, 0);
  const std::string read = r.out.substr(r.out.find("formats read:"));
  const std::string listed = read.substr(0, read.find("formats convert writes"));
  for (const char* want : {"Portable Network Graphics", "gif", "tif, tiff", "avi"})
    EXPECT_TRUE(Contains(listed, want)) << want << " in\n" << listed;
  // Writers only are no formats read.
  EXPECT_FALSE(Contains(listed, "PostScript")) << listed;
  EXPECT_FALSE(Contains(listed, "pdf")) << listed;
}

// What info says of pictures that a careless report gets wrong.
TEST(CliInfo, TellsCanvasResolutionAndDepthTruly) {
  const std::string dir = TempDir();
  Py("d = sys.argv[1]\n"
     "Image.new('RGB', (16, 8), (1, 2, 3)).save(d + '/small.gif')\n"
     "b = bytearray(open(d + '/small.gif', 'rb').read())\n"
     "b[6:10] = (64).to_bytes(2, 'little') + (48).to_bytes(2, 'little')\n"
     "open(d + '/canvas.gif', 'wb').write(b)\n"
     "Image.new('RGB', (4, 4)).save(d + '/plain.png')\n"
     "Image.new('RGB', (4, 4)).save(d + '/dpi.png', dpi=(72, 150))\n"
     "Image.new('RGBA', (4, 4)).save(d + '/rgba.png')\n"
     "Image.new('LA', (4, 4)).save(d + '/la.png')\n"
     "Image.new('I;16', (4, 4)).save(d + '/gray16.png')\n"
     "Image.new('RGB', (32, 32)).save(d + '/three.ico', sizes=[(16, 16), (24, 24), (32, 32)])\n",
     Quote(dir));
  struct Case {
    std::string file;
    std::vector<std::string> lines;
  } cases[] = {
      {"canvas.gif", {"64 x 48 pixel"}},
      {"plain.png", {"16777216 Colors (24 bit)", "no resolution"}},
      {"dpi.png", {"72 x 150 dpi"}},
      {"rgba.png", {"16777216 Colors (32 bit, alpha)"}},
      {"la.png", {"256 Colors (16 bit, alpha)"}},
      {"gray16.png", {"65536 Colors (16 bit)"}},
      {"three.ico", {"16 x 16 pixel , 3 frames"}},
  };
  for (const Case& c : cases) {
    Result r = Shell("CLI info " + Quote(dir + "/" + c.file));
    ASSERT_EQ(r.status, 0) << c.file << ": " << r.err;
    for (const std::string& line : c.lines)
      EXPECT_TRUE(Contains(r.out, "  " + line + "\n")) << line << " in\n" << r.out;
  }
  if (HaveProgram("convert")) {
    ASSERT_EQ(RunCommand("convert -size 4x4 xc:'rgba(10,20,30,0.5)' -depth 16 PNG64:" + Quote(dir + "/deep.png")), 0);
    Result r = Shell("CLI info " + Quote(dir + "/deep.png"));
    EXPECT_TRUE(Contains(r.out, "  2^48 Colors (64 bit, alpha)\n")) << r.out;
  }
  Result j = Shell("CLI info --json " + Quote(dir + "/plain.png") + " " + Quote(dir + "/canvas.gif"));
  ASSERT_EQ(j.status, 0) << j.err;
  const std::string parsed =
      Py("import json\nd = json.load(open(sys.argv[1]))\n"
         "print([(e['width'], e['height'], e['resolution_x'], e['alpha']) for e in d])\n",
         Quote([&] {
           std::ofstream(dir + "/info.json") << j.out;
           return dir + "/info.json";
         }()));
  EXPECT_EQ(parsed, "[(4, 4, None, False), (64, 48, None, False)]\n");
}

}  // namespace
}  // namespace tavrelo::testing
