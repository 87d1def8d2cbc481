// Renders the window as a PNG for the documentation: lomaxit_screenshot <file.png>.
// Uses settings in a scratch folder of its own, never the user's.
#include <QDir>
#include <QFile>
#include <QPixmap>
#include <QTemporaryDir>
#include <cstdio>

#include "app/application.h"
#include "app/unit1.h"

int main(int argc, char** argv) {
  using namespace lomaxit::app;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file.png>\n", argv[0]);
    return 2;
  }
  QTemporaryDir scratch;
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.path() + "/config"));
  qputenv("XDG_DATA_HOME", QFile::encodeName(scratch.path() + "/data"));
  qputenv("LOMAXIT_DEFAULTS_FILE", QFile::encodeName(scratch.path() + "/none.ini"));

  const QString profile = scratch.path() + "/Сотрудники.profile";
  {
    QFile f(profile);
    if (!f.open(QIODevice::WriteOnly)) return 1;
    f.write("[Columns]\nId=0\nFullName=1\nDepartment=2\nCard=3\n");
  }
  const QString settings = scratch.path() + "/config/Belvontera/Varno-Lesta/Lomaxit.ini";
  QDir().mkpath(QFileInfo(settings).absolutePath());
  {
    QFile f(settings);
    if (!f.open(QIODevice::WriteOnly)) return 1;
    f.write("[Profile]\nFileName=" + QFile::encodeName(profile) + "\n");
  }

  TApplication app(argc, argv);
  TForm1 form;
  form.show();
  // Layout and polish arrive as posted events; grab() then paints the widgets itself.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  const QPixmap picture = form.grab();
  if (picture.size() != QSize(394, 226) || !picture.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "could not render the window\n");
    return 1;
  }
  return 0;
}
