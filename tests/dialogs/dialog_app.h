// SPDX-License-Identifier: GPL-3.0-or-later
// The one application object of the dialog tests, made by whichever test asks first.
#pragma once

#include <QApplication>

inline void App() {
  static int argc = 1;
  static char name[] = "test_dialogs";
  static char* argv[] = {name, nullptr};
  if (!QApplication::instance()) new QApplication(argc, argv);
}
