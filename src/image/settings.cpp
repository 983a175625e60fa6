// SPDX-License-Identifier: GPL-3.0-or-later
#include "image/settings.h"

#include <sys/stat.h>
#include <sys/sysinfo.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "image/ie_types.h"

namespace tavrelo {

namespace {
// Serialises access to gTempDirectory, so TempDirectory returns a whole copy even while
// SetTempDirectory is assigning on another thread.
std::mutex gSettingsLock;
std::string gTempDirectory;
}  // namespace

int DefaultResolutionX = 300;
int DefaultResolutionY = 300;
int64_t GlobalFileThreshold = 0;

std::string TempDirectory() {
  std::lock_guard<std::mutex> l(gSettingsLock);
  return gTempDirectory;
}

void SetTempDirectory(const std::string& dir) {
  std::lock_guard<std::mutex> l(gSettingsLock);
  gTempDirectory = dir;
}

int64_t FreePhysicalMemory() {
  // MemAvailable is what the kernel can hand out without swapping; fall back to
  // sysinfo's free RAM on kernels without it.
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  int64_t value;
  std::string unit;
  // Each /proc/meminfo line reads as "Key: number kB": the number is taken and getline discards
  // the unit. "MemAvailable: 2048 kB" gives 2048 * 1024 = 2097152 bytes. When the file cannot be
  // opened the loop never runs.
  while (meminfo >> key >> value) {
    std::getline(meminfo, unit);
    if (key == "MemAvailable:") return value * 1024;
  }
  struct sysinfo si;
  // freeram counts units of mem_unit bytes; it is widened to 64 bits before multiplying.
  if (sysinfo(&si) == 0) return int64_t(si.freeram) * si.mem_unit;
  return 0;
}

static bool DirExists(const std::string& d) {
  struct stat st;
  return ::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void ForceDirectories(const std::string& dirIn) {
  std::string dir = dirIn;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) throw IEError("Cannot Create Directory");
  // Paths of at most two characters end the recursion without a mkdir.
  if (dir.size() <= 2 || DirExists(dir)) return;
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos) {
    std::string parent = dir.substr(0, slash);
    if (parent.empty()) parent = "/";
    // Ancestors are made first: "/a/b/c" recurses to "/a/b", then to "/a", which stops.
    if (parent != dir) ForceDirectories(parent);
  }
  // EEXIST counts as success, so a folder that another process made in the meantime is no failure.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) throw IEError("Cannot Create Directory");
}

std::string EffectiveTempDirectory() {
  std::string dir = TempDirectory();
  if (!dir.empty()) {
    ForceDirectories(dir);
    return dir;
  }
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

}  // namespace tavrelo
