// The window's runs and the journal of runs: a batch start records its run (the file, the
// database, its lines) in the user's own private folder, the command line's --undo takes that
// run back, and a journal that cannot be started keeps the run from writing anything.
#include "job/journal.h"

#include <sys/stat.h>

#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/unit1.h"
#include "db/session.h"
#include "settings/settings.h"
#include "tests/app/fixtures.h"
#include "tests/app/test_env.h"
#include "tests/support/testdb.h"

using namespace lomaxit::app;
using namespace lomaxit::settings;
using namespace lomaxit::test;

namespace {

// The permission bits of a path; -1 when it cannot be looked at.
int Mode(const QString& path) {
  struct stat st {};
  if (stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

int Count(const QString& database, const QString& table, const QString& where = "1 = 1") {
  return QueryInt(database, "SELECT COUNT(*) FROM " + table + " WHERE " + where + ";");
}

// The database's identity as its server tells it, read on a connection of its own.
lomaxit::db::DatabaseIdentity IdentityOf(const QString& database) {
  lomaxit::db::Session session;
  lomaxit::db::ConnectionSettings settings;
  settings.Database = QFile::encodeName(database).toStdString();
  lomaxit::db::DatabaseIdentity identity;
  if (session.ConnectDatabase(settings).ok()) (void)session.ReadIdentity(&identity);
  return identity;
}

}  // namespace

class JournalWindowTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TForm1> form_;
  std::unique_ptr<QTemporaryDir> files_;
  QStringList errors_;
  QStringList messages_;
  QByteArray dataHome_;  // the process's own, put back after each test

  QString File(const QString& name) const { return files_->path() + "/" + name; }
  // $XDG_DATA_HOME of the test: a folder of its own, so that its runs are the only ones.
  QString DataHome() const { return File("data"); }
  QString JournalFolder() const { return DataHome() + "/lomaxit"; }

  // The window as the program makes it; a dialog, when one is asked for, chooses `chosen`.
  TForm1& Show(const QStringList& arguments, const QString& chosen = {}) {
    form_ = std::make_unique<TForm1>(arguments);
    form_->MessageBox = [this](const QString& text, QMessageBox::Icon, QMessageBox::StandardButtons,
                               QMessageBox::StandardButton, const QString&) {
      messages_ << text;
      return QMessageBox::Ok;
    };
    form_->ExecuteDialog = [chosen](QFileDialog&) -> std::optional<QString> {
      if (chosen.isEmpty()) return std::nullopt;
      return chosen;
    };
    form_->show();
    return *form_;
  }

  // Settings for a run into `database` with the people profile, as the owner (an embedded
  // attachment checks the user's rights on the tables).
  void SettingsFor(const QString& database) {
    WriteSettings({"Database/Path", database, "Database/User", "SYSDBA", "Profile/FileName",
                   WritePeopleProfile(files_->path())});
  }

 private slots:
  void init() {
    ResetTerminated();
    errors_.clear();
    messages_.clear();
    files_ = std::make_unique<QTemporaryDir>();
    dataHome_ = qgetenv("XDG_DATA_HOME");
    QDir().mkpath(DataHome());
    qputenv("XDG_DATA_HOME", QFile::encodeName(DataHome()));
    QFile::remove(SettingsLocation());
    SetErrorDisplay([this](const QString& text) { errors_ << text; });
  }

  void cleanup() {
    form_.reset();
    SetErrorDisplay(nullptr);
    qputenv("XDG_DATA_HOME", dataHome_);
  }

  void batchStartKeepsAJournalThatTheCommandLineTakesBack() {
    const QString db = NewAppDatabase();
    // Person 2 is there before the run, which renames them; person 100 is none of its business.
    Isql(db.toStdString(),
         "INSERT INTO USERS (USER_ID, FAMILY, NAME, FNAME) VALUES (2, 'Old', 'Name', 'Here');\n"
         "INSERT INTO USERS (USER_ID, FAMILY) VALUES (100, 'Untouched');\nCOMMIT;\n");
    SettingsFor(db);
    const QString text = WritePeopleFile(File("люди.txt"), 3);  // lines 2 to 4, after a header
    TForm1& f = Show({text});
    QVERIFY(Terminated());
    QVERIFY2(errors_.isEmpty(), qPrintable(errors_.join("; ")));
    QVERIFY(messages_.isEmpty());
    QCOMPARE(f.lblRecords->text(), QString("3"));
    QCOMPARE(f.lblError->text(), QString("0"));
    QCOMPARE(CountUsers(db), 4);
    QCOMPARE(LastNameOf(db, 2), QString("Фамилия2"));

    // The journal: its owner's alone, one run naming the file and the database.
    QCOMPARE(Mode(JournalFolder()), 0700);
    const std::vector<std::string> runs =
        lomaxit::job::ListRunFiles(QFile::encodeName(JournalFolder()).toStdString());
    QCOMPARE(runs.size(), size_t{1});
    const QString journalPath = QFile::decodeName(runs[0].c_str());
    QCOMPARE(Mode(journalPath), 0600);
    lomaxit::job::JournalRun run;
    const lomaxit::Status read = lomaxit::job::ReadJournal(runs[0], &run);
    QVERIFY2(read.ok(), read.message().c_str());
    QVERIFY(!run.damaged);
    QCOMPARE(run.info.kind, std::string("import"));
    QCOMPARE(run.info.file, QFile::encodeName(text).toStdString());
    QCOMPARE(run.info.database, QFile::encodeName(db).toStdString());
    QCOMPARE(run.info.user, std::string("SYSDBA"));
    // And the database itself, as its server names it: what an undo compares with the one it
    // reaches.
    QVERIFY(run.database.has_value());
    const lomaxit::db::DatabaseIdentity identity = IdentityOf(db);
    QVERIFY(identity.known());
    QCOMPARE(run.database->created, identity.created);
    QCOMPARE(run.database->guid, identity.guid);
    QVERIFY(!run.info.fileHash.empty());
    QCOMPARE(run.info.fileSize, QFileInfo(text).size());
    // Its lines: one call for lines 2 to 4, recorded before it was sent and closed after it,
    // and a record for each, committed.
    QFile raw(journalPath);
    QVERIFY(raw.open(QIODevice::ReadOnly));
    const QList<QByteArray> records = raw.readAll().split('\n');
    const QByteArray call = QByteArray(" P\t") +
                            QByteArray::fromStdString(lomaxit::job::EncodeField("2")) + "\t" +
                            QByteArray::fromStdString(lomaxit::job::EncodeField("4"));
    bool callRecorded = false;
    for (const QByteArray& r : records) callRecorded = callRecorded || r.endsWith(call);
    QVERIFY2(callRecorded, records.join('\n').constData());
    QVERIFY(run.uncertainLines.empty());
    QCOMPARE(run.rows.size(), size_t{3});
    const bool inserted[] = {true, false, true};
    for (size_t i = 0; i < run.rows.size(); ++i) {
      QCOMPARE(run.rows[i].userId, static_cast<int32_t>(i + 1));
      QCOMPARE(run.rows[i].inserted, inserted[i]);
      QVERIFY(run.rows[i].confirmed);
    }
    QVERIFY(!run.rows[1].changes.before.empty());
    QCOMPARE(run.rows[1].changes.before[0], std::optional<std::string>("Old"));
    QVERIFY(run.summary.has_value());
    QCOMPARE(run.summary->records, int64_t{3});
    QCOMPARE(run.summary->errors, int64_t{0});
    QCOMPARE(run.summary->status, std::string("ok"));

    // The command line takes the window's last run back, from the journal alone: the database
    // is the run's, the user the saved settings'.
    QProcess cli;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("LOMAXIT_PASSWORD");
    cli.setProcessEnvironment(environment);
    cli.setProcessChannelMode(QProcess::MergedChannels);
    cli.start(LOMAXIT_IMPORT_BIN, {"--undo", "last"});
    const bool ended = cli.waitForFinished(120000);
    if (!ended) cli.kill();
    const QByteArray output = cli.readAll();
    QVERIFY2(ended, output.constData());
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QVERIFY2(cli.exitCode() == 0, output.constData());
    // The people it inserted are gone, the one it renamed is as before, the departments it
    // created are gone with them, and the person it never touched stays.
    QCOMPARE(Count(db, "USERS", "USER_ID IN (1, 3)"), 0);
    QCOMPARE(LastNameOf(db, 2), QString("Old"));
    QCOMPARE(Count(db, "USERS",
                   "USER_ID = 2 AND NAME = 'Name' AND FNAME = 'Here' AND "
                   "DEPT_ID IS NULL"),
             1);
    QCOMPARE(LastNameOf(db, 100), QString("Untouched"));
    QCOMPARE(CountUsers(db), 2);
    QCOMPARE(Count(db, "DEPARTMENTS"), 0);
    // The undo is a run of the journal too.
    QCOMPARE(lomaxit::job::ListRunFiles(QFile::encodeName(JournalFolder()).toStdString()).size(),
             size_t{2});
  }

  void journalThatCannotBeStartedKeepsTheRunFromStarting_data() {
    QTest::addColumn<bool>("batch");
    QTest::newRow("batch start") << true;
    QTest::newRow("Run button") << false;
  }
  void journalThatCannotBeStartedKeepsTheRunFromStarting() {
    QFETCH(bool, batch);
    const QString db = NewAppDatabase();
    SettingsFor(db);
    // A file where the journal's folder should be.
    WriteBytes(JournalFolder(), "not a folder");
    const QString text = WritePeopleFile(File("people.txt"), 3);
    TForm1& f = batch ? Show({text}) : Show({}, text);
    if (!batch) QTest::mouseClick(f.butRun, Qt::LeftButton);
    QCOMPARE(Terminated(), batch);
    // Told once, through the application's error display, naming the folder.
    QCOMPARE(errors_.size(), 1);
    QVERIFY2(errors_[0].contains(JournalFolder()), qPrintable(errors_[0]));
    QCOMPARE(errors_[0], QString("Импорт не начат: не удалось создать журнал импорта в папке «%1».")
                             .arg(JournalFolder()));
    QVERIFY(messages_.isEmpty());
    QVERIFY(!f.Running());
    QVERIFY(!f.Job.Connected());
    QVERIFY(f.butRun->isEnabled());
    QCOMPARE(f.lblRecords->text(), QString());
    // Nothing written: no person, no department, no card; the file is left as it was.
    QCOMPARE(CountUsers(db), 0);
    QCOMPARE(Count(db, "DEPARTMENTS"), 0);
    QCOMPARE(Count(db, "CARDS"), 0);
    QFile left(JournalFolder());
    QVERIFY(left.open(QIODevice::ReadOnly));
    QCOMPARE(left.readAll(), QByteArray("not a folder"));
  }
};

int main(int argc, char** argv) {
  IsolatedEnvironment env;
  TApplication app(argc, argv);
  JournalWindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "journal_test.moc"
