// SPDX-License-Identifier: GPL-3.0-or-later
// The list of every format built into the program. Adding a format is one new
// unit in this folder plus one line in format_list.cpp.
#pragma once

#include <vector>

#include "formats/format_plugin.h"

namespace tavrelo {

// Every built-in descriptor, in registry order.
const std::vector<const TIEFormatDescriptor*>& IEBuiltinFormats();
// Descriptor of a built-in format code, or null.
const TIEFormatDescriptor* IEBuiltinFormat(int code);

}  // namespace tavrelo
