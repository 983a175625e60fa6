// SPDX-License-Identifier: GPL-3.0-or-later
// What tavrelo-cli tells about formats, derived from the format descriptors so
// that the help never lists a format the program cannot read or write.
#pragma once

#include <string>

namespace tavrelo::cli {

// The help's list of formats read: one line per format, "  Title (ext, ext)",
// wrapped for an 80-column terminal.
std::string ReadFormatsHelp();
// "bmp, gif, jpg, ...": the first extension of every format that can be written.
std::string WrittenFormatsText();
// True when a file with this extension (".png", any case) can be written.
bool CanWriteExtension(const std::string& ext);

}  // namespace tavrelo::cli
