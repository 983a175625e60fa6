// SPDX-License-Identifier: GPL-3.0-or-later
// The commands of tavrelo-cli and their options, in one table. The parser, the
// help of every command, the man page and the bash and zsh completions are all
// made from it, so none of them can lag behind the others.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tavrelo::cli {

// What an option's value or an operand is, for the shells' completion.
enum class ValueKind {
  None,           // a flag
  Text,           // free text or a number: nothing to offer
  File,           // an existing file (or -)
  AnimationFile,  // an animation to write (GIF, WebP, APNG, MP4, WebM)
  Folder,
  Format,  // a format convert writes (the list comes from the format table)
};

struct CliOption {
  std::vector<std::string> names{};  // {"-o", "--output"}
  std::string value{};               // the value's name in the help ("MS"); empty for a flag
  ValueKind kind = ValueKind::None;
  std::vector<std::string> choices{};  // the only values the option takes, where it has a list
  std::string brief{};                 // a few words, for the shells' completion menus
  std::string help{};                  // what it does, for --help and the man page
  // A flag that may carry a value after "=" ("--dedupe=8"); `value` names it.
  bool optionalValue = false;
  bool repeatable = false;
  std::vector<std::string> excludes{};  // options it does not go with
  // Still recognised so that the refusal can say why; not offered or documented.
  bool hidden = false;

  bool TakesValue() const { return kind != ValueKind::None; }
  // "--dither none|fs|ordered", "-o, --output OUT.gif"
  std::string Heading() const;
};

struct CliOperand {
  std::string name;  // "FILE"
  ValueKind kind = ValueKind::File;
  bool many = false;
  std::string brief;
};

struct CliExample {
  std::string command;  // a whole command line
  std::string what;
};

struct CliCommand {
  std::string name;
  std::string synopsis;  // what follows "tavrelo-cli "
  std::string brief;     // one line
  std::vector<std::string> paragraphs;
  std::vector<CliOption> options;
  std::vector<CliOperand> operands;
  std::vector<CliExample> examples;
};

// make, info, convert, frames.
const std::vector<CliCommand>& CliCommands();
// nullptr for a name that is no command.
const CliCommand* FindCliCommand(const std::string& name);
// -q/--quiet, -h/--help, --version: taken before or after any command.
const std::vector<CliOption>& CommonCliOptions();

// The names of the command's options that take a value, and of its flags.
std::vector<std::string> ValuedOptionNames(const std::string& command);
std::vector<std::string> FlagOptionNames(const std::string& command);
// The flags that may carry a value after "=".
std::vector<std::string> OptionalValueNames(const std::string& command);

// What the program says of itself.
constexpr const char* kCliBrief = "make animated GIFs from pictures and videos";
extern const char* const kExitStatusText;
extern const char* const kStdinText;

// `text` broken into lines of at most `width` columns, each starting with
// `indent` spaces; every line ends with a newline.
std::string Wrapped(const std::string& text, int indent, int width = 80);

// "tavrelo-cli make --help".
std::string CommandHelpText(const CliCommand& command);
// "tavrelo-cli --help"; `formats` is the part that lists the formats.
std::string UsageText(const std::string& formats);

}  // namespace tavrelo::cli
