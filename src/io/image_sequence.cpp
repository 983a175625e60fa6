/*
 * Opens a file or stream as a sequence of images and answers questions about formats. The format
 * is taken as given or detected from content, then from the extension. The format's descriptor
 * then picks one of two readers: the format's own many-image opener, or a one-image wrapper around
 * its single-image reader. Failures come back as null, with the reason written into the caller's
 * failure record; this covers both failed lookups and exceptions from the opener. IECountImages
 * goes through the same open path, so the count it gives matches a real open.
 */
#include "io/image_sequence.h"

#include "formats/format_list.h"
#include "io/image_io.h"

namespace tavrelo {

namespace {

// A file of one image, read through its format's single-image reader.
class TIESingleImage : public TIEImageSequence {
 public:
  // start_ reads stream_ after the move, which works only because stream_ is declared before
  // start_. It records where the image begins, so every read decodes from there.
  TIESingleImage(std::unique_ptr<TIEStream> stream, const TIEFormatDescriptor& format)
      : stream_(std::move(stream)), format_(format), start_(stream_->Position()) {}
  int Count() override { return 1; }
  bool Read(int index, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
            TIEFrameInfo* info) override {
    // Only index 0 exists: index 2, for example, fails with "image 2 of 1".
    if (index != 0) {
      progress.Fail(TIEFailure::NoSuchImage, "image " + std::to_string(index) + " of 1");
      return false;
    }
    // Rewinding lets Read be called again after an earlier read has moved the stream.
    stream_->SetPosition(start_);
    TIEMask mask;
    // Dropped first so that alpha left from a previous image does not survive when this image has
    // no mask.
    bitmap.DropAlphaPlane();
    try {
      // A mask is passed only when the format's reader fills one; it is copied into the alpha
      // plane afterwards.
      format_.Read(*stream_, bitmap, params, progress, false, format_.ReaderHasMask ? &mask : nullptr);
    } catch (const std::exception& e) {
      // An exception from the reader becomes a BadData failure with its message instead of leaving
      // Read.
      progress.Fail(TIEFailure::BadData, e.what());
    }
    if (progress.Aborted()) return false;
    if (!mask.IsEmpty() && bitmap.HasPixels()) mask.CopyToAlpha(bitmap);
    params.FileFormat = format_.Code;
    // -1: a single image has no timing of its own.
    if (info) info->DelayMs = -1;
    return true;
  }

 private:
  std::unique_ptr<TIEStream> stream_;
  const TIEFormatDescriptor& format_;
  int64_t start_;
};

}  // namespace

// Declared ahead because both overloads below call it.
static std::unique_ptr<TIEImageSequence> OpenWithFormat(std::unique_ptr<TIEStream> stream,
                                                        TIOParamsVals& params, TIEFailureInfo& why,
                                                        int format, const std::string& fileName);

std::unique_ptr<TIEImageSequence> IEOpenImageSequence(const std::string& fileName,
                                                      TIOParamsVals& params, TIEFailureInfo& why,
                                                      int format) {
  std::unique_ptr<TIEStream> fs;
  try {
    fs = std::make_unique<TIEFileStream>(fileName, TFileMode::Read);
  } catch (const std::exception& e) {
    why.Reason = TIEFailure::CannotOpen;
    why.Detail = e.what();
    return nullptr;
  }
  // Format 0 means detect: content first, then the extension.
  if (format == 0) format = IEDetectFormat(*fs, fileName);
  return OpenWithFormat(std::move(fs), params, why, format, fileName);
}

std::unique_ptr<TIEImageSequence> IEOpenImageSequence(std::unique_ptr<TIEStream> stream,
                                                      TIOParamsVals& params, TIEFailureInfo& why,
                                                      int format) {
  // No file name here, so detection is by content alone, with no extension fallback.
  if (format == 0) format = FindStreamFormat(*stream);
  return OpenWithFormat(std::move(stream), params, why, format, std::string());
}

static std::unique_ptr<TIEImageSequence> OpenWithFormat(std::unique_ptr<TIEStream> stream,
                                                        TIOParamsVals& params, TIEFailureInfo& why,
                                                        int format, const std::string& fileName) {
  IEInitialize();
  // Cleared so a reason left from an earlier call is not reported again.
  why.Clear();
  if (format == 0) {
    why.Reason = TIEFailure::UnknownFormat;
    return nullptr;
  }
  const TIEFormatDescriptor* d = IEBuiltinFormat(format);
  if (!d || (!d->Read && !d->OpenSequence)) {
    why.Reason = TIEFailure::NoCodec;
    return nullptr;
  }
  // Formats without a sequence opener are wrapped as one image.
  if (!d->OpenSequence) return std::make_unique<TIESingleImage>(std::move(stream), *d);
  bool aborted = false;
  TProgressRec pr;
  // The progress record sends the opener's failures into `why` and its abort into the local flag.
  pr.Aborting = &aborted;
  pr.Failure = &why;
  std::unique_ptr<TIEImageSequence> seq;
  try {
    seq = d->OpenSequence(std::move(stream), fileName, params, pr);
  } catch (const std::exception& e) {
    pr.Fail(TIEFailure::BadData, e.what());
    seq.reset();
  }
  if (aborted || !seq) {
    // An opener that gave up or returned null without a reason is reported as BadData.
    if (why.Reason == TIEFailure::None) why.Reason = TIEFailure::BadData;
    return nullptr;
  }
  return seq;
}

int IEDetectFormat(TIEStream& stream, const std::string& fileName) {
  IEInitialize();
  // Formats that share one content test (icons and cursors) tell apart by extension.
  int format = IEFormatByExtensionAmongAlike(FindStreamFormat(stream), fileName);
  // Reached when the content matched no format.
  if (format == 0) {
    // Formats without a signature are known by their extension.
    TIEFormatEntry entry;
    if (IEFindFormatByExtension(IEExtractExtension(fileName), entry)) format = entry.Code;
  }
  return format;
}

int IEDetectFileFormat(const std::string& fileName) {
  try {
    // An open failure is caught below and gives 0.
    TIEFileStream fs(fileName, TFileMode::Read);
    return IEDetectFormat(fs, fileName);
  } catch (const std::exception&) {
    return 0;
  }
}

bool IEReadsManyImages(int format) {
  const TIEFormatDescriptor* d = IEBuiltinFormat(format);
  return d && d->OpenSequence;
}

int IEDefaultImageDelay(int format) {
  const TIEFormatDescriptor* d = IEBuiltinFormat(format);
  return d ? d->DefaultDelayMs : 0;
}

int IECountImages(const std::string& fileName, int format) {
  TIOParamsVals params;
  TIEFailureInfo why;
  // The count of a given format only when the content is of that format.
  if (format != 0) {
    // The file's content, refined by extension, must equal the requested format. For example, a
    // file whose content is detected as another format counts 0.
    const int found = IEFormatByExtensionAmongAlike(FindFileFormat(fileName, false), fileName);
    if (found != format) return 0;
  }
  auto seq = IEOpenImageSequence(fileName, params, why, format);
  // A failed open counts 0.
  return seq ? seq->Count() : 0;
}

}  // namespace tavrelo
