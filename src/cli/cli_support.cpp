#include "cli/cli_support.h"

#include <fcntl.h>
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

std::string ReadFailureText(const std::string& file, const TIEFailureInfo& failure) {
  const std::string why = failure.Text();
  return file + ": " + (why.empty() ? "cannot be read (unknown format or bad data)" : why);
}

int ParseInt(const std::string& text, const std::string& option, int lo, int hi) {
  int value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (text.empty() || ec != std::errc() || ptr != last || value < lo || value > hi)
    throw UsageError(option + " wants a whole number from " + std::to_string(lo) + " to " +
                     std::to_string(hi) + ", not '" + text + "'");
  return value;
}

ProgressBar::ProgressBar(const std::string& label, bool quiet)
    : label_(label), enabled_(!quiet && ::isatty(STDERR_FILENO)) {}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Update(int done, int total) {
  if (!enabled_ || total <= 0) return;
  constexpr int kWidth = 30;
  const int filled = int(int64_t(done) * kWidth / total);
  if (filled == lastWidth_ && done != total) return;
  lastWidth_ = filled;
  std::string bar(size_t(filled), '#');
  bar.resize(kWidth, ' ');
  std::fprintf(stderr, "\r%s [%s] %d/%d", label_.c_str(), bar.c_str(), done, total);
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressBar::Finish() {
  if (drawn_) {
    std::fputc('\n', stderr);
    drawn_ = false;
  }
}

PendingOutput::PendingOutput(const std::string& target, const std::string& ext) : target_(target) {
  if (ToStdout()) {
    temp_ = MakeTempFile(ext);
    return;
  }
  resolved_ = FollowLinks(target);
  size_t slash = resolved_.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string() : resolved_.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? resolved_ : resolved_.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  const std::string tempExt = !ext.empty() ? ext : dot == std::string::npos ? std::string() : base.substr(dot);
  // Reserve a unique name now; the writers create the file again under it. A
  // new file gets the permissions the umask leaves, like any other new file.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = dir + "." + base + ".part" + std::to_string(::getpid()) + "-" +
                       std::to_string(attempt) + tempExt;
    TrackTempFile(name);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      ::close(fd);
      temp_ = name;
      return;
    }
    const int err = errno;
    UntrackTempFile(name);
    if (err != EEXIST)
      throw FileError(target + ": cannot write in its folder: " + std::strerror(err));
  }
  throw FileError(target + ": cannot make a temporary file beside it");
}

PendingOutput::~PendingOutput() {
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
  struct stat st {};
  if (::stat(resolved_.c_str(), &st) == 0) {
    // The file replaced keeps its permissions, and its owner and group where the
    // user may give them.
    if (::chown(temp_.c_str(), st.st_uid, st.st_gid) != 0) (void)::chown(temp_.c_str(), uid_t(-1), st.st_gid);
    ::chmod(temp_.c_str(), st.st_mode & 07777);
  }
  if (std::rename(temp_.c_str(), resolved_.c_str()) != 0)
    throw FileError(target_ + ": cannot be written: " + std::strerror(errno));
  committed_ = true;
  UntrackTempFile(temp_);
}

void RequireReadableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw FileError(path + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw FileError(path + ": Is a directory");
  if (::access(path.c_str(), R_OK) != 0) throw FileError(path + ": " + std::strerror(errno));
}

int64_t FileSizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
}

std::string Lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

std::string UpperExtension(const std::string& path) {
  const size_t dot = path.find_last_of("./");
  if (dot == std::string::npos || path[dot] != '.') return {};
  std::string ext = path.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return ext;
}

}  // namespace tavrelo::cli
