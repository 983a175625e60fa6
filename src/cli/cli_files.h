// How tavrelo-cli meets the file system and the standard streams: inputs given
// as "-" (standard input) or as http(s) addresses, the check of every input
// before any work starts, and the removal of temporary files when the tool is
// interrupted.
#pragma once

#include <string>
#include <vector>

#include "image/ie_types.h"

namespace tavrelo::cli {

// Catches SIGINT, SIGTERM, SIGHUP and SIGPIPE: the live scratch files of the
// writers (IERemoveScratchFiles) and the temporary files tracked below are
// removed and the tool dies of the same signal, so a shell reports 130 for an
// interrupt and 143 for a termination. A signal ignored at start stays ignored.
void InstallInterruptCleanup();
// Tracked files join the writers' list of live scratch files, which the
// interrupt handler removes.
void TrackTempFile(const std::string& path);
void UntrackTempFile(const std::string& path);

// A unique file in the system's temporary folder ("tavrelo-cli-XXXXXX" + ext),
// created empty and tracked.
std::string MakeTempFile(const std::string& ext);

// True for an http:// or https:// address (prefix in any case).
bool IsURL(const std::string& name);

// Turns an input as given into a path every reader can open: "-" (standard
// input, at most once per command) and addresses are read once into a
// temporary file whose extension follows the content; other names come back
// unchanged. Raises FileError with the reason (network error, unknown format).
std::string MaterializeInput(const std::string& given);
// The name to show for a path MaterializeInput returned ("-" shows as "stdin").
std::string ShownName(const std::string& path);
// `text` with every temporary input path replaced by its shown name.
std::string WithShownNames(std::string text);
// Removes the temporary inputs (also done at exit).
void RemoveTempInputs();

// Opens `path` and reads its header (for files of many images, opens the
// sequence and counts the images), without decoding pixels. Returns "" when the
// file looks readable, else the reason: "No such file or directory",
// "Permission denied", "Is a directory", "unknown format", "truncated image
// data", "too large (...)", "unsupported variant (...)".
std::string InputProblem(const std::string& path);

// Why image `index` of the file cannot be read ("" when it can): the reason its
// reader gives when it decodes the pixels.
std::string ImageProblem(const std::string& path, int index);

// Checks every input before the work starts. A bad input raises FileError
// naming it and its reason; with keepGoing it is left out with a warning on
// stderr instead. Returns the inputs to work on.
std::vector<std::string> CheckInputs(const std::vector<std::string>& paths, bool keepGoing);

// One warning line on stderr: "tavrelo-cli: warning: TEXT".
void Warn(const std::string& text);

// Copies a finished file to standard output; raises FileError when it cannot.
void CopyFileToStdout(const std::string& path);

}  // namespace tavrelo::cli
