// SPDX-License-Identifier: GPL-3.0-or-later
// How tavrelo-cli meets the file system and the standard streams: inputs given
// as "-" (standard input) or as http(s) addresses, the check of every input
// before any work starts, and the removal of temporary files when the tool is
// interrupted.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "image/ie_types.h"

namespace tavrelo {
class TIESource;
}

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
// A scratch folder: the handler removes the files in it, then the folder.
// Untracked like a file.
void TrackTempFolder(const std::string& path);
// Holds SIGINT, SIGTERM, SIGHUP and SIGPIPE back while alive (one hold at a
// time): the few renames that put a finished output in place are done whole or
// not at all; a signal that came meanwhile acts when the hold ends.
class SignalHold {
 public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;
};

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

// Opens one input as a source: what the file is is decided here, once, and the
// images are listed (a one-image file's header read), without decoding pixels.
// Raises FileError naming the file and the reason when it cannot be read at all
// ("No such file or directory", "Permission denied", "Is a directory", "unknown
// format (.xyz)", "truncated image data", "too large (...)", "unsupported
// variant (...)"). A file that ends early comes back; its EarlyEnd says so.
std::shared_ptr<TIESource> OpenInput(const std::string& path);
// "<name>: truncated image data (...); the N images before the cut are kept".
std::string EarlyEndText(const TIESource& source);

// Opens every input before the work starts. A bad input, or one that ends
// early, raises FileError naming it and its reason; with keepGoing a bad input
// is left out and one that ends early keeps the images before the cut, each with
// a warning on stderr. Returns the sources to work on (their files closed until
// read).
std::vector<std::shared_ptr<TIESource>> OpenInputs(const std::vector<std::string>& paths, bool keepGoing);

// One warning line on stderr: "tavrelo-cli: warning: TEXT".
void Warn(const std::string& text);

// Copies a finished file to standard output; raises FileError when it cannot.
void CopyFileToStdout(const std::string& path);

}  // namespace tavrelo::cli
