// SPDX-License-Identifier: GPL-3.0-or-later
#include "mview/frame_edit.h"

#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QString>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "formats/metafile.h"
#include "proc/resample.h"

namespace tavrelo {

namespace {

// The largest side Resize accepts; a result wider or taller than this fails with a message instead
// of being allocated.
constexpr int kMaxSide = 65535;

// A picture as R G B A rows, top row first.
struct Rgba {
  // A picture of w x h here always holds w * h * 4 bytes in px, which Row relies on.
  int w = 0, h = 0;
  bool alpha = false;  // the picture had an alpha plane
  std::vector<uint8_t> px;
  // The offset is computed in size_t so large pictures do not overflow int.
  uint8_t* Row(int y) { return px.data() + size_t(y) * size_t(w) * 4; }
};

// The alpha flag is taken from the bitmap before conversion, so FromRgba can keep a plane the
// source had even when every pixel is opaque.
Rgba ToRgba(TIEBitmap& bmp) {
  Rgba r;
  r.w = bmp.Width();
  r.h = bmp.Height();
  r.alpha = bmp.HasAlphaPlane();
  BitmapToRGBA(bmp, r.px);
  return r;
}

// Writes r into bmp as ie24bgr, with an alpha plane when r had one or some
// pixel is not opaque.
void FromRgba(Rgba& r, TIEBitmap& bmp) {
  // The scan reads every fourth byte from index 3 (the alpha bytes) and stops at the first one
  // that is not 255.
  bool alpha = r.alpha;
  for (size_t i = 3; !alpha && i < r.px.size(); i += 4) alpha = r.px[i] != 255;
  // The old plane is dropped first so that an opaque result does not keep a plane left from the
  // picture before.
  bmp.DropAlphaPlane();
  bmp.AllocatePixels(r.w, r.h, ie24bgr);
  for (int y = 0; y < r.h; ++y) {
    uint8_t* out = bmp.RowPointer(y);
    const uint8_t* in = r.Row(y);
    // R G B A in, B G R out: bytes 0 and 2 trade places and alpha goes to the separate plane
    // below.
    for (int x = 0; x < r.w; ++x, in += 4, out += 3) out[0] = in[2], out[1] = in[1], out[2] = in[0];
  }
  if (!alpha) return;
  TIEBitmap* plane = bmp.AlphaPlane();
  for (int y = 0; y < r.h; ++y) {
    uint8_t* out = plane->RowPointer(y);
    const uint8_t* in = r.Row(y);
    for (int x = 0; x < r.w; ++x) out[x] = in[size_t(x) * 4 + 3];
  }
}

// Lets each edit write `return Fail(why, ...)`; `why` may be null when the caller does not want
// the reason.
bool Fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// The part of the crop rectangle inside a picture of w x h.
void CropInside(const TFrameOp& op, int w, int h, int& x, int& y, int& cw, int& ch) {
  x = std::clamp(op.X, 0, w);
  y = std::clamp(op.Y, 0, h);
  cw = int(std::max<int64_t>(0, std::min<int64_t>(int64_t(op.X) + op.W, w) - x));
  ch = int(std::max<int64_t>(0, std::min<int64_t>(int64_t(op.Y) + op.H, h) - y));
}

bool Crop(TIEBitmap& bmp, const TFrameOp& op, std::string* why) {
  const int w = bmp.Width(), h = bmp.Height();
  int x, y, cw, ch;
  CropInside(op, w, h, x, y, cw, ch);
  // substr(5) drops "crop " from Describe, so the message shows only "x,y,w,h".
  if (op.W <= 0 || op.H <= 0 || cw <= 0 || ch <= 0)
    return Fail(why, "the crop " + op.Describe().substr(5) + " lies outside the " + std::to_string(w) + "x" +
                         std::to_string(h) + " picture");
  // A crop covering the whole picture leaves bmp exactly as it was, pixel type included.
  if (x == 0 && y == 0 && cw == w && ch == h) return true;
  Rgba in = ToRgba(bmp), out;
  out.w = cw, out.h = ch, out.alpha = in.alpha;
  out.px.resize(size_t(cw) * size_t(ch) * 4);
  for (int r = 0; r < ch; ++r) std::memcpy(out.Row(r), in.Row(y + r) + size_t(x) * 4, size_t(cw) * 4);
  FromRgba(out, bmp);
  return true;
}

bool Resize(TIEBitmap& bmp, const TFrameOp& op, std::string* why) {
  const int w = bmp.Width(), h = bmp.Height();
  int nw = 0, nh = 0;
  ResizedSize(op, w, h, nw, nh);
  if (nw < 1 || nh < 1 || nw > kMaxSide || nh > kMaxSide)
    return Fail(why, "a size of " + std::to_string(nw) + "x" + std::to_string(nh) + " is out of bounds (1 to 65535)");
  if (nw == w && nh == h) return true;
  // The resampler is fed ie24bgr, so other pixel types are converted first.
  if (bmp.PixelType() != ie24bgr) bmp.SetPixelType(ie24bgr);
  TIEBitmap scaled;
  scaled.AllocatePixels(nw, nh, ie24bgr);
  // Lanczos3 scales into a fresh bitmap of the target size, which then replaces the pixels of bmp.
  ResampleInto(bmp, scaled, rfLanczos3);
  bmp.DropAlphaPlane();
  bmp.CopyFrom(scaled);
  return true;
}

bool Rotate(TIEBitmap& bmp, const TFrameOp& op, std::string* why) {
  // This normalises negative and large angles: -90 gives 270, and 450 gives 90.
  const int angle = ((op.Angle % 360) + 360) % 360;
  if (angle != 90 && angle != 180 && angle != 270)
    return Fail(why, "a turn of " + std::to_string(op.Angle) + " degrees: 90, 180 or 270 only");
  Rgba in = ToRgba(bmp), out;
  out.alpha = in.alpha;
  out.w = angle == 180 ? in.w : in.h;
  out.h = angle == 180 ? in.h : in.w;
  out.px.resize(in.px.size());
  for (int y = 0; y < in.h; ++y) {
    const uint8_t* src = in.Row(y);
    for (int x = 0; x < in.w; ++x, src += 4) {
      int nx, ny;
      // For a clockwise quarter turn, source column x becomes row x and source row y becomes
      // column h-1-y. On a 4x2 picture the top-left pixel (0,0) lands at (1,0), the top-right of
      // the 2x4 result.
      if (angle == 90) nx = in.h - 1 - y, ny = x;  // clockwise
      else if (angle == 180) nx = in.w - 1 - x, ny = in.h - 1 - y;
      else nx = y, ny = in.w - 1 - x;
      std::memcpy(out.Row(ny) + size_t(nx) * 4, src, 4);
    }
  }
  FromRgba(out, bmp);
  return true;
}

void Flip(TIEBitmap& bmp, bool vertical) {
  Rgba in = ToRgba(bmp), out;
  out.w = in.w, out.h = in.h, out.alpha = in.alpha;
  out.px.resize(in.px.size());
  for (int y = 0; y < in.h; ++y) {
    // An upside-down flip moves whole rows; a left-right flip has to mirror each row pixel by
    // pixel.
    if (vertical) {
      std::memcpy(out.Row(in.h - 1 - y), in.Row(y), size_t(in.w) * 4);
      continue;
    }
    const uint8_t* src = in.Row(y);
    uint8_t* dst = out.Row(y);
    for (int x = 0; x < in.w; ++x) std::memcpy(dst + size_t(in.w - 1 - x) * 4, src + size_t(x) * 4, 4);
  }
  FromRgba(out, bmp);
}

// This splits 0xRRGGBB into its three channels; any top byte is ignored.
QColor ColourOf(uint32_t rgb) { return QColor(int((rgb >> 16) & 255), int((rgb >> 8) & 255), int(rgb & 255)); }

bool Caption(TIEBitmap& bmp, const TCaption& c, std::string* why) {
  if (c.Text.empty()) return true;
  if (!IETextDrawingAvailable()) return Fail(why, "text cannot be drawn here (no fonts)");
  Rgba r = ToRgba(bmp);
  {
    // The QImage paints straight into r.px without its own copy. The enclosing block ends the
    // painter before FromRgba reads the buffer back.
    QImage image(r.px.data(), r.w, r.h, r.w * 4, QImage::Format_RGBA8888);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QString text = QString::fromStdString(c.Text);
    QFont font(QString::fromStdString(c.Font.empty() ? std::string("Sans Serif") : c.Font));
    font.setBold(c.Bold);
    font.setStyleStrategy(QFont::PreferAntialias);
    // With a height of 200, the margin is 5 pixels and the default size is 20 pixels.
    const double margin = std::max(2.0, r.h / 40.0);
    double size = c.Size > 0 ? c.Size : std::max(10.0, r.h / 10.0);
    font.setPixelSize(std::max(1, int(std::lround(size))));
    // A line wider than the frame is set smaller until it fits.
    const double room = std::max(1.0, r.w - 2 * margin - 2 * c.Outline);
    for (int tries = 0; tries < 8; ++tries) {
      const double width = QFontMetricsF(font).horizontalAdvance(text);
      if (width <= room || size <= 4) break;
      size = std::max(4.0, std::floor(size * room / width));
      font.setPixelSize(int(size));
    }
    const QFontMetricsF fm(font);
    const double width = fm.horizontalAdvance(text);
    const double x = (r.w - width) / 2;
    double baseline = 0;
    switch (c.Position) {
      case TCaptionPosition::Top: baseline = margin + c.Outline + fm.ascent(); break;
      // Centre places the middle of the ascent-to-descent box on the middle row of the frame.
      case TCaptionPosition::Centre: baseline = (r.h + fm.ascent() - fm.descent()) / 2; break;
      case TCaptionPosition::Bottom: baseline = r.h - margin - c.Outline - fm.descent(); break;
    }
    QPainterPath path;
    path.addText(QPointF(x, baseline), font, text);
    // The pen is twice the outline width because half of the stroke falls inside the letters,
    // where the fill below covers it.
    if (c.Outline > 0)
      p.strokePath(path, QPen(ColourOf(c.OutlineColour), 2.0 * c.Outline, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.fillPath(path, ColourOf(c.Colour));
  }
  // A caption drawn over transparent pixels raises their alpha; since the picture already had an
  // alpha plane, the plane is kept.
  FromRgba(r, bmp);
  return true;
}

// A negative delay (the frame has none) takes the default, and a negative default counts as 0 ms.
int Resolved(int ms, int defaultMs) { return ms >= 0 ? ms : std::max(0, defaultMs); }

}  // namespace

// Designated initialisers leave every field not named at its default.
TFrameOp TFrameOp::Crop(int x, int y, int w, int h) {
  return {.Kind = TFrameOpKind::Crop, .X = x, .Y = y, .W = w, .H = h};
}
TFrameOp TFrameOp::Resize(int w, int h) { return {.Kind = TFrameOpKind::Resize, .W = w, .H = h}; }
TFrameOp TFrameOp::ResizePercent(double percent) { return {.Kind = TFrameOpKind::Resize, .Percent = percent}; }
TFrameOp TFrameOp::Rotate(int angle) { return {.Kind = TFrameOpKind::Rotate, .Angle = angle}; }
TFrameOp TFrameOp::Flip(bool vertical) { return {.Kind = TFrameOpKind::Flip, .Vertical = vertical}; }
// The caption is held through a shared const pointer, so copies of the op share one caption.
TFrameOp TFrameOp::Text(const TCaption& caption) {
  return {.Kind = TFrameOpKind::Caption, .Caption = std::make_shared<const TCaption>(caption)};
}

std::string TFrameOp::Describe() const {
  switch (Kind) {
    case TFrameOpKind::Crop:
      return "crop " + std::to_string(X) + "," + std::to_string(Y) + "," + std::to_string(W) + "," + std::to_string(H);
    case TFrameOpKind::Resize:
      // %g prints 50 as "resize 50%" and 12.5 as "resize 12.5%".
      if (Percent > 0) {
        char text[32];
        std::snprintf(text, sizeof text, "resize %g%%", Percent);
        return text;
      }
      return "resize " + std::to_string(W) + "x" + std::to_string(H);
    case TFrameOpKind::Rotate: return "rotate " + std::to_string(Angle);
    case TFrameOpKind::Flip: return Vertical ? "flip v" : "flip h";
    case TFrameOpKind::Caption: return "text \"" + (Caption ? Caption->Text : std::string()) + "\"";
  }
  return {};
}

// Percent wins over W/H. With a single side set, the other follows the aspect: 640x480 with W 320
// and H 0 gives 320x240. Every result is at least 1, so 3x1 at 10% gives 1x1. An empty input size
// is returned unchanged.
void ResizedSize(const TFrameOp& op, int w, int h, int& nw, int& nh) {
  nw = w, nh = h;
  if (w <= 0 || h <= 0) return;
  if (op.Percent > 0) {
    nw = int(std::lround(w * op.Percent / 100));
    nh = int(std::lround(h * op.Percent / 100));
  } else if (op.W > 0 && op.H > 0) {
    nw = op.W, nh = op.H;
  } else if (op.W > 0) {
    nw = op.W, nh = int(std::lround(double(h) * op.W / w));
  } else if (op.H > 0) {
    nh = op.H, nw = int(std::lround(double(w) * op.H / h));
  }
  nw = std::max(nw, 1), nh = std::max(nh, 1);
}

bool ApplyFrameOp(TIEBitmap& bmp, const TFrameOp& op, std::string* why) {
  if (!bmp.HasPixels()) return Fail(why, "no picture");
  switch (op.Kind) {
    case TFrameOpKind::Crop: return Crop(bmp, op, why);
    case TFrameOpKind::Resize: return Resize(bmp, op, why);
    case TFrameOpKind::Rotate: return Rotate(bmp, op, why);
    case TFrameOpKind::Flip: Flip(bmp, op.Vertical); return true;
    // A caption op without a caption counts as done.
    case TFrameOpKind::Caption: return op.Caption ? Caption(bmp, *op.Caption, why) : true;
  }
  return true;
}

bool ApplyFrameEdits(TIEBitmap& bmp, const TFrameEdits& edits, std::string* why) {
  for (const TFrameOp& op : edits)
    if (!ApplyFrameOp(bmp, op, why)) return false;
  return true;
}

// This follows the size effects of ApplyFrameOp without decoding. Flip and caption keep the size,
// and a crop with nothing inside leaves it unchanged. A rotation swaps the sides unless its
// normalised angle is 180.
void EditedSize(int& w, int& h, const TFrameEdits& edits) {
  for (const TFrameOp& op : edits) {
    if (w <= 0 || h <= 0) return;
    switch (op.Kind) {
      case TFrameOpKind::Crop: {
        int x, y, cw, ch;
        CropInside(op, w, h, x, y, cw, ch);
        if (cw > 0 && ch > 0) w = cw, h = ch;
        break;
      }
      case TFrameOpKind::Resize: ResizedSize(op, w, h, w, h); break;
      case TFrameOpKind::Rotate:
        if (((op.Angle % 360) + 360) % 360 != 180) std::swap(w, h);
        break;
      default: break;
    }
  }
}

// A count of 0 or less gives no picks.
std::vector<TFramePick> ReversePicks(int count) {
  std::vector<TFramePick> out;
  for (int i = count - 1; i >= 0; --i) out.push_back({i, -1});
  return out;
}

// One frame gives [0] and two frames give [0 1], because the backward loop only covers frames
// count-2 down to 1.
std::vector<TFramePick> PingPongPicks(int count) {
  std::vector<TFramePick> out;
  for (int i = 0; i < count; ++i) out.push_back({i, -1});
  for (int i = count - 2; i >= 1; --i) out.push_back({i, -1});
  return out;
}

std::vector<TFramePick> SpeedPicks(const std::vector<int>& delays, int defaultMs, double factor) {
  std::vector<TFramePick> out;
  // !(factor > 0) also catches NaN; both cases play at the normal speed.
  if (!(factor > 0)) factor = 1;
  for (size_t i = 0; i < delays.size(); ++i) {
    const double ms = Resolved(delays[i], defaultMs) / factor;
    // The delay is capped at 655350 ms (65535 hundredths) and rounded to whole hundredths. For
    // example, 50 ms at factor 2 gives 25 ms, which rounds to 3 hundredths, so 30 ms.
    const int64_t hundredths = std::llround(std::min(ms, 655350.0) / 10);
    out.push_back({int(i), int(std::max<int64_t>(hundredths, 1)) * 10});
  }
  return out;
}

// An n below 1 counts as 1, which keeps every delay as given, -1 included. Delays [40,-1,60,20,30]
// with default 100 and n 2 give {0,140}, {2,80}, {4,30}.
std::vector<TFramePick> EveryPicks(const std::vector<int>& delays, int defaultMs, int n) {
  std::vector<TFramePick> out;
  n = std::max(n, 1);
  for (size_t i = 0; i < delays.size(); i += size_t(n)) {
    int64_t sum = 0;
    for (size_t k = i; k < std::min(delays.size(), i + size_t(n)); ++k) sum += Resolved(delays[k], defaultMs);
    out.push_back({int(i), n == 1 ? delays[i] : int(std::min<int64_t>(sum, 655350))});
  }
  return out;
}

// Each frame is compared only with the last frame kept, never with the frame just before it.
// Delays [50,50,-1] with default 100, where frames 1 and 2 match frame 0, give {0,200}.
std::vector<TFramePick> DedupePicks(const std::vector<int>& delays, int defaultMs,
                                    const std::function<bool(int kept, int i)>& alike) {
  std::vector<TFramePick> out;
  std::vector<int64_t> sums;
  std::vector<bool> merged;
  for (int i = 0; i < int(delays.size()); ++i) {
    if (!out.empty() && alike(out.back().From, i)) {
      sums.back() += Resolved(delays[size_t(i)], defaultMs);
      merged.back() = true;
      continue;
    }
    out.push_back({i, -1});
    sums.push_back(Resolved(delays[size_t(i)], defaultMs));
    merged.push_back(false);
  }
  // A frame nothing was added to keeps its delay text as it was.
  for (size_t k = 0; k < out.size(); ++k)
    if (merged[k]) out[k].DelayMs = int(std::min<int64_t>(sums[k], 655350));
  return out;
}

// Channels are compared after conversion to RGBA. With tolerance 2, levels 100 and 103 differ;
// pixels fully transparent in both pictures are skipped.
bool FramesAlike(TIEBitmap& a, TIEBitmap& b, int tolerance) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
  std::vector<uint8_t> pa, pb;
  BitmapToRGBA(a, pa);
  BitmapToRGBA(b, pb);
  if (pa.size() != pb.size()) return false;
  for (size_t i = 0; i < pa.size(); i += 4) {
    if (pa[i + 3] == 0 && pb[i + 3] == 0) continue;
    for (size_t c = 0; c < 4; ++c)
      if (std::abs(int(pa[i + c]) - int(pb[i + c])) > tolerance) return false;
  }
  return true;
}

// Only spaces are trimmed. The "+" is skipped by hand because from_chars does not accept it. A
// lone "+", an empty text, trailing letters or a value out of int range all give false, while "-5"
// parses.
bool ParseDelayText(const std::string& text, int& ms) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  while (first < last && *first == ' ') ++first;
  while (last > first && last[-1] == ' ') --last;
  if (first < last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, ms);
  return first < last && ec == std::errc() && ptr == last;
}

// Negative numbers are treated like no delay at all.
int DelayOfText(const std::string& text) {
  int ms = 0;
  return ParseDelayText(text, ms) && ms >= 0 ? ms : -1;
}

}  // namespace tavrelo
