// SPDX-License-Identifier: GPL-3.0-or-later
// Captions of the thumbnail view's entries and the colour/font values they carry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "image/ie_types.h"

namespace tavrelo {

// System colours are kept symbolic so that the widget can resolve them through the
// palette of the running desktop; plain colours have the top byte clear.
constexpr TColor clSystemFlag = 0xFF000000u;
constexpr TColor clAppWorkSpace = clSystemFlag | 12;
constexpr TColor clHighlight = clSystemFlag | 13;
constexpr TColor clHighlightText = clSystemFlag | 14;
constexpr TColor clBtnFace = clSystemFlag | 15;
constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clBlue = 0xFF0000;
inline bool IsSystemColor(TColor c) { return (c & clSystemFlag) == clSystemFlag; }
// Fallback values of the system colours where no desktop palette exists (tools, tests).
TColor DefaultSystemColor(TColor c);

// Font description; the widget turns it into a real font, the model only copies it.
struct TIEFont {
  std::string Name = "Arial";
  int Size = 8;  // points
  bool Bold = false;
  bool Italic = false;
  TColor Color = clBlack;
  bool operator==(const TIEFont&) const = default;
};

// Where captions are shown: told of every new text (a thumbnail grid widens its
// gaps so the upper and bottom captions fit).
class TIECaptionHost {
 public:
  virtual void CaptionAssigned(int kind, const TIEFont& font, const std::string& text) = 0;

 protected:
  ~TIECaptionHost() = default;
};

// One caption of an entry: kind 0 upper, 1 bottom, 2 info.
class TIEMText {
 public:
  TIEMText(TIECaptionHost* owner, int kind, const TIEFont& font, TColor background);

  // Stores the text; on a thumbnail view the upper and bottom captions widen the
  // view's gaps so the text fits (they never narrow them).
  void AssignText(const std::string& text);
  const std::string& Text() const { return text_; }
  int Kind() const { return kind_; }
  TIECaptionHost* Owner() const { return owner_; }

  TIEFont Font;
  TColor Background;

 private:
  TIECaptionHost* owner_;
  int kind_;
  std::string text_;
};

// Shortens a UTF-8 caption that is wider than maxWidth: drops leading characters and
// puts "..." in front until it fits or fewer than 2 characters remain.
std::string ShortenCaption(const std::string& text, int maxWidth, const std::function<int(const std::string&)>& width);

}  // namespace tavrelo
