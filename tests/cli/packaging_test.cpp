// SPDX-License-Identifier: GPL-3.0-or-later
// What `cmake --install` puts in place for users and packagers: the man pages,
// the bash and zsh completions, the licence and change log, and one version
// everywhere. The completions and man page are written from the option table;
// these tests run them in real shells and real groff against that table and
// against what the program itself accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_helpers.h"
#include "cli/cli_options.h"
#include "support/test_support.h"
#include "tavrelo_version.h"

namespace tavrelo::testing {
namespace {

namespace fs = std::filesystem;
using cli::CliCommand;
using cli::CliCommands;
using cli::CliOption;
using cli::CommonCliOptions;

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::set<std::string> Words(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  std::string w;
  while (in >> w) out.insert(w);
  return out;
}

// One installation per test program: installing takes a few seconds.
const std::string& Prefix() {
  static const std::string prefix = [] {
    const std::string p = TempDir() + "/prefix";
    const int rc =
        RunCommand("cmake --install " + Quote(TAVRELO_BINARY_DIR) + " --prefix " + Quote(p) + " >/dev/null 2>&1");
    EXPECT_EQ(rc, 0) << "cmake --install";
    return p;
  }();
  return prefix;
}

// The formats convert writes, as the program's own help lists them.
std::vector<std::string> WrittenFormats() {
  Result help = Cli("--help");
  const std::string mark = "formats convert writes: ";
  std::string line = help.out.substr(help.out.find(mark) + mark.size());
  line = line.substr(0, line.find('\n'));
  std::replace(line.begin(), line.end(), ',', ' ');
  const std::set<std::string> w = Words(line);
  return {w.begin(), w.end()};
}

// Every option a command takes, the common ones included, and the value list
// of each option that has one.
struct Expected {
  std::set<std::string> options;
  std::map<std::string, std::set<std::string>> values;
};
Expected ExpectedOf(const CliCommand& c) {
  Expected e;
  for (const CliOption& o : c.options) {
    if (o.hidden) continue;
    std::vector<std::string> values = o.kind == cli::ValueKind::Format ? WrittenFormats() : o.choices;
    for (const std::string& n : o.names) {
      e.options.insert(n);
      if (!values.empty()) e.values[n] = {values.begin(), values.end()};
    }
  }
  for (const CliOption& o : CommonCliOptions()) e.options.insert(o.names.begin(), o.names.end());
  return e;
}

std::set<std::string> CommandNames() {
  std::set<std::string> s;
  for (const CliCommand& c : CliCommands()) s.insert(c.name);
  return s;
}

// The parser takes every option of the table (a value where it needs one),
// and each command's --help and the man page's section of the command tell of it.
TEST(CliOptionTable, ParserHelpAndManPageFollowIt) {
  const std::string man = Prefix() + "/share/man/man1/tavrelo-cli.1.gz";
  ASSERT_TRUE(fs::exists(man));
  std::string roff;
  ASSERT_EQ(RunCommand("gzip -dc " + Quote(man), &roff), 0);
  for (const CliCommand& c : CliCommands()) {
    SCOPED_TRACE(c.name);
    const Result help = Cli(c.name + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(Contains(help.out, "usage: tavrelo-cli " + c.synopsis)) << help.out;
    const size_t from = roff.find(".SS " + c.name + "\n");
    ASSERT_NE(from, std::string::npos);
    const std::string section = roff.substr(from, roff.find(".S", from + 4) - from);
    for (const CliOption& o : c.options) {
      const std::string& name = o.names.back();
      SCOPED_TRACE(name);
      std::string args = c.name + " " + name;
      if (o.TakesValue()) args += " " + (o.choices.empty() ? std::string("1") : o.choices.front());
      const Result r = Cli(args);
      EXPECT_FALSE(Contains(r.err, "unknown option")) << r.err;
      if (o.hidden) continue;
      EXPECT_TRUE(Contains(help.out, "  " + o.Heading() + "\n")) << help.out;
      std::string roffName;
      for (char ch : name) roffName += ch == '-' ? "\\-" : std::string(1, ch);
      EXPECT_TRUE(Contains(section, "\\fB" + roffName + "\\fR")) << section;
    }
  }
  EXPECT_TRUE(Contains(Cli("make --help").out, "hundredths of a second"));
  EXPECT_TRUE(Contains(Cli("convert --help").out, "formats convert writes: "));
}

// Both man pages format without a single groff warning (what lintian checks),
// and both programs, their man pages, the package's change log and the
// AppStream release name one version.
TEST(CliInstall, ManPagesFormatCleanlyAndOneVersionHoldsEverywhere) {
  const std::string version = kTavreloVersion;
  std::vector<std::string> pages = {"tavrelo-cli"};
  if (fs::exists(std::string(TAVRELO_BINARY_DIR) + "/tavrelo")) pages.push_back("tavrelo");
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    const std::string path = Prefix() + "/share/man/man1/" + page + ".1.gz";
    ASSERT_TRUE(fs::exists(path));
    std::string warnings;
    EXPECT_EQ(RunCommand("gzip -dc " + Quote(path) + " | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1", &warnings), 0);
    EXPECT_EQ(warnings, "");
    std::string head;
    RunCommand("gzip -dc " + Quote(path) + " | grep '^\\.TH'", &head);
    EXPECT_TRUE(Contains(head, "\"tavrelo " + version + "\"")) << head;

    // The program installed answers --help and --version without a display.
    std::string out;
    EXPECT_EQ(RunCommand("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + Quote(Prefix() + "/bin/" + page) +
                             " --version",
                         &out),
              0);
    EXPECT_EQ(out, page + " " + version + "\n");
    EXPECT_EQ(RunCommand("env -u DISPLAY " + Quote(Prefix() + "/bin/" + page) + " --help", &out), 0);
    EXPECT_TRUE(Contains(out, "usage: " + page)) << out;
    if (page == "tavrelo") {
      // Without a display the window says so in one line rather than aborting.
      EXPECT_EQ(RunCommand("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + Quote(Prefix() + "/bin/" + page) +
                               " 2>&1",
                           &out),
                1);
      EXPECT_TRUE(Contains(out, "no display found")) << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
  }
  const std::string doc = Prefix() + "/share/doc/tavrelo/";
  EXPECT_TRUE(Contains(ReadText(doc + "copyright"), "License: GPL-3+"));
  std::string changelog;
  ASSERT_EQ(RunCommand("gzip -dc " + Quote(doc + "changelog.gz"), &changelog), 0);
  EXPECT_EQ(changelog.rfind("tavrelo (" + version + ") ", 0), 0u) << changelog;
  const std::string metainfo = Prefix() + "/share/metainfo/io.github.tavrelo.Tavrelo.metainfo.xml";
  if (fs::exists(metainfo)) {
    EXPECT_TRUE(Contains(ReadText(metainfo), "<release version=\"" + version + "\""));
    EXPECT_TRUE(Contains(ReadText(metainfo), "<project_license>GPL-3.0-or-later</project_license>"));
  }
}

// bash, as bash-completion calls the function: every option of every command
// after "-", exactly the value list after an option that has one, nothing
// (no file names) after an option whose value is free.
TEST(CliCompletion, BashOffersEveryOptionAndEveryValue) {
  const std::string script = Prefix() + "/share/bash-completion/completions/tavrelo-cli";
  ASSERT_TRUE(fs::exists(script));
  auto offers = [&](const std::string& line) {
    std::string out;
    const std::string cmd = "cd " + Quote(TempDir()) + " && touch some-file && source " + Quote(script) +
                            " && COMP_LINE=" + Quote(line) + " && read -ra COMP_WORDS <<< \"$COMP_LINE\"" +
                            " && { [[ $COMP_LINE != *' ' ]] || COMP_WORDS+=(''); }" +
                            " && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _tavrelo_cli && printf "
                            "'%s\\n' \"${COMPREPLY[@]}\"";
    EXPECT_EQ(RunCommand("bash -c " + Quote(cmd), &out), 0) << line;
    return Words(out);
  };
  EXPECT_EQ(offers("tavrelo-cli "), CommandNames());
  for (const CliCommand& c : CliCommands()) {
    SCOPED_TRACE(c.name);
    const Expected e = ExpectedOf(c);
    const std::set<std::string> got = offers("tavrelo-cli " + c.name + " -");
    for (const std::string& o : e.options) EXPECT_TRUE(got.count(o)) << o;
    std::vector<CliOption> all = c.options;
    all.insert(all.end(), CommonCliOptions().begin(), CommonCliOptions().end());
    for (const CliOption& o : all) {
      // Options that take a file complete file names, as operands do.
      if (o.hidden || !o.TakesValue() || (o.kind != cli::ValueKind::Text && o.kind != cli::ValueKind::Format)) continue;
      for (const std::string& n : o.names) {
        const auto list = e.values.find(n);
        EXPECT_EQ(offers("tavrelo-cli " + c.name + " " + n + " "),
                  list == e.values.end() ? std::set<std::string>{} : list->second)
            << n;
      }
    }
  }
  EXPECT_EQ(offers("tavrelo-cli -q make -o out.gif some-f"), std::set<std::string>{"some-file"});
}

// zsh, through its completion system in an interactive shell on a pseudo
// terminal (tests/cli/zsh_complete.zsh), from where `cmake --install` put the
// function (site-functions, which zsh searches under /usr/local as well).
TEST(CliCompletion, ZshOffersEveryOptionAndEveryValue) {
  if (!HaveProgram("zsh")) GTEST_SKIP() << "zsh is not installed (scripts/setup.sh installs it)";
  const std::string dir = Prefix() + "/share/zsh/site-functions";
  ASSERT_TRUE(fs::exists(dir + "/_tavrelo-cli"));
  std::vector<std::string> lines = {"tavrelo-cli "};
  for (const CliCommand& c : CliCommands()) {
    lines.push_back("tavrelo-cli " + c.name + " -");
    for (const auto& [name, values] : ExpectedOf(c).values) lines.push_back("tavrelo-cli " + c.name + " " + name + " ");
  }
  std::string cmd =
      "timeout 120 zsh -f " + Quote(std::string(TAVRELO_SOURCE_DIR) + "/tests/cli/zsh_complete.zsh") + " " + Quote(dir);
  for (const std::string& l : lines) cmd += " " + Quote(l);
  std::string out;
  ASSERT_EQ(RunCommand(cmd, &out), 0) << out;
  std::map<std::string, std::set<std::string>> offers;
  std::string current;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("= ", 0) == 0) offers[current = l.substr(2)];
    else offers[current].insert(l);
  }
  EXPECT_EQ(offers["tavrelo-cli "], CommandNames());
  for (const CliCommand& c : CliCommands()) {
    SCOPED_TRACE(c.name);
    const Expected e = ExpectedOf(c);
    const std::set<std::string>& got = offers["tavrelo-cli " + c.name + " -"];
    for (const std::string& o : e.options) EXPECT_TRUE(got.count(o)) << o;
    for (const auto& [name, values] : e.values)
      EXPECT_EQ(offers["tavrelo-cli " + c.name + " " + name + " "], values) << name;
  }
}

}  // namespace
}  // namespace tavrelo::testing
