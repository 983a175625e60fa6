// SPDX-License-Identifier: GPL-3.0-or-later
// Fixture makers shared by the command-line and creation-run tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tavrelo::testing {

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a Pillow script with the given arguments; returns its stdout.
inline std::string Py(const std::string& script, const std::string& args = "") {
  std::string path = TempDir() + "/script.py";
  std::ofstream(path) << "import sys\nfrom PIL import Image, ImageDraw\n" << script;
  std::string out;
  int rc = RunCommand(Python() + " " + Quote(path) + " " + args, &out);
  EXPECT_EQ(rc, 0) << script;
  return out;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Result {
  int status = -1;
  std::string out, err;
};

// Runs the built tavrelo-cli with the given (quoted) arguments.
inline Result Cli(const std::string& args) {
  std::string errFile = TempDir() + "/stderr.txt";
  Result r;
  r.status =
      RunCommand(Quote(std::string(TAVRELO_BINARY_DIR) + "/tavrelo-cli") + " " + args + " 2>" + Quote(errFile), &r.out);
  r.err = ReadText(errFile);
  return r;
}

// Runs a shell line in which CLI stands for the built tool (so the line may
// hold pipes, redirections and "cd"), standard input from /dev/null; stderr
// of the whole line is kept apart.
inline Result Shell(const std::string& line) {
  const std::string cli = std::string(TAVRELO_BINARY_DIR) + "/tavrelo-cli";
  const std::string errFile = TempDir() + "/stderr.txt";
  std::string cmd = line;
  for (size_t at = cmd.find("CLI"); at != std::string::npos; at = cmd.find("CLI", at + Quote(cli).size()))
    cmd.replace(at, 3, Quote(cli));
  Result r;
  r.status = RunCommand("{ " + cmd + " ; } 2>" + Quote(errFile) + " </dev/null", &r.out);
  r.err = ReadText(errFile);
  return r;
}

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The scratch files (".NAME.part...") left in a folder.
inline std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".part") != std::string::npos) names.push_back(e.path().string());
  return names;
}

// A three-frame animation of flat colours with a moving square, stored delays
// 100, 0 and 250 ms, a smaller second frame over a disposal-2 first frame.
inline std::string MakeAnimation(const std::string& dir) {
  std::string gif = dir + "/anim.gif";
  Py("frames = []\n"
     "for i, (bg, fg) in enumerate([((200, 30, 30), (0, 0, 255)), ((30, 200, 30), (255, 255, 0)),"
     " ((30, 30, 200), (255, 255, 255))]):\n"
     "    im = Image.new('RGB', (48, 32), bg)\n"
     "    ImageDraw.Draw(im).rectangle([4 + 10 * i, 6, 14 + 10 * i, 20], fill=fg)\n"
     "    frames.append(im)\n"
     "frames[0].save(sys.argv[1], save_all=True, append_images=frames[1:],"
     " duration=[100, 0, 250], disposal=[2, 1, 0], loop=0)\n",
     Quote(gif));
  return gif;
}

// A picture of random colours (nothing for a quantizer or an encoder to save).
inline std::string MakeNoise(const std::string& path, int w, int h, int seed) {
  Py("import random\nrandom.seed(" + std::to_string(seed) + ")\nim = Image.new('RGB', (" + std::to_string(w) + ", " +
         std::to_string(h) +
         "))\n"
         "im.putdata([(random.randrange(256), random.randrange(256), random.randrange(256))"
         " for _ in range(im.width * im.height)])\nim.save(sys.argv[1])\n",
     Quote(path));
  return path;
}

inline std::string MakePng(const std::string& path, int w, int h, const std::string& colour) {
  Py("Image.new('RGB', (" + std::to_string(w) + ", " + std::to_string(h) + "), " + colour + ").save(sys.argv[1])\n",
     Quote(path));
  return path;
}

}  // namespace tavrelo::testing
