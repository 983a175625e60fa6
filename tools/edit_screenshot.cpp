// SPDX-License-Identifier: GPL-3.0-or-later
// Screen grabs of the strip's crop preview and caption dialog, taken on the
// display (run it under xvfb-run): the picture is added to the strip, a
// rectangle is dragged on the crop preview with the mouse, and the caption
// dialog is opened with a line typed in. Writes OUT_DIR/crop_preview.png and
// OUT_DIR/caption_dialog.png.
// Usage: edit_screenshot PICTURE OUT_DIR
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>

#include "app/application.h"
#include "app/edit_dialogs.h"
#include "app/main_window.h"
#include "image/bitmap.h"
#include "views/thumb_view.h"

namespace {

// What the screen shows of the widget's window.
bool Grab(QWidget& w, const QString& path) {
  for (int k = 0; k < 20; ++k) {
    QCoreApplication::processEvents();
    QTest::qWait(25);
  }
  const QRect r = w.frameGeometry();
  QScreen* screen = w.screen();
  return screen && screen->grabWindow(0, r.x(), r.y(), r.width(), r.height()).save(path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: edit_screenshot PICTURE OUT_DIR\n");
    return 2;
  }
  tavrelo::TApplication app(argc, argv);
  QTemporaryDir home;
  QCoreApplication::setOrganizationName("tavrelo-screenshot");
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path());
  const QDir out(QString::fromLocal8Bit(argv[2]));

  tavrelo::TForm1 form;
  form.show();
  form.AddFiles({QString::fromLocal8Bit(argv[1])});
  tavrelo::TIEBitmap frame;
  if (form.ThumbView1->CountImages() == 0 || !form.ThumbView1->CopyImage(0, frame)) {
    std::fprintf(stderr, "edit_screenshot: %s gives no frame\n", argv[1]);
    return 1;
  }
  const QImage picture = tavrelo::FrameImage(frame);

  tavrelo::TCropDialog crop(picture, form.ThumbView1->CountImages(), &form);
  crop.move(20, 20);
  crop.show();
  if (!QTest::qWaitForWindowExposed(&crop)) return 1;
  // A rectangle dragged from a fifth of the picture to three quarters of it.
  tavrelo::TCropView* view = crop.View();
  const double scale = std::min((view->width() - 8.0) / picture.width(), (view->height() - 8.0) / picture.height());
  const QPointF origin((view->width() - picture.width() * scale) / 2, (view->height() - picture.height() * scale) / 2);
  auto at = [&](double fx, double fy) {
    return (origin + QPointF(fx * picture.width() * scale, fy * picture.height() * scale)).toPoint();
  };
  QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, at(0.2, 0.15));
  QTest::mouseMove(view, at(0.5, 0.5));
  QTest::mouseMove(view, at(0.75, 0.8));
  QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, at(0.75, 0.8));
  const bool cropSaved = Grab(crop, out.filePath("crop_preview.png"));
  crop.hide();

  tavrelo::TCaption caption;
  caption.Text = "Spring is here";
  tavrelo::TCaptionDialog dialog(caption, picture, form.ThumbView1->CountImages(), &form);
  dialog.move(20, 20);
  dialog.show();
  if (!QTest::qWaitForWindowExposed(&dialog)) return 1;
  dialog.TextEdit()->setFocus();
  QTest::keyClicks(dialog.TextEdit(), "!");
  const bool captionSaved = Grab(dialog, out.filePath("caption_dialog.png"));
  if (!cropSaved || !captionSaved) {
    std::fprintf(stderr, "edit_screenshot: cannot write into %s\n", argv[2]);
    return 1;
  }
  std::printf("crop %d,%d %dx%d\n", crop.Rectangle().x(), crop.Rectangle().y(), crop.Rectangle().width(),
              crop.Rectangle().height());
  form.AskBeforeDiscarding = false;
  return 0;
}
