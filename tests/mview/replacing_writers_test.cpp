// SPDX-License-Identifier: GPL-3.0-or-later
// Every writer that replaces a file does it the one safe way: through a link to
// the file it names, keeping the file's mode, leaving no scratch file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "io/image_io.h"
#include "mview/gif_rewrite.h"
#include "support/test_support.h"

namespace tavrelo {
namespace {

namespace fs = std::filesystem;

std::string Head(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string s(n, '\0');
  in.read(s.data(), std::streamsize(n));
  s.resize(size_t(in.gcount()));
  return s;
}

void SaveGIF(const std::string& path) {
  TImageIO io;
  io.TargetBitmap()->AllocatePixels(6, 4, ie24bgr);
  io.TargetBitmap()->FillAll(0x3060C0);
  io.SaveToFile(path);
  ASSERT_FALSE(io.AbortFlag);
}

TEST(ReplacingWriters, WriteThroughLinksAndKeepTheMode) {
  struct Case {
    const char* name;
    const char* file;  // the file the link names
    std::function<void(const std::string& link)> write;
    const char* head;  // what the file starts with afterwards
  } cases[] = {
      {"image save", "pic.png",
       [](const std::string& link) {
         TImageIO io;
         io.TargetBitmap()->AllocatePixels(5, 3, ie24bgr);
         io.TargetBitmap()->FillAll(0x102030);
         io.SaveToFile(link);
         EXPECT_FALSE(io.AbortFlag);
       },
       "\x89PNG"},
      {"GIF rewrite", "anim.gif",
       [](const std::string& link) {
         TGIFAnimOptions options;
         options.LoopCount = 3;  // a looping change always replaces the file
         const TGIFRewriteResult r = RewriteGIFFile(link, options);
         EXPECT_TRUE(r.Replaced) << r.Why;
       },
       "GIF89a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = testing::TempDir();
    fs::create_directory(dir + "/real");
    const std::string file = dir + "/real/" + c.file;
    if (fs::path(file).extension() == ".gif") SaveGIF(file);
    else std::ofstream(file) << "old";
    ::chmod(file.c_str(), 0640);
    const std::string link = dir + "/link" + fs::path(file).extension().string();
    fs::create_symlink(std::string("real/") + c.file, link);

    c.write(link);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Head(file, 4), std::string(c.head).substr(0, 4));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    int entries = 0;
    for (auto& e : fs::directory_iterator(dir + "/real")) entries += e.exists() ? 1 : 0;
    EXPECT_EQ(entries, 1) << "a scratch file was left behind";
  }
}

}  // namespace
}  // namespace tavrelo
