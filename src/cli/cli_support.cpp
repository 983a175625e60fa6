// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/cli_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "cli/cli_files.h"

namespace tavrelo::cli {

// Falls back to a general text when the reader's failure info gives no reason.
std::string ReadFailureText(const std::string& file, const TIEFailureInfo& failure) {
  const std::string why = failure.Text();
  return file + ": " + (why.empty() ? "cannot be read (unknown format or bad data)" : why);
}

std::string SystemReason(const std::string& text) {
  // Takes everything after the last `": ` as the reason, skipping those three characters; text
  // without that marker comes back whole.
  const size_t at = text.rfind("\": ");
  return at == std::string::npos ? text : text.substr(at + 3);
}

int64_t ParseInt64(const std::string& text, const std::string& option, int64_t lo, int64_t hi) {
  int64_t value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars stops at the first non-digit, so `ptr != last` rejects trailing text ("12ms" stops
  // at 'm'), and an overflowing number sets `ec`; either error names the option and the allowed
  // range.
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (text.empty() || ec != std::errc() || ptr != last || value < lo || value > hi)
    throw UsageError(option + " wants a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                     ", not '" + text + "'");
  return value;
}

int ParseInt(const std::string& text, const std::string& option, int lo, int hi) {
  // The range check in ParseInt64 uses int bounds, so the value fits in an int before the cast.
  return int(ParseInt64(text, option, lo, hi));
}

ProgressBar::ProgressBar(const std::string& label, bool quiet)
    : label_(label), enabled_(!quiet && ::isatty(STDERR_FILENO)) {}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Update(int done, int total) {
  if (!enabled_ || total <= 0) return;
  constexpr int kWidth = 30;
  // Scales the count to 30 columns in 64-bit, so done * 30 cannot overflow; 7 of 20 gives 7 * 30 /
  // 20 = 10 '#' characters.
  const int filled = int(int64_t(done) * kWidth / total);
  // Redraws only when the filled width changes, but always at done == total so the final count is
  // shown.
  if (filled == lastWidth_ && done != total) return;
  lastWidth_ = filled;
  std::string bar(size_t(filled), '#');
  bar.resize(kWidth, ' ');
  std::fprintf(stderr, "\r%s [%s] %d/%d", label_.c_str(), bar.c_str(), done, total);
  std::fflush(stderr);
  // Lets Finish, which the destructor also calls, end the line only when something was drawn.
  drawn_ = true;
}

void ProgressBar::Finish() {
  if (drawn_) {
    std::fputc('\n', stderr);
    drawn_ = false;
  }
}

PendingOutput::PendingOutput(const std::string& target, const std::string& ext, bool force) : target_(target) {
  if (ToStdout()) {
    temp_ = MakeTempFile(ext);
    return;
  }
  try {
    const std::string resolved = IEFollowLinks(target);
    struct stat st {};
    // A target that does not exist yet is accepted; only an existing folder or an unwritable file
    // is refused here.
    if (::stat(resolved.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) throw FileError(target + ": " + std::strerror(EISDIR));
      if (!force && ::access(resolved.c_str(), W_OK) != 0 && errno == EACCES)
        throw FileError(target + ": " + std::strerror(EACCES) + " (--force replaces it)");
    }
    replace_ = std::make_unique<TIESafeReplace>(target, ext);
  } catch (const IEError& e) {
    // Turns the image layer's error into FileError so main exits with kExitFile.
    throw FileError(e.what());
  }
  temp_ = replace_->ScratchPath();
}

PendingOutput::~PendingOutput() {
  // For a file target, replace_ owns the scratch file, so only the standard-output temporary is
  // removed here.
  if (!ToStdout()) return;  // the replacement cleans up after itself
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
  UntrackTempFile(temp_);
}

void PendingOutput::Commit() {
  if (ToStdout()) {
    CopyFileToStdout(temp_);
    committed_ = true;
    ::unlink(temp_.c_str());
    UntrackTempFile(temp_);
    return;
  }
  try {
    replace_->Commit();
  } catch (const IEError& e) {
    throw FileError(e.what());
  }
  committed_ = true;
}

void RequireReadableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw FileError(path + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw FileError(path + ": Is a directory");
  if (::access(path.c_str(), R_OK) != 0) throw FileError(path + ": " + std::strerror(errno));
}

int64_t FileSizeOf(const std::string& path) {
  struct stat st {};
  // A file that cannot be stat'ed reports size 0, the same as an empty file.
  return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
}

std::string Lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

std::string UpperExtension(const std::string& path) {
  const size_t dot = path.find_last_of("./");
  // Searching for '/' as well keeps a dot in a folder name from counting: "dir.d/file" finds '/'
  // and yields no extension.
  if (dot == std::string::npos || path[dot] != '.') return {};
  std::string ext = path.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return ext;
}

}  // namespace tavrelo::cli
