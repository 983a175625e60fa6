// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/png.h"
#include "formats/format_plugin.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "formats/bmp.h"
#include "formats/write_fit.h"
#include "image/limits.h"
#include "image/quantizer.h"

namespace tavrelo {

namespace {

// Deflate expands by at most about 1032 to 1; a picture that claims more pixels
// than its compressed data could hold is refused before allocating.
constexpr int64_t kMaxExpansion = 1100;

struct IoContext {
  TIEStream* stream = nullptr;
  const TProgressRec* progress = nullptr;
  // What a library error means: a failed write, or for a read whether the data
  // ran out first and whether the header had been read.
  bool writing = false;
  bool ranOut = false;
  bool headerRead = false;
};

void ReadCallback(png_structp png, png_bytep data, size_t n) {
  auto* io = static_cast<IoContext*>(png_get_io_ptr(png));
  if (io->stream->Read(data, int64_t(n)) != int64_t(n)) {
    io->ranOut = true;
    png_error(png, "Unexpected end of PNG data");
  }
}

void WriteCallback(png_structp png, png_bytep data, size_t n) {
  auto* io = static_cast<IoContext*>(png_get_io_ptr(png));
  if (io->stream->Write(data, int64_t(n)) != int64_t(n)) png_error(png, "PNG write error");
}

void FlushCallback(png_structp) {}

// Library errors end the operation with the abort flag set; the jump goes back
// to the setjmp of the function that drives the library.
[[noreturn]] void ErrorCallback(png_structp png, png_const_charp message) {
  auto* io = static_cast<IoContext*>(png_get_error_ptr(png));
  const std::string text = message ? message : "";
  TIEFailure reason = TIEFailure::BadData;
  if (io->writing) reason = TIEFailure::WriteFailed;
  else if (io->ranOut) reason = TIEFailure::Truncated;
  else if (text.find("exceeds user limit") != std::string::npos) reason = TIEFailure::TooLarge;
  else if (!io->headerRead &&
           (text.find("Not a PNG") != std::string::npos || text.find("ASCII conversion") != std::string::npos))
    reason = TIEFailure::BadHeader;
  io->progress->Fail(reason, text);
  png_longjmp(png, 1);
}

void WarningCallback(png_structp, png_const_charp) {}

uint8_t To8(unsigned v, int depth) {
  if (depth == 16) return uint8_t(v >> 8);
  if (depth == 8) return uint8_t(v);
  const unsigned max = (1u << depth) - 1;
  return uint8_t(std::min(v, max) * 255 / max);
}

// Everything with a destructor lives here, outside the frame the library jumps
// back into.
struct ReadState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  IoContext io;
  std::vector<uint8_t> row;
  TIEMask ownMask;
  ~ReadState() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

void ReadBody(ReadState& st, TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool composite,
              TIEMask* alphaMask, bool paramsOnly, TProgressRec& progress) {
  png_structp png = st.png;
  png_infop info = st.info;
  const int64_t start = stream.Position();
  // A file that does not begin as a PNG is not one, however short it is.
  uint8_t sig[8] = {};
  const int64_t got = stream.Read(sig, 8);
  stream.SetPosition(start);
  if (got < 8 && (got <= 0 || png_sig_cmp(sig, 0, size_t(got)) != 0)) {
    progress.Fail(TIEFailure::BadHeader, "Not a PNG file");
    return;
  }
  if (setjmp(png_jmpbuf(png))) return;
  png_set_read_fn(png, &st.io, ReadCallback);
  // The library's own side limit is lifted to what the format allows: the image
  // limits are checked below, with the size in the reason.
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_read_info(png, info);
  st.io.headerRead = true;

  png_uint_32 w = 0, h = 0;
  int depth = 0, ct = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &ct, &interlace, nullptr, nullptr);

  params.SetFilePalette(nullptr, 0);
  png_colorp plte = nullptr;
  int plteCount = 0;
  if (png_get_PLTE(png, info, &plte, &plteCount) && plteCount > 0) {
    TIEColorTriple pal[256];
    plteCount = std::min(plteCount, 256);
    for (int i = 0; i < plteCount; ++i) pal[i] = {plte[i].blue, plte[i].green, plte[i].red};
    params.SetFilePalette(pal, plteCount);
  }
  if (composite) {
    png_color_16p bg = nullptr;
    if (png_get_bKGD(png, info, &bg) && bg) {
      if (ct == PNG_COLOR_TYPE_PALETTE) {
        if (bg->index < params.FilePaletteCount) params.PNG_BackColour = params.FilePalette[bg->index];
      } else if (ct == PNG_COLOR_TYPE_GRAY || ct == PNG_COLOR_TYPE_GRAY_ALPHA) {
        const uint8_t g = To8(bg->gray, depth);
        params.PNG_BackColour = {g, g, g};
      } else {
        params.PNG_BackColour = {To8(bg->blue, depth), To8(bg->green, depth), To8(bg->red, depth)};
      }
    }
  }

  // A colour key (tRNS of a grey or RGB image) makes its pixels transparent, as a
  // palette's tRNS does its entries: such images come with an alpha channel.
  const bool keyed = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  const bool native =
      params.NativePixelFormat && depth == 8 && (ct == PNG_COLOR_TYPE_PALETTE || (ct == PNG_COLOR_TYPE_GRAY && !keyed));
  // A 1-bit bitmap is black and white: a 1-bit palette image of other colours, or
  // with a transparent entry, is expanded like the deeper ones so that it keeps them.
  const bool bilevel =
      depth == 1 && !keyed &&
      (ct == PNG_COLOR_TYPE_GRAY || (params.FilePaletteCount == 2 && params.FilePalette[0] == TIEColorTriple{0, 0, 0} &&
                                     params.FilePalette[1] == TIEColorTriple{255, 255, 255}));
  if (!native && !bilevel) {
    if (ct == PNG_COLOR_TYPE_PALETTE || (ct == PNG_COLOR_TYPE_GRAY && depth < 8)) png_set_expand(png);
    if (keyed && (ct == PNG_COLOR_TYPE_GRAY || ct == PNG_COLOR_TYPE_RGB)) png_set_tRNS_to_alpha(png);
    if (depth == 16) png_set_strip_16(png);
    if (depth < 8) png_set_packing(png);
    if (ct == PNG_COLOR_TYPE_GRAY || ct == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    png_set_bgr(png);
  }
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);

  params.PixelWidth = int(w);
  params.PixelHeight = int(h);
  params.BitsPerSample = depth;
  switch (ct) {
    case PNG_COLOR_TYPE_RGB: params.SamplesPerPixel = 3; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: params.SamplesPerPixel = 2; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: params.SamplesPerPixel = 4; break;
    default: params.SamplesPerPixel = 1; break;
  }
  png_uint_32 ppmX = 0, ppmY = 0;
  int unit = 0;
  png_get_pHYs(png, info, &ppmX, &ppmY, &unit);
  params.SetResolutionX(IEDpiFromPixelsPerMetre(ppmX, false));
  params.SetResolutionY(IEDpiFromPixelsPerMetre(ppmY, true));
  params.PNG_InterlaceUsed = interlace != PNG_INTERLACE_NONE;
  if (paramsOnly) return;

  const int channels = png_get_channels(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  const int64_t pixels = int64_t(w) * int64_t(h);
  const int64_t compressed = std::max<int64_t>(0, stream.Size() - start);
  if (!IECheckImageSize(w, h, progress)) return;
  // What the file stores before compression: rows of packed samples as the
  // header gives them, each behind its filter byte.
  int storedChannels = 1;
  if (ct == PNG_COLOR_TYPE_GRAY_ALPHA) storedChannels = 2;
  else if (ct == PNG_COLOR_TYPE_RGB) storedChannels = 3;
  else if (ct == PNG_COLOR_TYPE_RGB_ALPHA) storedChannels = 4;
  const int64_t storedBytes = int64_t(h) * ((int64_t(w) * depth * storedChannels + 7) / 8 + 1);
  if (storedBytes > (compressed + 1024) * kMaxExpansion) {
    progress.Fail(TIEFailure::Truncated,
                  std::to_string(pixels) + " pixels from " + std::to_string(compressed) + " bytes");
    return;
  }
  TIEPixelType type = ie24bgr;
  size_t want = size_t(w) * 3;
  if (bilevel) {
    type = ie1bw;
    want = (size_t(w) + 7) / 8;
  } else if (native) {
    type = ct == PNG_COLOR_TYPE_PALETTE ? ie8pal : ie8gray;
    want = w;
  } else if (channels == 4) {
    want = size_t(w) * 4;
  }
  if (rowBytes != want) {  // a layout the transformations above never produce
    progress.Fail(TIEFailure::Unsupported, "row layout");
    return;
  }
  bitmap.AllocatePixels(int(w), int(h), type);
  if (type == ie8pal) {
    for (int i = 0; i < 256; ++i)
      bitmap.SetPaletteEntry(i, i < params.FilePaletteCount ? params.FilePalette[size_t(i)] : TIEColorTriple{});
  }
  TIEMask* mask = alphaMask;
  if (composite || !mask) mask = &st.ownMask;
  mask->AllocateBits(int(w), int(h), 8);
  mask->Fill(255);
  if (channels == 4) st.row.resize(rowBytes);

  progress.per1 = 100.0 / (double(h) * passes);
  int64_t done = 0;
  for (int pass = 0; pass < passes && !progress.Aborted(); ++pass) {
    for (png_uint_32 y = 0; y < h; ++y) {
      uint8_t* dst = bitmap.RowPointer(int(y));
      if (channels == 4) {
        // Interlaced passes merge into what the earlier passes left in the row.
        uint8_t* m = mask->ScanLine(int(y));
        if (passes > 1) {
          for (png_uint_32 x = 0; x < w; ++x) {
            std::memcpy(&st.row[4 * x], dst + 3 * x, 3);
            st.row[4 * x + 3] = m[x];
          }
        }
        png_read_row(png, st.row.data(), nullptr);
        for (png_uint_32 x = 0; x < w; ++x) {
          std::memcpy(dst + 3 * x, &st.row[4 * x], 3);
          m[x] = st.row[4 * x + 3];
        }
      } else {
        png_read_row(png, dst, nullptr);
      }
      progress.Report(double(++done));
      if (progress.Aborted()) break;
    }
  }
  if (progress.Aborted()) return;
  png_read_end(png, nullptr);

  // Palette indices kept as they are: the tRNS entries still say which are transparent.
  png_bytep trans = nullptr;
  int transCount = 0;
  if (type == ie8pal && keyed && png_get_tRNS(png, info, &trans, &transCount, nullptr) && trans) {
    for (png_uint_32 y = 0; y < h; ++y) {
      const uint8_t* d = bitmap.RowPointer(int(y));
      uint8_t* m = mask->ScanLine(int(y));
      for (png_uint_32 x = 0; x < w; ++x)
        if (d[x] < transCount) m[x] = trans[d[x]];
    }
  }

  if (composite && channels == 4) {
    const TIEColorTriple bg = params.PNG_BackColour;
    const uint8_t back[3] = {bg.b, bg.g, bg.r};
    for (png_uint_32 y = 0; y < h; ++y) {
      uint8_t* d = bitmap.RowPointer(int(y));
      const uint8_t* m = mask->ScanLine(int(y));
      for (png_uint_32 x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) d[3 * x + c] = uint8_t((d[3 * x + c] * m[x] + back[c] * (255 - m[x]) + 127) / 255);
    }
  }
}

// --- writing ---

struct WriteState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  IoContext io;
  std::vector<uint8_t> row;
  ~WriteState() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }
};

// Bilevel1: a 1-bit palette image of the picture's own two colours.
enum class Layout { Grey1, Bilevel1, Palette, Grey, Rgb, Rgba };

// Palette entry key of a pixel: its colour and alpha; every fully transparent
// pixel shares one entry.
uint32_t PairKey(const uint8_t* bgr, uint8_t alpha) {
  return alpha == 0 ? 0u : uint32_t(alpha) << 24 | uint32_t(bgr[2]) << 16 | uint32_t(bgr[1]) << 8 | bgr[0];
}

// An exact palette of (colour, alpha) pairs, so partly transparent pictures keep
// both: entries that are not opaque first (tRNS lists only them), the fully
// transparent one at 0.
struct PairPalette {
  std::unordered_map<uint32_t, uint8_t> index;
  png_color colours[256] = {};
  png_byte alphas[256] = {};
  int count = 0;
  int transparentCount = 0;  // entries before the first opaque one
};

struct WritePlan {
  Layout layout = Layout::Rgb;
  int depth = 8;
  TIEBitmap* src = nullptr;
  TIEMask* mask = nullptr;
  bool transparent = false;
  TIEQuantizer* quant = nullptr;
  int indexOffset = 0;  // 1 when entry 0 is the transparent background
  TIEColorTriple table[256] = {};
  int tableCount = 0;
  const PairPalette* pairs = nullptr;  // set: palette entries are exact pairs
};

uint8_t IndexOf(WritePlan& plan, const uint8_t* row, int x) {
  const TIEColorTriple c{row[3 * x], row[3 * x + 1], row[3 * x + 2]};
  const int idx = std::clamp(plan.quant->RGBIndex(c), 0, plan.tableCount - 1);
  return uint8_t(idx + plan.indexOffset);
}

// The exact pair palette of a 24-bit picture and its mask, when it has at most
// 256 entries of which at most `colourCap` are not fully transparent.
bool BuildPairPalette(TIEBitmap& src, TIEMask& mask, const TIEColorTriple& background, int colourCap,
                      PairPalette& out) {
  const int w = src.Width(), h = src.Height();
  std::vector<uint32_t> keys;
  std::unordered_map<uint32_t, int> seen;
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src.RowPointer(y);
    const uint8_t* m = mask.ScanLine(y);
    for (int x = 0; x < w; ++x) {
      const uint32_t k = PairKey(s + 3 * x, m[x]);
      if (seen.emplace(k, 0).second) {
        keys.push_back(k);
        const int visible = int(keys.size()) - (seen.count(0) ? 1 : 0);
        if (keys.size() > 256 || visible > colourCap) return false;
      }
    }
  }
  // Ascending alpha puts the see-through entries first, the transparent one at 0.
  std::stable_sort(keys.begin(), keys.end(), [](uint32_t a, uint32_t b) { return (a >> 24) < (b >> 24); });
  out.count = int(keys.size());
  out.transparentCount = 0;
  for (int i = 0; i < out.count; ++i) {
    const uint32_t k = keys[size_t(i)];
    out.index[k] = uint8_t(i);
    if (k == 0) {
      out.colours[i] = {background.r, background.g, background.b};
      out.alphas[i] = 0;
    } else {
      out.colours[i] = {png_byte(k >> 16), png_byte(k >> 8), png_byte(k)};
      out.alphas[i] = png_byte(k >> 24);
    }
    if (out.alphas[i] != 255) out.transparentCount = i + 1;
  }
  return true;
}

void WriteBody(WriteState& st, WritePlan& plan, TIOParamsVals& params, TProgressRec& progress) {
  png_structp png = st.png;
  png_infop info = st.info;
  if (setjmp(png_jmpbuf(png))) return;
  png_set_write_fn(png, &st.io, WriteCallback, FlushCallback);
  TIEBitmap& src = *plan.src;
  const int w = src.Width(), h = src.Height();
  int ct = PNG_COLOR_TYPE_RGB;
  switch (plan.layout) {
    case Layout::Grey1:
    case Layout::Grey: ct = PNG_COLOR_TYPE_GRAY; break;
    case Layout::Bilevel1:
    case Layout::Palette: ct = PNG_COLOR_TYPE_PALETTE; break;
    case Layout::Rgb: ct = PNG_COLOR_TYPE_RGB; break;
    case Layout::Rgba: ct = PNG_COLOR_TYPE_RGB_ALPHA; break;
  }
  png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), plan.depth, ct,
               params.PNG_InterlaceUsed ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (plan.pairs) {
    png_set_PLTE(png, info, plan.pairs->colours, plan.pairs->count);
    if (plan.pairs->transparentCount > 0)
      png_set_tRNS(png, info, plan.pairs->alphas, plan.pairs->transparentCount, nullptr);
  } else if (plan.layout == Layout::Palette) {
    png_color pal[256];
    const int n = plan.tableCount + plan.indexOffset;
    for (int i = 0; i < n; ++i) {
      const TIEColorTriple c = plan.indexOffset && i == 0 ? params.PNG_BackColour : plan.table[i - plan.indexOffset];
      pal[i] = {c.r, c.g, c.b};
    }
    png_set_PLTE(png, info, pal, n);
    if (plan.transparent) {
      png_byte alpha = 0;
      png_set_tRNS(png, info, &alpha, 1, nullptr);
    }
  } else if (plan.layout == Layout::Bilevel1) {
    png_color pal[2];
    for (int i = 0; i < 2; ++i) pal[i] = {plan.table[i].r, plan.table[i].g, plan.table[i].b};
    png_set_PLTE(png, info, pal, 2);
  }
  const png_uint_32 ppmX = png_uint_32(std::max(0, IEPixelsPerMetreFromDpi(params.ResolutionX())));
  const png_uint_32 ppmY = png_uint_32(std::max(0, IEPixelsPerMetreFromDpi(params.ResolutionY())));
  png_set_pHYs(png, info, ppmX, ppmY, PNG_RESOLUTION_METER);
  // 3: the library's usual choice, the best filter for each row of 8-bit
  // samples and none for palette and sub-byte rows.
  const int filters[4] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_PAETH,
                          plan.layout == Layout::Palette || plan.depth < 8 ? PNG_FILTER_NONE : PNG_ALL_FILTERS};
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filters[params.PNG_RowFilter <= 3 ? params.PNG_RowFilter : 0]);
  png_color_16 bk{};
  const TIEColorTriple back = params.PNG_BackColour;
  if (plan.layout == Layout::Bilevel1) {
    bk.index = back == plan.table[1] ? 1 : 0;
  } else if (plan.pairs) {
    const auto it = plan.pairs->index.find(PairKey(&back.b, 255));
    bk.index = it != plan.pairs->index.end() ? it->second : 0;
  } else if (plan.layout == Layout::Palette) {
    bk.index = plan.transparent ? 0 : png_byte(std::clamp(plan.quant->RGBIndex(back), 0, plan.tableCount - 1));
  } else if (plan.layout == Layout::Grey || plan.layout == Layout::Grey1) {
    const int g = IEGrey(back);
    bk.gray =
        png_uint_16(plan.depth == 1 ? (g >= 128) : std::clamp(plan.quant->RGBIndex(back), 0, (1 << plan.depth) - 1));
  } else {
    // Stored at the file's 8 bits per sample (libpng refuses wider values there).
    bk.red = back.r;
    bk.green = back.g;
    bk.blue = back.b;
  }
  png_set_bKGD(png, info, &bk);
  png_set_compression_level(png, std::clamp(params.PNG_ZLevel, 0, 9));
  png_write_info(png, info);
  if (plan.layout == Layout::Rgb || plan.layout == Layout::Rgba) png_set_bgr(png);
  if ((plan.layout == Layout::Palette || plan.layout == Layout::Grey) && plan.depth < 8) png_set_packing(png);
  const int passes = png_set_interlace_handling(png);

  switch (plan.layout) {
    case Layout::Grey1:
    case Layout::Bilevel1: st.row.assign(size_t((w + 7) / 8), 0); break;
    case Layout::Rgba: st.row.assign(size_t(w) * 4, 0); break;
    case Layout::Rgb: st.row.assign(size_t(w) * 3, 0); break;
    default: st.row.assign(size_t(w), 0); break;
  }
  progress.per1 = 100.0 / (double(passes) * h);
  int64_t done = 0;
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < h; ++y) {
      if (progress.Aborted()) return;
      const uint8_t* s = src.RowPointer(y);
      uint8_t* r = st.row.data();
      switch (plan.layout) {
        case Layout::Grey1:
        case Layout::Bilevel1:
        case Layout::Rgb: std::memcpy(r, s, st.row.size()); break;
        case Layout::Rgba: {
          const uint8_t* m = plan.mask->ScanLine(y);
          for (int x = 0; x < w; ++x) {
            std::memcpy(r + 4 * x, s + 3 * x, 3);
            r[4 * x + 3] = m[x];
          }
          break;
        }
        default: {
          const uint8_t* m = plan.transparent ? plan.mask->ScanLine(y) : nullptr;
          if (plan.pairs) {
            for (int x = 0; x < w; ++x) r[x] = plan.pairs->index.at(PairKey(s + 3 * x, m[x]));
            break;
          }
          for (int x = 0; x < w; ++x) r[x] = (m && m[x] < 128) ? 0 : IndexOf(plan, s, x);
          break;
        }
      }
      png_write_row(png, r);
      progress.Report(double(++done));
    }
  }
  png_write_end(png, info);
}

bool MaskHasTransparency(TIEMask* mask, int w, int h) {
  if (!mask || mask->IsEmpty() || mask->Width() != w || mask->Height() != h || mask->BitsPerPixel() != 8) return false;
  for (int y = 0; y < h; ++y) {
    const uint8_t* m = mask->ScanLine(y);
    for (int x = 0; x < w; ++x)
      if (m[x] != 255) return true;
  }
  return false;
}

bool MaskHasPartialAlpha(TIEMask* mask, int w, int h) {
  if (!MaskHasTransparency(mask, w, h)) return false;
  for (int y = 0; y < h; ++y) {
    const uint8_t* m = mask->ScanLine(y);
    for (int x = 0; x < w; ++x)
      if (m[x] != 255 && m[x] != 0) return true;
  }
  return false;
}

}  // namespace

bool IsPNGStream(TIEStream& stream) {
  static const uint8_t kSig[4] = {0x89, 'P', 'N', 'G'};
  uint8_t buf[8];
  const int64_t got = stream.Read(buf, 8);
  stream.SeekRelative(-got);
  return got == 8 && std::memcmp(buf, kSig, 4) == 0;
}

void ReadPNGStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool composite, TIEMask* alphaMask,
                   bool paramsOnly, TProgressRec& progress) {
  ReadState st;
  st.io.stream = &stream;
  st.io.progress = &progress;
  st.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st.io, ErrorCallback, WarningCallback);
  if (st.png) st.info = png_create_info_struct(st.png);
  if (!st.png || !st.info) {
    progress.Abort();
    return;
  }
  ReadBody(st, stream, bitmap, params, composite, alphaMask, paramsOnly, progress);
}

void WritePNGStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEMask* alphaMask,
                    TProgressRec& progress) {
  const int w = bitmap.Width(), h = bitmap.Height();
  if (w <= 0 || h <= 0 || !bitmap.HasPixels()) {
    progress.Abort();
    return;
  }
  WritePlan plan;
  TIEBitmap work;
  PairPalette pairs;
  std::unique_ptr<TIEQuantizer> quant;
  plan.src = &bitmap;
  plan.mask = alphaMask;
  const bool transparent = MaskHasTransparency(alphaMask, w, h);
  if (params.BitsPerSample == 1 && !transparent) {
    // Two colours that are not black and white stay what they are, in a palette.
    TIEColorTriple two[2];
    IEMakeTwoColourBitmap(bitmap, work, two);
    plan.src = &work;
    plan.layout = Layout::Grey1;
    plan.depth = 1;
    if (!(two[0] == TIEColorTriple{0, 0, 0} && two[1] == TIEColorTriple{255, 255, 255})) {
      plan.layout = Layout::Bilevel1;
      plan.table[0] = two[0];
      plan.table[1] = two[1];
      plan.tableCount = 2;
    }
  } else {
    if (bitmap.PixelType() != ie24bgr) {
      work.CopyFrom(bitmap);
      work.SetPixelType(ie24bgr);
      plan.src = &work;
    }
    // One sample (or one bit with transparent pixels: two colours and a
    // transparent entry) is a palette picture.
    int depth = params.BitsPerSample;
    depth = depth <= 2 ? 2 : depth <= 4 ? 4 : 8;
    const int colourCap = params.BitsPerSample == 1 ? 2 : 1 << depth;
    bool palette = params.SamplesPerPixel == 1 || params.BitsPerSample == 1;
    // A palette keeps partly transparent pixels only as exact (colour, alpha)
    // entries; where those do not fit, the picture keeps its alpha in RGBA.
    if (palette && transparent) {
      if (BuildPairPalette(*plan.src, *alphaMask, params.PNG_BackColour, colourCap, pairs)) plan.pairs = &pairs;
      else if (MaskHasPartialAlpha(alphaMask, w, h)) palette = false;
    }
    if (plan.pairs) {
      plan.layout = Layout::Palette;
      plan.depth = 8;
      plan.transparent = true;
    } else if (palette) {
      plan.layout = Layout::Palette;
      plan.depth = depth;
      if (transparent) {
        // Entry 0 is the transparent background; the picture's colours follow.
        plan.depth = 8;
        plan.transparent = true;
        plan.indexOffset = 1;
        plan.tableCount = params.BitsPerSample == 1 ? 2 : std::min(1 << depth, 255);
      } else {
        plan.tableCount = 1 << depth;
      }
      quant = std::make_unique<TIEQuantizer>(*plan.src, plan.table, plan.tableCount);
      plan.quant = quant.get();
      if (!transparent && quant->IsGrey()) plan.layout = Layout::Grey;
    } else {
      plan.layout = transparent ? Layout::Rgba : Layout::Rgb;
    }
  }
  WriteState st;
  st.io.stream = &stream;
  st.io.progress = &progress;
  st.io.writing = true;
  st.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st.io, ErrorCallback, WarningCallback);
  if (st.png) st.info = png_create_info_struct(st.png);
  if (!st.png || !st.info) {
    progress.Abort();
    return;
  }
  WriteBody(st, plan, params, progress);
}

void PNGCodecRead(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                  TIEMask* mask) {
  ReadPNGStream(stream, bitmap, params, false, mask, paramsOnly, progress);
}

void PNGCodecWrite(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, TIEMask* mask) {
  WritePNGStream(stream, bitmap, params, mask, progress);
}

bool PNGCodecProbe(TIEStream& stream) { return IsPNGStream(stream); }

// PNG holds every picture: only the depth must hold the colours. Compression
// follows the library's usual choices (the best filter per row, its default
// level) rather than the record's, which described the source.
void PNGFit(TIEBitmap&, const TIEPictureTraits& picture, const std::string&, TIOParamsVals& params,
            std::vector<std::string>&) {
  IEFitPaletteDepth(picture, params, true);
  params.PNG_RowFilter = 3;
  params.PNG_ZLevel = 6;
}

namespace {

// Transparency is blended against the component's background, and a file's own
// background colour becomes the component's.
void PNGBeforeRead(TIOParamsVals& params, TColor background) { params.PNG_BackColour = ColorToTriple(background); }

bool PNGAfterRead(TIOParamsVals& params, TColor& background) {
  background = TripleToColor(params.PNG_BackColour);
  return true;
}

}  // namespace

const TIEFormatDescriptor& PNGFormat() {
  static const TIEFormatDescriptor d = [] {
    TIEFormatDescriptor f;
    f.Code = ioPNG;
    f.Title = "Portable Network Graphics";
    f.Suffixes = "PNG";
    f.OptionsPage = 128;
    f.Probe = &PNGCodecProbe;
    f.ProbeOrder = 45;
    f.Read = &IEGuardedRead<&PNGCodecRead>;
    f.Write = &PNGCodecWrite;
    f.Fit = &PNGFit;
    f.ReaderHasMask = true;
    f.WriterTakesMask = true;
    f.BeforeRead = &PNGBeforeRead;
    f.AfterRead = &PNGAfterRead;
    return f;
  }();
  return d;
}

}  // namespace tavrelo
