// The profile editor in the window, offscreen: it opens a file, starts from the guess or the
// loaded profile, maps columns, shows each line's verdict, and saves a profile that the window
// loads and a following batch start uses.
#include "app/profile_editor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <optional>

#include "app/application.h"
#include "app/unit1.h"
#include "settings/settings.h"
#include "tests/app/fixtures.h"
#include "tests/app/test_env.h"

using namespace lomaxit::app;
using namespace lomaxit::test;

class ProfileEditorTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TForm1> form_;
  std::unique_ptr<QTemporaryDir> files_;
  QStringList errors_;
  QString openAnswer_, saveAnswer_;

  QString File(const QString& name) const { return files_->path() + "/" + name; }

  TForm1& Show(const QStringList& arguments = {}) {
    form_ = std::make_unique<TForm1>(arguments);
    form_->MessageBox = [](const QString&, QMessageBox::Icon, QMessageBox::StandardButtons,
                           QMessageBox::StandardButton defaultButton,
                           const QString&) { return defaultButton; };
    form_->ExecuteDialog = [this](QFileDialog& dialog) -> std::optional<QString> {
      const QString& answer =
          dialog.acceptMode() == QFileDialog::AcceptSave ? saveAnswer_ : openAnswer_;
      if (answer.isEmpty()) return std::nullopt;
      return answer;
    };
    form_->show();
    return *form_;
  }

  TProfileEditor* OpenEditor(TForm1& f) {
    QTest::mouseClick(f.butEditProfile, Qt::LeftButton);
    auto* editor = f.findChild<TProfileEditor*>();
    return editor != nullptr && editor->isVisible() ? editor : nullptr;
  }

  // Header, a fine line, a line with a month-first date, two rejected lines.
  QString WriteStaffFile() {
    return WriteBytes(File("сотрудники.txt"), Cp1251("Номер;ФИО;Отдел;Дата рождения\r\n"
                                                     "1;Петров Иван Ильич;Склад;01.02.1980\r\n"
                                                     "2;Сидоров Пётр;Склад;03/04/1980\r\n"
                                                     "3x;Иванов;Склад;\r\n"
                                                     "4;;Склад;\r\n"));
  }

  // Waits until the editor's database thread has answered all it was asked: each answer is
  // an event posted to this thread. (Not a nested event loop: after a batch start has asked
  // the application to end, those return at once.)
  static void WaitForDatabase(TProfileEditor* editor) {
    const QDeadlineTimer guard(60000);
    while (editor->property("databaseBusy").toBool() && !guard.hasExpired())
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QVERIFY(!editor->property("databaseBusy").toBool());
  }

  // Opens `path` in the editor with the open button and waits for the database's verdicts.
  void OpenInEditor(TProfileEditor* editor, const QString& path) {
    openAnswer_ = path;
    QTest::mouseClick(editor->butOpenFile, Qt::LeftButton);
    QCOMPARE(editor->LastFile(), path);
    WaitForDatabase(editor);
  }

  // Header, a good date, two dates that look like dates and that the server refuses.
  QString WriteDatesFile() {
    return WriteBytes(File("даты.txt"), Cp1251("Номер;ФИО;Дата рождения\r\n"
                                               "1;Петров Иван Ильич;15.03.1980\r\n"
                                               "2;Сидоров Пётр;31.02.1985\r\n"
                                               "3;Иванов Илья;2023-13-01\r\n"));
  }

  QString WriteDatesProfile() {
    return WriteBytes(File("даты.profile"), "[Columns]\r\nId=0\r\nFullName=1\r\nBirthDay=2\r\n");
  }

  static QStringList Column(const QTableWidget* grid, int column, bool visibleOnly = false) {
    QStringList texts;
    for (int row = 0; row < grid->rowCount(); ++row)
      if (!visibleOnly || !grid->isRowHidden(row)) texts << Cell(grid, row, column);
    return texts;
  }

  static QString Cell(const QTableWidget* grid, int row, int column) {
    const QTableWidgetItem* item = grid->item(row, column);
    return item != nullptr ? item->text() : QString();
  }

  static void Choose(QComboBox* combo, const QString& caption) {
    const int index = combo->findText(caption);
    QVERIFY2(index >= 0, qPrintable(caption));
    combo->setCurrentIndex(index);
  }

 private slots:
  void initTestCase() {
    SetErrorDisplay([this](const QString& text) { errors_ << text; });
  }

  void init() {
    ResetTerminated();
    errors_.clear();
    files_ = std::make_unique<QTemporaryDir>();
    openAnswer_.clear();
    saveAnswer_.clear();
    QFile::remove(lomaxit::settings::SettingsLocation());
  }

  void cleanup() { form_.reset(); }

  void keyCaptions() {
    QStringList captions;
    for (const lomaxit::ProfileColumn& c : lomaxit::kProfileColumns) {
      const QString caption = KeyCaption(c.key);
      QVERIFY2(caption != kNoColumn, c.key);
      captions << caption;
    }
    captions.removeDuplicates();
    QCOMPARE(captions.size(), 28);
    QCOMPARE(KeyCaption(""), kNoColumn);
  }

  void guessMapVerdictsSaveAndBatch() {
    const QString db = NewAppDatabase();
    WriteSettings({"Database/Path", db, "Database/User", "SYSDBA"});
    const QString text = WriteStaffFile();
    TForm1& f = Show();
    QVERIFY(f.Profile.IsEmpty());

    TProfileEditor* editor = OpenEditor(f);
    QVERIFY(editor != nullptr);
    QCOMPARE(editor->windowTitle(), QString("Редактор профиля"));
    QCOMPARE(editor->gridFile->columnCount(), 0);
    OpenInEditor(editor, text);

    // Lines split as the import splits them, under drop-downs started from the guess.
    QCOMPARE(editor->gridFile->rowCount(), 5);
    QCOMPARE(editor->gridFile->columnCount(), 4);
    QCOMPARE(Cell(editor->gridFile, 2, 1), QString("Сидоров Пётр"));
    // "Номер" names the identifier, but one value in four is no integer: the guess leaves
    // it out, and it is chosen here.
    QCOMPARE(editor->ColumnKey(0)->currentText(), kNoColumn);
    QCOMPARE(editor->ColumnKey(1)->currentText(), QString("ФИО"));
    QCOMPARE(editor->ColumnKey(2)->currentText(), QString("Подразделение"));
    QCOMPARE(editor->ColumnKey(3)->currentText(), QString("Дата рождения"));
    QCOMPARE(editor->ColumnKey(0)->count(), 29);
    QVERIFY(!Cell(editor->gridRows, 3, 0).startsWith("отклонена"));
    Choose(editor->ColumnKey(0), "Идентификатор");
    QVERIFY(editor->cbSkipFirstLine->isChecked());

    // Each line as it would be stored, with its verdict; the database has no department
    // "Склад" yet.
    WaitForDatabase(editor);
    QCOMPARE(editor->lblDatabase->text(),
             QString("Даты, подразделения и уровни доступа сверены с базой данных"));
    const QTableWidget* rows = editor->gridRows;
    QCOMPARE(Cell(rows, 0, 0), QString("пропускается"));
    QCOMPARE(Cell(rows, 1, 0), QString("предупреждение: подразделение «Склад» будет создано"));
    QCOMPARE(Cell(rows, 1, 1), QString("Петров"));
    QCOMPARE(Cell(rows, 1, 2), QString("Иван"));
    QCOMPARE(Cell(rows, 1, 3), QString("Ильич"));
    QCOMPARE(Cell(rows, 1, 6), QString("01.02.1980"));
    QVERIFY2(Cell(rows, 2, 0)
                 .startsWith("предупреждение: Дата рождения «03/04/1980» сервер "
                             "прочтёт как месяц/день/год; подразделение"),
             qPrintable(Cell(rows, 2, 0)));
    QCOMPARE(Cell(rows, 2, 3), QString("Пётр"));  // the last word again
    QCOMPARE(Cell(rows, 3, 0), QString("отклонена: идентификатор не целое число: «3x»"));
    QCOMPARE(Cell(rows, 3, 1), QString());
    QCOMPARE(Cell(rows, 4, 0), QString("отклонена: нет ни фамилии, ни ФИО"));
    QCOMPARE(rows->item(3, 0)->background().color(), QColor(255, 205, 205));
    QCOMPARE(rows->item(2, 0)->background().color(), QColor(255, 228, 160));
    QCOMPARE(editor->gridFile->item(3, 0)->background().color(), QColor(255, 205, 205));
    QVERIFY2(
        editor->lblSummary->text().contains("в порядке: 0, с предупреждением: 2, отклонено: 2"),
        qPrintable(editor->lblSummary->text()));

    // Mapping: a key chosen for another column leaves the column it had.
    Choose(editor->ColumnKey(3), kNoColumn);
    WaitForDatabase(editor);
    QCOMPARE(Cell(rows, 2, 0), QString("предупреждение: подразделение «Склад» будет создано"));
    Choose(editor->ColumnKey(2), "ФИО");
    QCOMPARE(editor->ColumnKey(1)->currentText(), kNoColumn);
    QCOMPARE(Cell(rows, 1, 1), QString("Склад"));
    Choose(editor->ColumnKey(1), "ФИО");
    QCOMPARE(editor->ColumnKey(2)->currentText(), kNoColumn);
    Choose(editor->ColumnKey(2), "Подразделение");
    Choose(editor->ColumnKey(3), "Дата рождения");
    editor->edUserIdOffset->setValue(100);

    // Saving hands the profile to the window.
    saveAnswer_ = File("отдел кадров.profile");
    QTest::mouseClick(editor->butSave, Qt::LeftButton);
    QVERIFY(errors_.isEmpty());
    QVERIFY(!editor->isVisible());
    QCOMPARE(f.ProfileFileName, saveAnswer_);
    QCOMPARE(f.edProfile->text(), QString("отдел кадров.profile"));
    QCOMPARE(f.Profile.Id, 0);
    QCOMPARE(f.Profile.FullName, 1);
    QCOMPARE(f.Profile.Department, 2);
    QCOMPARE(f.Profile.BirthDay, 3);
    QCOMPARE(f.Profile.UserIdOffset, 100);
    QCOMPARE(f.Profile.LastName, -1);
    QVERIFY(f.cbSkipFirstLine->isChecked());

    // The window closes and saves its settings; a batch start then imports with that profile.
    f.close();
    form_.reset();
    ResetTerminated();  // the close asked the application to end
    Show({text});
    QVERIFY(Terminated());
    QCOMPARE(CountUsers(db), 2);
    QCOMPARE(LastNameOf(db, 101), QString("Петров"));
    QCOMPARE(LastNameOf(db, 102), QString("Сидоров"));

    // Now the department exists, and the lines say so.
    ResetTerminated();
    TForm1& again = Show();
    editor = OpenEditor(again);
    QVERIFY(editor != nullptr);
    OpenInEditor(editor, text);
    QCOMPARE(editor->ColumnKey(3)->currentText(), QString("Дата рождения"));  // the saved profile
    QCOMPARE(Cell(editor->gridRows, 1, 0), QString("в порядке"));
  }

  void startsFromTheLoadedProfileAndRemembersTheFile() {
    // The people profile, and a telephone in a column these lines do not have.
    const QString profile = WriteBytes(
        File("люди.profile"), "[Columns]\r\nId=0\r\nFullName=1\r\nDepartment=2\r\nPhone=9\r\n");
    WriteSettings({"Profile/FileName", profile, "Options/SkipFirstLine", "0", "Database/Path",
                   File("нет такой базы.fdb")});
    const QString text = WriteStaffFile();
    TForm1& f = Show();
    QCOMPARE(f.Profile.FullName, 1);
    QVERIFY(!f.cbSkipFirstLine->isChecked());
    TProfileEditor* editor = OpenEditor(f);
    QVERIFY(editor != nullptr);
    OpenInEditor(editor, text);
    QCOMPARE(editor->lblDatabase->text(),
             QString("База данных недоступна: подразделения и уровни доступа не сверены, даты "
                     "проверит сервер при импорте"));
    QCOMPARE(Cell(editor->gridRows, 1, 0), QString("в порядке"));
    // The loaded profile, not the guess: it has no birthday column.
    QCOMPARE(editor->ColumnKey(3)->currentText(), kNoColumn);
    QCOMPARE(editor->ColumnKey(1)->currentText(), QString("ФИО"));
    QVERIFY2(editor->lblSummary->text().endsWith("Нет в файле: Телефон (столбец 9)"),
             qPrintable(editor->lblSummary->text()));
    // The window's first-line skip is off: the header line is judged, and rejected.
    QVERIFY(!editor->cbSkipFirstLine->isChecked());
    QCOMPARE(Cell(editor->gridRows, 0, 0),
             QString("отклонена: идентификатор не целое число: «Номер»"));
    QTest::mouseClick(editor->cbSkipFirstLine, Qt::LeftButton);
    QCOMPARE(Cell(editor->gridRows, 0, 0), QString("пропускается"));
    Choose(editor->ColumnKey(3), "Дата рождения");

    // Closed without saving: the window's profile and skip option stay as they were.
    QTest::mouseClick(editor->butClose, Qt::LeftButton);
    QVERIFY(!editor->isVisible());
    QCOMPARE(f.Profile.BirthDay, -1);
    QVERIFY(!f.cbSkipFirstLine->isChecked());

    // Opened again, it shows the last file used at once, from the window's profile.
    openAnswer_.clear();
    editor = OpenEditor(f);
    QVERIFY(editor != nullptr);
    QCOMPARE(editor->edFile->text(), QDir::toNativeSeparators(text));
    QCOMPARE(editor->gridFile->rowCount(), 5);
    QCOMPARE(editor->ColumnKey(3)->currentText(), kNoColumn);

    // During a run the button is disabled with the other inputs.
    f.EnableControls(false);
    QVERIFY(!f.butEditProfile->isEnabled());
    f.EnableControls(true);
    QVERIFY(f.butEditProfile->isEnabled());
  }

  void aProfileThatCannotBeWrittenIsShownAndNotLoaded() {
    const QString text = WriteStaffFile();
    TForm1& f = Show();
    TProfileEditor* editor = OpenEditor(f);
    QVERIFY(editor != nullptr);
    openAnswer_ = text;
    QTest::mouseClick(editor->butOpenFile, Qt::LeftButton);
    saveAnswer_ = File("нет такой папки/p.profile");
    QTest::mouseClick(editor->butSave, Qt::LeftButton);
    QCOMPARE(errors_.size(), 1);
    QVERIFY2(errors_.first().contains("нет такой папки"), qPrintable(errors_.first()));
    QVERIFY(editor->isVisible());
    QVERIFY(f.ProfileFileName.isEmpty());
    QVERIFY(f.Profile.IsEmpty());
  }

  // The server, not the input core's date shapes, says whether a date converts: the editor
  // marks the lines the import would fail, with the server's reason, and the import agrees.
  void theServerJudgesTheDates() {
    const QString db = NewAppDatabase();
    WriteSettings(
        {"Database/Path", db, "Database/User", "SYSDBA", "Profile/FileName", WriteDatesProfile()});
    const QString text = WriteDatesFile();
    TForm1& f = Show();
    TProfileEditor* editor = OpenEditor(f);
    QVERIFY(editor != nullptr);
    OpenInEditor(editor, text);
    QCOMPARE(editor->lblDatabase->text(),
             QString("Даты, подразделения и уровни доступа сверены с базой данных"));
    const QTableWidget* rows = editor->gridRows;
    QCOMPARE(Cell(rows, 1, 0), QString("в порядке"));
    const struct {
      int row;
      QString date;
    } refused[] = {{2, "31.02.1985"}, {3, "2023-13-01"}};
    for (const auto& r : refused) {
      const QString verdict = Cell(rows, r.row, 0);
      QVERIFY2(verdict.startsWith("отклонена: Дата рождения «" + r.date +
                                  "»: сервер не принимает дату ("),
               qPrintable(verdict));
      // The server's own words, which name the text it could not convert.
      QVERIFY2(verdict.contains("conversion error from string \"" + r.date + "\""),
               qPrintable(verdict));
      QCOMPARE(Cell(rows, r.row, 6), QString());  // not stored
      QCOMPARE(rows->item(r.row, 0)->background().color(), QColor(255, 205, 205));
    }
    QVERIFY2(
        editor->lblSummary->text().contains("в порядке: 1, с предупреждением: 0, отклонено: 2"),
        qPrintable(editor->lblSummary->text()));
    QTest::mouseClick(editor->butClose, Qt::LeftButton);

    // The import takes the one line the editor called fine.
    f.close();
    form_.reset();
    ResetTerminated();
    Show({text});
    QVERIFY(Terminated());
    QCOMPARE(CountUsers(db), 1);
    QCOMPARE(LastNameOf(db, 1), QString("Петров"));
  }

  // Without a database to ask, the editor says that the dates are the server's to decide, in
  // the line's verdict and below the grids.
  void withoutADatabaseTheServerDecidesTheDates_data() {
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("state");
    QTest::newRow("none named") << QString()
                                << QString(
                                       "База данных не указана: подразделения и уровни "
                                       "доступа не сверены, даты проверит сервер при импорте");
    QTest::newRow("unreachable") << File("нет такой базы.fdb")
                                 << QString(
                                        "База данных недоступна: подразделения и уровни "
                                        "доступа не сверены, даты проверит сервер при импорте");
  }
  void withoutADatabaseTheServerDecidesTheDates() {
    QFETCH(QString, database);
    QFETCH(QString, state);
    WriteSettings({"Profile/FileName", WriteDatesProfile()});
    const QString text = WriteDatesFile();
    TForm1& f = Show();
    f.edDatabase->setText(database);
    TProfileEditor* editor = OpenEditor(f);
    QVERIFY(editor != nullptr);
    OpenInEditor(editor, text);
    QCOMPARE(editor->lblDatabase->text(), state);
    const QStringList verdicts = Column(editor->gridRows, 0);
    QCOMPARE(verdicts, (QStringList{
                           "пропускается",
                           "в порядке; Дата рождения «15.03.1980»: примет ли сервер дату, "
                           "станет известно при импорте",
                           "в порядке; Дата рождения «31.02.1985»: примет ли сервер дату, "
                           "станет известно при импорте",
                           "в порядке; Дата рождения «2023-13-01»: примет ли сервер дату, "
                           "станет известно при импорте",
                       }));
  }

  // The filter leaves the lines with a warning or a rejection, in both grids, side by side.
  void theProblemFilterShowsOnlyTheLinesWithFindings() {
    WriteSettings({"Database/Path", QString()});
    const QString text = WriteStaffFile();
    TForm1& f = Show();
    TProfileEditor* editor = OpenEditor(f);
    QVERIFY(editor != nullptr);
    OpenInEditor(editor, text);
    Choose(editor->ColumnKey(0), "Идентификатор");
    Choose(editor->ColumnKey(2), kNoColumn);  // no department: line 2 is fine
    auto* problemsOnly = editor->findChild<QCheckBox*>("cbProblemsOnly");
    QVERIFY(problemsOnly != nullptr);
    QVERIFY(!problemsOnly->isChecked());
    const QStringList all = Column(editor->gridRows, 0, true);
    QCOMPARE(all.size(), 5);
    QTest::mouseClick(problemsOnly, Qt::LeftButton);
    QVERIFY(problemsOnly->isChecked());
    const QStringList shown = Column(editor->gridRows, 0, true);
    QCOMPARE(shown.size(), 3);
    QVERIFY2(shown[0].startsWith("предупреждение: Дата рождения «03/04/1980»"),
             qPrintable(shown[0]));
    QCOMPARE(shown[1], QString("отклонена: идентификатор не целое число: «3x»"));
    QCOMPARE(shown[2], QString("отклонена: нет ни фамилии, ни ФИО"));
    QCOMPARE(Column(editor->gridFile, 1, true), (QStringList{"Сидоров Пётр", "Иванов", QString()}));
    // A mapping that makes a line fine takes it out of the filtered view at once.
    Choose(editor->ColumnKey(3), kNoColumn);
    QCOMPARE(Column(editor->gridRows, 0, true).size(), 2);
    QTest::mouseClick(problemsOnly, Qt::LeftButton);
    QCOMPARE(Column(editor->gridRows, 0, true).size(), 5);
  }

  // The first lines at once, the whole file when asked for.
  void theWholeFileIsReadOnRequest() {
    WriteSettings(
        {"Database/Path", QString(), "Profile/FileName", WritePeopleProfile(files_->path())});
    const QString text = WritePeopleFile(File("много.txt"), 250);
    TForm1& f = Show();
    TProfileEditor* editor = OpenEditor(f);
    QVERIFY(editor != nullptr);
    OpenInEditor(editor, text);
    QCOMPARE(editor->gridFile->rowCount(), static_cast<int>(kEditorLines));
    auto* wholeFile = editor->findChild<QPushButton*>("butWholeFile");
    QVERIFY(wholeFile != nullptr);
    QVERIFY(wholeFile->isVisible());
    QVERIFY2(editor->lblSummary->text().contains("прочитаны первые 200 строк файла"),
             qPrintable(editor->lblSummary->text()));
    QTest::mouseClick(wholeFile, Qt::LeftButton);
    QCOMPARE(editor->gridFile->rowCount(), 251);
    QCOMPARE(editor->gridRows->rowCount(), 251);
    QCOMPARE(editor->gridFile->verticalHeaderItem(250)->text(), QString("251"));
    QCOMPARE(Cell(editor->gridRows, 250, 0), QString("в порядке"));
    QVERIFY(!wholeFile->isVisible());
    QVERIFY2(editor->lblSummary->text().startsWith("Строк: 251, в порядке: 250"),
             qPrintable(editor->lblSummary->text()));
    QVERIFY(!editor->lblSummary->text().contains("прочитаны первые"));
    // The profile chosen stays.
    QCOMPARE(editor->ColumnKey(1)->currentText(), QString("ФИО"));
  }

  // The grid shows the file as the import reads it (--input-encoding auto), and says how.
  void theEncodingIsTheImports_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("encoding");
    const QString lines = "Номер;ФИО\r\n1;Ёлкина Анна Юрьевна\r\n";
    QTest::newRow("utf-8") << lines.toUtf8()
                           << QString("Кодировка: UTF-8, при импорте переводится в Windows-1251");
    QTest::newRow("utf-8 with a mark")
        << QByteArray("\xEF\xBB\xBF") + lines.toUtf8()
        << QString("Кодировка: UTF-8, при импорте переводится в Windows-1251");
    QTest::newRow("windows-1251") << Cp1251(lines) << QString("Кодировка: Windows-1251");
  }
  void theEncodingIsTheImports() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, encoding);
    WriteSettings({"Database/Path", QString()});
    const QString text = WriteBytes(File("кодировка.txt"), bytes);
    TForm1& f = Show();
    TProfileEditor* editor = OpenEditor(f);
    QVERIFY(editor != nullptr);
    OpenInEditor(editor, text);
    QCOMPARE(Cell(editor->gridFile, 0, 0), QString("Номер"));
    QCOMPARE(Cell(editor->gridFile, 1, 1), QString("Ёлкина Анна Юрьевна"));
    auto* shown = editor->findChild<QLabel*>("lblEncoding");
    QVERIFY(shown != nullptr);
    QCOMPARE(shown->text(), encoding);
    QCOMPARE(Cell(editor->gridRows, 1, 1), QString("Ёлкина"));
  }
};

int main(int argc, char** argv) {
  IsolatedEnvironment env;
  TApplication app(argc, argv);
  ProfileEditorTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "profile_editor_test.moc"
