// SPDX-License-Identifier: GPL-3.0-or-later
// The list of every format built into the program. Adding a format is one new
// unit in this folder plus one line in format_list.cpp.
#pragma once

#include <string>
#include <vector>

#include "formats/format_plugin.h"

namespace tavrelo {

// Every built-in descriptor, in registry order.
const std::vector<const TIEFormatDescriptor*>& IEBuiltinFormats();
// Descriptor of a built-in format code, or null.
const TIEFormatDescriptor* IEBuiltinFormat(int code);

// One kind of animation the creation run writes: GIF first, then the others in
// registry order.
struct TIEAnimationOutput {
  std::string Title;                    // "WebP"
  std::vector<std::string> Extensions;  // lower case with the dot, the one a new name gets first
  const TIEFormatDescriptor* Format = nullptr;
  bool IsGIF() const { return Format == nullptr || Format->OpenAnimationWriter == nullptr; }
  bool Holds(unsigned trait) const { return Format && (Format->AnimationTraits & trait) != 0; }
};
const std::vector<TIEAnimationOutput>& IEAnimationOutputs();
// The kind an output name's extension asks for (any case, with or without the
// dot); null when no animation is written under it.
const TIEAnimationOutput* IEAnimationOutputOf(const std::string& extension);

}  // namespace tavrelo
