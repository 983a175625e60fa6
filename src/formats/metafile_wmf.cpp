// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/metafile_wmf.h"

#include <atomic>
#include <cstdio>
#include <set>

#include "formats/metafile_records.h"

namespace tavrelo::metafile {

namespace {

// Plays WMF records through the shared Player primitives. Records are read through Rec, so a
// truncated record yields zeros and a short flag rather than an out-of-range read. Object indices
// are handed out the way the format numbers them: the lowest freed index first, otherwise the next
// unused one.
class WmfPlayer : public Player {
 public:
  // Window and viewport start equal to the device rectangle, so the page mapping begins as the
  // identity: a logical unit is a device unit until the file sets its own window or viewport.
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
  // Kept so WmfPlainFrame can size a plain file from its first window once the run is over.
  QPointF firstWinOrg, firstWinExt;
  // The first mapping mode the file sets other than isotropic or anisotropic; 0 while none has
  // been set.
  int firstFixedMapMode = 0;

  // Each record starts with a 32-bit size in 16-bit words and a 16-bit function code. Play stops
  // at the end-of-file record, on abort, or at the first failure. Bytes left over that are fewer
  // than a record header are ignored.
  void Play(const std::vector<uint8_t>& d) {
    size_t pos = h_.recordsAt;
    int last = -1;
    while (pos + 6 <= d.size() && !failed_) {
      if (progress_.Aborted()) return;
      const uint32_t words = GetLE32(&d[pos]);
      const uint16_t fn = GetLE16(&d[pos + 4]);
      if (fn == MetaEof) return;
      // A record of under 3 words cannot hold its own 6-byte header. The size is widened to 64
      // bits so that doubling a huge word count cannot wrap before it is compared with the bytes
      // left.
      if (words < 3 || uint64_t(words) * 2 > d.size() - pos) {
        Fail("record 0x" + Hex(fn) + " at byte " + std::to_string(pos) + " runs past the end");
        return;
      }
      Rec r(&d[pos], size_t(words) * 2);
      Record(fn, r);
      // Reads past the record's end only set the short flag while Record runs, so the record is
      // failed here, after its handler; a failure reported earlier is not overwritten.
      if (r.Short() && !failed_) Fail("record 0x" + Hex(fn) + " at byte " + std::to_string(pos) + " is too short");
      pos += size_t(words) * 2;
      Progress(pos, d.size(), last);
    }
  }

 private:
  // A reference: the header passed in must outlive the player.
  const WmfHeader& h_;
  // Holds exactly the indices deleted from objects_ and not yet reused. Example: after objects 0,
  // 1 and 2 are created and 1 is deleted, the next object created takes index 1.
  std::set<uint32_t> free_;
  uint32_t next_ = 0;

  // Four hex digits of the low 16 bits, for failure messages.
  static std::string Hex(int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
    return b;
  }
  // Parameter word i (signed).
  static int16_t Wd(Rec& r, size_t i) { return r.S(6 + 2 * i); }
  // Parameter words begin after the 6-byte record header, so word i sits at byte 6 + 2i.
  static uint16_t Wu(Rec& r, size_t i) { return r.W(6 + 2 * i); }
  static size_t Params(Rec& r) { return (r.Size() - 6) / 2; }

  // Past kMaxObjects the object is dropped and the drawing fails, which ends Play's loop.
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
  // An unknown index is ignored, so an index can never enter free_ twice.
  void DeleteObject(uint32_t idx) {
    auto it = objects_.find(idx);
    if (it == objects_.end()) return;
    objects_.erase(it);
    free_.insert(idx);
  }
  // Points as x, y pairs of 16-bit words starting at parameter word `first`.
  QPolygonF Points(Rec& r, size_t first, size_t count) {
    QPolygonF poly;
    // The whole span is checked at once, 4 bytes per point (x and y words); if it does not fit,
    // the record is marked short and the result is empty.
    if (!r.Has(6 + 2 * first, count * 4)) return poly;
    poly.reserve(int(count));
    for (size_t i = 0; i < count; ++i) poly << QPointF(Wd(r, first + 2 * i), Wd(r, first + 2 * i + 1));
    return poly;
  }
  // WMF stores a rectangle backwards, and Box normalizes it. Example: words (100, 200, 10, 20)
  // give left 20, top 10, right 200, bottom 100.
  QRectF BoxAt(Rec& r, size_t i) {  // bottom, right, top, left
    return Box(Wd(r, i + 3), Wd(r, i + 2), Wd(r, i + 1), Wd(r, i));
  }

  // Drawing cases check Short() before drawing, so a truncated record draws nothing before Play
  // fails it.
  void Record(uint16_t fn, Rec& r) {
    switch (fn) {
      case MetaSetBkColor: s_.bkColor = ColorRef(r.D(6)); break;
      // Background mode 2 is OPAQUE; any other value makes the background transparent.
      case MetaSetBkMode: s_.bkOpaque = Wu(r, 0) == 2; break;
      case MetaSetMapMode: {
        const int m = Wu(r, 0);
        // Out-of-range modes are ignored and leave the mapping mode as it was.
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
      // WMF gives y before x in these records, so word 1 is x.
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
      // Each axis of the extent is multiplied by num/denom in doubles; a zero denominator makes
      // the record do nothing. Example: extent (1000, 500) with xNum 1, xDenom 2, yNum 3, yDenom 1
      // becomes (500, 1500).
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
      // The clip region is kept in output pixels. The logical offset is therefore mapped through
      // the full transform and the origin's image subtracted, which leaves a pure displacement.
      // Example: with scale 2 and shift 10, an offset of (5, 0) becomes (20 - 10, 0) = (10, 0)
      // pixels.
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
        // Words 0 to 3 are the end then start points, each y first; the bounding box follows at
        // word 4.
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
      // Words 0 and 1 are the corner ellipse's height and width; the box comes after them.
      case MetaRoundRect: {
        const double h = Wd(r, 0), w = Wd(r, 1);
        const QRectF b = BoxAt(r, 2);
        if (!r.Short()) RoundRect(b, w, h);
        break;
      }
      // The 32-bit raster operation takes words 0 and 1, so the height is word 2. With no source
      // image, Blit paints with the brush.
      case MetaPatBlt: {  // rop, height, width, y, x
        const uint32_t rop = r.D(6);
        const double h = Wd(r, 2), w = Wd(r, 3), y = Wd(r, 4), x = Wd(r, 5);
        if (!r.Short()) Blit(QImage(), {}, QRectF(x, y, w, h), rop, true);
        break;
      }
      case MetaSaveDC: Save(); break;
      // The word is signed: a negative value means levels back from the current one.
      case MetaRestoreDC: Restore(Wd(r, 0)); break;
      case MetaSetPixel: {
        const QColor c = ColorRef(r.D(6));
        const QPointF at(Wd(r, 3), Wd(r, 2));
        if (!r.Short()) SetPixel(at, c);
        break;
      }
      // The string is padded to an even byte count before the y and x words. Example: n = 5 pads
      // to 6, the string fills words 1 to 3, y is word 4 and x is word 5.
      case MetaTextOut: {  // length, string, y, x
        const size_t n = Wu(r, 0);
        const size_t padded = (n + 1) & ~size_t(1);
        if (!r.Has(8, padded + 4)) break;
        const QString text = DecodeAnsi(r.Data() + 8, n);
        const QPointF at(Wd(r, 1 + padded / 2 + 1), Wd(r, 1 + padded / 2));
        Text(at, text, {}, nullptr, nullptr);
        break;
      }
      // The string starts at byte 14, after the header and four words. The rectangle is present
      // when ETO_OPAQUE (2) or ETO_CLIPPED (4) is set.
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
        // Advances are optional: they are read only when the record holds n more words. This test
        // uses Size() rather than Has(), so their absence does not mark the record short.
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
      // The counts are checked first, then the sum of points. Each point takes two words. Example:
      // np = 2 with counts 3 and 4 puts the first polygon at word 3 and the second at word 9.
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
      // A missing or non-region index clears the clip. Otherwise the clip is replaced (mode 5)
      // with the region's logical rectangles, mapped to output.
      case MetaSelectClipRegion: {
        auto it = objects_.find(Wu(r, 0));
        if (it == objects_.end() || it->second.kind != Object::kRegion) ResetClip();
        else CombineClip(LogicalRects(it->second.regionRects), 5);
        break;
      }
      // An unknown index leaves the selected objects unchanged.
      case MetaSelectObject: {
        auto it = objects_.find(Wu(r, 0));
        if (it != objects_.end()) SelectObject(it->second);
        break;
      }
      case MetaSetTextAlign: s_.textAlign = Wu(r, 0); break;
      case MetaDeleteObject: DeleteObject(Wu(r, 0)); break;
      // Width is the x word; the colour is at byte 12, that is word 3.
      case MetaCreatePenIndirect: {  // style, width (x, y), colour
        Object o;
        o.kind = Object::kPen;
        o.pen = MakeLogPen(Wu(r, 0), Wd(r, 1), r.D(12));
        if (!r.Short()) AddObject(o);
        break;
      }
      // The colour spans words 1 and 2 (bytes 8 to 11), and the hatch is word 3.
      case MetaCreateBrushIndirect: {  // style, colour, hatch
        Object o;
        o.kind = Object::kBrush;
        o.brush = MakeLogBrush(Wu(r, 0), r.D(8), Wu(r, 3));
        if (!r.Short()) AddObject(o);
        break;
      }
      // Italic, underline and strike-out are single bytes at 16, 17 and 18. The face name starts
      // at byte 24 and runs to its first zero byte, to 32 bytes, or to the record's end.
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
        // The min keeps the pointer inside the record; n is 0 in that case.
        o.font.face = DecodeAnsi(r.Data() + std::min(faceAt, r.Size()), n);
        AddObject(o);
        break;
      }
      // The style and usage words fill bytes 6 to 9, so the DIB starts at byte 10. If decoding
      // fails or the pattern budget is spent, the brush falls back to solid black. The object is
      // still added, so later indices stay in step with the file.
      case MetaDIBCreatePatternBrush: {  // style, usage, DIB
        Object o;
        o.kind = Object::kBrush;
        o.brush.style = 3;
        o.brush.color = Qt::black;
        if (r.Size() > 10)
          Dib(r.Data() + 10, r.Size() - 10, nullptr, 0, o.brush.pattern, false, nullptr, kMaxPatternPixels);
        KeepPattern(o.brush.pattern);
        if (o.brush.pattern.isNull()) o.brush.style = 0;
        AddObject(o);
        break;
      }
      // The scan data starts at byte 28. Each scan has a count word, top, bottom, count/2
      // left/right pairs, then a trailing count word. Right and bottom are exclusive, so 1 is
      // taken off for QRect: a scan with top 10, bottom 20 and pair (5, 15) gives (5,10) to
      // (14,19). At most 8000 rectangles are kept.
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
      // Placeholders keep the index numbering in step with the file; a device-dependent pattern
      // brush paints as solid grey.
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
      // A missing index or an object of the wrong kind skips the record. For a frame, the width is
      // word 3 and the height is word 2.
      case MetaFillRegion:     // region, brush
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
      // Both draw with the currently selected brush; the invert case passes the invert flag.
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
        // The record holds no bitmap when its size in words equals the function code's high byte
        // plus the three header words. That bitmap-less form has one extra word before the
        // destination fields, which the ++i below skips.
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
        // A plain BitBlt copies at the destination's size.
        if (!stretch) sw = dw, sh = dh;
        QImage img;
        if (hasBitmap) {
          const size_t at = 6 + 2 * i;
          // A DIB that fails to decode skips the record without failing the drawing.
          if (at >= r.Size() || !Dib(r.Data() + at, r.Size() - at, nullptr, 0, img, false)) break;
        }
        Blit(img, QRectF(sx, sy, sw, sh), QRectF(dx, dy, dw, dh), rop, !hasBitmap);
        break;
      }
      // The DIB starts at byte 28, after 11 words. In a bottom-up DIB the source y counts from the
      // bottom. Example: height 100, sy 10, sh 20 gives row 70.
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
      // The DIB starts at byte 24. The bitmap is copied unscaled with SRCCOPY, so the source and
      // destination sizes are the same.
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

}  // namespace

// An optional 22-byte placeable header comes first, holding the bounding box (signed words at
// bytes 6 to 12) and units per inch. The box is normalized, with 1 taken off for QRect's inclusive
// edges: l = 0 and r = 100 give width 100. The standard 18-byte header that follows must give type
// 1 or 2, 9 header words and version 0x0100 or 0x0300.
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

// A plain file has no frame: its first window, or else (and always under a
// fixed mapping mode) the bounds of what it draws, one unit a pixel.
QRectF WmfPlainFrame(const std::vector<uint8_t>& d, const WmfHeader& h) {
  // A measuring run: there is no painter, and the unit device rectangle leaves the page mapping at
  // the identity. The run reports to its own progress record, whose local abort flag stays false.
  Target measure;
  std::atomic<bool> aborted = false;
  TProgressRec quiet;
  quiet.Aborting = &aborted;
  WmfPlayer m(measure, quiet, h, QRectF(0, 0, 1, 1));
  m.Play(d);
  QRectF dev;
  // The first window is used only when a window extent was seen and no fixed mode other than
  // MM_TEXT was ever set. Normalizing handles negative extents: origin (0,0) with extent (1000,
  // -500) gives (0, -500, 1000, 500).
  if (m.sawWindowExt && m.firstFixedMapMode <= MM_TEXT) {
    dev = QRectF(m.firstWinOrg, QSizeF(m.firstWinExt.x(), m.firstWinExt.y())).normalized();
  }
  // Falls back to the bounds of what was drawn when no window was used or the window is empty.
  if (dev.width() <= 0 || dev.height() <= 0) dev = m.DrawnBounds().normalized();
  return dev;
}

// Returns false only when the work budget ran out; bad data is reported through progress and still
// returns true.
bool PlayWmf(const std::vector<uint8_t>& d, const Target& t, const TProgressRec& progress, const WmfHeader& h,
             QRectF device) {
  WmfPlayer p(t, progress, h, device);
  p.Play(d);
  return !p.OverBudget();
}

}  // namespace tavrelo::metafile
