// Tavrelo: turns a sequence of pictures into one animated GIF.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Tavrelo");
  QLabel w("Tavrelo");
  w.setWindowTitle("Tavrelo");
  w.resize(750, 575);
  w.show();
  return app.exec();
}
