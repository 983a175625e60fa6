// SPDX-License-Identifier: GPL-3.0-or-later
// The commands of tavrelo-cli. Each takes the arguments after the command name
// and returns the exit status; bad usage raises UsageError, unreadable or
// unwritable files raise FileError (cli_support.h).
#pragma once

#include <string>
#include <vector>

namespace tavrelo::cli {

int RunMake(const std::vector<std::string>& args, bool quiet);
int RunInfo(const std::vector<std::string>& args);
int RunConvert(const std::vector<std::string>& args);
int RunFrames(const std::vector<std::string>& args, bool quiet);

}  // namespace tavrelo::cli
