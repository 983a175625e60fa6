// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/pending_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cli/cli_files.h"
#include "cli/cli_support.h"
#include "image/safe_replace.h"

namespace tavrelo::cli {

namespace fs = std::filesystem;

namespace {

// Examples: "a/b" gives "a", "/x" gives "/", and a bare "x" gives ".".
std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool AllDigits(const std::string& s) {
  // An empty string is not all digits.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// What a run of `frames` writes into its scratch folder: numbered frames, the
// delays and the image writer's own scratch files (".0000.png.part<pid>-<n>.png").
bool IsRunFile(const std::string& name) {
  if (name == "delays.txt") return true;
  // The size of at least 8 requires four or more digits before ".png". So "0001.png" is a run file
  // but "1.png" is not.
  if (name.size() >= 8 && name.compare(name.size() - 4, 4, ".png") == 0 && AllDigits(name.substr(0, name.size() - 4)))
    return true;
  // Counts the image writer's scratch files, whose names yield an owner process id above zero.
  return IEScratchOwner(name) > 0;
}

std::vector<std::string> EntriesOf(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // Errors are ignored, so an unreadable or missing folder gives an empty list. Sorting makes the
  // order stable.
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Removes a folder that holds only files a run writes; true when it is gone.
bool RemoveRunFolder(const std::string& dir) {
  // Every entry is checked before anything is deleted. A foreign name, a failed lstat or a
  // non-regular entry such as a symlink or subfolder leaves the folder untouched.
  const std::vector<std::string> names = EntriesOf(dir);
  for (const std::string& n : names) {
    struct stat st {};
    if (!IsRunFile(n) || ::lstat((dir + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  for (const std::string& n : names) ::unlink((dir + "/" + n).c_str());
  // Fails, leaving the folder, if anything appeared in it after the listing.
  return ::rmdir(dir.c_str()) == 0;
}

bool SameFileSystem(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  // False when either path cannot be stat'ed.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// True when the working folder is `dir` or lies inside it: a shell standing
// there would be left in a folder that is gone after a swap.
bool HoldsWorkingFolder(const std::string& dir) {
  char real[PATH_MAX], cwd[PATH_MAX];
  // When the folder cannot be resolved or the working folder is unknown, it is treated as held, so
  // no swap is tried.
  if (!::realpath(dir.c_str(), real) || !::getcwd(cwd, sizeof cwd)) return true;
  const std::string r = real, c = cwd;
  // The prefix includes "/" so "/a/bc" is not counted as inside "/a/b"; the root holds every
  // working folder.
  return c == r || r == "/" || c.rfind(r + "/", 0) == 0;
}

std::string MakeScratchFolder(const std::string& where, const std::string& name) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // The scratch name is hidden, e.g. ".out.part1234-0". It is tracked before mkdir so interrupt
    // cleanup covers it from creation, and untracked again if mkdir fails.
    const std::string path = where + "/." + name + ".part" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    TrackTempFolder(path);
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    const int err = errno;
    UntrackTempFile(path);
    // Only a name clash moves on to the next attempt. Other errors return empty with errno kept
    // for the caller's message.
    if (err != EEXIST) {
      errno = err;
      return {};
    }
  }
  errno = EEXIST;
  return {};
}

}  // namespace

// First removes the image writer's stale files for `of`. Then it removes folders named
// ".<of>.part..." whose owner process is gone, but only when they hold run files alone.
void RemoveStaleScratch(const std::string& folder, const std::string& of) {
  IERemoveStaleScratchFiles(folder + "/", of);
  const std::string prefix = "." + of + ".part";
  for (const std::string& name : EntriesOf(folder)) {
    if (name.rfind(prefix, 0) != 0 || !IEProcessGone(IEScratchOwner(name))) continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) RemoveRunFolder(path);
  }
}

PendingFolder::PendingFolder(const std::string& dir) : typed_(dir) {
  std::string t = dir;
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  try {
    target_ = IEFollowLinks(t);
  } catch (const IEError& e) {
    throw FileError(e.what());
  }
  struct stat st {};
  // An existing non-folder is rejected. A missing target gets its parent made so the scratch
  // folder can sit beside it.
  existed_ = ::stat(target_.c_str(), &st) == 0;
  if (existed_ && !S_ISDIR(st.st_mode)) throw FileError(dir + ": " + std::strerror(ENOTDIR));
  const std::string parent = ParentOf(target_);
  if (!existed_) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw FileError(dir + ": cannot make the folder: " + ec.message());
  }
  // Clears leftovers of interrupted runs, both beside the target and, when it exists, inside it.
  RemoveStaleScratch(parent, NameOf(target_));
  if (existed_) RemoveStaleScratch(target_, "frames");
  // Beside the folder when it can be swapped with it; else inside it.
  const bool swappable = !existed_ || (SameFileSystem(parent, target_) && !HoldsWorkingFolder(target_));
  if (swappable) scratch_ = MakeScratchFolder(parent, NameOf(target_));
  beside_ = !scratch_.empty();
  if (!beside_ && existed_) scratch_ = MakeScratchFolder(target_, "frames");
  // A missing target whose scratch folder could not be made beside it ends here, with mkdir's
  // errno.
  if (scratch_.empty()) throw FileError(dir + ": cannot make the folder: " + std::strerror(errno));
}

PendingFolder::~PendingFolder() {
  // Nothing is left to clean after a commit; otherwise the scratch folder and its files are
  // deleted.
  if (committed_ || scratch_.empty()) return;
  // Everything in it was written by this run.
  for (const std::string& n : EntriesOf(scratch_)) ::unlink((scratch_ + "/" + n).c_str());
  ::rmdir(scratch_.c_str());
  UntrackTempFile(scratch_);
}

void PendingFolder::Commit(const std::vector<std::string>& owned) {
  const std::vector<std::string> fresh = EntriesOf(scratch_);
  // The umask can only be read by setting it, so it is restored at once. It gives the new folder
  // the default mode in place of the scratch folder's 0700.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  SignalHold hold;
  if (!existed_) {
    ::chmod(scratch_.c_str(), 0777 & ~mask);
    if (::rename(scratch_.c_str(), target_.c_str()) != 0)
      throw FileError(typed_ + ": cannot be written: " + std::strerror(errno));
    committed_ = true;
    UntrackTempFile(scratch_);
    return;
  }
  const std::vector<std::string> old = EntriesOf(target_);
  // True when the old folder holds only names in `owned`, including when it is empty. Only then
  // may the whole folder be swapped; otherwise files are moved one by one so foreign files stay.
  const bool onlyOwned = std::all_of(old.begin(), old.end(), [&](const std::string& n) {
    return std::find(owned.begin(), owned.end(), n) != owned.end();
  });
  if (beside_ && onlyOwned) {
    // The new folder takes the old one's permissions (and owner, where allowed).
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0) {
      // If the full owner cannot be set, at least the group is tried.
      if (::chown(scratch_.c_str(), st.st_uid, st.st_gid) != 0) (void)::chown(scratch_.c_str(), uid_t(-1), st.st_gid);
      ::chmod(scratch_.c_str(), st.st_mode & 07777);
    }
    // RENAME_EXCHANGE swaps both names in one step. If it fails, Commit falls through to moving
    // files one by one.
    if (::renameat2(AT_FDCWD, scratch_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
      committed_ = true;
      // The scratch name now holds the old frames; it stays tracked until they are gone.
      for (const std::string& n : old) ::unlink((scratch_ + "/" + n).c_str());
      ::rmdir(scratch_.c_str());
      UntrackTempFile(scratch_);
      return;
    }
  }
  // Each new file replaces any same-named file in the target.
  for (const std::string& n : fresh) {
    if (::rename((scratch_ + "/" + n).c_str(), (target_ + "/" + n).c_str()) != 0)
      throw FileError(typed_ + "/" + n + ": cannot be written: " + std::strerror(errno));
  }
  // Owned names this run did not write are removed. Example: owned 0001–0005.png and fresh
  // 0001–0003.png leaves 0004 and 0005 unlinked.
  for (const std::string& n : owned)
    if (std::find(fresh.begin(), fresh.end(), n) == fresh.end()) ::unlink((target_ + "/" + n).c_str());
  committed_ = true;
  ::rmdir(scratch_.c_str());
  UntrackTempFile(scratch_);
}

}  // namespace tavrelo::cli
