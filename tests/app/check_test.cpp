// The window's check of a file: the dry run from the window, what each line would do shown in
// a table, and nothing changed in the database.
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <optional>

#include "app/application.h"
#include "app/unit1.h"
#include "job/journal.h"
#include "settings/settings.h"
#include "tests/app/fixtures.h"
#include "tests/app/test_env.h"
#include "tests/support/testdb.h"

using namespace lomaxit::app;
using namespace lomaxit::settings;
using namespace lomaxit::test;

namespace {

int Count(const QString& database, const QString& table, const QString& where = "1 = 1") {
  return QueryInt(database, "SELECT COUNT(*) FROM " + table + " WHERE " + where + ";");
}

// The rows of a table, cell by cell.
QList<QStringList> Cells(const QTableWidget& grid) {
  QList<QStringList> rows;
  for (int r = 0; r < grid.rowCount(); ++r) {
    QStringList row;
    for (int c = 0; c < grid.columnCount(); ++c)
      row << (grid.item(r, c) != nullptr ? grid.item(r, c)->text() : QString("<none>"));
    rows << row;
  }
  return rows;
}

}  // namespace

class CheckWindowTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TForm1> form_;
  std::unique_ptr<QTemporaryDir> files_;
  QStringList errors_;
  QStringList messages_;
  QString chosen_;       // what the open dialog chooses
  QByteArray dataHome_;  // the process's own, put back after each test

  QString File(const QString& name) const { return files_->path() + "/" + name; }
  QString JournalFolder() const { return File("data") + "/lomaxit"; }

  TForm1& Show() {
    form_ = std::make_unique<TForm1>();
    form_->MessageBox = [this](const QString& text, QMessageBox::Icon, QMessageBox::StandardButtons,
                               QMessageBox::StandardButton, const QString&) {
      messages_ << text;
      return QMessageBox::Ok;
    };
    form_->ExecuteDialog = [this](QFileDialog&) -> std::optional<QString> {
      if (chosen_.isEmpty()) return std::nullopt;
      return chosen_;
    };
    form_->show();
    return *form_;
  }

  size_t Runs() const {
    return lomaxit::job::ListRunFiles(QFile::encodeName(JournalFolder()).toStdString()).size();
  }

 private slots:
  void init() {
    ResetTerminated();
    errors_.clear();
    messages_.clear();
    files_ = std::make_unique<QTemporaryDir>();
    dataHome_ = qgetenv("XDG_DATA_HOME");
    QDir().mkpath(File("data"));
    qputenv("XDG_DATA_HOME", QFile::encodeName(File("data")));
    QFile::remove(SettingsLocation());
    SetErrorDisplay([this](const QString& text) { errors_ << text; });
  }

  void cleanup() {
    form_.reset();
    SetErrorDisplay(nullptr);
    qputenv("XDG_DATA_HOME", dataHome_);
  }

  void checkShowsWhatEachLineWouldDoAndChangesNothing() {
    const QString db = NewAppDatabase();
    WriteSettings({"Database/Path", db, "Database/User", "SYSDBA", "Profile/FileName",
                   WritePeopleProfile(files_->path())});
    // An import first: three people in two departments, and the strip with its buttons.
    chosen_ = WritePeopleFile(File("people.txt"), 3);
    TForm1& f = Show();
    QVERIFY(f.butCheck->isVisible());
    QTest::mouseClick(f.butRun, Qt::LeftButton);
    QVERIFY2(errors_.isEmpty(), qPrintable(errors_.join("; ")));
    QCOMPARE(CountUsers(db), 3);
    QCOMPARE(Runs(), size_t{1});
    QVERIFY(f.butCheck->isVisible());
    QVERIFY(f.butCheck->isEnabled());
    QCOMPARE(f.butCheck->text(), QString("Проверить…"));
    QVERIFY(f.butCheck->focusPolicy() & Qt::TabFocus);
    const QString result = f.lblResult->text();

    // Then the check of a file that would leave one as it is, rename one, add one, and has a
    // line that cannot be imported.
    chosen_ = WriteBytes(File("next.txt"), Cp1251("Номер;ФИО;Отдел\r\n"
                                                  "1;Фамилия1 Имя1 Отчество1;Отдел 1\r\n"
                                                  "2;Новая Имя2 Отчество2;Отдел 0\r\n"
                                                  "4;Фамилия4 Имя4 Отчество4;Отдел 0\r\n"
                                                  "x;Некто Без Номера;Отдел 0\r\n"));
    QTest::mouseClick(f.butCheck, Qt::LeftButton);
    QVERIFY2(errors_.isEmpty(), qPrintable(errors_.join("; ")));
    QVERIFY(messages_.isEmpty());
    QVERIFY(f.CheckDialog != nullptr);
    QVERIFY(f.CheckDialog->isVisible());
    const QList<QStringList> expected = {
        {"2", "Фамилия1 Имя1 Отчество1", "без изменений", ""},
        {"3", "Новая Имя2 Отчество2", "обновление (фамилия)", ""},
        {"4", "Фамилия4 Имя4 Отчество4", "добавление", ""},
        {"5", "Некто Без Номера", "отклонена (идентификатор не целое число)", ""},
    };
    QCOMPARE(Cells(*f.gridCheck), expected);
    QVERIFY(f.butRun->isEnabled());
    QVERIFY(!f.Job.Connected());
    // The strip still tells of the import, not of the check.
    QCOMPARE(f.lblResult->text(), result);

    // Nothing changed: the same people, names and departments, and no run to take back.
    QCOMPARE(CountUsers(db), 3);
    QCOMPARE(Count(db, "USERS", "USER_ID = 4"), 0);
    QCOMPARE(LastNameOf(db, 2), QString("Фамилия2"));
    QCOMPARE(Count(db, "DEPARTMENTS"), 2);
    QCOMPARE(Runs(), size_t{1});
  }

  // The card's fate in the check's table: a new card, one moved from another person, one
  // given to the person who holds it already.
  void checkTellsWhatBecomesOfTheCards() {
    const QString db = NewAppDatabase();
    const int code = (1 << 16) | 100;  // 1,100
    Isql(db.toStdString(),
         "INSERT INTO USERS (USER_ID, FAMILY) VALUES (5, 'Пятый');\n"
         "INSERT INTO USERS (USER_ID, FAMILY) VALUES (6, 'Шестой');\n"
         "INSERT INTO CARDS (CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS) VALUES (" +
             std::to_string(code) + ", 0, 1, 5, 1);\nCOMMIT;\n");
    WriteSettings(
        {"Database/Path", db, "Database/User", "SYSDBA", "Profile/FileName",
         WriteBytes(File("cards.profile"), "[Columns]\r\nId=0\r\nLastName=1\r\nCard=2\r\n")});
    // A result of an earlier start: the strip, and its buttons, are there from the start.
    QVERIFY(SaveLastRun("Импортировано 0 из 0 строк.").ok());
    chosen_ = WriteBytes(File("cards.txt"), Cp1251("Номер;Фамилия;Карта\r\n"
                                                   "6;Шестой;1,100\r\n"
                                                   "7;Седьмой;1,200\r\n"));
    TForm1& f = Show();
    QTest::mouseClick(f.butCheck, Qt::LeftButton);
    QVERIFY2(errors_.isEmpty(), qPrintable(errors_.join("; ")));
    QVERIFY(f.gridCheck != nullptr);
    const QList<QStringList> cells = Cells(*f.gridCheck);
    QCOMPARE(cells.size(), 2);
    // Person 6 is updated too (the columns the profile leaves out are written as a blank).
    QCOMPARE(cells[0][0], QString("2"));
    QVERIFY2(cells[0][2].startsWith("обновление (имя, отчество"), qPrintable(cells[0][2]));
    QCOMPARE(cells[0][3], QString("карта 1,100 переходит от человека №5"));
    QCOMPARE(cells[1], QStringList({"3", "Седьмой", "добавление", "карта 1,200 выдаётся впервые"}));
    QCOMPARE(Count(db, "CARDS", "USER_ID = 5"), 1);
    QCOMPARE(Count(db, "CARDS"), 1);
    QCOMPARE(CountUsers(db), 2);
  }

  // The undo's plan names a card as the file and the check write it, and what becomes of it.
  void undoPlanNamesACardAsTheFileWritesIt() {
    const QString db = NewAppDatabase();
    // Person 5 holds card 1,100, which the run releases when it gives them 1,300.
    Isql(db.toStdString(),
         "INSERT INTO USERS (USER_ID, FAMILY) VALUES (5, 'Пятый');\n"
         "INSERT INTO CARDS (CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS) VALUES (" +
             std::to_string((1 << 16) | 100) + ", 0, 1, 5, 1);\nCOMMIT;\n");
    WriteSettings(
        {"Database/Path", db, "Database/User", "SYSDBA", "Profile/FileName",
         WriteBytes(File("cards.profile"), "[Columns]\r\nId=0\r\nLastName=1\r\nCard=2\r\n")});
    chosen_ = WriteBytes(File("cards.txt"), Cp1251("Номер;Фамилия;Карта\r\n7;Седьмой;1,200\r\n"
                                                   "5;Пятый;1,300\r\n"));
    TForm1& f = Show();
    QTest::mouseClick(f.butRun, Qt::LeftButton);
    QVERIFY2(errors_.isEmpty(), qPrintable(errors_.join("; ")));
    QCOMPARE(Count(db, "CARDS", "USER_ID = 7"), 1);
    QTest::mouseClick(f.butUndo, Qt::LeftButton);
    QVERIFY(f.UndoDialog != nullptr && f.UndoDialog->isVisible());
    QTest::mouseClick(f.butUndoPlan, Qt::LeftButton);
    QStringList whats;
    for (int r = 0; r < f.gridUndo->rowCount(); ++r)
      whats << f.gridUndo->item(r, 0)->text() + ": " + f.gridUndo->item(r, 1)->text();
    // The run gave the card: taken back, its row goes.
    QVERIFY2(whats.contains("карта 1,200 человека №7: будет удалена (выдана импортом)"),
             qPrintable(whats.join("\n")));
    // The run released person 5's card: taken back, it comes back.
    QVERIFY2(whats.contains("карта 1,100 человека №5: будет восстановлена (импорт её освободил)"),
             qPrintable(whats.join("\n")));
  }

  void undoFromTheWindowTakesTheImportBack() {
    const QString db = NewAppDatabase();
    // Person 2 is there before the run, which renames them; person 100 is none of its business.
    Isql(db.toStdString(),
         "INSERT INTO USERS (USER_ID, FAMILY, NAME, FNAME) VALUES (2, 'Old', 'Name', 'Here');\n"
         "INSERT INTO USERS (USER_ID, FAMILY) VALUES (100, 'Untouched');\nCOMMIT;\n");
    WriteSettings({"Database/Path", db, "Database/User", "SYSDBA", "Profile/FileName",
                   WritePeopleProfile(files_->path())});
    chosen_ = WritePeopleFile(File("люди.txt"), 3);
    TForm1& f = Show();
    QTest::mouseClick(f.butRun, Qt::LeftButton);
    QVERIFY2(errors_.isEmpty(), qPrintable(errors_.join("; ")));
    QCOMPARE(CountUsers(db), 4);
    QCOMPARE(LastNameOf(db, 2), QString("Фамилия2"));
    QVERIFY(f.butUndo->isVisible());
    QCOMPARE(f.butUndo->text(), QString("Отменить импорт…"));

    // The journal's imports: the one run, with its file, database and counts.
    QTest::mouseClick(f.butUndo, Qt::LeftButton);
    QVERIFY(f.UndoDialog != nullptr && f.UndoDialog->isVisible());
    QCOMPARE(f.gridRuns->rowCount(), 1);
    QCOMPARE(f.gridRuns->item(0, 1)->text(), chosen_);
    QCOMPARE(f.gridRuns->item(0, 2)->text(), db);
    QCOMPARE(f.gridRuns->item(0, 3)->text(), QString("3"));
    QCOMPARE(f.gridRuns->item(0, 4)->text(), QString("0"));
    QVERIFY(!f.butUndoRun->isEnabled());  // the plan first

    // Someone renames person 3 after the run: the plan shows it as a conflict.
    Isql(db.toStdString(), "UPDATE USERS SET FAMILY = 'Later' WHERE USER_ID = 3;\nCOMMIT;\n");
    QTest::mouseClick(f.butUndoPlan, Qt::LeftButton);
    QVERIFY2(f.butUndoRun->isEnabled(), qPrintable(f.lblUndo->text()));
    QStringList actions;
    for (int r = 0; r < f.gridUndo->rowCount(); ++r)
      actions << f.gridUndo->item(r, 0)->text() + ": " + f.gridUndo->item(r, 1)->text();
    QVERIFY2(actions.contains("человек №1 (Фамилия1 Имя1 Отчество1): будет удалён (добавлен "
                              "импортом)"),
             qPrintable(actions.join("\n")));
    QVERIFY2(actions.contains("человек №2 (Фамилия2 Имя2 Отчество2): прежние данные вернутся"),
             qPrintable(actions.join("\n")));
    bool conflict = false;
    for (const QString& a : actions)
      conflict = conflict || (a.startsWith("человек №3") && a.contains("конфликт"));
    QVERIFY2(conflict, qPrintable(actions.join("\n")));
    // The plan changed nothing.
    QCOMPARE(CountUsers(db), 4);
    QCOMPARE(LastNameOf(db, 2), QString("Фамилия2"));
    QCOMPARE(Runs(), size_t{1});

    // Taken back on confirmation: the inserted person gone, the renamed one as before, the
    // conflicting one left, the untouched one there; the undo is a run of the journal.
    QTest::mouseClick(f.butUndoRun, Qt::LeftButton);
    QVERIFY2(f.lblUndo->text().startsWith("Импорт отменён"), qPrintable(f.lblUndo->text()));
    QVERIFY(messages_.isEmpty());
    QVERIFY(errors_.isEmpty());
    QCOMPARE(Count(db, "USERS", "USER_ID = 1"), 0);
    QCOMPARE(LastNameOf(db, 2), QString("Old"));
    QCOMPARE(Count(db, "USERS", "USER_ID = 2 AND NAME = 'Name' AND FNAME = 'Here'"), 1);
    QCOMPARE(LastNameOf(db, 3), QString("Later"));
    QCOMPARE(LastNameOf(db, 100), QString("Untouched"));
    QCOMPARE(CountUsers(db), 3);
    QCOMPARE(Runs(), size_t{2});
  }

  // An undo that cannot reach the run's database says why in Russian in the dialog's line,
  // by the connect's error codes; the server's words only in the line's tooltip.
  void undoThatCannotConnectSaysWhyInRussian() {
    const QString db = NewAppDatabase();
    WriteSettings({"Database/Path", db, "Database/User", "SYSDBA", "Profile/FileName",
                   WritePeopleProfile(files_->path())});
    chosen_ = WritePeopleFile(File("people.txt"), 2);
    TForm1& f = Show();
    QTest::mouseClick(f.butRun, Qt::LeftButton);
    QVERIFY2(errors_.isEmpty(), qPrintable(errors_.join("; ")));
    QVERIFY(QFile::remove(db));  // the run's database is gone
    QTest::mouseClick(f.butUndo, Qt::LeftButton);
    QCOMPARE(f.gridRuns->rowCount(), 1);
    QTest::mouseClick(f.butUndoPlan, Qt::LeftButton);
    QCOMPARE(f.lblUndo->text(),
             QString("Ничего не отменено: не удалось подключиться к базе данных (база данных не "
                     "найдена: проверьте путь к файлу базы)."));
    QVERIFY2(f.lblUndo->toolTip().contains(QFileInfo(db).fileName()),
             qPrintable(f.lblUndo->toolTip()));
    QVERIFY(!f.butUndoRun->isEnabled());
    QVERIFY(messages_.isEmpty());
    QVERIFY(errors_.isEmpty());
  }
};

int main(int argc, char** argv) {
  IsolatedEnvironment env;
  TApplication app(argc, argv);
  CheckWindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "check_test.moc"
