// SPDX-License-Identifier: GPL-3.0-or-later
#include "mview/mtext.h"

#include <algorithm>
#include <vector>

namespace tavrelo {

// Gives a fixed fallback for the symbolic colours listed; any other value loses its top byte, so
// plain colours come back unchanged.
TColor DefaultSystemColor(TColor c) {
  switch (c) {
    case clAppWorkSpace: return 0xABABAB;
    case clHighlight: return 0xD77800;  // blue-ish, red in the low byte
    case clHighlightText: return clWhite;
    case clBtnFace: return 0xF0F0F0;
    default: return c & 0xFFFFFF;
  }
}

TIEMText::TIEMText(TIECaptionHost* owner, int kind, const TIEFont& font, TColor background)
    : Font(font), Background(background), owner_(owner), kind_(kind) {}

void TIEMText::AssignText(const std::string& text) {
  // The host hears of the new text before it is stored, so Text() still returns the previous
  // caption during CaptionAssigned.
  if (owner_) owner_->CaptionAssigned(kind_, Font, text);
  text_ = text;
}

namespace {
// Byte offsets where UTF-8 characters start.
std::vector<size_t> CharStarts(const std::string& s) {
  std::vector<size_t> starts;
  // Skips UTF-8 continuation bytes (10xxxxxx), so a cut at any start never splits a multibyte
  // character.
  for (size_t i = 0; i < s.size(); ++i)
    if ((uint8_t(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  return starts;
}
}  // namespace

// A one-character text that is too wide comes back unchanged. Otherwise one leading character more
// is dropped each round, e.g. "abcde" that never fits ends as "...e".
std::string ShortenCaption(const std::string& text, int maxWidth, const std::function<int(const std::string&)>& width) {
  if (width(text) <= maxWidth) return text;
  const std::vector<size_t> starts = CharStarts(text);
  std::string result = text;
  for (size_t k = 1; k < starts.size(); ++k) {
    const std::string tail = text.substr(starts[k]);
    result = "..." + tail;
    if (starts.size() - k < 2 || width(result) <= maxWidth) break;
  }
  return result;
}

}  // namespace tavrelo
