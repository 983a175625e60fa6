// SPDX-License-Identifier: GPL-3.0-or-later
// What the WMF and EMF record players share: a record's bytes, the drawing
// state and object table of a device context, and the drawing primitives over
// QPainter (logical coordinates in, output pixels drawn).
#pragma once

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRegion>
#include <QString>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "image/byte_order.h"
#include "image/ie_types.h"

namespace tavrelo::metafile {

constexpr uint32_t kPlaceableKey = 0x9AC6CDD7u;
constexpr uint32_t kEmfSignature = 0x464D4520u;  // " EMF"
constexpr int kMaxSavedStates = 1024;
constexpr int kMaxObjects = 65536;
constexpr int kMaxRegionRects = 2000;
// Output coordinates are clamped to this far outside any canvas we draw.
constexpr double kCoordLimit = double(1 << 22);
// Largest bitmap a record may carry, in pixels.
constexpr int64_t kMaxDibPixels = int64_t(1) << 25;
// Bitmap pixels one drawing may decode in all (a small compressed record can
// stand for a large bitmap, and a file can repeat it).
constexpr int64_t kMaxDrawingDibPixels = int64_t(1) << 30;
// Pattern brushes stay in the object table: each is held to a megapixel and
// all of them together to 64 megapixels; past that a pattern brush is solid.
constexpr int64_t kMaxPatternPixels = int64_t(1) << 20;
constexpr int64_t kMaxPatternPixelsInAll = int64_t(1) << 26;

// ---------------------------------------------------------------------------
// Reading records

// One record's bytes. Reads past the end give 0 and mark the record short.
class Rec {
 public:
  Rec(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  size_t Size() const { return n_; }
  const uint8_t* Data() const { return p_; }
  bool Short() const { return short_; }
  void MarkShort() { short_ = true; }
  bool Has(size_t off, size_t len) {
    if (off > n_ || len > n_ - off) {
      short_ = true;
      return false;
    }
    return true;
  }
  uint8_t U8(size_t off) { return Has(off, 1) ? p_[off] : 0; }
  uint16_t W(size_t off) { return Has(off, 2) ? GetLE16(p_ + off) : 0; }
  int16_t S(size_t off) { return int16_t(W(off)); }
  uint32_t D(size_t off) { return Has(off, 4) ? GetLE32(p_ + off) : 0; }
  int32_t L(size_t off) { return int32_t(D(off)); }
  double F(size_t off) {
    const uint32_t v = D(off);
    float f;
    std::memcpy(&f, &v, 4);
    return std::isfinite(f) ? double(f) : 0.0;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  bool short_ = false;
};

inline QColor ColorRef(uint32_t c) { return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)); }

inline double Clamp(double v) {
  if (!std::isfinite(v)) return 0;
  return std::clamp(v, -kCoordLimit, kCoordLimit);
}

// Code page 1252 for the bytes 0x80-0x9F; the rest is Latin-1.
QString DecodeAnsi(const uint8_t* p, size_t n);
// UTF-16LE, `chars` code units.
QString DecodeWide(const uint8_t* p, size_t chars);

// ---------------------------------------------------------------------------
// Device context

enum MapMode {
  MM_TEXT = 1,
  MM_LOMETRIC,
  MM_HIMETRIC,
  MM_LOENGLISH,
  MM_HIENGLISH,
  MM_TWIPS,
  MM_ISOTROPIC,
  MM_ANISOTROPIC
};

struct Pen {
  int style = 0;     // PS_SOLID ...; 5 = PS_NULL
  double width = 0;  // logical units
  QColor color = Qt::black;
  bool extended = false;  // made by ExtCreatePen
  bool geometric = false;
  std::vector<double> userDashes;  // PS_USERSTYLE entries, logical units
};

struct Brush {
  int style = 0;  // BS_SOLID 0, BS_NULL 1, BS_HATCHED 2, pattern 3/5/6
  QColor color = Qt::white;
  int hatch = 0;
  QImage pattern;  // pattern brushes
};

struct Font {
  double height = 0;   // logical units; < 0 character height, > 0 cell height
  int escapement = 0;  // tenths of a degree, counterclockwise
  int weight = 400;
  bool italic = false, underline = false, strikeOut = false;
  QString face;
};

struct Object {
  enum Kind { kPen, kBrush, kFont, kRegion, kOther } kind = kOther;
  Pen pen;
  Brush brush;
  Font font;
  QRegion region;  // WMF regions, logical rectangles (mapped when used)
  std::vector<QRect> regionRects;
};

struct DcState {
  Pen pen;
  Brush brush;
  Font font;
  QColor textColor = Qt::black;
  QColor bkColor = Qt::white;
  bool bkOpaque = true;
  bool winding = false;
  int rop2 = 13;  // R2_COPYPEN
  int textAlign = 0;
  int stretchMode = 1;
  int mapMode = MM_TEXT;
  QPointF winOrg{0, 0}, winExt{1, 1}, vpOrg{0, 0}, vpExt{1, 1};
  QTransform world;
  QPointF cur{0, 0};  // logical
  bool clockwise = false;
  double miterLimit = 10;
  bool clipOn = false;
  QRegion clip;  // output pixels
};

// Where the player draws: the painter (null while only measuring) and how
// device units of the file land on the output.
struct Target {
  QPainter* painter = nullptr;
  QTransform deviceToOut;
  QRect canvas;
  double devicePxPerMmX = 96 / 25.4, devicePxPerMmY = 96 / 25.4;
  // Output pixels the records may cover in all (see Player::Charge).
  int64_t workBudget = INT64_MAX;
};

// Everything the two record formats share: the state, the object table and the
// drawing primitives. Coordinates handed to the primitives are logical.
class Player {
 public:
  Player(const Target& t, const TProgressRec& progress) : t_(t), progress_(progress) {}

  // Bounds of what was drawn, output units (measuring mode).
  QRectF DrawnBounds() const { return bounds_; }
  bool Failed() const { return failed_; }
  // True when the drawing stopped because its work budget ran out.
  bool OverBudget() const { return overBudget_; }

 protected:
  DcState s_;
  std::vector<DcState> saved_;
  std::map<uint32_t, Object> objects_;
  Target t_;
  const TProgressRec& progress_;
  bool failed_ = false;
  int64_t dibPixels_ = 0;      // decoded by this drawing
  int64_t patternPixels_ = 0;  // kept in pattern brushes
  bool inPath_ = false;
  bool figureOpen_ = false;
  QPainterPath path_;  // output units
  bool clipDirty_ = true;
  QRectF bounds_;
  int64_t work_ = 0;  // charged so far
  bool overBudget_ = false;

  void Fail(const std::string& what) {
    if (!failed_) progress_.Fail(TIEFailure::BadData, what);
    failed_ = true;
  }

  // Charges the work of one painting: the output pixels of `out` on the canvas
  // plus a fixed cost per call. Past the target's budget the drawing stops as
  // "too complex"; false then, and nothing more is to be painted.
  bool Charge(const QRectF& out);

  // --- transforms -------------------------------------------------------
  QTransform Page() const;
  QTransform ToOut() const { return s_.world * Page() * t_.deviceToOut; }
  QPointF Out(QPointF p) const;
  // Output pixels per logical unit along x and y.
  double ScaleX() const;
  double ScaleY() const;
  bool FlipsY() const { return ToOut().determinant() < 0; }

  static QPainterPath Sane(QPainterPath p);
  QPainterPath OutPath(const QPainterPath& logical) const { return Sane(ToOut().map(logical)); }

  // --- drawing ----------------------------------------------------------
  QPainter* P();

  // Raster operation of pens and brushes; false when nothing is to be drawn.
  bool SetRop2(QPainter* p);

  bool HasPen() const { return s_.pen.style != 5; }
  bool HasBrush() const { return s_.brush.style != 1; }

  QBrush MakeBrush(const Brush& b) const;

  QPen MakePen() const;

  void Bound(const QRectF& r) { bounds_ = bounds_.isNull() ? r : bounds_.united(r); }

  // Fills and/or outlines a path given in output units, or adds it to the open path.
  void EmitOut(const QPainterPath& out, bool fill, bool stroke, bool closedFigure);
  void Emit(const QPainterPath& logical, bool fill, bool stroke, bool closedFigure);

  // Line from the current position, in or out of a path.
  void LineToOut(const QPointF& to);
  void MoveTo(QPointF p);
  void LineTo(QPointF p);

  void Polyline(const QPolygonF& pts, bool fromCurrent);
  void Polygons(const std::vector<QPolygonF>& polys);
  // Béziers: start point then groups of three (control, control, end).
  void Bezier(const QPolygonF& pts, bool fromCurrent);

  static QRectF Box(double l, double t, double r, double b) {
    return QRectF(QPointF(l, t), QPointF(r, b)).normalized();
  }

  void Rectangle(const QRectF& r);
  void Ellipse(const QRectF& r);
  void RoundRect(const QRectF& r, double w, double h);

  // Angle (degrees, counterclockwise on the page) of a point seen from the
  // ellipse's centre, as the ellipse's own parameter.
  static double EllipseAngle(const QRectF& r, QPointF p);
  // kind: 0 arc, 1 chord, 2 pie, 3 arc continuing from the current position.
  void ArcFamily(const QRectF& r, QPointF start, QPointF end, int kind);
  void AngleArc(QPointF c, double radius, double startDeg, double sweepDeg);

  // PolyDraw: point types 1 close, 2 line, 4 Bézier, 6 move.
  void PolyDraw(const QPolygonF& pts, const std::vector<uint8_t>& types);

  void SetPixel(QPointF at, QColor c);

  // --- paths ------------------------------------------------------------
  void BeginPath();
  void EndPath() { inPath_ = false; }
  void CloseFigure();
  void DrawPath(bool fill, bool stroke);
  void ClipPath(int mode);

  // --- clipping ---------------------------------------------------------
  QRegion Canvas() const { return QRegion(t_.canvas.adjusted(-1, -1, 1, 1)); }
  // The part of an area (output units) over the canvas as a region: a region
  // is built scan line by scan line, so a shape reaching far off the canvas is
  // cut to it first.
  QRegion AreaRegion(const QPainterPath& out) const;
  // mode: 1 and, 2 or, 3 xor, 4 diff, 5 copy.
  void CombineClip(const QRegion& r, int mode);
  QRegion LogicalRectRegion(const QRectF& r) const;
  void ResetClip();
  // Rectangles in device units of the file.
  QRegion DeviceRects(const std::vector<QRect>& rects) const;
  // Rectangles in logical units (WMF region objects).
  QRegion LogicalRects(const std::vector<QRect>& rects) const;
  void FillRegion(const QRegion& r, const Brush& b, bool invert);
  void FrameRegion(const QRegion& r, const Brush& b, double w, double h);

  // --- state ------------------------------------------------------------
  void Save();
  // relative < 0: that many levels back; > 0: the level with that number.
  void Restore(int n);

  // --- text -------------------------------------------------------------
  // Draws text at a logical reference point (the current position with
  // TA_UPDATECP). dx: advances in logical units (may be empty). opaqueRect:
  // a logical rectangle to fill with the background colour first (ETO_OPAQUE),
  // clipRect: clip the text to it (ETO_CLIPPED).
  void Text(QPointF ref, const QString& text, const std::vector<double>& dx, const QRectF* opaqueRect,
            const QRectF* clipRect);

  // --- bitmaps ----------------------------------------------------------
  // Copies src (a part of it) onto a logical rectangle with a raster operation.
  void Blit(const QImage& img, QRectF src, QRectF dst, uint32_t rop, bool useBrushIfNoSource, double opacity = 1);

  // A DIB given as its info block and its bits: decoded through the BMP
  // reader. keepAlpha keeps the fourth byte of 32-bit pixels (premultiplied).
  bool Dib(const uint8_t* info, size_t infoLen, const uint8_t* bits, size_t bitsLen, QImage& out, bool keepAlpha,
           bool* bottomUp = nullptr, int64_t maxPixels = kMaxDibPixels);

  // Keeps a pattern brush's bitmap within the budget of all patterns; false
  // (and the bitmap dropped) past it.
  bool KeepPattern(QImage& img);

  // --- objects ----------------------------------------------------------
  void SelectObject(const Object& o);
  static Pen MakeLogPen(uint32_t style, double width, uint32_t color);
  static Brush MakeLogBrush(uint32_t style, uint32_t color, uint32_t hatch);
  // A stock object (EMF handles with the top bit set).
  static bool Stock(uint32_t idx, Object& o);

  void Progress(size_t pos, size_t size, int& lastPercent);

 public:
  static bool MetafileTextAvailable();
};

}  // namespace tavrelo::metafile
