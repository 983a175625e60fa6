// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/jpeg.h"
#include "formats/tiff_internal.h"
#include "formats/format_plugin.h"

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "formats/iptc.h"
#include "formats/write_fit.h"
#include "image/limits.h"

namespace tavrelo {

namespace {

constexpr size_t kBufSize = 65536;
// A real JPEG needs at least a few bits per 8 x 8 block; a header that claims
// far more pixels than its data could carry is refused before the library
// allocates anything for it.
constexpr int64_t kMaxPixelsPerByte = 1024;

struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
  const TProgressRec* progress = nullptr;
  int warnings = 0;
  int lastWarning = 0;
  char message[JMSG_LENGTH_MAX] = "Corrupted";
  // What a library error means: a failed write, or for a read whether the data
  // ran out first and whether the header had been read.
  bool writing = false;
  bool ranOut = false;
  bool headerRead = false;
};

// Why the library gave up, from its message code and how far the read came.
TIEFailure ReasonOf(const ErrorManager& err) {
  if (err.writing) return TIEFailure::WriteFailed;
  switch (err.pub.msg_code) {
    case JERR_ARITH_NOTIMPL:
    case JERR_BAD_PRECISION:
    case JERR_CONVERSION_NOTIMPL:
    case JERR_NOT_COMPILED:
    case JERR_NOTIMPL:
    case JERR_SOF_UNSUPPORTED: return TIEFailure::Unsupported;
    default: break;
  }
  if (err.ranOut) return TIEFailure::Truncated;
  return err.headerRead ? TIEFailure::BadData : TIEFailure::BadHeader;
}

[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  err->message[0] = 0;
  (*cinfo->err->format_message)(cinfo, err->message);
  if (!err->message[0]) std::strcpy(err->message, "Corrupted");
  err->progress->Fail(ReasonOf(*err), err->message);
  longjmp(err->jump, 1);
}

void EmitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  ++err->warnings;
  err->lastWarning = cinfo->err->msg_code;
}

void OutputMessage(j_common_ptr) {}

jpeg_error_mgr* SetUpErrors(ErrorManager& err, const TProgressRec& progress) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = ErrorExit;
  err.pub.emit_message = EmitMessage;
  err.pub.output_message = OutputMessage;
  err.progress = &progress;
  return &err.pub;
}

// A progressive file is decoded scan by scan, each a pass over the whole
// coefficient buffer: a small file of many scans makes work out of all
// proportion. Scans past the work budget (pixels times scans) stop the read,
// as djpeg's scan limit does; every file may have at least kMinScanLimit.
constexpr int kMinScanLimit = 100;

struct ScanLimit {
  jpeg_progress_mgr pub{};
  int64_t limit = 0;
};

void WatchScans(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  const auto* watch = reinterpret_cast<const ScanLimit*>(cinfo->progress);
  if (d->input_scan_number <= watch->limit) return;
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  IEFailTooComplex(*err->progress, "more than " + std::to_string(watch->limit) + " scans");
  longjmp(err->jump, 1);
}

// --- stream source ---

struct Source {
  jpeg_source_mgr pub;
  TIEStream* stream = nullptr;
  const TProgressRec* progress = nullptr;
  j_decompress_ptr cinfo = nullptr;
  bool first = true;
  bool endedEarly = false;  // the data ran out before the last row was decoded
  std::vector<JOCTET> buffer;
};

const JOCTET kFakeEOI[2] = {0xFF, JPEG_EOI};

void InitSource(j_decompress_ptr) {}

boolean FillInputBuffer(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<Source*>(cinfo->src);
  const int64_t got = src->stream->Read(src->buffer.data(), int64_t(src->buffer.size()));
  if (got <= 0) {
    reinterpret_cast<ErrorManager*>(cinfo->err)->ranOut = true;
    if (src->first) src->progress->Fail(TIEFailure::Truncated, "no data");
    if (src->cinfo && src->cinfo->output_scanline < src->cinfo->output_height) src->endedEarly = true;
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->pub.next_input_byte = kFakeEOI;
    src->pub.bytes_in_buffer = 2;
  } else {
    src->pub.next_input_byte = src->buffer.data();
    src->pub.bytes_in_buffer = size_t(got);
  }
  src->first = false;
  return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long n) {
  auto* src = reinterpret_cast<Source*>(cinfo->src);
  if (n <= 0) return;
  while (n > long(src->pub.bytes_in_buffer)) {
    n -= long(src->pub.bytes_in_buffer);
    FillInputBuffer(cinfo);
  }
  src->pub.next_input_byte += n;
  src->pub.bytes_in_buffer -= size_t(n);
}

void TermSource(j_decompress_ptr) {}

void AttachSource(j_decompress_ptr cinfo, Source& src, TIEStream& stream, const TProgressRec& progress) {
  src.stream = &stream;
  src.progress = &progress;
  src.first = true;
  src.buffer.resize(kBufSize);
  src.pub.init_source = InitSource;
  src.pub.fill_input_buffer = FillInputBuffer;
  src.pub.skip_input_data = SkipInputData;
  src.pub.resync_to_restart = jpeg_resync_to_restart;
  src.pub.term_source = TermSource;
  src.pub.bytes_in_buffer = 0;
  src.pub.next_input_byte = nullptr;
  cinfo->src = &src.pub;
}

// --- stream destination ---

struct Destination {
  jpeg_destination_mgr pub;
  TIEStream* stream = nullptr;
  const TProgressRec* progress = nullptr;
  std::vector<JOCTET> buffer;
};

void InitDestination(j_compress_ptr cinfo) {
  auto* dst = reinterpret_cast<Destination*>(cinfo->dest);
  dst->pub.next_output_byte = dst->buffer.data();
  dst->pub.free_in_buffer = dst->buffer.size();
}

void WriteOut(Destination* dst, size_t n) {
  if (n && dst->stream->Write(dst->buffer.data(), int64_t(n)) != int64_t(n)) dst->progress->Abort();
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
  auto* dst = reinterpret_cast<Destination*>(cinfo->dest);
  WriteOut(dst, dst->buffer.size());
  dst->pub.next_output_byte = dst->buffer.data();
  dst->pub.free_in_buffer = dst->buffer.size();
  return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
  auto* dst = reinterpret_cast<Destination*>(cinfo->dest);
  WriteOut(dst, dst->buffer.size() - dst->pub.free_in_buffer);
}

J_DCT_METHOD DctMethod(int kind) {
  switch (kind) {
    case 1: return JDCT_IFAST;
    case 2: return JDCT_FLOAT;
    default: return JDCT_ISLOW;
  }
}

// Everything with a destructor lives outside the frame the library jumps back into.
struct ReadState {
  jpeg_decompress_struct cinfo{};
  ErrorManager err;
  Source imageSource, tableSource;
  ScanLimit scans;
  std::vector<uint8_t> row;
  bool created = false;
  ~ReadState() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

void KeepMarkers(j_decompress_ptr cinfo, TIOParamsVals& params) {
  params.JPEG_Markers.clear();
  bool first = true;
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
    if (!(first && m->marker == JPEG_APP0))
      params.JPEG_Markers.push_back({uint8_t(m->marker), {m->data, m->data + m->data_length}});
    first = false;
  }
}

// The EXIF block of the kept markers read into `into`; false when there is none.
bool ReadExifMarker(j_decompress_ptr cinfo, TIOParamsVals& into) {
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next)
    if (m->marker == JPEG_APP0 + 1 && into.ReadExifSegment(m->data, int64_t(m->data_length))) return true;
  return false;
}

void ReadBody(ReadState& st, TIEStream& stream, TIEStream* tables, TIEBitmap& bitmap, bool plainRGB, bool paramsOnly,
              TProgressRec& progress, TIOParamsVals& params) {
  j_decompress_ptr cinfo = &st.cinfo;
  const int64_t start = stream.Position();
  if (setjmp(st.err.jump)) return;
  jpeg_create_decompress(cinfo);
  st.created = true;
  if (tables) {
    AttachSource(cinfo, st.tableSource, *tables, progress);
    jpeg_read_header(cinfo, FALSE);
  }
  AttachSource(cinfo, st.imageSource, stream, progress);
  st.imageSource.cinfo = cinfo;
  jpeg_save_markers(cinfo, JPEG_COM, 0xFFFF);
  for (int m = 0; m < 16; ++m) jpeg_save_markers(cinfo, JPEG_APP0 + m, 0xFFFF);
  jpeg_read_header(cinfo, TRUE);
  st.err.headerRead = true;

  params.BitsPerSample = 8;
  bool cmyk = false;
  switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE: params.JPEG_ColourModel = 1, params.SamplesPerPixel = 1; break;
    case JCS_RGB: params.JPEG_ColourModel = 0, params.SamplesPerPixel = 3; break;
    case JCS_YCbCr: params.JPEG_ColourModel = 2, params.SamplesPerPixel = 3; break;
    case JCS_CMYK: params.JPEG_ColourModel = 3, params.SamplesPerPixel = 4, cmyk = true; break;
    case JCS_YCCK: params.JPEG_ColourModel = 4, params.SamplesPerPixel = 4, cmyk = true; break;
    default: ERREXIT(cinfo, JERR_CONVERSION_NOTIMPL);
  }
  cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
  // The stored components as they are (YCbCr stays YCbCr).
  if (plainRGB && !cmyk) cinfo->out_color_space = cinfo->jpeg_color_space;
  cinfo->dct_method = DctMethod(params.JPEG_DctKind);

  if (cinfo->density_unit == 2) {
    params.SetResolutionX(int(cinfo->X_density * 2.54));
    params.SetResolutionY(int(cinfo->Y_density * 2.54));
  } else {
    params.SetResolutionX(int(cinfo->X_density));
    params.SetResolutionY(int(cinfo->Y_density));
  }
  // Density unit 0 (or no JFIF header) gives an aspect ratio, not a resolution:
  // the EXIF block's resolution stands in where there is one (phones write 72
  // dpi there behind a JFIF density of 1:1).
  TIOParamsVals exif;
  if (cinfo->density_unit == 0 && ReadExifMarker(cinfo, exif) && exif.ExifTag_XResolution >= 1 &&
      exif.ExifTag_YResolution >= 1) {
    const double f = exif.TIFF_ResUnit == 3 ? 2.54 : 1.0;
    params.SetResolutionX(int(std::min(exif.ExifTag_XResolution * f, 1e6)));
    params.SetResolutionY(int(std::min(exif.ExifTag_YResolution * f, 1e6)));
  }
  params.SetFilePalette(nullptr, 0);
  params.JPEG_ProgressiveScan = cinfo->progressive_mode;
  params.JPEG_FullWidth = int(cinfo->image_width);
  params.JPEG_FullHeight = int(cinfo->image_height);

  int denom = 1;
  switch (params.JPEG_ScaleChoice) {
    case 2: denom = 2; break;
    case 3: denom = 4; break;
    case 4: denom = 8; break;
    case 0:
      if (params.PixelWidth > 0 && params.PixelHeight > 0) {
        for (int d : {8, 4, 2, 1}) {
          if (int64_t(cinfo->image_width / unsigned(d)) >= params.PixelWidth &&
              int64_t(cinfo->image_height / unsigned(d)) >= params.PixelHeight) {
            denom = d;
            break;
          }
        }
      }
      break;
    default: break;
  }
  cinfo->scale_num = 1;
  cinfo->scale_denom = unsigned(denom);
  params.JPEG_ScaleUsed = denom;

  jpeg_calc_output_dimensions(cinfo);
  params.PixelWidth = int(cinfo->output_width);
  params.PixelHeight = int(cinfo->output_height);
  if (paramsOnly) {
    KeepMarkers(cinfo, params);
    return;
  }
  const int64_t dataBytes = std::max<int64_t>(0, stream.Size() - start);
  if (!IECheckImageSize(cinfo->image_width, cinfo->image_height, progress, dataBytes + 1024, kMaxPixelsPerByte)) return;

  const int64_t pixels = std::max<int64_t>(1, int64_t(cinfo->image_width) * cinfo->image_height);
  st.scans.limit = std::max<int64_t>(kMinScanLimit, IEWorkBudget(dataBytes) / pixels);
  st.scans.pub.progress_monitor = WatchScans;
  cinfo->progress = &st.scans.pub;
  jpeg_start_decompress(cinfo);
  const int w = int(cinfo->output_width), h = int(cinfo->output_height);
  params.PixelWidth = w;
  params.PixelHeight = h;
  const int comps = cinfo->output_components;
  if ((cmyk && comps != 4) || (!cmyk && comps != 3 && comps != 1)) ERREXIT(cinfo, JERR_CONVERSION_NOTIMPL);
  bitmap.AllocatePixels(w, h, ie24bgr);
  progress.per1 = 100.0 / h;
  const bool viaBuffer = cmyk || comps == 1;
  if (viaBuffer) st.row.resize(size_t(w) * size_t(comps));
  const bool adobeInverted = cinfo->saw_Adobe_marker;
  while (cinfo->output_scanline < cinfo->output_height) {
    uint8_t* dst = bitmap.RowPointer(int(cinfo->output_scanline));
    JSAMPROW rowPtr = viaBuffer ? st.row.data() : dst;
    if (jpeg_read_scanlines(cinfo, &rowPtr, 1) != 1) break;
    if (cmyk) {
      // Adobe files store the inks inverted; plain CMYK is inverted here first.
      if (!adobeInverted)
        for (auto& v : st.row) v = uint8_t(255 - v);
      IECMYKInvertedToBGR(st.row.data(), dst, w);
    } else if (comps == 1) {
      for (int x = 0; x < w; ++x) dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = st.row[size_t(x)];
    }
    progress.Report(double(cinfo->output_scanline));
    if (progress.Aborted()) break;
  }
  const bool complete = cinfo->output_scanline >= cinfo->output_height;
  KeepMarkers(cinfo, params);
  if (!complete) {
    progress.Fail(st.imageSource.endedEarly ? TIEFailure::Truncated : TIEFailure::BadData);
    return;
  }
  if (!progress.Aborted()) jpeg_finish_decompress(cinfo);
  // Data that ran out before the last row leaves grey rows behind: a failed read.
  if (st.imageSource.endedEarly)
    progress.Fail(TIEFailure::Truncated,
                  "row " + std::to_string(cinfo->output_scanline) + " of " + std::to_string(cinfo->output_height));
}

struct WriteState {
  jpeg_compress_struct cinfo{};
  ErrorManager err;
  Destination dest;
  std::vector<uint8_t> row;
  bool created = false;
  ~WriteState() {
    if (created) jpeg_destroy_compress(&cinfo);
  }
};

void WriteBody(WriteState& st, TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
  j_compress_ptr cinfo = &st.cinfo;
  if (setjmp(st.err.jump)) return;
  jpeg_create_compress(cinfo);
  st.created = true;
  st.dest.stream = &stream;
  st.dest.progress = &progress;
  st.dest.buffer.resize(kBufSize);
  st.dest.pub.init_destination = InitDestination;
  st.dest.pub.empty_output_buffer = EmptyOutputBuffer;
  st.dest.pub.term_destination = TermDestination;
  cinfo->dest = &st.dest.pub;

  const int w = bitmap.Width(), h = bitmap.Height();
  const int model = params.JPEG_ColourModel;
  const bool cmyk = model == 3 || model == 4;
  cinfo->image_width = JDIMENSION(w);
  cinfo->image_height = JDIMENSION(h);
  cinfo->input_components = cmyk ? 4 : 3;
  cinfo->in_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
  jpeg_set_defaults(cinfo);
  switch (model) {
    case 1: jpeg_set_colorspace(cinfo, JCS_GRAYSCALE); break;
    case 2: jpeg_set_colorspace(cinfo, JCS_YCbCr); break;
    case 3: jpeg_set_colorspace(cinfo, JCS_CMYK); break;
    case 4: jpeg_set_colorspace(cinfo, JCS_YCCK); break;
    default: jpeg_set_colorspace(cinfo, JCS_RGB); break;
  }
  cinfo->density_unit = 1;
  const int rx = params.ResolutionX(), ry = params.ResolutionY();
  cinfo->X_density = UINT16(std::clamp(rx == 0 ? 300 : rx, 1, 65535));
  cinfo->Y_density = UINT16(std::clamp(ry == 0 ? 300 : ry, 1, 65535));
  cinfo->dct_method = DctMethod(params.JPEG_DctKind);
  cinfo->optimize_coding = params.JPEG_OptimiseHuffman;
  cinfo->smoothing_factor = std::clamp(params.JPEG_SmoothingFactor, 0, 100);
  jpeg_set_quality(cinfo, std::clamp(params.JPEG_QualityLevel, 1, 100), TRUE);
  if (params.JPEG_ProgressiveScan) jpeg_simple_progression(cinfo);
  jpeg_start_compress(cinfo, TRUE);
  for (const auto& m : params.JPEG_Markers) {
    if (m.Kind == 0xEE || m.Data.size() > 65533) continue;
    jpeg_write_marker(cinfo, m.Kind, m.Data.data(), unsigned(m.Data.size()));
  }
  if (cmyk) st.row.resize(size_t(w) * 4);
  progress.per1 = 100.0 / h;
  while (cinfo->next_scanline < cinfo->image_height) {
    uint8_t* src = bitmap.RowPointer(int(cinfo->next_scanline));
    JSAMPROW rowPtr = src;
    if (cmyk) {
      IEBGRToCMYKInverted(src, st.row.data(), w);
      rowPtr = st.row.data();
    }
    jpeg_write_scanlines(cinfo, &rowPtr, 1);
    progress.Report(double(cinfo->next_scanline));
    if (progress.Aborted()) return;
  }
  jpeg_finish_compress(cinfo);
}

}  // namespace

void IECMYKInvertedToBGR(const uint8_t* cmyk, uint8_t* bgr, int n) {
  for (int i = 0; i < n; ++i, cmyk += 4, bgr += 3) {
    const int k = cmyk[3];
    bgr[0] = uint8_t(cmyk[2] * k / 255);
    bgr[1] = uint8_t(cmyk[1] * k / 255);
    bgr[2] = uint8_t(cmyk[0] * k / 255);
  }
}

void IEBGRToCMYKInverted(const uint8_t* bgr, uint8_t* cmyk, int n) {
  for (int i = 0; i < n; ++i, bgr += 3, cmyk += 4) {
    const int k = std::max({bgr[0], bgr[1], bgr[2]});
    // With k = 0 every ink is full; otherwise the inks are the colour over k,
    // rounded up so that c * k / 255 gives the colour back.
    auto ink = [k](int v) { return k == 0 ? 0 : std::min(255, (v * 255 + k - 1) / k); };
    cmyk[0] = uint8_t(ink(bgr[2]));
    cmyk[1] = uint8_t(ink(bgr[1]));
    cmyk[2] = uint8_t(ink(bgr[0]));
    cmyk[3] = uint8_t(k);
  }
}

int64_t JPEGSignature(TIEStream& stream) {
  const int64_t pos = stream.Position();
  uint8_t buf[102];
  const int64_t got = stream.Read(buf, sizeof buf);
  stream.Seek(pos);
  for (int64_t i = 0; i < 100 && i + 2 < got; ++i)
    if (buf[i] == 0xFF && buf[i + 1] == 0xD8 && buf[i + 2] == 0xFF) return pos + i;
  return -1;
}

void ReadJPEGStream(TIEStream& stream, TIEStream* tables, TIEBitmap& bitmap, bool plainRGB, bool paramsOnly,
                    TProgressRec& progress, TIOParamsVals& params) {
  params.JPEG_WarningCount = 0;
  params.JPEG_LastWarning = 0;
  const int64_t at = JPEGSignature(stream);
  if (at < 0) {
    progress.Fail(TIEFailure::BadHeader, "no start-of-image marker");
    return;
  }
  stream.Seek(at);
  ReadState st;
  st.cinfo.err = SetUpErrors(st.err, progress);
  ReadBody(st, stream, tables, bitmap, plainRGB, paramsOnly, progress, params);
  if (st.err.warnings > 0) {
    params.JPEG_WarningCount = st.err.warnings;
    params.JPEG_LastWarning = st.err.lastWarning;
  }
}

void WriteJPEGStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
  if (bitmap.Width() <= 0 || bitmap.Height() <= 0 || bitmap.PixelType() != ie24bgr) {
    progress.Abort();
    return;
  }
  WriteState st;
  st.cinfo.err = SetUpErrors(st.err, progress);
  st.err.writing = true;
  WriteBody(st, stream, bitmap, params, progress);
}

void JPEGCodecRead(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                   TIEMask*) {
  ReadJPEGStream(stream, nullptr, bitmap, false, paramsOnly, progress, params);
  if (!params.JPEG_EnableAdjustOrientation || progress.Aborted()) return;
  // Upright as the camera says: the EXIF block's orientation (2 to 8).
  TIOParamsVals exif;
  for (const TIEMarker& m : params.JPEG_Markers)
    if (m.Kind == 0xE1 && exif.ReadExifSegment(m.Data.data(), int64_t(m.Data.size()))) break;
  const int o = exif.ExifTag_Orientation();
  if (o < 2 || o > 8) return;
  if (!paramsOnly && bitmap.HasPixels()) TIFFOrientBitmap(bitmap, nullptr, o);
  if (o >= 5) {
    std::swap(params.PixelWidth, params.PixelHeight);
    std::swap(params.JPEG_FullWidth, params.JPEG_FullHeight);
  }
}

void JPEGCodecWrite(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, TIEMask*) {
  if (bitmap.PixelType() != ie24bgr && bitmap.HasPixels()) {
    // The I/O component converts in place before saving; a direct caller gets a copy converted here.
    TIEBitmap copy;
    copy.CopyFrom(bitmap);
    copy.SetPixelType(ie24bgr);
    WriteJPEGStream(stream, copy, params, progress);
    return;
  }
  WriteJPEGStream(stream, bitmap, params, progress);
}

bool JPEGCodecProbe(TIEStream& stream) { return JPEGSignature(stream) >= 0; }

namespace {

// IPTC records (APP13) and EXIF (APP1) are kept as raw markers by the codec;
// a load parses them into the record. (The reader itself takes an EXIF
// resolution where the JFIF header gives none.)
bool JPEGAfterRead(TIOParamsVals& params, TColor&) {
  for (const TIEMarker& m : params.JPEG_Markers) {
    if (m.Kind == 0xED) ParseIPTCSegment(m.Data.data(), int64_t(m.Data.size()), params.IPTC_Info);
    else if (m.Kind == 0xE1) params.ReadExifSegment(m.Data.data(), int64_t(m.Data.size()));
  }
  // The reader turned the picture upright: it is delivered as orientation 1.
  if (params.JPEG_EnableAdjustOrientation) params.SetExifTag_Orientation(1);
  return false;
}

// IPTC records the application changed and the EXIF block go back into their
// markers (replacing the ones read; an empty IPTC list removes its marker).
void JPEGBeforeWrite(TIOParamsVals& params) {
  auto put = [&params](uint8_t kind, std::vector<uint8_t> data) {
    auto& ms = params.JPEG_Markers;
    auto it = std::find_if(ms.begin(), ms.end(), [kind](const TIEMarker& m) { return m.Kind == kind; });
    if (data.empty()) {
      if (it != ms.end()) ms.erase(it);
    } else if (it != ms.end()) {
      it->Data = std::move(data);
    } else {
      ms.push_back(TIEMarker{kind, std::move(data)});
    }
  };
  if (params.IPTC_Info.Changed) put(0xED, BuildIPTCSegment(params.IPTC_Info));
  if (params.ExifPresent) {
    std::vector<uint8_t> exif = params.BuildExifSegment();
    if (!exif.empty()) put(0xE1, std::move(exif));
  }
}

}  // namespace

namespace {

// Colour stays colour (a grey source's model would make it grey); no transparency.
void JPEGFit(TIEBitmap&, const TIEPictureTraits& picture, const std::string&, TIOParamsVals& params,
             std::vector<std::string>& losses) {
  if (!picture.Grey && params.JPEG_ColourModel == 1) params.JPEG_ColourModel = 2;
  IEFitNoAlpha(picture, losses);
}

}  // namespace

const TIEFormatDescriptor& JPEGFormat() {
  static const TIEFormatDescriptor d = [] {
    TIEFormatDescriptor f;
    f.Code = ioJPEG;
    f.Title = "JPEG Bitmap";
    f.Suffixes = "JPG;JPEG;JPE";
    f.OptionsPage = 4;
    f.Probe = &JPEGCodecProbe;
    // The signature may sit up to 100 bytes in: a weaker test than most.
    f.ProbeOrder = 70;
    f.Read = &IEGuardedRead<&JPEGCodecRead>;
    f.Write = &JPEGCodecWrite;
    f.Fit = &JPEGFit;
    f.SaveNeeds24 = true;
    f.StreamHeaderTag = "JFIF";
    f.AfterRead = &JPEGAfterRead;
    f.BeforeWrite = &JPEGBeforeWrite;
    f.FullWidthField = &TIOParamsVals::JPEG_FullWidth;
    f.FullHeightField = &TIOParamsVals::JPEG_FullHeight;
    return f;
  }();
  return d;
}

}  // namespace tavrelo
