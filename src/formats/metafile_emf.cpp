// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/metafile_emf.h"

#include <QLinearGradient>

#include "formats/metafile_records.h"

namespace tavrelo::metafile {

namespace {

// Walks EMF records one by one, turning each type into Player drawing calls or changes to the
// state in s_. Created pens, brushes and fonts are kept in objects_ by record index until deleted
// or replaced.
class EmfPlayer : public Player {
 public:
  EmfPlayer(const Target& t, const TProgressRec& progress) : Player(t, progress) {}

  // Each record starts with a 32-bit type and a 32-bit byte size. The walk ends at the end-of-file
  // record, on failure or abort, or when fewer than 8 bytes remain.
  void Play(const std::vector<uint8_t>& d, size_t first) {
    size_t pos = first;
    int last = -1;
    while (pos + 8 <= d.size() && !failed_) {
      if (progress_.Aborted()) return;
      const uint32_t type = GetLE32(&d[pos]), size = GetLE32(&d[pos + 4]);
      // A size of at least 8 guarantees the position advances. Checking it against the bytes left
      // keeps every record inside the data.
      if (size < 8 || size > d.size() - pos) {
        Fail("record " + std::to_string(type) + " at byte " + std::to_string(pos) + " runs past the end");
        return;
      }
      if (type == EmrEof) return;
      Rec r(&d[pos], size);
      Record(type, r);
      // A handler that read past its record marks it short. This check then fails the drawing
      // after the handler has run.
      if (r.Short() && !failed_)
        Fail("record " + std::to_string(type) + " at byte " + std::to_string(pos) + " is too short");
      pos += size;
      Progress(pos, d.size(), last);
    }
  }

 private:
  // All three helpers read signed 32-bit values at record offsets.
  QPointF Pt(Rec& r, size_t off) { return QPointF(r.L(off), r.L(off + 4)); }
  QRectF RectL(Rec& r, size_t off) { return Box(r.L(off), r.L(off + 4), r.L(off + 8), r.L(off + 12)); }
  QPointF Size(Rec& r, size_t off) { return QPointF(r.L(off), r.L(off + 4)); }

  // count points of 16 or 32-bit coordinates at off.
  QPolygonF Points(Rec& r, size_t off, size_t count, bool small) {
    QPolygonF poly;
    const size_t each = small ? 4 : 8;
    // Rejecting counts above the record size before multiplying keeps count * each from
    // overflowing.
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

  // Region data keeps its header size at 0 (at least 32 is assumed) and its rectangle count at 8.
  // Rectangles of 16 bytes follow the header. Right and bottom are exclusive, hence the -1 for
  // QRect. Reading stops at the first rectangle past len or the record.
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
    // cbBmi of 0 means the record carries no bitmap. Both ranges must lie inside the record before
    // Dib sees them.
    if (cbBmi == 0) return false;
    if (!r.Has(offBmi, cbBmi) || !r.Has(offBits, cbBits)) return false;
    return Dib(r.Data() + offBmi, cbBmi, r.Data() + offBits, cbBits, img, alpha, bottomUp, maxPixels);
  }

  void AddObject(uint32_t idx, Object o) {
    // Index 0 and indices at or above kMaxObjects are ignored. Adding to a used index replaces the
    // object there.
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
        // The 16-bit types are mapped onto their 32-bit counterparts by an offset. This needs the
        // 16-bit type numbers to come after all the 32-bit ones and keep the same order.
        const bool small = type >= EmrPolyBezier16;
        const uint32_t base = small ? type - EmrPolyBezier16 + EmrPolyBezier : type;
        // The bounds rectangle fills bytes 8 to 24. The point count follows at 24, and the points
        // start at 28.
        const size_t n = r.D(24);
        const QPolygonF pts = Points(r, 28, n, small);
        if (r.Short()) break;
        switch (base) {
          case EmrPolyBezier: Bezier(pts, false); break;
          case EmrPolygon: Polygons({pts}); break;
          case EmrPolyline: Polyline(pts, false); break;
          case EmrPolyBezierTo: Bezier(pts, true); break;
          // The remaining case here is PolylineTo and its 16-bit form.
          default: Polyline(pts, true); break;
        }
        break;
      }
      case EmrPolyPolyline:
      case EmrPolyPolyline16:
      case EmrPolyPolygon:
      case EmrPolyPolygon16: {
        const bool small = type >= EmrPolyPolyline16;
        // The figure count is at 24 and the total point count at 28. Per-figure counts start at
        // 32, and the points follow them.
        const size_t np = r.D(24), total = r.D(28);
        // Comparing np with the record size / 4 first keeps np * 4 from overflowing.
        if (np > r.Size() / 4 || !r.Has(32, np * 4)) {
          r.MarkShort();
          break;
        }
        size_t sum = 0;
        for (size_t i = 0; i < np; ++i) sum += r.D(32 + 4 * i);
        // Per-figure counts may add up to less than the total, but not more. For example, counts 3
        // and 4 with total 7 give figures of points 0–2 and 3–6.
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
        // One type byte per point follows the points.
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
        // Map modes outside MM_TEXT to MM_ANISOTROPIC leave the current mode in place.
        if (m >= MM_TEXT && m <= MM_ANISOTROPIC) s_.mapMode = m;
        break;
      }
      // Mode value 2 selects opaque background and winding fill; any other value clears them.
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
          // The offset is converted to device units as the difference of two mapped points. Only
          // scale and rotation apply to it, not the origin shift. It is clamped and rounded to
          // whole pixels.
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
        // Exclusion combines with mode 4 and intersection with mode 1.
        if (!r.Short()) CombineClip(LogicalRectRegion(b), type == EmrExcludeClipRect ? 4 : 1);
        break;
      }
      case EmrScaleViewportExtEx:
      case EmrScaleWindowExtEx: {  // Scale viewport / window extents: xNum, xDenom, yNum, yDenom
        const double xn = r.L(8), xd = r.L(12), yn = r.L(16), yd = r.L(20);
        // A zero denominator leaves the extents unchanged.
        if (xd == 0 || yd == 0) break;
        QPointF& e = type == EmrScaleViewportExtEx ? s_.vpExt : s_.winExt;
        e = QPointF(e.x() * xn / xd, e.y() * yn / yd);
        break;
      }
      case EmrSaveDC: Save(); break;
      case EmrRestoreDC: Restore(r.L(8)); break;
      case EmrSetWorldTransform:
      case EmrModifyWorldTransform: {
        // Six floats at 8 to 28 form the matrix. The modify record adds its mode at 32, while set
        // always acts as mode 4.
        const QTransform x(r.F(8), r.F(12), r.F(16), r.F(20), r.F(24), r.F(28));
        const int mode = type == EmrSetWorldTransform ? 4 : int(r.D(32));
        if (r.Short()) break;
        // Matrices with very large scale or shift are skipped entirely, so the world transform
        // keeps its previous value.
        if (std::fabs(x.m11()) > 1e6 || std::fabs(x.m12()) > 1e6 || std::fabs(x.m21()) > 1e6 ||
            std::fabs(x.m22()) > 1e6 || std::fabs(x.dx()) > 1e9 || std::fabs(x.dy()) > 1e9)
          break;
        // Mode 1 resets to identity, 2 multiplies on the left, 3 on the right, and 4 replaces.
        // Other modes do nothing.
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
        // A set high bit names a stock object. Other indices must already be in objects_, or the
        // record does nothing.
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
        // Style is at 12 and width x at 16, with width y at 20 not used; the colour is at 24.
        o.pen = MakeLogPen(r.D(12), r.L(16), r.D(24));
        if (!r.Short()) AddObject(r.D(8), o);
        break;
      }
      case EmrExtCreatePen: {
        Object o;
        o.kind = Object::kPen;
        const uint32_t style = r.D(28);
        // Style is at 28, width at 32, brush style at 36, colour at 40 and the dash count at 48.
        // Brush style 1 turns the pen into style 5, no line.
        o.pen = MakeLogPen(style, r.D(32), r.D(40));
        o.pen.extended = true;
        o.pen.geometric = (style & 0x00010000) != 0;
        if (r.D(36) == 1) o.pen.style = 5;  // null brush: no line
        const size_t n = std::min<size_t>(r.D(48), 16);
        // User dashes are read only for style 7. There are at most 16 of them, and only those
        // lying inside the record.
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
        // If the pattern bitmap is missing, too large, or over the drawing's pattern total, the
        // brush falls back to MakeLogBrush(0, 0, 0).
        if (!RecordDib(r, r.D(16), r.D(20), r.D(24), r.D(28), o.brush.pattern, false, nullptr, kMaxPatternPixels) ||
            !KeepPattern(o.brush.pattern))
          o.brush = MakeLogBrush(0, 0, 0);
        // A mono brush is recoloured with the text and background colours current when it is
        // created, not when it is used.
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
        // Height, escapement and weight are at 12, 20 and 28. Italic, underline and strike-out are
        // single bytes at 32 to 34.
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
      // Deleting an unknown index or a stock object does nothing.
      case EmrDeleteObject: objects_.erase(r.D(8)); break;
      case EmrCreatePalette: {
        Object o;
        // Palettes are not drawn, but an empty Object is stored under the index. Selecting that
        // index then passes it to SelectObject.
        AddObject(r.D(8), o);
        break;
      }
      case EmrAngleArc: {  // centre, radius, start, sweep
        const QPointF c = Pt(r, 8);
        // The radius is read unsigned 32-bit; start and sweep angles are floats.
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
        // The last argument is 0 for arc, 1 for chord, 2 for pie and 3 for arc-to.
        if (!r.Short()) ArcFamily(b, a, e, type == EmrArc ? 0 : type == EmrChord ? 1 : type == EmrPie ? 2 : 3);
        break;
      }
      case EmrLineTo: LineTo(Pt(r, 8)); break;
      case EmrSetArcDirection: s_.clockwise = r.D(8) == 2; break;
      case EmrSetMiterLimit: {  // an integer, though some writers store a float
        const uint32_t v = r.D(8);
        // For example, a stored value of 10 gives 10.0. A value of 0x10000 or more is read back as
        // the bits of a float.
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
        // Aborting discards the path under construction and leaves path mode.
        inPath_ = false;
        path_ = QPainterPath();
        break;
      case EmrFillRgn:    // bounds, cbRgnData, ihBrush, RgnData
      case EmrFrameRgn:   // bounds, cbRgnData, ihBrush, szlStroke, RgnData
      case EmrInvertRgn:  // bounds, cbRgnData, RgnData
      case EmrPaintRgn: {
        // The region data size is at 24. Fill and frame name a brush at 28; frame adds a stroke
        // size at 32 and 36. Region data follows at 32, 40 or 28. Invert and paint use the current
        // brush.
        const size_t cb = r.D(24);
        Brush b = s_.brush;
        size_t at = 28;
        if (type == EmrFillRgn || type == EmrFrameRgn) {
          const uint32_t ih = r.D(28);
          Object o;
          // An index that is unknown or not a brush keeps the current brush.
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
        // Empty region data only matters with mode 5, which removes clipping; with other modes it
        // is ignored.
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
        // Destination x, y, width and height are at 24 to 36, the raster operation at 40 and the
        // source origin at 44 and 48. The bitmap's offsets and sizes are at 84 to 96.
        const QRectF dst(r.L(24), r.L(28), r.L(32), r.L(36));
        const uint32_t rop = r.D(40);
        const double sx = r.L(44), sy = r.L(48);
        const size_t offBmi = r.D(84), cbBmi = r.D(88), offBits = r.D(92), cbBits = r.D(96);
        if (r.Short()) break;
        double sw = dst.width(), sh = dst.height();
        // Only the stretching kinds store a source size, at 100 and 104. BitBlt copies a source
        // the size of the destination.
        if (type != EmrBitBlt) {
          sw = r.L(100);
          sh = r.L(104);
          if (r.Short()) break;
        }
        // The source transform is not applied: the rectangle is taken in the
        // bitmap's pixels.
        QImage img;
        // A record without a bitmap is still passed to Blit, with an empty image and the final
        // flag set.
        if (cbBmi == 0) {
          Blit(QImage(), {}, dst, rop, true);
          break;
        }
        if (!RecordDib(r, offBmi, cbBmi, offBits, cbBits, img, type == EmrAlphaBlend)) break;
        if (type == EmrAlphaBlend) {
          // Here the raster field holds the blend settings: constant opacity in bits 16–23,
          // per-pixel alpha in bit 24. For example, 0x01FF0000 gives constant 255 with per-pixel
          // alpha. Without per-pixel alpha the image is made opaque first.
          const int constant = int((rop >> 16) & 0xFF);
          const bool perPixel = ((rop >> 24) & 1) != 0;
          if (!perPixel) img = img.convertToFormat(QImage::Format_RGB32);
          Blit(img, QRectF(sx, sy, sw, sh), dst, 0x00CC0020, false, constant / 255.0);
          break;
        }
        if (type == EmrTransparentBlt) {
          // The raster field holds the transparent colour instead. Pixels matching it become fully
          // transparent, and the result is copied with 0x00CC0020.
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
        // Destination origin is at 24 and 28; source origin and size are at 32 to 44.
        // SetDIBitsToDevice draws at source size. StretchDIBits adds its raster operation at 68
        // and a destination size at 72 and 76.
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
        // Source rows of a bottom-up DIB count from the bottom. For example, height 100 with sy 10
        // and sh 20 gives top = 100 - 10 - 20 = 70.
        const double top = bottomUp ? img.height() - sy - sh : sy;
        Blit(img, QRectF(sx, top, sw, sh), QRectF(dx, dy, dw, dh), rop, false);
        break;
      }
      case EmrExtTextOutA:
      case EmrExtTextOutW: {  // bounds, mode, xScale, yScale, EMRTEXT
        // The text block starts at 36: reference point, character count at 44, string offset at
        // 48, options at 52, rectangle at 56 and advances offset at 72.
        const QPointF at = Pt(r, 36);
        const size_t n = r.D(44), offString = r.D(48);
        const uint32_t opts = r.D(52);
        const QRectF rect = RectL(r, 56);
        const size_t offDx = r.D(72);
        if (r.Short()) break;
        const bool wide = type == EmrExtTextOutW;
        // A count larger than the record marks it short, before n * 2 could overflow.
        if (n > r.Size()) r.MarkShort();
        if (r.Short() || !r.Has(offString, n * (wide ? 2 : 1))) break;
        const QString text = wide ? DecodeWide(r.Data() + offString, n) : DecodeAnsi(r.Data() + offString, n);
        std::vector<double> dx;
        // ETO_PDY (0x2000): pairs of x and y advances.
        const size_t step = (opts & 0x2000) ? 8 : 4;
        // Advances are used only when all n fit in the record. With paired advances each entry is
        // 8 bytes, and only the x values are taken.
        if (offDx && offDx < r.Size() && n <= (r.Size() - offDx) / step) {
          for (size_t i = 0; i < n; ++i) dx.push_back(r.L(offDx + step * i));
        }
        const bool hasRect = rect.width() > 0 && rect.height() > 0;
        // Option 2 passes the rectangle for opaque filling and option 4 for clipping. Either
        // applies only when the rectangle has positive width and height.
        Text(at, text, dx, (opts & 2) && hasRect ? &rect : nullptr, (opts & 4) && hasRect ? &rect : nullptr);
        break;
      }
      case EmrGradientFill: {  // bounds, nVer, nTri, mode, vertices, then rectangles or triangles
        // Vertex count is at 24, shape count at 28 and mode at 32. Each 16-byte vertex holds x, y
        // and 16-bit red, green and blue, which are shifted down to 8 bits. Mode 2 shapes are
        // triangles of three indices; other modes use rectangles of two.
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
          // A shape with any vertex index out of range is skipped. Rectangles use 0 for the third
          // index, which only needs nv > 0.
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
          // Without a painter the pass only gathers bounds: each shape's device box goes to Bound
          // and nothing is painted.
          if (!t_.painter) {
            Bound(o2.boundingRect());
            continue;
          }
          // Once the work budget is spent, the rest of the shapes in this record are dropped.
          if (!Charge(o2.controlPointRect())) break;
          QPainter* p = P();
          if (mode == 2) {
            // Triangles are filled flat with the average of their three vertex colours.
            p->fillPath(o2, QColor((ca.red() + cb.red() + cc.red()) / 3, (ca.green() + cb.green() + cc.green()) / 3,
                                   (ca.blue() + cb.blue() + cc.blue()) / 3));
          } else {
            const QPointF oa = Out(pa), ob = Out(pb);
            // Mode 0 varies the colour along x only, any other rectangle mode along y only, from
            // the first vertex's colour to the second's.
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

}  // namespace

bool ParseEmfHeader(const std::vector<uint8_t>& d, EmfHeader& h) {
  // The header is accepted only with record type 1 at 0, the signature at 40, and a declared
  // header size from 88 up to the data length.
  if (d.size() < 88 || GetLE32(&d[0]) != 1 || GetLE32(&d[40]) != kEmfSignature) return false;
  const uint32_t hs = GetLE32(&d[4]);
  if (hs < 88 || hs > d.size()) return false;
  auto L = [&](size_t o) { return int32_t(GetLE32(&d[o])); };
  // Bounds are read from 8 to 20 and frame from 24 to 36, each as two corners. Device size is at
  // 72 and 76, and millimetre size at 80 and 84.
  h.bounds = QRectF(QPointF(L(8), L(12)), QPointF(L(16), L(20)));
  h.frame = QRectF(QPointF(L(24), L(28)), QPointF(L(32), L(36)));
  h.device = QSize(L(72), L(76));
  h.millimetres = QSize(L(80), L(84));
  h.size = hs;
  return true;
}

// Playback starts at byte offset first. The result is false only when the work budget ran out; a
// broken record reported through progress still returns true.
bool PlayEmf(const std::vector<uint8_t>& d, const Target& t, const TProgressRec& progress, size_t first) {
  EmfPlayer p(t, progress);
  p.Play(d, first);
  return !p.OverBudget();
}

}  // namespace tavrelo::metafile
