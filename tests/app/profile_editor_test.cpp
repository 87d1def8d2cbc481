// The profile editor in the window, offscreen: it opens a file, starts from the guess or the
// loaded profile, maps columns, shows each line's verdict, and saves a profile that the window
// loads and a following batch start uses.
#include "app/profile_editor.h"

#include <QCheckBox>
#include <QComboBox>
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
    openAnswer_ = text;
    QTest::mouseClick(editor->butOpenFile, Qt::LeftButton);
    QCOMPARE(editor->LastFile(), text);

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
    QCOMPARE(editor->lblDatabase->text(),
             QString("Подразделения и уровни доступа сверены с базой данных"));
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
    openAnswer_ = text;
    QTest::mouseClick(editor->butOpenFile, Qt::LeftButton);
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
    openAnswer_ = text;
    QTest::mouseClick(editor->butOpenFile, Qt::LeftButton);
    QCOMPARE(editor->lblDatabase->text(),
             QString("База данных недоступна: подразделения и уровни доступа не сверены"));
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
};

int main(int argc, char** argv) {
  IsolatedEnvironment env;
  TApplication app(argc, argv);
  ProfileEditorTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "profile_editor_test.moc"
