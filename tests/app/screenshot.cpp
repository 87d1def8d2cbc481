// Renders the window as a PNG for the documentation: lomaxit_screenshot <file.png>; with
// "--editor TEXTFILE PROFILE [DATABASE]", the profile editor at work on that file instead,
// checking its lines against DATABASE (embedded, as SYSDBA) when one is given.
// "--strip" shows the strip of a run's result below the controls, "--details" the table of the
// rejected lines it opens (sample figures, no database).
// Uses settings in a scratch folder of its own, never the user's.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>

#include "app/application.h"
#include "app/profile_editor.h"
#include "app/unit1.h"

int main(int argc, char** argv) {
  using namespace lomaxit::app;
  const bool editorShot = (argc == 5 || argc == 6) && std::strcmp(argv[2], "--editor") == 0;
  const bool stripShot = argc == 3 && std::strcmp(argv[2], "--strip") == 0;
  const bool detailsShot = argc == 3 && std::strcmp(argv[2], "--details") == 0;
  if (argc != 2 && !editorShot && !stripShot && !detailsShot) {
    std::fprintf(stderr, "usage: %s <file.png> [--editor TEXTFILE PROFILE [DATABASE]]\n", argv[0]);
    return 2;
  }
  QTemporaryDir scratch;
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.path() + "/config"));
  qputenv("XDG_DATA_HOME", QFile::encodeName(scratch.path() + "/data"));
  qputenv("LOMAXIT_DEFAULTS_FILE", QFile::encodeName(scratch.path() + "/none.ini"));

  QString profile = scratch.path() + "/Сотрудники.profile";
  if (editorShot) {
    profile = QFile::decodeName(argv[4]);
  } else {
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
    if (argc == 6) f.write(QByteArray("[Database]\nPath=") + argv[5] + "\nUser=SYSDBA\n");
  }

  if (stripShot || detailsShot) {
    QFile f(QFileInfo(settings).absolutePath() + "/Lomaxit-last-run.ini");
    if (!f.open(QIODevice::WriteOnly)) return 1;
    f.write(QStringLiteral("[LastRun]\nResult=\"%1\"\n")
                .arg(SummaryLine({.records = 1250,
                                  .added = 37,
                                  .updated = 1198,
                                  .unchanged = 12,
                                  .rejected = 2,
                                  .failed = 1,
                                  .uncertain = 0,
                                  .cancelled = false,
                                  .stopped = false,
                                  .lastLineNo = 1251}))
                .toUtf8());
  }

  TApplication app(argc, argv);
  TForm1 form;
  form.show();
  // Layout and polish arrive as posted events; grab() then paints the widgets itself.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  QPixmap picture;
  if (editorShot) {
    form.butEditProfile->click();
    auto* editor = form.findChild<TProfileEditor*>();
    if (editor == nullptr || !editor->OpenTextFile(QFile::decodeName(argv[3]))) return 1;
    editor->resize(1180, 640);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    // Down to a rejected line, with some fine ones above it.
    editor->gridFile->verticalScrollBar()->setValue(136);
    QCoreApplication::processEvents();
    picture = editor->grab();
  } else if (detailsShot) {
    form.Problems = {{.lineNo = 17,
                      .name = QStringLiteral("Петрова Анна Сергеевна"),
                      .reason = QStringLiteral("номер карты не распознан"),
                      .serverText = {},
                      .raw = {}},
                     {.lineNo = 388,
                      .name = {},
                      .reason = QStringLiteral("не указаны фамилия или ФИО"),
                      .serverText = {},
                      .raw = {}},
                     {.lineNo = 902,
                      .name = QStringLiteral("Смирнов Олег Петрович"),
                      .reason = QStringLiteral("сервер отказался записать строку"),
                      .serverText = QStringLiteral("lock conflict on no wait transaction"),
                      .raw = {}}};
    form.butDetailsClick();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    picture = form.DetailsDialog->grab();
  } else if (stripShot) {
    picture = form.grab();
  } else {
    picture = form.grab();
    if (picture.size() != QSize(424, 306)) picture = {};
  }
  if (picture.isNull() || !picture.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "could not render the window\n");
    return 1;
  }
  return 0;
}
