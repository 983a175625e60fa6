// SPDX-License-Identifier: GPL-3.0-or-later
// Draws the main window after a creation run, with the status line and several
// frames selected, into a PNG (the screenshot of the docs). Runs without a
// display. Usage: window_screenshot PICTURE_FOLDER OUT.png
//
// With --live (window_screenshot --live PICTURE_FOLDER) it runs on the display
// instead, for a screen grab of the real thing: it shows the window after the run
// and prints "window", then on a line from standard input opens the result
// viewer playing the written file and prints "viewer", and ends on the next line.
#include <QCoreApplication>
#include <QDir>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <string_view>
#include <unistd.h>

#include "app/application.h"
#include "app/main_window.h"
#include "dialogs/path_edit.h"
#include "views/thumb_view.h"

int main(int argc, char** argv) {
  const bool live = argc == 3 && std::string_view(argv[1]) == "--live";
  if (argc != 3) {
    std::fprintf(stderr, "usage: window_screenshot PICTURE_FOLDER OUT.png | --live PICTURE_FOLDER\n");
    return 2;
  }
  if (!live) qputenv("QT_QPA_PLATFORM", "offscreen");
  tavrelo::TApplication app(argc, argv);
  QTemporaryDir home;
  // Nothing of the user's own settings shows or changes.
  QCoreApplication::setOrganizationName("tavrelo-screenshot");
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path());
  const QDir pictures(QString::fromLocal8Bit(argv[live ? 2 : 1]));
  QStringList files;
  for (const char* name : {"flower.jpg", "flower2.jpg", "hopper.jpg", "flower.jpg"})
    files << pictures.absoluteFilePath(QString::fromLatin1(name));

  tavrelo::TForm1 form;
  form.show();
  QCoreApplication::processEvents();
  const QString out = home.path() + "/Pictures";
  QDir().mkpath(out);
  form.PathEdit1->SetPath(out);
  form.Edit1->setText("flowers");
  form.Memo1->setPlainText("Made with Tavrelo");
  form.SpinEdit1->setValue(80);
  form.AddFiles(files);
  form.ThumbView1->InfoCaptionOf(2)->AssignText("400");
  form.bConvert->click();
  // Frame 2 clicked, then frame 3 with Ctrl, as a user selects several.
  auto click = [&form](int i, Qt::KeyboardModifiers mods) {
    const QPointF at = form.ThumbView1->CellRect(i).center();
    const QPointF global = form.ThumbView1->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, mods);
    QCoreApplication::sendEvent(form.ThumbView1, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, mods);
    QCoreApplication::sendEvent(form.ThumbView1, &release);
  };
  click(1, Qt::NoModifier);
  click(2, Qt::ControlModifier);
  QCoreApplication::processEvents();
  if (live) {
    int step = 0;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
      char buf[256];
      if (::read(STDIN_FILENO, buf, sizeof buf) <= 0 || ++step > 1) {
        QCoreApplication::quit();
        return;
      }
      form.ViewResultClick();
      QTimer::singleShot(1500, [] {
        std::printf("viewer\n");
        std::fflush(stdout);
      });
    });
    QTimer::singleShot(1500, [] {
      std::printf("window\n");
      std::fflush(stdout);
    });
    form.AskBeforeDiscarding = false;
    return QCoreApplication::exec();
  }
  if (form.ResultFile().isEmpty() || !form.grab().save(QString::fromLocal8Bit(argv[2]))) {
    std::fprintf(stderr, "window_screenshot: no run or cannot write %s\n", argv[2]);
    return 1;
  }
  std::printf("%s\n", qPrintable(form.StatusText()));
  return 0;
}
