// SPDX-License-Identifier: GPL-3.0-or-later
#include "image/safe_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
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

TIESafeReplace::TIESafeReplace(const std::string& target, const std::string& ext)
    : target_(target), resolved_(IEFollowLinks(target)) {
  const size_t slash = resolved_.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string() : resolved_.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? resolved_ : resolved_.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  const std::string scratchExt = !ext.empty() ? ext : dot == std::string::npos ? std::string() : base.substr(dot);
  // The name is listed before the file exists, so that no moment passes in which
  // an interrupt would leave it behind.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string name = dir + "." + base + ".part" + std::to_string(::getpid()) + "-" +
                             std::to_string(attempt) + scratchExt;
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
    if (err != EEXIST) throw IEError(target + ": cannot write in its folder: " + std::strerror(err));
  }
  throw IEError(target + ": cannot make a temporary file beside it");
}

TIESafeReplace::~TIESafeReplace() {
  if (!committed_) ::unlink(scratch_.c_str());
  IEUntrackScratchFile(slot_);
}

void TIESafeReplace::Commit() {
  struct stat st {};
  if (::stat(resolved_.c_str(), &st) == 0) {
    // The file replaced keeps its permissions, and its owner and group where the
    // user may give them.
    if (::chown(scratch_.c_str(), st.st_uid, st.st_gid) != 0)
      (void)::chown(scratch_.c_str(), uid_t(-1), st.st_gid);
    ::chmod(scratch_.c_str(), st.st_mode & 07777);
  }
  if (std::rename(scratch_.c_str(), resolved_.c_str()) != 0)
    throw IEError(target_ + ": cannot be written: " + std::strerror(errno));
  committed_ = true;
  IEUntrackScratchFile(slot_);
  slot_ = -1;
}

}  // namespace tavrelo
