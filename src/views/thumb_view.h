// SPDX-License-Identifier: GPL-3.0-or-later
// TThumbView: the thumbnail strip widget. The list, selection, layout and playback
// live in its model TThumbGrid (mview); this class paints through a back buffer
// and turns mouse, keyboard, wheel, scroll bar and timer input into model calls.
//
// Mouse and key events (OnMouseDown, OnMouseMove, OnMouseUp, OnKeyDown) are raised
// before the view's own handling, so a handler of a press sees the selection from
// before the press.
#pragma once

#include <QImage>
#include <QTimer>
#include <functional>

#include "mview/thumb_grid.h"
#include "views/ie_view.h"

class QScrollBar;
class QPainter;

namespace tavrelo {

// A bitmap as a QImage; with `withAlpha` its alpha plane becomes the alpha channel.
QImage ToQImage(TIEBitmap& b, bool withAlpha);

enum TIEMouseButton { mbLeft, mbRight, mbMiddle };

class TThumbView : public TIEView, public TThumbGrid {
  Q_OBJECT
 public:
  explicit TThumbView(QWidget* parent = nullptr);
  ~TThumbView() override;

  using TThumbGrid::Background;
  using TThumbGrid::SetBackground;

  // Picture drawn over the background (none when null).
  const QImage& WallPaper() const { return wallPaper_; }
  void SetWallPaper(const QImage& img);

  // Events raised before the view's own handling.
  std::function<void(TThumbView&, TIEMouseButton, Qt::KeyboardModifiers, int x, int y)> OnMouseDown;
  std::function<void(TThumbView&, Qt::KeyboardModifiers, int x, int y)> OnMouseMove;
  std::function<void(TThumbView&, TIEMouseButton, Qt::KeyboardModifiers, int x, int y)> OnMouseUp;
  std::function<void(TThumbView&, int key, Qt::KeyboardModifiers)> OnKeyDown;
  std::function<void(TThumbView&, int index, int left, int top, QPainter&)> OnBeforeImageDraw;
  std::function<void(TThumbView&, int index, int left, int top, QPainter&)> OnImageDraw;
  std::function<void(TThumbView&, int percent, int index)> OnDrawProgress;

  // Shown in italics in the info caption of entries whose own info text is empty
  // (the main window: the delay such frames get); nothing when empty.
  const std::string& EmptyInfoText() const { return emptyInfoText_; }
  void SetEmptyInfoText(const std::string& text);

  // Client coordinates of a widget point (the border is not client area).
  QPoint ToClient(const QPoint& widgetPoint) const;
  // Widget rectangle of entry i's cell.
  QRect CellRect(int i) const;
  // Paints the view into an image of the client size (what the window shows).
  void DrawView(QImage& target);

  QColor QtColor(TColor c) const;

  // model hooks
  int TextHeight(const TIEFont& font, const std::string& text) override;
  int TextWidth(const TIEFont& font, const std::string& text) override;
  bool DrawPlaceholderGlyph(TIEBitmap& bmp) override;
  TColor ResolveColor(TColor c) const override;
  void HostInvalidate() override;
  void HostInvalidateCell(int i) override;
  void HostScrollPositionChanged() override;
  void HostPaintNow() override;
  void HostStartTimer(int ms) override;
  void HostKillTimer() override;
  void HostUpdateScrollBars(int& clientW, int& clientH) override;
  bool HostHasFocus() const override { return hasFocus(); }
  void HostTakeFocus() override;
  void HostBackgroundReadDone() override;
  bool HostScheduleLayout() override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void BorderChanged() override;

 private:
  void DrawCell(QPainter& p, int i, bool selected);
  void FillStyled(QPainter& p, const QRect& r, TColor c, TIEBackgroundStyle style);
  // Draws t's text, or `shown` in italics in t's font when given.
  void DrawCaption(QPainter& p, TIEMText& t, int x, int y, bool highlight, bool centred, int cx,
                   const std::string* shown = nullptr);
  void PlaceScrollBars();
  void OnBarAction(bool vertical, int action);
  QFont ToQFont(const TIEFont& f) const;

  QScrollBar* hbar_;
  QScrollBar* vbar_;
  QTimer timer_;
  QImage backBuffer_;
  std::string emptyInfoText_;
  QImage wallPaper_;
  bool updatingBars_ = false;
  bool layoutPosted_ = false;
};

}  // namespace tavrelo
