// The longest stall of the window's event loop during one run: the real TForm1 (offscreen)
// imports a file into a database, connect, schema step, lines, commits and disconnect
// included, while a timer due every millisecond notes the longest gap between two of its
// ticks. Nothing else runs on the window's thread, so a gap is the time the thread spent away
// from its event loop (plus the timer's own lateness, well under a millisecond).
//
//   lomaxit_window_stall_bench DATABASE USER PASSWORD PROFILE FILE
//
// Prints the lines the run handled, its time, the ticks, and the longest gap with the moment
// it began (ms from the click) and the record count the window showed then. Settings and the
// journal go to a scratch folder, never the user's.
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

#include "app/application.h"
#include "app/unit1.h"

int main(int argc, char** argv) {
  using namespace lomaxit::app;
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s DATABASE USER PASSWORD PROFILE FILE\n", argv[0]);
    return 2;
  }
  QTemporaryDir scratch;
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.path() + "/config"));
  qputenv("XDG_DATA_HOME", QFile::encodeName(scratch.path() + "/data"));
  qputenv("LOMAXIT_DEFAULTS_FILE", QFile::encodeName(scratch.path() + "/none.ini"));

  TApplication app(argc, argv);
  QStringList said;
  SetErrorDisplay([&](const QString& text) { said << text; });
  TForm1 form;
  form.show();  // restores the (scratch) settings: the fields are set after it
  form.MessageBox = [&](const QString& text, QMessageBox::Icon, QMessageBox::StandardButtons,
                        QMessageBox::StandardButton answer, const QString& informative) {
    said << text + u' ' + informative;
    return answer;
  };
  const QString file = QString::fromLocal8Bit(argv[5]);
  form.ExecuteDialog = [&](QFileDialog&) -> std::optional<QString> { return file; };
  form.edDatabase->setText(QString::fromLocal8Bit(argv[1]));
  form.edUserName->setText(QString::fromLocal8Bit(argv[2]));
  form.edPassword->setText(QString::fromLocal8Bit(argv[3]));
  form.Profile.LoadProfile(argv[4]);
  form.cbSkipFirstLine->setChecked(true);
  QCoreApplication::processEvents();

  QElapsedTimer clock;
  qint64 last = 0, longest = 0, longestAt = 0, ticks = 0;
  QString recordsThen;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(1);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    if (now - last > longest) {
      longest = now - last;
      longestAt = last;
      recordsThen = form.lblRecords->text();
    }
    last = now;
    ++ticks;
  });
  tick.start();
  clock.start();
  form.butRun->click();  // returns once the run has ended; the loop turns inside it
  const qint64 now = clock.nsecsElapsed();
  if (now - last > longest) {
    longest = now - last;
    longestAt = last;
    recordsThen = form.lblRecords->text();
  }
  tick.stop();

  for (const QString& text : said) std::printf("the window said: %s\n", text.toUtf8().constData());
  std::printf(
      "lines %s, errors %s, in %.1f s, %lld ticks\n", form.lblRecords->text().toUtf8().constData(),
      form.lblError->text().toUtf8().constData(), double(now) / 1e9, static_cast<long long>(ticks));
  const double ms = double(longest) / 1e6;
  std::printf(
      "goal window-longest-stall: %.1f ms (target under 100 ms) %s; it began %.0f ms after the "
      "click, at %s lines\n",
      ms, ms < 100.0 ? "ok" : "short", double(longestAt) / 1e6,
      recordsThen.isEmpty() ? "no" : recordsThen.toUtf8().constData());
  return said.isEmpty() ? 0 : 1;
}
