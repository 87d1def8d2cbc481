// Writes the window's own icon (app/icon.cpp) as PNG files for the desktop's icon theme:
//   lomaxit_render_icon DIR  ->  DIR/<N>x<N>/apps/lomaxit.png for every size the icon draws.
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <cstdio>

#include "app/icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lomaxit_render_icon DIR\n");
    return 2;
  }
  QGuiApplication application(argc, argv);
  const QString root = QString::fromLocal8Bit(argv[1]);
  const QIcon icon = lomaxit::app::ProgramIcon();
  for (const QSize& size : icon.availableSizes()) {
    const QString folder =
        QStringLiteral("%1/%2x%3/apps").arg(root).arg(size.width()).arg(size.height());
    const QString file = folder + QStringLiteral("/lomaxit.png");
    if (!QDir().mkpath(folder) || !icon.pixmap(size).save(file, "PNG")) {
      std::fprintf(stderr, "lomaxit_render_icon: cannot write %s\n", qPrintable(file));
      return 1;
    }
  }
  return 0;
}
