// Small pieces every command of tavrelo-cli shares: error kinds with their exit
// codes, number parsing, the progress bar and safe replacement of output files.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "image/ie_types.h"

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

// Decimal integer in [lo, hi]; raises UsageError naming the option otherwise.
int ParseInt(const std::string& text, const std::string& option, int lo, int hi);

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

// A temporary file beside `target` with the same extension: the commands write
// there and only replace `target` once the write succeeded, so a failed or
// interrupted write never destroys an existing file. A target that is a symbolic
// link is written through to the file it names; a file replaced keeps its
// permissions (and owner where allowed). "-" stands for standard output: the
// temporary file then lies in the temporary folder and Commit copies it out.
// `ext` (".png"), when given, is the temporary file's extension instead of the
// target's. The temporary file is removed unless Commit ran, and also when the
// tool is interrupted.
class PendingOutput {
 public:
  explicit PendingOutput(const std::string& target, const std::string& ext = {});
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
  std::string target_, resolved_, temp_;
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
