// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/format_list.h"

// Each format unit defines its descriptor function. One line per format below:
// the order is the registry's (and so the open dialog's) order.
#define TAVRELO_BUILTIN_FORMATS(X) \
  X(TIFFFormat)                    \
  X(GIFFormat)                     \
  X(JPEGFormat)                    \
  X(PCXFormat)                     \
  X(BMPFormat)                     \
  X(ICOFormat)                     \
  X(CURFormat)                     \
  X(PNGFormat)                     \
  X(WMFFormat)                     \
  X(EMFFormat)                     \
  X(TGAFormat)                     \
  X(PXMFormat)                     \
  X(WBMPFormat)                    \
  X(JP2Format)                     \
  X(J2KFormat)                     \
  X(AVIFormat)                     \
  X(VideoFormat)

namespace tavrelo {

#define TAVRELO_DECLARE_FORMAT(fn) const TIEFormatDescriptor& fn();
TAVRELO_BUILTIN_FORMATS(TAVRELO_DECLARE_FORMAT)
#undef TAVRELO_DECLARE_FORMAT

const std::vector<const TIEFormatDescriptor*>& IEBuiltinFormats() {
#define TAVRELO_LIST_FORMAT(fn) &fn(),
  static const std::vector<const TIEFormatDescriptor*> kAll = {
      TAVRELO_BUILTIN_FORMATS(TAVRELO_LIST_FORMAT)};
#undef TAVRELO_LIST_FORMAT
  return kAll;
}

const TIEFormatDescriptor* IEBuiltinFormat(int code) {
  for (const TIEFormatDescriptor* d : IEBuiltinFormats())
    if (d->Code == code) return d;
  return nullptr;
}

}  // namespace tavrelo
