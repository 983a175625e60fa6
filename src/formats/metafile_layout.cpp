// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/metafile_layout.h"

#include <atomic>

#include "image/limits.h"

namespace tavrelo::metafile {

namespace {

// Rounds to the nearest integer and keeps the result between 1 and INT32_MAX / 4, so a natural
// size is never zero; e.g. 0.4 becomes 1 and 639.6 becomes 640.
int Natural(double v) { return int(std::clamp<double>(std::lround(v), 1, double(INT32_MAX / 4))); }

// A natural size the header does not state is held to the unframed side.
void HoldUnframed(Layout& lay) {
  // The limit is taken as at least 1, so the division below never divides by zero.
  const double side = double(std::max<int64_t>(1, IEImageLimits().MaxUnframedSide));
  const double longer = std::max(lay.naturalW, lay.naturalH);
  if (longer <= side) return;
  // Both sides are scaled by the same factor, so the aspect ratio is kept; e.g. with a side of
  // 4000, a natural size of 8000 x 2000 becomes 4000 x 1000.
  lay.naturalW = Natural(lay.naturalW * side / longer);
  lay.naturalH = Natural(lay.naturalH * side / longer);
}

}  // namespace

// Tries EMF first and WMF second, and fills in the device frame, the device pixels per millimetre
// and a natural size at 96 pixels per inch; on true the frame always has a positive width and
// height, which PlayInto divides by.
bool MakeLayout(const std::vector<uint8_t>& d, Layout& lay, const TProgressRec& progress) {
  if (ParseEmfHeader(d, lay.emf)) {
    lay.enhanced = true;
    const EmfHeader& h = lay.emf;
    // Only when all four sizes are positive; otherwise the 96 dpi default of Layout stays.
    if (h.device.width() > 0 && h.device.height() > 0 && h.millimetres.width() > 0 && h.millimetres.height() > 0) {
      lay.pxPerMmX = double(h.device.width()) / h.millimetres.width();
      lay.pxPerMmY = double(h.device.height()) / h.millimetres.height();
    }
    const QRectF f = h.frame.normalized();
    if (f.width() > 0 && f.height() > 0) {
      // The frame is in hundredths of a millimetre, so mm * pxPerMm / 100 gives device units; e.g.
      // width 21000 at 3.78 px/mm gives 793.8.
      lay.device = QRectF(f.left() * lay.pxPerMmX / 100, f.top() * lay.pxPerMmY / 100, f.width() * lay.pxPerMmX / 100,
                          f.height() * lay.pxPerMmY / 100);
      // 2540 hundredths of a millimetre make an inch; e.g. 21000 * 96 / 2540 is about 793.7, which
      // rounds to 794.
      lay.naturalW = Natural(f.width() * 96 / 2540);
      lay.naturalH = Natural(f.height() * 96 / 2540);
    } else {
      const QRectF b = h.bounds.normalized();
      if (b.width() <= 0 || b.height() <= 0) {
        progress.Fail(TIEFailure::BadHeader, "the picture has no size");
        return false;
      }
      lay.device = b;
      // Device units become millimetres through pxPerMm and then inches through 25.4, at 96 pixels
      // each.
      lay.naturalW = Natural(b.width() * 96 / (lay.pxPerMmX * 25.4));
      lay.naturalH = Natural(b.height() * 96 / (lay.pxPerMmY * 25.4));
      HoldUnframed(lay);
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
    // Falls back to 1440 units per inch when the header states none; e.g. a bbox 2880 wide then
    // gives 192 pixels.
    const int inch = h.inch > 0 ? h.inch : 1440;
    lay.device = QRectF(h.bbox.left(), h.bbox.top(), h.bbox.width(), h.bbox.height());
    lay.pxPerMmX = lay.pxPerMmY = inch / 25.4;
    lay.naturalW = Natural(h.bbox.width() * 96.0 / inch);
    lay.naturalH = Natural(h.bbox.height() * 96.0 / inch);
    return true;
  }
  // Without a placeable header, the frame comes from WmfPlainFrame, and its units count one to one
  // as natural pixels.
  QRectF dev = WmfPlainFrame(d, h);
  if (dev.width() <= 0 || dev.height() <= 0) {
    progress.Fail(TIEFailure::BadData, "the metafile draws nothing");
    return false;
  }
  lay.device = dev;
  lay.naturalW = Natural(dev.width());
  lay.naturalH = Natural(dev.height());
  HoldUnframed(lay);
  return true;
}

bool PlayInto(const std::vector<uint8_t>& d, const Layout& lay, QImage& img, const TProgressRec& progress) {
  QPainter painter(&img);
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setRenderHint(QPainter::TextAntialiasing, true);
  Target t;
  t.painter = &painter;
  t.canvas = img.rect();
  t.devicePxPerMmX = lay.pxPerMmX;
  t.devicePxPerMmY = lay.pxPerMmY;
  t.workBudget = IEWorkBudget(int64_t(d.size()));
  // Translates first and then scales, so the frame's top-left maps to (0,0) and its far corner to
  // the image's far corner; e.g. frame (100,50,800,600) on a 400x300 image maps (500,350) to
  // (200,150).
  t.deviceToOut = QTransform::fromTranslate(-lay.device.left(), -lay.device.top()) *
                  QTransform::fromScale(img.width() / lay.device.width(), img.height() / lay.device.height());
  if (lay.enhanced) {
    // EMF records start right after the header's stated size.
    return PlayEmf(d, t, progress, lay.emf.size);
  } else {
    return PlayWmf(d, t, progress, lay.wmf, lay.device);
  }
}

}  // namespace tavrelo::metafile
