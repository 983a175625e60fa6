// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the program icon, drawn by the same code the window uses, as PNG files
// of the usual desktop sizes: OUTDIR/<size>x<size>/apps/tavrelo.png.
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <cstdio>

#include "app/glyphs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_icons OUTDIR\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QString out = QString::fromLocal8Bit(argv[1]);
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
    const QString dir = QStringLiteral("%1/%2x%2/apps").arg(out).arg(size);
    if (!QDir().mkpath(dir) || !tavrelo::ProgramIconPixmap(size).save(dir + "/tavrelo.png")) {
      std::fprintf(stderr, "write_icons: cannot write %s\n", qPrintable(dir));
      return 1;
    }
  }
  return 0;
}
