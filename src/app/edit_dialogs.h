// SPDX-License-Identifier: GPL-3.0-or-later
// The dialogs of the strip's edits: the crop rectangle dragged on a large
// preview of the current frame (or typed), the new size, and the caption.
#pragma once

#include <QDialog>
#include <QImage>
#include <QRect>
#include <QWidget>

#include "mview/frame_edit.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFontComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace tavrelo {

class TIEBitmap;

// The frame as a QImage (alpha kept).
QImage FrameImage(TIEBitmap& bitmap);

// A picture shown as large as it fits, with a rectangle the user drags on it
// (in the picture's pixels).
class TCropView : public QWidget {
  Q_OBJECT
 public:
  explicit TCropView(QWidget* parent = nullptr);
  void SetImage(const QImage& image);
  QRect Selection() const { return selection_; }
  void SetSelection(const QRect& r);
  // Width to height the rectangle keeps while dragged (0: free).
  double Aspect = 0;
  QSize sizeHint() const override { return {640, 420}; }

 signals:
  void SelectionChanged(const QRect& r);

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  QRectF Shown() const;  // where the picture is drawn
  QPoint ToImage(const QPointF& p) const;
  QImage image_;
  QRect selection_;
  QPoint anchor_;
  bool dragging_ = false;
};

// Crop: the rectangle dragged on the preview or typed, with its size in pixels
// and an aspect lock.
class TCropDialog : public QDialog {
  Q_OBJECT
 public:
  TCropDialog(const QImage& frame, int frames, QWidget* parent = nullptr);
  QRect Rectangle() const;
  void SetRectangle(const QRect& r);
  TCropView* View() const { return view_; }
  QCheckBox* AspectLock() const { return lock_; }

 private:
  void Typed();
  void Dragged(const QRect& r);
  TCropView* view_;
  QSpinBox *x_, *y_, *w_, *h_;
  QLabel* size_;
  QCheckBox* lock_;
  bool updating_ = false;
};

// Resize: a width and height (the aspect kept) or a percentage.
class TResizeDialog : public QDialog {
  Q_OBJECT
 public:
  TResizeDialog(int width, int height, QWidget* parent = nullptr);
  TFrameOp Operation() const;

 private:
  int w0_, h0_;
  QRadioButton *bySize_, *byPercent_;
  QSpinBox *w_, *h_;
  QDoubleSpinBox* percent_;
  QCheckBox* keep_;
  bool updating_ = false;
};

// The caption: its text stays editable until Create, which draws it.
class TCaptionDialog : public QDialog {
  Q_OBJECT
 public:
  TCaptionDialog(const TCaption& caption, const QImage& frame, int frames, QWidget* parent = nullptr);
  TCaption Caption() const;
  QLineEdit* TextEdit() const { return text_; }
  QLabel* Preview() const { return preview_; }

 private:
  void Redraw();
  QImage frame_;
  QLineEdit* text_;
  QFontComboBox* font_;
  QSpinBox* size_;
  QPushButton *colour_, *outlineColour_;
  uint32_t colourValue_, outlineValue_;
  QSpinBox* outline_;
  QComboBox* position_;
  QSpinBox *first_, *last_;
  QLabel* preview_;
};

}  // namespace tavrelo
