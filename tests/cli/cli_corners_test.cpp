// SPDX-License-Identifier: GPL-3.0-or-later
// tavrelo-cli where a careful user, an unusual file or a hostile file system
// pushes it. Each table row is one case: the command, its exit status, the
// words of its message and the files it leaves behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_helpers.h"
#include "support/test_support.h"

namespace tavrelo::testing {
namespace {

namespace fs = std::filesystem;

// Start and WithTerminalInput pass this path straight to execv with no shell in between, so each
// argument reaches the tool exactly as given, spaces and leading dashes included.
const std::string kCli = std::string(TAVRELO_BINARY_DIR) + "/tavrelo-cli";

// Inputs every row may use, made once by other programs: ../fx/NAME from a row's folder.
const std::string& Fixtures() {
  // The lambda runs once, on the first call, and every later call returns the same path. RunRows
  // calls Fixtures before any row, so fixtures exist whichever test runs first; EXPECT failures
  // inside the lambda are reported in that first test.
  static const std::string dir = [] {
    // Row folders are made beside this one (TempDir()/0, TempDir()/1 ...), which is why a row's
    // shell line reaches these files as ../fx/NAME.
    const std::string d = TempDir() + "/fx";
    // create_directory only makes the last level, so TempDir() must already exist; an existing fx
    // folder is left as it is.
    fs::create_directory(d);
    // The seed 7 makes the noise pictures identical on every run. For lzwcut.tif the loop walks
    // the first IFD's 12-byte entries and writes 16 into the value of tag 279, as a LONG or SHORT
    // according to the entry's type, leaving the rest of the file whole.
    Py("import random, struct\n"
       "d = sys.argv[1]\n"
       "Image.new('RGB', (16, 16), (200, 10, 10)).save(d + '/a.png')\n"
       "Image.new('RGB', (16, 16), (10, 200, 10)).save(d + '/b.png')\n"
       "open(d + '/cut.png', 'wb').write(open(d + '/a.png', 'rb').read()[:20])\n"
       "open(d + '/notes.txt', 'w').write('hello, not a picture')\n"
       "random.seed(7)\n"
       "def noise(w, h):\n"
       "    im = Image.new('RGB', (w, h))\n"
       "    im.putdata([(random.randrange(256), random.randrange(256), random.randrange(256))"
       " for _ in range(w * h)])\n"
       "    return im\n"
       "for i in range(3): noise(64, 48).save(d + '/n%d.png' % i)\n"
       "for i in range(12): noise(100, 100).save(d + '/m%02d.png' % i)\n"
       "fr = [noise(64, 64) for _ in range(12)]\n"
       "fr[0].save(d + '/noise12.gif', save_all=True, append_images=fr[1:], duration=100)\n"
       // The blank A4 page at 300 dpi in 8-bit grey, and a white 1-bit 6000 x 4000 page.
       "Image.new('L', (2480, 3508), 255).save(d + '/a4.png', dpi=(300, 300))\n"
       "Image.new('1', (6000, 4000), 1).save(d + '/white1.png')\n"
       "Image.new('L', (8000, 8000), 128).save(d + '/flat.pgm')\n"
       // An LZW TIFF whose strip is cut to 16 bytes, and a 100000 x 100000 one.
       "im = noise(64, 64).convert('L')\n"
       "im.save(d + '/lzw.tif', compression='tiff_lzw')\n"
       "t = bytearray(open(d + '/lzw.tif', 'rb').read())\n"
       "ifd = struct.unpack_from('<I', t, 4)[0]\n"
       "for i in range(struct.unpack_from('<H', t, ifd)[0]):\n"
       "    e = ifd + 2 + 12 * i\n"
       "    tag, typ = struct.unpack_from('<HH', t, e)\n"
       "    if tag == 279: struct.pack_into('<I' if typ == 4 else '<H', t, e + 8, 16)\n"
       "open(d + '/lzwcut.tif', 'wb').write(t)\n"
       "ents = [(256, 4, 100000), (257, 4, 100000), (258, 3, 8), (259, 3, 1), (262, 3, 1),"
       " (273, 4, 122), (277, 3, 1), (278, 4, 100000), (279, 4, 16)]\n"
       "b = b'II*\\0' + struct.pack('<IH', 8, len(ents))\n"
       "for tag, typ, v in ents: b += struct.pack('<HHIHH' if typ == 3 else '<HHII', tag, typ, 1, v, *([0] if typ == 3 "
       "else []))\n"
       "open(d + '/huge.tif', 'wb').write(b + struct.pack('<I', 0) + bytes(16))\n"
       "open(d + '/huge.pgm', 'wb').write(b'P5\\n100000 100000\\n255\\n' + bytes(100))\n"
       // A Targa without an ID field.
       "Image.new('RGB', (8, 8), (1, 2, 3)).save(d + '/plain.tga')\n",
       Quote(d));
    // Files made to cost out of proportion (wide.tif, rle.bmp, window.wmf ...).
    EXPECT_EQ(RunCommand("/usr/bin/python3 " +
                         Quote(std::string(TAVRELO_SOURCE_DIR) + "/tests/support/hostile_files.py") + " " + Quote(d)),
              0);
    // A flat 8000 x 8000 JPEG 2000 code stream of a few hundred bytes, a 25 fps
    // clip, a clip of 150 larger frames, and an AVI that declares 65535 x 65535.
    const std::string q = Quote(d);
    // Running in the fixtures folder keeps the names relative. flat.pgm is removed only after a
    // successful encode, so afterwards only the few-hundred-byte flat.j2k is left.
    EXPECT_EQ(RunCommand("cd " + q + " && opj_compress -i flat.pgm -o flat.j2k >/dev/null 2>&1 && rm flat.pgm"), 0);
    // The three clips are chained with &&, so one failing ffmpeg fails the whole EXPECT.
    // clip25.avi is 0.4 s × 25 fps = 10 frames of 40 ms, the ten delays the rate row expects;
    // long.avi is 6 s × 25 = 150 frames; small.avi is 0.2 s × 10 fps = 2 raw frames.
    EXPECT_EQ(
        RunCommand("cd " + q +
                   " && ffmpeg -loglevel error -f lavfi -i testsrc=size=64x48:rate=25 -t 0.4 -c:v mjpeg clip25.avi"
                   " && ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -t 6 -c:v mjpeg long.avi"
                   " && ffmpeg -loglevel error -f lavfi -i color=red:s=16x16:r=10 -t 0.2 -c:v rawvideo"
                   " -pix_fmt bgr24 small.avi"),
        0);
    // Only the declared sizes in small.avi's headers change: 65535 × 65535 is written 40 bytes
    // after the first "avih" and 12 bytes after the first "strf", while the stored frame data
    // stays 16 × 16.
    Py("import struct\n"
       "d = bytearray(open(sys.argv[1] + '/small.avi', 'rb').read())\n"
       "struct.pack_into('<II', d, d.find(b'avih') + 40, 65535, 65535)\n"
       "struct.pack_into('<ii', d, d.find(b'strf') + 12, 65535, 65535)\n"
       "open(sys.argv[1] + '/huge.avi', 'wb').write(d)\n",
       q);
    // This path becomes the static value, so later calls run none of the commands above.
    return d;
  }();
  return dir;
}

// Runs the tool with a terminal as standard input; stdout goes nowhere.
Result WithTerminalInput(const std::string& dir, const std::vector<std::string>& args) {
  // Returned as default-constructed when no pseudo-terminal can be set up, so the caller's status
  // check fails instead of the test aborting.
  Result r;
  // O_NOCTTY keeps the master from becoming the test process's own controlling terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return r;
  // ptsname returns a static buffer, so the name is copied before fork.
  const std::string slave = ::ptsname(master);
  const std::string errFile = dir + "/stderr.txt";
  // In the child the new session is created first; opening the slave afterwards, without O_NOCTTY,
  // makes it the child's controlling terminal, which the tty.gif row relies on.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    // The slave becomes standard input, so isatty(0) holds in the tool.
    const int in = ::open(slave.c_str(), O_RDWR);
    // Standard error goes to a file in the row's folder and is read back after the child ends;
    // this is the stderr.txt that later rows expect or remove.
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = ::open("/dev/null", O_WRONLY);
    // Exit 126 marks a failed setup and 127 a failed execv, so either shows up as a wrong status
    // in the parent.
    if (in < 0 || err < 0 || null < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    // The strings live in `all` until execv, so the char pointers taken from them stay valid;
    // a.data() is non-const since C++17.
    std::vector<std::string> all = {kCli};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(kCli.c_str(), argv.data());
    ::_exit(127);
  }
  // The master is closed only after waitpid, so the slave stays usable for the whole run.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  // A child ended by a signal reports -1 rather than an exit status.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The file was truncated when the child opened it, so it holds only this run's messages.
  r.err = ReadText(errFile);
  return r;
}

// Starts the tool in `dir`; the caller waits for it.
pid_t Start(const std::string& dir, const std::vector<std::string>& args) {
  // Unlike WithTerminalInput the child stays in the caller's session, with all three standard
  // streams on /dev/null.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // One read-write descriptor serves as stdin, stdout and stderr alike.
    const int null = ::open("/dev/null", O_RDWR);
    // Same exit codes as in WithTerminalInput: 126 for a failed setup.
    if (null < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::signal(SIGINT, SIG_DFL);
    // Built as in WithTerminalInput: `all` outlives execv, so the pointers stay valid.
    std::vector<std::string> all = {kCli};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(kCli.c_str(), argv.data());
    ::_exit(127);
  }
  // The caller must kill and waitpid this pid, or the child is left as a zombie.
  return pid;
}

// Names in a folder, sorted, hidden ones included.
std::vector<std::string> Names(const std::string& dir) {
  // Built fresh on each call, so polling loops see entries that appeared since the last call.
  std::vector<std::string> names;
  // The error_code form makes a missing folder yield an empty list instead of throwing, which
  // polling loops and `left` checks rely on.
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  // Sorting lets results be compared with vector literals, and puts delays.txt after the
  // digit-named frames.
  std::sort(names.begin(), names.end());
  return names;
}

// A folder that a run of frames made earlier: `n` frames and their delays.
void EarlierFrames(const std::string& dir, int n) {
  // For n = 3 this leaves 0000.png, 0001.png, 0002.png, each holding "old", and delays.txt with
  // three lines of "100\n" (12 bytes).
  fs::create_directories(dir);
  std::string delays;
  for (int i = 0; i < n; ++i) {
    char name[16];
    // %04d gives four-digit names up to 9999, so 100 frames sort in number order.
    std::snprintf(name, sizeof name, "/%04d.png", i);
    std::ofstream(dir + name) << "old";
    delays += "100\n";
  }
  std::ofstream(dir + "/delays.txt") << delays;
}

// True when `dir` still holds exactly what EarlierFrames put there.
bool HoldsEarlierFrames(const std::string& dir, int n) {
  // n frames plus delays.txt; in sorted order delays.txt is last because digits sort before
  // letters.
  const std::vector<std::string> names = Names(dir);
  if (int(names.size()) != n + 1 || names.back() != "delays.txt") return false;
  for (int i = 0; i < n; ++i)
    if (ReadText(dir + "/" + names[size_t(i)]) != "old") return false;
  // Each "100\n" line is 4 bytes, so n = 100 expects 400 bytes.
  return ReadText(dir + "/delays.txt").size() == size_t(n) * 4;
}

// Lines of a text (a last line without its newline counts).
int LineCount(const std::string& text) {
  // Each '\n' counts one, and a last character that is not '\n' counts one more: "a\nb" gives 2,
  // "a\n" gives 1, "" gives 0.
  int n = 0;
  for (size_t at = 0; at < text.size(); ++at) n += text[at] == '\n' || at + 1 == text.size();
  return n;
}

// One row: what was done (a shell line in the row's own folder, where CLI is
// the tool, ../fx the fixtures; or `run` for what a shell line cannot do), the
// exit status, words the message must hold and must not hold, and what the
// row's folder must hold afterwards (`left` checks it).
struct Row {
  // Shown by SCOPED_TRACE and in the skip line.
  std::string what;
  // Run through Shell only when `run` is empty.
  std::string line;
  // Compared with Result::status; -1 stands for a child ended by a signal.
  int status = 0;
  // Looked for in the error text only, never in standard output.
  std::vector<std::string> words, absent;
  // Optional; called last, after the status and word checks, while the row's folder still exists.
  std::function<void(const std::string& dir, const Result& r)> left;
  // When set it replaces `line` entirely and must return the Result that the checks use.
  std::function<Result(const std::string& dir)> run;
  // Checked before the folder is made, so a skipped row touches nothing.
  std::function<std::string()> skip;  // why the row cannot run here, empty when it can
};

// Rows run in table order, each in its own fresh folder, and a failed expectation does not stop
// the rows after it.
void RunRows(const std::vector<Row>& rows) {
  // Builds the fixtures before any row folder exists.
  Fixtures();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A row without `skip` always runs.
    if (row.skip) {
      const std::string why = row.skip();
      if (!why.empty()) {
        // Printed in gtest's style only for readers; the test still counts as passed.
        std::printf("[ SKIPPED  ] %s: %s\n", row.what.c_str(), why.c_str());
        continue;
      }
    }
    // A fresh folder: another table's row of the same number may have used it.
    const std::string dir = fs::path(Fixtures()).parent_path().string() + "/" + std::to_string(&row - rows.data());
    // Clears whatever an earlier row of that index left, including files made by another user.
    fs::remove_all(dir);
    fs::create_directory(dir);
    // `run` takes precedence over `line`.
    const Result r = row.run ? row.run(dir) : Shell("cd " + Quote(dir) + " && " + row.line);
    EXPECT_EQ(r.status, row.status) << r.err;
    // Contains matches plain substrings, so a word need only appear somewhere in the message.
    for (const std::string& w : row.words) EXPECT_TRUE(Contains(r.err, w)) << "wanted '" << w << "' in: " << r.err;
    for (const std::string& w : row.absent)
      EXPECT_FALSE(Contains(r.err, w)) << "did not want '" << w << "' in: " << r.err;
    // Called even when the status was wrong, so its messages add detail.
    if (row.left) row.left(dir, r);
  }
}

// "comment, frames" of a GIF as Pillow reads it.
std::string CommentAndFrames(const std::string& gif) {
  // A GIF without a comment prints an empty string followed by a space, so the two-frame result is
  // " 2\n".
  return Py("im = Image.open(sys.argv[1])\nprint(im.info.get('comment', b'').decode(), im.n_frames)\n", Quote(gif));
}

// The largest colour table in a GIF, as gifsicle lists them.
int LargestTable(const std::string& gif) {
  // The pipeline keeps the number after each "color table [", sorts them numerically and keeps the
  // largest.
  std::string out;
  RunCommand(
      "gifsicle --info " + Quote(gif) + " | grep -o 'color table \\[[0-9]*' | grep -o '[0-9]*$' | sort -n | tail -1",
      &out);
  // No table found gives empty output and 0; std::stoi stops at the trailing newline.
  return out.empty() ? 0 : std::stoi(out);
}

// Returns empty, meaning the row runs, only when the effective user is root.
std::string NeedsRoot() { return ::geteuid() == 0 ? "" : "needs root"; }

// Option parsing, refusals that mirror cp, interrupted runs, failed writes and palette sizes.
TEST(CliCorners, WhatACarefulUserTries) {
  // Checks that the value after --comment, even one shaped like an option, ends up as the GIF's
  // comment and that -q kept stdout empty.
  const auto quietOutput = [](const std::string& comment) {
    return [comment](const std::string& dir, const Result& r) {
      EXPECT_EQ(CommentAndFrames(dir + "/j.gif"), comment + " 2\n");
      EXPECT_EQ(r.out, "") << "nothing but the GIF is written";
    };
  };
  // Another user than root, for whom a file of mode 444 is read-only.
  const std::string asUser = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  // Prepares a read-only target that the tool, run as uid 65534 under root, cannot simply open for
  // writing.
  const auto readOnlyTarget = [](const std::string& dir) {
    // The user must reach the row's folder and the fixtures.
    for (fs::path p = dir; p != p.root_path(); p = p.parent_path()) {
      // The walk stops at /tmp, so only folders below it gain the others-exec bit.
      if (p.string() == "/tmp") break;
      fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
    }
    // All permissions on the row's folder let the other user create and rename its scratch file
    // there.
    fs::permissions(dir, fs::perms::all);
    // A PNG under a .gif name: a refused run keeps the PNG signature, while a forced replacement
    // starts with GIF89a.
    fs::copy_file(Fixtures() + "/b.png", dir + "/ro.gif");
    // Mode 0444 is the mode keptMode expects after both rows.
    fs::permissions(dir + "/ro.gif", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Under root the file is given to the user the tool runs as, so its mode alone makes it
    // read-only for that user.
    if (::geteuid() == 0) ::chown((dir + "/ro.gif").c_str(), 65534, 65534);
  };
  // A non-root user runs the tool as itself and needs no setpriv; only root needs setpriv to leave
  // root.
  const auto canLeaveRoot = []() -> std::string {
    return HaveProgram("setpriv") || ::geteuid() != 0 ? "" : "no setpriv to leave root";
  };
  // Shared by both read-only rows: the mode bits stay 0444 whether the file was refused or
  // replaced, and head tells which content it holds.
  const auto keptMode = [](const std::string& dir, const std::string& head) {
    struct stat st {};
    // ASSERT ends only this lambda, so the row's other checks are still reported.
    ASSERT_EQ(::stat((dir + "/ro.gif").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_EQ(ReadText(dir + "/ro.gif").substr(0, head.size()), head);
    EXPECT_TRUE(Leftovers(dir).empty());
  };
  // Each row's status defaults to 0, with no words required.
  const std::vector<Row> rows = {
      {.what = "a value that looks like the quiet flag is the comment",
       .line = "CLI make -o j.gif --comment -q ../fx/a.png ../fx/b.png",
       .words = {"j.gif: 2 frames"},
       .left = quietOutput("-q")},
      {.what = "a value that looks like help is the comment",
       .line = "CLI make -o j.gif --comment -h ../fx/a.png ../fx/b.png",
       .words = {"j.gif: 2 frames"},
       .left = quietOutput("-h")},
      {.what = "a value that looks like --version is the comment",
       .line = "CLI make -o j.gif --comment --version ../fx/a.png ../fx/b.png",
       .words = {"j.gif: 2 frames"},
       .left = quietOutput("--version")},
      {.what = "a read-only target is refused as cp refuses it",
       .status = 1,
       .words = {"ro.gif: Permission denied", "--force"},
       .left = [&](const std::string& dir, const Result&) { keptMode(dir, "\x89PNG"); },
       .run =
           [&](const std::string& dir) {
             // The folder's permissions and the file are set up before the tool runs.
             readOnlyTarget(dir);
             // asUser is empty when not root, so the line then runs as the current user.
             return Shell("cd " + Quote(dir) + " && " + asUser + "CLI make -q -o ro.gif ../fx/a.png");
           },
       .skip = canLeaveRoot},
      {.what = "--force replaces a read-only target, which keeps its mode",
       .left = [&](const std::string& dir, const Result&) { keptMode(dir, "GIF89a"); },
       .run =
           [&](const std::string& dir) {
             // Same preparation; only --force differs from the row before.
             readOnlyTarget(dir);
             // Success leaves ro.gif holding a GIF, with its mode still 0444.
             return Shell("cd " + Quote(dir) + " && " + asUser + "CLI make -q --force -o ro.gif ../fx/a.png");
           },
       .skip = canLeaveRoot},
      {.what = "an interrupted frames leaves the earlier run's folder as it was",
       .status = -1,
       .left =
           [](const std::string& dir, const Result&) {
             // The 100 earlier frames and their delays are untouched, and no ".out.part" folder is
             // left beside them.
             EXPECT_TRUE(HoldsEarlierFrames(dir + "/out", 100));
             EXPECT_EQ(Names(dir), std::vector<std::string>{"out"}) << "no scratch folder stays";
           },
       .run =
           [](const std::string& dir) {
             // 100 old frames against long.avi's 150, so a partly written new folder cannot be
             // taken for the old one.
             EarlierFrames(dir + "/out", 100);
             // Start gives the pid back at once, so the loop below can watch the folder while the
             // tool works.
             const pid_t pid = Start(dir, {"frames", "-q", "--force", "../fx/long.avi", "out"});
             // Interrupt once the new frames are being written beside the old folder.
             bool writing = false;
             // Polls for up to 6000 × 10 ms = 60 s.
             for (int i = 0; i < 6000 && !writing; ++i) {
               for (const std::string& n : Names(dir))
                 if (n.rfind(".out.part", 0) == 0) writing = Names(dir + "/" + n).size() >= 5;
               if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
             }
             ::kill(pid, SIGINT);
             int status = 0;
             ::waitpid(pid, &status, 0);
             // If no writing was seen, SIGINT was sent at some other moment and the row proves
             // nothing.
             EXPECT_TRUE(writing) << "no frame was written";
             // The tool must end by SIGINT itself, not exit with a status.
             EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
             // -1 matches the row's status, and the checks happen in `left`.
             return Result{-1, "", ""};
           }},
      {.what = "a report that cannot be written fails",
       .line = "CLI info ../fx/a.png >/dev/full",
       .status = 1,
       .words = {"stdout: No space left on device"}},
      {.what = "help that cannot be written fails",
       .line = "CLI --help >/dev/full",
       .status = 1,
       .words = {"stdout: No space left on device"}},
      {.what = "a folder as the output is refused before any input is read",
       .line = "mkdir somedir.gif && CLI make -q -o somedir.gif ../fx/a.png ../fx/notes.txt",
       .status = 1,
       .words = {"somedir.gif: Is a directory"},
       .absent = {"notes.txt"},
       .left = [](const std::string& dir, const Result&) { EXPECT_TRUE(Names(dir + "/somedir.gif").empty()); }},
      {.what = "messages name inputs as typed",
       .line = "CLI make -q -o out.gif ../fx/a.png ../fx/cut.png",
       .status = 1,
       .words = {"../fx/cut.png: truncated image data"},
       .absent = {Fixtures()},
       .left = [](const std::string& dir, const Result&) { EXPECT_TRUE(Names(dir).empty()); }},
      {.what = "'-' on a terminal is a usage error in every command",
       .run =
           [](const std::string& dir) {
             // Each command is given "-" where it reads its input.
             for (const std::vector<std::string>& args : {std::vector<std::string>{"info", "-"},
                                                          {"make", "-o", "o.gif", "-"},
                                                          {"convert", "-", "o.png"},
                                                          {"frames", "-", "fr"}}) {
               // A fresh stderr.txt is written for each command.
               const Result r = WithTerminalInput(dir, args);
               // Status 2, the usage error.
               EXPECT_EQ(r.status, 2) << args[0] << ": " << r.err;
               EXPECT_TRUE(Contains(r.err, "standard input is a terminal")) << args[0] << ": " << r.err;
             }
             // Only WithTerminalInput's own stderr.txt may remain: no o.gif, o.png or fr folder.
             EXPECT_EQ(Names(dir), std::vector<std::string>{"stderr.txt"});
             // Status 0 matches the row's default; the checks were made above.
             return Result{0, "", ""};
           }},
      {.what = "a short text named .png is not a PNG",
       .line = "printf 'hi\\n' > x.png && CLI make -q -o o.gif x.png",
       .status = 1,
       .words = {"x.png: bad header"},
       .absent = {"truncated"},
       .left = [](const std::string& dir, const Result&) { EXPECT_EQ(Names(dir), std::vector<std::string>{"x.png"}); }},
      {.what = "a longer text named .png is not a PNG either",
       .line = "echo 'a text, not a picture' > x.png && CLI info x.png",
       .status = 1,
       .words = {"x.png: bad header"}},
      {.what = "one palette of 64 colours is a table of 64, its transparent entry included",
       .line = "CLI make -q --global-palette --colors 64 -o gp.gif ../fx/n0.png ../fx/n1.png ../fx/n2.png",
       .left =
           [](const std::string& dir, const Result&) {
             // GIF colour tables come in powers of two, so a table above 32 and at most 64 has
             // exactly 64 entries.
             const int largest = LargestTable(dir + "/gp.gif");
             // Above 32: the transparent entry must fit inside the 64 and not push the table up to
             // 128.
             EXPECT_GT(largest, 32);
             // At most 64 entries, the transparent one included.
             EXPECT_LE(largest, 64);
           }},
      {.what = "one palette of 16 colours is a table of 16",
       .line = "CLI make -q --global-palette --colors 16 -o gp.gif ../fx/n0.png ../fx/n1.png ../fx/n2.png",
       .left = [](const std::string& dir, const Result&) { EXPECT_EQ(LargestTable(dir + "/gp.gif"), 16); }},
      {.what = "a cap per frame counts the transparent entry too, with or without the settings picked by content",
       .line = "CLI make -q --colors 4 -o a.gif ../fx/n0.png ../fx/n1.png ../fx/n2.png && "
               "CLI make -q --colors 4 --no-auto -o b.gif ../fx/n0.png ../fx/n1.png ../fx/n2.png",
       .left =
           [](const std::string& dir, const Result&) {
             // Both with and without --no-auto the largest table is 4, the transparent entry
             // included.
             EXPECT_EQ(LargestTable(dir + "/a.gif"), 4);
             EXPECT_EQ(LargestTable(dir + "/b.gif"), 4);
           }},
      {.what = "a rate above the clip's keeps the clip's timing",
       .line = "CLI make -q --fps 30 -o clip.gif ../fx/clip25.avi",
       .left =
           [](const std::string& dir, const Result&) {
             // clip25.avi has 10 frames at 25 fps, 1000 / 25 = 40 ms each; --fps 30 is faster than
             // the clip, so every delay stays 40.
             EXPECT_EQ(Py("im = Image.open(sys.argv[1])\n"
                          "d = []\n"
                          "for i in range(im.n_frames):\n"
                          "    im.seek(i)\n"
                          "    d.append(im.info['duration'])\n"
                          "print(d)\n",
                          Quote(dir + "/clip.gif")),
                       "[40, 40, 40, 40, 40, 40, 40, 40, 40, 40]\n");
           }},
  };
  // The read-only rows are skipped unless the tool can be run as another user.
  RunRows(rows);
}

// A small file system of its own, full after a few frames; nothing when this
// user may not mount one.
class SmallDisk {
 public:
  // The constructor tries the mount and remembers whether it worked; the destructor undoes only a
  // mount that succeeded.
  explicit SmallDisk(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir);
    // A 64 KB tmpfs fills after a few frames; mount needs root or CAP_SYS_ADMIN, and a failure
    // only leaves mounted_ false.
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallDisk() {
    // MNT_DETACH unmounts even while a file on the disk is still open.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  // Tells whether the tmpfs is mounted at dir_; when false, dir_ is an ordinary folder.
  bool Mounted() const { return mounted_; }

 private:
  // Kept for the destructor's umount2.
  std::string dir_;
  // Set from the constructor's mount result.
  bool mounted_ = false;
};

// Mounts once at a probe folder and unmounts when `disk` goes out of scope, just to learn whether
// mounting works here.
std::string CannotMount() {
  // A probe folder of its own, kept apart from the row folders.
  const std::string probe = TempDir() + "/probe";
  SmallDisk disk(probe);
  // Empty means mounting works and the full-disk rows run.
  return disk.Mounted() ? "" : "cannot mount a small tmpfs here (needs root)";
}

// Large but cheap pages, cut and oversized files, full disks, devices, FIFOs and a killed run.
TEST(CliCorners, UnusualFilesAndFileSystems) {
  // Returns a `left` check of out.png's size and of its grey minimum and maximum; a blank white
  // page gives (255, 255).
  const auto readAs = [](const std::string& size, const std::string& extrema) {
    return [size, extrema](const std::string& dir, const Result&) {
      EXPECT_EQ(
          Py("im = Image.open(sys.argv[1])\nprint(im.size, im.convert('L').getextrema())\n", Quote(dir + "/out.png")),
          size + " " + extrema + "\n");
    };
  };
  // Returns a `run` that mounts a 64 KB disk at dir/disk, lets `before` put the earlier output on
  // it, runs `line` from the row's folder and inspects the disk.
  const auto full = [](const std::string& line, const std::function<void(const std::string&)>& before) {
    return [line, before](const std::string& dir) {
      // The disk is unmounted when this lambda returns, taking its contents with it, so every
      // check of them happens here.
      SmallDisk disk(dir + "/disk");
      // Reported but not fatal; without the mount the disk is a plain folder that never fills up.
      EXPECT_TRUE(disk.Mounted());
      // `before` writes to the disk itself, so the earlier output uses part of its 64 KB.
      before(dir + "/disk");
      // The tool's status and messages are kept; only r.out is replaced below.
      Result r = Shell("cd " + Quote(dir) + " && " + line);
      // What is on the disk is checked before it goes.
      std::string held;
      // Folders get a trailing "/", so a disk holding just the frames folder lists as "fr/ ".
      for (const std::string& n : Names(dir + "/disk"))
        held += n + (fs::is_directory(dir + "/disk/" + n) ? "/" : "") + " ";
      // The earlier 3 frames must survive a failed frames run.
      if (fs::exists(dir + "/disk/fr")) EXPECT_TRUE(HoldsEarlierFrames(dir + "/disk/fr", 3)) << held;
      // An earlier out.gif must keep its content "earlier".
      if (fs::exists(dir + "/disk/out.gif")) EXPECT_EQ(ReadText(dir + "/disk/out.gif"), "earlier");
      // r.out carries the listing to `left`, which compares it with the expected names.
      r.out = held;
      return r;
    };
  };
  // The row's folder holds only `name`, still a character device.
  const auto onlyDevice = [](const std::string& name) {
    // The name is captured by value, so the check outlives the argument.
    return [name](const std::string& dir, const Result&) {
      // A node replaced by a regular file would fail here.
      EXPECT_TRUE(fs::is_character_file(dir + "/" + name));
      // Nothing else, not even a scratch file, may be left in the folder.
      EXPECT_EQ(Names(dir), std::vector<std::string>{name});
    };
  };
  // Rows that need root or a mount carry a `skip`.
  const std::vector<Row> rows = {
      {.what = "a blank grey A4 page is read",
       .line = "CLI convert ../fx/a4.png out.png",
       .left = readAs("(2480, 3508)", "(255, 255)")},
      {.what = "a white 1-bit 6000 x 4000 page is read",
       .line = "CLI convert ../fx/white1.png out.png",
       .left = readAs("(6000, 4000)", "(255, 255)")},
      {.what = "a flat 8000 x 8000 code stream of a few hundred bytes is taken",
       .line = "CLI info ../fx/flat.j2k",
       .left =
           [](const std::string&, const Result& r) {
             // The size comes from the code stream's header.
             EXPECT_TRUE(Contains(r.out, "8000 x 8000")) << r.out;
             // Under 1000 bytes for 8000 × 8000 pixels: the file is small, the picture large.
             EXPECT_LT(fs::file_size(Fixtures() + "/flat.j2k"), 1000u);
           }},
      {.what = "a cut LZW strip is truncated",
       .line = "CLI convert ../fx/lzwcut.tif out.png",
       .status = 1,
       .words = {"../fx/lzwcut.tif: truncated image data"},
       .left = [](const std::string& dir, const Result&) { EXPECT_TRUE(Names(dir).empty()); }},
      {.what = "the whole LZW strip reads", .line = "CLI convert ../fx/lzw.tif out.png"},
      {.what = "an AVI declaring 65535 x 65535 is too large",
       .line = "CLI info ../fx/huge.avi",
       .status = 1,
       .words = {"../fx/huge.avi: too large (65535x65535 pixels)"}},
      {.what = "info of a huge TIFF says too large",
       .line = "CLI info ../fx/huge.tif",
       .status = 1,
       .words = {"../fx/huge.tif: too large (100000x100000 pixels)"}},
      {.what = "as info of a huge PGM does",
       .line = "CLI info ../fx/huge.pgm",
       .status = 1,
       .words = {"../fx/huge.pgm: too large (100000x100000 pixels)"}},
      {.what = "make onto a full disk: one line with the reason, and the earlier output kept",
       .status = 1,
       .words = {"disk/out.gif", "No space left on device"},
       .left =
           [](const std::string&, const Result& r) {
             // One line: the reason is reported once, with no second message.
             EXPECT_EQ(LineCount(r.err), 1) << r.err;
             // Only the earlier out.gif is on the disk, and no scratch file.
             EXPECT_EQ(r.out, "out.gif ") << "no scratch file stays";
           },
       .run = full("CLI make -q --no-optimize -o disk/out.gif ../fx/m*.png",
                   [](const std::string& disk) { std::ofstream(disk + "/out.gif") << "earlier"; }),
       .skip = CannotMount},
      {.what = "frames onto a full disk: one line, and the folder as it was",
       .status = 1,
       .words = {"disk/fr/", "No space left on device"},
       .left =
           [](const std::string&, const Result& r) {
             // Again a single line of error.
             EXPECT_EQ(LineCount(r.err), 1) << r.err;
             // Only the earlier folder, with no scratch folder beside it.
             EXPECT_EQ(r.out, "fr/ ") << "no scratch folder stays";
           },
       .run = full("CLI frames -q --force ../fx/noise12.gif disk/fr",
                   [](const std::string& disk) { EarlierFrames(disk + "/fr", 3); }),
       .skip = CannotMount},
      {.what = "make onto a character device: written into, and the node stays a device",
       .line = "mknod dev.gif c 1 3 && CLI make -q -o dev.gif ../fx/a.png ../fx/b.png",
       .left = onlyDevice("dev.gif"),
       .skip = NeedsRoot},
      {.what = "convert onto a link to a character device: the device stays",
       .line = "mknod dev.png c 1 3 && ln -s dev.png link.png && CLI convert ../fx/a.png link.png",
       .left =
           [](const std::string& dir, const Result&) {
             // The link itself stays a link.
             EXPECT_TRUE(fs::is_symlink(dir + "/link.png"));
             // The target stays a device and was not replaced by a file.
             EXPECT_TRUE(fs::is_character_file(dir + "/dev.png"));
             // Nothing else was created next to the two.
             EXPECT_EQ(Names(dir), (std::vector<std::string>{"dev.png", "link.png"}));
           },
       .skip = NeedsRoot},
      {.what = "make onto a FIFO: its reader gets the GIF and the FIFO stays",
       .line = "mkfifo f.gif && { timeout 30 cat f.gif > got.gif & CLI make -q -o f.gif ../fx/a.png ../fx/b.png; s=$?; "
               "wait; exit $s; }",
       .left =
           [](const std::string& dir, const Result&) {
             // The FIFO node stays in place.
             EXPECT_TRUE(fs::is_fifo(dir + "/f.gif"));
             // The reader's copy is a complete two-frame 16 × 16 GIF.
             EXPECT_EQ(
                 Py("im = Image.open(sys.argv[1])\nprint(im.format, im.size, im.n_frames)\n", Quote(dir + "/got.gif")),
                 "GIF (16, 16) 2\n");
             // No scratch file is left next to the FIFO.
             EXPECT_EQ(Names(dir), (std::vector<std::string>{"f.gif", "got.gif"}));
           }},
      // The node is the controlling terminal (as /dev/tty is), made in the row's
      // folder so that a fault here cannot replace the system's own.
      {.what = "a terminal is refused for a GIF before any work",
       .status = 1,
       .words = {"tty.gif: is a terminal: binary data is not written there"},
       .left = onlyDevice("tty.gif"),
       .run =
           [](const std::string& dir) {
             // Device 5,0 is the one /dev/tty uses: opening it reaches the opener's controlling
             // terminal, which WithTerminalInput gives the tool. mknod needs root.
             EXPECT_EQ(::mknod((dir + "/tty.gif").c_str(), S_IFCHR | 0666, makedev(5, 0)), 0);
             // Run with a terminal as input, so the device opens onto the child's own terminal.
             Result r = WithTerminalInput(dir, {"make", "-q", "-o", "tty.gif", "../fx/a.png"});
             // Removes WithTerminalInput's stderr.txt so onlyDevice finds just tty.gif.
             fs::remove(dir + "/stderr.txt");
             // The checks use the tool's status and messages.
             return r;
           },
       .skip = NeedsRoot},
      {.what = "after SIGKILL during make, the next run leaves no scratch file",
       .left = [](const std::string& dir, const Result&) { EXPECT_EQ(Names(dir), std::vector<std::string>{"k.gif"}); },
       .run =
           [](const std::string& dir) {
             // 4 rounds × 12 pictures = 48 inputs of 100 × 100 noise keep the run long enough to
             // be caught mid-write.
             std::vector<std::string> args = {"make", "-q", "-o", "k.gif"};
             // Names m00 to m11 are built with a leading zero below 10.
             for (int round = 0; round < 4; ++round)
               for (int i = 0; i < 12; ++i)
                 args.push_back("../fx/m" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".png");
             // Start returns at once; the loop below watches the folder.
             const pid_t pid = Start(dir, args);
             bool seen = false;
             // Polls for up to 2000 × 5 ms = 10 s.
             for (int i = 0; i < 2000 && !seen; ++i) {
               // A name starting with ".k.gif.part" is the killed run's scratch file.
               for (const std::string& n : Names(dir)) seen = seen || n.rfind(".k.gif.part", 0) == 0;
               if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
             }
             ::kill(pid, SIGKILL);
             int status = 0;
             ::waitpid(pid, &status, 0);
             // SIGKILL cannot be caught, so the killed run leaves its scratch file behind.
             EXPECT_TRUE(seen && WIFSIGNALED(status)) << "the run was killed while its scratch file was there";
             // The second run's result is what the row checks: it must succeed and leave only
             // k.gif, its earlier run's scratch file gone.
             return Shell("cd " + Quote(dir) + " && CLI make -q -o k.gif ../fx/a.png");
           }},
  };
  // Full-disk rows are skipped where no tmpfs can be mounted, device rows without root.
  RunRows(rows);
}

// Files made to cost time or memory out of proportion: each ends with its reason.
TEST(CliCorners, HostileFilesEndWithAReason) {
  // Each row expects a stated reason, with no ".part" left where that is checked and no bad_alloc.
  const std::vector<Row> rows = {
      {.what = "a picture wider than a GIF holds is refused before any work, naming the frame",
       .line = "CLI make -q -o out.gif ../fx/a.png ../fx/wide.tif",
       .status = 1,
       .words = {"frame 2 (../fx/wide.tif, 70000x16): GIF sides are at most 65535 pixels"},
       .absent = {".part"},
       .left = [](const std::string& dir, const Result&) { EXPECT_TRUE(Names(dir).empty()); }},
      {.what = "scaled down, the same picture is taken",
       .line = "CLI make -q --width 700 -o out.gif ../fx/wide.tif",
       .left =
           [](const std::string& dir, const Result&) {
             // 70000 × 16 scaled to width 700 gives 16 × 700 / 70000 = 0.16 rows, and the test
             // expects 1.
             EXPECT_EQ(Py("print(Image.open(sys.argv[1]).size)\n", Quote(dir + "/out.gif")), "(700, 1)\n");
           }},
      {.what = "a valid RLE BMP beyond the memory budget is refused before it is decoded",
       .line = "CLI make -q --max-memory=2000 -o out.gif ../fx/rle.bmp",
       .status = 1,
       .words = {"frame 1 (../fx/rle.bmp, 32768x32768): too large for memory (needs 20480 MB; limit 2000 MB)"},
       .absent = {".part", "bad_alloc"},
       .left = [](const std::string& dir, const Result&) { EXPECT_TRUE(Names(dir).empty()); }},
      {.what = "a Targa without an ID field reads", .line = "CLI convert ../fx/plain.tga out.png"},
      {.what = "a plain WMF of 84 bytes with a huge window draws at the bounded size up to its broken record",
       .line = "CLI frames ../fx/window.wmf out",
       .status = 1,
       .words = {"corrupt image data (record 0x041B at byte 78 runs past the end)"}},
      {.what = "its size without a frame is held to 4096 pixels",
       .line = "CLI info ../fx/window.wmf",
       .left = [](const std::string&, const Result& r) { EXPECT_TRUE(Contains(r.out, "4096 x 4096")) << r.out; }},
      {.what = "an EMF covering its picture 10,000 times stops at its work budget",
       .line = "CLI make -q -o out.gif ../fx/ellipses.emf",
       .status = 1,
       .words = {"too complex (the records paint more than 3131 million pixels)"},
       .absent = {".part"}},
      {.what = "a progressive JPEG of 400 empty scans stops at its scan limit",
       .line = "CLI make -q -o out.gif ../fx/scans.jpg",
       .status = 1,
       .words = {"too complex (more than 161 scans)"}},
      {.what = "an icon directory of 5,000 entries is refused before any image is read",
       .line = "CLI frames ../fx/icons.ico out",
       .status = 1,
       .words = {"too complex (5000 images; at most 256)"}},
  };
  // Fixtures made by hostile_files.py come from the Fixtures call within RunRows.
  RunRows(rows);
}

}  // namespace
}  // namespace tavrelo::testing
