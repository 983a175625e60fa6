// SPDX-License-Identifier: GPL-3.0-or-later
// TImageView: a single picture on white, centred, with its transparency shown.
// It zooms to fit (shrinking only, through a chosen resampling filter) or to a
// percentage, and scrolls by dragging when the picture is larger than the view.
#pragma once

#include <QImage>
#include <QPoint>
#include <functional>

#include "proc/resample.h"
#include "views/ie_view.h"

namespace tavrelo {

class TIEBitmap;

// The look around the picture: none, a thin frame, or a frame with a shadow.
enum TImageFrameStyle { ifsNone, ifsFrame, ifsFrameShadow };

// `source` resampled into a w x h picture with `filter` (transparency kept). The
// source is converted to 24 bits first where the filter needs it.
QImage ResampledQImage(TIEBitmap& source, int w, int h, TResampleFilter filter);
// The same for a picture already in a QImage.
QImage ResampledQImage(const QImage& source, int w, int h, TResampleFilter filter);
// Size of a w x h picture shrunk to fit a box (never enlarged); at least 1 x 1.
QSize FitShrink(int w, int h, int boxW, int boxH);

class TImageView : public TIEView {
  Q_OBJECT
 public:
  explicit TImageView(QWidget* parent = nullptr);

  // The picture and, optionally, a copy already shrunk for the fit zoom (used
  // when its size matches the fitted size; otherwise one is made here).
  void SetPicture(const QImage& picture, const QImage& fitted = {});
  const QImage& Picture() const { return picture_; }
  bool IsEmpty() const { return picture_.isNull(); }
  // Drops the picture: the view shows white.
  void Clear();

  // Zoom to fit (the default) or to a percentage (>= 1).
  void SetZoomFit();
  void SetZoomPercent(int percent);
  bool ZoomFit() const { return fit_; }
  // The zoom in effect in percent (for the fit zoom, the one it came to).
  double Zoom() const;

  TResampleFilter ZoomFilter() const { return filter_; }
  void SetZoomFilter(TResampleFilter f);
  TImageFrameStyle FrameStyle() const { return frameStyle_; }
  void SetFrameStyle(TImageFrameStyle s);

  // Scroll offset of the picture's top-left visible point (0, 0 when it fits).
  QPoint ScrollPosition() const { return scroll_; }
  void SetScrollPosition(QPoint p);

  // The rectangle the picture takes in the widget.
  QRect PictureRect() const;
  // The client area without the border.
  QRect ClientRect() const { return ClientFrame(); }

  std::function<void(TImageView&)> OnDoubleClick;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void BorderChanged() override { Changed(); }

 private:
  QSize ShownSize() const;
  void Changed();
  const QImage& FittedPicture();

  QImage picture_;
  QImage fitted_;  // picture_ shrunk for the fit zoom, made on demand
  bool fit_ = true;
  int percent_ = 100;
  TResampleFilter filter_ = rfFastLinear;
  TImageFrameStyle frameStyle_ = ifsNone;
  QPoint scroll_;
  QPoint dragFrom_;
  QPoint dragScroll_;
  bool dragging_ = false;
};

}  // namespace tavrelo
