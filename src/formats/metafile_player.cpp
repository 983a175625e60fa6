// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/metafile_player.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLinearGradient>
#include <mutex>

#include "image/limits.h"

namespace tavrelo::metafile {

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
  // Reads `chars` little-endian 16-bit units, so p must hold 2 * chars bytes; surrogate halves are
  // appended one by one and so pairs survive in the QString.
  for (size_t i = 0; i < chars; ++i) s.append(QChar(char16_t(GetLE16(p + 2 * i))));
  return s;
}

// Builds the logical-to-device page transform from the map mode: fixed modes scale by the unit's
// size in millimetres times the device pixels per mm, with y negated so y runs upward; e.g.
// MM_LOMETRIC at 3.78 px/mm gives 0.378 and -0.378.
QTransform Player::Page() const {
  double sx = 1, sy = 1;
  const double mmx = t_.devicePxPerMmX, mmy = t_.devicePxPerMmY;
  switch (s_.mapMode) {
    case MM_LOMETRIC: sx = mmx * 0.1, sy = -mmy * 0.1; break;
    case MM_HIMETRIC: sx = mmx * 0.01, sy = -mmy * 0.01; break;
    case MM_LOENGLISH: sx = mmx * 0.254, sy = -mmy * 0.254; break;
    case MM_HIENGLISH: sx = mmx * 0.0254, sy = -mmy * 0.0254; break;
    // A twip is 1/1440 inch, that is 25.4 / 1440 mm.
    case MM_TWIPS: sx = mmx * 25.4 / 1440, sy = -mmy * 25.4 / 1440; break;
    case MM_ISOTROPIC:
    case MM_ANISOTROPIC: {
      // A zero window extent gives scale 1 instead of a division by zero.
      sx = s_.winExt.x() != 0 ? s_.vpExt.x() / s_.winExt.x() : 1;
      sy = s_.winExt.y() != 0 ? s_.vpExt.y() / s_.winExt.y() : 1;
      if (s_.mapMode == MM_ISOTROPIC) {
        // Isotropic mode gives both axes the smaller magnitude and keeps each sign; e.g. sx 2 and
        // sy -0.5 become 0.5 and -0.5.
        const double m = std::min(std::fabs(sx), std::fabs(sy));
        sx = std::copysign(m, sx);
        sy = std::copysign(m, sy);
      }
      break;
    }
    default: break;
  }
  // The offset maps the window origin onto the viewport origin: x' = vpOrg.x + (x - winOrg.x) *
  // sx.
  return QTransform(sx, 0, 0, sy, s_.vpOrg.x() - s_.winOrg.x() * sx, s_.vpOrg.y() - s_.winOrg.y() * sy);
}

QPointF Player::Out(QPointF p) const {
  const QPointF q = ToOut().map(p);
  // Coordinates go through Clamp so that later Qt calls get bounded values.
  return {Clamp(q.x()), Clamp(q.y())};
}

double Player::ScaleX() const {
  const QTransform m = ToOut();
  // Length of the image of the x unit vector, so rotation leaves it unchanged; e.g. scale 2
  // rotated 45 degrees gives m11 = m12 = 1.414 and a result of 2.
  return std::hypot(m.m11(), m.m12());
}

double Player::ScaleY() const {
  const QTransform m = ToOut();
  return std::hypot(m.m21(), m.m22());
}

QPainterPath Player::Sane(QPainterPath p) {
  for (int i = 0; i < p.elementCount(); ++i) {
    const QPainterPath::Element e = p.elementAt(i);
    // Only non-finite or too distant elements are rewritten; the path is a copy and the caller's
    // path stays as it was.
    if (!std::isfinite(e.x) || !std::isfinite(e.y) || std::fabs(e.x) > kCoordLimit || std::fabs(e.y) > kCoordLimit)
      p.setElementPositionAt(i, Clamp(e.x), Clamp(e.y));
  }
  return p;
}

// Adds a fixed 64 plus the clipped area to work_; e.g. a 10x10 rectangle on the canvas costs 64 +
// 11 * 11 = 185. Once over budget, every later call returns false at once, and the failure is
// reported only on the first overrun.
bool Player::Charge(const QRectF& out) {
  if (overBudget_) return false;
  // Every call costs at least a small fixed amount of work, as many pixels.
  constexpr int64_t kCallWork = 64;
  const QRectF on = out.normalized().intersected(QRectF(t_.canvas));
  // An empty intersection is invalid and costs only the fixed part.
  const double area = on.isValid() ? std::ceil(on.width() + 1) * std::ceil(on.height() + 1) : 0;
  // The area is capped at 1e15 before the int64 conversion.
  work_ += kCallWork + int64_t(std::min(area, 1e15));
  if (work_ <= t_.workBudget) return true;
  overBudget_ = true;
  if (!failed_)
    IEFailTooComplex(progress_,
                     "the records paint more than " + std::to_string(t_.workBudget / 1000000) + " million pixels");
  failed_ = true;
  return false;
}

// Returns null when there is no painter, as in the bounding pass. The clip is set with an identity
// transform because the stored region is in output pixels. Transform, composition and opacity are
// reset on each call because Blit, Text and FillRegion change them.
QPainter* Player::P() {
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

bool Player::SetRop2(QPainter* p) {
  using CM = QPainter::CompositionMode;
  CM m = QPainter::CompositionMode_SourceOver;
  // Codes with no case here, 13 among them, keep SourceOver.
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
    // False tells the caller to draw nothing at all.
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

QBrush Player::MakeBrush(const Brush& b) const {
  switch (b.style) {
    // Style 0 is a solid colour, style 2 a hatch with its index clamped to 0..5, and styles 3, 5
    // and 6 a pattern image or else the colour; every other style, 1 among them, paints nothing.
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

QPen Player::MakePen() const {
  const Pen& pn = s_.pen;
  // Width is turned into output pixels; a pen counts as thin unless it is a geometric extended
  // pen, and only up to 1.5 px.
  double w = pn.width * ScaleX();
  const bool thin = !(pn.extended && pn.geometric) && w <= 1.5;
  if (w < 1 || (pn.extended && !pn.geometric)) w = 1;
  // The width is at least 1 px, and cosmetic extended pens are exactly 1 px; the cap is twice the
  // longer canvas side plus 16, e.g. 1616 on an 800x600 canvas.
  w = std::min(w, 2.0 * std::max(t_.canvas.width(), t_.canvas.height()) + 16);
  QPen qp(pn.color, w);
  const int endcap = pn.style & 0x0F00, join = pn.style & 0xF000;
  // Any pen of 1.5 px or less gets flat caps, whatever its end-cap bits say.
  qp.setCapStyle(w <= 1.5          ? Qt::FlatCap
                 : endcap == 0x100 ? Qt::SquareCap
                 : endcap == 0x200 ? Qt::FlatCap
                                   : Qt::RoundCap);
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
          // Qt counts dashes in pen widths, so geometric dashes in logical units are scaled by
          // ScaleX() / w; e.g. a dash of 10 at scale 2 and width 4 becomes 5 pen widths. Each
          // value is kept within 0.1..1e4.
          const double v = std::clamp(e * (pn.geometric ? ScaleX() / w : 1.0), 0.1, 1e4);
          d.push_back(v);
          sum += v;
        }
        // Qt needs dash and gap pairs, so an odd list repeats its last entry.
        if (d.size() % 2) d.push_back(d.back());
        // An empty user list leaves no pattern and so a solid line.
        if (sum <= 0) d.clear();
        break;
      }
      default: break;
    }
    if (d.size() >= 2) qp.setDashPattern(d);
  }
  return qp;
}

// Has three modes: inside a path bracket the output path is only appended to path_, without a
// painter only the bounds are recorded, and otherwise the work is charged and the fill and the
// stroke are painted. figureOpen_ tells later line segments whether to continue the figure.
void Player::EmitOut(const QPainterPath& out, bool fill, bool stroke, bool closedFigure) {
  if (inPath_) {
    path_.addPath(out);
    figureOpen_ = !closedFigure;
    return;
  }
  if (!t_.painter) {
    if ((fill && HasBrush()) || (stroke && HasPen())) Bound(out.boundingRect());
    return;
  }
  // Half the pen width plus 1 px is added so the charge covers a stroke that spills outside the
  // outline; e.g. a 6 px pen adds 4 px on each side.
  const double reach = stroke && HasPen() ? MakePen().widthF() / 2 + 1 : 0;
  if (!Charge(out.controlPointRect().adjusted(-reach, -reach, reach, reach))) return;
  QPainter* p = P();
  // One raster mode from SetRop2 applies to both the fill and the stroke.
  if (!SetRop2(p)) return;
  if (fill && HasBrush()) {
    QPainterPath f = out;
    f.setFillRule(s_.winding ? Qt::WindingFill : Qt::OddEvenFill);
    // With an opaque background, a hatched brush gets the background colour painted under its
    // lines.
    if (s_.brush.style == 2 && s_.bkOpaque) p->fillPath(f, s_.bkColor);
    p->fillPath(f, MakeBrush(s_.brush));
  }
  if (stroke && HasPen()) {
    const QPen pen = MakePen();
    // A dashed pen on an opaque background first strokes a solid line in the background colour, so
    // the gaps show that colour.
    if (pen.style() == Qt::CustomDashLine && s_.bkOpaque) {
      QPen under = pen;
      under.setStyle(Qt::SolidLine);
      under.setColor(s_.bkColor);
      p->strokePath(out, under);
    }
    p->strokePath(out, pen);
  }
}

void Player::Emit(const QPainterPath& logical, bool fill, bool stroke, bool closedFigure) {
  EmitOut(OutPath(logical), fill, stroke, closedFigure);
}

void Player::LineToOut(const QPointF& to) {
  if (inPath_) {
    // A subpath starts at the current point only when no figure is open, so consecutive LineTo
    // calls join into one figure.
    if (!figureOpen_) path_.moveTo(Out(s_.cur));
    path_.lineTo(to);
    figureOpen_ = true;
    return;
  }
  QPainterPath l(Out(s_.cur));
  l.lineTo(to);
  EmitOut(l, false, true, false);
}

void Player::MoveTo(QPointF p) {
  s_.cur = p;
  // Ends the open figure, so the next segment starts a new subpath.
  if (inPath_) figureOpen_ = false;
}

void Player::LineTo(QPointF p) {
  LineToOut(Out(p));
  s_.cur = p;
}

void Player::Polyline(const QPolygonF& pts, bool fromCurrent) {
  if (pts.isEmpty()) return;
  if (fromCurrent) {
    if (inPath_) {
      // Inside a path each point goes through LineTo, so figure tracking matches single lines; the
      // last point becomes current.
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
  // Outside a path, a plain polyline needs two points and never moves the current point.
  if (pts.size() < 2 && !inPath_) return;
  QPainterPath l;
  l.addPolygon(pts);
  Emit(l, false, true, false);
}

// Polygons with fewer than two points are skipped. The others are closed and share one path, so
// the fill rule set in EmitOut acts across them; e.g. with odd-even filling, a polygon inside
// another leaves a hole.
void Player::Polygons(const std::vector<QPolygonF>& polys) {
  QPainterPath a;
  for (const QPolygonF& poly : polys) {
    if (poly.size() < 2) continue;
    a.addPolygon(poly);
    a.closeSubpath();
  }
  Emit(a, true, true, true);
}

void Player::Bezier(const QPolygonF& pts, bool fromCurrent) {
  QPainterPath b;
  size_t i = 0;
  if (fromCurrent) {
    b.moveTo(s_.cur);
  } else {
    if (pts.isEmpty()) return;
    b.moveTo(pts[0]);
    i = 1;
  }
  // Points are used in triples; one or two extra trailing points are ignored. E.g. seven points
  // from the current point give two curves.
  for (; i + 2 < size_t(pts.size()); i += 3) b.cubicTo(pts[int(i)], pts[int(i + 1)], pts[int(i + 2)]);
  if (fromCurrent) {
    // The last used end point becomes current; with seven points (7 / 3) * 3 - 1 = 5, so pts[5].
    if (pts.size() >= 3) s_.cur = pts[int(((pts.size() / 3) * 3) - 1)];
    if (inPath_) {
      QPainterPath o = OutPath(b);
      // The curves are appended element by element, so they continue the open figure instead of
      // starting a subpath as addPath would; element 0 is the start point.
      if (!figureOpen_) path_.moveTo(o.elementAt(0).x, o.elementAt(0).y);
      for (int k = 1; k + 2 < o.elementCount(); k += 3)
        path_.cubicTo(QPointF(o.elementAt(k)), QPointF(o.elementAt(k + 1)), QPointF(o.elementAt(k + 2)));
      figureOpen_ = true;
      return;
    }
  }
  Emit(b, false, true, false);
}

void Player::Rectangle(const QRectF& r) {
  QPainterPath p;
  p.addRect(r);
  Emit(p, true, true, true);
}

void Player::Ellipse(const QRectF& r) {
  QPainterPath p;
  p.addEllipse(r);
  Emit(p, true, true, true);
}

void Player::RoundRect(const QRectF& r, double w, double h) {
  QPainterPath p;
  // w and h are the full sizes of the corner ellipse, so they are halved to radii.
  p.addRoundedRect(r, std::fabs(w) / 2, std::fabs(h) / 2);
  Emit(p, true, true, true);
}

// Normalises by the radii, so the angle is measured on the ellipse; y is negated so angles go
// counterclockwise on a y-down logical plane. E.g. box (0,0,200,100) and point (200,0) give
// atan2(1,1) = 45 degrees. Radii of at least 1e-9 avoid dividing by zero.
double Player::EllipseAngle(const QRectF& r, QPointF p) {
  const QPointF c = r.center();
  const double rx = std::max(r.width() / 2, 1e-9), ry = std::max(r.height() / 2, 1e-9);
  return std::atan2(-(p.y() - c.y()) / ry, (p.x() - c.x()) / rx) * 180 / M_PI;
}

void Player::ArcFamily(const QRectF& r, QPointF start, QPointF end, int kind) {
  const double a0 = EllipseAngle(r, start), a1 = EllipseAngle(r, end);
  // Counterclockwise as seen on the output.
  bool ccw = !s_.clockwise;
  // When the logical-to-output mapping flips y, a logically counterclockwise sweep looks clockwise
  // on the output, so the direction is inverted.
  if (FlipsY()) ccw = !ccw;
  double sweep = ccw ? a1 - a0 : a0 - a1;
  while (sweep <= 1e-9) sweep += 360;
  while (sweep > 360) sweep -= 360;
  if (!ccw) sweep = -sweep;
  QPainterPath p;
  // Kind 2 starts at the centre and closes, kind 3 starts at the current point and moves it, kind
  // 1 closes its ends, and any other kind draws the bare arc.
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
      // connectPath joins the arc to the open figure with a line instead of starting a subpath.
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

void Player::AngleArc(QPointF c, double radius, double startDeg, double sweepDeg) {
  radius = std::fabs(radius);
  const QRectF r(c.x() - radius, c.y() - radius, 2 * radius, 2 * radius);
  // The sweep is kept within ten turns, so the path stays small.
  sweepDeg = std::clamp(sweepDeg, -3600.0, 3600.0);
  // Angles count counterclockwise on the page, which on a y-down page is the
  // negative direction of the logical y.
  const double sign = FlipsY() ? -1 : 1;
  QPainterPath p;
  p.moveTo(s_.cur);
  // A non-finite start angle counts as 0; after the line to the arc's start, the arc follows and
  // its end becomes current.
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

// Each type byte uses the point at the same index, so pts must hold at least as many points. A
// type of 6 after masking moves, 4 starts a Bezier that needs two more entries, anything else
// draws a line, and bit 1 closes the figure.
void Player::PolyDraw(const QPolygonF& pts, const std::vector<uint8_t>& types) {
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
    // After a Bezier, i points at the triple's last entry, so its close bit is the one read.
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

void Player::SetPixel(QPointF at, QColor c) {
  const QPointF o = Out(at);
  if (!t_.painter) return Bound(QRectF(o, QSizeF(1, 1)));
  if (!Charge(QRectF(o, QSizeF(1, 1)))) return;
  // Fills the one output pixel that holds the floored mapped point.
  P()->fillRect(QRectF(std::floor(o.x()), std::floor(o.y()), 1, 1), c);
}

void Player::BeginPath() {
  inPath_ = true;
  figureOpen_ = false;
  // Any earlier unfinished path is dropped.
  path_ = QPainterPath();
}

void Player::CloseFigure() {
  if (inPath_ && path_.elementCount() > 0) path_.closeSubpath();
  figureOpen_ = false;
}

void Player::DrawPath(bool fill, bool stroke) {
  inPath_ = false;
  // path_ already holds output coordinates, so EmitOut is called directly. The fill is emitted
  // before the stroke and from a separate closed copy, while the stroke uses the path as recorded.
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

void Player::ClipPath(int mode) {
  inPath_ = false;
  QPainterPath p = path_;
  path_ = QPainterPath();
  // The fill rule is taken from the current state when the clip is made.
  p.setFillRule(s_.winding ? Qt::WindingFill : Qt::OddEvenFill);
  CombineClip(AreaRegion(p), mode);
}

QRegion Player::AreaRegion(const QPainterPath& out) const {
  QPainterPath canvas;
  canvas.addRect(QRectF(t_.canvas.adjusted(-1, -1, 1, 1)));
  // The path is cut to the canvas grown by 1 px only when it reaches beyond it; toPolygon then
  // rounds to integer pixels.
  const QPainterPath inside = canvas.contains(out.boundingRect()) ? out : out.intersected(canvas);
  return QRegion(inside.toFillPolygon().toPolygon(), inside.fillRule());
}

void Player::CombineClip(const QRegion& r, int mode) {
  // With no clip yet the whole canvas counts as the current area; e.g. mode 4 then gives the
  // canvas minus r. Modes 1 to 4 intersect, unite, xor and subtract, and any other mode replaces
  // the clip.
  const QRegion cur = s_.clipOn ? s_.clip : Canvas();
  switch (mode) {
    case 1: s_.clip = cur.intersected(r); break;
    case 2: s_.clip = cur.united(r); break;
    case 3: s_.clip = cur.xored(r); break;
    case 4: s_.clip = cur.subtracted(r); break;
    default: s_.clip = r; break;
  }
  s_.clipOn = true;
  // The next P() applies the new clip to the painter.
  clipDirty_ = true;
}

QRegion Player::LogicalRectRegion(const QRectF& r) const {
  const QTransform m = ToOut();
  if (m.type() <= QTransform::TxScale) {
    const QRectF o = m.mapRect(r);
    // QRect's right and bottom are inclusive, hence the -1; e.g. output edges 10.2 and 20.6 give
    // left 10 and right 20, 11 pixels wide.
    return QRegion(QRect(QPoint(int(std::lround(Clamp(o.left()))), int(std::lround(Clamp(o.top())))),
                         QPoint(int(std::lround(Clamp(o.right()))) - 1, int(std::lround(Clamp(o.bottom()))) - 1)));
  }
  // Rotated or sheared mappings go through a polygon and AreaRegion.
  QPolygonF poly = m.map(QPolygonF(r));
  for (QPointF& q : poly) q = QPointF(Clamp(q.x()), Clamp(q.y()));
  QPainterPath area;
  area.addPolygon(poly);
  return AreaRegion(area);
}

void Player::ResetClip() {
  s_.clipOn = false;
  s_.clip = QRegion();
  clipDirty_ = true;
}

QRegion Player::DeviceRects(const std::vector<QRect>& rects) const {
  std::vector<QRect> out;
  out.reserve(rects.size());
  QRectF all;
  for (const QRect& r : rects) {
    // These rectangles are in device units and so map through deviceToOut, not through the logical
    // transform.
    const QRectF o = t_.deviceToOut.mapRect(QRectF(r));
    const QRect q(QPoint(int(std::lround(Clamp(o.left()))), int(std::lround(Clamp(o.top())))),
                  QPoint(int(std::lround(Clamp(o.right()))) - 1, int(std::lround(Clamp(o.bottom()))) - 1));
    out.push_back(q);
    all = all.united(QRectF(q));
  }
  // More than kMaxRegionRects rectangles collapse to their bounding box, which bounds the cost of
  // building the region.
  if (out.size() > size_t(kMaxRegionRects)) return QRegion(all.toAlignedRect());
  QRegion reg;
  for (const QRect& q : out) reg += q;
  return reg;
}

QRegion Player::LogicalRects(const std::vector<QRect>& rects) const {
  QRegion reg;
  if (rects.size() > size_t(kMaxRegionRects)) {
    QRectF all;
    for (const QRect& r : rects) all = all.united(QRectF(r));
    return LogicalRectRegion(all);
  }
  for (const QRect& r : rects) reg += LogicalRectRegion(QRectF(r));
  return reg;
}

void Player::FillRegion(const QRegion& r, const Brush& b, bool invert) {
  if (!t_.painter) return Bound(QRectF(r.boundingRect()));
  if (!Charge(QRectF(r.boundingRect()))) return;
  QPainter* p = P();
  QPainterPath path;
  path.addRegion(r);
  // Inverting ignores the brush and flips the destination pixels.
  if (invert) {
    p->setCompositionMode(QPainter::RasterOp_NotDestination);
    p->fillPath(path, Qt::white);
    return;
  }
  if (b.style == 1) return;
  if (b.style == 2 && s_.bkOpaque) p->fillPath(path, s_.bkColor);
  p->fillPath(path, MakeBrush(b));
}

void Player::FrameRegion(const QRegion& r, const Brush& b, double w, double h) {
  if (!t_.painter) return Bound(QRectF(r.boundingRect()));
  if (b.style == 1 || !Charge(QRectF(r.boundingRect()))) return;
  // Border sizes are logical units scaled to output pixels and kept within 1..1000.
  const int fw = std::clamp(int(std::lround(std::fabs(w) * ScaleX())), 1, 1000);
  const int fh = std::clamp(int(std::lround(std::fabs(h) * ScaleY())), 1, 1000);
  // Shifting the region in four directions and intersecting erodes it; e.g. a 10x10 square with 2
  // px borders leaves a 6x6 inner part, and the frame is the 2 px band around it.
  QRegion inner = r.translated(fw, 0) & r.translated(-fw, 0) & r.translated(0, fh) & r.translated(0, -fh);
  QPainterPath path;
  path.addRegion(r - inner);
  P()->fillPath(path, MakeBrush(b));
}

void Player::Save() {
  // Saves past kMaxSavedStates are dropped silently, so a later relative Restore reaches an older
  // state.
  if (saved_.size() >= size_t(kMaxSavedStates)) return;
  saved_.push_back(s_);
}

void Player::Restore(int n) {
  int depth = int(saved_.size());
  // A negative n counts back from the top and a positive n is 1-based; e.g. at depth 3, n = -1
  // restores saved_[2] and leaves 2 entries, and n = 1 restores saved_[0] and leaves none.
  // Out-of-range values do nothing.
  int target = n < 0 ? depth + n : n - 1;
  if (target < 0 || target >= depth) return;
  s_ = saved_[size_t(target)];
  saved_.resize(size_t(target));
  clipDirty_ = true;
}

void Player::Text(QPointF ref, const QString& text, const std::vector<double>& dx, const QRectF* opaqueRect,
                  const QRectF* clipRect) {
  const bool updateCp = s_.textAlign & 1;
  if (updateCp) ref = s_.cur;
  // The opaque rectangle is painted before the empty-text check, so a record without text still
  // fills it.
  if (opaqueRect && t_.painter) {
    QPainterPath r;
    r.addRect(*opaqueRect);
    if (!Charge(OutPath(r).controlPointRect())) return;
    QPainter* p = P();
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
  // A positive height is the cell height and is scaled to a character height through a 100 px
  // probe; e.g. 20 px with a probe cell of 117 gives about 17 px. A zero height gives 16 px.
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
  // The size is at least 16, at most four times the longer canvas side and never over 20000 px.
  f.setPixelSize(int(std::clamp(std::lround(px), 1L, long(std::min(limit, 20000)))));
  const QFontMetricsF fm(f);

  // Advances in output pixels.
  std::vector<double> adv;
  double total = 0;
  if (!dx.empty()) {
    for (int i = 0; i < text.size(); ++i) {
      // dx values are logical and scaled by sx; characters past the end of dx use the font's own
      // advance.
      const double a = i < int(dx.size()) ? dx[size_t(i)] * sx : fm.horizontalAdvance(text.at(i));
      adv.push_back(a);
      total += a;
    }
  } else {
    total = fm.horizontalAdvance(text);
  }
  double x = 0;
  switch (s_.textAlign & 6) {
    // An alignment value of 6 centres the text on the reference point and 2 ends it there; any
    // other value starts it there.
    case 6: x = -total / 2; break;
    case 2: x = -total; break;
    default: break;
  }
  double y = fm.ascent();
  // Both bits of 24 place the baseline at the point, bit 8 alone places the bottom there, and
  // otherwise the top is placed there.
  if ((s_.textAlign & 24) == 24) y = 0;
  else if (s_.textAlign & 8) y = -fm.descent();

  // Text stays upright on a page whose y runs upward; a rotating world
  // transform and the font's escapement turn it.
  const QTransform m = ToOut();
  // Escapement is in tenths of a degree; only a world transform that rotates adds its angle,
  // measured from the mapped x axis.
  double angle = s_.font.escapement / 10.0;
  if (!s_.world.isIdentity() && s_.world.type() >= QTransform::TxRotate) {
    const QPointF ax = m.map(QPointF(1, 0)) - m.map(QPointF(0, 0));
    angle += -std::atan2(ax.y(), ax.x()) * 180 / M_PI;
  }
  const QPointF at = Out(ref);
  QTransform local;
  local.translate(at.x(), at.y());
  // Output y runs down, so a counterclockwise angle is a negative rotation.
  local.rotate(-angle);
  const QRectF box(x, y - fm.ascent(), total, fm.ascent() + fm.descent());
  if (updateCp) {
    // The current point moves by the text width in logical units, to the left only for value 2.
    const double adv1 = sx > 0 ? total / sx : 0;
    s_.cur = ref + QPointF((s_.textAlign & 6) == 2 ? -adv1 : adv1, 0);
  }
  if (!t_.painter) return Bound(local.mapRect(box));
  if (!Charge(local.mapRect(box))) return;
  QPainter* p = P();
  if (clipRect) {
    p->save();
    QPainterPath c;
    c.addRect(*clipRect);
    // The record's clip rectangle is intersected with the current clip inside save and restore;
    // clipDirty_ then makes P() set the stored clip again.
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
      // With advances, each character is drawn on its own at its given offset.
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

void Player::Blit(const QImage& img, QRectF src, QRectF dst, uint32_t rop, bool useBrushIfNoSource, double opacity) {
  QTransform m = ToOut();
  if (!t_.painter) return Bound(m.mapRect(dst.normalized()));
  if (!Charge(m.mapRect(dst.normalized()))) return;
  QPainter* p = P();
  // The ROP's bits 16..23 pick the case; without a source only the listed codes have fixed
  // results, and the rest paint the current brush.
  const int ropCode = int((rop >> 16) & 0xFF);
  if (img.isNull() || useBrushIfNoSource) {
    QPainterPath r;
    r.addRect(dst.normalized());
    const QPainterPath o = OutPath(r);
    switch (ropCode) {
      case 0x00: p->fillPath(o, Qt::black); return;
      case 0xFF: p->fillPath(o, Qt::white); return;
      case 0x55:
        p->setCompositionMode(QPainter::RasterOp_NotDestination);
        p->fillPath(o, Qt::white);
        return;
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
  // Nothing is drawn when the mapped rectangle is non-finite or beyond kCoordLimit.
  if (!std::isfinite(o.width()) || std::fabs(o.left()) > kCoordLimit || std::fabs(o.top()) > kCoordLimit ||
      o.width() > kCoordLimit || o.height() > kCoordLimit)
    return;
  // Smooth scaling is used only for stretch mode 4.
  p->setRenderHint(QPainter::SmoothPixmapTransform, s_.stretchMode == 4);
  p->setOpacity(opacity);
  // Axis-aligned mappings draw into the mapped rectangle; otherwise the painter takes the
  // transform, so rotation and shear apply to the image too.
  if (m.type() <= QTransform::TxScale) {
    p->drawImage(o, part);
  } else {
    p->setTransform(m);
    p->drawImage(dst, part);
    p->setTransform(QTransform());
  }
}

void Player::SelectObject(const Object& o) {
  switch (o.kind) {
    case Object::kPen: s_.pen = o.pen; break;
    case Object::kBrush: s_.brush = o.brush; break;
    case Object::kFont: s_.font = o.font; break;
    default: break;
  }
}

Pen Player::MakeLogPen(uint32_t style, double width, uint32_t color) {
  Pen p;
  p.style = int(style);
  p.width = width;
  p.color = ColorRef(color);
  return p;
}

Brush Player::MakeLogBrush(uint32_t style, uint32_t color, uint32_t hatch) {
  Brush b;
  b.style = int(style);
  b.color = ColorRef(color);
  b.hatch = int(hatch);
  // Styles other than 0, 1 and 2 become 0, so brushes made here never carry a pattern.
  if (b.style != 0 && b.style != 1 && b.style != 2) b.style = 0;
  return b;
}

bool Player::Stock(uint32_t idx, Object& o) {
  // The high bit is masked off, so an index with or without it selects the same object; unknown
  // indexes return false and leave o untouched.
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
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 16:
    case 17:
      o.kind = Object::kFont;
      o.font = Font();
      return true;
    case 18: o.kind = Object::kBrush, o.brush = MakeLogBrush(0, 0xFFFFFF, 0); return true;
    case 19: o.kind = Object::kPen, o.pen = MakeLogPen(0, 0, 0); return true;
    default: return false;
  }
}

void Player::Progress(size_t pos, size_t size, int& lastPercent) {
  // Reports only when the whole percentage changes; a size of 0 counts as 100, and e.g. 250 of
  // 1000 gives 25.
  const int pc = size ? int(pos * 100 / size) : 100;
  if (pc != lastPercent) {
    lastPercent = pc;
    progress_.ReportPercent(pc);
  }
}

namespace {

std::once_flag g_appOnce;

}  // namespace

bool Player::MetafileTextAvailable() {
  // Makes a QGuiApplication at most once per process, and only when no application exists, using
  // the offscreen platform unless one is set; argc and argv are static because Qt keeps references
  // to them.
  std::call_once(g_appOnce, [] {
    if (QCoreApplication::instance()) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "tavrelo";
    static char* argv[] = {name, nullptr};
    // Lives as long as the process: fonts need it for every later drawing.
    new QGuiApplication(argc, argv);
  });
  // A non-GUI application made elsewhere gives false, so Text draws no glyphs.
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

}  // namespace tavrelo::metafile
