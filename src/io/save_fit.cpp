// SPDX-License-Identifier: GPL-3.0-or-later
#include "io/save_fit.h"

#include "formats/format_list.h"
#include "io/io_internal.h"

namespace tavrelo {

using namespace ioimpl;

int IEFormatOfSaveExtension(const std::string& ext) { return FormatOfExtension(Lower(ext), true); }

std::vector<std::string> IEFitForSave(TIEBitmap& bitmap, TIOParamsVals& params, int format, const std::string& ext) {
  std::vector<std::string> losses;
  // A bitmap without pixels is left as it is and reports no losses.
  if (!bitmap.HasPixels()) return losses;
  const TIEFormatDescriptor* d = Builtin(format);
  const std::string e = Lower(ext);
  // Runs before the traits are taken, so a bitmap or record the extension changes is what the
  // fitting step sees.
  if (d && d->ExtensionKind) d->ExtensionKind(e, bitmap, params);
  const TIEPictureTraits picture = IEPictureTraitsOf(bitmap);
  if (d && d->Fit) {
    // A format's own fitting step reports its losses itself; without one, only dropped
    // transparency is noted, and not when the writer takes a mask.
    d->Fit(bitmap, picture, e, params, losses);
  } else if (picture.HasAlpha() && !(d && d->WriterTakesMask)) {
    // Writers without a fitting step of their own get true colour or bilevel
    // pictures and no transparency.
    losses.push_back("transparency dropped");
  }
  return losses;
}

bool IEWritesManyImages(int format) {
  const TIEFormatDescriptor* d = Builtin(format);
  return d && d->OpenSequenceWriter;
}

std::unique_ptr<TIEImageSequenceWriter> IEOpenSequenceWriter(TIEStream& stream, int format,
                                                             const TIOParamsVals& params) {
  const TIEFormatDescriptor* d = Builtin(format);
  // Formats unknown here, or holding one image, give no writer.
  if (!d || !d->OpenSequenceWriter) return nullptr;
  return d->OpenSequenceWriter(stream, params);
}

}  // namespace tavrelo
