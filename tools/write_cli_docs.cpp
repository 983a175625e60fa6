// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the man page of tavrelo-cli and its bash and zsh completions from the
// option table (cli_options.h) and the format table, at build time.
// Usage: write_cli_docs OUTDIR
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/format_help.h"
#include "formats/format_list.h"
#include "tavrelo_version.h"

using namespace tavrelo::cli;

namespace {

// Splits WrittenFormatsText() at commas and drops leading spaces from each piece, so "gif, png"
// gives {"gif", "png"}; pieces that are empty or all spaces are skipped, and trailing spaces stay.
std::vector<std::string> WrittenFormats() {
  std::vector<std::string> out;
  std::istringstream in(WrittenFormatsText());
  std::string w;
  while (std::getline(in, w, ',')) {
    const size_t b = w.find_first_not_of(' ');
    if (b != std::string::npos) out.push_back(w.substr(b));
  }
  return out;
}

// The separator goes only between items, so an empty vector gives an empty string and a single
// item comes back unchanged.
std::string Joined(const std::vector<std::string>& items, const std::string& sep) {
  std::string s;
  for (const std::string& i : items) s += (s.empty() ? "" : sep) + i;
  return s;
}

// The values completion offers after an option; empty when there is no list.
std::vector<std::string> ValueList(const CliOption& o) {
  // Format options take their list from the written-format text, not from o.choices, so both
  // completions follow the format table.
  if (o.kind == ValueKind::Format) return WrittenFormats();
  return o.choices;
}

// --- man page ----------------------------------------------------------------

// Text for roff: backslashes escaped, every dash a minus sign (options, names
// like tavrelo-cli and negative numbers copy and paste as typed), and no line
// starts with a control character.
std::string Roff(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // In roff, \e prints a literal backslash and \- a real minus sign rather than a hyphen.
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  // A leading . or ' would make roff read the line as a request; the zero-width \& in front makes
  // it plain text.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

// Builds a .TP tag: every name in bold, joined by ", ", then one of three forms: an optional value
// as [=VALUE], a required value in italics after a space, or the choices in bold joined by "|".
// For example, names {"-o", "--output"} with value "FILE" give \fB\-o\fR, \fB\-\-output\fR
// \fIFILE\fR.
std::string RoffHeading(const CliOption& o) {
  std::string s;
  for (const std::string& n : o.names) s += (s.empty() ? "" : ", ") + ("\\fB" + Roff(n) + "\\fR");
  if (o.optionalValue) {
    s += "[=\\fI" + Roff(o.value) + "\\fR]";
  } else if (!o.value.empty()) {
    s += " \\fI" + Roff(o.value) + "\\fR";
  } else if (!o.choices.empty()) {
    std::string list;
    for (const std::string& v : o.choices) list += (list.empty() ? "" : "|") + ("\\fB" + Roff(v) + "\\fR");
    s += " " + list;
  }
  return s;
}

// Hidden options are left out. Each of the others becomes a tagged paragraph: its heading on the
// tag line, then its help text.
std::string RoffOptions(const std::vector<CliOption>& options) {
  std::string s;
  for (const CliOption& o : options) {
    if (o.hidden) continue;
    s += ".TP\n" + RoffHeading(o) + "\n" + Roff(o.help) + "\n";
  }
  return s;
}

// Puts together the whole page in the usual man section order. Every piece of table text passes
// through Roff so that dashes and leading dots stay literal.
std::string ManPage() {
  std::string s;
  s += ".\\\" Written at build time from the option table of tavrelo-cli.\n";
  s += ".TH TAVRELO\\-CLI 1 " + Roff(kTavreloReleaseDate) + " \"tavrelo " + kTavreloVersion + "\" \"User Commands\"\n";
  s += ".SH NAME\ntavrelo\\-cli \\- " + Roff(kCliBrief) + "\n";
  s += ".SH SYNOPSIS\n";
  for (const CliCommand& c : CliCommands()) {
    // Assumes that the synopsis starts with the command name; substr throws if the synopsis is
    // shorter than the name. With name "convert" and synopsis "convert IN OUT", rest is " IN OUT",
    // and the next line drops the space.
    const std::string rest = c.synopsis.substr(c.name.size());
    s += ".B tavrelo\\-cli " + c.name + "\n" + Roff(rest.empty() ? rest : rest.substr(1)) + "\n.br\n";
  }
  s += ".B tavrelo\\-cli\n[\\fICOMMAND\\fR] \\fB\\-\\-help\\fR | \\fB\\-\\-version\\fR\n";
  s += ".SH DESCRIPTION\n";
  s += "\\fBtavrelo\\-cli\\fR drives the engine of the \\fBtavrelo\\fR window from scripts: it "
       "expands "
       "files into frames and writes animated GIFs with the same code the window uses, tells what "
       "files "
       "hold, converts pictures between formats and writes the frames of a file as PNG pictures.\n";
  s += ".PP\n" + Roff(kStdinText) + "\n";
  s += ".PP\nOutputs are written to a temporary file and renamed over the target (through symbolic "
       "links, "
       "keeping the old file's mode), so a failed or interrupted command leaves an existing file "
       "as it "
       "was.\n";
  s += ".SH COMMANDS\n";
  for (const CliCommand& c : CliCommands()) {
    s += ".SS " + c.name + "\n";
    s += ".B tavrelo\\-cli " + Roff(c.synopsis) + "\n";
    for (const std::string& p : c.paragraphs) s += ".PP\n" + Roff(p) + "\n";
    s += RoffOptions(c.options);
  }
  s += ".SH OPTIONS\nTaken before or after any command:\n" + RoffOptions(CommonCliOptions());
  s += ".SH FORMATS\nFormats read:\n.PD 0\n";
  std::istringstream read(ReadFormatsHelp());
  std::string line, entry;
  // Writes the collected entry as one bullet item and clears it; an empty entry writes nothing, so
  // the first new entry adds no bullet.
  auto flush = [&] {
    if (!entry.empty()) s += ".IP \\(bu 2\n" + Roff(entry) + "\n";
    entry.clear();
  };
  while (std::getline(read, line)) {
    // Blank lines are skipped and do not end the current entry. A line indented by at most two
    // spaces starts a new entry.
    const size_t b = line.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    // Continuation lines of a long list of extensions are indented further.
    if (b > 2) entry += " " + line.substr(b);
    else {
      flush();
      entry = line.substr(b);
    }
  }
  // The last entry has no later line to flush it, so it is written here.
  flush();
  // .PD restores the paragraph spacing that .PD 0 turned off for the compact bullet list.
  s += ".PD\n.PP\nFormats \\fBconvert\\fR writes: " + Roff(WrittenFormatsText()) + ".\n";
  s += ".SH EXIT STATUS\n" + Roff(kExitStatusText) + "\n";
  s += ".SH EXAMPLES\n";
  for (const CliCommand& c : CliCommands())
    for (const CliExample& e : c.examples) s += ".PP\n" + Roff(e.what) + "\n.IP\n.EX\n" + Roff(e.command) + "\n.EE\n";
  s += ".SH SEE ALSO\n.BR tavrelo (1)\n";
  s += ".PP\nThe project's home page: " + Roff(kTavreloHomepage) + "\n";
  return s;
}

// --- zsh -----------------------------------------------------------------------

std::string ZshQuoted(const std::string& s) {
  // Wraps the text in single quotes. An embedded quote becomes '\'' (close, escaped quote,
  // reopen), so it's turns into 'it'\''s'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Inside an option description's brackets and messages: a ] or : would end the part early.
std::string ZshPart(const std::string& s) {
  // The backslash is escaped too, so that the escapes added for ] and : are not themselves undone.
  std::string out;
  for (char c : s) {
    if (c == ']' || c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The extensions make writes, for a zsh pattern: "gif|webp|png|apng|mp4|webm".
std::string AnimationExtensions() {
  // Each extension loses its first character, which is taken to be the dot, so ".gif" adds "gif".
  std::string out;
  for (const tavrelo::TIEAnimationOutput& o : tavrelo::IEAnimationOutputs())
    for (const std::string& e : o.Extensions) out += (out.empty() ? "" : "|") + e.substr(1);
  return out;
}

// Listed values take priority over the kind. (#i) makes the glob ignore case and (-.) keeps plain
// files, following symbolic links. A single space is the _arguments action that shows the message
// but offers nothing.
std::string ZshAction(ValueKind kind, const std::vector<std::string>& values) {
  if (!values.empty()) return "(" + Joined(values, " ") + ")";
  switch (kind) {
    case ValueKind::File: return "_files";
    case ValueKind::AnimationFile: return "_files -g \"*.(#i)(" + AnimationExtensions() + ")(-.)\"";
    case ValueKind::Folder: return "_files -/";
    default: return " ";
  }
}

// Builds an _arguments spec. The exclusion list holds the option's other names plus its excludes;
// help and version instead exclude every option ("-") and every other argument ("*").
std::string ZshSpec(const CliOption& o) {
  std::vector<std::string> excl;
  if (o.names.size() > 1) excl = o.names;
  excl.insert(excl.end(), o.excludes.begin(), o.excludes.end());
  if (o.names == std::vector<std::string>{"-h", "--help"} || o.names == std::vector<std::string>{"--version"})
    excl = {"-", "*"};
  std::string tail = "[" + ZshPart(o.brief) + "]";
  if (o.TakesValue()) {
    // The message is the value name, or the last name with its first two characters dropped,
    // lowercased: "--delay" gives "delay".
    std::string msg = o.value.empty() ? o.names.back().substr(2) : o.value;
    for (char& c : msg) c = char(std::tolower(static_cast<unsigned char>(c)));
    tail += ":" + ZshPart(msg) + ":" + ZshAction(o.kind, ValueList(o));
  }
  // A leading * lets a repeatable option be offered again after it has been used.
  std::string head = (o.repeatable ? "*" : "");
  if (!excl.empty()) head = "(" + Joined(excl, " ") + ")" + head;
  if (o.names.size() == 1) return ZshQuoted(head + o.names[0] + tail);
  // '(-o --output)'{-o,--output}'[...]': one description for every name.
  return ZshQuoted(head) + "{" + Joined(o.names, ",") + "}" + ZshQuoted(tail);
}

// The script completes the common options and the command word first. In the argument state it
// narrows curcontext and picks each command's own specs by $words[1].
std::string ZshCompletion() {
  std::string s = "#compdef tavrelo-cli\n";
  s += "# zsh completion for tavrelo-cli, written at build time from its option table.\n\n";
  s += "_tavrelo-cli() {\n";
  s += "  local curcontext=$curcontext state line ret=1\n";
  s += "  local -a common\n  common=(\n";
  for (const CliOption& o : CommonCliOptions()) s += "    " + ZshSpec(o) + "\n";
  s += "  )\n";
  s += "  _arguments -C $common \\\n    '1:command:->command' \\\n    '*::argument:->argument' && "
       "ret=0\n\n";
  s += "  case $state in\n    command)\n      local -a commands\n      commands=(\n";
  for (const CliCommand& c : CliCommands()) s += "        " + ZshQuoted(c.name + ":" + c.brief) + "\n";
  s += "      )\n      _describe -t commands 'tavrelo-cli command' commands && ret=0\n      ;;\n";
  s += "    argument)\n      curcontext=${curcontext%:*:*}:tavrelo-cli-$words[1]:\n      case "
       "$words[1] in\n";
  for (const CliCommand& c : CliCommands()) {
    s += "        " + c.name + ")\n          _arguments $common";
    for (const CliOption& o : c.options)
      if (!o.hidden) s += " \\\n            " + ZshSpec(o);
    // Single operands are numbered 1, 2, … in order; a "many" operand takes "*" and does not use
    // up a number.
    int n = 1;
    for (const CliOperand& op : c.operands) {
      const std::string pos = op.many ? "*" : std::to_string(n++);
      s += " \\\n            " + ZshQuoted(pos + ":" + ZshPart(op.brief) + ":" + ZshAction(op.kind, {}));
    }
    s += " && ret=0\n          ;;\n";
  }
  s += "      esac\n      ;;\n  esac\n  return ret\n}\n\n_tavrelo-cli \"$@\"\n";
  return s;
}

// --- bash ----------------------------------------------------------------------

std::string BashCompletion() {
  // The emitted function works in three stages. It finds the command among the words before the
  // cursor, answers option values from $prev, and otherwise offers options or falls back to file
  // names.
  std::vector<std::string> names, common;
  for (const CliCommand& c : CliCommands()) names.push_back(c.name);
  for (const CliOption& o : CommonCliOptions()) common.insert(common.end(), o.names.begin(), o.names.end());

  std::string s = "# bash completion for tavrelo-cli, written at build time from its option table.\n\n";
  s += "_tavrelo_cli() {\n";
  s += "  local cur=${COMP_WORDS[COMP_CWORD]}\n";
  s += "  local prev=${COMP_WORDS[COMP_CWORD - 1]}\n";
  s += "  local common=\"" + Joined(common, " ") + "\"\n";
  s += "  local cmd=\"\" operands=\"\" i\n";
  // The first command name seen sets cmd. A "--" after it sets operands, so that options are no
  // longer offered.
  s += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  s += "    case ${COMP_WORDS[i]} in\n";
  s += "      " + Joined(names, " | ") + ")\n        [[ -z $cmd ]] && cmd=${COMP_WORDS[i]}\n        ;;\n";
  s += "      --)\n        [[ -n $cmd ]] && operands=1\n        ;;\n";
  s += "    esac\n  done\n";
  s += "  COMPREPLY=()\n";
  // The values of the options every command takes are free: nothing to offer.
  std::vector<std::string> commonValued;
  for (const CliOption& o : CommonCliOptions())
    if (o.TakesValue()) commonValued.insert(commonValued.end(), o.names.begin(), o.names.end());
  // After any common option that takes a value, the function returns with an empty COMPREPLY.
  if (!commonValued.empty())
    s += "  case $prev in\n    " + Joined(commonValued, " | ") + ")\n      return\n      ;;\n  esac\n";
  // Before a command, a word starting with - gets the common options; any other word gets the
  // command names.
  s += "  if [[ -z $cmd ]]; then\n";
  s += "    if [[ $cur == -* ]]; then\n      COMPREPLY=($(compgen -W \"$common\" -- \"$cur\"))\n";
  s += "    else\n      COMPREPLY=($(compgen -W \"" + Joined(names, " ") + "\" -- \"$cur\"))\n    fi\n";
  s += "    return\n  fi\n\n";
  s += "  local opts=\"\" folder=\"\"\n";
  s += "  if [[ -z $operands ]]; then\n    case $cmd in\n";
  for (const CliCommand& c : CliCommands()) {
    std::vector<std::string> opts, silent;
    std::string cases;
    // For each valued option: listed values are offered through compgen, Text values end
    // completion silently, and Folder sets folder=1 for directory completion. Other kinds fall
    // through to plain file completion.
    for (const CliOption& o : c.options) {
      if (o.hidden) continue;
      opts.insert(opts.end(), o.names.begin(), o.names.end());
      if (!o.TakesValue()) continue;
      const std::vector<std::string> values = ValueList(o);
      const std::string pattern = Joined(o.names, " | ");
      if (!values.empty())
        cases += "            " + pattern + ")\n              COMPREPLY=($(compgen -W \"" + Joined(values, " ") +
                 "\" -- \"$cur\"))\n              return\n              ;;\n";
      else if (o.kind == ValueKind::Text) silent.insert(silent.end(), o.names.begin(), o.names.end());
      else if (o.kind == ValueKind::Folder)
        cases += "            " + pattern + ")\n              folder=1\n              ;;\n";
      // Files: the same as operands, below.
    }
    if (!silent.empty())
      cases += "            " + Joined(silent, " | ") + ")\n              return\n              ;;\n";
    s += "      " + c.name + ")\n";
    if (!cases.empty()) s += "          case $prev in\n" + cases + "          esac\n";
    s += "          opts=\"" + Joined(opts, " ") + "\"\n          ;;\n";
  }
  s += "    esac\n";
  s += "    if [[ $cur == -* ]]; then\n      COMPREPLY=($(compgen -W \"$opts $common\" -- "
       "\"$cur\"))\n";
  s += "      return\n    fi\n  fi\n";
  // compopt -o filenames lets bash quote names with spaces; its error is silenced where compopt is
  // missing. The newline IFS splits compgen output one name per line.
  s += "  compopt -o filenames 2>/dev/null\n  local IFS=$'\\n'\n";
  s += "  if [[ -n $folder ]]; then\n    COMPREPLY=($(compgen -d -- \"$cur\"))\n";
  s += "  else\n    COMPREPLY=($(compgen -f -- \"$cur\"))\n  fi\n}\n\n";
  s += "complete -F _tavrelo_cli tavrelo-cli\n";
  return s;
}

// The stream's state after close() covers failures in opening, writing and closing. The message is
// printed before the result is returned.
bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  f.close();
  if (!f) std::fprintf(stderr, "write_cli_docs: cannot write %s\n", path.c_str());
  return bool(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_cli_docs OUTDIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  // && stops at the first failed write, so the later files are not attempted. A write failure
  // exits with 1; wrong usage exits with 2.
  const bool ok = WriteFile(dir + "/tavrelo-cli.1", ManPage()) && WriteFile(dir + "/_tavrelo-cli", ZshCompletion()) &&
                  WriteFile(dir + "/tavrelo-cli.bash", BashCompletion());
  return ok ? 0 : 1;
}
