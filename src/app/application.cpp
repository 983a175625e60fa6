// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/application.h"

#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <cstring>
#include <exception>

#include "app/about_box.h"
#include "app/glyphs.h"
#include "app/main_window.h"
#include "io/image_io.h"
#include "tavrelo_version.h"

namespace tavrelo {

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    ReportError(QString::fromUtf8(e.what()));
  } catch (...) {
    ReportError(QStringLiteral("Unknown error"));
  }
  return false;
}

void ReportError(const QString& text) {
  QMessageBox box(QMessageBox::Critical, QApplication::applicationDisplayName(), text, QMessageBox::Ok,
                  QApplication::activeWindow());
  box.setObjectName("ErrorReport");
  box.exec();
}

namespace {

const char* kWindowUsage =
    "usage: tavrelo [FILE...]\n"
    "\n"
    "Opens the window that turns pictures and video clips into one animated GIF; every\n"
    "FILE (a path or a file:// address) is added as frames, as Add file(s) adds it.\n"
    "tavrelo-cli does the same from scripts.\n"
    "\n"
    "options:\n"
    "  -h, --help     this text\n"
    "  --version      the version\n"
    "  --             the names after it are files, even when they start with -\n";

}  // namespace

int RunTavrelo(int& argc, char** argv) {
  // Answered before any window system is touched, so they work without a display.
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kWindowUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("tavrelo %s\n", kTavreloVersion);
      return 0;
    }
  }
  // Without a window system Qt would abort with a message about reinstalling;
  // say what is missing instead.
  const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
  const bool needsDisplay = platform.isEmpty() || platform.startsWith("xcb") || platform.startsWith("wayland");
  if (needsDisplay && qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    std::fputs(
        "tavrelo: no display found; start it under a desktop session, with xvfb-run, or set "
        "QT_QPA_PLATFORM (tavrelo-cli works without one)\n",
        stderr);
    return 1;
  }
  TApplication app(argc, argv);
  QApplication::setApplicationName("Tavrelo");
  // Window managers and docks match the window to its desktop entry by these:
  // X11's WM_CLASS class is the application name ("Tavrelo", the entry's
  // StartupWMClass), Wayland's app id is the entry's name.
  QGuiApplication::setDesktopFileName("io.github.tavrelo.Tavrelo");
  // Remembered settings live in ~/.config/Tavrelo/Tavrelo.conf.
  QApplication::setOrganizationName("Tavrelo");
  QApplication::setWindowIcon(ProgramIcon());
  IEInitialize();

  TForm1 form;
  TAboutBox about;
  form.AboutBox = &about;
  // Closing the main window ends the program even while the About window is open.
  QApplication::setQuitOnLastWindowClosed(false);
  QObject::connect(&form, &TForm1::Closed, &app, &QApplication::quit, Qt::QueuedConnection);
  form.show();
  // Files named on the command line ("Open with", a file manager) become frames.
  QStringList files;
  const QStringList args = QCoreApplication::arguments();
  bool namesOnly = false;
  for (int i = 1; i < args.size(); ++i) {
    QString a = args[i];
    if (!namesOnly && a == QLatin1String("--")) {
      namesOnly = true;
      continue;
    }
    if (a.startsWith(QLatin1String("file://"))) a = QUrl(a).toLocalFile();
    if (!a.isEmpty()) files << QFileInfo(a).absoluteFilePath();
  }
  if (!files.isEmpty()) QTimer::singleShot(0, &form, [&form, files] { form.AddFiles(files); });
  return app.exec();
}

}  // namespace tavrelo
