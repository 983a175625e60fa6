// tavrelo-cli: the headless tool over the image engine. It expands files into
// frames and writes animated GIFs with the same code the main window uses.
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
#include "io/image_io.h"
#include "tavrelo_version.h"

int main(int argc, char** argv) {
  using namespace tavrelo::cli;
  std::vector<std::string> args(argv + 1, argv + argc);
  bool quiet = false;
  std::vector<std::string> rest;
  bool endOfOptions = false;
  for (const std::string& a : args) {
    if (!endOfOptions && (a == "-h" || a == "--help")) {
      // After a command name: that command's own help.
      if (const CliCommand* c = rest.empty() ? nullptr : FindCliCommand(rest.front())) {
        std::fputs(CommandHelpText(*c).c_str(), stdout);
        if (c->name == "convert") std::printf("\nformats convert writes: %s\n", WrittenFormatsText().c_str());
        return kExitOk;
      }
      const std::string formats = "formats read:\n" + ReadFormatsHelp() +
                                  "formats convert writes: " + WrittenFormatsText() + "\n";
      std::fputs(UsageText(formats).c_str(), stdout);
      return kExitOk;
    }
    if (!endOfOptions && a == "--version") {
      std::printf("tavrelo-cli %s\n", kTavreloVersion);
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
