// SPDX-License-Identifier: GPL-3.0-or-later
// The folder `frames` fills. The new files are written into a scratch folder
// and take the place of the old ones only once all of them are written, so an
// interrupted or failed run leaves the folder as it was, and a finished one
// leaves the new frames whole, never a mix of both.
#pragma once

#include <string>
#include <vector>

namespace tavrelo::cli {

class PendingFolder {
 public:
  // `dir` as typed (a link to a folder is followed; missing folders on the way
  // are made). Raises FileError when it names something else than a folder or
  // when no scratch folder can be made. Scratch folders that a killed run of
  // this tool left there are removed first.
  explicit PendingFolder(const std::string& dir);
  ~PendingFolder();
  PendingFolder(const PendingFolder&) = delete;
  PendingFolder& operator=(const PendingFolder&) = delete;

  // Where the new files go.
  const std::string& Path() const { return scratch_; }
  // The folder the files end up in (links followed).
  const std::string& Target() const { return target_; }

  // Puts the new files in place. When the folder holds nothing but `owned`
  // files of an earlier run, the scratch folder is swapped with it in one step
  // and the old one removed; otherwise (other files of the user's there, the
  // folder is the working folder, a file system that cannot swap) each new file
  // is moved over its old namesake and the `owned` files the new run did not
  // write are removed. No interrupt stops this half way. Raises FileError.
  void Commit(const std::vector<std::string>& owned);

 private:
  std::string typed_, target_, scratch_;
  bool existed_ = false;
  bool beside_ = false;  // the scratch folder lies beside the target, not in it
  bool committed_ = false;
};

// Removes the scratch files and folders of `name` (".<name>.part<pid>-<n>[.ext]")
// in `folder` that a run of this tool left when it was killed before it could
// clean up: only those of processes that are gone, and a folder only when it
// holds nothing but the files such a run writes.
void RemoveStaleScratch(const std::string& folder, const std::string& name);

}  // namespace tavrelo::cli
