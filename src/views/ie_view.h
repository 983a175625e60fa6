// SPDX-License-Identifier: GPL-3.0-or-later
// TIEView: the window part shared by the image views: border, 3-D look, pointer
// enter/leave events, opaque painting. What I/O components need from a view (the
// background, resolution, current image, watchers) is TIEViewContract, which each
// concrete view brings along (the thumbnail view through its model).
#pragma once

#include <QWidget>
#include <functional>

namespace tavrelo {

enum TIEBorderStyle { bsNone, bsSingle };

class TIEView : public QWidget {
  Q_OBJECT
 public:
  explicit TIEView(QWidget* parent = nullptr);

  TIEBorderStyle BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(TIEBorderStyle s);
  bool Ctl3D() const { return ctl3D_; }
  void SetCtl3D(bool v);
  // Width of the border drawn around the client area.
  int BorderWidth() const;

  std::function<void(TIEView&)> OnMouseEnter;
  std::function<void(TIEView&)> OnMouseLeave;

 protected:
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  // Draws the border inside the widget rectangle (sunken with the 3-D look).
  void PaintBorder(class QPainter& p);
  // The client rectangle: the widget minus its border.
  QRect ClientFrame() const;
  virtual void BorderChanged() {}

 private:
  TIEBorderStyle borderStyle_ = bsSingle;
  bool ctl3D_ = true;
};

}  // namespace tavrelo
