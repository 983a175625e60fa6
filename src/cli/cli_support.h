// SPDX-License-Identifier: GPL-3.0-or-later
// Small pieces every command of tavrelo-cli shares: error kinds with their exit
// codes, number parsing, the progress bar and safe replacement of output files.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "image/ie_types.h"
#include "image/safe_replace.h"

namespace tavrelo::cli {

constexpr int kExitOk = 0;
constexpr int kExitFile = 1;   // a file could not be read or written
constexpr int kExitUsage = 2;  // bad command line

// Bad command line: main prints the text and the usage hint, exits 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A file that cannot be read or written: main prints the text, exits 1.
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "photo.png: truncated image data": the file and why it could not be read
// (a general text when the reader gave no reason).
std::string ReadFailureText(const std::string& file, const TIEFailureInfo& failure);

// The system's reason at the end of a file error's text ('Cannot write file
// "x": No space left on device' gives "No space left on device"); the whole
// text when it carries none.
std::string SystemReason(const std::string& text);

// Decimal integer in [lo, hi]; raises UsageError naming the option otherwise.
int ParseInt(const std::string& text, const std::string& option, int lo, int hi);
int64_t ParseInt64(const std::string& text, const std::string& option, int64_t lo, int64_t hi);

// One-line progress bar on stderr, drawn only when stderr is a terminal and the
// tool is not quiet.
class ProgressBar {
 public:
  ProgressBar(const std::string& label, bool quiet);
  ~ProgressBar();
  void Update(int done, int total);
  void Finish();

 private:
  std::string label_;
  bool enabled_ = false;
  bool drawn_ = false;
  int lastWidth_ = -1;
};

// The output of a command: a safe replacement of `target` (TIESafeReplace: the
// commands write the scratch file beside it, which replaces the target only once
// the write succeeded; links are written through, a file replaced keeps its
// permissions and owner where allowed). "-" stands for standard output: the
// temporary file then lies in the temporary folder and Commit copies it out.
// `ext` (".png"), when given, is the temporary file's extension instead of the
// target's. The temporary file is removed unless Commit ran, and also when the
// tool is interrupted. The target is checked first, so a command can refuse it
// before any work: a folder ("Is a directory"), and a file the user may not
// write ("Permission denied", as cp and shell redirection say) unless `force`
// (a file of the user's in a folder the user may write is then replaced).
class PendingOutput {
 public:
  explicit PendingOutput(const std::string& target, const std::string& ext = {}, bool force = false);
  ~PendingOutput();
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;
  const std::string& TempPath() const { return temp_; }
  const std::string& Target() const { return target_; }
  bool ToStdout() const { return target_ == "-"; }
  // Renames the temporary file over the target (or copies it to standard
  // output); raises FileError on failure.
  void Commit();

 private:
  std::string target_, temp_;
  std::unique_ptr<TIESafeReplace> replace_;  // none for standard output
  bool committed_ = false;
};

// Raises FileError with the reason ("No such file or directory", "Is a
// directory") unless path names a readable file.
void RequireReadableFile(const std::string& path);
int64_t FileSizeOf(const std::string& path);

// The text in lower case (ASCII).
std::string Lowered(std::string s);
// Upper-cased extension of a path with its dot (".GIF"), empty when there is none.
std::string UpperExtension(const std::string& path);

}  // namespace tavrelo::cli
