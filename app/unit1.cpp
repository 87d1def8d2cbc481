#include "app/unit1.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QInputDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <algorithm>
#include <cstdio>

#include "app/application.h"
#include "app/icon.h"
#include "app/profile_editor.h"
#include "app/text_codec.h"
#include "import/interrupt.h"
#include "import/sheet.h"
#include "job/journal.h"
#include "settings/settings.h"

namespace lomaxit::app {
using namespace lomaxit::settings;

const QString kNoProfileMessage = QStringLiteral("Не настроен профиль конвертора данных!");
const QString kConnectFailedMessage = QStringLiteral("Не могу подключиться к базе данных!");
const QString kInterruptQuestion = QStringLiteral("Выполняется импорт данных. Прервать?");

namespace {

constexpr int kConnectTimeoutSeconds = 30;

// The password edit shows "*" for every character, whatever the style's own choice.
class PasswordStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return '*';
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

bool IsSeparator(QChar c) {
#ifdef _WIN32
  return c == u'\\' || c == u'/' || c == u':';
#else
  return c == u'/';
#endif
}

qsizetype LastSeparator(const QString& path) {
  for (qsizetype i = path.size() - 1; i >= 0; --i)
    if (IsSeparator(path[i])) return i;
  return -1;
}

// "MS Sans Serif" 8 pt where it exists, else the platform's usual font at 8 pt. Windows always
// answers to that name (its font substitutes map it to the installed Microsoft Sans Serif),
// whether or not its list of families shows it.
QFont WindowFont() {
#ifdef _WIN32
  return QFont(QStringLiteral("MS Sans Serif"), 8);
#else
  if (QFontDatabase::families().contains(QStringLiteral("MS Sans Serif")))
    return QFont(QStringLiteral("MS Sans Serif"), 8);
  QFont font = QApplication::font();
  font.setPointSize(8);
  return font;
#endif
}

QMessageBox::StandardButton StandardMessageBox(QWidget* parent, const QString& text,
                                               QMessageBox::Icon icon,
                                               QMessageBox::StandardButtons buttons,
                                               QMessageBox::StandardButton defaultButton,
                                               const QString& informative) {
  if (Headless()) {
    // Nobody could answer: say it on standard error and take the default answer.
    std::fprintf(stderr, "%s: %s%s%s\n", kTitle.toUtf8().constData(), text.toUtf8().constData(),
                 informative.isEmpty() ? "" : " ", informative.toUtf8().constData());
    std::fflush(stderr);
    return defaultButton;
  }
  QMessageBox box(icon, kTitle, text, buttons, parent);
  box.setDefaultButton(defaultButton);
  if (!informative.isEmpty()) box.setInformativeText(informative);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

std::optional<QString> StandardDialog(QFileDialog& dialog) {
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return std::nullopt;
  return files.first();
}

}  // namespace

QString FileNamePart(const QString& path) {
  return path.mid(LastSeparator(path) + 1);
}

QString FolderPart(const QString& path) {
  return path.left(LastSeparator(path) + 1);
}

// What the run tells the window between lines.
class TForm1::Observer : public job::JobObserver {
 public:
  explicit Observer(TForm1& form) : form_(form) {}
  void Counters(int32_t records, int32_t errors) override {
    form_.lblRecords->setText(QString::number(records));
    form_.lblError->setText(QString::number(errors));
  }
  bool StopRequested() override { return app::Terminated() || InterruptRequested(); }
  void ProcessEvents() override {
    if (form_.BetweenLines) form_.BetweenLines();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  void RunningChanged(bool running) override { form_.EnableControls(!running); }

 private:
  TForm1& form_;
};

TForm1::TForm1(QStringList arguments, QWidget* parent)
    : QWidget(parent), arguments_(std::move(arguments)) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(kTitle);
  setWindowIcon(ProgramIcon());
  setFont(WindowFont());
  setFixedSize(424, 226);  // the design's 394, and the profile editor's button

  auto label = [this](const QString& text, int x, int y, int w, int h) {
    auto* l = new QLabel(text, this);
    // Labels size themselves to their text, never below their design width.
    l->setGeometry(x, y, std::max(w, l->sizeHint().width()), h);
    return l;
  };
  auto edit = [this](int x, int y, int w, int h) {
    auto* e = new QLineEdit(this);
    e->setGeometry(x, y, w, h);
    return e;
  };
  auto button = [this](const QString& text, int x, int y, int w, int h) {
    auto* b = new QPushButton(text, this);
    b->setGeometry(x, y, w, h);
    b->setAutoDefault(false);
    return b;
  };

  Label6 = label(QStringLiteral("Профиль:"), 16, 20, 49, 13);
  edProfile = edit(136, 16, 209, 21);
  butSelProfile = button(QStringLiteral("..."), 352, 14, 25, 25);
  butEditProfile = button(QStringLiteral("✎"), 382, 14, 25, 25);
  butEditProfile->setObjectName(QStringLiteral("butEditProfile"));
  butEditProfile->setToolTip(QStringLiteral("Редактор профиля"));
  Label1 = label(QStringLiteral("База данных:"), 16, 52, 68, 13);
  edDatabase = edit(136, 48, 209, 21);
  Label2 = label(QStringLiteral("Имя пользователя:"), 16, 84, 99, 13);
  edUserName = edit(136, 80, 121, 21);
  Label3 = label(QStringLiteral("Пароль:"), 16, 116, 41, 13);
  edPassword = edit(136, 112, 121, 21);
  edPassword->setEchoMode(QLineEdit::Password);
  auto* passwordStyle = new PasswordStyle;
  passwordStyle->setParent(this);
  edPassword->setStyle(passwordStyle);
  cbSkipFirstLine = new QCheckBox(QStringLiteral("Пропустить первую строку"), this);
  cbSkipFirstLine->setGeometry(136, 144, 209, 17);
  cbSkipFirstLine->setChecked(true);
  Label4 = label(QStringLiteral("Записей:"), 8, 176, 46, 13);
  lblRecords = new QLabel(this);
  lblRecords->setGeometry(64, 176, 50, 13);
  Label5 = label(QStringLiteral("Ошибок:"), 8, 200, 43, 13);
  lblError = new QLabel(this);
  lblError->setGeometry(64, 200, 32, 13);
  butRun = button(QStringLiteral("Выполнить"), 208, 184, 81, 25);
  butCancel = button(QStringLiteral("Отмена"), 296, 184, 81, 25);

  const std::pair<QWidget*, const char*> names[] = {
      {Label1, "Label1"},         {Label2, "Label2"},
      {Label3, "Label3"},         {Label4, "Label4"},
      {Label5, "Label5"},         {Label6, "Label6"},
      {edProfile, "edProfile"},   {butSelProfile, "butSelProfile"},
      {edDatabase, "edDatabase"}, {edUserName, "edUserName"},
      {edPassword, "edPassword"}, {cbSkipFirstLine, "cbSkipFirstLine"},
      {lblRecords, "lblRecords"}, {lblError, "lblError"},
      {butRun, "butRun"},         {butCancel, "butCancel"}};
  for (const auto& [widget, name] : names) widget->setObjectName(QLatin1String(name));

  // Tab order: Run, database, user, password, Cancel, skip option, profile, profile button.
  QWidget::setTabOrder(butRun, edDatabase);
  QWidget::setTabOrder(edDatabase, edUserName);
  QWidget::setTabOrder(edUserName, edPassword);
  QWidget::setTabOrder(edPassword, butCancel);
  QWidget::setTabOrder(butCancel, cbSkipFirstLine);
  QWidget::setTabOrder(cbSkipFirstLine, edProfile);
  QWidget::setTabOrder(edProfile, butSelProfile);
  QWidget::setTabOrder(butSelProfile, butEditProfile);
  butRun->setFocus();

  OpenDialog1 = new QFileDialog(this);
  OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
  OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
  OpenDialog1->setFileMode(QFileDialog::AnyFile);  // a typed name need not exist
  OpenDialog1->setNameFilters({QStringLiteral("Текстовые файлы (*.txt)"),
                               QStringLiteral("Текст с разделителями (*.csv)"),
                               QStringLiteral("Электронные таблицы (*.xlsx *.ods)")});
  OpenDialog1->selectNameFilter(OpenDialog1->nameFilters().first());
  OpenDialog1->setDefaultSuffix(QStringLiteral("txt"));

  OpenDialog2 = new QFileDialog(this);
  OpenDialog2->setObjectName(QStringLiteral("OpenDialog2"));
  OpenDialog2->setAcceptMode(QFileDialog::AcceptOpen);
  OpenDialog2->setFileMode(QFileDialog::ExistingFile);
  OpenDialog2->setNameFilter(QStringLiteral("Профили (*.profile)"));
  OpenDialog2->setDefaultSuffix(QStringLiteral("profile"));

  MessageBox = [this](const QString& text, QMessageBox::Icon icon,
                      QMessageBox::StandardButtons buttons,
                      QMessageBox::StandardButton defaultButton, const QString& informative) {
    return StandardMessageBox(this, text, icon, buttons, defaultButton, informative);
  };
  ExecuteDialog = StandardDialog;

  connect(butRun, &QPushButton::clicked, this, [this] { Guarded([this] { butRunClick(); }); });
  connect(butCancel, &QPushButton::clicked, this,
          [this] { Guarded([this] { butCancelClick(); }); });
  connect(butSelProfile, &QPushButton::clicked, this,
          [this] { Guarded([this] { butSelProfileClick(); }); });
  connect(butEditProfile, &QPushButton::clicked, this,
          [this] { Guarded([this] { butEditProfileClick(); }); });
}

TForm1::~TForm1() = default;

void TForm1::EnableControls(bool enabled) {
  for (QWidget* w : std::initializer_list<QWidget*>{
           Label1, Label2, Label3, Label6, edDatabase, edUserName, edPassword, edProfile,
           butSelProfile, butEditProfile, cbSkipFirstLine, butRun})
    w->setEnabled(enabled);
  butCancel->setEnabled(!enabled);
}

void TForm1::RunJob(const std::optional<QString>& batchFile) {
  job::JobRequest request;
  request.profile = &Profile;
  // The connection string names a file (or server:file): the system's file name bytes. User
  // and password travel in the connection's character set, Windows-1251.
  request.connection.Database = ToFileName(edDatabase->text());
  request.connection.UserName = ToWin1251(edUserName->text());
  request.connection.Password = ToWin1251(edPassword->text());
  // A server that does not answer ends the connect instead of holding the window; statements
  // keep the session's default time limit.
  request.connection.ConnectTimeoutSeconds = kConnectTimeoutSeconds;
  // Read as the file shows: UTF-8 when it is, else Windows-1251 (the window has no choice).
  request.encoding = job::InputEncoding::kAuto;
  request.run.scope = job::Scope::kCommitPerLine;
  request.run.skipFirstLine = cbSkipFirstLine->isChecked();
  if (batchFile) {
    request.order = job::InputOrder::kAfterSchemaStep;
    request.inputPath = ToFileName(*batchFile);
  } else {
    request.order = job::InputOrder::kChosenAfterConnect;
    request.chooseInput = [this, &request]() -> std::optional<std::string> {
      const std::optional<QString> chosen = ExecuteDialog(*OpenDialog1);
      if (!chosen) return std::nullopt;
      const std::string path = ToFileName(*chosen);
      // A workbook of several sheets: which one, as --sheet says on the command line. One that
      // cannot be read is told by the run, as every file that cannot be opened.
      std::vector<std::string> sheets;
      if (IsSpreadsheetKind(SniffFile(path)) && ListSheets(path, &sheets).ok() &&
          sheets.size() > 1) {
        QStringList items;
        for (const std::string& name : sheets) items << QString::fromStdString(name);
        bool ok = false;
        const QString item = QInputDialog::getItem(this, QStringLiteral("Лист книги"),
                                                   QStringLiteral("Какой лист загрузить:"),
                                                   items, 0, false, &ok);
        if (!ok) return std::nullopt;
        request.sheet = item.toStdString();
      }
      return path;
    };
  }
  // The run's journal, before anything is written: without one the run does not start.
  std::unique_ptr<job::Journal> journal;
  request.beforeRun = [&](const std::string& path, job::RunOptions* run) {
    job::RunInfo info;
    info.mode = "per line";
    info.file = path;
    job::HashFile(info.file, &info.fileHash, &info.fileSize);
    info.database = request.connection.Database;
    info.user = request.connection.UserName;
    info.profile = ToFileName(edProfile->text());
    Status started = job::Journal::Start(job::JournalFolder(""), info, &journal);
    run->journal = journal.get();
    return started;
  };
  Observer observer(*this);
  const job::JobResult result = Job.Execute(request, observer);
  switch (result.stage) {
    case job::Stage::kProfile:
      // A batch start says nothing: nobody may be there to read it.
      if (!batchFile)
        MessageBox(kNoProfileMessage, QMessageBox::Critical, QMessageBox::Ok, QMessageBox::Ok,
                   QString());
      return;
    case job::Stage::kConnect:
      // A signal or the session's end came while connecting: the window closes, nothing to tell.
      if (result.status.code() == Status::Code::kCancelled) return;
      // Of the failures to connect, only a read-only database says why: it connected, and
      // nothing can be done about it by typing the fields again.
      MessageBox(kConnectFailedMessage, QMessageBox::Critical, QMessageBox::Ok, QMessageBox::Ok,
                 result.readOnly ? FromMessage(result.status.message()) : QString());
      return;
    case job::Stage::kInput:
      // No file chosen, or a batch start's file that does not exist: nothing to tell.
      if (result.status.code() == Status::Code::kCancelled) return;
      break;
    default:
      break;
  }
  // A file that cannot be opened, a journal that cannot be started, a connection lost in the
  // run: the run has stopped and the controls are idle again. The reason is shown once.
  if (!result.status.ok()) ShowError(FromMessage(result.status.message()));
}

void TForm1::butRunClick() {
  RunJob(std::nullopt);
}

void TForm1::ImportFile(const QString& fileName) {
  RunJob(fileName);
}

void TForm1::butCancelClick() {
  Job.Cancel();
}

void TForm1::butSelProfileClick() {
  QString folder = FolderPart(ProfileFileName);
  if (folder.isEmpty()) folder = FolderPart(QCoreApplication::applicationFilePath());
  OpenDialog2->setDirectory(folder);
  const std::optional<QString> chosen = ExecuteDialog(*OpenDialog2);
  if (!chosen) return;
  ProfileFileName = *chosen;
  Profile.LoadProfile(ToFileName(ProfileFileName));
  edProfile->setText(FileNamePart(ProfileFileName));
  edProfile->home(false);
}

void TForm1::butEditProfileClick() {
  // One editor for the window's life: it remembers the last file used.
  auto* editor = findChild<TProfileEditor*>();
  if (editor == nullptr) {
    editor = new TProfileEditor(this);
    editor->ExecuteDialog = [this](QFileDialog& dialog) { return ExecuteDialog(dialog); };
    connect(editor, &TProfileEditor::ProfileSaved, this,
            [this](const QString& path, bool skipFirstLine) {
              ProfileFileName = path;
              Profile.LoadProfile(ToFileName(ProfileFileName));
              edProfile->setText(FileNamePart(ProfileFileName));
              edProfile->home(false);
              cbSkipFirstLine->setChecked(skipFirstLine);
            });
  }
  editor->SetDatabase(edDatabase->text(), edUserName->text(), edPassword->text());
  editor->Start(Profile, ProfileFileName, cbSkipFirstLine->isChecked());
  editor->open();
}

bool TForm1::FormCloseQuery() {
  if (Job.Running()) {
    // Closed by a signal or the end of the session: nobody is there to answer.
    if (!InterruptRequested() &&
        MessageBox(kInterruptQuestion, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No,
                   QMessageBox::Yes, QString()) != QMessageBox::Yes)
      return false;
    Job.Cancel();
  }
  return true;
}

void TForm1::FormShow() {
  const Settings settings = LoadSettings();
  edDatabase->setText(settings.DatabasePath);
  edUserName->setText(settings.UserName);
  edPassword->setText(settings.Password);
  ProfileFileName = settings.ProfileFileName;
  cbSkipFirstLine->setChecked(settings.SkipFirstLine);

  Job.Cancel();
  EnableControls(true);
  lblRecords->clear();
  lblError->clear();
  // A saved password that does not open gives way to the default one; the user hears why.
  if (!settings.PasswordRead.ok()) ShowError(FromMessage(settings.PasswordRead.message()));

  const QString batchFile = arguments_.value(0);
  const QString profileArgument = arguments_.value(1);
  if (!profileArgument.isEmpty()) ProfileFileName = profileArgument;
  edProfile->setText(FileNamePart(ProfileFileName));
  // Long texts show their beginning, as the user would read them.
  for (QLineEdit* edit : {edDatabase, edUserName, edPassword, edProfile}) edit->home(false);
  Profile.LoadProfile(ToFileName(ProfileFileName));

  if (batchFile.isEmpty()) return;
  ImportFile(batchFile);
  Terminate();
}

void TForm1::FormClose() {
  Settings settings;
  settings.DatabasePath = edDatabase->text();
  settings.UserName = edUserName->text();
  settings.Password = edPassword->text();
  settings.ProfileFileName = ProfileFileName;
  settings.SkipFirstLine = cbSkipFirstLine->isChecked();
  // The window closes all the same; the reason is shown once.
  if (const Status saved = SaveSettings(settings); !saved.ok())
    ShowError(FromMessage(saved.message()));
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shown_ || event->spontaneous()) return;
  shown_ = true;
  if (QScreen* screen = this->screen()) {
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
  Guarded([this] { FormShow(); });
  // Nobody can use the window without a screen: a batch start that failed ends anyway.
  if (!arguments_.value(0).isEmpty() && Headless()) Terminate();
}

void TForm1::closeEvent(QCloseEvent* event) {
  // A batch start ended by a signal or the session's end stops after its line and ends as a
  // batch start ends: nothing asked, nothing saved.
  if (InterruptRequested() && !arguments_.value(0).isEmpty()) {
    Job.Cancel();
    event->accept();
    Terminate();
    return;
  }
  bool canClose = true;
  Guarded([&] { canClose = FormCloseQuery(); });
  if (!canClose) {
    event->ignore();
    return;
  }
  Guarded([this] { FormClose(); });
  event->accept();
  Terminate();
}

}  // namespace lomaxit::app
