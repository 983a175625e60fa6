// SPDX-License-Identifier: GPL-3.0-or-later
#include "image/safe_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/ie_types.h"

namespace tavrelo {

namespace {

// The list of live scratch files. A signal handler may only read plain memory
// and make system calls, so the paths live in fixed entries, each claimed and
// released through its state.
constexpr int kEntries = 16;
constexpr size_t kPathBytes = 4096;
enum : int { kFree = 0, kFilling = 1, kLive = 2 };
struct Entry {
  std::atomic<int> state{kFree};
  bool folder = false;
  char path[kPathBytes];
};
Entry gEntries[kEntries];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the states");

int Track(const std::string& path, bool folder) {
  if (path.empty() || path.size() >= kPathBytes) return -1;
  for (int i = 0; i < kEntries; ++i) {
    int expected = kFree;
    if (!gEntries[i].state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(gEntries[i].path, path.c_str(), path.size() + 1);
    gEntries[i].folder = folder;
    gEntries[i].state.store(kLive);
    return i;
  }
  return -1;
}

struct LinuxDirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// The files in a scratch folder, then the folder: system calls only.
void RemoveFolder(const char* path) {
  const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir >= 0) {
    alignas(8) char buf[8192];
    for (;;) {
      const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        const auto* e = reinterpret_cast<const LinuxDirent64*>(buf + at);
        if (std::strcmp(e->name, ".") != 0 && std::strcmp(e->name, "..") != 0) ::unlinkat(dir, e->name, 0);
        at += e->reclen;
      }
    }
    ::close(dir);
  }
  ::rmdir(path);
}

}  // namespace

int IETrackScratchFile(const std::string& path) { return Track(path, false); }
int IETrackScratchFolder(const std::string& path) { return Track(path, true); }

void IEUntrackScratchFile(int entry) {
  if (entry >= 0 && entry < kEntries) gEntries[entry].state.store(kFree);
}

void IERemoveScratchFiles() {
  for (Entry& e : gEntries) {
    if (e.state.load() != kLive) continue;
    if (e.folder) RemoveFolder(e.path);
    else ::unlink(e.path);
  }
}

std::string IEFollowLinks(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::vector<char> buf(size_t(st.st_size > 0 ? st.st_size : 4096) + 1);
    const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) return p;
    std::string target(buf.data(), size_t(n));
    if (target.empty()) return p;
    if (target[0] != '/') {
      const size_t slash = p.find_last_of('/');
      if (slash != std::string::npos) target = p.substr(0, slash + 1) + target;
    }
    p = target;
  }
  throw IEError(path + ": " + std::strerror(ELOOP));
}

namespace {

// "<dir>/" (empty for the current folder) and the name of a path.
void SplitPath(const std::string& path, std::string& dir, std::string& base) {
  const size_t slash = path.find_last_of('/');
  dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  base = slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

pid_t IEScratchOwner(const std::string& name) {
  if (name.size() < 2 || name[0] != '.') return 0;
  const size_t part = name.rfind(".part");
  if (part == std::string::npos || part == 0) return 0;
  size_t at = part + 5;
  const size_t pidAt = at;
  while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
  if (at == pidAt || at - pidAt > 9 || at >= name.size() || name[at] != '-') return 0;
  const size_t numAt = ++at;
  while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
  if (at == numAt || (at < name.size() && name[at] != '.')) return 0;
  return pid_t(std::strtol(name.c_str() + pidAt, nullptr, 10));
}

bool IEProcessGone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

void IERemoveStaleScratchFiles(const std::string& dir, const std::string& base) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return;
  const std::string prefix = "." + base + ".part";
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    // Only a file whose process is gone: a live process (another run, or a
    // process that took over the number) keeps its file.
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) == 0 && IEProcessGone(IEScratchOwner(name))) stale.push_back(name);
  }
  ::closedir(d);
  for (const std::string& name : stale) {
    const std::string path = dir + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(path.c_str());
  }
}

TIESafeReplace::TIESafeReplace(const std::string& target, const std::string& ext)
    : target_(target), resolved_(IEFollowLinks(target)) {
  std::string dir, base;
  SplitPath(resolved_, dir, base);
  const size_t dot = base.find_last_of('.');
  const std::string scratchExt = !ext.empty() ? ext : dot == std::string::npos ? std::string() : base.substr(dot);
  struct stat st {};
  if (::stat(resolved_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // Not a file: a FIFO or a character device is written straight into at the
    // end (it keeps its kind, and a reader on a FIFO gets the data); the scratch
    // file then lies in the temporary folder. Anything else is refused.
    if (S_ISDIR(st.st_mode)) throw IEError(target + ": " + std::strerror(EISDIR));
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode))
      throw IEError(target + ": not a file, a FIFO or a character device");
    if (S_ISCHR(st.st_mode)) {
      const int fd = ::open(resolved_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) throw IEError(target + ": " + std::strerror(errno));
      const bool terminal = ::isatty(fd);
      ::close(fd);
      if (terminal) throw IEError(target + ": is a terminal: binary data is not written there");
    }
    direct_ = true;
    const char* tmp = std::getenv("TMPDIR");
    dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/";
  }
  // Scratch files that a killed run left beside the target go first.
  IERemoveStaleScratchFiles(dir, base);
  // The name is listed before the file exists, so that no moment passes in which
  // an interrupt would leave it behind.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string name =
        dir + "." + base + ".part" + std::to_string(::getpid()) + "-" + std::to_string(attempt) + scratchExt;
    const int entry = IETrackScratchFile(name);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      scratch_ = name;
      slot_ = entry;
      return;
    }
    const int err = errno;
    IEUntrackScratchFile(entry);
    if (err != EEXIST)
      throw IEError(target + (direct_ ? ": cannot make a temporary file: " : ": cannot write in its folder: ") +
                    std::strerror(err));
  }
  throw IEError(target + ": cannot make a temporary file beside it");
}

TIESafeReplace::~TIESafeReplace() {
  if (!committed_ || direct_) ::unlink(scratch_.c_str());
  IEUntrackScratchFile(slot_);
}

// Copies the scratch file into the FIFO or device the target names.
void TIESafeReplace::CommitDirect() {
  const int in = ::open(scratch_.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw IEError(target_ + ": cannot be written: " + std::strerror(errno));
  // A FIFO waits here for its reader, as a shell redirection does.
  int out;
  do out = ::open(resolved_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  while (out < 0 && errno == EINTR);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    throw IEError(target_ + ": cannot be written: " + std::strerror(err));
  }
  std::vector<char> buf(1 << 16);
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) err = errno;
      break;
    }
    for (ssize_t done = 0; done < n && !err;) {
      const ssize_t w = ::write(out, buf.data() + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) err = w < 0 ? errno : EIO;
      else done += w;
    }
    if (err) break;
  }
  ::close(in);
  if (::close(out) != 0 && !err && errno != EINTR) err = errno;
  if (err) throw IEError(target_ + ": cannot be written: " + std::strerror(err));
}

void TIESafeReplace::Commit() {
  if (direct_) {
    CommitDirect();
    committed_ = true;
    return;
  }
  struct stat st {};
  if (::stat(resolved_.c_str(), &st) == 0) {
    // The file replaced keeps its permissions, and its owner and group where the
    // user may give them.
    if (::chown(scratch_.c_str(), st.st_uid, st.st_gid) != 0) (void)::chown(scratch_.c_str(), uid_t(-1), st.st_gid);
    ::chmod(scratch_.c_str(), st.st_mode & 07777);
  }
  if (std::rename(scratch_.c_str(), resolved_.c_str()) != 0)
    throw IEError(target_ + ": cannot be written: " + std::strerror(errno));
  committed_ = true;
  IEUntrackScratchFile(slot_);
  slot_ = -1;
}

}  // namespace tavrelo
