// SPDX-License-Identifier: GPL-3.0-or-later
// tavrelo-cli: the headless tool over the image engine. It expands files into
// frames and writes animated GIFs with the same code the main window uses.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/cli_support.h"
#include "cli/cli_files.h"
#include "cli/commands.h"
#include "cli/format_help.h"
#include "image/limits.h"
#include "io/image_io.h"
#include "tavrelo_version.h"

namespace {

bool IsLimitOption(const std::string& a) {
  return a.rfind("--max-pixels", 0) == 0 || a.rfind("--max-side", 0) == 0 || a.rfind("--max-memory", 0) == 0;
}

// "--max-pixels=N", "--max-side=N" and "--max-memory=MB" set the process-wide image limits every
// reader checks.
void ApplyLimitOptions(const std::vector<std::string>& given) {
  using namespace tavrelo::cli;
  tavrelo::TIEImageLimits limits = tavrelo::IEImageLimits();
  for (const std::string& a : given) {
    const size_t eq = a.find('=');
    const std::string name = a.substr(0, eq);
    if (eq == std::string::npos) throw UsageError(name + " needs a value");
    const std::string value = a.substr(eq + 1);
    if (name == "--max-pixels") limits.MaxPixels = ParseInt64(value, name, 1, int64_t(1) << 40);
    else if (name == "--max-side") limits.MaxSide = ParseInt64(value, name, 1, INT32_MAX);
    else if (name == "--max-memory") limits.MaxMemory = ParseInt64(value, name, 1, int64_t(1) << 30) << 20;
    else throw UsageError("unknown option '" + a + "'");
  }
  tavrelo::SetIEImageLimits(limits);
}

// What the tool printed must have reached standard output: a full disk or a
// closed pipe behind it is a failed run, not a success.
int FinishStdout(int status) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  if (flushed && !std::ferror(stdout)) return status;
  // An earlier flush that failed left only the error flag.
  std::fprintf(stderr, "tavrelo-cli: stdout: %s\n", !flushed && errno != 0 ? std::strerror(errno) : "write error");
  return tavrelo::cli::kExitFile;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrelo::cli;
  // A buffer that holds the help or a report whole, so a write failure is seen
  // (with its reason) by the final flush.
  static char outBuffer[1 << 16];
  if (!::isatty(STDOUT_FILENO)) std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);
  std::vector<std::string> args(argv + 1, argv + argc);
  bool quiet = false;
  std::vector<std::string> rest, limitArgs;
  bool endOfOptions = false;
  // The options every command takes may stand anywhere, but an option's value is
  // its value: "--comment -q" is a comment, not the quiet flag.
  std::vector<std::string> valued;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (!endOfOptions && std::find(valued.begin(), valued.end(), a) != valued.end() && i + 1 < args.size()) {
      rest.push_back(a);
      rest.push_back(args[++i]);
      continue;
    }
    if (!endOfOptions && (a == "-h" || a == "--help")) {
      // After a command name: that command's own help.
      if (const CliCommand* c = rest.empty() ? nullptr : FindCliCommand(rest.front())) {
        std::fputs(CommandHelpText(*c).c_str(), stdout);
        if (c->name == "convert") std::printf("\nformats convert writes: %s\n", WrittenFormatsText().c_str());
        return FinishStdout(kExitOk);
      }
      const std::string formats =
          "formats read:\n" + ReadFormatsHelp() + "formats convert writes: " + WrittenFormatsText() + "\n";
      std::fputs(UsageText(formats).c_str(), stdout);
      return FinishStdout(kExitOk);
    }
    // "--max-pixels N" joins its value: "--max-pixels=N".
    if (!endOfOptions && (a == "--max-pixels" || a == "--max-side" || a == "--max-memory") && i + 1 < args.size())
      a += "=" + args[++i];
    if (!endOfOptions && a == "--version") {
      std::printf("tavrelo-cli %s\n", kTavreloVersion);
      return FinishStdout(kExitOk);
    }
    if (!endOfOptions && (a == "-q" || a == "--quiet")) {
      quiet = true;
      continue;
    }
    if (!endOfOptions && IsLimitOption(a)) {
      limitArgs.push_back(a);
      continue;
    }
    if (a == "--") endOfOptions = true;
    if (rest.empty() && !endOfOptions) valued = ValuedOptionNames(a);
    rest.push_back(a);
  }

  InstallInterruptCleanup();
  try {
    ApplyLimitOptions(limitArgs);
    if (rest.empty()) throw UsageError("no command given");
    const std::string command = rest.front();
    rest.erase(rest.begin());
    tavrelo::IEInitialize();
    if (command == "make") return FinishStdout(RunMake(rest, quiet));
    if (command == "info") return FinishStdout(RunInfo(rest));
    if (command == "convert") return FinishStdout(RunConvert(rest));
    if (command == "frames") return FinishStdout(RunFrames(rest, quiet));
    throw UsageError("unknown command '" + command + "'");
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tavrelo-cli: %s\n(tavrelo-cli --help shows the usage)\n", WithShownNames(e.what()).c_str());
    return kExitUsage;
  } catch (const FileError& e) {
    std::fprintf(stderr, "tavrelo-cli: %s\n", WithShownNames(e.what()).c_str());
    return kExitFile;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavrelo-cli: %s\n", WithShownNames(e.what()).c_str());
    return kExitFile;
  }
}
