// SPDX-License-Identifier: GPL-3.0-or-later
// Input on the frame strip that the window handles: its look and handlers, the
// wheel and navigation keys, selecting runs of frames, dragging frames (alone or
// several as one block) with the strip scrolling at its edges, and the frame a
// drop lands on.
#include "app/main_window.h"

#include <QAction>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QSpinBox>
#include <QToolButton>
#include <QWheelEvent>
#include <algorithm>
#include <numeric>
#include <string>

#include "app/frame_history.h"
#include "views/thumb_view.h"

namespace tavrelo {

void TForm1::SetUpStrip() {
  // The frame strip: one row of 240 x 240 cells on a diagonal-cross background.
  ThumbView1->setObjectName("ThumbView1");
  ThumbView1->setCursor(Qt::PointingHandCursor);
  ThumbView1->SetThumbWidth(240);
  ThumbView1->SetThumbHeight(240);
  ThumbView1->SetThumbnailsBackgroundStyle(iebsDiagCross);
  ThumbView1->SetWallPaperStyle(iewoStretch);
  ThumbView1->OnImageSelect = [this](TThumbGrid&, int) { ThumbView1ImageSelect(); };
  ThumbView1->SetBorderStyle(bsNone);
  ThumbView1->OnMouseDown = [this](TThumbView&, TIEMouseButton, Qt::KeyboardModifiers, int x, int y) {
    ThumbView1MouseDown(x, y);
  };
  ThumbView1->OnMouseMove = [this](TThumbView&, Qt::KeyboardModifiers, int x, int y) { ThumbView1MouseMove(x, y); };
  ThumbView1->OnMouseUp = [this](TThumbView&, TIEMouseButton, Qt::KeyboardModifiers, int x, int y) {
    ThumbView1MouseUp(x, y);
  };

  // Several frames can be selected (Ctrl/Shift with the mouse and the keys); the
  // window takes the wheel, the navigation keys and drops before the view.
  ThumbView1->EnableMultiSelect = true;
  ThumbView1->setAcceptDrops(true);
  setAcceptDrops(true);
  autoScroll_.setInterval(40);
  connect(&autoScroll_, &QTimer::timeout, this, &TForm1::AutoScrollTick);

  // Frames without a delay text of their own show the delay box's value: the
  // delay Play and Create give them.
  auto showBoxDelay = [this] {
    bool ok = false;
    const qlonglong typed = SpinEdit1->text().trimmed().toLongLong(&ok);
    const int ms = ok ? int(std::clamp<qlonglong>(typed, SpinEdit1->minimum(), SpinEdit1->maximum())) : 0;
    ThumbView1->SetEmptyInfoText(std::to_string(ms));
  };
  // Its edit reports every keystroke, numbers beyond the maximum included.
  connect(SpinEdit1->findChild<QLineEdit*>("qt_spinbox_lineedit"), &QLineEdit::textChanged, this, showBoxDelay);
  // A value set by the program (the remembered one) changes the edit silently.
  connect(SpinEdit1, &QSpinBox::valueChanged, this, showBoxDelay);
  showBoxDelay();
}

void TForm1::BeginMoveRecord() { pressSerials_ = FrameSerials(*ThumbView1); }

void TForm1::EndMoveRecord() {
  if (pressSerials_.empty()) return;
  History->Moved(pressSerials_, SelectedFrames());
  pressSerials_.clear();
}

void TForm1::ThumbView1MouseDown(int, int) {
  ThumbView1->Tag = 1;
  groupDrag_ = false;
  BeginMoveRecord();
}

void TForm1::ThumbView1MouseMove(int x, int y) {
  if (ThumbView1->Tag != 1) return;
  dragPoint_ = QPoint(x, y);
  DragTo(x, y);
  // Near an edge the strip scrolls on its own, faster the closer the pointer is.
  constexpr int kEdge = 40;
  const int w = ThumbView1->ClientWidth();
  autoScrollStep_ =
      x < kEdge ? -std::max(4, (kEdge - x) / 2) : (x > w - kEdge ? std::max(4, (x - (w - kEdge)) / 2) : 0);
  if (autoScrollStep_ != 0 && !autoScroll_.isActive()) autoScroll_.start();
  if (autoScrollStep_ == 0) autoScroll_.stop();
}

void TForm1::ThumbView1MouseUp(int, int) {
  ThumbView1->Tag = 0;
  autoScroll_.stop();
  if (groupDrag_ && collapseOnRelease_) {
    // A click on one of several selected frames, without dragging, selects it alone.
    for (int i = 0; i < ThumbView1->CountImages(); ++i)
      if (ThumbView1->EntryOf(i)->serial == dragSerial_) SelectFrames({i}, i);
  }
  groupDrag_ = collapseOnRelease_ = false;
  EndMoveRecord();
}

// selection, navigation and dragging on the strip

std::vector<int> TForm1::SelectedFrames() const {
  std::vector<int> out;
  if (ThumbView1->EnableMultiSelect) out = ThumbView1->MultiSelected();
  if (ThumbView1->SelectedIndex() >= 0) out.push_back(ThumbView1->SelectedIndex());
  const int n = ThumbView1->CountImages();
  out.erase(std::remove_if(out.begin(), out.end(), [n](int i) { return i < 0 || i >= n; }), out.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void TForm1::SelectFrames(const std::vector<int>& frames, int current) {
  ThumbView1->SetMultiSelected(frames, current);
  ThumbView1ImageSelect();
}

void TForm1::ScrollToFrame(int i) {
  if (i < 0 || i >= ThumbView1->CountImages()) return;
  const int left = ThumbView1->CellLeft(i), hb = ThumbView1->HorizBorder();
  const int right = left + ThumbView1->ThumbWidth() + hb;
  if (left - hb < 0) ThumbView1->SetViewX(ThumbView1->ScrollX() + left - hb);
  else if (right > ThumbView1->ClientWidth())
    ThumbView1->SetViewX(ThumbView1->ScrollX() + right - ThumbView1->ClientWidth());
}

bool TForm1::StripEvent(QEvent* e) {
  switch (e->type()) {
    case QEvent::Wheel: {
      // The strip is one row: the wheel moves along it, one cell per notch.
      auto* we = static_cast<QWheelEvent*>(e);
      int d = we->angleDelta().y();
      if (d == 0) d = we->angleDelta().x();
      if (d != 0 && !ThumbView1->Animating())
        ThumbView1->SetViewX(ThumbView1->ScrollX() - d * (ThumbView1->ThumbWidth() + ThumbView1->HorizBorder()) / 120);
      we->accept();
      return true;
    }
    case QEvent::KeyPress: {
      auto* ke = static_cast<QKeyEvent*>(e);
      if (!ThumbView1->isEnabled() || ThumbView1->Animating()) return false;
      return StripKey(ke->key(), ke->modifiers());
    }
    case QEvent::MouseButtonPress: {
      auto* me = static_cast<QMouseEvent*>(e);
      if (me->button() != Qt::LeftButton) return false;
      if (!(me->modifiers() & Qt::ShiftModifier)) shiftAnchor_ = -1;
      if (me->modifiers() != Qt::NoModifier || !ThumbView1->isEnabled() || ThumbView1->Animating()) return false;
      const QPoint c = ThumbView1->ToClient(me->position().toPoint());
      const int i = ThumbView1->IndexAt(c.x(), c.y());
      const std::vector<int> sel = SelectedFrames();
      if (sel.size() < 2 || !std::binary_search(sel.begin(), sel.end(), i)) return false;
      // A press on one of several selected frames keeps them all: they move together.
      ThumbView1->setFocus(Qt::MouseFocusReason);
      ThumbView1->Tag = 1;
      groupDrag_ = collapseOnRelease_ = true;
      dragSerial_ = ThumbView1->EntryOf(i)->serial;
      BeginMoveRecord();
      return true;
    }
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* de = static_cast<QDragMoveEvent*>(e);
      if (de->mimeData()->hasUrls() && SpeedButton1->isEnabled()) {
        de->acceptProposedAction();
        const QPoint c = ThumbView1->ToClient(de->position().toPoint());
        ShowDropMark(DropIndexAt(c.x(), c.y()));
      } else {
        de->ignore();
        ShowDropMark(-1);
      }
      return true;
    }
    case QEvent::DragLeave: ShowDropMark(-1); return false;
    case QEvent::Drop: {
      auto* de = static_cast<QDropEvent*>(e);
      ShowDropMark(-1);
      if (!de->mimeData()->hasUrls()) return false;
      de->acceptProposedAction();
      const QPoint c = ThumbView1->ToClient(de->position().toPoint());
      const QList<QUrl> urls = de->mimeData()->urls();
      const int at = DropIndexAt(c.x(), c.y());
      // The file manager waits for the drop to return: add after it.
      QTimer::singleShot(0, this, [this, urls, at] { AddDropped(urls, at); });
      return true;
    }
    default: return false;
  }
}

bool TForm1::StripKey(int key, Qt::KeyboardModifiers mods) {
  const int n = ThumbView1->CountImages();
  if (n == 0) return false;
  const bool shift = mods & Qt::ShiftModifier;
  const int s = ThumbView1->SelectedIndex();
  if (key == Qt::Key_A && mods == Qt::ControlModifier) {
    std::vector<int> all(static_cast<size_t>(n));
    std::iota(all.begin(), all.end(), 0);
    SelectFrames(all, s >= 0 ? s : 0);
    return true;
  }
  // Delete removes the selected frames in the strip (Ctrl+Del anywhere in the window).
  if (key == Qt::Key_Delete && !(mods & ~Qt::KeypadModifier)) {
    if (pmRemove1->isEnabled()) bRemoveClick();
    return true;
  }
  if (mods & ~(Qt::ShiftModifier | Qt::KeypadModifier)) return false;
  const int page = std::max(1, ThumbView1->ClientWidth() / (ThumbView1->ThumbWidth() + ThumbView1->HorizBorder()));
  int target;
  switch (key) {
    case Qt::Key_Home: target = 0; break;
    case Qt::Key_End: target = n - 1; break;
    case Qt::Key_PageUp: target = s < 0 ? 0 : s - page; break;
    case Qt::Key_PageDown: target = s < 0 ? 0 : s + page; break;
    case Qt::Key_Left:
    case Qt::Key_Up:
      if (!shift || s < 0) return false;  // a plain arrow is the view's own
      target = s - 1;
      break;
    case Qt::Key_Right:
    case Qt::Key_Down:
      if (!shift || s < 0) return false;
      target = s + 1;
      break;
    default: return false;
  }
  target = std::clamp(target, 0, n - 1);
  if (shift) {
    // Shift extends (or shrinks) a run of frames from where it started.
    if (shiftAnchor_ < 0 || shiftAnchor_ >= n) shiftAnchor_ = s >= 0 ? s : target;
    std::vector<int> run;
    for (int i = std::min(shiftAnchor_, target); i <= std::max(shiftAnchor_, target); ++i) run.push_back(i);
    SelectFrames(run, target);
  } else {
    shiftAnchor_ = -1;
    SelectFrames({target}, target);
  }
  ScrollToFrame(target);
  return true;
}

void TForm1::ApplyOrder(const std::vector<int>& order) { ReorderFrames(*ThumbView1, order); }

void TForm1::MoveSelectedTo(int target) {
  const int n = ThumbView1->CountImages();
  if (target < 0 || target >= n) return;
  const std::vector<int> sel = SelectedFrames();
  int anchor = -1;
  for (int i : sel)
    if (ThumbView1->EntryOf(i)->serial == dragSerial_) anchor = i;
  if (anchor < 0 || anchor == target) return;
  const int a = int(std::find(sel.begin(), sel.end(), anchor) - sel.begin());
  std::vector<int> rest;
  for (int i = 0; i < n; ++i)
    if (!std::binary_search(sel.begin(), sel.end(), i)) rest.push_back(i);
  const int p = std::clamp(target - a, 0, int(rest.size()));
  std::vector<int> order(rest.begin(), rest.begin() + p);
  order.insert(order.end(), sel.begin(), sel.end());
  order.insert(order.end(), rest.begin() + p, rest.end());
  std::vector<int> same(static_cast<size_t>(n));
  std::iota(same.begin(), same.end(), 0);
  if (order == same) return;
  ApplyOrder(order);
  std::vector<int> moved(sel.size());
  std::iota(moved.begin(), moved.end(), p);
  ThumbView1->SetMultiSelected(moved, p + a);
  collapseOnRelease_ = false;
}

void TForm1::DragTo(int x, int y) {
  const int target = ThumbView1->IndexAt(x, y);
  if (groupDrag_) MoveSelectedTo(target);
  else ThumbView1->Relocate(ThumbView1->SelectedIndex(), target);
}

void TForm1::AutoScrollTick() {
  if (ThumbView1->Tag != 1 || autoScrollStep_ == 0) {
    autoScroll_.stop();
    return;
  }
  const int before = ThumbView1->ScrollX();
  ThumbView1->SetViewX(before + autoScrollStep_);
  if (ThumbView1->ScrollX() != before) DragTo(dragPoint_.x(), dragPoint_.y());
}

void TForm1::ShowDropMark(int at) {
  if (at < 0) {
    if (dropMark_) dropMark_->hide();
    return;
  }
  if (!dropMark_) {
    dropMark_ = new QWidget(ThumbView1);
    dropMark_->setObjectName("DropMark");
    dropMark_->setAttribute(Qt::WA_TransparentForMouseEvents);
    dropMark_->setAutoFillBackground(true);
    QPalette p = dropMark_->palette();
    p.setColor(QPalette::Window, p.color(QPalette::Highlight));
    dropMark_->setPalette(p);
  }
  // Half way between the cell before and the one it lands in front of.
  const int n = ThumbView1->CountImages();
  const int hb = ThumbView1->HorizBorder();
  const int clientX = n == 0   ? hb / 2
                      : at < n ? ThumbView1->CellLeft(at) - hb / 2
                               : ThumbView1->CellLeft(n - 1) + ThumbView1->ThumbWidth() + hb / 2;
  const QPoint origin = -ThumbView1->ToClient(QPoint(0, 0));
  const int top = n > 0 ? ThumbView1->CellTop(0) : 0;
  const int height = n > 0 ? ThumbView1->ThumbHeight() : ThumbView1->ClientHeight();
  constexpr int kWidth = 3;
  dropMark_->setGeometry(origin.x() + clientX - kWidth / 2, origin.y() + top, kWidth, height);
  dropMark_->show();
  dropMark_->raise();
}

int TForm1::DropIndexAt(int x, int) const {
  const int n = ThumbView1->CountImages();
  for (int i = 0; i < n; ++i)
    if (x < ThumbView1->CellLeft(i) + ThumbView1->ThumbWidth() / 2) return i;
  return n;
}

}  // namespace tavrelo
