// The window: its start-up state, the settings it restores and saves, Run with its message
// boxes and dialog, a run with Cancel and the close question, and the profile dialog.
#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QStyle>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdlib>
#include <memory>
#include <optional>

#include "app/application.h"
#include "app/unit1.h"
#include "db/writer.h"
#include "import/text.h"
#include "settings/password.h"
#include "settings/settings.h"
#include "tests/app/fixtures.h"
#include "tests/app/test_env.h"

using namespace lomaxit::app;
using namespace lomaxit::settings;
using namespace lomaxit::test;

namespace {

// One call of the form's MessageBox hook, kept so that a test can check afterwards what the user
// would have been asked and which button was the default.
struct Message {
  QString text;
  QMessageBox::Icon icon;
  QMessageBox::StandardButtons buttons;
  QMessageBox::StandardButton defaultButton;
  QString informative;
};

// An object whose event handling fails, for the application-wide error display.
class Failing : public QObject {
 public:
  // Throws for QEvent::User alone; other events are handled as usual, so the object can be created
  // and destroyed without an error.
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) throw std::runtime_error("Сбой обработчика");
    return QObject::event(e);
  }
};

// The database, whose `failAt`-th row fails like a row whose connection is gone.
class LosingBackend : public lomaxit::job::DatabaseBackend {
 public:
  // failAt counts from 1: with 3, two rows are passed on and the third is lost.
  explicit LosingBackend(int failAt) { losing_.failAt = failAt; }
  lomaxit::RowWriter& Writer() override {
    // The real writer is fetched anew at each call, so the wrapper does not keep one that its base
    // may have replaced.
    losing_.inner = &DatabaseBackend::Writer();
    return losing_;
  }
  // One line at a time, through the losing writer.
  std::vector<lomaxit::db::RowOutcome> WriteLines(std::span<const lomaxit::Row* const> rows,
                                                  int32_t stopAfter) override {
    // Naming Backend passes over DatabaseBackend's own handling of several rows to a call, which
    // would not go through the counter in Losing.
    return Backend::WriteLines(rows, stopAfter);
  }

 private:
  struct Losing : lomaxit::RowWriter {
    lomaxit::Status ImportRow(const lomaxit::Row& row) override {
      // The count goes up before the comparison, and the failing row never reaches the real
      // writer, so nothing of it is stored. Rows after it would pass again; it is the run that has
      // to stop on this status.
      if (++rows == failAt) return lomaxit::Status::ConnectionLost("connection lost");
      return inner->ImportRow(row);
    }
    // Borrowed from the base class and set by Writer() before a row is passed on; never deleted
    // here.
    lomaxit::RowWriter* inner = nullptr;
    // Zero matches no row, as the count is already 1 when the first row is compared.
    int failAt = 0;
    int rows = 0;
  };
  Losing losing_;
};

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 public:
  IsolatedEnvironment* env_ = nullptr;

 private:
  // Destroyed in cleanup(), while the hooks' target, this object, still exists.
  std::unique_ptr<TForm1> form_;
  // A new folder for each test, holding its profile and text files; replacing the pointer deletes
  // the folder before it.
  std::unique_ptr<QTemporaryDir> files_;
  QList<Message> messages_;
  // The texts given to the application's error display. Message boxes asked through the form go to
  // messages_ instead, so a test can tell the two ways apart.
  QStringList errors_;
  // Object names of the file dialogs that were opened, in order; an empty list proves that none
  // was reached.
  QStringList dialogs_;
  // The reply to every message box until a test changes it.
  QMessageBox::StandardButton answer_ = QMessageBox::Ok;
  // Answers a file dialog with a path, or with nullopt for Cancel. While it is unset, every dialog
  // counts as cancelled.
  std::function<std::optional<QString>(QFileDialog&)> onDialog_;

  // Makes a path and no file, so it also serves for files that must be missing.
  QString File(const QString& name) const { return files_->path() + "/" + name; }

  // The window as the program makes it, with the message boxes and dialogs answered here.
  TForm1& Show(const QStringList& arguments = {}) {
    // The new window is built before the old one is destroyed by the assignment, so a reference
    // from an earlier Show() is dead once this returns. The hooks are set before show(), so no
    // real box or dialog can block the test from then on.
    form_ = std::make_unique<TForm1>(arguments);
    form_->MessageBox =
        [this](const QString& text, QMessageBox::Icon icon, QMessageBox::StandardButtons buttons,
               QMessageBox::StandardButton defaultButton, const QString& informative) {
          messages_.append({text, icon, buttons, defaultButton, informative});
          return answer_;
        };
    form_->ExecuteDialog = [this](QFileDialog& dialog) -> std::optional<QString> {
      dialogs_ << dialog.objectName();
      return onDialog_ ? onDialog_(dialog) : std::nullopt;
    };
    form_->show();
    return *form_;
  }

  // Settings for a run into `database` with the people profile. An embedded attachment checks
  // the user's rights on the tables: the owner's name is used.
  void SettingsFor(const QString& database, const QStringList& more = {}) {
    // Keys and values alternate in one flat list; `more` must keep to that pattern, as in
    // {"Options/SkipFirstLine", "0"}.
    WriteSettings(QStringList{"Database/Path", database, "Database/User", "SYSDBA",
                              "Profile/FileName", WritePeopleProfile(files_->path())} +
                  more);
  }

  // A new database made read-only by gfix; empty when gfix failed.
  QString ReadOnlyDatabase() {
    // The path is quoted for the shell and gfix's output is thrown away; its exit code alone
    // decides. Callers must check for the empty result, or they would test a path that is no
    // database.
    const QString db = NewAppDatabase();
    const std::string command =
        "gfix -user SYSDBA -password x -mode read_only '" + db.toStdString() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0 ? db : QString();
  }

  // The controls that a run locks, captions included. Idle() and OnlyCancelUsable() share the
  // list, so a control added here is checked both at rest and during a run. butCheck, butUndo and
  // the counters are not in it, and neither function says anything about them.
  static QList<QWidget*> InputControls(TForm1& f) {
    return {f.Label1,        f.Label2,         f.Label3,          f.Label6,
            f.edDatabase,    f.edUserName,     f.edPassword,      f.edProfile,
            f.butSelProfile, f.butEditProfile, f.cbSkipFirstLine, f.butRun};
  }
  // True when every listed control is enabled and Cancel is not. A window left half locked after a
  // run fails this.
  static bool Idle(TForm1& f) {
    for (QWidget* w : InputControls(f))
      if (!w->isEnabled()) return false;
    return !f.butCancel->isEnabled();
  }
  // Not the negation of Idle(): with some controls enabled and others not, both are false.
  static bool OnlyCancelUsable(TForm1& f) {
    for (QWidget* w : InputControls(f))
      if (w->isEnabled()) return false;
    return f.butCancel->isEnabled();
  }

 private slots:
  // The terminated flag belongs to the whole application and a closed window sets it, so without
  // the reset one test would end the next one's run. The password key is not removed here; a test
  // that damages or deletes it deals with that itself.
  void init() {
    ResetTerminated();
    messages_.clear();
    errors_.clear();
    dialogs_.clear();
    answer_ = QMessageBox::Ok;
    onDialog_ = nullptr;
    files_ = std::make_unique<QTemporaryDir>();
    QFile::remove(SettingsLocation());
    // Set before any window exists, so errors told while a window starts are caught too.
    SetErrorDisplay([this](const QString& text) { errors_ << text; });
  }

  void cleanup() {
    // The window goes first, so anything it reports on its way out still lands in errors_. After
    // that the display, which holds a pointer to this object, is taken away.
    form_.reset();
    SetErrorDisplay(nullptr);
  }

  void firstStart() {
    QVERIFY(!QFile::exists(SettingsLocation()));
    TForm1& f = Show();
    QVERIFY(Idle(f));
    QCOMPARE(f.focusWidget(), f.butRun);
    // Before a run the counters are blank, not "0"; a run that handles no line leaves them so.
    QCOMPARE(f.lblRecords->text(), QString());
    QCOMPARE(f.lblError->text(), QString());
    QCOMPARE(f.edDatabase->text(), QString("localhost:/var/lib/firebird/3.0/data/vl.ib"));
    QCOMPARE(f.edUserName->text(), QString("APPL"));
    QCOMPARE(f.edPassword->text(), QString(EXPECTED_DEFAULT_PASSWORD));
    QVERIFY(f.cbSkipFirstLine->isChecked());
    QCOMPARE(f.edProfile->text(), QString());
    QCOMPARE(f.ProfileFileName, QString());
    QVERIFY(f.Profile.IsEmpty());
    QVERIFY(!f.Running());
    // The settings key now exists, still empty.
    QVERIFY(QFile::exists(SettingsLocation()));
    QCOMPARE(QFile::permissions(SettingsLocation()) & 0077, QFile::Permissions());
    QVERIFY(messages_.isEmpty());
    QVERIFY(errors_.isEmpty());
    QVERIFY(!Terminated());
  }

  void windowItself() {
    TForm1& f = Show();
    QCOMPARE(f.windowTitle(), kTitle);
    QCOMPARE(QGuiApplication::applicationDisplayName(), kTitle);
    // The design's 394 pixels and the profile editor's button beside "...", and the strip's
    // 80 below the design's 226.
    QCOMPARE(f.size(), QSize(424, 306));
    // Minimum and maximum equal the size, so the window cannot be resized and the positions listed
    // in controls_data() hold.
    QCOMPARE(f.minimumSize(), QSize(424, 306));
    QCOMPARE(f.maximumSize(), QSize(424, 306));
    QVERIFY(!f.windowIcon().isNull());
    QCOMPARE(f.font().pointSize(), 8);
    QCOMPARE(f.edPassword->echoMode(), QLineEdit::Password);
    // Asked of the field's own style, since the masking character comes from the style and not
    // from the line edit.
    QCOMPARE(f.edPassword->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr,
                                              f.edPassword),
             int('*'));
  }

  // The row's name is the object name of the control and is used to find it. The text is what the
  // control shows at the first start.
  void controls_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("geometry");
    QTest::newRow("Label6") << "Профиль:" << QRect(16, 20, 49, 13);
    QTest::newRow("edProfile") << "" << QRect(136, 16, 209, 21);
    QTest::newRow("butSelProfile") << "..." << QRect(352, 14, 25, 25);
    QTest::newRow("butEditProfile") << "✎" << QRect(382, 14, 25, 25);
    QTest::newRow("Label1") << "База данных:" << QRect(16, 52, 68, 13);
    QTest::newRow("edDatabase") << "" << QRect(136, 48, 209, 21);
    QTest::newRow("Label2") << "Имя пользователя:" << QRect(16, 84, 99, 13);
    QTest::newRow("edUserName") << "" << QRect(136, 80, 121, 21);
    QTest::newRow("Label3") << "Пароль:" << QRect(16, 116, 41, 13);
    QTest::newRow("edPassword") << "" << QRect(136, 112, 121, 21);
    QTest::newRow("cbSkipFirstLine") << "Пропустить первую строку" << QRect(136, 144, 209, 17);
    QTest::newRow("Label4") << "Записей:" << QRect(8, 176, 46, 13);
    QTest::newRow("lblRecords") << "" << QRect(64, 176, 50, 13);
    QTest::newRow("Label5") << "Ошибок:" << QRect(8, 200, 43, 13);
    QTest::newRow("lblError") << "" << QRect(64, 200, 32, 13);
    QTest::newRow("butRun") << "Выполнить" << QRect(208, 184, 81, 25);
    QTest::newRow("butCancel") << "Отмена" << QRect(296, 184, 81, 25);
  }
  void controls() {
    QFETCH(QString, text);
    QFETCH(QRect, geometry);
    TForm1& f = Show();
    // For the row "butRun" this finds the button through its object name, so a renamed or unnamed
    // control fails at the null check below.
    const QString name = QString::fromLatin1(QTest::currentDataTag());
    auto* w = f.findChild<QWidget*>(name);
    QVERIFY(w != nullptr);
    QCOMPARE(w->isVisible(), true);
    QString shown;
    if (auto* l = qobject_cast<QLabel*>(w)) {
      shown = l->text();
      // A caption label sizes itself to its text, never below its design width.
      QCOMPARE(w->pos(), geometry.topLeft());
      QCOMPARE(w->height(), geometry.height());
      // Label6, for example, must sit at 16, 20 with a height of 13, but may be wider than 49,
      // because the font decides how much room the text takes.
      QVERIFY(w->width() >= geometry.width());
      // The two counters have fixed sizes. The test is case-sensitive, so "lblRecords" matches and
      // a caption such as "Label4" does not.
      if (name.startsWith("lbl")) QCOMPARE(w->geometry(), geometry);
    } else {
      if (auto* b = qobject_cast<QAbstractButton*>(w)) shown = b->text();
      // The other edits hold values from the default settings, so their text is not read: `shown`
      // stays empty and matches the empty text in their rows.
      if (qobject_cast<QLineEdit*>(w) != nullptr && name == "edProfile")
        shown = qobject_cast<QLineEdit*>(w)->text();
      QCOMPARE(w->geometry(), geometry);
    }
    QCOMPARE(shown, text);
  }

  void tabOrder() {
    TForm1& f = Show();
    QStringList order;
    QWidget* w = f.butRun;
    // The focus chain is a ring, so the walk ends when it is back at butRun. It also passes
    // through widgets that Tab does not stop at, such as labels; the focus policy filters those
    // out, and the window check drops widgets of other windows.
    do {
      if (w->window() == &f && (w->focusPolicy() & Qt::TabFocus)) order << w->objectName();
      w = w->nextInFocusChain();
    } while (w != f.butRun);
    // The design's order, then the strip's buttons.
    QCOMPARE(order, QStringList({"butRun", "edDatabase", "edUserName", "edPassword", "butCancel",
                                 "cbSkipFirstLine", "edProfile", "butSelProfile", "butEditProfile",
                                 "butCheck", "butUndo"}));
  }

  void dialogs() {
    TForm1& f = Show();
    QCOMPARE(f.OpenDialog1->nameFilters(),
             QStringList({"Текстовые файлы (*.txt)", "Текст с разделителями (*.csv)",
                          "Электронные таблицы (*.xlsx *.ods)"}));
    QCOMPARE(f.OpenDialog1->selectedNameFilter(), QString("Текстовые файлы (*.txt)"));
    QCOMPARE(f.OpenDialog1->defaultSuffix(), QString("txt"));
    // AnyFile lets the user give the name of a file that does not exist; the run then reports it,
    // as fileThatCannotBeOpened() checks. The profile dialog below insists on an existing file.
    QCOMPARE(f.OpenDialog1->fileMode(), QFileDialog::AnyFile);
    QCOMPARE(f.OpenDialog1->acceptMode(), QFileDialog::AcceptOpen);
    QCOMPARE(f.OpenDialog2->nameFilters(), QStringList({"Профили (*.profile)"}));
    QCOMPARE(f.OpenDialog2->defaultSuffix(), QString("profile"));
    QCOMPARE(f.OpenDialog2->fileMode(), QFileDialog::ExistingFile);
    QCOMPARE(f.OpenDialog2->acceptMode(), QFileDialog::AcceptOpen);
  }

  void settingsRoundTripThroughClose() {
    const QString profile = WritePeopleProfile(files_->path(), "люди.profile");
    {
      // The block limits `f` to the first window, which the second Show() further down destroys.
      TForm1& f = Show();
      f.edDatabase->setText("server:/data/база.fdb");
      f.edUserName->setText("Оператор");
      f.edPassword->setText("пароль-77");
      f.cbSkipFirstLine->setChecked(false);
      onDialog_ = [&](QFileDialog&) { return std::optional<QString>(profile); };
      QTest::mouseClick(f.butSelProfile, Qt::LeftButton);
      // The field displays the chosen profile; ProfileFileName holds the path. Text typed here
      // must reach neither the settings nor the next window.
      f.edProfile->setText("typed text is never read");
      QVERIFY(f.close());
      QVERIFY(!f.isVisible());
      QVERIFY(Terminated());
    }
    QCOMPARE(StoredSetting("Database/Path"), QString("server:/data/база.fdb"));
    QCOMPARE(StoredSetting("Database/User"), QString("Оператор"));
    QCOMPARE(StoredSetting("Profile/FileName"), profile);
    QCOMPARE(StoredSetting("Options/SkipFirstLine"), QString("0"));
    // Checks the form of the stored value; the search through the file's bytes below also catches
    // the password under any other key.
    QVERIFY(IsProtectedPassword(StoredSetting("Database/Password")));
    QFile file(SettingsLocation());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QVERIFY(!bytes.contains(QString("пароль-77").toUtf8()));
    QVERIFY(!bytes.contains("typed text"));

    // Closing set the application-wide flag; clearing it makes the second window a fresh start of
    // the program.
    ResetTerminated();
    TForm1& g = Show();
    QCOMPARE(g.edDatabase->text(), QString("server:/data/база.fdb"));
    QCOMPARE(g.edUserName->text(), QString("Оператор"));
    QCOMPARE(g.edPassword->text(), QString("пароль-77"));
    QVERIFY(!g.cbSkipFirstLine->isChecked());
    // The full path is restored here, while the field shows the file name alone.
    QCOMPARE(g.ProfileFileName, profile);
    QCOMPARE(g.edProfile->text(), QString("люди.profile"));
    QVERIFY(!g.Profile.IsEmpty());
  }

  // The password passes from the clear text in the settings to the field, and from there into the
  // protected form when the window closes.
  void plainPasswordIsAcceptedAndSavedProtected() {
    WriteSettings({"Database/Password", "plain-pw"});
    TForm1& f = Show();
    QCOMPARE(f.edPassword->text(), QString("plain-pw"));
    QVERIFY(f.close());
    const QString stored = StoredSetting("Database/Password");
    QVERIFY(IsProtectedPassword(stored));
    QVERIFY(!stored.contains("plain-pw"));
    QString plain;
    QVERIFY(UnprotectPassword(stored, &plain).ok());
    QCOMPARE(plain, QString("plain-pw"));
  }

  // A saved password whose key is gone gives way to the default; the window says why, once.
  void aSavedPasswordThatDoesNotOpenIsToldAbout() {
    QString stored;
    // Protecting also makes the key file, which is why it can be removed two lines below. What is
    // left is a well-formed stored password that nothing can open.
    QVERIFY(ProtectPassword("lost-pw", &stored).ok());
    WriteSettings({"Database/Password", stored});
    QVERIFY(QFile::remove(PasswordKeyLocation()));
    TForm1& f = Show();
    QCOMPARE(f.edPassword->text(), QString(EXPECTED_DEFAULT_PASSWORD));
    // Exactly one error, in the user's language in the box, with the technical text kept to the
    // details.
    QCOMPARE(errors_.size(), 1);
    QVERIFY2(errors_.front().contains("пароль"), qPrintable(errors_.front()));
    QVERIFY2(ShownErrorDetails().contains("password"), qPrintable(ShownErrorDetails()));
  }

  // Settings that cannot be saved are told in Russian as the window closes, the reason under
  // the details.
  void settingsThatCannotBeSavedAreToldInRussian() {
    // The window starts before the key is damaged, so its loading has nothing to complain about
    // and the single error below comes from saving.
    TForm1& f = Show();
    // The next window makes a key of its own, whatever this test found.
    const auto keyGone = qScopeGuard([] { QFile::remove(PasswordKeyLocation()); });
    QFile key(PasswordKeyLocation());
    QVERIFY(key.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(key.write("short") == 5);
    key.close();
    f.edPassword->setText("never-in-clear");
    // The window closes even though the save fails; the error is told but does not hold the user
    // back.
    QVERIFY(f.close());
    QCOMPARE(errors_.size(), 1);
    QVERIFY2(errors_.front().startsWith("Настройки окна не удалось сохранить"),
             qPrintable(errors_.front()));
    QVERIFY(!ShownErrorDetails().isEmpty());
  }

  // The same rule as in the settings themselves, seen at the check box: nothing but 0 unticks it.
  void skipFirstLine_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("ticked");
    QTest::newRow("0") << "0" << false;
    QTest::newRow("1") << "1" << true;
    QTest::newRow("not a number") << "yes" << true;
    QTest::newRow("number 12") << "12" << true;
  }
  void skipFirstLine() {
    QFETCH(QString, stored);
    QFETCH(bool, ticked);
    WriteSettings({"Options/SkipFirstLine", stored});
    QCOMPARE(Show().cbSkipFirstLine->isChecked(), ticked);
  }

  void runWithoutProfile() {
    // The database is missing too. Had the program tried to connect first, the connection message
    // would have come up, so the single message below proves that the profile is checked earlier.
    WriteSettings({"Database/Path", File("nowhere/none.fdb")});
    TForm1& f = Show();
    QTest::mouseClick(f.butRun, Qt::LeftButton);
    QCOMPARE(messages_.size(), 1);
    QCOMPARE(messages_[0].text, QString("Не настроен профиль конвертора данных!"));
    QCOMPARE(messages_[0].icon, QMessageBox::Critical);
    QCOMPARE(messages_[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // Nothing connected: no connection message, no dialog.
    QVERIFY(dialogs_.isEmpty());
    QVERIFY(!f.Job.Connected());
    QVERIFY(errors_.isEmpty());
    QVERIFY(Idle(f));
  }

  void failedConnection() {
    SettingsFor(File("nowhere/none.fdb"));
    TForm1& f = Show();
    // The profile must be usable, or Run would stop at the check before the connection.
    QVERIFY(!f.Profile.IsEmpty());
    QTest::mouseClick(f.butRun, Qt::LeftButton);
    QCOMPARE(messages_.size(), 1);
    QCOMPARE(messages_[0].text, QString("Не могу подключиться к базе данных!"));
    QCOMPARE(messages_[0].icon, QMessageBox::Critical);
    // Why, in the user's words, under the text; the error's own text only under the details.
    QCOMPARE(messages_[0].informative,
             QString("База данных не найдена: проверьте путь к файлу базы."));
    QVERIFY2(f.MessageDetails.contains("none.fdb"), qPrintable(f.MessageDetails));
    // The connection comes before the file dialog, so a failure spares the user from choosing a
    // file in vain.
    QVERIFY(dialogs_.isEmpty());
    QVERIFY(!f.Job.Connected());
    QVERIFY(errors_.isEmpty());
    QVERIFY(Idle(f));
  }

  // A read-only database connects, and is told at once in the connect box, with the reason
  // under its text: no file is asked for and no line fails.
  void readOnlyDatabaseIsToldAtTheConnect() {
    const QString db = ReadOnlyDatabase();
    QVERIFY(!db.isEmpty());
    SettingsFor(db);
    TForm1& f = Show();
    QTest::mouseClick(f.butRun, Qt::LeftButton);
    QCOMPARE(messages_.size(), 1);
    QCOMPARE(messages_[0].text, QString("Не могу подключиться к базе данных!"));
    QCOMPARE(messages_[0].icon, QMessageBox::Critical);
    QCOMPARE(messages_[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // The connection itself would succeed, so the reason shown must be the read-only mode and not
    // a missing database.
    QVERIFY2(messages_[0].informative.contains("read-only"), qPrintable(messages_[0].informative));
    QVERIFY(dialogs_.isEmpty());
    QVERIFY(!f.Job.Connected());
    QVERIFY(errors_.isEmpty());
    QCOMPARE(f.lblError->text(), QString());
    QVERIFY(Idle(f));
  }

  void dialogCancelledOpensAndClosesTheConnectionOnly() {
    const QString db = NewAppDatabase();
    SettingsFor(db);
    TForm1& f = Show();
    bool connectedDuringDialog = false;
    // Looks at the connection from inside the dialog, the one moment when it is open in this test,
    // and then answers as Cancel.
    onDialog_ = [&](QFileDialog&) {
      connectedDuringDialog = f.Job.Connected();
      return std::optional<QString>();
    };
    QTest::mouseClick(f.butRun, Qt::LeftButton);
    QCOMPARE(dialogs_, QStringList({"OpenDialog1"}));
    QVERIFY(connectedDuringDialog);
    QVERIFY(!f.Job.Connected());
    QVERIFY(messages_.isEmpty());
    QVERIFY(errors_.isEmpty());
    QCOMPARE(f.lblRecords->text(), QString());
    QVERIFY(Idle(f));
    // Still 100; the tests that get past the dialog find 255. The adjustment must therefore wait
    // until a file has been chosen.
    QCOMPARE(PassportCommentLength(db), 100);  // the schema was not adjusted
    QCOMPARE(CountUsers(db), 0);
  }

  // Lines read and lines rejected are told apart: with the header read as a line, five people give
  // six records, one of them an error. When no line is handled, both counters stay blank.
  void runImportsTheFile_data() {
    QTest::addColumn<int>("people");
    QTest::addColumn<bool>("header");
    QTest::addColumn<bool>("skip");
    QTest::addColumn<QString>("records");
    QTest::addColumn<QString>("errors");
    QTest::newRow("header skipped") << 5 << true << true << "5"
                                    << "0";
    QTest::newRow("header read as a line") << 5 << true << false << "6"
                                           << "1";
    QTest::newRow("only the header") << 0 << true << true << ""
                                     << "";
    QTest::newRow("empty file") << 0 << false << true << ""
                                << "";
  }
  void runImportsTheFile() {
    QFETCH(int, people);
    QFETCH(bool, header);
    QFETCH(bool, skip);
    QFETCH(QString, records);
    QFETCH(QString, errors);
    const QString db = NewAppDatabase();
    SettingsFor(db, {"Options/SkipFirstLine", skip ? "1" : "0"});
    const QString text = WritePeopleFile(File("люди.txt"), people, header);
    TForm1& f = Show();
    onDialog_ = [&](QFileDialog&) { return std::optional<QString>(text); };
    QTest::mouseClick(f.butRun, Qt::LeftButton);
    QVERIFY2(errors_.isEmpty(), qPrintable(errors_.join("; ")));
    QVERIFY(messages_.isEmpty());
    QCOMPARE(f.lblRecords->text(), records);
    QCOMPARE(f.lblError->text(), errors);
    QVERIFY(!f.Running());
    QVERIFY(Idle(f));
    QVERIFY(!f.Job.Connected());
    // Holds for the header row as well: six lines read, one rejected, five people stored.
    QCOMPARE(CountUsers(db), people);
    // True even for the empty file, because the schema is adjusted before the lines are read.
    QCOMPARE(PassportCommentLength(db), 255);
    // Needs a file of at least three people; the rows with people have five.
    if (people > 0) QCOMPARE(LastNameOf(db, 3), QString("Фамилия3"));
  }

  void cancelStopsBetweenTwoLines() {
    const QString db = NewAppDatabase();
    SettingsFor(db);
    const QString text = WritePeopleFile(File("people.txt"), 6);
    TForm1& f = Show();
    onDialog_ = [&](QFileDialog&) { return std::optional<QString>(text); };
    // BetweenLines is called once for each line told, which the comparison with the record count
    // below relies on.
    int calls = 0;
    bool onlyCancel = true, clicked = false;
    f.BetweenLines = [&] {
      ++calls;
      // Once Cancel has been clicked the run may already count as stopped while the remaining
      // lines of the call are told, so Running() is demanded only before the click.
      onlyCancel = onlyCancel && OnlyCancelUsable(f) && (f.Running() || clicked);
      // The user clicks Cancel while the second line is being handled.
      if (f.lblRecords->text() == "2") {
        // Queued, so that the click arrives through the event loop as a user's would, and not from
        // within the hook.
        QMetaObject::invokeMethod(f.butCancel, "click", Qt::QueuedConnection);
        clicked = true;
      }
    };
    QTest::mouseClick(f.butRun, Qt::LeftButton);
    QVERIFY(onlyCancel);
    // Lines go to the server many to a call, each committed on its own: the lines of the call
    // in flight are already stored, are told, and count as the current line; no line after
    // them is started.
    const int records = f.lblRecords->text().toInt();
    QVERIFY(records >= 2);
    QVERIFY(records < 6);
    QCOMPARE(calls, records);
    QCOMPARE(f.lblError->text(), QString("0"));
    QVERIFY(!f.Running());
    QVERIFY(Idle(f));
    QVERIFY(!f.Job.Connected());
    // What the window tells and what the database holds must agree, so the user knows which lines
    // are in.
    QCOMPARE(CountUsers(db), records);
  }

  void closeDuringRunAnsweredNo() {
    const QString db = NewAppDatabase();
    SettingsFor(db);
    const QString text = WritePeopleFile(File("people.txt"), 6);
    TForm1& f = Show();
    onDialog_ = [&](QFileDialog&) { return std::optional<QString>(text); };
    // With No, the queued close must be refused and the run must go on from where it was.
    answer_ = QMessageBox::No;
    f.BetweenLines = [&] {
      if (f.lblRecords->text() == "2") QMetaObject::invokeMethod(&f, "close", Qt::QueuedConnection);
    };
    QTest::mouseClick(f.butRun, Qt::LeftButton);
    // The counter shows "2" for a single call of the hook, so the close is asked for once and the
    // question appears once.
    QCOMPARE(messages_.size(), 1);
    QCOMPARE(messages_[0].text, QString("Выполняется импорт данных. Прервать?"));
    QCOMPARE(messages_[0].icon, QMessageBox::Question);
    QCOMPARE(messages_[0].buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(messages_[0].defaultButton, QMessageBox::Yes);
    QVERIFY(f.isVisible());
    QVERIFY(!Terminated());
    // All six lines, so the question in the middle lost none of them.
    QCOMPARE(f.lblRecords->text(), QString("6"));
    QCOMPARE(CountUsers(db), 6);
    QVERIFY(Idle(f));
    // SettingsFor() stores no password, so an empty value shows that the refused close did not
    // save.
    QCOMPARE(StoredSetting("Database/Password"), QString());  // nothing saved
  }

  void closeDuringRunAnsweredYes() {
    const QString db = NewAppDatabase();
    SettingsFor(db);
    const QString text = WritePeopleFile(File("people.txt"), 6);
    TForm1& f = Show();
    onDialog_ = [&](QFileDialog&) { return std::optional<QString>(text); };
    answer_ = QMessageBox::Yes;
    f.BetweenLines = [&] {
      if (f.lblRecords->text() == "2") QMetaObject::invokeMethod(&f, "close", Qt::QueuedConnection);
    };
    QTest::mouseClick(f.butRun, Qt::LeftButton);
    QCOMPARE(messages_.size(), 1);
    // One answer is enough: the run ends and the window closes without a second request from the
    // user.
    QVERIFY(!f.isVisible());
    QVERIFY(Terminated());
    // The lines of the call in flight, already stored, count as the current line.
    const int records = f.lblRecords->text().toInt();
    QVERIFY(records >= 2);
    QVERIFY(records < 6);
    QVERIFY(!f.Running());
    QVERIFY(!f.Job.Connected());
    // Stopping by closing keeps the same agreement as Cancel: each line told is stored, and none
    // is stored untold.
    QCOMPARE(CountUsers(db), records);
    QVERIFY(IsProtectedPassword(StoredSetting("Database/Password")));  // saved on close
  }

  void closeWhenIdleAsksNothing() {
    TForm1& f = Show();
    // With no run in progress the close goes through at once; the question belongs to a running
    // import.
    QVERIFY(f.close());
    QVERIFY(messages_.isEmpty());
    QVERIFY(Terminated());
  }

  void terminateRequestEndsTheRun() {
    const QString db = NewAppDatabase();
    SettingsFor(db);
    const QString text = WritePeopleFile(File("people.txt"), 6);
    TForm1& f = Show();
    onDialog_ = [&](QFileDialog&) { return std::optional<QString>(text); };
    f.BetweenLines = [&] {
      // Called directly and not through the event loop, and without any question: the run has to
      // notice the flag by itself.
      if (f.lblRecords->text() == "2") Terminate();
    };
    QTest::mouseClick(f.butRun, Qt::LeftButton);
    // Asked while the second line was told: the lines of its call (already stored) are told,
    // then the run stops before the next call.
    const int records = f.lblRecords->text().toInt();
    QVERIFY(records >= 2);
    QVERIFY(records < 6);
    QCOMPARE(CountUsers(db), records);
    // The controls are released even though the program is ending, as after any other end of a
    // run.
    QVERIFY(Idle(f));
    QVERIFY(!f.Job.Connected());
  }

  void fileThatCannotBeOpened() {
    const QString db = NewAppDatabase();
    SettingsFor(db);
    TForm1& f = Show();
    onDialog_ = [&](QFileDialog&) { return std::optional<QString>(File("missing.txt")); };
    QTest::mouseClick(f.butRun, Qt::LeftButton);
    // A file failure goes to the error display and not to the form's message box, so messages_
    // stays empty.
    QCOMPARE(errors_.size(), 1);
    QVERIFY2(errors_[0].contains("missing.txt"), qPrintable(errors_[0]));
    QVERIFY(messages_.isEmpty());
    QVERIFY(!f.Running());
    QVERIFY(Idle(f));
    // The connection stays open until the next connect or the end of the program.
    QVERIFY(f.Job.Connected());
    f.Job.Disconnect();
    // The schema is adjusted before the file is opened, so a missing file still leaves 255 here,
    // unlike a cancelled dialog, which leaves 100.
    QCOMPARE(PassportCommentLength(db), 255);
  }

  // A file no line of which could be read right is shown as one that cannot be opened.
  void fileThatIsNoTextOfLinesIsShownAsOneThatCannotBeOpened() {
    const QString db = NewAppDatabase();
    SettingsFor(db);
    TForm1& f = Show();
    const struct {
      // The UTF-16LE case gives its length of 12, two bytes of mark and ten of text, because a
      // plain literal would end at the first zero byte. Its literal is split after \xFE since the
      // following 1 would be read as one more hex digit.
      QByteArray bytes;
      QString says;
    } cases[] = {
        {QByteArray("1;A B C;D\r2;E F G;H\r"), "разделены одним символом CR"},
        {QByteArray("\xFF\xFE"
                    "1\0;\0A\0\r\0\n\0",
                    12),
         "UTF-16LE"},
    };
    for (const auto& c : cases) {
      // Both cases run in one test function, so init() does not empty the list between them.
      errors_.clear();
      const QString path = WriteBytes(File("refused.txt"), c.bytes);
      onDialog_ = [&](QFileDialog&) { return std::optional<QString>(path); };
      QTest::mouseClick(f.butRun, Qt::LeftButton);
      QCOMPARE(errors_.size(), 1);
      QVERIFY2(errors_[0].contains(c.says), qPrintable(errors_[0]));
      QVERIFY(messages_.isEmpty());
      QVERIFY(Idle(f));
      // As for a file that cannot be opened, the connection stays open until the next connect.
      QVERIFY(f.Job.Connected());
      // The second round has to start without a connection, or its check would pass on what the
      // first one left open.
      f.Job.Disconnect();
      QCOMPARE(CountUsers(db), 0);
    }
  }

  // Why a file was not read, or not to its end, told in Russian by its cause: nothing of the
  // reader's English reaches the box, not even under its details.
  void fileFailuresAreToldInRussianByTheirCause_data() {
    // A name with a slash is the full path of a fixture and is used as it stands; any other is
    // placed in the test's own folder.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");  // written to `name`; empty: a fixture or none
    QTest::addColumn<QString>("told");      // %1: the file's path
    QTest::newRow("missing") << "missing.txt" << QByteArray()
                             << "Не удалось открыть файл «%1»: такого файла нет.";
    QTest::newRow("a folder") << "folder" << QByteArray()
                              << "Не удалось открыть файл «%1»: это папка, а не файл.";
    QTest::newRow("CR-only line ends")
        << "cr.txt" << QByteArray("1;A B C;D\r2;E F G;H\r")
        << "Файл «%1» не прочитан: строки в нём разделены одним символом CR, без перевода "
           "строки. Сохраните его с концами строк CR LF.";
    QTest::newRow("UTF-32BE") << "wide.txt"
                              << QByteArray(
                                     "\0\0\xFE\xFF\0\0\0"
                                     "1",
                                     8)
                              << "Файл «%1» не прочитан: он в кодировке UTF-32BE (начинается с "
                                 "её метки порядка байтов). Сохраните его в Windows-1251 или "
                                 "UTF-8.";
    // One byte is all that is written from here; the test itself stretches this file to its full
    // size.
    QTest::newRow("no line end in 64 MiB")
        << "endless.txt" << QByteArray(1, 'x')
        << "Файл «%1» не похож на текст: в нём 64 МиБ без конца строки. Импорт прерван.";
    const QString sheets = LOMAXIT_SHEET_FIXTURES;
    const QString kZipTold =
        "Файл «%1» — ZIP-архив, который не читается как книга Excel (.xlsx) или OpenDocument "
        "(.ods): он повреждён или это другой архив.";
    QTest::newRow(".xls") << sheets + "/old.xls" << QByteArray()
                          << "Файл «%1» — книга Excel 97–2003 (.xls) или книга с паролем: такие "
                             "не читаются. Сохраните её как .xlsx без пароля или как текст с "
                             "разделителями.";
    QTest::newRow("zip") << sheets + "/plain.zip" << QByteArray() << kZipTold;
    // Cut short: its names cannot be read, so it is no workbook any more.
    QTest::newRow("truncated workbook") << sheets + "/truncated.xlsx" << QByteArray() << kZipTold;
    QTest::newRow("damaged workbook")
        << sheets + "/damaged-sheet.xlsx" << QByteArray()
        << "Книгу «%1» не удалось прочитать: файл повреждён или в нём нет листа с данными.";
    QTest::newRow("workbook damaged midway")
        << sheets + "/broken-xml.xlsx" << QByteArray()
        << "Книгу «%1» не удалось дочитать: файл повреждён. Импорт прерван.";
  }
  void fileFailuresAreToldInRussianByTheirCause() {
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, told);
    const QString db = NewAppDatabase();
    SettingsFor(db);
    QString path = name.contains('/') ? name : File(name);
    if (name == "endless.txt") {
      // 65 MiB without a line end, as a file with a hole: written in no time.
      QFile f(WriteBytes(path, bytes));
      // 65 << 20 is 68,157,440 bytes, one MiB beyond the 64 MiB named in the message, so the limit
      // is surely passed.
      QVERIFY(f.resize(65 << 20));
    } else if (name == "folder") {
      QVERIFY(QDir().mkpath(path));
    } else if (!bytes.isEmpty()) {
      WriteBytes(path, bytes);
    }
    TForm1& f = Show();
    onDialog_ = [&](QFileDialog&) { return std::optional<QString>(path); };
    QTest::mouseClick(f.butRun, Qt::LeftButton);
    // Compares the whole list, so the text must match to the letter, with the path put in for %1,
    // and no second error may follow.
    QCOMPARE(errors_, QStringList({told.arg(path)}));
    QCOMPARE(ShownErrorDetails(), QString());
    QVERIFY(messages_.isEmpty());
    QVERIFY(Idle(f));
    // Some of these failures leave the connection open, as fileThatCannotBeOpened() shows, so it
    // is closed here before the next row.
    f.Job.Disconnect();
  }

  // A read-only database: the connect box's reason in Russian, the server's words under it.
  void readOnlyDatabaseIsToldInRussian() {
    const QString db = ReadOnlyDatabase();
    QVERIFY(!db.isEmpty());
    SettingsFor(db);
    TForm1& f = Show();
    QTest::mouseClick(f.butRun, Qt::LeftButton);
    QCOMPARE(messages_.size(), 1);
    QCOMPARE(messages_[0].informative,
             QString("База данных открыта только для чтения (read-only): записать в неё нельзя."));
    // The database's path appears in the server's words, which marks them as the real error text
    // and not a general phrase.
    QVERIFY2(f.MessageDetails.contains(db), qPrintable(f.MessageDetails));
  }

  // The check and the undo are there from the first start, before any run: shown, usable,
  // in the tab order after the design's controls; the design's controls stay where they were.
  void checkAndUndoAreThereBeforeTheFirstRun() {
    const QString db = NewAppDatabase();
    SettingsFor(db);
    // No run yet in this window's settings: an empty result line.
    QVERIFY(SaveLastRun(QString()).ok());
    TForm1& f = Show();
    QCOMPARE(f.lblResult->text(), QString());
    QVERIFY(!f.butDetails->isVisible());
    QVERIFY(!f.pbProgress->isVisible());
    for (QPushButton* b : {f.butCheck, f.butUndo}) {
      QVERIFY2(b->isVisible(), qPrintable(b->objectName()));
      QVERIFY(b->isEnabled());
      QVERIFY(b->focusPolicy() & Qt::TabFocus);
      // The buttons must lie wholly within the fixed window, which the user could not enlarge to
      // reach them.
      QVERIFY(f.rect().contains(b->geometry()));
    }
    QCOMPARE(f.butRun->geometry(), QRect(208, 184, 81, 25));
    QCOMPARE(f.focusWidget(), f.butRun);

    QTest::mouseClick(f.butUndo, Qt::LeftButton);
    // The click returns while the dialog is still open, so the test can look at it and close it
    // itself.
    QVERIFY(f.UndoDialog != nullptr && f.UndoDialog->isVisible());
    f.UndoDialog->close();

    const QString text = WritePeopleFile(File("people.txt"), 2);
    onDialog_ = [&](QFileDialog&) { return std::optional<QString>(text); };
    QTest::mouseClick(f.butCheck, Qt::LeftButton);
    QVERIFY2(errors_.isEmpty(), qPrintable(errors_.join("; ")));
    QVERIFY(f.CheckDialog != nullptr && f.CheckDialog->isVisible());
    // The file has a header and two people; the header is skipped by default, which leaves two
    // rows.
    QCOMPARE(f.gridCheck->rowCount(), 2);
    // The check goes through the lines and the database but must store nobody.
    QCOMPARE(CountUsers(db), 0);
  }

  // The window has no encoding to choose: a UTF-8 file is read as UTF-8.
  void utf8FileIsReadAsUtf8() {
    const QString db = NewAppDatabase();
    SettingsFor(db);
    // Written as UTF-8 bytes without a byte order mark, so the encoding has to be recognised from
    // the text.
    const QString path = WriteBytes(
        File("utf8.txt"), QString("Номер;ФИО;Отдел\r\n1;Ёлкин Пётр Ильич;Отдел\r\n").toUtf8());
    TForm1& f = Show();
    onDialog_ = [&](QFileDialog&) { return std::optional<QString>(path); };
    QTest::mouseClick(f.butRun, Qt::LeftButton);
    QVERIFY2(errors_.isEmpty(), qPrintable(errors_.join("; ")));
    QCOMPARE(LastNameOf(db, 1), QString("Ёлкин"));
  }

  void lostConnectionEndsTheRunAndIsShownOnce() {
    const QString db = NewAppDatabase();
    SettingsFor(db);
    const QString text = WritePeopleFile(File("people.txt"), 6);
    TForm1& f = Show();
    onDialog_ = [&](QFileDialog&) { return std::optional<QString>(text); };
    // Set before the click, so that the run connects through it; the job takes over its ownership.
    f.Job.SetBackend(std::make_unique<LosingBackend>(3));
    QTest::mouseClick(f.butRun, Qt::LeftButton);
    // In the user's words; the words of the connection's end only under the details.
    QCOMPARE(errors_, QStringList({"Связь с сервером базы данных потеряна: импорт прерван."}));
    QCOMPARE(ShownErrorDetails(), QString("connection lost"));
    QVERIFY(messages_.isEmpty());
    QVERIFY(!f.Running());
    QVERIFY(Idle(f));
    QVERIFY(!f.Job.Connected());
    // The lost line still counts as read and as an error: of six lines, two are stored, the third
    // fails, and the last three are never started.
    QCOMPARE(f.lblRecords->text(), QString("3"));
    QCOMPARE(f.lblError->text(), QString("1"));
    QCOMPARE(CountUsers(db), 2);
  }

  void profileChosen() {
    const QString profile = WritePeopleProfile(files_->path(), "выбор.profile");
    TForm1& f = Show();
    QString startFolder;
    // The starting folder is read inside the hook, since the dialog has its directory set by the
    // time it is about to be shown.
    onDialog_ = [&](QFileDialog& d) {
      startFolder = d.directory().absolutePath();
      return std::optional<QString>(profile);
    };
    QTest::mouseClick(f.butSelProfile, Qt::LeftButton);
    QCOMPARE(dialogs_, QStringList({"OpenDialog2"}));
    // No profile named yet: the dialog opens in the program's folder.
    QCOMPARE(startFolder, QFileInfo(QCoreApplication::applicationFilePath()).absolutePath());
    QCOMPARE(f.ProfileFileName, profile);
    QCOMPARE(f.edProfile->text(), QString("выбор.profile"));
    QVERIFY(!f.Profile.IsEmpty());
    // Column numbers count from 0, so 1 for the full name means the second field of a line.
    QCOMPARE(f.Profile.Id, 0);
    QCOMPARE(f.Profile.FullName, 1);
    QCOMPARE(f.Profile.Department, 2);

    // The next time it opens in the profile's folder.
    onDialog_ = [&](QFileDialog& d) {
      startFolder = d.directory().absolutePath();
      return std::optional<QString>();
    };
    QTest::mouseClick(f.butSelProfile, Qt::LeftButton);
    QCOMPARE(startFolder, QFileInfo(profile).absolutePath());
    // The second dialog was cancelled, which must leave the earlier choice in place.
    QCOMPARE(f.ProfileFileName, profile);
  }

  void profileDialogCancelled() {
    const QString profile = WritePeopleProfile(files_->path());
    WriteSettings({"Profile/FileName", profile});
    TForm1& f = Show();
    // A copy and not a reference, or the comparison at the end would set the profile against
    // itself.
    const lomaxit::TImportProfile before = f.Profile;
    QVERIFY(!before.IsEmpty());
    QTest::mouseClick(f.butSelProfile, Qt::LeftButton);
    QCOMPARE(dialogs_, QStringList({"OpenDialog2"}));
    QCOMPARE(f.ProfileFileName, profile);
    QCOMPARE(f.edProfile->text(), QString("people.profile"));
    QVERIFY(f.Profile == before);
  }

  void missingProfileLeavesItNotConfigured() {
    WriteSettings({"Profile/FileName", File("gone.profile")});
    TForm1& f = Show();
    // The missing file's name stays in the field, so the user can see which profile is lost, while
    // the empty profile makes Run refuse as in runWithoutProfile().
    QCOMPARE(f.edProfile->text(), QString("gone.profile"));
    QVERIFY(f.Profile.IsEmpty());
  }

  void secondArgumentNamesTheProfile() {
    const QString profile = WritePeopleProfile(files_->path(), "arg.profile");
    WriteSettings({"Profile/FileName", File("saved.profile")});
    // The first argument is the text file and the second the profile. An empty first one starts no
    // import, so the window stays open; the named profile wins over the saved one.
    TForm1& f = Show({QString(), profile});
    QCOMPARE(f.ProfileFileName, profile);
    QCOMPARE(f.edProfile->text(), QString("arg.profile"));
    QVERIFY(!f.Profile.IsEmpty());
    QVERIFY(!Terminated());
  }

  void batchInsideTheWindow() {
    const QString db = NewAppDatabase();
    SettingsFor(db);
    const QString text = WritePeopleFile(File("people.txt"), 4);
    // A text file as the first argument is imported at once, with neither a click nor a dialog,
    // and the program is then asked to end.
    TForm1& f = Show({text});
    QVERIFY(Terminated());
    QVERIFY(messages_.isEmpty());
    QVERIFY(dialogs_.isEmpty());
    QCOMPARE(f.lblRecords->text(), QString("4"));
    QVERIFY(!f.Job.Connected());
    QCOMPARE(CountUsers(db), 4);
    // This run ends without a user closing the window, so the settings stay as they were.
    QCOMPARE(StoredSetting("Database/Password"), QString());  // nothing saved
  }

  void errorEscapingAHandlerIsShownOnce() {
    Failing failing;
    QEvent event(QEvent::User);
    // sendEvent() delivers through the application object, which has to catch the exception and
    // pass its text to the error display; otherwise it would come out here and end the test. The
    // event is not taken over, so it can live on the stack.
    QCoreApplication::sendEvent(&failing, &event);
    QCOMPARE(errors_, QStringList({"Сбой обработчика"}));
  }
};

int main(int argc, char** argv) {
  // Made before the application object, so that whatever the application looks up as it starts
  // already sees the scratch paths, and destroyed after it.
  IsolatedEnvironment env;
  TApplication app(argc, argv);
  WindowTest test;
  test.env_ = &env;
  return QTest::qExec(&test, argc, argv);
}

#include "window_test.moc"
