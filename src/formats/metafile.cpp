// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/metafile.h"

#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRegion>
#include <QString>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "formats/bmp.h"
#include "formats/metafile_records.h"
#include "image/byte_order.h"
#include "image/limits.h"
#include "image/settings.h"

namespace tavrelo {

namespace {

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

QColor ColorRef(uint32_t c) { return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)); }

double Clamp(double v) {
  if (!std::isfinite(v)) return 0;
  return std::clamp(v, -kCoordLimit, kCoordLimit);
}

// Code page 1252 for the bytes 0x80-0x9F; the rest is Latin-1.
QString DecodeAnsi(const uint8_t* p, size_t n) {
  static const char16_t k80[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                   0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                   0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  QString s;
  s.reserve(int(n));
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    s.append(QChar(b >= 0x80 && b < 0xA0 ? k80[b - 0x80] : char16_t(b)));
  }
  return s;
}

QString DecodeWide(const uint8_t* p, size_t chars) {
  QString s;
  s.reserve(int(chars));
  for (size_t i = 0; i < chars; ++i) s.append(QChar(char16_t(GetLE16(p + 2 * i))));
  return s;
}

// ---------------------------------------------------------------------------
// Device context

enum MapMode { MM_TEXT = 1, MM_LOMETRIC, MM_HIMETRIC, MM_LOENGLISH, MM_HIENGLISH, MM_TWIPS, MM_ISOTROPIC, MM_ANISOTROPIC };

struct Pen {
  int style = 0;       // PS_SOLID ...; 5 = PS_NULL
  double width = 0;    // logical units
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
  double height = 0;  // logical units; < 0 character height, > 0 cell height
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
};

// Everything the two record formats share: the state, the object table and the
// drawing primitives. Coordinates handed to the primitives are logical.
class Player {
 public:
  Player(const Target& t, const TProgressRec& progress) : t_(t), progress_(progress) {}

  // Bounds of what was drawn, output units (measuring mode).
  QRectF DrawnBounds() const { return bounds_; }
  bool Failed() const { return failed_; }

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

  void Fail(const std::string& what) {
    if (!failed_) progress_.Fail(TIEFailure::BadData, what);
    failed_ = true;
  }

  // --- transforms -------------------------------------------------------
  QTransform Page() const {
    double sx = 1, sy = 1;
    const double mmx = t_.devicePxPerMmX, mmy = t_.devicePxPerMmY;
    switch (s_.mapMode) {
      case MM_LOMETRIC: sx = mmx * 0.1, sy = -mmy * 0.1; break;
      case MM_HIMETRIC: sx = mmx * 0.01, sy = -mmy * 0.01; break;
      case MM_LOENGLISH: sx = mmx * 0.254, sy = -mmy * 0.254; break;
      case MM_HIENGLISH: sx = mmx * 0.0254, sy = -mmy * 0.0254; break;
      case MM_TWIPS: sx = mmx * 25.4 / 1440, sy = -mmy * 25.4 / 1440; break;
      case MM_ISOTROPIC:
      case MM_ANISOTROPIC: {
        sx = s_.winExt.x() != 0 ? s_.vpExt.x() / s_.winExt.x() : 1;
        sy = s_.winExt.y() != 0 ? s_.vpExt.y() / s_.winExt.y() : 1;
        if (s_.mapMode == MM_ISOTROPIC) {
          const double m = std::min(std::fabs(sx), std::fabs(sy));
          sx = std::copysign(m, sx);
          sy = std::copysign(m, sy);
        }
        break;
      }
      default: break;
    }
    return QTransform(sx, 0, 0, sy, s_.vpOrg.x() - s_.winOrg.x() * sx, s_.vpOrg.y() - s_.winOrg.y() * sy);
  }
  QTransform ToOut() const { return s_.world * Page() * t_.deviceToOut; }
  QPointF Out(QPointF p) const {
    const QPointF q = ToOut().map(p);
    return {Clamp(q.x()), Clamp(q.y())};
  }
  // Output pixels per logical unit along x and y.
  double ScaleX() const {
    const QTransform m = ToOut();
    return std::hypot(m.m11(), m.m12());
  }
  double ScaleY() const {
    const QTransform m = ToOut();
    return std::hypot(m.m21(), m.m22());
  }
  bool FlipsY() const { return ToOut().determinant() < 0; }

  static QPainterPath Sane(QPainterPath p) {
    for (int i = 0; i < p.elementCount(); ++i) {
      const QPainterPath::Element e = p.elementAt(i);
      if (!std::isfinite(e.x) || !std::isfinite(e.y) || std::fabs(e.x) > kCoordLimit ||
          std::fabs(e.y) > kCoordLimit)
        p.setElementPositionAt(i, Clamp(e.x), Clamp(e.y));
    }
    return p;
  }
  QPainterPath OutPath(const QPainterPath& logical) const { return Sane(ToOut().map(logical)); }

  // --- drawing ----------------------------------------------------------
  QPainter* P() {
    QPainter* p = t_.painter;
    if (!p) return nullptr;
    if (clipDirty_) {
      p->setTransform(QTransform());
      if (s_.clipOn) p->setClipRegion(s_.clip);
      else p->setClipping(false);
      clipDirty_ = false;
    }
    p->setTransform(QTransform());
    p->setCompositionMode(QPainter::CompositionMode_SourceOver);
    p->setOpacity(1);
    return p;
  }

  // Raster operation of pens and brushes; false when nothing is to be drawn.
  bool SetRop2(QPainter* p) {
    using CM = QPainter::CompositionMode;
    CM m = QPainter::CompositionMode_SourceOver;
    switch (s_.rop2) {
      case 1: m = QPainter::RasterOp_ClearDestination; break;
      case 2: m = QPainter::RasterOp_NotSourceAndNotDestination; break;
      case 3: m = QPainter::RasterOp_NotSourceAndDestination; break;
      case 4: m = QPainter::RasterOp_NotSource; break;
      case 5: m = QPainter::RasterOp_SourceAndNotDestination; break;
      case 6: m = QPainter::RasterOp_NotDestination; break;
      case 7: m = QPainter::RasterOp_SourceXorDestination; break;
      case 8: m = QPainter::RasterOp_NotSourceOrNotDestination; break;
      case 9: m = QPainter::RasterOp_SourceAndDestination; break;
      case 10: m = QPainter::RasterOp_NotSourceXorDestination; break;
      case 11: return false;  // R2_NOP
      case 12: m = QPainter::RasterOp_NotSourceOrDestination; break;
      case 14: m = QPainter::RasterOp_SourceOrNotDestination; break;
      case 15: m = QPainter::RasterOp_SourceOrDestination; break;
      case 16: m = QPainter::RasterOp_SetDestination; break;
      default: break;
    }
    p->setCompositionMode(CM(m));
    return true;
  }

  bool HasPen() const { return s_.pen.style != 5; }
  bool HasBrush() const { return s_.brush.style != 1; }

  QBrush MakeBrush(const Brush& b) const {
    switch (b.style) {
      case 0: return QBrush(b.color);
      case 2: {
        static const Qt::BrushStyle kHatch[6] = {Qt::HorPattern,   Qt::VerPattern,   Qt::FDiagPattern,
                                                 Qt::BDiagPattern, Qt::CrossPattern, Qt::DiagCrossPattern};
        return QBrush(b.color, kHatch[std::clamp(b.hatch, 0, 5)]);
      }
      case 3:
      case 5:
      case 6:
        if (!b.pattern.isNull()) return QBrush(b.pattern);
        return QBrush(b.color);
      default: return QBrush(Qt::NoBrush);
    }
  }

  QPen MakePen() const {
    const Pen& pn = s_.pen;
    double w = pn.width * ScaleX();
    const bool thin = !(pn.extended && pn.geometric) && w <= 1.5;
    if (w < 1 || (pn.extended && !pn.geometric)) w = 1;
    w = std::min(w, 2.0 * std::max(t_.canvas.width(), t_.canvas.height()) + 16);
    QPen qp(pn.color, w);
    const int endcap = pn.style & 0x0F00, join = pn.style & 0xF000;
    qp.setCapStyle(w <= 1.5 ? Qt::FlatCap : endcap == 0x100 ? Qt::SquareCap : endcap == 0x200 ? Qt::FlatCap : Qt::RoundCap);
    qp.setJoinStyle(join == 0x1000 ? Qt::BevelJoin : join == 0x2000 ? Qt::MiterJoin : Qt::RoundJoin);
    qp.setMiterLimit(std::clamp(s_.miterLimit, 1.0, 100.0));
    // Styled lines: dashes in pixels for thin pens, in pen widths for the
    // geometric pens of ExtCreatePen; plain wide pens stay solid.
    const int style = pn.style & 0x0F;
    if (thin || (pn.extended && pn.geometric)) {
      QVector<qreal> d;
      switch (style) {
        case 1: d = thin ? QVector<qreal>{18, 6} : QVector<qreal>{3, 1}; break;
        case 2: d = thin ? QVector<qreal>{3, 3} : QVector<qreal>{1, 1}; break;
        case 3: d = thin ? QVector<qreal>{9, 6, 3, 6} : QVector<qreal>{3, 1, 1, 1}; break;
        case 4: d = thin ? QVector<qreal>{9, 3, 3, 3, 3, 3} : QVector<qreal>{3, 1, 1, 1, 1, 1}; break;
        case 7: {
          double sum = 0;
          for (double e : pn.userDashes) {
            const double v = std::clamp(e * (pn.geometric ? ScaleX() / w : 1.0), 0.1, 1e4);
            d.push_back(v);
            sum += v;
          }
          if (d.size() % 2) d.push_back(d.back());
          if (sum <= 0) d.clear();
          break;
        }
        default: break;
      }
      if (d.size() >= 2) qp.setDashPattern(d);
    }
    return qp;
  }

  void Bound(const QRectF& r) { bounds_ = bounds_.isNull() ? r : bounds_.united(r); }

  // Fills and/or outlines a path given in output units, or adds it to the open path.
  void EmitOut(const QPainterPath& out, bool fill, bool stroke, bool closedFigure) {
    if (inPath_) {
      path_.addPath(out);
      figureOpen_ = !closedFigure;
      return;
    }
    if (!t_.painter) {
      if ((fill && HasBrush()) || (stroke && HasPen())) Bound(out.boundingRect());
      return;
    }
    QPainter* p = P();
    if (!SetRop2(p)) return;
    if (fill && HasBrush()) {
      QPainterPath f = out;
      f.setFillRule(s_.winding ? Qt::WindingFill : Qt::OddEvenFill);
      if (s_.brush.style == 2 && s_.bkOpaque) p->fillPath(f, s_.bkColor);
      p->fillPath(f, MakeBrush(s_.brush));
    }
    if (stroke && HasPen()) {
      const QPen pen = MakePen();
      if (pen.style() == Qt::CustomDashLine && s_.bkOpaque) {
        QPen under = pen;
        under.setStyle(Qt::SolidLine);
        under.setColor(s_.bkColor);
        p->strokePath(out, under);
      }
      p->strokePath(out, pen);
    }
  }
  void Emit(const QPainterPath& logical, bool fill, bool stroke, bool closedFigure) {
    EmitOut(OutPath(logical), fill, stroke, closedFigure);
  }

  // Line from the current position, in or out of a path.
  void LineToOut(const QPointF& to) {
    if (inPath_) {
      if (!figureOpen_) path_.moveTo(Out(s_.cur));
      path_.lineTo(to);
      figureOpen_ = true;
      return;
    }
    QPainterPath l(Out(s_.cur));
    l.lineTo(to);
    EmitOut(l, false, true, false);
  }
  void MoveTo(QPointF p) {
    s_.cur = p;
    if (inPath_) figureOpen_ = false;
  }
  void LineTo(QPointF p) {
    LineToOut(Out(p));
    s_.cur = p;
  }

  void Polyline(const QPolygonF& pts, bool fromCurrent) {
    if (pts.isEmpty()) return;
    if (fromCurrent) {
      if (inPath_) {
        for (const QPointF& q : pts) LineTo(q);
        return;
      }
      QPolygonF all;
      all << s_.cur << pts;
      s_.cur = pts.back();
      QPainterPath l;
      l.addPolygon(all);
      Emit(l, false, true, false);
      return;
    }
    if (pts.size() < 2 && !inPath_) return;
    QPainterPath l;
    l.addPolygon(pts);
    Emit(l, false, true, false);
  }
  void Polygons(const std::vector<QPolygonF>& polys) {
    QPainterPath a;
    for (const QPolygonF& poly : polys) {
      if (poly.size() < 2) continue;
      a.addPolygon(poly);
      a.closeSubpath();
    }
    Emit(a, true, true, true);
  }
  // Béziers: start point then groups of three (control, control, end).
  void Bezier(const QPolygonF& pts, bool fromCurrent) {
    QPainterPath b;
    size_t i = 0;
    if (fromCurrent) {
      b.moveTo(s_.cur);
    } else {
      if (pts.isEmpty()) return;
      b.moveTo(pts[0]);
      i = 1;
    }
    for (; i + 2 < size_t(pts.size()); i += 3) b.cubicTo(pts[int(i)], pts[int(i + 1)], pts[int(i + 2)]);
    if (fromCurrent) {
      if (pts.size() >= 3) s_.cur = pts[int(((pts.size() / 3) * 3) - 1)];
      if (inPath_) {
        QPainterPath o = OutPath(b);
        if (!figureOpen_) path_.moveTo(o.elementAt(0).x, o.elementAt(0).y);
        for (int k = 1; k + 2 < o.elementCount(); k += 3)
          path_.cubicTo(QPointF(o.elementAt(k)), QPointF(o.elementAt(k + 1)), QPointF(o.elementAt(k + 2)));
        figureOpen_ = true;
        return;
      }
    }
    Emit(b, false, true, false);
  }

  static QRectF Box(double l, double t, double r, double b) { return QRectF(QPointF(l, t), QPointF(r, b)).normalized(); }

  void Rectangle(const QRectF& r) {
    QPainterPath p;
    p.addRect(r);
    Emit(p, true, true, true);
  }
  void Ellipse(const QRectF& r) {
    QPainterPath p;
    p.addEllipse(r);
    Emit(p, true, true, true);
  }
  void RoundRect(const QRectF& r, double w, double h) {
    QPainterPath p;
    p.addRoundedRect(r, std::fabs(w) / 2, std::fabs(h) / 2);
    Emit(p, true, true, true);
  }

  // Angle (degrees, counterclockwise on the page) of a point seen from the
  // ellipse's centre, as the ellipse's own parameter.
  static double EllipseAngle(const QRectF& r, QPointF p) {
    const QPointF c = r.center();
    const double rx = std::max(r.width() / 2, 1e-9), ry = std::max(r.height() / 2, 1e-9);
    return std::atan2(-(p.y() - c.y()) / ry, (p.x() - c.x()) / rx) * 180 / M_PI;
  }
  // kind: 0 arc, 1 chord, 2 pie, 3 arc continuing from the current position.
  void ArcFamily(const QRectF& r, QPointF start, QPointF end, int kind) {
    const double a0 = EllipseAngle(r, start), a1 = EllipseAngle(r, end);
    // Counterclockwise as seen on the output.
    bool ccw = !s_.clockwise;
    if (FlipsY()) ccw = !ccw;
    double sweep = ccw ? a1 - a0 : a0 - a1;
    while (sweep <= 1e-9) sweep += 360;
    while (sweep > 360) sweep -= 360;
    if (!ccw) sweep = -sweep;
    QPainterPath p;
    if (kind == 2) {
      p.moveTo(r.center());
      p.arcTo(r, a0, sweep);
      p.closeSubpath();
    } else if (kind == 3) {
      p.moveTo(s_.cur);
      p.arcTo(r, a0, sweep);
      s_.cur = p.currentPosition();
      if (inPath_) {
        const QPainterPath o = OutPath(p);
        if (!figureOpen_) path_.moveTo(o.elementAt(0).x, o.elementAt(0).y);
        path_.connectPath(o);
        figureOpen_ = true;
        return;
      }
    } else {
      p.arcMoveTo(r, a0);
      p.arcTo(r, a0, sweep);
      if (kind == 1) p.closeSubpath();
    }
    Emit(p, kind == 1 || kind == 2, true, kind == 1 || kind == 2);
  }
  void AngleArc(QPointF c, double radius, double startDeg, double sweepDeg) {
    radius = std::fabs(radius);
    const QRectF r(c.x() - radius, c.y() - radius, 2 * radius, 2 * radius);
    sweepDeg = std::clamp(sweepDeg, -3600.0, 3600.0);
    // Angles count counterclockwise on the page, which on a y-down page is the
    // negative direction of the logical y.
    const double sign = FlipsY() ? -1 : 1;
    QPainterPath p;
    p.moveTo(s_.cur);
    const double a = std::isfinite(startDeg) ? startDeg * sign : 0;
    const QPointF first(c.x() + radius * std::cos(a * M_PI / 180), c.y() - radius * std::sin(a * M_PI / 180));
    p.lineTo(first);
    p.arcTo(r, a, sweepDeg * sign);
    s_.cur = p.currentPosition();
    if (inPath_) {
      const QPainterPath o = OutPath(p);
      if (!figureOpen_) path_.moveTo(o.elementAt(0).x, o.elementAt(0).y);
      path_.connectPath(o);
      figureOpen_ = true;
      return;
    }
    Emit(p, false, true, false);
  }

  // PolyDraw: point types 1 close, 2 line, 4 Bézier, 6 move.
  void PolyDraw(const QPolygonF& pts, const std::vector<uint8_t>& types) {
    QPainterPath p;
    p.moveTo(s_.cur);
    for (size_t i = 0; i < types.size(); ++i) {
      const int ty = types[i] & 6;
      if (ty == 6) {
        p.moveTo(pts[int(i)]);
      } else if (ty == 4) {
        if (i + 2 >= types.size()) break;
        p.cubicTo(pts[int(i)], pts[int(i + 1)], pts[int(i + 2)]);
        i += 2;
      } else {
        p.lineTo(pts[int(i)]);
      }
      if (types[i] & 1) p.closeSubpath();
    }
    s_.cur = p.currentPosition();
    if (inPath_) {
      path_.addPath(OutPath(p));
      figureOpen_ = true;
      return;
    }
    Emit(p, false, true, false);
  }

  void SetPixel(QPointF at, QColor c) {
    const QPointF o = Out(at);
    if (!t_.painter) return Bound(QRectF(o, QSizeF(1, 1)));
    P()->fillRect(QRectF(std::floor(o.x()), std::floor(o.y()), 1, 1), c);
  }

  // --- paths ------------------------------------------------------------
  void BeginPath() {
    inPath_ = true;
    figureOpen_ = false;
    path_ = QPainterPath();
  }
  void EndPath() { inPath_ = false; }
  void CloseFigure() {
    if (inPath_ && path_.elementCount() > 0) path_.closeSubpath();
    figureOpen_ = false;
  }
  void DrawPath(bool fill, bool stroke) {
    inPath_ = false;
    QPainterPath p = path_;
    path_ = QPainterPath();
    if (fill) {
      // Filling closes the open figures.
      QPainterPath closed;
      closed.setFillRule(p.fillRule());
      closed.addPath(p);
      closed.closeSubpath();
      EmitOut(closed, true, false, true);
    }
    if (stroke) EmitOut(p, false, true, false);
  }
  void ClipPath(int mode) {
    inPath_ = false;
    QPainterPath p = path_;
    path_ = QPainterPath();
    p.setFillRule(s_.winding ? Qt::WindingFill : Qt::OddEvenFill);
    CombineClip(AreaRegion(p), mode);
  }

  // --- clipping ---------------------------------------------------------
  QRegion Canvas() const { return QRegion(t_.canvas.adjusted(-1, -1, 1, 1)); }
  // The part of an area (output units) over the canvas as a region: a region
  // is built scan line by scan line, so a shape reaching far off the canvas is
  // cut to it first.
  QRegion AreaRegion(const QPainterPath& out) const {
    QPainterPath canvas;
    canvas.addRect(QRectF(t_.canvas.adjusted(-1, -1, 1, 1)));
    const QPainterPath inside = canvas.contains(out.boundingRect()) ? out : out.intersected(canvas);
    return QRegion(inside.toFillPolygon().toPolygon(), inside.fillRule());
  }
  // mode: 1 and, 2 or, 3 xor, 4 diff, 5 copy.
  void CombineClip(const QRegion& r, int mode) {
    const QRegion cur = s_.clipOn ? s_.clip : Canvas();
    switch (mode) {
      case 1: s_.clip = cur.intersected(r); break;
      case 2: s_.clip = cur.united(r); break;
      case 3: s_.clip = cur.xored(r); break;
      case 4: s_.clip = cur.subtracted(r); break;
      default: s_.clip = r; break;
    }
    s_.clipOn = true;
    clipDirty_ = true;
  }
  QRegion LogicalRectRegion(const QRectF& r) const {
    const QTransform m = ToOut();
    if (m.type() <= QTransform::TxScale) {
      const QRectF o = m.mapRect(r);
      return QRegion(QRect(QPoint(int(std::lround(Clamp(o.left()))), int(std::lround(Clamp(o.top())))),
                           QPoint(int(std::lround(Clamp(o.right()))) - 1, int(std::lround(Clamp(o.bottom()))) - 1)));
    }
    QPolygonF poly = m.map(QPolygonF(r));
    for (QPointF& q : poly) q = QPointF(Clamp(q.x()), Clamp(q.y()));
    QPainterPath area;
    area.addPolygon(poly);
    return AreaRegion(area);
  }
  void ResetClip() {
    s_.clipOn = false;
    s_.clip = QRegion();
    clipDirty_ = true;
  }
  // Rectangles in device units of the file.
  QRegion DeviceRects(const std::vector<QRect>& rects) const {
    std::vector<QRect> out;
    out.reserve(rects.size());
    QRectF all;
    for (const QRect& r : rects) {
      const QRectF o = t_.deviceToOut.mapRect(QRectF(r));
      const QRect q(QPoint(int(std::lround(Clamp(o.left()))), int(std::lround(Clamp(o.top())))),
                    QPoint(int(std::lround(Clamp(o.right()))) - 1, int(std::lround(Clamp(o.bottom()))) - 1));
      out.push_back(q);
      all = all.united(QRectF(q));
    }
    if (out.size() > size_t(kMaxRegionRects)) return QRegion(all.toAlignedRect());
    QRegion reg;
    for (const QRect& q : out) reg += q;
    return reg;
  }
  // Rectangles in logical units (WMF region objects).
  QRegion LogicalRects(const std::vector<QRect>& rects) const {
    QRegion reg;
    if (rects.size() > size_t(kMaxRegionRects)) {
      QRectF all;
      for (const QRect& r : rects) all = all.united(QRectF(r));
      return LogicalRectRegion(all);
    }
    for (const QRect& r : rects) reg += LogicalRectRegion(QRectF(r));
    return reg;
  }
  void FillRegion(const QRegion& r, const Brush& b, bool invert) {
    if (!t_.painter) return Bound(QRectF(r.boundingRect()));
    QPainter* p = P();
    QPainterPath path;
    path.addRegion(r);
    if (invert) {
      p->setCompositionMode(QPainter::RasterOp_NotDestination);
      p->fillPath(path, Qt::white);
      return;
    }
    if (b.style == 1) return;
    if (b.style == 2 && s_.bkOpaque) p->fillPath(path, s_.bkColor);
    p->fillPath(path, MakeBrush(b));
  }
  void FrameRegion(const QRegion& r, const Brush& b, double w, double h) {
    if (!t_.painter) return Bound(QRectF(r.boundingRect()));
    if (b.style == 1) return;
    const int fw = std::clamp(int(std::lround(std::fabs(w) * ScaleX())), 1, 1000);
    const int fh = std::clamp(int(std::lround(std::fabs(h) * ScaleY())), 1, 1000);
    QRegion inner = r.translated(fw, 0) & r.translated(-fw, 0) & r.translated(0, fh) & r.translated(0, -fh);
    QPainterPath path;
    path.addRegion(r - inner);
    P()->fillPath(path, MakeBrush(b));
  }

  // --- state ------------------------------------------------------------
  void Save() {
    if (saved_.size() >= size_t(kMaxSavedStates)) return;
    saved_.push_back(s_);
  }
  // relative < 0: that many levels back; > 0: the level with that number.
  void Restore(int n) {
    int depth = int(saved_.size());
    int target = n < 0 ? depth + n : n - 1;
    if (target < 0 || target >= depth) return;
    s_ = saved_[size_t(target)];
    saved_.resize(size_t(target));
    clipDirty_ = true;
  }

  // --- text -------------------------------------------------------------
  // Draws text at a logical reference point (the current position with
  // TA_UPDATECP). dx: advances in logical units (may be empty). opaqueRect:
  // a logical rectangle to fill with the background colour first (ETO_OPAQUE),
  // clipRect: clip the text to it (ETO_CLIPPED).
  void Text(QPointF ref, const QString& text, const std::vector<double>& dx, const QRectF* opaqueRect,
            const QRectF* clipRect) {
    const bool updateCp = s_.textAlign & 1;
    if (updateCp) ref = s_.cur;
    if (opaqueRect && t_.painter) {
      QPainter* p = P();
      QPainterPath r;
      r.addRect(*opaqueRect);
      p->fillPath(OutPath(r), s_.bkColor);
    }
    if (text.isEmpty() || !MetafileTextAvailable()) return;
    const double sy = ScaleY(), sx = ScaleX();
    QFont f(s_.font.face.isEmpty() ? QStringLiteral("Sans Serif") : s_.font.face);
    f.setStyleStrategy(QFont::PreferAntialias);
    f.setWeight(QFont::Weight(std::clamp(s_.font.weight == 0 ? 400 : s_.font.weight, 1, 1000)));
    f.setItalic(s_.font.italic);
    f.setUnderline(s_.font.underline);
    f.setStrikeOut(s_.font.strikeOut);
    double px = std::fabs(s_.font.height) * sy;
    if (s_.font.height == 0) px = 16;
    if (s_.font.height > 0) {
      QFont probe = f;
      probe.setPixelSize(100);
      const QFontMetricsF fm(probe);
      const double cell = fm.ascent() + fm.descent();
      if (cell > 0) px *= 100 / cell;
    }
    const int limit = std::max(16, 4 * std::max(t_.canvas.width(), t_.canvas.height()));
    f.setPixelSize(int(std::clamp(std::lround(px), 1L, long(std::min(limit, 20000)))));
    const QFontMetricsF fm(f);

    // Advances in output pixels.
    std::vector<double> adv;
    double total = 0;
    if (!dx.empty()) {
      for (int i = 0; i < text.size(); ++i) {
        const double a = i < int(dx.size()) ? dx[size_t(i)] * sx : fm.horizontalAdvance(text.at(i));
        adv.push_back(a);
        total += a;
      }
    } else {
      total = fm.horizontalAdvance(text);
    }
    double x = 0;
    switch (s_.textAlign & 6) {
      case 6: x = -total / 2; break;
      case 2: x = -total; break;
      default: break;
    }
    double y = fm.ascent();
    if ((s_.textAlign & 24) == 24) y = 0;
    else if (s_.textAlign & 8) y = -fm.descent();

    // Text stays upright on a page whose y runs upward; a rotating world
    // transform and the font's escapement turn it.
    const QTransform m = ToOut();
    double angle = s_.font.escapement / 10.0;
    if (!s_.world.isIdentity() && s_.world.type() >= QTransform::TxRotate) {
      const QPointF ax = m.map(QPointF(1, 0)) - m.map(QPointF(0, 0));
      angle += -std::atan2(ax.y(), ax.x()) * 180 / M_PI;
    }
    const QPointF at = Out(ref);
    QTransform local;
    local.translate(at.x(), at.y());
    local.rotate(-angle);
    const QRectF box(x, y - fm.ascent(), total, fm.ascent() + fm.descent());
    if (updateCp) {
      const double adv1 = sx > 0 ? total / sx : 0;
      s_.cur = ref + QPointF((s_.textAlign & 6) == 2 ? -adv1 : adv1, 0);
    }
    if (!t_.painter) return Bound(local.mapRect(box));
    QPainter* p = P();
    if (clipRect) {
      p->save();
      QPainterPath c;
      c.addRect(*clipRect);
      p->setClipPath(OutPath(c), s_.clipOn ? Qt::IntersectClip : Qt::ReplaceClip);
    }
    p->setTransform(local);
    if (s_.bkOpaque && !opaqueRect) p->fillRect(box, s_.bkColor);
    p->setFont(f);
    p->setPen(s_.textColor);
    if (adv.empty()) {
      p->drawText(QPointF(x, y), text);
    } else {
      double cx = x;
      for (int i = 0; i < text.size(); ++i) {
        p->drawText(QPointF(cx, y), QString(text.at(i)));
        cx += adv[size_t(i)];
      }
    }
    if (clipRect) {
      p->restore();
      clipDirty_ = true;
    }
    p->setTransform(QTransform());
  }

  // --- bitmaps ----------------------------------------------------------
  // Copies src (a part of it) onto a logical rectangle with a raster operation.
  void Blit(const QImage& img, QRectF src, QRectF dst, uint32_t rop, bool useBrushIfNoSource, double opacity = 1) {
    QTransform m = ToOut();
    if (!t_.painter) return Bound(m.mapRect(dst.normalized()));
    QPainter* p = P();
    const int ropCode = int((rop >> 16) & 0xFF);
    if (img.isNull() || useBrushIfNoSource) {
      QPainterPath r;
      r.addRect(dst.normalized());
      const QPainterPath o = OutPath(r);
      switch (ropCode) {
        case 0x00: p->fillPath(o, Qt::black); return;
        case 0xFF: p->fillPath(o, Qt::white); return;
        case 0x55: p->setCompositionMode(QPainter::RasterOp_NotDestination); p->fillPath(o, Qt::white); return;
        case 0x5A: p->setCompositionMode(QPainter::RasterOp_SourceXorDestination); break;
        case 0xAA: return;  // destination unchanged
        default: break;
      }
      if (!HasBrush()) return;
      if (s_.brush.style == 2 && s_.bkOpaque) p->fillPath(o, s_.bkColor);
      p->fillPath(o, MakeBrush(s_.brush));
      return;
    }
    switch (ropCode) {
      case 0xEE: p->setCompositionMode(QPainter::RasterOp_SourceOrDestination); break;
      case 0x88: p->setCompositionMode(QPainter::RasterOp_SourceAndDestination); break;
      case 0x66: p->setCompositionMode(QPainter::RasterOp_SourceXorDestination); break;
      case 0x44: p->setCompositionMode(QPainter::RasterOp_SourceAndNotDestination); break;
      case 0x33: p->setCompositionMode(QPainter::RasterOp_NotSource); break;
      case 0x11: p->setCompositionMode(QPainter::RasterOp_NotSourceAndNotDestination); break;
      case 0xBB: p->setCompositionMode(QPainter::RasterOp_NotSourceOrDestination); break;
      case 0xAA: return;
      default: break;
    }
    // Source part inside the image; a mirrored destination mirrors the picture.
    src = src.normalized().intersected(QRectF(img.rect()));
    if (src.isEmpty()) return;
    QImage part = img.copy(src.toAlignedRect());
    const bool mx = dst.width() < 0, my = dst.height() < 0;
    if (mx || my) part = part.mirrored(mx, my);
    dst = dst.normalized();
    const QRectF o = m.mapRect(dst);
    if (!std::isfinite(o.width()) || std::fabs(o.left()) > kCoordLimit || std::fabs(o.top()) > kCoordLimit ||
        o.width() > kCoordLimit || o.height() > kCoordLimit)
      return;
    p->setRenderHint(QPainter::SmoothPixmapTransform, s_.stretchMode == 4);
    p->setOpacity(opacity);
    if (m.type() <= QTransform::TxScale) {
      p->drawImage(o, part);
    } else {
      p->setTransform(m);
      p->drawImage(dst, part);
      p->setTransform(QTransform());
    }
  }

  // A DIB given as its info block and its bits: decoded through the BMP
  // reader. keepAlpha keeps the fourth byte of 32-bit pixels (premultiplied).
  bool Dib(const uint8_t* info, size_t infoLen, const uint8_t* bits, size_t bitsLen, QImage& out, bool keepAlpha,
           bool* bottomUp = nullptr, int64_t maxPixels = kMaxDibPixels) {
    if (infoLen < 12) return false;
    const uint32_t hs = GetLE32(info);
    if (hs < 12 || hs > infoLen) return false;
    int64_t w, h;
    int bitCount, compression = 0;
    uint32_t used = 0;
    if (hs == 12) {
      w = GetLE16(info + 4);
      h = int16_t(GetLE16(info + 6));
      bitCount = GetLE16(info + 10);
    } else {
      if (hs < 40 && hs != 16 && hs != 64) return false;
      if (infoLen < 20) return false;
      w = int32_t(GetLE32(info + 4));
      h = int32_t(GetLE32(info + 8));
      bitCount = GetLE16(info + 14);
      compression = hs >= 20 ? int(GetLE32(info + 16)) : 0;
      used = hs >= 36 ? GetLE32(info + 32) : 0;
    }
    const bool topDown = h < 0;
    if (bottomUp) *bottomUp = !topDown;
    h = std::llabs(h);
    if (w <= 0 || h <= 0 || w * h > maxPixels) return false;
    dibPixels_ += w * h;
    if (dibPixels_ > kMaxDrawingDibPixels) {
      Fail("the bitmaps come to more than " + std::to_string(kMaxDrawingDibPixels) + " pixels");
      return false;
    }
    // Lay the DIB out packed: header, colour table (and masks), bits.
    int64_t colours = used > 256 ? 0 : used;
    if (colours == 0 && bitCount <= 8) colours = int64_t(1) << bitCount;
    int64_t table = colours * (hs == 12 ? 3 : 4);
    if (compression == 3 && hs == 40) table += 12;
    const size_t head = size_t(hs + table);
    if (!bits) {  // packed: the bits follow the colour table in the same block
      bits = info + std::min(head, infoLen);
      bitsLen = infoLen > head ? infoLen - head : 0;
    }
    std::vector<uint8_t> packed(head + bitsLen, 0);
    std::memcpy(packed.data(), info, std::min(infoLen, head));
    if (bitsLen) std::memcpy(packed.data() + head, bits, bitsLen);
    TIEMemoryStream ms(std::move(packed));
    TIEBitmap bmp;
    TIOParamsVals params;
    std::atomic<bool> aborted = false;
    TProgressRec pr;
    pr.Aborting = &aborted;
    BMPReadStream(ms, bmp, params, pr, ms.Size(), true, false);
    if (aborted || !bmp.HasPixels()) return false;
    const int bw = bmp.Width(), bh = bmp.Height();
    QImage img(bw, bh, keepAlpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    if (img.isNull()) return false;
    QRgb c0 = qRgb(0, 0, 0), c1 = qRgb(255, 255, 255);
    if (bmp.PixelType() == ie1bw && params.FilePaletteCount >= 2) {
      const TIEColorTriple a = params.FilePalette[0], b = params.FilePalette[1];
      c0 = qRgb(a.r, a.g, a.b);
      c1 = qRgb(b.r, b.g, b.b);
    }
    if (bmp.PixelType() != ie1bw && bmp.PixelType() != ie24bgr) bmp.SetPixelType(ie24bgr);
    for (int y = 0; y < bh; ++y) {
      const uint8_t* row = bmp.RowPointer(y);
      QRgb* o = reinterpret_cast<QRgb*>(img.scanLine(y));
      if (bmp.PixelType() == ie1bw) {
        for (int x = 0; x < bw; ++x) o[x] = ((row[x >> 3] >> (7 - (x & 7))) & 1) ? c1 : c0;
      } else {
        for (int x = 0; x < bw; ++x) o[x] = qRgb(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
      }
    }
    if (keepAlpha && bitCount == 32 && compression == 0 && bitsLen >= size_t(w) * size_t(h) * 4) {
      for (int y = 0; y < bh; ++y) {
        const uint8_t* srow = bits + size_t(topDown ? y : bh - 1 - y) * size_t(w) * 4;
        QRgb* o = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < bw; ++x) {
          const int a = srow[4 * x + 3];
          o[x] = qRgba(std::min(qRed(o[x]), a), std::min(qGreen(o[x]), a), std::min(qBlue(o[x]), a), a);
        }
      }
    }
    out = img;
    return true;
  }

  // Keeps a pattern brush's bitmap within the budget of all patterns; false
  // (and the bitmap dropped) past it.
  bool KeepPattern(QImage& img) {
    if (img.isNull()) return false;
    patternPixels_ += int64_t(img.width()) * img.height();
    if (patternPixels_ <= kMaxPatternPixelsInAll) return true;
    img = QImage();
    return false;
  }

  // --- objects ----------------------------------------------------------
  void SelectObject(const Object& o) {
    switch (o.kind) {
      case Object::kPen: s_.pen = o.pen; break;
      case Object::kBrush: s_.brush = o.brush; break;
      case Object::kFont: s_.font = o.font; break;
      default: break;
    }
  }
  static Pen MakeLogPen(uint32_t style, double width, uint32_t color) {
    Pen p;
    p.style = int(style);
    p.width = width;
    p.color = ColorRef(color);
    return p;
  }
  static Brush MakeLogBrush(uint32_t style, uint32_t color, uint32_t hatch) {
    Brush b;
    b.style = int(style);
    b.color = ColorRef(color);
    b.hatch = int(hatch);
    if (b.style != 0 && b.style != 1 && b.style != 2) b.style = 0;
    return b;
  }
  // A stock object (EMF handles with the top bit set).
  static bool Stock(uint32_t idx, Object& o) {
    switch (idx & 0x7FFFFFFF) {
      case 0: o.kind = Object::kBrush, o.brush = MakeLogBrush(0, 0xFFFFFF, 0); return true;
      case 1: o.kind = Object::kBrush, o.brush = MakeLogBrush(0, 0xC0C0C0, 0); return true;
      case 2: o.kind = Object::kBrush, o.brush = MakeLogBrush(0, 0x808080, 0); return true;
      case 3: o.kind = Object::kBrush, o.brush = MakeLogBrush(0, 0x404040, 0); return true;
      case 4: o.kind = Object::kBrush, o.brush = MakeLogBrush(0, 0, 0); return true;
      case 5: o.kind = Object::kBrush, o.brush = MakeLogBrush(1, 0, 0); return true;
      case 6: o.kind = Object::kPen, o.pen = MakeLogPen(0, 0, 0xFFFFFF); return true;
      case 7: o.kind = Object::kPen, o.pen = MakeLogPen(0, 0, 0); return true;
      case 8: o.kind = Object::kPen, o.pen = MakeLogPen(5, 0, 0); return true;
      case 10: case 11: case 12: case 13: case 14: case 16: case 17:
        o.kind = Object::kFont;
        o.font = Font();
        return true;
      case 18: o.kind = Object::kBrush, o.brush = MakeLogBrush(0, 0xFFFFFF, 0); return true;
      case 19: o.kind = Object::kPen, o.pen = MakeLogPen(0, 0, 0); return true;
      default: return false;
    }
  }

  void Progress(size_t pos, size_t size, int& lastPercent) {
    const int pc = size ? int(pos * 100 / size) : 100;
    if (pc != lastPercent) {
      lastPercent = pc;
      progress_.ReportPercent(pc);
    }
  }

 public:
  static bool MetafileTextAvailable();
};

std::once_flag g_appOnce;

bool Player::MetafileTextAvailable() {
  std::call_once(g_appOnce, [] {
    if (QCoreApplication::instance()) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "tavrelo";
    static char* argv[] = {name, nullptr};
    // Lives as long as the process: fonts need it for every later drawing.
    new QGuiApplication(argc, argv);
  });
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

// ---------------------------------------------------------------------------
// WMF

struct WmfHeader {
  bool placeable = false;
  QRect bbox;  // logical units (placeable)
  int inch = 0;
  size_t recordsAt = 0;  // first record
};

bool ParseWmfHeader(const std::vector<uint8_t>& d, WmfHeader& h) {
  size_t at = 0;
  if (d.size() >= 22 && GetLE32(d.data()) == kPlaceableKey) {
    h.placeable = true;
    const int l = int16_t(GetLE16(&d[6])), t = int16_t(GetLE16(&d[8])), r = int16_t(GetLE16(&d[10])),
              b = int16_t(GetLE16(&d[12]));
    h.bbox = QRect(QPoint(std::min(l, r), std::min(t, b)), QPoint(std::max(l, r) - 1, std::max(t, b) - 1));
    h.inch = GetLE16(&d[14]);
    at = 22;
  }
  if (d.size() < at + 18) return false;
  const uint16_t type = GetLE16(&d[at]), headerWords = GetLE16(&d[at + 2]), version = GetLE16(&d[at + 4]);
  if ((type != 1 && type != 2) || headerWords != 9 || (version != 0x0100 && version != 0x0300)) return false;
  h.recordsAt = at + 18;
  return true;
}

class WmfPlayer : public Player {
 public:
  WmfPlayer(const Target& t, const TProgressRec& progress, const WmfHeader& h, QRectF device)
      : Player(t, progress), h_(h) {
    // The picture's frame is the device: an anisotropic page whose viewport is
    // that frame, so that the file's window lands on it.
    s_.mapMode = MM_ANISOTROPIC;
    s_.winOrg = s_.vpOrg = device.topLeft();
    s_.winExt = s_.vpExt = QPointF(device.width(), device.height());
  }

  // First window origin and extent the file sets (plain files).
  bool sawWindowExt = false, sawWindowOrg = false;
  QPointF firstWinOrg, firstWinExt;
  int firstFixedMapMode = 0;

  void Play(const std::vector<uint8_t>& d) {
    size_t pos = h_.recordsAt;
    int last = -1;
    while (pos + 6 <= d.size() && !failed_) {
      if (progress_.Aborted()) return;
      const uint32_t words = GetLE32(&d[pos]);
      const uint16_t fn = GetLE16(&d[pos + 4]);
      if (fn == MetaEof) return;
      if (words < 3 || uint64_t(words) * 2 > d.size() - pos) {
        Fail("record 0x" + Hex(fn) + " at byte " + std::to_string(pos) + " runs past the end");
        return;
      }
      Rec r(&d[pos], size_t(words) * 2);
      Record(fn, r);
      if (r.Short() && !failed_) Fail("record 0x" + Hex(fn) + " at byte " + std::to_string(pos) + " is too short");
      pos += size_t(words) * 2;
      Progress(pos, d.size(), last);
    }
  }

 private:
  const WmfHeader& h_;
  std::set<uint32_t> free_;
  uint32_t next_ = 0;

  static std::string Hex(int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
    return b;
  }
  // Parameter word i (signed).
  static int16_t Wd(Rec& r, size_t i) { return r.S(6 + 2 * i); }
  static uint16_t Wu(Rec& r, size_t i) { return r.W(6 + 2 * i); }
  static size_t Params(Rec& r) { return (r.Size() - 6) / 2; }

  void AddObject(Object o) {
    uint32_t idx;
    if (!free_.empty()) {
      idx = *free_.begin();
      free_.erase(free_.begin());
    } else {
      if (next_ >= uint32_t(kMaxObjects)) return Fail("too many objects");
      idx = next_++;
    }
    objects_[idx] = std::move(o);
  }
  void DeleteObject(uint32_t idx) {
    auto it = objects_.find(idx);
    if (it == objects_.end()) return;
    objects_.erase(it);
    free_.insert(idx);
  }
  // Points as x, y pairs of 16-bit words starting at parameter word `first`.
  QPolygonF Points(Rec& r, size_t first, size_t count) {
    QPolygonF poly;
    if (!r.Has(6 + 2 * first, count * 4)) return poly;
    poly.reserve(int(count));
    for (size_t i = 0; i < count; ++i) poly << QPointF(Wd(r, first + 2 * i), Wd(r, first + 2 * i + 1));
    return poly;
  }
  QRectF BoxAt(Rec& r, size_t i) {  // bottom, right, top, left
    return Box(Wd(r, i + 3), Wd(r, i + 2), Wd(r, i + 1), Wd(r, i));
  }

  void Record(uint16_t fn, Rec& r) {
    switch (fn) {
      case MetaSetBkColor: s_.bkColor = ColorRef(r.D(6)); break;
      case MetaSetBkMode: s_.bkOpaque = Wu(r, 0) == 2; break;
      case MetaSetMapMode: {
        const int m = Wu(r, 0);
        if (m >= MM_TEXT && m <= MM_ANISOTROPIC) {
          s_.mapMode = m;
          if (m != MM_ISOTROPIC && m != MM_ANISOTROPIC && !firstFixedMapMode) firstFixedMapMode = m;
        }
        break;
      }
      case MetaSetRop2: s_.rop2 = Wu(r, 0); break;
      case MetaSetPolyFillMode: s_.winding = Wu(r, 0) == 2; break;
      case MetaSetStretchBltMode: s_.stretchMode = Wu(r, 0); break;
      case MetaSetTextColor: s_.textColor = ColorRef(r.D(6)); break;
      case MetaSetWindowOrg:
        s_.winOrg = QPointF(Wd(r, 1), Wd(r, 0));
        if (!sawWindowOrg) sawWindowOrg = true, firstWinOrg = s_.winOrg;
        break;
      case MetaSetWindowExt:
        s_.winExt = QPointF(Wd(r, 1), Wd(r, 0));
        if (!sawWindowExt) sawWindowExt = true, firstWinExt = s_.winExt;
        break;
      case MetaSetViewportOrg: s_.vpOrg = QPointF(Wd(r, 1), Wd(r, 0)); break;
      case MetaSetViewportExt: s_.vpExt = QPointF(Wd(r, 1), Wd(r, 0)); break;
      case MetaOffsetWindowOrg: s_.winOrg += QPointF(Wd(r, 1), Wd(r, 0)); break;
      case MetaOffsetViewportOrg: s_.vpOrg += QPointF(Wd(r, 1), Wd(r, 0)); break;
      case MetaScaleWindowExt:
      case MetaScaleViewportExt: {  // yDenom, yNum, xDenom, xNum
        const int yd = Wd(r, 0), yn = Wd(r, 1), xd = Wd(r, 2), xn = Wd(r, 3);
        if (xd == 0 || yd == 0) break;
        QPointF& e = fn == MetaScaleWindowExt ? s_.winExt : s_.vpExt;
        e = QPointF(e.x() * xn / xd, e.y() * yn / yd);
        break;
      }
      case MetaLineTo: LineTo(QPointF(Wd(r, 1), Wd(r, 0))); break;
      case MetaMoveTo: MoveTo(QPointF(Wd(r, 1), Wd(r, 0))); break;
      case MetaExcludeClipRect: {
        const QRectF b = BoxAt(r, 0);
        if (!r.Short()) CombineClip(LogicalRectRegion(b), 4);
        break;
      }
      case MetaIntersectClipRect: {
        const QRectF b = BoxAt(r, 0);
        if (!r.Short()) CombineClip(LogicalRectRegion(b), 1);
        break;
      }
      case MetaOffsetClipRgn: {
        if (s_.clipOn) {
          const QTransform m = ToOut();
          const QPointF o = m.map(QPointF(Wd(r, 1), Wd(r, 0))) - m.map(QPointF(0, 0));
          s_.clip.translate(int(std::lround(Clamp(o.x()))), int(std::lround(Clamp(o.y()))));
          clipDirty_ = true;
        }
        break;
      }
      case MetaArc:
      case MetaChord:
      case MetaPie: {
        const QPointF end(Wd(r, 1), Wd(r, 0)), start(Wd(r, 3), Wd(r, 2));
        const QRectF b = BoxAt(r, 4);
        if (!r.Short()) ArcFamily(b, start, end, fn == MetaArc ? 0 : fn == MetaChord ? 1 : 2);
        break;
      }
      case MetaEllipse: {
        const QRectF b = BoxAt(r, 0);
        if (!r.Short()) Ellipse(b);
        break;
      }
      case MetaRectangle: {
        const QRectF b = BoxAt(r, 0);
        if (!r.Short()) Rectangle(b);
        break;
      }
      case MetaRoundRect: {
        const double h = Wd(r, 0), w = Wd(r, 1);
        const QRectF b = BoxAt(r, 2);
        if (!r.Short()) RoundRect(b, w, h);
        break;
      }
      case MetaPatBlt: {  // rop, height, width, y, x
        const uint32_t rop = r.D(6);
        const double h = Wd(r, 2), w = Wd(r, 3), y = Wd(r, 4), x = Wd(r, 5);
        if (!r.Short()) Blit(QImage(), {}, QRectF(x, y, w, h), rop, true);
        break;
      }
      case MetaSaveDC: Save(); break;
      case MetaRestoreDC: Restore(Wd(r, 0)); break;
      case MetaSetPixel: {
        const QColor c = ColorRef(r.D(6));
        const QPointF at(Wd(r, 3), Wd(r, 2));
        if (!r.Short()) SetPixel(at, c);
        break;
      }
      case MetaTextOut: {  // length, string, y, x
        const size_t n = Wu(r, 0);
        const size_t padded = (n + 1) & ~size_t(1);
        if (!r.Has(8, padded + 4)) break;
        const QString text = DecodeAnsi(r.Data() + 8, n);
        const QPointF at(Wd(r, 1 + padded / 2 + 1), Wd(r, 1 + padded / 2));
        Text(at, text, {}, nullptr, nullptr);
        break;
      }
      case MetaExtTextOut: {  // y, x, count, options, [rect], string, [dx]
        const QPointF at(Wd(r, 1), Wd(r, 0));
        const size_t n = Wu(r, 2);
        const int opts = Wu(r, 3);
        size_t at8 = 6 + 8;
        QRectF rect;
        const bool hasRect = (opts & 6) != 0;
        if (hasRect) {
          // left, top, right, bottom
          rect = Box(r.S(at8), r.S(at8 + 2), r.S(at8 + 4), r.S(at8 + 6));
          at8 += 8;
        }
        if (r.Short()) break;
        if (!r.Has(at8, n)) break;
        const QString text = DecodeAnsi(r.Data() + at8, n);
        at8 += (n + 1) & ~size_t(1);
        std::vector<double> dx;
        if (r.Size() >= at8 + n * 2) {
          for (size_t i = 0; i < n; ++i) dx.push_back(r.S(at8 + 2 * i));
        }
        Text(at, text, dx, hasRect && (opts & 2) ? &rect : nullptr, hasRect && (opts & 4) ? &rect : nullptr);
        break;
      }
      case MetaPolygon:
      case MetaPolyline: {  // polygon / polyline: count, points
        const size_t n = Wu(r, 0);
        const QPolygonF pts = Points(r, 1, n);
        if (r.Short()) break;
        if (fn == MetaPolygon) Polygons({pts});
        else Polyline(pts, false);
        break;
      }
      case MetaPolyPolygon: {  // nPolys, counts, points
        const size_t np = Wu(r, 0);
        if (!r.Has(8, np * 2)) break;
        size_t total = 0;
        for (size_t i = 0; i < np; ++i) total += Wu(r, 1 + i);
        if (!r.Has(8 + np * 2, total * 4)) break;
        std::vector<QPolygonF> polys;
        size_t first = 1 + np;
        for (size_t i = 0; i < np; ++i) {
          const size_t c = Wu(r, 1 + i);
          polys.push_back(Points(r, first, c));
          first += 2 * c;
        }
        Polygons(polys);
        break;
      }
      case MetaSelectClipRegion: {
        auto it = objects_.find(Wu(r, 0));
        if (it == objects_.end() || it->second.kind != Object::kRegion) ResetClip();
        else CombineClip(LogicalRects(it->second.regionRects), 5);
        break;
      }
      case MetaSelectObject: {
        auto it = objects_.find(Wu(r, 0));
        if (it != objects_.end()) SelectObject(it->second);
        break;
      }
      case MetaSetTextAlign: s_.textAlign = Wu(r, 0); break;
      case MetaDeleteObject: DeleteObject(Wu(r, 0)); break;
      case MetaCreatePenIndirect: {  // style, width (x, y), colour
        Object o;
        o.kind = Object::kPen;
        o.pen = MakeLogPen(Wu(r, 0), Wd(r, 1), r.D(12));
        if (!r.Short()) AddObject(o);
        break;
      }
      case MetaCreateBrushIndirect: {  // style, colour, hatch
        Object o;
        o.kind = Object::kBrush;
        o.brush = MakeLogBrush(Wu(r, 0), r.D(8), Wu(r, 3));
        if (!r.Short()) AddObject(o);
        break;
      }
      case MetaCreateFontIndirect: {
        Object o;
        o.kind = Object::kFont;
        o.font.height = Wd(r, 0);
        o.font.escapement = Wd(r, 2);
        o.font.weight = Wd(r, 4);
        o.font.italic = r.U8(6 + 10) != 0;
        o.font.underline = r.U8(6 + 11) != 0;
        o.font.strikeOut = r.U8(6 + 12) != 0;
        if (r.Short()) break;
        size_t n = 0;
        const size_t faceAt = 6 + 18;
        while (faceAt + n < r.Size() && n < 32 && r.Data()[faceAt + n]) ++n;
        o.font.face = DecodeAnsi(r.Data() + std::min(faceAt, r.Size()), n);
        AddObject(o);
        break;
      }
      case MetaDIBCreatePatternBrush: {  // style, usage, DIB
        Object o;
        o.kind = Object::kBrush;
        o.brush.style = 3;
        o.brush.color = Qt::black;
        if (r.Size() > 10) Dib(r.Data() + 10, r.Size() - 10, nullptr, 0, o.brush.pattern, false, nullptr, kMaxPatternPixels);
        KeepPattern(o.brush.pattern);
        if (o.brush.pattern.isNull()) o.brush.style = 0;
        AddObject(o);
        break;
      }
      case MetaCreateRegion: {
        Object o;
        o.kind = Object::kRegion;
        // next, type, count (4), size, scans, maxScan, bbox (8), scans...
        const size_t scans = Wu(r, 5);
        size_t at = 6 + 22;
        for (size_t i = 0; i < scans && !r.Short() && at + 6 <= r.Size(); ++i) {
          const size_t c = r.W(at);
          const int top = r.S(at + 2), bottom = r.S(at + 4);
          at += 6;
          for (size_t k = 0; k + 1 < c && at + 4 <= r.Size(); k += 2, at += 4) {
            if (o.regionRects.size() < size_t(kMaxRegionRects) * 4)
              o.regionRects.push_back(QRect(QPoint(r.S(at), top), QPoint(r.S(at + 2) - 1, bottom - 1)));
          }
          at += 2;
        }
        AddObject(o);
        break;
      }
      case MetaCreatePalette:
      case MetaCreatePatternBrush:  // a device-dependent bitmap
      {
        Object o;
        if (fn == MetaCreatePatternBrush) {
          o.kind = Object::kBrush;
          o.brush = MakeLogBrush(0, 0x808080, 0);
        }
        AddObject(o);
        break;
      }
      case MetaFillRegion:  // region, brush
      case MetaFrameRegion: {  // region, brush, height, width
        auto rg = objects_.find(Wu(r, 0));
        auto br = objects_.find(Wu(r, 1));
        if (rg == objects_.end() || rg->second.kind != Object::kRegion || br == objects_.end() ||
            br->second.kind != Object::kBrush)
          break;
        const QRegion reg = LogicalRects(rg->second.regionRects);
        if (fn == MetaFillRegion) FillRegion(reg, br->second.brush, false);
        else FrameRegion(reg, br->second.brush, Wd(r, 3), Wd(r, 2));
        break;
      }
      case MetaInvertRegion:
      case MetaPaintRegion: {
        auto rg = objects_.find(Wu(r, 0));
        if (rg == objects_.end() || rg->second.kind != Object::kRegion) break;
        FillRegion(LogicalRects(rg->second.regionRects), s_.brush, fn == MetaInvertRegion);
        break;
      }
      case MetaDIBBitBlt:
      case MetaDIBStretchBlt: {
        const bool stretch = fn == MetaDIBStretchBlt;
        const bool hasBitmap = (r.Size() / 2) != size_t((fn >> 8) + 3);
        const uint32_t rop = r.D(6);
        size_t i = 2;
        double sh = 0, sw = 0;
        if (stretch) sh = Wd(r, i), sw = Wd(r, i + 1), i += 2;
        const double sy = Wd(r, i), sx = Wd(r, i + 1);
        i += 2;
        if (!hasBitmap) ++i;
        const double dh = Wd(r, i), dw = Wd(r, i + 1), dy = Wd(r, i + 2), dx = Wd(r, i + 3);
        i += 4;
        if (r.Short()) break;
        if (!stretch) sw = dw, sh = dh;
        QImage img;
        if (hasBitmap) {
          const size_t at = 6 + 2 * i;
          if (at >= r.Size() || !Dib(r.Data() + at, r.Size() - at, nullptr, 0, img, false)) break;
        }
        Blit(img, QRectF(sx, sy, sw, sh), QRectF(dx, dy, dw, dh), rop, !hasBitmap);
        break;
      }
      case MetaStretchDIB: {  // rop, usage, srcH, srcW, ySrc, xSrc, dstH, dstW, yDst, xDst, DIB
        const uint32_t rop = r.D(6);
        const double sh = Wd(r, 3), sw = Wd(r, 4), sy = Wd(r, 5), sx = Wd(r, 6);
        const double dh = Wd(r, 7), dw = Wd(r, 8), dy = Wd(r, 9), dx = Wd(r, 10);
        if (r.Short()) break;
        const size_t at = 6 + 22;
        QImage img;
        bool bottomUp = true;
        if (at >= r.Size() || !Dib(r.Data() + at, r.Size() - at, nullptr, 0, img, false, &bottomUp)) break;
        const double top = bottomUp ? img.height() - sy - sh : sy;
        Blit(img, QRectF(sx, top, sw, sh), QRectF(dx, dy, dw, dh), rop, false);
        break;
      }
      case MetaSetDIBToDev: {  // usage, scans, startScan, yDib, xDib, h, w, yDst, xDst, DIB
        const double sy = Wd(r, 3), sx = Wd(r, 4), h = Wd(r, 5), w = Wd(r, 6), dy = Wd(r, 7), dx = Wd(r, 8);
        if (r.Short()) break;
        const size_t at = 6 + 18;
        QImage img;
        bool bottomUp = true;
        if (at >= r.Size() || !Dib(r.Data() + at, r.Size() - at, nullptr, 0, img, false, &bottomUp)) break;
        const double top = bottomUp ? img.height() - sy - h : sy;
        Blit(img, QRectF(sx, top, w, h), QRectF(dx, dy, w, h), 0x00CC0020, false);
        break;
      }
      default: break;  // palettes, escapes and the rest draw nothing
    }
  }
};

// ---------------------------------------------------------------------------
// EMF

struct EmfHeader {
  QRectF bounds;  // device units
  QRectF frame;  // 0.01 mm
  QSize device, millimetres;
  size_t size = 0;
};

bool ParseEmfHeader(const std::vector<uint8_t>& d, EmfHeader& h) {
  if (d.size() < 88 || GetLE32(&d[0]) != 1 || GetLE32(&d[40]) != kEmfSignature) return false;
  const uint32_t hs = GetLE32(&d[4]);
  if (hs < 88 || hs > d.size()) return false;
  auto L = [&](size_t o) { return int32_t(GetLE32(&d[o])); };
  h.bounds = QRectF(QPointF(L(8), L(12)), QPointF(L(16), L(20)));
  h.frame = QRectF(QPointF(L(24), L(28)), QPointF(L(32), L(36)));
  h.device = QSize(L(72), L(76));
  h.millimetres = QSize(L(80), L(84));
  h.size = hs;
  return true;
}

class EmfPlayer : public Player {
 public:
  EmfPlayer(const Target& t, const TProgressRec& progress) : Player(t, progress) {}

  void Play(const std::vector<uint8_t>& d, size_t first) {
    size_t pos = first;
    int last = -1;
    while (pos + 8 <= d.size() && !failed_) {
      if (progress_.Aborted()) return;
      const uint32_t type = GetLE32(&d[pos]), size = GetLE32(&d[pos + 4]);
      if (size < 8 || size > d.size() - pos) {
        Fail("record " + std::to_string(type) + " at byte " + std::to_string(pos) + " runs past the end");
        return;
      }
      if (type == EmrEof) return;
      Rec r(&d[pos], size);
      Record(type, r);
      if (r.Short() && !failed_)
        Fail("record " + std::to_string(type) + " at byte " + std::to_string(pos) + " is too short");
      pos += size;
      Progress(pos, d.size(), last);
    }
  }

 private:
  QPointF Pt(Rec& r, size_t off) { return QPointF(r.L(off), r.L(off + 4)); }
  QRectF RectL(Rec& r, size_t off) { return Box(r.L(off), r.L(off + 4), r.L(off + 8), r.L(off + 12)); }
  QPointF Size(Rec& r, size_t off) { return QPointF(r.L(off), r.L(off + 4)); }

  // count points of 16 or 32-bit coordinates at off.
  QPolygonF Points(Rec& r, size_t off, size_t count, bool small) {
    QPolygonF poly;
    const size_t each = small ? 4 : 8;
    if (count > r.Size()) {
      r.MarkShort();
      return poly;
    }
    if (!r.Has(off, count * each)) return poly;
    poly.reserve(int(count));
    for (size_t i = 0; i < count; ++i) {
      const size_t o = off + i * each;
      poly << (small ? QPointF(r.S(o), r.S(o + 2)) : QPointF(r.L(o), r.L(o + 4)));
    }
    return poly;
  }

  std::vector<QRect> RegionRects(Rec& r, size_t off, size_t len) {
    std::vector<QRect> rects;
    if (len < 32 || !r.Has(off, len)) return rects;
    const size_t n = r.D(off + 8);
    const size_t hs = std::max<size_t>(32, r.D(off));
    for (size_t i = 0; i < n; ++i) {
      const size_t o = off + hs + 16 * i;
      if (o + 16 > off + len || o + 16 > r.Size()) break;
      rects.push_back(QRect(QPoint(r.L(o), r.L(o + 4)), QPoint(r.L(o + 8) - 1, r.L(o + 12) - 1)));
    }
    return rects;
  }

  bool RecordDib(Rec& r, size_t offBmi, size_t cbBmi, size_t offBits, size_t cbBits, QImage& img, bool alpha,
                 bool* bottomUp = nullptr, int64_t maxPixels = kMaxDibPixels) {
    if (cbBmi == 0) return false;
    if (!r.Has(offBmi, cbBmi) || !r.Has(offBits, cbBits)) return false;
    return Dib(r.Data() + offBmi, cbBmi, r.Data() + offBits, cbBits, img, alpha, bottomUp, maxPixels);
  }

  void AddObject(uint32_t idx, Object o) {
    if (idx == 0 || idx >= uint32_t(kMaxObjects)) return;  // 0 is the file itself
    objects_[idx] = std::move(o);
  }

  void Record(uint32_t type, Rec& r) {
    switch (type) {
      case EmrHeader: break;
      case EmrPolyBezier:
      case EmrPolyBezier16:
      case EmrPolygon:
      case EmrPolygon16:
      case EmrPolyline:
      case EmrPolyline16:
      case EmrPolyBezierTo:
      case EmrPolyBezierTo16:
      case EmrPolylineTo:
      case EmrPolylineTo16: {
        const bool small = type >= EmrPolyBezier16;
        const uint32_t base = small ? type - EmrPolyBezier16 + EmrPolyBezier : type;
        const size_t n = r.D(24);
        const QPolygonF pts = Points(r, 28, n, small);
        if (r.Short()) break;
        switch (base) {
          case EmrPolyBezier: Bezier(pts, false); break;
          case EmrPolygon: Polygons({pts}); break;
          case EmrPolyline: Polyline(pts, false); break;
          case EmrPolyBezierTo: Bezier(pts, true); break;
          default: Polyline(pts, true); break;
        }
        break;
      }
      case EmrPolyPolyline:
      case EmrPolyPolyline16:
      case EmrPolyPolygon:
      case EmrPolyPolygon16: {
        const bool small = type >= EmrPolyPolyline16;
        const size_t np = r.D(24), total = r.D(28);
        if (np > r.Size() / 4 || !r.Has(32, np * 4)) {
          r.MarkShort();
          break;
        }
        size_t sum = 0;
        for (size_t i = 0; i < np; ++i) sum += r.D(32 + 4 * i);
        if (sum > total) {
          r.MarkShort();
          break;
        }
        const QPolygonF all = Points(r, 32 + np * 4, total, small);
        if (r.Short()) break;
        std::vector<QPolygonF> polys;
        size_t at = 0;
        for (size_t i = 0; i < np; ++i) {
          const size_t c = r.D(32 + 4 * i);
          polys.push_back(all.mid(int(at), int(c)));
          at += c;
        }
        if (type == EmrPolyPolygon || type == EmrPolyPolygon16) {
          Polygons(polys);
        } else {
          for (const QPolygonF& p : polys) Polyline(p, false);
        }
        break;
      }
      case EmrPolyDraw:
      case EmrPolyDraw16: {
        const bool small = type == EmrPolyDraw16;
        const size_t n = r.D(24);
        const QPolygonF pts = Points(r, 28, n, small);
        const size_t typesAt = 28 + n * (small ? 4 : 8);
        if (r.Short() || !r.Has(typesAt, n)) break;
        std::vector<uint8_t> types(r.Data() + typesAt, r.Data() + typesAt + n);
        PolyDraw(pts, types);
        break;
      }
      case EmrSetWindowExtEx: s_.winExt = Size(r, 8); break;
      case EmrSetWindowOrgEx: s_.winOrg = Pt(r, 8); break;
      case EmrSetViewportExtEx: s_.vpExt = Size(r, 8); break;
      case EmrSetViewportOrgEx: s_.vpOrg = Pt(r, 8); break;
      case EmrSetBrushOrgEx: break;
      case EmrSetPixelV: {
        const QPointF at = Pt(r, 8);
        const QColor c = ColorRef(r.D(16));
        if (!r.Short()) SetPixel(at, c);
        break;
      }
      case EmrSetMapMode: {
        const int m = int(r.D(8));
        if (m >= MM_TEXT && m <= MM_ANISOTROPIC) s_.mapMode = m;
        break;
      }
      case EmrSetBkMode: s_.bkOpaque = r.D(8) == 2; break;
      case EmrSetPolyFillMode: s_.winding = r.D(8) == 2; break;
      case EmrSetRop2: s_.rop2 = int(r.D(8)); break;
      case EmrSetStretchBltMode: s_.stretchMode = int(r.D(8)); break;
      case EmrSetTextAlign: s_.textAlign = int(r.D(8)); break;
      case EmrSetTextColor: s_.textColor = ColorRef(r.D(8)); break;
      case EmrSetBkColor: s_.bkColor = ColorRef(r.D(8)); break;
      case EmrOffsetClipRgn: {
        if (s_.clipOn) {
          const QTransform m = ToOut();
          const QPointF o = m.map(Pt(r, 8)) - m.map(QPointF(0, 0));
          s_.clip.translate(int(std::lround(Clamp(o.x()))), int(std::lround(Clamp(o.y()))));
          clipDirty_ = true;
        }
        break;
      }
      case EmrMoveToEx: MoveTo(Pt(r, 8)); break;
      case EmrExcludeClipRect:
      case EmrIntersectClipRect: {
        const QRectF b = RectL(r, 8);
        if (!r.Short()) CombineClip(LogicalRectRegion(b), type == EmrExcludeClipRect ? 4 : 1);
        break;
      }
      case EmrScaleViewportExtEx:
      case EmrScaleWindowExtEx: {  // Scale viewport / window extents: xNum, xDenom, yNum, yDenom
        const double xn = r.L(8), xd = r.L(12), yn = r.L(16), yd = r.L(20);
        if (xd == 0 || yd == 0) break;
        QPointF& e = type == EmrScaleViewportExtEx ? s_.vpExt : s_.winExt;
        e = QPointF(e.x() * xn / xd, e.y() * yn / yd);
        break;
      }
      case EmrSaveDC: Save(); break;
      case EmrRestoreDC: Restore(r.L(8)); break;
      case EmrSetWorldTransform:
      case EmrModifyWorldTransform: {
        const QTransform x(r.F(8), r.F(12), r.F(16), r.F(20), r.F(24), r.F(28));
        const int mode = type == EmrSetWorldTransform ? 4 : int(r.D(32));
        if (r.Short()) break;
        if (std::fabs(x.m11()) > 1e6 || std::fabs(x.m12()) > 1e6 || std::fabs(x.m21()) > 1e6 ||
            std::fabs(x.m22()) > 1e6 || std::fabs(x.dx()) > 1e9 || std::fabs(x.dy()) > 1e9)
          break;
        switch (mode) {
          case 1: s_.world = QTransform(); break;
          case 2: s_.world = x * s_.world; break;
          case 3: s_.world = s_.world * x; break;
          case 4: s_.world = x; break;
          default: break;
        }
        break;
      }
      case EmrSelectObject: {
        const uint32_t idx = r.D(8);
        Object o;
        if (idx & 0x80000000u) {
          if (Stock(idx, o)) SelectObject(o);
        } else {
          auto it = objects_.find(idx);
          if (it != objects_.end()) SelectObject(it->second);
        }
        break;
      }
      case EmrCreatePen: {  // index, style, width (x, y), colour
        Object o;
        o.kind = Object::kPen;
        o.pen = MakeLogPen(r.D(12), r.L(16), r.D(24));
        if (!r.Short()) AddObject(r.D(8), o);
        break;
      }
      case EmrExtCreatePen: {
        Object o;
        o.kind = Object::kPen;
        const uint32_t style = r.D(28);
        o.pen = MakeLogPen(style, r.D(32), r.D(40));
        o.pen.extended = true;
        o.pen.geometric = (style & 0x00010000) != 0;
        if (r.D(36) == 1) o.pen.style = 5;  // null brush: no line
        const size_t n = std::min<size_t>(r.D(48), 16);
        if ((style & 0x0F) == 7)
          for (size_t i = 0; i < n && r.Size() >= 52 + 4 * (i + 1); ++i) o.pen.userDashes.push_back(r.D(52 + 4 * i));
        if (!r.Short()) AddObject(r.D(8), o);
        break;
      }
      case EmrCreateBrushIndirect: {  // index, style, colour, hatch
        Object o;
        o.kind = Object::kBrush;
        o.brush = MakeLogBrush(r.D(12), r.D(16), r.D(20));
        if (!r.Short()) AddObject(r.D(8), o);
        break;
      }
      case EmrCreateMonoBrush:
      case EmrCreateDIBPatternBrushPt: {  // index, usage, offBmi, cbBmi, offBits, cbBits
        Object o;
        o.kind = Object::kBrush;
        o.brush.style = 3;
        if (!RecordDib(r, r.D(16), r.D(20), r.D(24), r.D(28), o.brush.pattern, false, nullptr, kMaxPatternPixels) ||
            !KeepPattern(o.brush.pattern))
          o.brush = MakeLogBrush(0, 0, 0);
        if (type == EmrCreateMonoBrush && !o.brush.pattern.isNull()) {
          // Monochrome: 0 bits take the text colour, 1 bits the background colour.
          QImage& p = o.brush.pattern;
          for (int y = 0; y < p.height(); ++y) {
            QRgb* row = reinterpret_cast<QRgb*>(p.scanLine(y));
            for (int x = 0; x < p.width(); ++x) row[x] = qGray(row[x]) < 128 ? s_.textColor.rgb() : s_.bkColor.rgb();
          }
        }
        AddObject(r.D(8), o);
        break;
      }
      case EmrExtCreateFontIndirectW: {
        Object o;
        o.kind = Object::kFont;
        o.font.height = r.L(12);
        o.font.escapement = r.L(20);
        o.font.weight = r.L(28);
        o.font.italic = r.U8(32) != 0;
        o.font.underline = r.U8(33) != 0;
        o.font.strikeOut = r.U8(34) != 0;
        if (r.Short()) break;
        size_t n = 0;
        while (n < 32 && 40 + 2 * n + 2 <= r.Size() && GetLE16(r.Data() + 40 + 2 * n)) ++n;
        o.font.face = DecodeWide(r.Data() + std::min<size_t>(40, r.Size()), n);
        AddObject(r.D(8), o);
        break;
      }
      case EmrDeleteObject: objects_.erase(r.D(8)); break;
      case EmrCreatePalette: {
        Object o;
        AddObject(r.D(8), o);
        break;
      }
      case EmrAngleArc: {  // centre, radius, start, sweep
        const QPointF c = Pt(r, 8);
        const double rad = r.D(16), a = r.F(20), sw = r.F(24);
        if (!r.Short()) AngleArc(c, rad, a, sw);
        break;
      }
      case EmrEllipse: {
        const QRectF b = RectL(r, 8);
        if (!r.Short()) Ellipse(b);
        break;
      }
      case EmrRectangle: {
        const QRectF b = RectL(r, 8);
        if (!r.Short()) Rectangle(b);
        break;
      }
      case EmrRoundRect: {
        const QRectF b = RectL(r, 8);
        const QPointF c = Size(r, 24);
        if (!r.Short()) RoundRect(b, c.x(), c.y());
        break;
      }
      case EmrArc:
      case EmrChord:
      case EmrPie:
      case EmrArcTo: {
        const QRectF b = RectL(r, 8);
        const QPointF a = Pt(r, 24), e = Pt(r, 32);
        if (!r.Short()) ArcFamily(b, a, e, type == EmrArc ? 0 : type == EmrChord ? 1 : type == EmrPie ? 2 : 3);
        break;
      }
      case EmrLineTo: LineTo(Pt(r, 8)); break;
      case EmrSetArcDirection: s_.clockwise = r.D(8) == 2; break;
      case EmrSetMiterLimit: {  // an integer, though some writers store a float
        const uint32_t v = r.D(8);
        s_.miterLimit = v < 0x10000 ? double(v) : r.F(8);
        break;
      }
      case EmrBeginPath: BeginPath(); break;
      case EmrEndPath: EndPath(); break;
      case EmrCloseFigure: CloseFigure(); break;
      case EmrFillPath: DrawPath(true, false); break;
      case EmrStrokeAndFillPath: DrawPath(true, true); break;
      case EmrStrokePath: DrawPath(false, true); break;
      case EmrFlattenPath:
      case EmrWidenPath: break;  // flatten / widen: the path is drawn as it is
      case EmrSelectClipPath: ClipPath(int(r.D(8))); break;
      case EmrAbortPath:
        inPath_ = false;
        path_ = QPainterPath();
        break;
      case EmrFillRgn:  // bounds, cbRgnData, ihBrush, RgnData
      case EmrFrameRgn:  // bounds, cbRgnData, ihBrush, szlStroke, RgnData
      case EmrInvertRgn:  // bounds, cbRgnData, RgnData
      case EmrPaintRgn: {
        const size_t cb = r.D(24);
        Brush b = s_.brush;
        size_t at = 28;
        if (type == EmrFillRgn || type == EmrFrameRgn) {
          const uint32_t ih = r.D(28);
          Object o;
          if (ih & 0x80000000u) {
            if (Stock(ih, o) && o.kind == Object::kBrush) b = o.brush;
          } else if (auto it = objects_.find(ih); it != objects_.end() && it->second.kind == Object::kBrush) {
            b = it->second.brush;
          }
          at = type == EmrFrameRgn ? 40 : 32;
        }
        const std::vector<QRect> rects = RegionRects(r, at, cb);
        if (r.Short()) break;
        const QRegion reg = DeviceRects(rects);
        if (type == EmrFrameRgn) FrameRegion(reg, b, r.L(32), r.L(36));
        else FillRegion(reg, b, type == EmrInvertRgn);
        break;
      }
      case EmrExtSelectClipRgn: {  // cbRgnData, mode, RgnData
        const size_t cb = r.D(8);
        const int mode = int(r.D(12));
        if (cb == 0) {
          if (mode == 5) ResetClip();
          break;
        }
        const std::vector<QRect> rects = RegionRects(r, 16, cb);
        if (r.Short()) break;
        CombineClip(DeviceRects(rects), mode);
        break;
      }
      case EmrBitBlt:
      case EmrStretchBlt:
      case EmrAlphaBlend:
      case EmrTransparentBlt: {
        const QRectF dst(r.L(24), r.L(28), r.L(32), r.L(36));
        const uint32_t rop = r.D(40);
        const double sx = r.L(44), sy = r.L(48);
        const size_t offBmi = r.D(84), cbBmi = r.D(88), offBits = r.D(92), cbBits = r.D(96);
        if (r.Short()) break;
        double sw = dst.width(), sh = dst.height();
        if (type != EmrBitBlt) {
          sw = r.L(100);
          sh = r.L(104);
          if (r.Short()) break;
        }
        // The source transform is not applied: the rectangle is taken in the
        // bitmap's pixels.
        QImage img;
        if (cbBmi == 0) {
          Blit(QImage(), {}, dst, rop, true);
          break;
        }
        if (!RecordDib(r, offBmi, cbBmi, offBits, cbBits, img, type == EmrAlphaBlend)) break;
        if (type == EmrAlphaBlend) {
          const int constant = int((rop >> 16) & 0xFF);
          const bool perPixel = ((rop >> 24) & 1) != 0;
          if (!perPixel) img = img.convertToFormat(QImage::Format_RGB32);
          Blit(img, QRectF(sx, sy, sw, sh), dst, 0x00CC0020, false, constant / 255.0);
          break;
        }
        if (type == EmrTransparentBlt) {
          const QRgb key = ColorRef(rop).rgb() & 0xFFFFFF;
          QImage a = img.convertToFormat(QImage::Format_ARGB32);
          for (int y = 0; y < a.height(); ++y) {
            QRgb* row = reinterpret_cast<QRgb*>(a.scanLine(y));
            for (int x = 0; x < a.width(); ++x)
              if ((row[x] & 0xFFFFFF) == key) row[x] = 0;
          }
          Blit(a, QRectF(sx, sy, sw, sh), dst, 0x00CC0020, false);
          break;
        }
        Blit(img, QRectF(sx, sy, sw, sh), dst, rop, false);
        break;
      }
      case EmrSetDIBitsToDevice:
      case EmrStretchDIBits: {
        const double dx = r.L(24), dy = r.L(28), sx = r.L(32), sy = r.L(36), sw = r.L(40), sh = r.L(44);
        const size_t offBmi = r.D(48), cbBmi = r.D(52), offBits = r.D(56), cbBits = r.D(60);
        uint32_t rop = 0x00CC0020;
        double dw = sw, dh = sh;
        if (type == EmrStretchDIBits) {
          rop = r.D(68);
          dw = r.L(72);
          dh = r.L(76);
        }
        if (r.Short()) break;
        QImage img;
        bool bottomUp = true;
        if (!RecordDib(r, offBmi, cbBmi, offBits, cbBits, img, false, &bottomUp)) {
          if (cbBmi == 0) Blit(QImage(), {}, QRectF(dx, dy, dw, dh), rop, true);
          break;
        }
        const double top = bottomUp ? img.height() - sy - sh : sy;
        Blit(img, QRectF(sx, top, sw, sh), QRectF(dx, dy, dw, dh), rop, false);
        break;
      }
      case EmrExtTextOutA:
      case EmrExtTextOutW: {  // bounds, mode, xScale, yScale, EMRTEXT
        const QPointF at = Pt(r, 36);
        const size_t n = r.D(44), offString = r.D(48);
        const uint32_t opts = r.D(52);
        const QRectF rect = RectL(r, 56);
        const size_t offDx = r.D(72);
        if (r.Short()) break;
        const bool wide = type == EmrExtTextOutW;
        if (n > r.Size()) r.MarkShort();
        if (r.Short() || !r.Has(offString, n * (wide ? 2 : 1))) break;
        const QString text = wide ? DecodeWide(r.Data() + offString, n) : DecodeAnsi(r.Data() + offString, n);
        std::vector<double> dx;
        // ETO_PDY (0x2000): pairs of x and y advances.
        const size_t step = (opts & 0x2000) ? 8 : 4;
        if (offDx && offDx < r.Size() && n <= (r.Size() - offDx) / step) {
          for (size_t i = 0; i < n; ++i) dx.push_back(r.L(offDx + step * i));
        }
        const bool hasRect = rect.width() > 0 && rect.height() > 0;
        Text(at, text, dx, (opts & 2) && hasRect ? &rect : nullptr, (opts & 4) && hasRect ? &rect : nullptr);
        break;
      }
      case EmrGradientFill: {  // bounds, nVer, nTri, mode, vertices, then rectangles or triangles
        const size_t nv = r.D(24), nt = r.D(28);
        const uint32_t mode = r.D(32);
        if (nv > r.Size() / 16 || !r.Has(36, nv * 16)) {
          r.MarkShort();
          break;
        }
        const size_t idxAt = 36 + nv * 16;
        const size_t each = mode == 2 ? 12 : 8;
        if (nt > r.Size() / each || !r.Has(idxAt, nt * each)) {
          r.MarkShort();
          break;
        }
        auto vtx = [&](size_t i, QPointF& p, QColor& c) {
          const size_t o = 36 + 16 * i;
          p = QPointF(r.L(o), r.L(o + 4));
          c = QColor(r.W(o + 8) >> 8, r.W(o + 10) >> 8, r.W(o + 12) >> 8);
        };
        for (size_t i = 0; i < nt; ++i) {
          const size_t o = idxAt + each * i;
          const size_t a = r.D(o), b = r.D(o + 4), c = mode == 2 ? r.D(o + 8) : 0;
          if (a >= nv || b >= nv || c >= nv) continue;
          QPointF pa, pb, pc;
          QColor ca, cb, cc;
          vtx(a, pa, ca);
          vtx(b, pb, cb);
          vtx(c, pc, cc);
          QPainterPath path;
          if (mode == 2) {
            path.addPolygon(QPolygonF({pa, pb, pc}));
            path.closeSubpath();
          } else {
            path.addRect(QRectF(pa, pb).normalized());
          }
          const QPainterPath o2 = OutPath(path);
          if (!t_.painter) {
            Bound(o2.boundingRect());
            continue;
          }
          QPainter* p = P();
          if (mode == 2) {
            p->fillPath(o2, QColor((ca.red() + cb.red() + cc.red()) / 3, (ca.green() + cb.green() + cc.green()) / 3,
                                   (ca.blue() + cb.blue() + cc.blue()) / 3));
          } else {
            const QPointF oa = Out(pa), ob = Out(pb);
            QLinearGradient g(oa, mode == 0 ? QPointF(ob.x(), oa.y()) : QPointF(oa.x(), ob.y()));
            g.setColorAt(0, ca);
            g.setColorAt(1, cb);
            p->fillPath(o2, g);
          }
        }
        break;
      }
      default: break;  // comments, palettes, colour management and the rest draw nothing
    }
  }
};

// ---------------------------------------------------------------------------
// Sizes and the frame

struct Layout {
  bool enhanced = false;
  QRectF device;  // the picture's frame in device units of the file
  double pxPerMmX = 96 / 25.4, pxPerMmY = 96 / 25.4;
  int naturalW = 1, naturalH = 1;
  WmfHeader wmf;
  EmfHeader emf;
};

int Natural(double v) { return int(std::clamp<double>(std::lround(v), 1, double(INT32_MAX / 4))); }

bool MakeLayout(const std::vector<uint8_t>& d, Layout& lay, const TProgressRec& progress) {
  if (ParseEmfHeader(d, lay.emf)) {
    lay.enhanced = true;
    const EmfHeader& h = lay.emf;
    if (h.device.width() > 0 && h.device.height() > 0 && h.millimetres.width() > 0 && h.millimetres.height() > 0) {
      lay.pxPerMmX = double(h.device.width()) / h.millimetres.width();
      lay.pxPerMmY = double(h.device.height()) / h.millimetres.height();
    }
    const QRectF f = h.frame.normalized();
    if (f.width() > 0 && f.height() > 0) {
      lay.device = QRectF(f.left() * lay.pxPerMmX / 100, f.top() * lay.pxPerMmY / 100, f.width() * lay.pxPerMmX / 100,
                          f.height() * lay.pxPerMmY / 100);
      lay.naturalW = Natural(f.width() * 96 / 2540);
      lay.naturalH = Natural(f.height() * 96 / 2540);
    } else {
      const QRectF b = h.bounds.normalized();
      if (b.width() <= 0 || b.height() <= 0) {
        progress.Fail(TIEFailure::BadHeader, "the picture has no size");
        return false;
      }
      lay.device = b;
      lay.naturalW = Natural(b.width() * 96 / (lay.pxPerMmX * 25.4));
      lay.naturalH = Natural(b.height() * 96 / (lay.pxPerMmY * 25.4));
    }
    return true;
  }
  if (!ParseWmfHeader(d, lay.wmf)) {
    progress.Fail(TIEFailure::BadHeader, "no metafile header");
    return false;
  }
  const WmfHeader& h = lay.wmf;
  if (h.placeable) {
    if (h.bbox.width() <= 0 || h.bbox.height() <= 0) {
      progress.Fail(TIEFailure::BadHeader, "the placeable header's frame is empty");
      return false;
    }
    const int inch = h.inch > 0 ? h.inch : 1440;
    lay.device = QRectF(h.bbox.left(), h.bbox.top(), h.bbox.width(), h.bbox.height());
    lay.pxPerMmX = lay.pxPerMmY = inch / 25.4;
    lay.naturalW = Natural(h.bbox.width() * 96.0 / inch);
    lay.naturalH = Natural(h.bbox.height() * 96.0 / inch);
    return true;
  }
  // A plain file has no frame: its first window, or else (and always under a
  // fixed mapping mode) the bounds of what it draws, one unit a pixel.
  Target measure;
  std::atomic<bool> aborted = false;
  TProgressRec quiet;
  quiet.Aborting = &aborted;
  WmfPlayer m(measure, quiet, h, QRectF(0, 0, 1, 1));
  m.Play(d);
  QRectF dev;
  if (m.sawWindowExt && m.firstFixedMapMode <= MM_TEXT) {
    dev = QRectF(m.firstWinOrg, QSizeF(m.firstWinExt.x(), m.firstWinExt.y())).normalized();
  }
  if (dev.width() <= 0 || dev.height() <= 0) dev = m.DrawnBounds().normalized();
  if (dev.width() <= 0 || dev.height() <= 0) {
    progress.Fail(TIEFailure::BadData, "the metafile draws nothing");
    return false;
  }
  lay.device = dev;
  lay.naturalW = Natural(dev.width());
  lay.naturalH = Natural(dev.height());
  return true;
}

void Play(const std::vector<uint8_t>& d, const Layout& lay, QImage& img, const TProgressRec& progress) {
  QPainter painter(&img);
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setRenderHint(QPainter::TextAntialiasing, true);
  Target t;
  t.painter = &painter;
  t.canvas = img.rect();
  t.devicePxPerMmX = lay.pxPerMmX;
  t.devicePxPerMmY = lay.pxPerMmY;
  t.deviceToOut = QTransform::fromTranslate(-lay.device.left(), -lay.device.top()) *
                  QTransform::fromScale(img.width() / lay.device.width(), img.height() / lay.device.height());
  if (lay.enhanced) {
    EmfPlayer p(t, progress);
    p.Play(d, lay.emf.size);
  } else {
    WmfPlayer p(t, progress, lay.wmf, lay.device);
    p.Play(d);
  }
}

}  // namespace

bool IETextDrawingAvailable() { return Player::MetafileTextAvailable(); }

bool MetafileReadInfo(const std::vector<uint8_t>& data, TIEMetafileInfo& info, TProgressRec& progress) {
  Layout lay;
  if (!MakeLayout(data, lay, progress)) return false;
  info.Enhanced = lay.enhanced;
  info.Placeable = !lay.enhanced && lay.wmf.placeable;
  info.NaturalWidth = lay.naturalW;
  info.NaturalHeight = lay.naturalH;
  return true;
}

bool MetafileReadBytes(TIEStream& stream, std::vector<uint8_t>& data, TProgressRec& progress) {
  const int64_t left = stream.Size() - stream.Position();
  if (left <= 0) {
    progress.Fail(TIEFailure::Truncated, "empty file");
    return false;
  }
  if (left > kMetafileMaxBytes) {
    progress.Fail(TIEFailure::TooLarge, std::to_string(left) + " bytes");
    return false;
  }
  data.resize(size_t(left));
  if (stream.Read(data.data(), left) != left) {
    progress.Fail(TIEFailure::Truncated);
    return false;
  }
  return true;
}

void DrawMetafile(const std::vector<uint8_t>& data, int width, int height, TColor background, TIEBitmap& bitmap,
                  TIEMask* alpha, TIOParamsVals& params, TProgressRec& progress) {
  Layout lay;
  if (!MakeLayout(data, lay, progress)) return;
  if (width <= 0) width = -1;
  if (height <= 0) height = -1;
  double w = width, h = height;
  if (width < 0 && height < 0) {
    w = lay.naturalW;
    h = lay.naturalH;
  } else if (width < 0) {
    w = h * lay.naturalW / lay.naturalH;
  } else if (height < 0) {
    h = w * lay.naturalH / lay.naturalW;
  }
  const double longer = std::max(w, h);
  const double maxSide = double(std::max<int64_t>(1, IEImageLimits().MaxDrawnSide));
  if (longer > maxSide) {
    w = w * maxSide / longer;
    h = h * maxSide / longer;
  }
  const int iw = std::max(1, int(std::lround(w))), ih = std::max(1, int(std::lround(h)));
  if (!IECheckImageSize(iw, ih, progress)) return;

  params.BitsPerSample = 8;
  params.SamplesPerPixel = 3;
  params.PixelWidth = iw;
  params.PixelHeight = ih;
  params.SetResolutionX(DefaultResolutionX);
  params.SetResolutionY(DefaultResolutionY);
  params.SetFilePalette(nullptr, 0);

  const TIEColorTriple bg = ColorToTriple(background);
  {
    QImage img(iw, ih, QImage::Format_RGB32);
    if (img.isNull()) {
      progress.Fail(TIEFailure::TooLarge, std::to_string(iw) + "x" + std::to_string(ih) + " pixels");
      return;
    }
    img.fill(qRgb(bg.r, bg.g, bg.b));
    Play(data, lay, img, progress);
    if (!bitmap.AllocatePixels(iw, ih, ie24bgr)) {
      progress.Fail(TIEFailure::TooLarge, std::to_string(iw) + "x" + std::to_string(ih) + " pixels");
      return;
    }
    for (int y = 0; y < ih; ++y) {
      const QRgb* s = reinterpret_cast<const QRgb*>(img.constScanLine(y));
      uint8_t* o = bitmap.RowPointer(y);
      for (int x = 0; x < iw; ++x) {
        o[3 * x] = uint8_t(qBlue(s[x]));
        o[3 * x + 1] = uint8_t(qGreen(s[x]));
        o[3 * x + 2] = uint8_t(qRed(s[x]));
      }
    }
  }
  if (!alpha) return;
  // Second drawing on the key colour: where it stays, nothing was drawn.
  QImage key(iw, ih, QImage::Format_RGB32);
  if (key.isNull()) return;
  const QRgb kKey = qRgb(3, 2, 1);
  key.fill(kKey);
  std::atomic<bool> quietAbort = false;
  TProgressRec quiet;
  quiet.Aborting = &quietAbort;
  Play(data, lay, key, quiet);
  alpha->AllocateBits(iw, ih, 8);
  for (int y = 0; y < ih; ++y) {
    const QRgb* s = reinterpret_cast<const QRgb*>(key.constScanLine(y));
    uint8_t* o = alpha->ScanLine(y);
    for (int x = 0; x < iw; ++x) o[x] = (s[x] & 0xFFFFFF) == (kKey & 0xFFFFFF) ? 0 : 255;
  }
}

bool WMFProbe(TIEStream& stream) {
  uint8_t h[40] = {};
  const int64_t got = stream.Read(h, sizeof h);
  if (got >= 22 && GetLE32(h) == kPlaceableKey) return true;
  if (got < 18) return false;
  const uint16_t type = GetLE16(h), words = GetLE16(h + 2), version = GetLE16(h + 4);
  return (type == 1 || type == 2) && words == 9 && (version == 0x0100 || version == 0x0300);
}

bool EMFProbe(TIEStream& stream) {
  uint8_t h[44] = {};
  if (stream.Read(h, sizeof h) != int64_t(sizeof h)) return false;
  return GetLE32(h) == EmrHeader && GetLE32(h + 40) == kEmfSignature && GetLE32(h + 4) >= 88;
}

namespace {

void MetafileCodecRead(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                       bool paramsOnly, TIEMask* mask) {
  std::vector<uint8_t> data;
  if (!MetafileReadBytes(stream, data, progress)) return;
  if (paramsOnly) {
    TIEMetafileInfo info;
    if (!MetafileReadInfo(data, info, progress)) return;
    params.BitsPerSample = 8;
    params.SamplesPerPixel = 3;
    params.PixelWidth = info.NaturalWidth;
    params.PixelHeight = info.NaturalHeight;
    return;
  }
  DrawMetafile(data, -1, -1, 0xFFFFFF, bitmap, mask, params, progress);
}

TIEFormatDescriptor MetafileDescriptor(int code, const char* title, const char* suffix, TCodecProbeFn probe) {
  TIEFormatDescriptor f;
  f.Code = code;
  f.Title = title;
  f.Suffixes = suffix;
  f.Probe = probe;
  f.ProbeOrder = 55;
  f.Read = &IEGuardedRead<&MetafileCodecRead>;
  f.ReaderHasMask = true;
  f.DrawnAtSize = true;
  f.ReadOnMainThread = true;
  return f;
}

}  // namespace

const TIEFormatDescriptor& WMFFormat() {
  static const TIEFormatDescriptor d = MetafileDescriptor(ioWMF, "Windows Metafile", "WMF", &WMFProbe);
  return d;
}

const TIEFormatDescriptor& EMFFormat() {
  static const TIEFormatDescriptor d = MetafileDescriptor(ioEMF, "Enhanced Windows Metafile", "EMF", &EMFProbe);
  return d;
}

}  // namespace tavrelo
