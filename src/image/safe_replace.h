// SPDX-License-Identifier: GPL-3.0-or-later
// Replacing a file safely: the new content is written to a scratch file beside
// the target and moved over it only once the write is complete, so a failed or
// interrupted write never destroys the file that was there. Every writer that
// replaces a file goes through TIESafeReplace. Only regular files are replaced:
// a FIFO or a character device is written into, a terminal or anything else
// refused. Scratch files that a killed run left behind are removed by the next
// run that writes the same target.
#pragma once

#include <sys/types.h>

#include <string>

namespace tavrelo {

class TIESafeReplace {
 public:
  // Reserves a scratch file beside `target` (created empty, with the permissions
  // the umask leaves): "." + name + ".part<pid>-<n>" + `ext`, the target's own
  // extension when `ext` is empty. A target that is a symbolic link is written
  // through to the file it finally names (which need not exist yet). A target
  // that is a FIFO or a character device keeps its kind: the scratch file then
  // lies in the temporary folder and Commit copies it in. Stale scratch files
  // of the same target (IERemoveStaleScratchFiles) go first. Raises IEError
  // when no scratch file can be made there, and for a folder, a terminal
  // ("is a terminal: binary data is not written there") or any other kind of
  // file that is not a regular file, a FIFO or a character device.
  explicit TIESafeReplace(const std::string& target, const std::string& ext = {});
  // Removes the scratch file unless Commit moved it.
  ~TIESafeReplace();
  TIESafeReplace(const TIESafeReplace&) = delete;
  TIESafeReplace& operator=(const TIESafeReplace&) = delete;

  const std::string& ScratchPath() const { return scratch_; }
  const std::string& Target() const { return target_; }
  // The file that is replaced: the target with its links followed.
  const std::string& Resolved() const { return resolved_; }

  // Moves the scratch file over the resolved target (or copies it into a FIFO or
  // device, waiting for a FIFO's reader). A file replaced keeps its
  // permissions, and its owner and group where the user may give them. Raises
  // IEError ("<target>: cannot be written: <reason>") when the move fails; the
  // scratch file is then removed with the object.
  void Commit();
  bool Committed() const { return committed_; }
  // True when the target is a FIFO or a device written into rather than replaced.
  bool Direct() const { return direct_; }

 private:
  void CommitDirect();
  std::string target_, resolved_, scratch_;
  int slot_ = -1;
  bool committed_ = false;
  bool direct_ = false;
};

// Removes from the folder `dir` ("<folder>/", empty for the current one) the
// scratch files of a target named `base` (".<base>.part<pid>-<n>[.ext]") that
// are regular files of this user whose process is gone. A run killed outright
// (SIGKILL, a power cut) cannot remove its own; the next one does.
void IERemoveStaleScratchFiles(const std::string& dir, const std::string& base);
// The process id in a scratch name ".<name>.part<pid>-<n>[.ext]", 0 for any other name.
pid_t IEScratchOwner(const std::string& name);
// True when no process has the id `pid` (> 0).
bool IEProcessGone(pid_t pid);

// Follows symbolic links from `path` to the file they finally name (which need
// not exist yet); `path` itself when it is no link. Raises IEError on a loop.
std::string IEFollowLinks(const std::string& path);

// The live scratch files: every TIESafeReplace lists its scratch file here until
// it is committed or removed, and other temporary files may be added, so that a
// signal handler can remove them all. Track returns the entry (-1 when the list
// is full or the path too long; the file is then only removed the ordinary way).
int IETrackScratchFile(const std::string& path);
// A scratch folder: it goes with the files in it (which are all scratch).
int IETrackScratchFolder(const std::string& path);
void IEUntrackScratchFile(int entry);
// Removes every listed file and folder. Safe to call from a signal handler: it
// only reads the list, lists folders and unlinks.
void IERemoveScratchFiles();

}  // namespace tavrelo
