// Renders the window as a PNG for the documentation: lomaxit_screenshot <file.png>; with
// "--editor TEXTFILE PROFILE [DATABASE]", the profile editor at work on that file instead,
// checking its lines against DATABASE (embedded, as SYSDBA) when one is given.
// "--strip" shows the strip of a run's result below the controls, "--details" the table of the
// rejected lines it opens (sample figures, no database). "--progress", "--result", "--check"
// and "--undo", each followed by TEXTFILE PROFILE DATABASE (embedded, as SYSDBA), import for
// real: the strip during the run of TEXTFILE and after it, the check of TEXTFILE after an import
// of its first 20 lines, and the undo dialog with the plan of taking the import back.
// Uses settings in a scratch folder of its own, never the user's.
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPixmap>
#include <QProgressBar>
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
  const bool runShot =
      argc == 6 &&
      (std::strcmp(argv[2], "--progress") == 0 || std::strcmp(argv[2], "--result") == 0 ||
       std::strcmp(argv[2], "--check") == 0 || std::strcmp(argv[2], "--undo") == 0);
  if (argc != 2 && !editorShot && !stripShot && !detailsShot && !runShot) {
    std::fprintf(stderr,
                 "usage: %s <file.png> [--strip | --details | --editor TEXTFILE PROFILE "
                 "[DATABASE] | --progress|--result|--check|--undo TEXTFILE PROFILE DATABASE]\n",
                 argv[0]);
    return 2;
  }
  QTemporaryDir scratch;
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.path() + "/config"));
  qputenv("XDG_DATA_HOME", QFile::encodeName(scratch.path() + "/data"));
  qputenv("LOMAXIT_DEFAULTS_FILE", QFile::encodeName(scratch.path() + "/none.ini"));

  QString profile = scratch.path() + "/Сотрудники.profile";
  if (editorShot || runShot) {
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
    if (runShot) f.write("[Options]\nSkipFirstLine=1\n");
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
    // The database's verdicts arrive from the editor's own thread, each as a posted event.
    while (editor->DatabaseBusy()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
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
  } else if (runShot) {
    const QString text = QFile::decodeName(argv[3]);
    QString chosen = text;
    form.ExecuteDialog = [&](QFileDialog&) -> std::optional<QString> { return chosen; };
    if (std::strcmp(argv[2], "--progress") == 0) {
      // Taken between two lines, a third of the way through.
      form.BetweenLines = [&] {
        if (picture.isNull() && form.pbProgress->value() >= 333) picture = form.grab();
      };
      form.butRun->click();
    } else if (std::strcmp(argv[2], "--result") == 0) {
      form.butRun->click();
      QCoreApplication::processEvents();
      picture = form.grab();
    } else if (std::strcmp(argv[2], "--check") == 0) {
      // The first 20 lines imported, then the whole file checked.
      QFile whole(text);
      if (!whole.open(QIODevice::ReadOnly)) return 1;
      QByteArray first;
      for (int i = 0; i <= 20 && !whole.atEnd(); ++i) first += whole.readLine();
      chosen = scratch.path() + "/first.txt";
      QFile out(chosen);
      if (!out.open(QIODevice::WriteOnly) || out.write(first) != first.size()) return 1;
      out.close();
      form.butRun->click();
      chosen = text;
      form.butCheck->click();
      if (form.CheckDialog == nullptr) return 1;
      form.CheckDialog->resize(1000, 420);
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
      // Down to where the lines imported before end and the new ones begin.
      form.gridCheck->scrollToItem(form.gridCheck->item(14, 0), QAbstractItemView::PositionAtTop);
      QCoreApplication::processEvents();
      picture = form.CheckDialog->grab();
    } else {
      form.butRun->click();
      form.butUndo->click();
      if (form.UndoDialog == nullptr) return 1;
      form.UndoChosenRun(true);
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
      picture = form.UndoDialog->grab();
    }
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
