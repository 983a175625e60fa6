// SPDX-License-Identifier: GPL-3.0-or-later
// Stepping through a folder of large pictures in the open dialog with the Down
// key, timed: from each key press to the next repaint of the file list, while the
// preview reads in the background. Runs offscreen.
//   preview_stepping FOLDER [INTERVAL_MS] [SCREENSHOT.png]
// Two passes: keys INTERVAL_MS apart (default 40, a held key's repeat), then one
// key after each preview has been shown (which also times the preview itself).
// With a third argument the dialog is grabbed into that picture at the end.
#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QListView>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "dialogs/open_image_dialog.h"

namespace {

// Notes the time of the first paint of a widget after it is armed.
class PaintClock : public QObject {
 public:
  explicit PaintClock(QElapsedTimer& clock) : clock_(clock) {}
  void Arm() { painted_ = -1; }
  qint64 Painted() const { return painted_; }
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint && painted_ < 0) painted_ = clock_.nsecsElapsed();
    return false;
  }

 private:
  QElapsedTimer& clock_;
  qint64 painted_ = -1;
};

void Report(const char* what, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
  std::printf("%-44s n=%zu  median %.1f ms  p90 %.1f ms  max %.1f ms\n", what, ms.size(), at(0.5), at(0.9), ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: preview_stepping FOLDER [INTERVAL_MS] [SCREENSHOT.png]\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QString folder = QDir(argv[1]).absolutePath();
  const int interval = argc > 2 ? std::max(1, atoi(argv[2])) : 40;
  const QStringList names = QDir(folder).entryList({"*.jpg"}, QDir::Files, QDir::Name);
  if (names.size() < 2) {
    std::fprintf(stderr, "preview_stepping: fewer than two JPEG files in %s\n", qPrintable(folder));
    return 2;
  }

  // The dialog as the main window sets it up.
  tavrelo::TOpenImageDialog dialog;
  dialog.AutoSetFilter = false;
  dialog.Filter = "JPEG|*.jpg";
  dialog.PreviewBorderStyle = tavrelo::iepsCropped;
  dialog.ZoomFilter = tavrelo::rfBell;
  dialog.SetInitialDir(folder);
  int status = 0;

  QObject::connect(&dialog, &tavrelo::TOpenImageDialog::OnShow, [&](tavrelo::TOpenImageDialog* d) {
    QFileDialog* fd = d->Dialog();
    fd->resize(900, 560);
    // The file list on show: the detail view or the list view.
    QAbstractItemView* list = fd->findChild<QAbstractItemView*>("treeView");
    if (!list || !list->isVisible()) list = fd->findChild<QListView*>("listView");
    auto* model = qobject_cast<QFileSystemModel*>(list->model());
    QElapsedTimer clock;
    clock.start();
    while (model->rowCount(list->rootIndex()) < names.size() && clock.elapsed() < 20000)
      QApplication::processEvents(QEventLoop::AllEvents, 50);
    if (model->rowCount(list->rootIndex()) < names.size()) {
      std::fprintf(stderr, "preview_stepping: the file list did not fill\n");
      status = 1;
      fd->reject();
      return;
    }
    list->setFocus();
    auto waitPreview = [&](qint64 limitMs) {
      QElapsedTimer w;
      w.start();
      while (d->Preview()->Loading() && w.elapsed() < limitMs) QApplication::processEvents(QEventLoop::AllEvents, 5);
    };

    PaintClock paints(clock);
    list->viewport()->installEventFilter(&paints);
    std::vector<double> heldKey, stepped, previewShown;
    for (int pass = 0; pass < 2; ++pass) {
      list->setCurrentIndex(model->index(folder + "/" + names[0]));
      waitPreview(20000);
      for (int i = 1; i < names.size(); ++i) {
        paints.Arm();
        const qint64 t0 = clock.nsecsElapsed();
        QTest::keyClick(list, Qt::Key_Down);
        while (paints.Painted() < 0 && clock.nsecsElapsed() - t0 < 5'000'000'000LL)
          QApplication::processEvents(QEventLoop::AllEvents, 1);
        const double repaintMs = (paints.Painted() - t0) / 1e6;
        if (pass == 0) {
          heldKey.push_back(repaintMs);
          while (clock.nsecsElapsed() - t0 < qint64(interval) * 1'000'000)
            QApplication::processEvents(QEventLoop::AllEvents, 1);
        } else {
          stepped.push_back(repaintMs);
          waitPreview(20000);
          previewShown.push_back((clock.nsecsElapsed() - t0) / 1e6);
        }
      }
      waitPreview(20000);
    }
    list->viewport()->removeEventFilter(&paints);
    std::printf("%d files of %s in %s\n", int(names.size()), qPrintable(names[0]), qPrintable(folder));
    Report(qPrintable(QString("key to list repaint, keys %1 ms apart").arg(interval)), heldKey);
    Report("key to list repaint, after each preview", stepped);
    Report("key to preview shown", previewShown);
    std::printf("last preview: %s | %s\n", qPrintable(d->Preview()->PictureLine(0)),
                qPrintable(d->Preview()->InfoLine(1)));
    if (argc > 3) {
      QApplication::processEvents();
      fd->grab().save(argv[3]);
    }
    fd->reject();
  });
  dialog.Execute();
  return status;
}
