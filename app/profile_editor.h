// The profile editor: a text file's first lines in a grid with a drop-down over each column,
// beside them each line as the import would store it with its verdict, and the profile's two
// options. It saves a .profile that the window then loads. The work is the model's
// (import/profile_preview.h); this is only its face. What the database says of the lines
// (job/editor_check.h) is asked on a thread of its own, so that a slow server never holds the
// window; its answers come back as a queued signal and the verdicts are judged again.
#pragma once

#include <QDialog>
#include <QMetaType>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "import/profile.h"
#include "import/profile_preview.h"
#include "job/editor_check.h"

class QCheckBox;
class QComboBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QThread;

namespace lomaxit::app {

// How many lines of the file the editor shows.
constexpr size_t kEditorLines = 200;

// The Russian name of a column key ("Id", "LastName", ...) in the editor's drop-downs, and
// kNoColumn for "no key".
QString KeyCaption(std::string_view key);
extern const QString kNoColumn;
// What stands against a line, in words.
QString IssueText(const Issue& issue);
// The encoding the import reads the file in, as the sample found it, in words.
QString EncodingText(const Sample& sample);

// What the editor's database thread hands back: the answer to its connect, or to questions.
struct EditorDatabaseReply {
  quint64 session = 0;
  bool connect = false;
  Status connected;
  job::EditorAnswers answers;
};

class TProfileEditor : public QDialog {
  Q_OBJECT
  Q_PROPERTY(bool databaseBusy READ DatabaseBusy NOTIFY DatabaseChecked)

 public:
  explicit TProfileEditor(QWidget* parent = nullptr);
  ~TProfileEditor() override;

  // Prepares a session: `profile` is the window's (when it maps no column, the editor takes
  // the guess from the file's header line instead), `profileFileName` where it came from, and
  // the window's first-line skip. Opens the last file used again, if any.
  void Start(const TImportProfile& profile, const QString& profileFileName, bool skipFirstLine);
  // The window's database: while the editor is open it is asked whether the departments and
  // access levels of the lines exist and whether the server takes their dates. An empty name
  // asks nothing: the dates are then the server's to decide when the file is imported.
  void SetDatabase(const QString& database, const QString& user, const QString& password);
  // Reads the first kEditorLines lines of `path`, or all of them with `whole`, as the import
  // reads them, into the grid. False, with the reason shown, when it cannot be read.
  bool OpenTextFile(const QString& path, bool whole = false);
  // True while the database thread connects or has questions to answer.
  bool DatabaseBusy() const;
  const QString& LastFile() const { return lastFile_; }

  // The drop-down over column `column` of the file.
  QComboBox* ColumnKey(int column) const;

  QLineEdit* edFile;
  QPushButton* butOpenFile;
  QTableWidget* gridKeys;  // one row: the drop-downs, over the columns of gridFile
  QTableWidget* gridFile;  // one row per line, split
  QTableWidget* gridRows;  // each line as it would be stored, and its verdict, beside it
  QLabel* lblRowsCaption;
  QSpinBox* edUserIdOffset;
  QSpinBox* edGroupId;
  QCheckBox* cbSkipFirstLine;
  QLabel* lblSummary;
  QLabel* lblDatabase;        // whether the database answers
  QLabel* lblEncoding;        // how the import reads the file
  QCheckBox* cbProblemsOnly;  // shows only the lines with a warning or rejected
  QPushButton* butWholeFile;  // reads the file to its end; shown when it has more lines
  QPushButton* butSave;
  QPushButton* butClose;
  QFileDialog* OpenDialog;  // the text file
  QFileDialog* SaveDialog;  // the profile

  ProfilePreview Model;

  // Shows one of the two file dialogs; the chosen file, or nothing when it was cancelled.
  std::function<std::optional<QString>(QFileDialog& dialog)> ExecuteDialog;

 signals:
  // The profile was written to `path`; `skipFirstLine` is the first-line skip chosen here.
  void ProfileSaved(const QString& path, bool skipFirstLine);
  // The database's answers are in, and the verdicts shown take them (DatabaseBusy is false).
  void DatabaseChecked();
  // From the database thread to the editor's, queued.
  void DatabaseReplied(const lomaxit::app::EditorDatabaseReply& reply);

 protected:
  void done(int result) override;

 private:
  enum class DatabaseState { kNone, kConnecting, kOpen, kUnavailable };
  void StartDatabase();
  void OnDatabaseReply(const EditorDatabaseReply& reply);
  void ShowDatabaseState();
  // Runs `work` on the database thread.
  void OnDatabaseThread(std::function<void()> work);
  void butOpenFileClick();
  void butSaveClick();
  void FillFileGrid();
  void SyncKeys();
  void Refresh();

  job::ConnectionSettings database_;
  job::KnownAnswers answers_;
  DatabaseState databaseState_ = DatabaseState::kNone;
  QString databaseReason_;
  bool asking_ = false;  // questions are on the database thread
  quint64 session_ = 0;  // replies of an earlier session are dropped
  QThread* databaseThread_ = nullptr;
  QObject* databaseContext_ = nullptr;  // lives on databaseThread_
  std::shared_ptr<job::EditorDatabase> databaseConnection_;
  QString profileFileName_;
  QString lastFile_;
  std::vector<QComboBox*> keys_;
};

}  // namespace lomaxit::app

Q_DECLARE_METATYPE(lomaxit::app::EditorDatabaseReply)
