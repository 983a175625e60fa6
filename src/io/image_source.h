// SPDX-License-Identifier: GPL-3.0-or-later
// The one road from a file to its frames. A file is identified once, by
// IEIdentify (content first; the extension only chooses among formats that share
// one content test, or names the format when the content matches none), and one
// TIESource then says what the file is, lists its images with what the file
// tells of them at open (size, place, own delay, when they show), says whether
// the file ends early, and reads image i (in order at the cost of one image
// each). The command-line tool's commands, the window's Add, drop and
// command-line files, the open dialog's preview and the creation run all read
// files through it, so they agree on the count, the pictures, the delays and
// the reasons.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "formats/format_plugin.h"
#include "image/params.h"
#include "image/stream.h"

namespace tavrelo {

// What a file is. Traits consumers need are asked here, never by format code.
struct TIEIdentity {
  int Format = 0;  // FileFormat code; 0 when unknown
  // The format's descriptor (built-in formats; null for formats registered at
  // run time and for unknown files).
  const TIEFormatDescriptor* Descriptor = nullptr;
  std::string Title;       // the registry's title ("CompuServe Bitmap"); "" when unknown
  bool ByContent = false;  // the content told; else the extension named the format
  // Unknown files: UnknownFormat with the name's extension (".xyz") as detail.
  TIEFailureInfo Why;

  bool Known() const { return Format != 0; }
  bool ManyImages() const { return Descriptor && Descriptor->ManyImages(); }
  bool IsVideo() const { return Descriptor && Descriptor->IsVideo; }
  bool DrawnAtSize() const { return Descriptor && Descriptor->DrawnAtSize; }
  bool ReadOnMainThread() const { return Descriptor && Descriptor->ReadOnMainThread; }
  bool Animated() const { return Descriptor && Descriptor->Animated; }
  bool ShowsAsFrames() const { return Descriptor && Descriptor->ShowsAsFrames; }
  bool CarriesOutputChoices() const { return Descriptor && Descriptor->CarriesOutputChoices; }
  int DefaultDelayMs() const { return Descriptor ? Descriptor->DefaultDelayMs : 0; }
  // The format's first extension with its dot (".gif"); "" when unknown.
  std::string Suffix() const;
};

// The one routine that decides what a file is. Content first: probes of formats
// registered at run time, the stream headers ("JFIF" ...), then every built-in
// probe in its order. When the content's format shares its test with others
// (icons and cursors, the JPEG 2000 kinds), the name's extension chooses among
// them. When the content matches none, the extension names the format (formats
// without a signature, and damaged files, whose reader then says what is wrong);
// neither: unknown, "unknown format (.xyz)". The stream's position is kept.
TIEIdentity IEIdentify(TIEStream& stream, const std::string& fileName);
// The same for a file by name. A file that cannot be opened is named by its
// extension alone (its load then fails as opening fails).
TIEIdentity IEIdentifyFile(const std::string& fileName);
// The identity of a format already decided (a record's FileFormat).
TIEIdentity IEIdentityOf(int format);

// Full size of the picture a load read into `record`: a reader that decoded a
// reduced picture (JPEG's scaled decode) keeps it apart; else the pixel size.
void IEFullSize(const TIOParamsVals& record, int& width, int& height);

// Photos upright on the road from a file to its frames: sources opened from now
// on read JPEG and TIFF pictures turned and flipped as their orientation tag
// says (on unless set off: `tavrelo-cli --no-orient`, the window's output
// options). The I/O component's own loads follow their record alone.
void IESetSourcesUpright(bool upright);
bool IESourcesUpright();

// One file's images. Open never returns null: a file that cannot be opened or
// identified gives a source with no images and the reason in Failure().
class TIESource {
 public:
  // Identifies the file (IEIdentify) and opens it. settings (when given) carries
  // the caller's reading choices (decoders, background colours) into the readers.
  static std::unique_ptr<TIESource> Open(const std::string& fileName, const TIOParamsVals* settings = nullptr);
  // With the identity decided before (a source reopened, a worker's read): no
  // second identification.
  static std::unique_ptr<TIESource> Open(const std::string& fileName, const TIEIdentity& identity,
                                         const TIOParamsVals* settings = nullptr);
  // Over a stream the source takes over; `name` is only for its extension.
  static std::unique_ptr<TIESource> Open(std::unique_ptr<TIEStream> stream, const std::string& name,
                                         const TIOParamsVals* settings = nullptr);
  ~TIESource();
  TIESource(const TIESource&) = delete;
  TIESource& operator=(const TIESource&) = delete;

  const std::string& FileName() const { return fileName_; }
  const TIEIdentity& Identity() const { return identity_; }
  int Format() const { return identity_.Format; }
  // None when the file opened and lists its images; else why not (no images then).
  const TIEFailureInfo& Failure() const { return failure_; }
  bool Ok() const { return failure_.Reason == TIEFailure::None; }
  // Pictures turned upright by their orientation tag (IESourcesUpright at open).
  bool Upright() const { return settings_.JPEG_EnableAdjustOrientation; }
  // Sets the record's orientation switches to the source's, for a load by name
  // that reads the source's file.
  void SetOrientationOf(TIOParamsVals& params) const {
    params.JPEG_EnableAdjustOrientation = params.TIFF_AutoOrient = Upright();
  }

  // Images the file lists (1 for a one-image file; 0 when it cannot be opened).
  int Count() const { return int(frames_.size()); }
  // False when Count is the container's figure that decoding may fall short of
  // (video): "about N".
  bool CountIsExact() const { return countExact_; }
  // None when the file holds everything it lists; Truncated with what is
  // missing when it ends early.
  const TIEFailureInfo& EarlyEnd() const { return earlyEnd_; }
  // Images before the cut: the ones a reader of the whole file gets (Count()
  // when the file is whole, or when only images it does not count are lost).
  int WholeCount() const { return wholeCount_; }
  // What the file lists about image i at open (size, place, delay as stored,
  // when it shows); an empty record for an index out of range.
  TIEFrameInfo Layout(int i) const;
  // How long image i shows by its own timing, in milliseconds: the delay the
  // file stores, the format's delay for images without timing of their own
  // (pages, icon images: 100 ms), the clip's frame time on a running total in
  // hundredths (so the frames last as long as the clip); -1 when the file has no
  // timing (a one-image file: the caller's delay applies).
  int OwnDelayMs(int i) const;

  // Reads image i into bitmap as a viewer shows it, transparency in the alpha
  // plane, and fills params. Failure: progress.Fail(reason) and false; the
  // source stays usable. A released source opens its file again first.
  bool Read(int i, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, TIEFrameInfo* info = nullptr);
  // Closes the file (a many-image reader's state goes); the listing stays and
  // the next Read opens the file again, without identifying it again. A source
  // over a stream keeps it.
  void Release();

 private:
  TIESource() = default;
  // Opens the reader over `stream` (failure_ on failure).
  std::unique_ptr<TIEImageSequence> OpenReader(std::unique_ptr<TIEStream> stream, TIEFailureInfo& why);
  // Opens the reader and takes the listing from it.
  void List(std::unique_ptr<TIEStream> stream);

  std::string fileName_;
  TIEIdentity identity_;
  // The caller's reading choices, with the orientation switches of the road.
  TIOParamsVals settings_;
  TIEFailureInfo failure_;
  TIEFailureInfo earlyEnd_;
  bool countExact_ = true;
  int wholeCount_ = 0;
  std::vector<TIEFrameInfo> frames_;
  std::vector<int> ownDelays_;
  // The open reader; null once released (a source over a stream keeps it).
  std::unique_ptr<TIEImageSequence> images_;
};

// Sources by file name, each opened (and so identified) once: a command's frame
// list and the creation run over it share them.
class TIESourceSet {
 public:
  // The source of fileName, opened on first use.
  std::shared_ptr<TIESource> Get(const std::string& fileName);
  // Keeps a source opened elsewhere under its file name.
  void Put(std::shared_ptr<TIESource> source);

 private:
  std::map<std::string, std::shared_ptr<TIESource>> byName_;
};

}  // namespace tavrelo
