// SPDX-License-Identifier: GPL-3.0-or-later
// The program's start-up and its default error report.
#pragma once

#include <QApplication>
#include <QString>

namespace tavrelo {

// Catches whatever escapes an event handler and shows it in a message box, so a
// bad file or a failed write never takes the program down.
class TApplication : public QApplication {
 public:
  TApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

// The default error report: a message box with the error's text.
void ReportError(const QString& text);

// Initialises the process-wide defaults, creates the main window and the About
// window and runs the event loop until the main window closes.
int RunTavrelo(int& argc, char** argv);

}  // namespace tavrelo
