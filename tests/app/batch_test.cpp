// The program started with a text file on its command line: it imports the file without
// asking anything and ends with exit code 0, saving no settings. Runs the real program
// offscreen, as a scheduler would.
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "settings/settings.h"
#include "tests/app/fixtures.h"
#include "tests/app/test_env.h"

using namespace lomaxit::test;

namespace {

struct Outcome {
  bool finished = false;
  QProcess::ExitStatus status = QProcess::CrashExit;
  int exitCode = -1;
  QByteArray output;  // standard output and error together
};

Outcome RunProgram(const QStringList& arguments) {
  QProcess program;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  program.setProcessEnvironment(environment);
  program.setProcessChannelMode(QProcess::MergedChannels);
  program.start(LOMAXIT_PROGRAM, arguments);
  Outcome o;
  o.finished = program.waitForFinished(120000);
  if (!o.finished) program.kill();
  o.status = program.exitStatus();
  o.exitCode = program.exitCode();
  o.output = program.readAll();
  return o;
}

QByteArray SettingsBytes() {
  QFile f(lomaxit::settings::SettingsLocation());
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class BatchTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> files_;
  QString File(const QString& name) const { return files_->path() + "/" + name; }

  // Ends normally with exit code 0.
  static bool EndedWell(const Outcome& o) {
    return o.finished && o.status == QProcess::NormalExit && o.exitCode == 0;
  }

 private slots:
  void init() {
    files_ = std::make_unique<QTemporaryDir>();
    QFile::remove(lomaxit::settings::SettingsLocation());
  }

  void oneArgumentImportsWithTheSavedProfile() {
    const QString db = NewAppDatabase();
    WriteSettings({"Database/Path", db, "Database/User", "SYSDBA", "Database/Password",
                   "batch-secret", "Profile/FileName", WritePeopleProfile(files_->path())});
    const QByteArray before = SettingsBytes();
    const QString text = WritePeopleFile(File("люди.txt"), 5);
    const Outcome o = RunProgram({text});
    QVERIFY2(EndedWell(o), o.output.constData());
    QCOMPARE(CountUsers(db), 5);
    QCOMPARE(LastNameOf(db, 5), QString("Фамилия5"));
    QCOMPARE(SettingsBytes(), before);  // nothing saved: the password is even still as it was
    QVERIFY(!o.output.contains("batch-secret"));
  }

  void secondArgumentNamesTheProfile() {
    const QString db = NewAppDatabase();
    WriteSettings({"Database/Path", db, "Database/User", "SYSDBA"});
    const QByteArray before = SettingsBytes();
    const QString profile = WritePeopleProfile(files_->path(), "только сейчас.profile");
    const QString text = WritePeopleFile(File("people.txt"), 3);
    const Outcome o = RunProgram({text, profile});
    QVERIFY2(EndedWell(o), o.output.constData());
    QCOMPARE(CountUsers(db), 3);
    QCOMPARE(SettingsBytes(), before);
  }

  void emptyArgumentDoesNotCount() {
    const QString db = NewAppDatabase();
    WriteSettings({"Database/Path", db, "Database/User", "SYSDBA", "Profile/FileName",
                   WritePeopleProfile(files_->path())});
    const QString text = WritePeopleFile(File("people.txt"), 2);
    const Outcome o = RunProgram({"", text});
    QVERIFY2(EndedWell(o), o.output.constData());
    QCOMPARE(CountUsers(db), 2);
  }

  void noProfileEndsWithoutConnecting() {
    // The database does not exist: a connect would have said so.
    WriteSettings({"Database/Path", File("nowhere/none.fdb")});
    const QString text = WritePeopleFile(File("people.txt"), 2);
    const Outcome o = RunProgram({text});
    QVERIFY2(EndedWell(o), o.output.constData());
    QVERIFY2(!o.output.contains("Не могу подключиться"), o.output.constData());
  }

  void missingFileConnectsAdjustsAndEnds() {
    const QString db = NewAppDatabase();
    WriteSettings({"Database/Path", db, "Database/User", "SYSDBA", "Profile/FileName",
                   WritePeopleProfile(files_->path())});
    const Outcome o = RunProgram({File("missing.txt")});
    QVERIFY2(EndedWell(o), o.output.constData());
    QCOMPARE(PassportCommentLength(db), 255);
    QCOMPARE(CountUsers(db), 0);
    // Nothing is said.
    QVERIFY2(!o.output.contains(QString("Импорт данных в БД Varno Lesta").toUtf8()),
             o.output.constData());
  }

  void fileThatCannotBeOpenedIsShownAndTheProgramEnds() {
    const QString db = NewAppDatabase();
    WriteSettings({"Database/Path", db, "Database/User", "SYSDBA", "Profile/FileName",
                   WritePeopleProfile(files_->path())});
    // A socket exists but cannot be opened as a file.
    const QString path = File("people.sock");
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    QVERIFY(static_cast<size_t>(native.size()) < sizeof address.sun_path);
    std::memcpy(address.sun_path, native.constData(), static_cast<size_t>(native.size()));
    QVERIFY(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    const Outcome o = RunProgram({path});
    close(fd);
    // Without a screen nobody could use the window: the error is told and the program ends.
    QVERIFY2(EndedWell(o), o.output.constData());
    QVERIFY2(o.output.contains("people.sock"), o.output.constData());
    QCOMPARE(CountUsers(db), 0);
  }

  void failedConnectionTellsAndEnds() {
    WriteSettings({"Database/Path", File("nowhere/none.fdb"), "Database/Password", "p-secret",
                   "Profile/FileName", WritePeopleProfile(files_->path())});
    const QString text = WritePeopleFile(File("people.txt"), 2);
    const Outcome o = RunProgram({text});
    QVERIFY2(EndedWell(o), o.output.constData());
    QVERIFY2(o.output.contains(QString("Не могу подключиться к базе данных!").toUtf8()),
             o.output.constData());
    QVERIFY(!o.output.contains("p-secret"));
  }
};

int main(int argc, char** argv) {
  IsolatedEnvironment env;
  QCoreApplication app(argc, argv);
  BatchTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "batch_test.moc"
