// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/cli_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "cli/cli_support.h"
#include "image/safe_replace.h"
#include "image/stream.h"
#include "io/image_io.h"
#include "io/image_source.h"
#include "io/url_fetch.h"

namespace tavrelo::cli {

namespace {

// Temporary files of the tool in the list of live scratch files: path -> entry.
std::map<std::string, int>& Tracked() {
  // A function-local static, so the map exists before the first TrackTempFile however early that
  // comes. A path is present only when IETrackScratchFile gave a non-negative entry, and
  // UntrackTempFile hands that entry back.
  static std::map<std::string, int> tracked;
  return tracked;
}

// Both flags are volatile sig_atomic_t because OnFatalSignal reads and writes them from a signal
// handler. gHeldSignal keeps only the last signal that came during a hold.
volatile sig_atomic_t gHolding = 0;     // a SignalHold is alive
volatile sig_atomic_t gHeldSignal = 0;  // what came meanwhile

// While a SignalHold is alive, the signal is only noted and the handler returns. Otherwise the
// scratch files are removed, the default action is restored, and the signal is unblocked, because
// it stays blocked while its own handler runs. Then it is raised again, so the process ends by it.
// _exit is reached only if raise returns, and gives the status a shell shows for that signal:
// SIGINT (2) gives 130.
extern "C" void OnFatalSignal(int sig) {
  if (gHolding) {
    gHeldSignal = sig;
    return;
  }
  IERemoveScratchFiles();
  // Die of the same signal so the caller sees how the tool ended.
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// Inputs read into temporary files: path -> the name the user gave.
struct TempInputs {
  // Keys are the temporary paths MaterializeInput hands out; values are what the user typed ("-"
  // or an address).
  std::map<std::string, std::string> shown;
  // Set on the first "-" even when reading it then fails, so a second "-" is always refused.
  bool stdinTaken = false;
  // The static instance's destructor runs at normal exit and removes any temporary input still
  // left.
  ~TempInputs() { RemoveAll(); }
  void RemoveAll() {
    for (auto& [path, given] : shown) {
      UntrackTempFile(path);
      ::unlink(path.c_str());
    }
    // Cleared so that a second RemoveAll touches nothing, as when RemoveTempInputs is followed by
    // the destructor.
    shown.clear();
  }
};

TempInputs& Inputs() {
  static TempInputs inputs;
  return inputs;
}

// ".png" for what the file at `path` is (the extension the input was given
// under, `fallback`, chooses among formats that share a content test and names
// those without one); `fallback` when it is nothing known.
std::string ExtensionByContent(const std::string& path, const std::string& fallback) {
  // The file is identified by its content. The name "input" + fallback only lends the identifier
  // an extension to break ties with, e.g. fallback ".tga" gives "input.tga".
  TIEFileStream stream(path, TFileMode::Read);
  const TIEIdentity id = IEIdentify(stream, "input" + fallback);
  const std::string suffix = id.Suffix();
  return suffix.empty() ? fallback : suffix;
}

// write may take fewer bytes than asked, so the loop advances past what was written. EINTR is
// retried. Any other error, or a write of zero bytes, returns false.
bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Gives the spooled file at `temp` the extension its content shows and records it.
std::string KeepInput(const std::string& temp, const std::string& given, const std::string& fallbackExt) {
  std::string ext;
  // If identification throws, the spooled file is removed and untracked, and the error names what
  // the user gave, not the temporary path.
  try {
    ext = ExtensionByContent(temp, fallbackExt);
  } catch (const std::exception& e) {
    ::unlink(temp.c_str());
    UntrackTempFile(temp);
    throw FileError(given + ": " + e.what());
  }
  // Example: temp /tmp/tavrelo-cli-Ab3xYz with ext ".png" becomes /tmp/tavrelo-cli-Ab3xYz.png. An
  // empty ext leaves the name as it is.
  std::string path = temp + ext;
  if (!ext.empty()) {
    // The new name is tracked before the rename and the old one untracked after it, so an
    // interrupt at any moment finds the file under a tracked name. If the rename fails, the file
    // keeps its old, still-tracked name.
    TrackTempFile(path);
    if (std::rename(temp.c_str(), path.c_str()) == 0) {
      UntrackTempFile(temp);
    } else {
      UntrackTempFile(path);
      path = temp;
    }
  }
  Inputs().shown[path] = given;
  return path;
}

}  // namespace

void InstallInterruptCleanup() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction old {};
    // A signal already ignored when the tool starts (nohup ignores SIGHUP) is left ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    // sa_flags stays zero, so there is no SA_RESTART. A read or write interrupted while a hold is
    // active fails with EINTR, which the loops in this file retry.
    sa.sa_handler = &OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

void TrackTempFile(const std::string& path) {
  // A path tracked already keeps its first entry. A negative entry from the scratch list leaves
  // the path untracked.
  if (Tracked().count(path)) return;
  const int entry = IETrackScratchFile(path);
  if (entry >= 0) Tracked()[path] = entry;
}

void TrackTempFolder(const std::string& path) {
  if (Tracked().count(path)) return;
  const int entry = IETrackScratchFolder(path);
  if (entry >= 0) Tracked()[path] = entry;
}

// The handler may run on any thread, so the hold is a flag it reads rather than
// a signal mask of one thread.
SignalHold::SignalHold() { gHolding = 1; }

SignalHold::~SignalHold() {
  // The flag is cleared before the raise, so the handler now does the cleanup and ends the tool
  // instead of noting the signal again.
  gHolding = 0;
  if (const int sig = gHeldSignal) ::raise(sig);
}

void UntrackTempFile(const std::string& path) {
  auto it = Tracked().find(path);
  if (it == Tracked().end()) return;
  IEUntrackScratchFile(it->second);
  Tracked().erase(it);
}

std::string MakeTempFile(const std::string& ext) {
  const char* dir = std::getenv("TMPDIR");
  // TMPDIR is used when it is set and not empty. mkstemps replaces the six X and keeps the last
  // ext.size() characters as the suffix. The file is created, its descriptor closed at once, and
  // its name tracked so an interrupt removes it.
  std::string name = std::string(dir && *dir ? dir : "/tmp") + "/tavrelo-cli-XXXXXX" + ext;
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  const int fd = ::mkstemps(buf.data(), int(ext.size()));
  if (fd < 0) throw FileError(name + ": cannot make a temporary file: " + std::strerror(errno));
  ::close(fd);
  TrackTempFile(buf.data());
  return buf.data();
}

bool IsURL(const std::string& name) {
  const std::string head = Lowered(name.substr(0, 8));
  return head.rfind("http://", 0) == 0 || head == "https://";
}

std::string MaterializeInput(const std::string& given) {
  if (given == "-") {
    // The flag is set before the terminal check, so even a refused "-" counts as taken.
    if (Inputs().stdinTaken) throw UsageError("standard input can be read only once ('-' given twice)");
    Inputs().stdinTaken = true;
    if (::isatty(STDIN_FILENO)) throw UsageError("standard input is a terminal: pipe a picture into '-'");
    const std::string temp = MakeTempFile("");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_TRUNC);
    bool ok = fd >= 0;
    int64_t total = 0;
    // Standard input is copied in 64 KiB chunks. A read of 0 ends with success; a failed read or
    // write ends the loop with ok false.
    std::vector<char> buf(1 << 16);
    while (ok) {
      const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      ok = WriteAll(fd, buf.data(), size_t(n));
      total += n;
    }
    // errno is saved before close can change it. When open failed, it holds open's reason.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    // Zero bytes read counts as a failure ("no data"). Either way, the spooled file is removed
    // before the throw.
    if (!ok || total == 0) {
      ::unlink(temp.c_str());
      UntrackTempFile(temp);
      throw FileError(std::string("stdin: ") + (!ok ? std::strerror(err) : "no data"));
    }
    return KeepInput(temp, "-", "");
  }
  if (IsURL(given)) {
    // The whole body is fetched into memory first, and only then written to a tracked temporary
    // file.
    TIEMemoryStream body;
    TIEFailureInfo why;
    if (!IEFetchURL(given, {}, body, why)) throw FileError(given + ": " + why.Text());
    const std::string temp = MakeTempFile("");
    try {
      WriteWholeFile(temp, body.Data().data(), body.Data().size());
    } catch (const std::exception& e) {
      ::unlink(temp.c_str());
      UntrackTempFile(temp);
      throw FileError(given + ": " + e.what());
    }
    // Formats without a signature are known by the address's extension.
    std::string tail = given.substr(given.find("//") + 2);
    tail = tail.substr(0, tail.find_first_of("?#"));
    const size_t slash = tail.find_last_of('/'), dot = tail.find_last_of('.');
    const std::string ext =
        dot != std::string::npos && (slash == std::string::npos || dot > slash) ? Lowered(tail.substr(dot)) : "";
    // An ext longer than six characters, dot included, is passed on as no extension at all.
    return KeepInput(temp, given, ext.size() <= 6 ? ext : "");
  }
  // Any other name comes back unchanged, a missing file included; OpenInput reports its problem.
  return given;
}

std::string ShownName(const std::string& path) {
  auto it = Inputs().shown.find(path);
  if (it == Inputs().shown.end()) return path;
  return it->second == "-" ? "stdin" : it->second;
}

std::string WithShownNames(std::string text) {
  for (auto& [path, given] : Inputs().shown) {
    const std::string shown = ShownName(path);
    // The search resumes after the inserted shown name, so a shown name that contains the
    // temporary path is not replaced again.
    for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + shown.size()))
      text.replace(at, path.size(), shown);
  }
  return text;
}

void RemoveTempInputs() { Inputs().RemoveAll(); }

std::shared_ptr<TIESource> OpenInput(const std::string& path) {
  struct stat st {};
  std::string problem;
  // stat, the folder test and access run before any format is read, so the error carries the
  // system's own reason text.
  if (::stat(path.c_str(), &st) != 0) problem = std::strerror(errno);
  else if (S_ISDIR(st.st_mode)) problem = "Is a directory";
  else if (::access(path.c_str(), R_OK) != 0) problem = std::strerror(errno);
  if (!problem.empty()) throw FileError(ShownName(path) + ": " + problem);
  std::shared_ptr<TIESource> source = TIESource::Open(path);
  if (!source->Ok()) {
    const TIEFailureInfo& why = source->Failure();
    // A failure that records no reason shows as "cannot be read".
    throw FileError(ShownName(path) + ": " + (why.Reason == TIEFailure::None ? "cannot be read" : why.Text()));
  }
  return source;
}

std::string EarlyEndText(const TIESource& source) {
  const int kept = source.WholeCount();
  // Example: WholeCount 3 gives "<name>: <reason>; the 3 images before the cut are kept".
  return ShownName(source.FileName()) + ": " + source.EarlyEnd().Text() + "; the " + std::to_string(kept) +
         (kept == 1 ? " image" : " images") + " before the cut are kept";
}

std::vector<std::shared_ptr<TIESource>> OpenInputs(const std::vector<std::string>& paths, bool keepGoing) {
  std::vector<std::shared_ptr<TIESource>> good;
  for (const std::string& path : paths) {
    std::shared_ptr<TIESource> source;
    try {
      source = OpenInput(path);
    } catch (const FileError& e) {
      // Without keepGoing, the first bad input ends the whole call.
      if (!keepGoing) throw;
      Warn(std::string(e.what()) + " (left out)");
      continue;
    }
    // No file stays open while the others are checked: the source opens its
    // file again, without identifying it again, when its images are read.
    source->Release();
    // With keepGoing, a source that ends early but holds no whole image is left out; one with some
    // whole images is kept, with a warning counting them.
    if (source->EarlyEnd().Reason != TIEFailure::None) {
      const std::string text = ShownName(path) + ": " + source->EarlyEnd().Text();
      if (!keepGoing) throw FileError(text);
      if (source->WholeCount() == 0) {
        Warn(text + " (left out)");
        continue;
      }
      Warn(EarlyEndText(*source));
    }
    good.push_back(std::move(source));
  }
  // An empty path list gives an empty result. A non-empty one whose every input was left out
  // raises FileError.
  if (good.empty() && !paths.empty()) throw FileError("no input can be read");
  return good;
}

// Temporary input paths in the text are shown as the names the user gave.
void Warn(const std::string& text) { std::fprintf(stderr, "tavrelo-cli: warning: %s\n", WithShownNames(text).c_str()); }

void CopyFileToStdout(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) throw FileError(path + ": " + std::strerror(errno));
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw FileError(path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    // A failed read names the file and a failed write names "stdout"; the descriptor is closed on
    // every path out.
    if (!WriteAll(STDOUT_FILENO, buf.data(), size_t(n))) {
      const int err = errno;
      ::close(fd);
      throw FileError(std::string("stdout: ") + std::strerror(err));
    }
  }
  ::close(fd);
}

}  // namespace tavrelo::cli
