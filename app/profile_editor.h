// The profile editor: a text file's first lines in a grid with a drop-down over each column,
// beside them each line as the import would store it with its verdict, and the profile's two
// options. It saves a .profile that the window then loads. The work is the model's
// (import/profile_preview.h); this is only its face.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "db/catalog.h"
#include "import/profile.h"
#include "import/profile_preview.h"

class QCheckBox;
class QComboBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace lomaxit::app {

// How many lines of the file the editor shows.
constexpr size_t kEditorLines = 200;

// The Russian name of a column key ("Id", "LastName", ...) in the editor's drop-downs, and
// kNoColumn for "no key".
QString KeyCaption(std::string_view key);
extern const QString kNoColumn;
// What stands against a line, in words.
QString IssueText(const Issue& issue);

class TProfileEditor : public QDialog {
  Q_OBJECT

 public:
  explicit TProfileEditor(QWidget* parent = nullptr);
  ~TProfileEditor() override;

  // Prepares a session: `profile` is the window's (when it maps no column, the editor takes
  // the guess from the file's header line instead), `profileFileName` where it came from, and
  // the window's first-line skip. Opens the last file used again, if any.
  void Start(const TImportProfile& profile, const QString& profileFileName, bool skipFirstLine);
  // The window's database: while the editor is open it is asked whether the departments and
  // access levels of the lines exist. An empty name asks nothing.
  void SetDatabase(const QString& database, const QString& user, const QString& password);
  // Reads the first lines of `path` (Windows-1251) into the grid. False, with the reason
  // shown, when it cannot be read.
  bool OpenTextFile(const QString& path);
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
  QLabel* lblDatabase;  // whether the database answers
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

 protected:
  void done(int result) override;

 private:
  void ConnectCatalog();
  void butOpenFileClick();
  void butSaveClick();
  void FillFileGrid();
  void SyncKeys();
  void Refresh();

  db::ConnectionSettings database_;
  std::unique_ptr<db::Catalog> catalog_;
  QString profileFileName_;
  QString lastFile_;
  std::vector<QComboBox*> keys_;
};

}  // namespace lomaxit::app
