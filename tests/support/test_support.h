// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers shared by the test programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrelo::testing {

// Folder of the public test images kept in the repository (tests/data/corpus).
std::string CorpusDir();
// Folder of the project's own small fixtures (tests/data).
std::string DataDir();
// A fresh empty folder for one test, removed at process exit.
std::string TempDir();
// Runs a shell command; returns its exit status and fills out with its stdout.
int RunCommand(const std::string& cmd, std::string* out = nullptr);
// Path of the system Python with Pillow (the independent decoder of the tests).
std::string Python();
// True when a program is on the PATH.
bool HaveProgram(const std::string& name);

// Decoded picture as 8-bit RGBA, top row first.
struct RgbaImage {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};
// Decodes an image with Pillow (frame `frame` of a multi-frame file, converted to
// RGBA). Returns false when Pillow cannot open it.
bool PillowDecode(const std::string& path, RgbaImage& out, int frame = 0);

}  // namespace tavrelo::testing
