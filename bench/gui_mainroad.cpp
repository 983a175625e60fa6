// SPDX-License-Identifier: GPL-3.0-or-later
// The main road of the window, timed: Add file(s) with every picture of a folder
// chosen in the open dialog, then Create. Runs offscreen; prints both times.
//   gui_mainroad FOLDER OUTFOLDER [SCREENSHOT.png]
// With a third argument the window is grabbed into that picture after the add.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <cstdio>

#include "app/main_window.h"
#include "dialogs/open_image_dialog.h"
#include "dialogs/path_edit.h"
#include "views/thumb_view.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gui_mainroad FOLDER OUTFOLDER\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QString folder = QDir(argv[1]).absolutePath();
  QStringList names = QDir(folder).entryList({"*.jpg", "*.jpeg", "*.png", "*.bmp", "*.gif"}, QDir::Files, QDir::Name);
  for (QString& n : names) n = '"' + n + '"';

  tavrelo::TForm1 form;
  form.show();
  QObject::connect(form.OpenImageDialog1, &tavrelo::TOpenImageDialog::OnShow, [&](tavrelo::TOpenImageDialog* d) {
    d->Dialog()->setDirectory(folder);
    d->Dialog()->findChild<QLineEdit*>("fileNameEdit")->setText(names.join(' '));
    QMetaObject::invokeMethod(d->Dialog(), "accept", Qt::DirectConnection);
  });

  QElapsedTimer t;
  t.start();
  form.SpeedButton1->click();
  const double addSeconds = t.nsecsElapsed() / 1e9;
  std::printf("add: %d files -> %s in %.2f s\n", int(names.size()), qPrintable(form.PanelFrame->text()), addSeconds);

  if (argc > 3) {
    form.bSetDelayAll->click();
    form.Memo1->setPlainText("Made with Tavrelo");
    form.ThumbView1->SelectAt(1);
    QApplication::processEvents();
    form.grab().save(argv[3]);
  }

  form.PathEdit1->SetPath(QDir(argv[2]).absolutePath());
  form.Edit1->setText("mainroad");
  t.restart();
  form.bConvert->click();
  const double createSeconds = t.nsecsElapsed() / 1e9;
  const QFileInfo out(form.PathEdit1->Path() + "mainroad.GIF");
  std::printf("create: %s, %lld bytes in %.2f s\n", qPrintable(out.fileName()), (long long)out.size(), createSeconds);
  return out.exists() ? 0 : 1;
}
