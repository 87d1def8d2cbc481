// Qt's own texts in the window's language: the application object loads Qt's translations for
// the user's locale, so the close question's Yes and No and the file dialog speak Russian on a
// Russian desktop and stay English on an English one. Run once per locale (see CMakeLists.txt);
// LOMAXIT_EXPECTED_LANGUAGE names the language the run's environment asks for, so that a
// locale the program failed to see cannot pass as English.
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

#include "app/application.h"

using namespace lomaxit::app;

namespace {

struct Texts {
  QString language;  // QLocale's name, language part
  QString yes;
  QString no;
  QString open;     // the file dialog's accept button
  QString folder;   // the file dialog's kind of a folder
  QString details;  // the start of an error box's button to its details
};

const Texts kTexts[] = {
    {"ru", "&Да", "&Нет", "&Открыть", "Папка", "Показать подробности"},
    {"en", "&Yes", "&No", "&Open", "Folder", "Show Details"},
};

const Texts* Expected() {
  const QString language = qEnvironmentVariable("LOMAXIT_EXPECTED_LANGUAGE");
  for (const Texts& t : kTexts)
    if (t.language == language) return &t;
  return nullptr;
}

}  // namespace

class TranslationTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY2(Expected() != nullptr, "LOMAXIT_EXPECTED_LANGUAGE must be ru or en");
    QCOMPARE(QLocale().name().left(2), Expected()->language);
  }

  // The close question asks with Yes and No (TForm1::FormCloseQuery).
  void closeQuestionButtons() {
    QMessageBox box(QMessageBox::Question, kTitle, QStringLiteral("?"),
                    QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(box.button(QMessageBox::Yes)->text(), Expected()->yes);
    QCOMPARE(box.button(QMessageBox::No)->text(), Expected()->no);
  }

  // An error box with the server's words under its details (ShowError with details).
  void errorBoxDetailsButton() {
    QMessageBox box(QMessageBox::Critical, kTitle, QStringLiteral("?"), QMessageBox::Ok);
    box.setDetailedText(QStringLiteral("server's words"));
    QStringList texts;
    for (QAbstractButton* b : box.buttons()) texts << b->text();
    bool found = false;
    for (const QString& t : texts) found = found || t.startsWith(Expected()->details);
    QVERIFY2(found, qPrintable(texts.join(" | ")));
  }

  void fileDialogAcceptButton() {
    QFileDialog dialog;
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    QVERIFY(buttons != nullptr);
    QCOMPARE(buttons->button(QDialogButtonBox::Open)->text(), Expected()->open);
  }

  // The kind column of the file dialog, which Qt's own translation leaves English.
  void fileDialogKinds() {
    QCOMPARE(QFileIconProvider().type(QFileInfo(QDir::tempPath())), Expected()->folder);
  }
};

int main(int argc, char** argv) {
  TApplication app(argc, argv);
  TranslationTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "translation_test.moc"
