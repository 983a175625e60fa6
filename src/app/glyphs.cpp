// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/glyphs.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace tavrelo {

namespace {

// Every glyph is drawn on a 16-unit grid and scaled to the requested size.

// A vertical light-to-dark fill with a thin darker outline gives the glyphs depth.
void Shade(QPainter& p, qreal top, qreal bottom, QColor light, QColor dark, QColor outline) {
  // The gradient runs in grid units from top to bottom, so it follows the shape's own height; pen
  // and brush stay set on the painter for every later draw until a caller changes them.
  QLinearGradient g(0, top, 0, bottom);
  g.setColorAt(0, light);
  g.setColorAt(1, dark);
  // A width of 0.9 grid units scales with the pixmap: 0.9 px at 16, 1.8 px at 32.
  p.setPen(QPen(outline, 0.9));
  p.setBrush(g);
}

// A yellow folder seen from the front, with its tab.
void DrawFolder(QPainter& p) {
  Shade(p, 3, 14, QColor(255, 222, 120), QColor(226, 170, 40), QColor(150, 105, 20));
  // The top edge runs from x 1 to 5.5 (the tab), steps down to y 5.5 at x 7, then the body reaches
  // x 13.
  QPainterPath folder;
  folder.moveTo(1, 4);
  folder.lineTo(5.5, 4);
  folder.lineTo(7, 5.5);
  folder.lineTo(13, 5.5);
  folder.lineTo(13, 13.5);
  folder.lineTo(1, 13.5);
  folder.closeSubpath();
  p.drawPath(folder);
}

void DrawAddFiles(QPainter& p) {
  // A folder with a green plus.
  DrawFolder(p);
  // Without this the plus would take the folder's outline pen left set by Shade.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(34, 150, 40));
  p.drawEllipse(QRectF(8.5, 7.5, 7, 7));
  p.setBrush(Qt::white);
  // Both bars are centred on (12, 11), the circle's centre: 8.5 + 7/2 = 12 and 7.5 + 7/2 = 11.
  p.drawRect(QRectF(11.4, 8.8, 1.2, 4.4));
  p.drawRect(QRectF(9.8, 10.4, 4.4, 1.2));
}

void DrawAbout(QPainter& p) {
  Shade(p, 1, 15, QColor(90, 150, 235), QColor(25, 80, 180), QColor(20, 60, 140));
  p.drawEllipse(QRectF(1, 1, 14, 14));
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawEllipse(QRectF(7, 3.6, 2, 2));
  // The dot and the stem share the 2-unit column centred at x 8.
  p.drawRoundedRect(QRectF(7.05, 6.6, 1.9, 6.2), 0.6, 0.6);
}

void DrawRemove(QPainter& p) {
  // A round cap keeps the ends of the 2.6-unit strokes soft at small sizes.
  QPen pen(QColor(200, 30, 30), 2.6, Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  p.drawLine(QPointF(3.5, 3.5), QPointF(12.5, 12.5));
  p.drawLine(QPointF(12.5, 3.5), QPointF(3.5, 12.5));
}

void DrawPlay(QPainter& p) {
  Shade(p, 2, 14, QColor(90, 200, 90), QColor(20, 130, 30), QColor(15, 95, 20));
  QPolygonF tri;
  tri << QPointF(4, 2.5) << QPointF(13.5, 8) << QPointF(4, 13.5);
  p.drawPolygon(tri);
}

void DrawStop(QPainter& p) {
  Shade(p, 3, 13, QColor(90, 110, 140), QColor(40, 55, 80), QColor(30, 40, 60));
  p.drawRoundedRect(QRectF(3.5, 3.5, 9, 9), 1.2, 1.2);
}

void DrawViewResult(QPainter& p) {
  // A picture frame with a small play mark: the written animation.
  Shade(p, 2, 14, QColor(250, 250, 250), QColor(200, 210, 225), QColor(70, 80, 100));
  p.drawRect(QRectF(1.5, 2.5, 13, 11));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(80, 170, 230));
  p.drawRect(QRectF(3, 4, 10, 8));
  p.setBrush(Qt::white);
  QPolygonF tri;
  tri << QPointF(6.5, 5.5) << QPointF(10.5, 8) << QPointF(6.5, 10.5);
  p.drawPolygon(tri);
}

void DrawShowFolder(QPainter& p) {
  // An open folder: its front flap tilted forward.
  DrawFolder(p);
  // The flap's lighter gradient spans only its own height, 7 to 14; its points reach x 15.5, past
  // the folder's right edge at 13, to look tilted.
  Shade(p, 7, 14, QColor(255, 236, 160), QColor(240, 190, 70), QColor(150, 105, 20));
  QPolygonF front;
  front << QPointF(1, 13.5) << QPointF(3.5, 7.5) << QPointF(15.5, 7.5) << QPointF(13, 13.5);
  p.drawPolygon(front);
}

}  // namespace

QPixmap GlyphPixmap(TGlyph glyph, int size) {
  QPixmap pm(size, size);
  // Filling with transparent first leaves the corners the glyph does not cover clear.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // The factor maps the 16-unit grid onto the pixmap: a size of 32 gives 2.
  p.scale(size / 16.0, size / 16.0);
  // With no default case, a value outside the enum returns an empty transparent pixmap.
  switch (glyph) {
    case TGlyph::AddFiles: DrawAddFiles(p); break;
    case TGlyph::About: DrawAbout(p); break;
    case TGlyph::Remove: DrawRemove(p); break;
    case TGlyph::Play: DrawPlay(p); break;
    case TGlyph::Stop: DrawStop(p); break;
    case TGlyph::ViewResult: DrawViewResult(p); break;
    case TGlyph::ShowFolder: DrawShowFolder(p); break;
  }
  return pm;
}

QIcon GlyphIcon(TGlyph glyph) {
  QIcon icon;
  icon.addPixmap(GlyphPixmap(glyph, 16));
  icon.addPixmap(GlyphPixmap(glyph, 32));
  return icon;
}

QPixmap ProgramIconPixmap(int size) {
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // The program icon uses a 32-unit grid instead: size 64 gives a factor of 2.
  p.scale(size / 32.0, size / 32.0);
  // Film strip.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(45, 45, 55));
  p.drawRoundedRect(QRectF(2, 5, 28, 20), 2.5, 2.5);
  p.setBrush(QColor(235, 235, 235));
  // Holes stand 4.4 apart from x 4; the sixth spans 26 to 28.2, inside the strip's 2 to 30.
  for (int i = 0; i < 6; ++i) {
    p.drawRect(QRectF(4 + i * 4.4, 6.5, 2.2, 2));
    p.drawRect(QRectF(4 + i * 4.4, 21.5, 2.2, 2));
  }
  const QColor frames[3] = {QColor(235, 90, 70), QColor(250, 190, 60), QColor(80, 170, 230)};
  // Frames start at 4, 12.4 and 20.8; the last ends at 28.2.
  for (int i = 0; i < 3; ++i) {
    p.setBrush(frames[i]);
    p.drawRect(QRectF(4 + i * 8.4, 10, 7.4, 10));
  }
  // Badge.
  p.setBrush(QColor(30, 120, 45));
  p.setPen(QPen(Qt::white, 1.2));
  // The badge overlaps the strip's lower right and runs past it to y 31.
  p.drawRoundedRect(QRectF(12, 19, 19, 12), 3, 3);
  QFont f;
  f.setFamilies({"DejaVu Sans", "Nimbus Sans"});
  f.setBold(true);
  // The pixel size is in grid units, so the text scales with the icon.
  f.setPixelSize(8);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRectF(12, 19, 19, 12), Qt::AlignCenter, "GIF");
  return pm;
}

QIcon ProgramIcon() {
  QIcon icon;
  for (int s : {16, 32, 48, 64}) icon.addPixmap(ProgramIconPixmap(s));
  return icon;
}

}  // namespace tavrelo
