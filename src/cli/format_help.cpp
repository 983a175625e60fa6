// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/format_help.h"

#include <algorithm>
#include <vector>

#include "cli/cli_support.h"
#include "formats/format_list.h"
#include "io/image_io.h"

namespace tavrelo::cli {

namespace {

// Joins the two suffix lists with ';', lowercases them and splits on ';'. Empty pieces are dropped
// by the semi > start test. The loop runs while start <= size so the last piece, which has no
// trailing ';', is still taken. Example: "JPG;JPEG" plus "JPE" gives {jpg, jpeg, jpe}.
std::vector<std::string> Suffixes(const TIEFormatDescriptor& d) {
  std::vector<std::string> out;
  std::string all = std::string(d.Suffixes) + (*d.MoreSuffixes ? ";" : "") + d.MoreSuffixes;
  all = Lowered(all);
  size_t start = 0;
  while (start <= all.size()) {
    const size_t semi = std::min(all.find(';', start), all.size());
    if (semi > start) out.push_back(all.substr(start, semi - start));
    start = semi + 1;
  }
  return out;
}

}  // namespace

std::string ReadFormatsHelp() {
  IEInitialize();
  std::string text;
  for (const TIEFormatDescriptor* d : IEBuiltinFormats()) {
    // A format is listed when it can be read as a single image or opened as a sequence.
    if (!d->Read && !d->OpenSequence) continue;
    std::string line = std::string("  ") + d->Title + " (";
    const std::vector<std::string> exts = Suffixes(*d);
    for (size_t i = 0; i < exts.size(); ++i) {
      // Each item carries its own separator, and the last one closes the parenthesis.
      const std::string item = exts[i] + (i + 1 < exts.size() ? ", " : ")");
      // Long lists of extensions go on indented continuation lines.
      if (line.size() + item.size() > 78) {
        // The line is broken before an item that would push it past 78 characters, and the next
        // line is indented six spaces.
        text += line + "\n";
        line = "      ";
      }
      line += item;
    }
    text += line + "\n";
  }
  return text;
}

std::string WrittenFormatsText() {
  IEInitialize();
  std::string text;
  for (const TIEFormatDescriptor* d : IEBuiltinFormats()) {
    if (!d->Write) continue;
    const std::vector<std::string> exts = Suffixes(*d);
    // Only the first suffix of each writable format is named; the separator goes only between
    // entries.
    if (!exts.empty()) text += (text.empty() ? "" : ", ") + exts.front();
  }
  return text;
}

bool CanWriteExtension(const std::string& ext) {
  IEInitialize();
  // One leading dot is stripped before lowercasing, so ".PNG" and "png" both look for "png".
  const std::string want = Lowered(ext.empty() || ext[0] != '.' ? ext : ext.substr(1));
  for (const TIEFormatDescriptor* d : IEBuiltinFormats()) {
    if (!d->Write) continue;
    const std::vector<std::string> exts = Suffixes(*d);
    if (std::find(exts.begin(), exts.end(), want) != exts.end()) return true;
  }
  // Writers registered at run time.
  TIEFormatEntry entry;
  // Checks formats not among the builtin descriptors, answering true only when that entry has a
  // writer.
  return IEFindFormatByExtension(want, entry) && entry.Writer;
}

}  // namespace tavrelo::cli
