/*
 * Lets the user map a file's columns to profile keys and shows, line by line, how each would be
 * stored or why it would be rejected. Start loads the profile and reopens the last file;
 * OpenTextFile hands a sample to Model, FillFileGrid builds the grids and drop-downs, and Refresh
 * judges the lines again and repaints them. Questions the verdicts leave open go to a database
 * thread, whose replies return as a queued signal and lead to another Refresh. session_ tells
 * replies meant for a closed or restarted editor from current ones. Widgets, Model and answers_
 * stay on the window's thread; work for the database thread carries copies.
 */
#include "app/profile_editor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QSplitter>
#include <QTableWidget>
#include <QThread>
#include <QVBoxLayout>
#include <limits>
#include <utility>

#include "app/application.h"
#include "app/text_codec.h"
#include "import/profile_guess.h"
#include "import/profile_writer.h"
#include "import/sample.h"

namespace lomaxit::app {

// The first entry of each column's drop-down, stored there with empty data, and the caption
// KeyCaption falls back to.
const QString kNoColumn = QStringLiteral("не загружать");

namespace {

// Ties a profile key to its Russian caption. The key travels as the drop-down entry's data and the
// caption is only displayed, so a caption can change without touching the mapping.
struct KeyName {
  const char* key;
  const char* caption;
};
// In the record's order, which is also the order of the drop-downs.
constexpr KeyName kKeyNames[] = {
    {"Id", "Идентификатор"},
    {"LastName", "Фамилия"},
    {"FirstName", "Имя"},
    {"MiddleName", "Отчество"},
    {"FullName", "ФИО"},
    {"Code", "Код (комментарий)"},
    {"DocKind", "Вид документа"},
    {"DocSer", "Серия документа"},
    {"DocNumber", "Номер документа"},
    {"DocPlace", "Кем выдан документ"},
    {"DocAddress", "Адрес по документу"},
    {"Phone", "Телефон"},
    {"MobilePhone", "Мобильный телефон"},
    {"BirthDay", "Дата рождения"},
    {"BirthPlace", "Место рождения"},
    {"Address", "Адрес"},
    {"City", "Город"},
    {"Area", "Район"},
    {"Region", "Регион"},
    {"Country", "Страна"},
    {"Zip", "Индекс"},
    {"Position", "Должность"},
    {"Department", "Подразделение"},
    {"TAMark", "Отметка табеля"},
    {"Activate", "Дата активации"},
    {"Deactivate", "Дата деактивации"},
    {"Card", "Карта"},
    {"Acl", "Уровень доступа"},
};
// A new key must also be counted in FillFileGrid, where the drop-down shows 29 entries at once:
// these 28 and kNoColumn.
static_assert(std::size(kKeyNames) == 28);

// The columns of the right-hand grid.
const QStringList kRowColumns = {
    QStringLiteral("Итог"),          QStringLiteral("Фамилия"),   QStringLiteral("Имя"),
    QStringLiteral("Отчество"),      QStringLiteral("Адрес"),     QStringLiteral("Код карты"),
    QStringLiteral("Дата рождения"), QStringLiteral("Активация"), QStringLiteral("Деактивация")};

// Row colours by verdict. A line in order has none: Refresh leaves its QColor invalid and paints
// no background.
const QColor kRejectedColor(255, 205, 205);
const QColor kWarningColor(255, 228, 160);
const QColor kSkippedColor(232, 232, 232);

// Runs the dialog modally. Cancelling and an empty selection both give nullopt, so callers have
// one case to handle; of several files only the first counts.
std::optional<QString> StandardDialog(QFileDialog& dialog) {
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return std::nullopt;
  return files.first();
}

// For text taken from the file, which is held in Windows-1251. Messages go through FromMessage
// instead.
QString Quoted(std::string_view cp1251) {
  return "«" + FromWin1251(cp1251) + "»";
}

// The server's message on one line: its lines joined.
QString ServerWords(const std::string& message) {
  // Empty lines are dropped before the join, so "a\n\nb" becomes "a / b"; trimming then removes
  // indents and carriage returns.
  QStringList lines = FromMessage(message).split('\n', Qt::SkipEmptyParts);
  for (QString& line : lines) line = line.trimmed();
  return lines.join(" / ");
}

// Makes a cell that can be selected but not edited, since the item flags leave out ItemIsEditable.
// The caller must hand it to a table with setItem, which takes ownership.
QTableWidgetItem* Item(const QString& text) {
  auto* item = new QTableWidgetItem(text);
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  return item;
}

}  // namespace

// An unknown or empty key gives kNoColumn, so the result is never empty.
QString KeyCaption(std::string_view key) {
  for (const KeyName& k : kKeyNames)
    if (key == k.key) return QString::fromUtf8(k.caption);
  return kNoColumn;
}

// The switch has no default, so a compiler can warn when a new Finding has no text here. The
// detail is the offending value, except for an unreadable line, where it is a message.
QString IssueText(const Issue& issue) {
  switch (issue.finding) {
    case Finding::kUnreadable:
      return "строка не прочитана: " + FromMessage(issue.detail);
    case Finding::kBadId:
      return "идентификатор не целое число: " + Quoted(issue.detail);
    case Finding::kIdOutOfRange:
      return "идентификатор со сдвигом UserIdOffset выходит за пределы USER_ID: " +
             Quoted(issue.detail);
    case Finding::kNulByte:
      return QStringLiteral("в строке нулевой байт (файл в UTF-16?)");
    case Finding::kNoName:
      return QStringLiteral("нет ни фамилии, ни ФИО");
    case Finding::kBadCard:
      return "номер карты не читается: " + Quoted(issue.detail);
    case Finding::kMonthFirstDate:
      return KeyCaption(issue.key) + " " + Quoted(issue.detail) +
             " сервер прочтёт как месяц/день/год";
    case Finding::kCardWraps:
      return "часть номера карты больше 65535: " + Quoted(issue.detail);
    case Finding::kNewDepartment:
      return "подразделение " + Quoted(issue.detail) + " будет создано";
    case Finding::kUnknownAccessLevel:
      return "уровня доступа " + Quoted(issue.detail) + " нет в базе";
    case Finding::kDateRefused:
      return KeyCaption(issue.key) + " " + Quoted(issue.detail) + ": сервер не принимает дату (" +
             ServerWords(issue.reason) + ")";
    case Finding::kDateUnchecked:
      return KeyCaption(issue.key) + " " + Quoted(issue.detail) +
             ": примет ли сервер дату, станет известно при импорте";
  }
  return {};
}

// A spreadsheet is named as such before its encoding is looked at. kAuto here means that the lines
// read did not settle the encoding: with a cut sample later lines still may, with a complete one
// the file is plain ASCII. Without lines there is nothing to tell.
QString EncodingText(const Sample& sample) {
  if (sample.spreadsheet) return QStringLiteral("Электронная таблица");
  switch (sample.encoding) {
    case TextEncoding::kUtf8:
      return QStringLiteral("Кодировка: UTF-8, при импорте переводится в Windows-1251");
    case TextEncoding::kCp1251:
      return QStringLiteral("Кодировка: Windows-1251");
    case TextEncoding::kAuto:
      break;
  }
  if (sample.lines.empty()) return QString();
  return sample.cut ? QStringLiteral(
                          "Кодировка: в прочитанных строках только латиница (ASCII); "
                          "кодировку определят следующие строки")
                    : QStringLiteral("Кодировка: только латиница (ASCII)");
}

// Builds the widgets, connects them and starts the database thread, which idles until
// StartDatabase posts work. No file is read and no connection opened before Start.
TProfileEditor::TProfileEditor(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("ProfileEditor"));
  setWindowTitle(QStringLiteral("Редактор профиля"));
  setSizeGripEnabled(true);
  resize(1100, 620);

  edFile = new QLineEdit(this);
  edFile->setReadOnly(true);
  butOpenFile = new QPushButton(QStringLiteral("Открыть файл..."), this);
  // In a QDialog push buttons are auto-default, so Enter in a number box would press one of them.
  // The other buttons have this turned off for the same reason.
  butOpenFile->setAutoDefault(false);
  auto* fileRow = new QHBoxLayout;
  fileRow->addWidget(new QLabel(QStringLiteral("Файл:"), this));
  fileRow->addWidget(edFile, 1);
  fileRow->addWidget(butOpenFile);

  gridKeys = new QTableWidget(this);
  gridFile = new QTableWidget(this);
  gridRows = new QTableWidget(this);
  gridRows->setColumnCount(static_cast<int>(kRowColumns.size()));
  gridRows->setHorizontalHeaderLabels(kRowColumns);
  for (QTableWidget* grid : {gridFile, gridRows}) {
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->setWordWrap(false);
    grid->verticalHeader()->setDefaultSectionSize(22);
    // Equal, fixed row heights in both grids keep a line of the file level with its verdict.
    grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  }
  gridRows->verticalHeader()->hide();
  // The drop-downs stay in sight above the lines, column over column.
  gridKeys->setRowCount(1);
  gridKeys->setVerticalHeaderLabels({QStringLiteral("Поле")});
  gridKeys->horizontalHeader()->hide();
  gridKeys->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  gridKeys->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  gridKeys->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // Row headers of the same width make column 0 start at the same place in both grids, so each
  // drop-down stands above its own column.
  for (QTableWidget* grid : {gridKeys, gridFile}) grid->verticalHeader()->setFixedWidth(48);
  // One direction is enough: gridKeys has its scroll bars switched off and follows gridFile.
  connect(gridFile->horizontalScrollBar(), &QScrollBar::valueChanged,
          gridKeys->horizontalScrollBar(), &QScrollBar::setValue);
  connect(gridFile->horizontalHeader(), &QHeaderView::sectionResized, this,
          [this](int column, int, int width) { gridKeys->setColumnWidth(column, width); });
  // The two grids scroll together, line beside line.
  connect(gridFile->verticalScrollBar(), &QScrollBar::valueChanged, gridRows->verticalScrollBar(),
          &QScrollBar::setValue);
  // The pair of connections does not loop, because setValue emits valueChanged only when the value
  // really changes.
  connect(gridRows->verticalScrollBar(), &QScrollBar::valueChanged, gridFile->verticalScrollBar(),
          &QScrollBar::setValue);
  auto* left = new QWidget(this);
  auto* leftLayout = new QVBoxLayout(left);
  leftLayout->setContentsMargins(0, 0, 0, 0);
  leftLayout->setSpacing(0);
  leftLayout->addWidget(gridKeys);
  leftLayout->addWidget(gridFile, 1);
  auto* right = new QWidget(this);
  auto* rightLayout = new QVBoxLayout(right);
  rightLayout->setContentsMargins(0, 0, 0, 0);
  rightLayout->setSpacing(0);
  lblRowsCaption = new QLabel(QStringLiteral("Как строка будет записана"), right);
  lblRowsCaption->setAlignment(Qt::AlignCenter);
  rightLayout->addWidget(lblRowsCaption);
  rightLayout->addWidget(gridRows, 1);
  auto* splitter = new QSplitter(Qt::Horizontal, this);
  splitter->addWidget(left);
  splitter->addWidget(right);
  splitter->setStretchFactor(0, 1);
  splitter->setStretchFactor(1, 1);

  edUserIdOffset = new QSpinBox(this);
  // setValue clamps to the range, and saving takes the number from this box. The same holds for
  // the group, which can only be 1 or 2.
  edUserIdOffset->setRange(0, std::numeric_limits<int>::max());
  edGroupId = new QSpinBox(this);
  edGroupId->setRange(1, 2);
  cbSkipFirstLine = new QCheckBox(QStringLiteral("Пропустить первую строку"), this);
  lblSummary = new QLabel(this);
  lblDatabase = new QLabel(this);
  lblEncoding = new QLabel(this);
  cbProblemsOnly = new QCheckBox(QStringLiteral("Только строки с замечаниями"), this);
  butWholeFile = new QPushButton(QStringLiteral("Прочитать весь файл"), this);
  butWholeFile->setAutoDefault(false);
  // Shown by FillFileGrid only when the sample was cut, that is, when the file has more lines than
  // were read.
  butWholeFile->hide();
  fileRow->addWidget(butWholeFile);
  auto* optionsRow = new QHBoxLayout;
  optionsRow->addWidget(new QLabel(QStringLiteral("Смещение идентификатора:"), this));
  optionsRow->addWidget(edUserIdOffset);
  optionsRow->addSpacing(16);
  optionsRow->addWidget(new QLabel(QStringLiteral("Группа:"), this));
  optionsRow->addWidget(edGroupId);
  optionsRow->addSpacing(16);
  optionsRow->addWidget(cbSkipFirstLine);
  optionsRow->addSpacing(16);
  optionsRow->addWidget(cbProblemsOnly);
  optionsRow->addStretch(1);
  optionsRow->addWidget(lblEncoding);
  auto* stateRow = new QHBoxLayout;
  stateRow->addWidget(lblDatabase);
  stateRow->addStretch(1);
  stateRow->addWidget(lblSummary);

  butSave = new QPushButton(QStringLiteral("Сохранить профиль..."), this);
  butClose = new QPushButton(QStringLiteral("Закрыть"), this);
  butSave->setAutoDefault(false);
  butClose->setAutoDefault(false);
  auto* buttonRow = new QHBoxLayout;
  buttonRow->addStretch(1);
  buttonRow->addWidget(butSave);
  buttonRow->addWidget(butClose);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(fileRow);
  layout->addWidget(splitter, 1);
  layout->addLayout(optionsRow);
  layout->addLayout(stateRow);
  layout->addLayout(buttonRow);

  OpenDialog = new QFileDialog(this);
  OpenDialog->setAcceptMode(QFileDialog::AcceptOpen);
  OpenDialog->setFileMode(QFileDialog::ExistingFile);
  OpenDialog->setNameFilters(
      {QStringLiteral("Текстовые файлы (*.txt)"), QStringLiteral("Текст с разделителями (*.csv)"),
       QStringLiteral("Электронные таблицы (*.xlsx *.ods)"), QStringLiteral("Все файлы (*)")});
  SaveDialog = new QFileDialog(this);
  SaveDialog->setAcceptMode(QFileDialog::AcceptSave);
  SaveDialog->setNameFilter(QStringLiteral("Профили (*.profile)"));
  SaveDialog->setDefaultSuffix(QStringLiteral("profile"));
  // Both click handlers run their file dialogs through this member, so another function can take
  // the place of the modal call.
  ExecuteDialog = StandardDialog;

  const std::pair<QWidget*, const char*> names[] = {{edFile, "edFile"},
                                                    {butOpenFile, "butOpenFile"},
                                                    {gridKeys, "gridKeys"},
                                                    {gridFile, "gridFile"},
                                                    {gridRows, "gridRows"},
                                                    {edUserIdOffset, "edUserIdOffset"},
                                                    {edGroupId, "edGroupId"},
                                                    {cbSkipFirstLine, "cbSkipFirstLine"},
                                                    {lblSummary, "lblSummary"},
                                                    {butSave, "butSave"},
                                                    {butClose, "butClose"},
                                                    {lblDatabase, "lblDatabase"},
                                                    {lblEncoding, "lblEncoding"},
                                                    {cbProblemsOnly, "cbProblemsOnly"},
                                                    {butWholeFile, "butWholeFile"}};
  // Object names make the widgets reachable by findChild and style sheets; renaming one breaks
  // such lookups without a compile error.
  for (const auto& [widget, name] : names) widget->setObjectName(QLatin1String(name));

  // Guarded shows an exception from the handler with the error display, inside the click itself.
  connect(butOpenFile, &QPushButton::clicked, this,
          [this] { Guarded([this] { butOpenFileClick(); }); });
  connect(butSave, &QPushButton::clicked, this, [this] { Guarded([this] { butSaveClick(); }); });
  // reject() ends in done(), as accept() and the window's close button do, so the connection is
  // given up on each of these ways out.
  connect(butClose, &QPushButton::clicked, this, &QDialog::reject);
  connect(cbSkipFirstLine, &QCheckBox::toggled, this, [this](bool on) {
    Model.SetSkipFirstLine(on);
    Refresh();
  });
  connect(cbProblemsOnly, &QCheckBox::toggled, this, [this] { Refresh(); });
  connect(butWholeFile, &QPushButton::clicked, this, [this] {
    Guarded([this] {
      if (!lastFile_.isEmpty()) OpenTextFile(lastFile_, true);
    });
  });

  // The database's thread: one connection, used by one question at a time.
  qRegisterMetaType<EditorDatabaseReply>();
  // Shared, because each posted piece of work holds its own reference: the object lives until the
  // last of them is gone.
  databaseConnection_ = std::make_shared<job::EditorDatabase>();
  databaseThread_ = new QThread(this);
  databaseThread_->setObjectName(QStringLiteral("ProfileEditorDatabase"));
  // Created without a parent, since moveToThread refuses an object that has one. Its only use is
  // to name the thread on which posted work runs.
  databaseContext_ = new QObject;
  databaseContext_->moveToThread(databaseThread_);
  connect(databaseThread_, &QThread::finished, databaseContext_, &QObject::deleteLater);
  // The signal is emitted on the database thread. The queued connection brings the reply to the
  // window's thread, where widgets may be touched; this needs the metatype registered above.
  connect(this, &TProfileEditor::DatabaseReplied, this, &TProfileEditor::OnDatabaseReply,
          Qt::QueuedConnection);
  databaseThread_->start();
}

TProfileEditor::~TProfileEditor() {
  // A question under way ends within the statement's time limit.
  OnDatabaseThread([connection = databaseConnection_] { connection->Close(); });
  databaseThread_->quit();
  // The posted work captures this and emits through it, so the thread must have ended before the
  // members are destroyed.
  databaseThread_->wait();
}

// Posts the work and returns at once. One thread runs the posted pieces in their order, so a Close
// posted by done() comes before the Open of the next Start. The work must not touch widgets or
// members that the window's thread changes.
void TProfileEditor::OnDatabaseThread(std::function<void()> work) {
  QMetaObject::invokeMethod(databaseContext_, std::move(work), Qt::QueuedConnection);
}

// True while a reply is awaited, either to the connect or to a batch of questions.
bool TProfileEditor::DatabaseBusy() const {
  return databaseState_ == DatabaseState::kConnecting || asking_;
}

// Prepares the editor for a new opening. The profile goes to the model before the file is read,
// because OpenTextFile guesses a mapping only when the profile is empty.
void TProfileEditor::Start(const TImportProfile& profile, const QString& profileFileName,
                           bool skipFirstLine) {
  profileFileName_ = profileFileName;
  Model.SetProfile(profile);
  Model.SetSkipFirstLine(skipFirstLine);
  edUserIdOffset->setValue(profile.UserIdOffset);
  edGroupId->setValue(profile.GroupId);
  {
    // Without the block, toggled would run Refresh on the previous file's lines, which are still
    // in the model at this point.
    const QSignalBlocker block(cbSkipFirstLine);
    cbSkipFirstLine->setChecked(skipFirstLine);
  }
  // Drops the lines of the previous opening, so that they are not shown if the file can no longer
  // be read.
  Model.SetSample({});
  StartDatabase();
  // On success OpenTextFile has filled the grids itself. With no file, or one that failed, they
  // are filled here from the empty sample, which clears them.
  if (lastFile_.isEmpty() || !OpenTextFile(lastFile_)) {
    edFile->clear();
    FillFileGrid();
  }
}

// Only stores the settings; they take effect at the next Start, which connects with a copy of
// them.
void TProfileEditor::SetDatabase(const QString& database, const QString& user,
                                 const QString& password) {
  database_ = {};
  database_.Database = ToFileName(database);
  database_.UserName = ToWin1251(user);
  database_.Password = ToWin1251(password);
  // A server that does not answer costs the editor a few seconds, not the window's 30.
  database_.ConnectTimeoutSeconds = 5;
  database_.StatementTimeoutSeconds = 10;
}

// Begins a new session: replies to earlier work no longer match session_, and earlier answers are
// forgotten, as they may come from another database.
void TProfileEditor::StartDatabase() {
  ++session_;
  answers_.Clear();
  asking_ = false;
  databaseReason_.clear();
  // Without a database nothing is posted, so no reply comes and DatabaseChecked is not emitted.
  if (database_.Database.empty()) {
    databaseState_ = DatabaseState::kNone;
    ShowDatabaseState();
    return;
  }
  databaseState_ = DatabaseState::kConnecting;
  ShowDatabaseState();
  // Everything the work needs is captured by value here, on the window's thread, so that a later
  // SetDatabase or Start cannot change it halfway.
  OnDatabaseThread(
      [this, connection = databaseConnection_, settings = database_, session = session_] {
        EditorDatabaseReply reply;
        reply.session = session;
        reply.connect = true;
        reply.connected = connection->Open(settings);
        emit DatabaseReplied(reply);
      });
}

// Takes in one reply, either to the connect or to a batch, and judges the lines again. The answers
// can raise new questions, so Refresh may send another batch.
void TProfileEditor::OnDatabaseReply(const EditorDatabaseReply& reply) {
  if (reply.session != session_) return;  // the editor was closed or started anew since
  if (reply.connect) {
    databaseState_ = reply.connected.ok() ? DatabaseState::kOpen : DatabaseState::kUnavailable;
    // The reason of a failed connect is kept for the state label's tooltip.
    databaseReason_ = reply.connected.ok() ? QString() : FromMessage(reply.connected.message());
  } else {
    answers_.Add(reply.answers);
    asking_ = false;
  }
  Refresh();  // asks what the new verdicts need, if anything
  // Tested after Refresh, which sets asking_ when it sends a batch. DatabaseChecked thus comes
  // once nothing is awaited, also after a failed connect.
  if (!DatabaseBusy()) emit DatabaseChecked();
}

// Turns databaseState_ and asking_ into the label's text. It must be called after either changes,
// as nothing else updates the label.
void TProfileEditor::ShowDatabaseState() {
  QString text;
  switch (databaseState_) {
    case DatabaseState::kNone:
      text = QStringLiteral(
          "База данных не указана: подразделения и уровни доступа не сверены, даты проверит "
          "сервер при импорте");
      break;
    case DatabaseState::kConnecting:
      text = QStringLiteral("Соединение с базой данных...");
      break;
    case DatabaseState::kUnavailable:
      text = QStringLiteral(
          "База данных недоступна: подразделения и уровни доступа не сверены, даты проверит "
          "сервер при импорте");
      break;
    case DatabaseState::kOpen:
      text = asking_
                 ? QStringLiteral("Сверка с базой данных...")
                 : QStringLiteral("Даты, подразделения и уровни доступа сверены с базой данных");
      break;
  }
  lblDatabase->setText(text);
  lblDatabase->setToolTip(databaseReason_);
}

// Reached by accept and reject alike. Raising session_ makes OnDatabaseReply drop any reply still
// on its way.
void TProfileEditor::done(int result) {
  // The connection is held only while the editor is open.
  ++session_;
  // The reply that would have cleared this flag is now stale, so it is cleared here.
  asking_ = false;
  databaseState_ = DatabaseState::kNone;
  OnDatabaseThread([connection = databaseConnection_] { connection->Close(); });
  QDialog::done(result);
}

// Reads the first kEditorLines lines, or all of them when whole is set. A failure is shown here
// and returns false before any member changes, so the previous file stays as it was.
bool TProfileEditor::OpenTextFile(const QString& path, bool whole) {
  Sample sample;
  // The encoding the window's run reads with, decided by the same line source.
  if (const Status read =
          ReadSample(ToFileName(path), TextEncoding::kAuto,
                     whole ? std::numeric_limits<size_t>::max() : kEditorLines, &sample);
      !read.ok()) {
    ShowError(FromMessage(read.message()));
    return false;
  }
  lastFile_ = path;
  edFile->setText(QDir::toNativeSeparators(path));
  // No mapping yet: take what the header line says.
  if (Model.profile().IsEmpty() && !sample.lines.empty()) {
    // The first line is offered as the header and the rest as sample data. With three lines, data
    // holds the second and third; with one line it is empty.
    std::vector<std::string> data;
    for (size_t i = 1; i < sample.lines.size(); ++i) data.push_back(sample.lines[i].text);
    TImportProfile guessed =
        GuessProfile(sample.lines.front().text, data, ToFileName(QFileInfo(path).fileName()))
            .profile;
    // The guess supplies the columns; offset and group stay as the number boxes show them.
    guessed.UserIdOffset = edUserIdOffset->value();
    guessed.GroupId = edGroupId->value();
    Model.SetProfile(guessed);
  }
  // Profile and sample must both be in the model before FillFileGrid, which reads the column
  // count, the keys and the verdicts from it.
  Model.SetSample(std::move(sample));
  FillFileGrid();
  return true;
}

// Gives null for a column outside the current file. The pointer is good only until the next
// FillFileGrid, which replaces the boxes.
QComboBox* TProfileEditor::ColumnKey(int column) const {
  return column >= 0 && column < static_cast<int>(keys_.size()) ? keys_[column] : nullptr;
}

// The result of OpenTextFile needs no check, since it has already shown its error. Cancelling
// changes nothing.
void TProfileEditor::butOpenFileClick() {
  if (!lastFile_.isEmpty()) OpenDialog->setDirectory(QFileInfo(lastFile_).absolutePath());
  if (const std::optional<QString> chosen = ExecuteDialog(*OpenDialog)) OpenTextFile(*chosen);
}

void TProfileEditor::butSaveClick() {
  // The profile's own name comes first, then one beside the data file: /data/staff.csv suggests
  // /data/staff.profile. completeBaseName cuts only the last suffix, so a.b.csv gives a.b.profile.
  const QString suggested =
      !profileFileName_.isEmpty()
          ? profileFileName_
          : (lastFile_.isEmpty() ? QString()
                                 : QFileInfo(lastFile_).absolutePath() + "/" +
                                       QFileInfo(lastFile_).completeBaseName() + ".profile");
  if (!suggested.isEmpty()) {
    SaveDialog->setDirectory(QFileInfo(suggested).absolutePath());
    SaveDialog->selectFile(QFileInfo(suggested).fileName());
  }
  const std::optional<QString> chosen = ExecuteDialog(*SaveDialog);
  if (!chosen) return;

  // A copy of the model's mapping, completed with the two number boxes, whose values are kept in
  // the widgets.
  TImportProfile profile = Model.profile();
  profile.UserIdOffset = edUserIdOffset->value();
  profile.GroupId = edGroupId->value();
  ProfileComments comments;
  // In the user's language, as the window speaks (the file is read back by its keys alone).
  comments.heading.push_back(
      QStringLiteral("Профиль составлен в редакторе профиля окна импорта%1")
          .arg(lastFile_.isEmpty()
                   ? QStringLiteral(".")
                   : QStringLiteral(" для файла %1.").arg(QFileInfo(lastFile_).fileName()))
          .toStdString());
  comments.heading.push_back(
      QStringLiteral("Столбцы считаются от 0; ключа нет — в файле нет такого столбца.")
          .toStdString());
  if (Model.LineCount() > 0 && Model.skipFirstLine())
    for (const ProfileColumn& c : kProfileColumns)
      if (const int32_t column = profile.*c.member; column >= 0 && column < Model.ColumnCount())
        comments.keys[c.key] = std::string(c.key) + QStringLiteral(": столбец %1 «%2»")
                                                        .arg(column)
                                                        .arg(FromWin1251(Model.Field(0, column)))
                                                        .toStdString();
  // A failed save leaves the editor open with the mapping intact, so the user can choose another
  // place.
  if (const Status saved = SaveProfile(ToFileName(*chosen), profile, comments); !saved.ok()) {
    ShowError(FromMessage(saved.message()));
    return;
  }
  profileFileName_ = *chosen;
  // Emitted before accept(), so receivers run while the editor is still open.
  emit ProfileSaved(*chosen, cbSkipFirstLine->isChecked());
  accept();
}

// Rebuilds both grids and the drop-downs for a new sample. A changed mapping does not need this:
// SyncKeys and Refresh are enough.
void TProfileEditor::FillFileGrid() {
  const int columns = Model.ColumnCount();
  const int lines = static_cast<int>(Model.LineCount());
  gridKeys->setColumnCount(0);  // the old drop-downs go with their columns
  gridKeys->setColumnCount(columns);
  gridFile->clear();
  gridFile->setColumnCount(columns);
  gridFile->setRowCount(lines);
  gridRows->setRowCount(lines);
  QStringList numbers;
  // Columns are numbered from 0, as the profile counts them.
  for (int c = 0; c < columns; ++c) numbers << QString::number(c);
  gridFile->setHorizontalHeaderLabels(numbers);
  QStringList lineNumbers;
  for (int i = 0; i < lines; ++i) lineNumbers << QString::number(Model.sample().lines[i].number);
  gridFile->setVerticalHeaderLabels(lineNumbers);
  gridKeys->setVerticalHeaderLabels({QStringLiteral("Поле")});
  lblEncoding->setText(EncodingText(Model.sample()));
  butWholeFile->setVisible(Model.sample().cut);
  lblEncoding->setText(EncodingText(Model.sample()));
  butWholeFile->setVisible(Model.sample().cut);

  // keys_ only refers to the boxes; setCellWidget gives them to the grid, which deletes them with
  // their columns.
  keys_.clear();
  for (int c = 0; c < columns; ++c) {
    auto* combo = new QComboBox(gridKeys);
    combo->setObjectName(QStringLiteral("cbColumn%1").arg(c));
    combo->addItem(kNoColumn, QString());
    for (const KeyName& k : kKeyNames)
      combo->addItem(QString::fromUtf8(k.caption), QString::fromLatin1(k.key));
    combo->setMaxVisibleItems(29);
    gridKeys->setCellWidget(0, c, combo);
    keys_.push_back(combo);
    // Connected after the entries are added: the first addItem moves the current index from -1 to
    // 0, which would otherwise already call Assign.
    connect(combo, &QComboBox::currentIndexChanged, this, [this, c, combo](int) {
      Model.Assign(c, combo->currentData().toString().toStdString());
      // The profile keeps one column per key, so a key chosen here leaves the column that had it;
      // that column's drop-down must follow.
      SyncKeys();
      Refresh();
    });
  }
  for (int i = 0; i < lines; ++i)
    for (int c = 0; c < columns; ++c)
      gridFile->setItem(i, c, Item(FromWin1251(Model.Field(static_cast<size_t>(i), c))));
  // With no columns there is no box to measure, so a fixed height stands in. A size hint of 26
  // gives a row of 28 and, with a frame of 1, a strip of 30.
  const int comboHeight = keys_.empty() ? 24 : keys_.front()->sizeHint().height() + 2;
  gridKeys->setRowHeight(0, comboHeight);
  const int keysHeight = comboHeight + 2 * gridKeys->frameWidth();
  gridKeys->setFixedHeight(keysHeight);
  // The caption is as tall as the drop-down strip, so the grids below both begin at the same
  // height.
  lblRowsCaption->setFixedHeight(keysHeight);
  SyncKeys();
  gridFile->resizeColumnsToContents();
  for (int c = 0; c < columns; ++c) {
    // Wide enough for a drop-down, but not as wide as a long address: 60 becomes 130 and 500
    // becomes 240.
    gridFile->setColumnWidth(c, std::clamp(gridFile->columnWidth(c), 130, 240));
    // Copied explicitly, because sectionResized is emitted only when a width changes and a new
    // column may already have the wanted one.
    gridKeys->setColumnWidth(c, gridFile->columnWidth(c));
  }
  // Comes last, because it colours the cells created above and fills gridRows.
  Refresh();
}

// Sets each drop-down to the key the model has for its column; the model decides, the boxes only
// display.
void TProfileEditor::SyncKeys() {
  for (int c = 0; c < static_cast<int>(keys_.size()); ++c) {
    // Otherwise setCurrentIndex would call the handler, which assigns the key and comes back here.
    const QSignalBlocker block(keys_[c]);
    const int index = keys_[c]->findData(QString::fromStdString(Model.KeyOfColumn(c)));
    // findData gives -1 for a key that is not listed; the first entry, kNoColumn, is shown then.
    keys_[c]->setCurrentIndex(std::max(index, 0));
  }
}

// Judges all lines again, repaints both grids, sends open questions to the database and renews the
// summary. It runs after each change of mapping, option, file or database state.
void TProfileEditor::Refresh() {
  // While the database may answer, its answers so far (and what it is still to be asked);
  // without one, nothing is asked and the dates are left to the server.
  const bool database =
      databaseState_ == DatabaseState::kOpen || databaseState_ == DatabaseState::kConnecting;
  // The model gets a pointer, not a copy: judging reads the answers from answers_ and notes there
  // what is missing. This must precede JudgeAll.
  Model.SetCatalog(database ? &answers_ : nullptr);
  const std::vector<PreviewRow> rows = Model.JudgeAll();
  int fine = 0, warnings = 0, rejected = 0;
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    const PreviewRow& r = rows[i];
    QStringList issues;
    for (const Issue& issue : r.issues) issues << IssueText(issue);
    QString verdict;
    QColor color;
    switch (r.verdict) {
      // Skipped lines are in no counter, so the three counts can add up to less than the number of
      // lines: 10 lines with a header give 9.
      case Verdict::kSkipped:
        verdict = QStringLiteral("пропускается");
        color = kSkippedColor;
        break;
      case Verdict::kFine:
        verdict = QStringLiteral("в порядке");
        ++fine;
        break;
      case Verdict::kWarning:
        verdict = "предупреждение: " + issues.join("; ");
        color = kWarningColor;
        ++warnings;
        break;
      case Verdict::kRejected:
        verdict = "отклонена: " + issues.join("; ");
        color = kRejectedColor;
        ++rejected;
        break;
    }
    // Notes extend the text of a fine or warned line but change neither its verdict nor its
    // colour.
    QStringList notes;
    for (const Issue& note : r.notes) notes << IssueText(note);
    if (!notes.isEmpty() && r.verdict != Verdict::kSkipped && r.verdict != Verdict::kRejected)
      verdict += "; " + notes.join("; ");
    // Only a line that would be stored shows its values; a skipped or rejected one has just the
    // verdict.
    const bool stored = r.verdict == Verdict::kFine || r.verdict == Verdict::kWarning;
    // The order must match kRowColumns, cell for cell. A card code of 0 is left blank.
    const QString values[] = {
        verdict,
        stored ? FromWin1251(r.lastName) : QString(),
        stored ? FromWin1251(r.firstName) : QString(),
        stored ? FromWin1251(r.middleName) : QString(),
        stored ? FromWin1251(r.address) : QString(),
        stored && r.hasCard && r.cardCode != 0 ? QString::number(r.cardCode) : QString(),
        stored ? FromWin1251(r.birthDay) : QString(),
        stored ? FromWin1251(r.activate) : QString(),
        stored ? FromWin1251(r.deactivate) : QString()};
    for (int c = 0; c < static_cast<int>(std::size(values)); ++c) {
      QTableWidgetItem* item = Item(values[c]);
      if (color.isValid()) item->setBackground(color);
      if (c == 0 && !issues.isEmpty()) item->setToolTip(issues.join("\n"));
      // setItem deletes the cell that was there, so each Refresh can put in new ones.
      gridRows->setItem(i, c, item);
    }
    // These cells are kept between calls, so a line that is now fine needs an empty brush to lose
    // its old colour.
    for (int c = 0; c < gridFile->columnCount(); ++c)
      if (QTableWidgetItem* item = gridFile->item(i, c))
        item->setBackground(color.isValid() ? QBrush(color) : QBrush());
    const bool hidden = cbProblemsOnly->isChecked() &&
                        (r.verdict == Verdict::kFine || r.verdict == Verdict::kSkipped);
    gridFile->setRowHidden(i, hidden);
    // Hidden in both grids alike, since they scroll by one common value.
    gridRows->setRowHidden(i, hidden);
  }
  // What the verdicts could not know yet goes to the database thread, one batch at a time;
  // what is noted while a batch is out is noted again once its answers are in.
  job::EditorQuestions questions = answers_.TakeQuestions();
  // Questions taken while still connecting are dropped here. The reply leads to a Refresh that
  // judges every line again and notes them anew.
  if (databaseState_ == DatabaseState::kOpen && !asking_ && !questions.empty()) {
    asking_ = true;
    OnDatabaseThread([this, connection = databaseConnection_, questions = std::move(questions),
                      session = session_] {
      EditorDatabaseReply reply;
      reply.session = session;
      reply.answers = connection->Ask(questions);
      emit DatabaseReplied(reply);
    });
  }
  // Called after asking_ may have been set, so that the label tells of the batch just sent.
  ShowDatabaseState();
  gridRows->resizeColumnsToContents();
  // Long verdicts are cut at 360 pixels; the tooltip set above lists the issues in full.
  gridRows->setColumnWidth(0, std::min(gridRows->columnWidth(0), 360));

  QString summary;
  if (Model.LineCount() > 0)
    summary = QStringLiteral("Строк: %1, в порядке: %2, с предупреждением: %3, отклонено: %4")
                  .arg(Model.LineCount())
                  .arg(fine)
                  .arg(warnings)
                  .arg(rejected);
  if (Model.sample().cut)
    summary += QStringLiteral(" (прочитаны первые %1 строк файла)").arg(Model.LineCount());
  // A column of -1 means the profile does not have the key.
  if (Model.profile().LastName == -1 && Model.profile().FullName == -1)
    summary += (summary.isEmpty() ? "" : ". ") +
               QStringLiteral("Нет столбца фамилии или ФИО: каждая строка будет отклонена");
  // Keys of the profile that no drop-down shows: their column is not in these lines.
  if (Model.LineCount() > 0) {
    // Phone set to column 12 in a file of 10 columns is listed as "Телефон (столбец 12)". Such a
    // key stays in the profile and is saved with it.
    QStringList outside;
    for (const std::string& key : Model.KeysOutsideTheFile())
      for (const ProfileColumn& c : kProfileColumns)
        if (key == c.key)
          outside << QStringLiteral("%1 (столбец %2)")
                         .arg(KeyCaption(key))
                         .arg(Model.profile().*c.member);
    if (!outside.isEmpty())
      summary += QString(summary.isEmpty() ? "" : ". ") + "Нет в файле: " + outside.join(", ");
  }
  lblSummary->setText(summary);
}

}  // namespace lomaxit::app
