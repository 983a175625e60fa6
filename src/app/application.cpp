#include "app/application.h"

#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>
#include <exception>

#include "app/about_box.h"
#include "app/glyphs.h"
#include "app/main_window.h"
#include "io/image_io.h"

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

int RunTavrelo(int& argc, char** argv) {
  TApplication app(argc, argv);
  QApplication::setApplicationName("Tavrelo");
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
  for (int i = 1; i < args.size(); ++i) {
    QString a = args[i];
    if (a.startsWith(QLatin1String("file://"))) a = QUrl(a).toLocalFile();
    if (!a.isEmpty()) files << QFileInfo(a).absoluteFilePath();
  }
  if (!files.isEmpty())
    QTimer::singleShot(0, &form, [&form, files] { form.AddFiles(files); });
  return app.exec();
}

}  // namespace tavrelo
