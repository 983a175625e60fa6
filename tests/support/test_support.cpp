// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace tavrelo::testing {

// The path comes from a macro defined at compile time.
std::string CorpusDir() { return TAVRELO_CORPUS_DIR; }
std::string DataDir() { return std::string(TAVRELO_SOURCE_DIR) + "/tests/data"; }

namespace {
// Created on the first call to Root() through a function-local static. mkdtemp replaces the X
// characters and creates the folder. At exit the whole tree is removed, and errors are ignored
// through ec.
struct TempRoot {
  std::string path;
  TempRoot() {
    char tmpl[] = "/tmp/tavrelo-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};
TempRoot& Root() {
  static TempRoot r;
  return r;
}
}  // namespace

std::string TempDir() {
  // The mutex guards the counter so concurrent callers get distinct subfolders numbered 0, 1, 2
  // and so on.
  static std::mutex m;
  static int n = 0;
  std::lock_guard<std::mutex> l(m);
  std::string d = Root().path + "/" + std::to_string(n++);
  std::filesystem::create_directories(d);
  return d;
}

int RunCommand(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::array<char, 4096> buf;
  size_t n;
  std::string s;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) s.append(buf.data(), n);
  int rc = pclose(p);
  if (out) *out = s;
  // pclose returns a wait status: only a normal exit yields the program's code, and anything else
  // gives -1.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Python() { return "/usr/bin/python3"; }

// command -v exits with 0 only when the name resolves.
bool HaveProgram(const std::string& name) { return RunCommand("command -v " + name + " >/dev/null 2>&1") == 0; }

bool PillowDecode(const std::string& path, RgbaImage& out, int frame) {
  std::string tmp = TempDir() + "/decoded.rgba";
  // The script writes the raw RGBA bytes of the chosen frame to a file and prints the width and
  // height on stdout.
  std::string script =
      "import sys\n"
      "from PIL import Image\n"
      "im = Image.open(sys.argv[1])\n"
      "im.seek(int(sys.argv[2]))\n"
      "im = im.convert('RGBA')\n"
      "open(sys.argv[3], 'wb').write(im.tobytes())\n"
      "print(im.size[0], im.size[1])\n";
  std::string scriptPath = TempDir() + "/decode.py";
  std::ofstream(scriptPath) << script;
  std::string so;
  int rc = RunCommand(
      Python() + " " + scriptPath + " '" + path + "' " + std::to_string(frame) + " " + tmp + " 2>/dev/null", &so);
  if (rc != 0) return false;
  if (std::sscanf(so.c_str(), "%d %d", &out.width, &out.height) != 2) return false;
  std::ifstream f(tmp, std::ios::binary);
  out.rgba.assign(std::istreambuf_iterator<char>(f), {});
  // A file holding fewer or more bytes than width × height × 4 counts as a failed decode.
  return out.rgba.size() == size_t(out.width) * size_t(out.height) * 4;
}

}  // namespace tavrelo::testing
