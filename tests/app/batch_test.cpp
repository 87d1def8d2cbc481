// The program started with a text file on its command line: it imports the file without
// asking anything and ends with exit code 0, saving no settings. Runs the real program
// offscreen, as a scheduler would.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <cstring>
#include <memory>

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

// True once the program's import thread ("lomaxit-job") sleeps waiting for input (poll beside
// its stop descriptor, or read) and the FIFO behind `writeEnd` is empty.
// Its system call shows where /proc lets us see it (the program makes itself non-dumpable: for
// root), else its state.
bool WaitsForInput(qint64 pid, int writeEnd) {
  const QString proc = "/proc/" + QString::number(pid);
  for (int i = 0; i < 12000; ++i) {
    int unread = -1;
    // The first thread of that name (the threads it starts inherit its name).
    QString task = proc;
    long first = -1;
    for (const QString& id : QDir(proc + "/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      QFile comm(proc + "/task/" + id + "/comm");
      if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "lomaxit-job" &&
          (first < 0 || id.toLong() < first)) {
        first = id.toLong();
        task = proc + "/task/" + id;
      }
    }
    if (task != proc && ioctl(writeEnd, FIONREAD, &unread) == 0 && unread == 0) {
      QFile syscall(task + "/syscall");
      if (syscall.open(QIODevice::ReadOnly)) {
        const QByteArray call = syscall.readAll();
        if (call.startsWith("7 ") || call.startsWith("271 ") || call.startsWith("0 ")) return true;
      } else {
        QFile stat(task + "/stat");
        if (stat.open(QIODevice::ReadOnly)) {
          const QByteArray s = stat.readAll();
          if (s.mid(s.lastIndexOf(')') + 2, 1) == "S") return true;
        }
      }
    }
    usleep(10000);
  }
  return false;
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

  // SIGTERM (a logout, a service manager stopping a batch start) while the batch import waits
  // for more lines: the lines read are imported, the program ends at once, normally, with no
  // message box (on a real display one would wait for a click for ever), saving nothing.
  void sigtermEndsABatchStartOnADisplayWithoutAMessage() {
    QProcess xvfb;
    xvfb.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"});
    QVERIFY2(xvfb.waitForStarted(10000), "Xvfb did not start");
    QByteArray display;
    while (!display.contains('\n') && xvfb.waitForReadyRead(20000)) display += xvfb.readAll();
    QVERIFY2(display.contains('\n'), "Xvfb gave no display");

    const QString db = NewAppDatabase();
    WriteSettings({"Database/Path", db, "Database/User", "SYSDBA", "Profile/FileName",
                   WritePeopleProfile(files_->path())});
    const QByteArray before = SettingsBytes();
    // More than the 64 KiB the reader takes in before its first line.
    const int people = 3000;
    QFile source(WritePeopleFile(File("people.txt"), people));
    QVERIFY(source.open(QIODevice::ReadOnly));
    const QByteArray bytes = source.readAll();
    QVERIFY(bytes.size() > 70000);
    const QString fifo = File("people.fifo");
    QVERIFY(mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("DISPLAY", ":" + QString::fromLatin1(display.trimmed()));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(LOMAXIT_PROGRAM, {fifo});
    QVERIFY(program.waitForStarted(10000));
    // The write end, once the program has opened the FIFO; held open so that it waits for more.
    int fd = -1;
    for (int i = 0; i < 6000 && fd < 0; ++i) {
      fd = open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) usleep(10000);
    }
    QVERIFY2(fd >= 0, "the program never opened the file");
    fcntl(fd, F_SETFL, 0);
    QCOMPARE(write(fd, bytes.constData(), static_cast<size_t>(bytes.size())),
             static_cast<ssize_t>(bytes.size()));
    // The database is the program's alone while it runs (embedded): the sign that every line
    // is in is the program waiting in a read of the FIFO with nothing left in it.
    QVERIFY2(WaitsForInput(program.processId(), fd), "the program never waited for more input");

    program.terminate();  // SIGTERM
    const bool ended = program.waitForFinished(60000);
    if (!ended) program.kill();
    close(fd);
    xvfb.kill();
    xvfb.waitForFinished();
    QVERIFY2(ended, program.readAll().constData());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QCOMPARE(CountUsers(db), people);
    QCOMPARE(SettingsBytes(), before);
  }

  // SIGTERM while a batch start's connect waits (the embedded engine for its first lock file,
  // which the test holds, in a lock folder of the program's own): the program ends at once,
  // normally, without the connect message and saving nothing. The limit of the wait lies far
  // below that of a lock nobody lets go: for ever.
  void sigtermEndsABatchStartWhoseConnectWaits() {
    const QString db = NewAppDatabase();
    WriteSettings({"Database/Path", db, "Database/User", "SYSDBA", "Profile/FileName",
                   WritePeopleProfile(files_->path())});
    const QByteArray before = SettingsBytes();
    const QString text = WritePeopleFile(File("people.txt"), 2);
    const QString locks = File("locks");
    QVERIFY(QDir().mkpath(locks));
    const int held =
        open(QFile::encodeName(locks + "/fb_init").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    QVERIFY2(held >= 0, std::strerror(errno));
    QCOMPARE(flock(held, LOCK_EX), 0);

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("FIREBIRD_LOCK", locks);
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(LOMAXIT_PROGRAM, {text});
    QVERIFY(program.waitForStarted(10000));
    // /proc/locks shows the program waiting for the lock.
    const QByteArray waiter =
        "-> FLOCK  ADVISORY  WRITE " + QByteArray::number(program.processId()) + " ";
    bool waiting = false;
    for (int i = 0; i < 12000 && !waiting; ++i) {
      QFile locksNow("/proc/locks");
      waiting = locksNow.open(QIODevice::ReadOnly) && locksNow.readAll().contains(waiter);
      if (!waiting) usleep(10000);
    }
    QVERIFY2(waiting, "the connect never waited for the engine's lock");

    program.terminate();  // SIGTERM
    const bool ended = program.waitForFinished(20000);
    if (!ended) program.kill();
    close(held);
    program.waitForFinished();
    const QByteArray output = program.readAll();
    QVERIFY2(ended, output.constData());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QVERIFY2(!output.contains(QString("Не могу подключиться").toUtf8()), output.constData());
    QCOMPARE(CountUsers(db), 0);
    QCOMPARE(SettingsBytes(), before);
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
