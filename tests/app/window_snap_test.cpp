// SPDX-License-Identifier: GPL-3.0-or-later
// The main window starts centred and sticks to the screen's edges when moved
// close to them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>

#include "app/application.h"
#include "app/main_window.h"
#include "app/window_snap.h"

using namespace tavrelo;

TEST(WindowSnap, EdgesWithinFivePixelsStick) {
  const QRect area(0, 0, 800, 600);
  struct Case {
    QPoint at;
    QPoint expected;
  } cases[] = {
      {{100, 100}, {100, 100}},                            // far from every edge
      {{5, 100}, {0, 100}},                                // 5 pixels inside: sticks
      {{6, 100}, {6, 100}},                                // 6 pixels: stays
      {{-4, 100}, {0, 100}},                               // a little beyond the edge comes back
      {{100, 3}, {100, 0}},     {{596, 100}, {600, 100}},  // right edge (width 200) at 796
      {{100, 404}, {100, 400}},                            // bottom edge (height 200) at 604
      {{-3, 403}, {0, 400}},                               // a corner: both at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.at.x() << "," << c.at.y());
    EXPECT_EQ(SnapToEdges(QRect(c.at, QSize(200, 200)), area), c.expected);
  }
  // A work area that does not start at 0 (a panel on the left).
  EXPECT_EQ(SnapToEdges(QRect(QPoint(52, 10), QSize(200, 200)), QRect(48, 0, 752, 600)), QPoint(48, 10));
}

TEST(WindowSnap, TheWindowStartsCentredAndSnapsWhenMoved) {
  static int argc = 1;
  static char name[] = "test_app";
  static char* argv[] = {name, nullptr};
  if (!QApplication::instance()) new TApplication(argc, argv);
  TForm1 form;
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_LE((form.frameGeometry().center() - area.center()).manhattanLength(), 2);
  form.show();
  QApplication::processEvents();
  form.move(area.left() + 4, area.top() + 30);
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_EQ(form.pos(), QPoint(area.left(), area.top() + 30));
  form.move(area.left() + 20, area.top() + 30);
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_EQ(form.pos(), QPoint(area.left() + 20, area.top() + 30));
}
