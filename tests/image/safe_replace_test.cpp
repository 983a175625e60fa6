// SPDX-License-Identifier: GPL-3.0-or-later
// The one way files are replaced: a scratch file beside the target, moved over it
// only on Commit, through links, keeping the mode; removed on failure or by the
// signal handler's sweep.
#include "image/safe_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "image/ie_types.h"
#include "support/test_support.h"

namespace tavrelo {
namespace {

namespace fs = std::filesystem;

std::string Text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int Entries(const std::string& dir) {
  int n = 0;
  for (auto& e : fs::directory_iterator(dir)) n += e.exists() ? 1 : 0;
  return n;
}

TEST(SafeReplace, CommitReplacesThroughLinksKeepingTheMode) {
  const std::string dir = testing::TempDir();
  fs::create_directory(dir + "/real");
  const std::string target = dir + "/real/a.gif";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0640);
  fs::create_symlink("real/a.gif", dir + "/link.gif");
  {
    TIESafeReplace r(dir + "/link.gif");
    EXPECT_EQ(r.Resolved(), dir + "/real/a.gif");
    EXPECT_EQ(fs::path(r.ScratchPath()).parent_path(), fs::path(dir + "/real"));
    EXPECT_EQ(fs::path(r.ScratchPath()).extension(), ".gif");
    std::ofstream(r.ScratchPath()) << "new";
    r.Commit();
  }
  EXPECT_TRUE(fs::is_symlink(dir + "/link.gif"));
  EXPECT_EQ(Text(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Entries(dir + "/real"), 1);

  // A new file gets what the umask leaves.
  const mode_t mask = ::umask(022);
  {
    TIESafeReplace r(dir + "/new.png", ".tmp");
    EXPECT_EQ(fs::path(r.ScratchPath()).extension(), ".tmp");
    r.Commit();
  }
  ::umask(mask);
  ASSERT_EQ(::stat((dir + "/new.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(SafeReplace, ScratchGoesOnFailureAndOnTheSignalSweep) {
  const std::string dir = testing::TempDir();
  const std::string target = dir + "/a.png";
  std::ofstream(target) << "old";
  std::string scratch;
  {
    TIESafeReplace r(target);
    scratch = r.ScratchPath();
    EXPECT_TRUE(fs::exists(scratch));
  }  // no Commit: a failed write
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_EQ(Text(target), "old");

  // What an interrupt handler does: every live scratch file goes, and a finished
  // one is no longer listed.
  TIESafeReplace done(dir + "/b.png");
  std::ofstream(done.ScratchPath()) << "b";
  done.Commit();
  TIESafeReplace live(target);
  ASSERT_TRUE(fs::exists(live.ScratchPath()));
  IERemoveScratchFiles();
  EXPECT_FALSE(fs::exists(live.ScratchPath()));
  EXPECT_EQ(Text(dir + "/b.png"), "b");
  EXPECT_EQ(Text(target), "old");

  // A folder that cannot be written names the target and the reason.
  try {
    TIESafeReplace r(dir + "/missing/c.png");
    FAIL() << "no error";
  } catch (const IEError& e) {
    EXPECT_NE(std::string(e.what()).find(dir + "/missing/c.png: cannot write in its folder"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace tavrelo
