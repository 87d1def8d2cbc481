#include "app/unit1.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDialog>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QShowEvent>
#include <QTableWidget>
#include <QThread>
#include <QTimeZone>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>
#ifdef __linux__
#include <pthread.h>
#endif

#include "app/application.h"
#include "app/icon.h"
#include "app/profile_editor.h"
#include "app/text_codec.h"
#include "import/interrupt.h"
#include "import/reject.h"
#include "import/row.h"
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
                                               const QString& informative, const QString& details) {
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
  if (!details.isEmpty()) box.setDetailedText(details);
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

namespace {

// Runs `call` on the window's thread and waits for it; at once when already there.
template <class F>
void OnWindowThread(QObject* window, F&& call) {
  if (QThread::currentThread() == window->thread()) {
    call();
    return;
  }
  QMetaObject::invokeMethod(window, std::forward<F>(call), Qt::BlockingQueuedConnection);
}

// Why a connect failed, in the user's words, by the server's error codes; empty when the
// codes say nothing this window can put better than the server's own words.
QString ConnectReason(const Status& status) {
  if (!job::ClientLibraryLoaded())
    return QStringLiteral(
        "Не найдена клиентская библиотека Firebird (fbclient): установите "
        "клиент Firebird.");
  if (status.code() == Status::Code::kTimedOut)
    return QStringLiteral("Сервер базы данных не ответил вовремя.");
  constexpr intptr_t kLogin = 335544472;         // isc_login
  constexpr intptr_t kIoError = 335544344;       // isc_io_error: no such file
  constexpr intptr_t kBadDbFormat = 335544323;   // isc_bad_db_format
  constexpr intptr_t kNetworkError = 335544721;  // isc_network_error: no server at the address
  constexpr intptr_t kNetRead = 335544726, kNetWrite = 335544727;
  constexpr intptr_t kUnavailable = 335544375;  // isc_unavailable
  if (status.HasServerCode(kLogin)) return QStringLiteral("Неверное имя пользователя или пароль.");
  if (status.HasServerCode(kIoError) || status.HasServerCode(kBadDbFormat))
    return QStringLiteral("База данных не найдена: проверьте путь к файлу базы.");
  if (status.HasServerCode(kNetworkError) || status.HasServerCode(kNetRead) ||
      status.HasServerCode(kNetWrite) || status.HasServerCode(kUnavailable))
    return QStringLiteral("Сервер базы данных недоступен: проверьте имя сервера и сеть.");
  return QString();
}

// What a rejected line's reason is, in the user's words.
QString RejectText(RejectReason reason) {
  switch (reason) {
    case RejectReason::kTooLong:
      return QStringLiteral("строка длиннее 32768 байт");
    case RejectReason::kNotConverted:
      return QStringLiteral("текст не в UTF-8 или с символом, которого нет в Windows-1251");
    case RejectReason::kNulByte:
      return QStringLiteral("в строке нулевой байт (файл не текстовый?)");
    case RejectReason::kBadId:
      return QStringLiteral("идентификатор не целое число");
    case RejectReason::kIdOutOfRange:
      return QStringLiteral("идентификатор вне допустимого диапазона");
    case RejectReason::kNoName:
      return QStringLiteral("не указаны фамилия или ФИО");
    case RejectReason::kBadCard:
      return QStringLiteral("номер карты не распознан");
    case RejectReason::kSheetNumber:
      return QStringLiteral("в ячейке идентификатора или карты дробное число");
    case RejectReason::kSheetFormula:
      return QStringLiteral("в ячейке формула без сохранённого значения");
    case RejectReason::kNone:
      break;
  }
  return QStringLiteral("строка не прошла проверку");
}

// Why a line was not stored, in the user's words: the common refusals of the server by its
// error codes, else by the status's code.
QString FailureText(const Status& status) {
  if (status.serverCode() != 0) {
    constexpr intptr_t kConvert = 335544334;  // isc_convert_error: a date or number unread
    constexpr intptr_t kArith = 335544321, kTruncation = 335544914;  // string truncation
    constexpr intptr_t kDeadlock = 335544336, kUpdateConflict = 335544451,
                       kLockConflict = 335544878;  // a lock held by another transaction
    constexpr intptr_t kNoPriv = 335544352;        // isc_no_priv
    constexpr intptr_t kUnique = 335544665;        // isc_unique_key_violation
    if (status.HasServerCode(kConvert))
      return QStringLiteral("сервер не может прочитать дату или число в строке");
    if (status.HasServerCode(kTruncation) || status.HasServerCode(kArith))
      return QStringLiteral("текст длиннее, чем вмещает поле базы");
    if (status.HasServerCode(kLockConflict) || status.HasServerCode(kUpdateConflict) ||
        status.HasServerCode(kDeadlock))
      return QStringLiteral("запись занята другим пользователем");
    if (status.HasServerCode(kNoPriv)) return QStringLiteral("нет прав на запись в базу");
    if (status.HasServerCode(kUnique)) return QStringLiteral("такая запись в базе уже есть");
  }
  switch (status.code()) {
    case Status::Code::kFailed:
      return QStringLiteral("сервер отказался записать строку");
    case Status::Code::kConnectionLost:
      return QStringLiteral("связь с сервером потеряна");
    case Status::Code::kTimedOut:
      return QStringLiteral("сервер не ответил вовремя");
    case Status::Code::kIoError:
      return QStringLiteral("файл не удалось дочитать");
    case Status::Code::kCancelled:
      return QStringLiteral("вызов отменён на сервере");
    default:
      return QStringLiteral("строка не записана");
  }
}

// What the system said of a file it could not open or read, in the user's words.
QString SystemErrorText(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return QStringLiteral("такого файла нет");
    case EACCES:
    case EPERM:
      return QStringLiteral("нет прав на чтение файла или он занят другой программой");
    case EISDIR:
      return QStringLiteral("это папка, а не файл");
    case EIO:
      return QStringLiteral("ошибка чтения с диска или из сети");
    case EMFILE:
    case ENFILE:
      return QStringLiteral("открыто слишком много файлов");
    default:
      return QStringLiteral("ошибка системы %1").arg(error);
  }
}

// Why a run did not start or stopped before the end of its data, in the user's words, by the
// job's values: the stage, the status's code, what was wrong with the input. `file` is the
// input's path.
QString RunFailureText(const job::JobResult& result, const QString& file) {
  const Status& status = result.status;
  const QString name = QStringLiteral("«%1»").arg(file);
  switch (result.inputFault) {
    case InputFault::kCannotOpen:
      return QStringLiteral("Не удалось открыть файл %1: %2.")
          .arg(name, SystemErrorText(status.systemError()));
    case InputFault::kCrOnly:
      return QStringLiteral(
                 "Файл %1 не прочитан: строки в нём разделены одним символом CR, без перевода "
                 "строки. Сохраните его с концами строк CR LF.")
          .arg(name);
    case InputFault::kWideMark:
      return QStringLiteral(
                 "Файл %1 не прочитан: он в кодировке %2 (начинается с её метки порядка "
                 "байтов). Сохраните его в Windows-1251 или UTF-8.")
          .arg(name, QString::fromStdString(result.wideMark));
    case InputFault::kSpreadsheet:
      if (result.stage == job::Stage::kRun)
        return QStringLiteral("Книгу %1 не удалось дочитать: файл повреждён. Импорт прерван.")
            .arg(name);
      switch (SniffFile(ToFileName(file))) {
        case FileKind::kOle2:
          return QStringLiteral(
                     "Файл %1 — книга Excel 97–2003 (.xls) или книга с паролем: такие не "
                     "читаются. Сохраните её как .xlsx без пароля или как текст с разделителями.")
              .arg(name);
        case FileKind::kZip:
          return QStringLiteral(
                     "Файл %1 — ZIP-архив, который не читается как книга Excel (.xlsx) или "
                     "OpenDocument (.ods): он повреждён или это другой архив.")
              .arg(name);
        default:
          return QStringLiteral(
                     "Книгу %1 не удалось прочитать: файл повреждён или в нём нет листа с "
                     "данными.")
              .arg(name);
      }
    case InputFault::kReadFailed:
      return QStringLiteral("Файл %1 не удалось дочитать: %2. Импорт прерван.")
          .arg(name, SystemErrorText(status.systemError()));
    case InputFault::kCut:
      return QStringLiteral(
                 "Файл %1 стал короче, пока его читали (его меняет другая программа). Импорт "
                 "прерван.")
          .arg(name);
    case InputFault::kEndlessLine:
      return QStringLiteral(
                 "Файл %1 не похож на текст: в нём 64 МиБ без конца строки. Импорт прерван.")
          .arg(name);
    case InputFault::kNone:
      break;
  }
  const QString folder = QFile::decodeName(QByteArray::fromStdString(job::JournalFolder("")));
  if (result.stage == job::Stage::kStart)
    return status.code() == Status::Code::kRejected
               ? QStringLiteral(
                     "Импорт не начат: папку журнала импортов «%1» могут менять другие "
                     "пользователи.")
                     .arg(folder)
               : QStringLiteral("Импорт не начат: не удалось создать журнал импорта в папке «%1».")
                     .arg(folder);
  if (result.journalFailed)
    return QStringLiteral(
               "Журнал импорта в папке «%1» не удалось записать: импорт остановлен, строки после "
               "последней записи в журнал не сохранены.")
        .arg(folder);
  switch (status.code()) {
    case Status::Code::kConnectionLost:
      return QStringLiteral("Связь с сервером базы данных потеряна: импорт прерван.");
    case Status::Code::kTimedOut:
      return QStringLiteral("Сервер базы данных не ответил вовремя: импорт прерван.");
    case Status::Code::kFailed:
      return QStringLiteral("Сервер базы данных не смог сохранить строки: импорт прерван.");
    case Status::Code::kIoError:
      return QStringLiteral("Файл %1 не удалось прочитать.").arg(name);
    default:
      return QStringLiteral("Импорт прерван.");
  }
}

// The server's own words behind a failure, for the details of its box; empty when the failure
// is not the server's.
QString ServerWords(const Status& status) {
  if (status.serverCode() == 0 && !status.IsConnectionLost() &&
      status.code() != Status::Code::kFailed)
    return QString();
  return FromMessage(status.message());
}

// A column of USERS as the user knows it; its own name when the window has no word for it.
QString ColumnText(const char* column) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"FAMILY", "фамилия"},
      {"NAME", "имя"},
      {"FNAME", "отчество"},
      {"GROUP", "группа"},
      {"PHONE", "телефон"},
      {"MOBIL_PHONE", "мобильный телефон"},
      {"PASP_SERIES", "серия документа"},
      {"PASP_NUMBER", "номер документа"},
      {"PASP_COMMENT", "кем выдан документ"},
      {"BIRTHDAY", "дата рождения"},
      {"COMMENT", "примечание"},
      {"ADDRESS", "адрес"},
      {"POSITION", "должность"},
      {"TA_MARK", "учёт времени"},
      {"ACTIVATE", "начало действия"},
      {"DEACTIVATE", "конец действия"},
      {"DEPT_ID", "отдел"},
      {"ACC_LVL", "уровень доступа"}};
  for (const auto& [name, text] : kNames)
    if (std::strcmp(name, column) == 0) return QString::fromUtf8(text);
  return QString::fromLatin1(column);
}

// What a checked line would do to its person.
QString PlanAction(const db::RowReport& r) {
  if (r.unchanged || (!r.inserted && r.compared && r.changes.empty()))
    return QStringLiteral("без изменений");
  if (r.inserted) return QStringLiteral("добавление");
  QStringList fields;
  for (const db::ColumnChange& c : r.changes) fields << ColumnText(c.column);
  if (fields.isEmpty()) return QStringLiteral("обновление");
  return QStringLiteral("обновление (%1)").arg(fields.join(QStringLiteral(", ")));
}

// A card's code as the file writes it.
QString CardText(int32_t cardCode) {
  return QString::fromStdString(CardNumberText(cardCode));
}

// What a checked line would do to its card; empty when it gives none.
QString PlanCard(const db::RowReport& r) {
  if (!r.cardAssigned) return QString();
  const QString card = CardText(r.cardCode);
  using Change = db::RowReport::CardChange;
  switch (r.cardChange) {
    case Change::kNew:
      return QStringLiteral("карта %1 выдаётся впервые").arg(card);
    case Change::kReplaced:
      return QStringLiteral("карта %1 выдаётся заново").arg(card);
    case Change::kReactivated:
      return QStringLiteral("карта %1 снова действует").arg(card);
    case Change::kMoved:
      return QStringLiteral("карта %1 переходит от человека №%2").arg(card).arg(r.cardMovedFrom);
    case Change::kTakenOver:
      return QStringLiteral("карта %1 без владельца закрепляется").arg(card);
    case Change::kNone:
      break;
  }
  return QStringLiteral("карта %1").arg(card);
}

// The person's name as the line gives it; empty when none.
QString LineName(const Row& row) {
  const std::string last = row.GetLastName();
  if (last.empty()) return QString();
  const std::string first = row.GetFirstName(), middle = row.GetMiddleName();
  return FromWin1251(last + (first == " " ? "" : " " + first) +
                     (middle == " " ? "" : " " + middle));
}

}  // namespace

QString SummaryLine(const RunSummary& s) {
  QString line = QStringLiteral(
                     "Импортировано %1 из %2 строк: добавлено %3, обновлено %4, "
                     "без изменений %5, отклонено %6, ошибок %7")
                     .arg(s.added + s.updated + s.unchanged)
                     .arg(s.records)
                     .arg(s.added)
                     .arg(s.updated)
                     .arg(s.unchanged)
                     .arg(s.rejected)
                     .arg(s.failed);
  if (s.uncertain > 0) line += QStringLiteral(", неизвестно %1").arg(s.uncertain);
  if (s.cancelled)
    line += QStringLiteral("; отменён на строке %1").arg(s.lastLineNo);
  else if (s.stopped)
    line += QStringLiteral("; прерван на строке %1").arg(s.lastLineNo);
  return line + u'.';
}

// What the run tells the window. It runs on the job's thread: what the window shows is handed
// to the window's thread, and nothing here touches a widget.
class TForm1::Observer : public job::JobObserver {
 public:
  Observer(TForm1& form, bool plan) : form_(form), plan_(plan) {}
  void FirstLineSkipped(const std::string& raw) override {
    header_ = QByteArray(raw.data(), static_cast<qsizetype>(raw.size()));
  }
  void LineDone(const job::LineResult& line) override {
    lineNo_ = line.lineNo;
    if (plan_) Plan(line);
    if (line.uncertain) {
      ++summary_.uncertain;
      Add(line, QStringLiteral("связь потеряна при записи: строка могла сохраниться или нет"));
      return;
    }
    if (line.status.ok()) {
      if (line.report != nullptr && line.report->unchanged)
        ++summary_.unchanged;
      else if (line.report != nullptr && line.report->inserted)
        ++summary_.added;
      else
        ++summary_.updated;
      return;
    }
    if (line.status.code() == Status::Code::kRejected) {
      ++summary_.rejected;
      Add(line, RejectText(line.row.Reason()));
    } else {
      ++summary_.failed;
      // The server's lines side by side in one cell, not its line feeds escaped.
      std::string words = line.status.message();
      std::replace(words.begin(), words.end(), '\n', ' ');
      Add(line, FailureText(line.status), FromMessage(words));
    }
  }
  void Counters(int32_t records, int32_t errors) override {
    uint64_t position = 0, size = 0;
    if (const LineSource* input = form_.Job.input()) {
      position = input->Position();
      size = input->Size();
    }
    const int64_t lineNo = lineNo_;
    QMetaObject::invokeMethod(
        &form_,
        [form = &form_, records, errors, lineNo, position, size] {
          form->lblRecords->setText(QString::number(records));
          form->lblError->setText(QString::number(errors));
          form->ShowProgress(records, lineNo, position, size);
        },
        Qt::QueuedConnection);
  }
  bool StopRequested() override { return app::Terminated() || InterruptRequested(); }
  void ProcessEvents() override {
    // Without a hook the window handles its events on its own thread while the run goes on.
    if (form_.BetweenLines)
      OnWindowThread(&form_, [this] {
        form_.BetweenLines();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
      });
    // Cancel and the close question ask; the run's own thread stops it before its next line.
    if (form_.stopRequested_) form_.Job.Cancel();
  }
  void RunningChanged(bool running) override {
    OnWindowThread(&form_, [this, running] {
      form_.EnableControls(!running);
      if (running) {
        form_.runStartedMs_ = QDateTime::currentMSecsSinceEpoch();
        form_.ShowStrip(true);
      }
    });
  }

  RunSummary summary_;
  QList<LineProblem> problems_;
  QList<LinePlan> lines_;  // the dry run's, line by line
  QByteArray header_;

 private:
  void Add(const job::LineResult& line, const QString& reason, const QString& server = {}) {
    LineProblem p;
    p.lineNo = line.lineNo;
    p.name = LineName(line.row);
    p.reason = reason;
    p.serverText = server;
    p.raw = QByteArray(line.raw.data(), static_cast<qsizetype>(line.raw.size()));
    problems_.append(std::move(p));
  }

  void Plan(const job::LineResult& line) {
    LinePlan p;
    p.lineNo = line.lineNo;
    p.name = LineName(line.row);
    if (line.uncertain)
      p.action = QStringLiteral("ошибка (связь с сервером потеряна)");
    else if (line.status.ok() && line.report != nullptr)
      p.action = PlanAction(*line.report);
    else if (line.status.code() == Status::Code::kRejected)
      p.action = QStringLiteral("отклонена (%1)").arg(RejectText(line.row.Reason()));
    else
      p.action = QStringLiteral("ошибка (%1)").arg(FailureText(line.status));
    if (line.report != nullptr && line.status.ok()) p.card = PlanCard(*line.report);
    lines_.append(std::move(p));
  }

  TForm1& form_;
  bool plan_ = false;
  int64_t lineNo_ = 0;
};

TForm1::TForm1(QStringList arguments, QWidget* parent)
    : QWidget(parent), arguments_(std::move(arguments)) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(kTitle);
  setWindowIcon(ProgramIcon());
  setFont(WindowFont());
  // The design's 394 by 226, the profile editor's button, and the strip below.
  setFixedSize(424, 306);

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

  // The strip below, from the first start: the check and the undo are there before any run,
  // and the window keeps one size. Progress during a run, then the run's result.
  pbProgress = new QProgressBar(this);
  pbProgress->setObjectName(QStringLiteral("pbProgress"));
  pbProgress->setGeometry(8, 232, 408, 17);
  pbProgress->setRange(0, 1000);
  pbProgress->setTextVisible(false);
  lblProgress = new QLabel(this);
  lblProgress->setObjectName(QStringLiteral("lblProgress"));
  lblProgress->setGeometry(8, 254, 408, 13);
  lblResult = new QLabel(this);
  lblResult->setObjectName(QStringLiteral("lblResult"));
  lblResult->setGeometry(8, 230, 320, 40);
  lblResult->setWordWrap(true);
  lblResult->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  butDetails = button(QStringLiteral("Подробнее…"), 336, 237, 81, 25);
  butDetails->setObjectName(QStringLiteral("butDetails"));
  // The strip's second row: what can be done with a file besides importing it.
  butCheck = button(QStringLiteral("Проверить…"), 8, 274, 81, 25);
  butCheck->setObjectName(QStringLiteral("butCheck"));
  butCheck->setToolTip(
      QStringLiteral("Показать, что импорт сделает с каждой строкой, ничего не меняя"));
  butUndo = button(QStringLiteral("Отменить импорт…"), 96, 274, 121, 25);
  butUndo->setObjectName(QStringLiteral("butUndo"));
  // After the design's controls; ordered while all of them take the focus (ShowStrip then
  // takes Details out while it is hidden).
  QWidget::setTabOrder(butEditProfile, butDetails);
  QWidget::setTabOrder(butDetails, butCheck);
  QWidget::setTabOrder(butCheck, butUndo);
  ShowStrip(false);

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

  SaveDialog1 = new QFileDialog(this);
  SaveDialog1->setObjectName(QStringLiteral("SaveDialog1"));
  SaveDialog1->setAcceptMode(QFileDialog::AcceptSave);
  SaveDialog1->setFileMode(QFileDialog::AnyFile);
  SaveDialog1->setNameFilter(QStringLiteral("Текстовые файлы (*.txt)"));
  SaveDialog1->setDefaultSuffix(QStringLiteral("txt"));

  MessageBox = [this](const QString& text, QMessageBox::Icon icon,
                      QMessageBox::StandardButtons buttons,
                      QMessageBox::StandardButton defaultButton, const QString& informative) {
    return StandardMessageBox(this, text, icon, buttons, defaultButton, informative,
                              MessageDetails);
  };
  ExecuteDialog = StandardDialog;

  connect(butRun, &QPushButton::clicked, this, [this] { Guarded([this] { butRunClick(); }); });
  connect(butCancel, &QPushButton::clicked, this,
          [this] { Guarded([this] { butCancelClick(); }); });
  connect(butSelProfile, &QPushButton::clicked, this,
          [this] { Guarded([this] { butSelProfileClick(); }); });
  connect(butEditProfile, &QPushButton::clicked, this,
          [this] { Guarded([this] { butEditProfileClick(); }); });
  connect(butDetails, &QPushButton::clicked, this,
          [this] { Guarded([this] { butDetailsClick(); }); });
  connect(butCheck, &QPushButton::clicked, this, [this] { Guarded([this] { butCheckClick(); }); });
  connect(butUndo, &QPushButton::clicked, this, [this] { Guarded([this] { butUndoClick(); }); });
}

TForm1::~TForm1() = default;

void TForm1::EnableControls(bool enabled) {
  for (QWidget* w : std::initializer_list<QWidget*>{
           Label1, Label2, Label3, Label6, edDatabase, edUserName, edPassword, edProfile,
           butSelProfile, butEditProfile, cbSkipFirstLine, butRun})
    w->setEnabled(enabled);
  butCancel->setEnabled(!enabled);
  butDetails->setEnabled(enabled);
  butCheck->setEnabled(enabled);
  butUndo->setEnabled(enabled);
}

void TForm1::ShowStrip(bool progress) {
  pbProgress->setVisible(progress);
  lblProgress->setVisible(progress);
  lblResult->setVisible(!progress);
  butDetails->setVisible(!progress && !Problems.isEmpty());
  // In the tab order, after the existing controls, only while it can be used.
  butDetails->setFocusPolicy(butDetails->isVisibleTo(this) ? Qt::StrongFocus : Qt::NoFocus);
}

void TForm1::ShowProgress(int32_t records, int64_t lineNo, uint64_t position, uint64_t size) {
  if (size == 0 || position > size) {
    pbProgress->setRange(0, 0);  // a pipe: no end known
    lblProgress->setText(QStringLiteral("строка %1").arg(lineNo));
    return;
  }
  pbProgress->setRange(0, 1000);
  pbProgress->setValue(static_cast<int>(position * 1000 / size));
  // The lines to come, from the bytes a line has taken so far.
  const int64_t expected =
      position == 0 ? records
                    : static_cast<int64_t>(double(records) * double(size) / double(position) + 0.5);
  QString text =
      QStringLiteral("строка %1 из ≈%2").arg(lineNo).arg(std::max<int64_t>(expected, lineNo));
  const qint64 elapsed = QDateTime::currentMSecsSinceEpoch() - runStartedMs_;
  if (position > 0 && elapsed > 1000) {
    const auto left =
        static_cast<qint64>(double(elapsed) * double(size - position) / double(position) / 1000.0);
    text += left >= 60 ? QStringLiteral(", осталось ≈%1 мин %2 с").arg(left / 60).arg(left % 60)
                       : QStringLiteral(", осталось ≈%1 с").arg(left);
  }
  lblProgress->setText(text);
}

void TForm1::StopRun() {
  stopRequested_ = true;
  if (!jobBusy_) Job.Cancel();
}

void TForm1::RunJob(const std::optional<QString>& batchFile, bool dryRun) {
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
  request.run.scope = dryRun ? job::Scope::kDryRun : job::Scope::kCommitPerLine;
  request.run.skipFirstLine = cbSkipFirstLine->isChecked();
  // The input's path as the user chose it, for what the window tells of it.
  auto inputFile = std::make_shared<QString>(batchFile.value_or(QString()));
  if (batchFile) {
    request.order = job::InputOrder::kAfterSchemaStep;
    request.inputPath = ToFileName(*batchFile);
  } else {
    request.order = job::InputOrder::kChosenAfterConnect;
  }
  // The run's journal, before anything is written: without one the run does not start.
  std::unique_ptr<job::Journal> journal;
  // The journal's profile name is read here, on the window's thread.
  const std::string profileName = ToFileName(edProfile->text());
  // The dry run changes nothing: nothing to take back, no journal.
  if (!dryRun)
    request.beforeRun = [&request, &journal, profileName](const std::string& path,
                                                          job::RunOptions* run) {
      job::RunInfo info;
      info.mode = "per line";
      info.file = path;
      job::HashFile(info.file, &info.fileHash, &info.fileSize);
      info.database = request.connection.Database;
      info.user = request.connection.UserName;
      info.profile = profileName;
      Status started = job::Journal::Start(job::JournalFolder(""), info, &journal);
      run->journal = journal.get();
      return started;
    };
  if (!batchFile) {
    // The open dialog is the window's: shown on its thread while the job waits.
    request.chooseInput = [this, &request, inputFile]() -> std::optional<std::string> {
      std::optional<std::string> file;
      OnWindowThread(this, [&] {
        const std::optional<QString> chosen = ExecuteDialog(*OpenDialog1);
        if (!chosen) return;
        *inputFile = *chosen;
        const std::string path = ToFileName(*chosen);
        // A workbook of several sheets: which one, as --sheet says on the command line. One
        // that cannot be read is told by the run, as every file that cannot be opened.
        std::vector<std::string> sheets;
        if (IsSpreadsheetKind(SniffFile(path)) && ListSheets(path, &sheets).ok() &&
            sheets.size() > 1) {
          QStringList items;
          for (const std::string& name : sheets) items << QString::fromStdString(name);
          bool ok = false;
          const QString item =
              QInputDialog::getItem(this, QStringLiteral("Лист книги"),
                                    QStringLiteral("Какой лист загрузить:"), items, 0, false, &ok);
          if (!ok) return;
          request.sheet = item.toStdString();
        }
        file = path;
      });
      return file;
    };
  }
  stopRequested_ = false;
  request.connection.StopRequested = &stopRequested_;
  MessageDetails.clear();
  Observer observer(*this, dryRun);
  job::JobResult result;
  // The job on a thread of its own, so that a server that is slow to answer never holds the
  // window: it repaints, and Cancel and the close box are handled, while a call waits. This
  // returns only when the job has ended, as the run did on the window's thread.
  std::atomic<bool> done{false};
  std::exception_ptr escaped;
  jobBusy_ = true;
  std::thread worker([&] {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "lomaxit-job");  // for whoever watches the process
#endif
    try {
      result = Job.Execute(request, observer);
    } catch (...) {
      escaped = std::current_exception();  // shown on the window's thread, as before
    }
    done = true;
    // Wakes the wait below.
    QMetaObject::invokeMethod(
        this, [] {}, Qt::QueuedConnection);
  });
  QEventLoop wait;
  while (!done) {
    // A terminate request ends every event loop of the thread at once; a wait for events goes
    // on regardless.
    wait.processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
  }
  worker.join();
  jobBusy_ = false;
  if (escaped) std::rethrow_exception(escaped);
  // What the job posted before it ended (the last counters) is shown before its result.
  QCoreApplication::sendPostedEvents(this);
  if (dryRun && result.stage >= job::Stage::kRun) {
    // The strip keeps the last import's result; the check has its own table.
    Plan = observer.lines_;
    ShowStrip(false);
    ShowPlan();
  } else if (result.stage >= job::Stage::kRun) {
    RunSummary summary = observer.summary_;
    summary.records = result.records;
    summary.cancelled = result.cancelled;
    summary.stopped = !result.cancelled && !result.status.ok();
    summary.lastLineNo = result.lastLineNo;
    Problems = observer.problems_;
    SkippedHeader = observer.header_;
    const QString line = SummaryLine(summary);
    lblResult->setText(line);
    lblResult->setToolTip(line);
    ShowStrip(false);
    if (DetailsDialog != nullptr) FillDetails();
    (void)SaveLastRun(line);
  }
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
      // Else the reason, by the server's codes, under the box's text, and the server's own
      // words under its details.
      MessageDetails = FromMessage(result.status.message());
      if (result.readOnly) {
        MessageBox(kConnectFailedMessage, QMessageBox::Critical, QMessageBox::Ok, QMessageBox::Ok,
                   QStringLiteral("База данных открыта только для чтения (read-only): записать "
                                  "в неё нельзя."));
        return;
      }
      MessageBox(kConnectFailedMessage, QMessageBox::Critical, QMessageBox::Ok, QMessageBox::Ok,
                 ConnectReason(result.status));
      return;
    case job::Stage::kInput:
      // No file chosen, or a batch start's file that does not exist: nothing to tell.
      if (result.status.code() == Status::Code::kCancelled) return;
      break;
    default:
      break;
  }
  // A file that cannot be opened, a journal that cannot be started, a connection lost in the
  // run: the run has stopped and the controls are idle again. The reason is shown once, in
  // the user's words, the server's own under the details.
  if (!result.status.ok())
    ShowError(RunFailureText(result, *inputFile), ServerWords(result.status));
}

void TForm1::butRunClick() {
  RunJob(std::nullopt);
}

void TForm1::ImportFile(const QString& fileName) {
  RunJob(fileName);
}

void TForm1::butCancelClick() {
  StopRun();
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

void TForm1::butDetailsClick() {
  if (DetailsDialog == nullptr) {
    DetailsDialog = new QDialog(this);
    DetailsDialog->setObjectName(QStringLiteral("DetailsDialog"));
    DetailsDialog->setWindowTitle(QStringLiteral("Отклонённые и неудачные строки"));
    DetailsDialog->resize(760, 360);
    auto* layout = new QVBoxLayout(DetailsDialog);
    gridProblems = new QTableWidget(0, 4, DetailsDialog);
    gridProblems->setObjectName(QStringLiteral("gridProblems"));
    gridProblems->setHorizontalHeaderLabels({QStringLiteral("Строка"), QStringLiteral("Человек"),
                                             QStringLiteral("Причина"),
                                             QStringLiteral("Текст сервера")});
    gridProblems->setEditTriggers(QAbstractItemView::NoEditTriggers);
    gridProblems->verticalHeader()->hide();
    gridProblems->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(gridProblems);
    auto* buttons = new QHBoxLayout;
    butSaveRejects =
        new QPushButton(QStringLiteral("Сохранить отклонённые строки…"), DetailsDialog);
    butSaveRejects->setObjectName(QStringLiteral("butSaveRejects"));
    butSaveRejects->setAutoDefault(false);
    auto* close = new QPushButton(QStringLiteral("Закрыть"), DetailsDialog);
    buttons->addWidget(butSaveRejects);
    buttons->addStretch();
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(close, &QPushButton::clicked, DetailsDialog, &QDialog::accept);
    connect(butSaveRejects, &QPushButton::clicked, this, [this] {
      Guarded([this] {
        const std::optional<QString> path = ExecuteDialog(*SaveDialog1);
        if (!path) return;
        // Said in the dialog itself: the window has no message box for it.
        const Status saved = SaveRejects(*path);
        DetailsDialog->setWindowTitle(
            saved.ok() ? QStringLiteral("Строки сохранены в %1").arg(FileNamePart(*path))
                       : FromMessage(saved.message()));
      });
    });
  }
  FillDetails();
  DetailsDialog->open();
}

void TForm1::butCheckClick() {
  RunJob(std::nullopt, true);
}

void TForm1::ShowPlan() {
  if (CheckDialog == nullptr) {
    CheckDialog = new QDialog(this);
    CheckDialog->setObjectName(QStringLiteral("CheckDialog"));
    CheckDialog->setWindowTitle(QStringLiteral("Проверка файла: что сделает импорт"));
    CheckDialog->resize(760, 360);
    auto* layout = new QVBoxLayout(CheckDialog);
    gridCheck = new QTableWidget(0, 4, CheckDialog);
    gridCheck->setObjectName(QStringLiteral("gridCheck"));
    gridCheck->setHorizontalHeaderLabels({QStringLiteral("Строка"), QStringLiteral("Человек"),
                                          QStringLiteral("Что будет"), QStringLiteral("Карта")});
    gridCheck->setEditTriggers(QAbstractItemView::NoEditTriggers);
    gridCheck->verticalHeader()->hide();
    gridCheck->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(gridCheck);
    auto* note =
        new QLabel(QStringLiteral("Проверка ничего не изменила в базе данных."), CheckDialog);
    layout->addWidget(note);
    auto* buttons = new QHBoxLayout;
    auto* close = new QPushButton(QStringLiteral("Закрыть"), CheckDialog);
    buttons->addStretch();
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(close, &QPushButton::clicked, CheckDialog, &QDialog::accept);
  }
  gridCheck->setRowCount(static_cast<int>(Plan.size()));
  for (int i = 0; i < Plan.size(); ++i) {
    const LinePlan& p = Plan[i];
    const QString cells[] = {QString::number(p.lineNo), p.name, p.action, p.card};
    for (int c = 0; c < 4; ++c) gridCheck->setItem(i, c, new QTableWidgetItem(cells[c]));
  }
  gridCheck->resizeColumnsToContents();
  CheckDialog->open();
}

namespace {

// Runs `work` on a thread of its own and handles the window's events until it has ended, so
// that a slow server never holds the window.
template <class F>
void OffWindowThread(QObject* window, F&& work) {
  std::atomic<bool> done{false};
  std::exception_ptr escaped;
  std::thread worker([&] {
    try {
      work();
    } catch (...) {
      escaped = std::current_exception();
    }
    done = true;
    QMetaObject::invokeMethod(
        window, [] {}, Qt::QueuedConnection);
  });
  QEventLoop wait;
  while (!done) wait.processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
  worker.join();
  if (escaped) std::rethrow_exception(escaped);
}

// A path of the journal (the system's file name bytes) for the screen.
QString PathText(const std::string& path) {
  return QFile::decodeName(QByteArray::fromStdString(path));
}

// A person as the undo names them: the number, and the name the run left.
QString PersonText(const job::UndoChange& c) {
  QString text = QStringLiteral("человек №%1").arg(c.userId);
  if (!c.name.empty()) text += QStringLiteral(" (%1)").arg(FromWin1251(c.name));
  return text;
}

enum UndoList { kUndoDone, kUndoConflict, kUndoKept };

// What an undo does to a change, or why it leaves it, in the user's words.
QStringList UndoRow(const job::UndoChange& c, UndoList list) {
  using Kind = job::UndoChange::Kind;
  QString who, what;
  switch (c.kind) {
    case Kind::kPerson:
      who = PersonText(c);
      what = QStringLiteral("прежние данные вернутся");
      break;
    case Kind::kPersonInserted:
      who = PersonText(c);
      what = QStringLiteral("будет удалён (добавлен импортом)");
      break;
    case Kind::kCard:
      who = QStringLiteral("карта %1 человека №%2").arg(CardText(c.card)).arg(c.userId);
      switch (c.cardAction) {
        case job::UndoChange::CardAction::kGiveBack:
          what = QStringLiteral("вернётся, как была до импорта");
          break;
        case job::UndoChange::CardAction::kDelete:
          what = QStringLiteral("будет удалена (выдана импортом)");
          break;
        case job::UndoChange::CardAction::kPutBack:
          what = QStringLiteral("будет восстановлена (импорт её освободил)");
          break;
      }
      break;
    case Kind::kDepartment:
      who = QStringLiteral("отдел «%1»").arg(FromWin1251(c.name));
      what = QStringLiteral("будет удалён (создан импортом)");
      break;
  }
  if (list == kUndoConflict)
    what = QStringLiteral("конфликт: изменено после импорта, останется как есть");
  if (list == kUndoKept) what = QStringLiteral("останется: используется или переименован");
  QStringList fields;
  for (const db::ColumnChange& f : c.fields) fields << ColumnText(f.column);
  return {who, what, fields.join(QStringLiteral(", "))};
}

}  // namespace

void TForm1::butUndoClick() {
  if (UndoDialog == nullptr) {
    UndoDialog = new QDialog(this);
    UndoDialog->setObjectName(QStringLiteral("UndoDialog"));
    UndoDialog->setWindowTitle(QStringLiteral("Отмена импорта"));
    UndoDialog->resize(760, 480);
    auto* layout = new QVBoxLayout(UndoDialog);
    layout->addWidget(new QLabel(QStringLiteral("Импорты из журнала:"), UndoDialog));
    gridRuns = new QTableWidget(0, 5, UndoDialog);
    gridRuns->setObjectName(QStringLiteral("gridRuns"));
    gridRuns->setHorizontalHeaderLabels({QStringLiteral("Время"), QStringLiteral("Файл"),
                                         QStringLiteral("База данных"), QStringLiteral("Строк"),
                                         QStringLiteral("Ошибок")});
    gridRuns->setEditTriggers(QAbstractItemView::NoEditTriggers);
    gridRuns->setSelectionBehavior(QAbstractItemView::SelectRows);
    gridRuns->setSelectionMode(QAbstractItemView::SingleSelection);
    gridRuns->verticalHeader()->hide();
    gridRuns->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(gridRuns);
    layout->addWidget(new QLabel(QStringLiteral("Что сделает отмена:"), UndoDialog));
    gridUndo = new QTableWidget(0, 3, UndoDialog);
    gridUndo->setObjectName(QStringLiteral("gridUndo"));
    gridUndo->setHorizontalHeaderLabels(
        {QStringLiteral("Что"), QStringLiteral("Действие"), QStringLiteral("Поля")});
    gridUndo->setEditTriggers(QAbstractItemView::NoEditTriggers);
    gridUndo->verticalHeader()->hide();
    gridUndo->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(gridUndo);
    lblUndo = new QLabel(UndoDialog);
    lblUndo->setObjectName(QStringLiteral("lblUndo"));
    lblUndo->setWordWrap(true);
    layout->addWidget(lblUndo);
    auto* buttons = new QHBoxLayout;
    butUndoPlan = new QPushButton(QStringLiteral("Показать план"), UndoDialog);
    butUndoPlan->setObjectName(QStringLiteral("butUndoPlan"));
    butUndoRun = new QPushButton(QStringLiteral("Отменить импорт"), UndoDialog);
    butUndoRun->setObjectName(QStringLiteral("butUndoRun"));
    auto* close = new QPushButton(QStringLiteral("Закрыть"), UndoDialog);
    for (QPushButton* b : {butUndoPlan, butUndoRun, close}) b->setAutoDefault(false);
    buttons->addWidget(butUndoPlan);
    buttons->addWidget(butUndoRun);
    buttons->addStretch();
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(close, &QPushButton::clicked, UndoDialog, &QDialog::accept);
    connect(butUndoPlan, &QPushButton::clicked, this,
            [this] { Guarded([this] { UndoChosenRun(true); }); });
    connect(butUndoRun, &QPushButton::clicked, this,
            [this] { Guarded([this] { UndoChosenRun(false); }); });
    // Another run chosen: its plan first.
    connect(gridRuns, &QTableWidget::itemSelectionChanged, this, [this] {
      gridUndo->setRowCount(0);
      butUndoRun->setEnabled(false);
      butUndoPlan->setEnabled(!gridRuns->selectedItems().isEmpty());
    });
  }
  lblUndo->clear();
  FillRuns();
  UndoDialog->open();
}

void TForm1::FillRuns() {
  Runs.clear();
  // Only imports are taken back; an undo is not.
  for (job::JournalRun& run : job::ListRuns(job::JournalFolder("")))
    if (run.info.kind == "import") Runs.push_back(std::move(run));
  std::reverse(Runs.begin(), Runs.end());
  gridRuns->setRowCount(static_cast<int>(Runs.size()));
  for (int i = 0; i < static_cast<int>(Runs.size()); ++i) {
    const job::JournalRun& run = Runs[static_cast<size_t>(i)];
    // The journal keeps UTC; the table shows the local time.
    QDateTime started = QDateTime::fromString(QString::fromStdString(run.started),
                                              QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    started.setTimeZone(QTimeZone::utc());
    const QString cells[] = {
        started.isValid() ? started.toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"))
                          : QString::fromStdString(run.started),
        PathText(run.info.file), PathText(run.info.database),
        run.summary ? QString::number(run.summary->records) : QStringLiteral("прерван"),
        run.summary ? QString::number(run.summary->errors) : QString()};
    for (int c = 0; c < 5; ++c) gridRuns->setItem(i, c, new QTableWidgetItem(cells[c]));
  }
  gridRuns->resizeColumnsToContents();
  gridUndo->setRowCount(0);
  if (!Runs.empty()) gridRuns->selectRow(0);
  butUndoRun->setEnabled(false);
  butUndoPlan->setEnabled(!Runs.empty());
  if (Runs.empty()) lblUndo->setText(QStringLiteral("В журнале нет импортов."));
}

void TForm1::UndoChosenRun(bool dryRun) {
  const int row = gridRuns->currentRow();
  if (row < 0 || row >= static_cast<int>(Runs.size())) return;
  job::JournaledUndoRequest request;
  request.folder = job::JournalFolder("");
  request.runId = Runs[static_cast<size_t>(row)].id;
  // The database the run wrote to, with the window's login.
  request.connection.UserName = ToWin1251(edUserName->text());
  request.connection.Password = ToWin1251(edPassword->text());
  request.connection.ConnectTimeoutSeconds = kConnectTimeoutSeconds;
  request.dryRun = dryRun;
  job::UndoJobResult result;
  for (QPushButton* b : {butUndoPlan, butUndoRun}) b->setEnabled(false);
  lblUndo->setText(dryRun ? QStringLiteral("Составляется план…") : QStringLiteral("Отмена…"));
  OffWindowThread(this, [&] { result = job::UndoJournaledRun(request); });
  butUndoPlan->setEnabled(true);
  if (result.step != job::UndoJobResult::Step::kDone) {
    QString why;
    switch (result.step) {
      case job::UndoJobResult::Step::kJournal:
        why = QStringLiteral("журнал этого импорта не читается");
        break;
      case job::UndoJobResult::Step::kConnect:
        why = QStringLiteral("не удалось подключиться к базе данных");
        break;
      case job::UndoJobResult::Step::kDatabase:
        why = QStringLiteral("это не та база данных, в которую шёл импорт");
        break;
      default:
        why = QStringLiteral("база данных отказалась");
        break;
    }
    if (result.step == job::UndoJobResult::Step::kConnect) {
      if (const QString reason = ConnectReason(result.status); !reason.isEmpty())
        why += QStringLiteral(" (%1)").arg(reason.left(1).toLower() + reason.mid(1).chopped(1));
    }
    // The server's own words stay under the line, for whoever asks.
    lblUndo->setText(QStringLiteral("Ничего не отменено: %1.").arg(why));
    lblUndo->setToolTip(ServerWords(result.status));
    return;
  }
  const job::UndoResult& undo = result.undo;
  gridUndo->setRowCount(0);
  auto add = [this](const std::vector<job::UndoChange>& changes, UndoList list) {
    for (const job::UndoChange& c : changes) {
      const int r = gridUndo->rowCount();
      gridUndo->insertRow(r);
      const QStringList cells = UndoRow(c, list);
      for (int k = 0; k < 3; ++k) gridUndo->setItem(r, k, new QTableWidgetItem(cells[k]));
    }
  };
  add(undo.done, kUndoDone);
  add(undo.conflicts, kUndoConflict);
  add(undo.kept, kUndoKept);
  gridUndo->resizeColumnsToContents();
  QString text = dryRun
                     ? QStringLiteral("План: вернётся изменений %1, конфликтов %2, останется %3.")
                     : QStringLiteral(
                           "Импорт отменён: возвращено изменений %1, конфликтов %2, "
                           "оставлено %3.");
  text = text.arg(undo.done.size()).arg(undo.conflicts.size()).arg(undo.kept.size());
  if (!undo.unknown.empty())
    text += QStringLiteral(" Журнал знает не всё об изменениях: %1.").arg(undo.unknown.size());
  lblUndo->setText(text);
  lblUndo->setToolTip(QString());
  butUndoRun->setEnabled(dryRun);
}

void TForm1::FillDetails() {
  gridProblems->setRowCount(static_cast<int>(Problems.size()));
  for (int i = 0; i < Problems.size(); ++i) {
    const LineProblem& p = Problems[i];
    const QString cells[] = {QString::number(p.lineNo), p.name, p.reason, p.serverText};
    for (int c = 0; c < 4; ++c) gridProblems->setItem(i, c, new QTableWidgetItem(cells[c]));
  }
  gridProblems->resizeColumnsToContents();
  butSaveRejects->setEnabled(!Problems.isEmpty());
}

Status TForm1::SaveRejects(const QString& path) {
  // The lines as the file had them, so that the file can be mended and imported again; the
  // reasons beside it, one line each.
  QSaveFile lines(path), log(path + QStringLiteral(".log"));
  if (!lines.open(QIODevice::WriteOnly) || !log.open(QIODevice::WriteOnly))
    return Status::IoError(
        QStringLiteral("Не удалось записать %1: %2").arg(path, lines.errorString()).toStdString());
  if (!SkippedHeader.isEmpty()) lines.write(SkippedHeader + "\r\n");
  for (const LineProblem& p : Problems) {
    lines.write(p.raw + "\r\n");
    QString why = QStringLiteral("строка %1: %2").arg(p.lineNo).arg(p.reason);
    if (!p.serverText.isEmpty()) why += QStringLiteral(" (%1)").arg(p.serverText);
    log.write(why.toUtf8() + "\n");
  }
  if (!lines.commit() || !log.commit())
    return Status::IoError(QStringLiteral("Не удалось записать %1").arg(path).toStdString());
  return Status::OK();
}

bool TForm1::FormCloseQuery() {
  if (Job.Running()) {
    // Closed by a signal or the end of the session: nobody is there to answer.
    if (!InterruptRequested() &&
        MessageBox(kInterruptQuestion, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No,
                   QMessageBox::Yes, QString()) != QMessageBox::Yes)
      return false;
    StopRun();
  } else if (jobBusy_) {
    // A connect under way (no run yet): the attempt is dropped, nothing is asked.
    RequestInterrupt();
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
  if (!settings.PasswordRead.ok())
    ShowError(QStringLiteral("Сохранённый пароль не удалось прочитать (ключ пароля этого "
                             "пользователя утерян или повреждён): введите пароль заново."),
              FromMessage(settings.PasswordRead.message()));
  // The last run's result, batch starts included; the counters stay empty.
  if (const QString last = LoadLastRun(); !last.isEmpty()) {
    lblResult->setText(last);
    lblResult->setToolTip(last);
  }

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
    ShowError(QStringLiteral("Настройки окна не удалось сохранить: при следующем запуске "
                             "будут прежние."),
              FromMessage(saved.message()));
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
    StopRun();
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
