// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/pnm.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "formats/bmp.h"
#include "formats/buffered_reader.h"
#include "formats/write_fit.h"
#include "image/byte_order.h"
#include "image/limits.h"
#include "image/settings.h"

namespace tavrelo {

namespace {

// Header comments longer than this are cut; more lines than this are dropped.
constexpr size_t kMaxCommentChars = 4096;
constexpr size_t kMaxCommentLines = 1000;
// Tokens the content test reads at most (comments included).
constexpr int kProbeTokens = 501;

bool IsAlnum(int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

enum class TokKind { End, Word, Comment, Stray };

// Reads the next token: a run of letters and digits, or a comment ("#" to the end
// of the line; its text is returned trimmed). With strictSeparators any character
// other than white space between tokens is reported as Stray and left unread.
TokKind NextToken(TIEBufferedReader& r, std::string& text, bool strictSeparators) {
  text.clear();
  for (;;) {
    int c = r.Peek();
    if (c < 0) return TokKind::End;
    if (c == '#') {
      r.Get();
      while ((c = r.Peek()) >= 0 && c != '\n' && c != '\r') {
        r.Get();
        if (text.size() < kMaxCommentChars) text += char(c);
      }
      const size_t a = text.find_first_not_of(" \t\v\f");
      const size_t b = text.find_last_not_of(" \t\v\f");
      text = a == std::string::npos ? std::string() : text.substr(a, b - a + 1);
      return TokKind::Comment;
    }
    if (IsAlnum(c)) {
      while (IsAlnum(c = r.Peek())) {
        r.Get();
        if (text.size() < 24) text += char(c);
      }
      return TokKind::Word;
    }
    if (strictSeparators && !IsSpace(c)) return TokKind::Stray;
    r.Get();
  }
}

// Decimal value of a token; -1 when it is not a number. Values beyond 10^15 are
// held at 10^15 (they fail the size checks all the same).
int64_t Number(const std::string& t) {
  if (t.empty()) return -1;
  int64_t v = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return -1;
    v = std::min<int64_t>(v * 10 + (ch - '0'), 1000000000000000LL);
  }
  return v;
}

struct Header {
  int kind = 0;  // 1..6
  int64_t width = -1, height = -1, maxval = -1;
  std::vector<std::string> comments;
};

// Reads magic, width, height and (except P1/P4) the maximum value, then the one
// separator character that ends the header. Returns the failure and its detail.
TIEFailure ReadHeader(TIEBufferedReader& r, Header& h, std::string& detail, int maxTokens) {
  std::string t;
  int field = 0;  // 0 magic, 1 width, 2 height, 3 maxval
  int tokens = 0;
  for (;;) {
    if (maxTokens > 0 && ++tokens > maxTokens) {
      detail = "header too long";
      return TIEFailure::BadHeader;
    }
    const TokKind k = NextToken(r, t, true);
    if (k == TokKind::End) {
      detail = "header ends early";
      return TIEFailure::Truncated;
    }
    if (k == TokKind::Stray) {
      detail = "unexpected character in the header";
      return TIEFailure::BadHeader;
    }
    if (k == TokKind::Comment) {
      if (h.comments.size() < kMaxCommentLines) h.comments.push_back(t);
      continue;
    }
    if (field == 0) {
      if (t.size() != 2 || t[0] != 'P' || t[1] < '1' || t[1] > '6') {
        detail = "no P1-P6 magic";
        return TIEFailure::BadHeader;
      }
      h.kind = t[1] - '0';
      if (h.kind == 1 || h.kind == 4) h.maxval = 1;
    } else if (field == 1) {
      h.width = Number(t);
    } else if (field == 2) {
      h.height = Number(t);
      if (h.width <= 0 || h.height <= 0) {
        detail = "image size " + std::to_string(h.width) + "x" + std::to_string(h.height);
        return TIEFailure::BadHeader;
      }
    } else {
      h.maxval = Number(t);
    }
    ++field;
    if (field == 3 && (h.kind == 1 || h.kind == 4)) break;
    if (field == 4) break;
  }
  if (h.maxval < 1 || h.maxval > 65535) {
    detail = "maximum value " + std::to_string(h.maxval);
    return TIEFailure::BadHeader;
  }
  r.Get();  // the one separator after the last header field
  return TIEFailure::None;
}

uint8_t Scale(int64_t v, int64_t maxval) {
  if (v >= maxval) return 255;
  if (maxval == 255) return uint8_t(v);
  return uint8_t(v * 255 / maxval);
}

void ReportRow(const TProgressRec& progress, int rowsDone) { progress.Report(rowsDone); }

}  // namespace

void PXMReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                   bool paramsOnly) {
  params.PXM_CommentLines.clear();
  TIEBufferedReader r(stream);
  Header h;
  std::string detail;
  const TIEFailure failure = ReadHeader(r, h, detail, 0);
  params.PXM_CommentLines = h.comments;
  if (failure != TIEFailure::None) {
    progress.Fail(failure, detail);
    return;
  }
  const bool bilevel = h.kind == 1 || h.kind == 4;
  const bool colour = h.kind == 3 || h.kind == 6;
  params.PixelWidth = int(std::min<int64_t>(h.width, INT32_MAX));
  params.PixelHeight = int(std::min<int64_t>(h.height, INT32_MAX));
  params.SetResolutionX(DefaultResolutionX);
  params.SetResolutionY(DefaultResolutionY);
  params.SetFilePalette(nullptr, 0);
  params.BitsPerSample = bilevel ? 1 : 8;
  params.SamplesPerPixel = colour ? 3 : 1;
  if (paramsOnly) return;

  // Every pixel takes at least one byte, or one bit in P4.
  if (!IECheckImageSize(h.width, h.height, progress, r.Remaining(), h.kind == 4 ? 8 : 1)) return;
  const int w = int(h.width), hh = int(h.height);
  if (!bitmap.AllocatePixels(w, hh, bilevel ? ie1bw : ie24bgr)) {
    progress.Fail(TIEFailure::TooLarge, "cannot allocate the bitmap");
    return;
  }
  progress.per1 = 100.0 / hh;
  const size_t rowBytes = size_t(bitmap.RowBytes());
  std::vector<uint8_t> row(rowBytes, 0);
  const bool wide = h.maxval > 255;  // two bytes per sample in raw data
  const int samples = colour ? 3 : 1;
  std::vector<uint8_t> raw;
  if (h.kind == 5 || h.kind == 6) raw.resize(size_t(w) * samples * (wide ? 2 : 1));
  std::string t;

  int y = 0;
  bool truncated = false;
  for (; y < hh && !truncated; ++y) {
    if (progress.Aborted()) break;
    std::fill(row.begin(), row.end(), 0);
    switch (h.kind) {
      case 1: {
        for (int x = 0; x < w;) {
          const int c = r.Get();
          if (c < 0) {
            truncated = true;
            break;
          }
          if (c == '#') {  // a comment runs to the end of its line
            int d;
            while ((d = r.Peek()) >= 0 && d != '\n' && d != '\r') r.Get();
            continue;
          }
          if (c != '0' && c != '1') continue;
          if (c == '0') row[size_t(x >> 3)] |= uint8_t(0x80 >> (x & 7));
          ++x;
        }
        break;
      }
      case 2:
      case 3: {
        const int n = w * samples;
        for (int i = 0; i < n; ++i) {
          TokKind k;
          while ((k = NextToken(r, t, false)) == TokKind::Comment) {
          }
          if (k != TokKind::Word) {
            truncated = true;
            break;
          }
          const uint8_t v = Scale(std::max<int64_t>(Number(t), 0), h.maxval);
          if (colour) {
            row[size_t(3 * (i / 3) + 2 - i % 3)] = v;  // red, green, blue into blue, green, red
          } else {
            row[size_t(3 * i)] = row[size_t(3 * i + 1)] = row[size_t(3 * i + 2)] = v;
          }
        }
        break;
      }
      case 4: {
        const int64_t n = (int64_t(w) + 7) / 8;
        if (r.Read(row.data(), n) != n) truncated = true;
        for (int64_t i = 0; i < n; ++i) row[size_t(i)] = uint8_t(~row[size_t(i)]);
        const int spare = int(n * 8 - w);
        if (spare > 0) row[size_t(n - 1)] &= uint8_t(0xFF << spare);
        break;
      }
      default: {  // 5, 6
        const int64_t got = r.Read(raw.data(), int64_t(raw.size()));
        if (got != int64_t(raw.size())) {
          truncated = true;
          std::fill(raw.begin() + got, raw.end(), 0);
        }
        const int n = w * samples;
        for (int i = 0; i < n; ++i) {
          const int64_t s = wide ? int64_t(GetBE16(raw.data() + 2 * i)) : raw[size_t(i)];
          const uint8_t v = Scale(s, h.maxval);
          if (colour) {
            row[size_t(3 * (i / 3) + 2 - i % 3)] = v;
          } else {
            row[size_t(3 * i)] = row[size_t(3 * i + 1)] = row[size_t(3 * i + 2)] = v;
          }
        }
        break;
      }
    }
    std::memcpy(bitmap.RowPointer(y), row.data(), rowBytes);
    ReportRow(progress, y + 1);
  }
  // Rows the data did not reach stay black.
  for (int k = y; k < hh; ++k) std::memset(bitmap.RowPointer(k), 0, rowBytes);
  r.Sync();
  if (truncated)
    progress.Fail(TIEFailure::Truncated, "pixel data ends in row " + std::to_string(y) + " of " + std::to_string(hh));
}

// ---------------------------------------------------------------------------
// Writing

void PXMWriteStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
  if (!bitmap.HasPixels()) {
    progress.Fail(TIEFailure::BadData, "no image to write");
    return;
  }
  const int w = bitmap.Width(), h = bitmap.Height();
  int kind = 6;
  if (bitmap.PixelType() == ie1bw || (params.BitsPerSample == 1 && params.SamplesPerPixel == 1)) kind = 4;
  else if (params.BitsPerSample == 8 && params.SamplesPerPixel == 1) kind = 5;

  TIEBitmap work;
  TIEBitmap* src = &bitmap;
  if (kind == 4 && bitmap.PixelType() != ie1bw) {
    TIEColorTriple two[2];
    IEMakeTwoColourBitmap(bitmap, work, two);
    src = &work;
  } else if (kind != 4 && bitmap.PixelType() != ie24bgr) {
    work.CopyFrom(bitmap);
    work.SetPixelType(ie24bgr);
    src = &work;
  }

  std::string head = "P" + std::to_string(kind) + " ";
  for (std::string line : params.PXM_CommentLines) {
    // A line break inside a comment would end it and spill text into the header.
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::replace(line.begin(), line.end(), '\r', ' ');
    head += "\n# " + line + "\n";
  }
  head += std::to_string(w) + " " + std::to_string(h);
  if (kind != 4) head += " 255";
  head += "\n";
  auto put = [&](const void* data, size_t n) {
    if (stream.Write(data, int64_t(n)) == int64_t(n)) return true;
    progress.Fail(TIEFailure::WriteFailed, "short write");
    return false;
  };
  if (!put(head.data(), head.size())) return;

  progress.per1 = 100.0 / h;
  const size_t outBytes = kind == 4 ? (size_t(w) + 7) / 8 : kind == 5 ? size_t(w) : size_t(w) * 3;
  std::vector<uint8_t> out(outBytes);
  for (int y = 0; y < h; ++y) {
    if (progress.Aborted()) return;
    const uint8_t* s = src->RowPointer(y);
    if (kind == 4) {
      for (size_t i = 0; i < outBytes; ++i) out[i] = uint8_t(~s[i]);
      const int spare = int(outBytes * 8 - size_t(w));
      if (spare > 0) out[outBytes - 1] &= uint8_t(0xFF << spare);
    } else if (kind == 5) {
      for (int x = 0; x < w; ++x)
        out[size_t(x)] = uint8_t((21 * s[3 * x + 2] + 71 * s[3 * x + 1] + 8 * s[3 * x]) / 100);
    } else {
      for (int x = 0; x < w; ++x) {
        out[size_t(3 * x)] = s[3 * x + 2];
        out[size_t(3 * x + 1)] = s[3 * x + 1];
        out[size_t(3 * x + 2)] = s[3 * x];
      }
    }
    if (!put(out.data(), out.size())) return;
    ReportRow(progress, y + 1);
  }
}

bool PXMProbe(TIEStream& stream) {
  uint8_t head[3];
  if (stream.Read(head, 3) != 3 || head[0] != 'P' || head[1] < '1' || head[1] > '6' ||
      !(IsSpace(head[2]) || head[2] == '#'))
    return false;
  stream.SeekRelative(-3);
  // Long comment blocks are fine; a header that goes on for pages is no header.
  TIEBufferedReader r(stream, stream.Position() + 65536, 4096);
  Header h;
  std::string detail;
  return ReadHeader(r, h, detail, kProbeTokens) == TIEFailure::None;
}

namespace {

// ".pbm" is bilevel, ".pgm" grey, ".ppm" colour: the name chooses the kind
// whatever the record says. A 1-bit bitmap would be written bilevel: the grey
// and colour kinds take it as 24-bit.
void PXMExtensionKind(const std::string& ext, TIEBitmap& bitmap, TIOParamsVals& params) {
  if (ext == ".pbm") {
    params.BitsPerSample = params.SamplesPerPixel = 1;
    return;
  }
  if (ext != ".pgm" && ext != ".ppm") return;
  params.BitsPerSample = 8;
  params.SamplesPerPixel = ext == ".pgm" ? 1 : 3;
  if (bitmap.PixelType() == ie1bw) bitmap.SetPixelType(ie24bgr);
}

// ".pxm" takes the kind that holds the picture; the named kinds say what they drop.
void PXMFit(TIEBitmap& bitmap, const TIEPictureTraits& picture, const std::string& ext, TIOParamsVals& params,
            std::vector<std::string>& losses) {
  if (ext == ".pbm") {
    if (!picture.BlackWhite) IEAddLoss(losses, kLossToBlackWhite);
  } else if (ext == ".pgm") {
    if (!picture.Grey) IEAddLoss(losses, kLossToGrey);
  } else if (ext != ".ppm") {
    params.BitsPerSample = picture.BlackWhite ? 1 : 8;
    params.SamplesPerPixel = picture.BlackWhite || picture.Grey ? 1 : 3;
    if (!picture.BlackWhite && bitmap.PixelType() == ie1bw) bitmap.SetPixelType(ie24bgr);
  }
  IEFitNoAlpha(picture, losses);
}

void PXMCodecRead(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                  TIEMask*) {
  PXMReadStream(stream, bitmap, params, progress, paramsOnly);
}

void PXMCodecWrite(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, TIEMask*) {
  PXMWriteStream(stream, bitmap, params, progress);
}

}  // namespace

const TIEFormatDescriptor& PXMFormat() {
  static const TIEFormatDescriptor d = [] {
    TIEFormatDescriptor f;
    f.Code = ioPXM;
    f.Title = "Portable Pixmap, GrayMap, BitMap";
    f.Suffixes = "PXM;PPM;PGM;PBM";
    f.MoreSuffixes = "PNM";
    f.OptionsPage = 0;
    f.Probe = &PXMProbe;
    f.ProbeOrder = 53;
    f.Read = &IEGuardedRead<&PXMCodecRead>;
    f.Write = &PXMCodecWrite;
    f.Fit = &PXMFit;
    f.ExtensionKind = &PXMExtensionKind;
    f.SaveNeeds24 = true;
    return f;
  }();
  return d;
}

}  // namespace tavrelo
