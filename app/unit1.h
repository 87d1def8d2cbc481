// The main window TForm1: the settings fields, Run and Cancel, the two counters of a run, the
// two open dialogs, and the handlers that drive the import core and the database session.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "import/profile.h"
#include "job/import_job.h"
#include "job/undo_job.h"

class QCheckBox;
class QDialog;
class QFileDialog;
class QLabel;
class QProgressBar;
class QTableWidget;
class QLineEdit;
class QPushButton;

namespace lomaxit::app {

// A line of the last run that was rejected, failed or left uncertain, as the details show it.
struct LineProblem {
  int64_t lineNo = 0;
  QString name;        // the person's name as the line gives it (empty when none)
  QString reason;      // why, in the user's words
  QString serverText;  // the server's own words, when the server refused the line
  QByteArray raw;      // the line's own bytes
};

// What the dry run found a line would do, as the check's table shows it.
struct LinePlan {
  int64_t lineNo = 0;
  QString name;    // the person's name as the line gives it (empty when none)
  QString action;  // добавление, обновление (the fields), без изменений, отклонена, ошибка
  QString card;    // what would become of the line's card (empty when it gives none)
};

// What the strip says about a run that ended.
struct RunSummary {
  int32_t records = 0;
  int32_t added = 0, updated = 0, unchanged = 0, rejected = 0, failed = 0, uncertain = 0;
  bool cancelled = false;
  bool stopped = false;  // ended by a failure (the connection, the file), not by the data
  int64_t lastLineNo = 0;
};
// The strip's one line for a run that ended.
QString SummaryLine(const RunSummary& summary);

// The texts of the window's three message boxes.
extern const QString kNoProfileMessage;      // Run without a configured profile
extern const QString kConnectFailedMessage;  // the connection failed
extern const QString kInterruptQuestion;     // closing the window during a run

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // `arguments`: the command line without the program name and without empty arguments;
  // the first is a text file to import in batch, the second a profile for this start.
  explicit TForm1(QStringList arguments = {}, QWidget* parent = nullptr);
  ~TForm1() override;

  // Controls, named as in the window's design.
  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label3;
  QLabel* Label4;
  QLabel* Label5;
  QLabel* Label6;
  QLineEdit* edProfile;
  QPushButton* butSelProfile;
  QPushButton* butEditProfile;  // opens the profile editor
  QLineEdit* edDatabase;
  QLineEdit* edUserName;
  QLineEdit* edPassword;
  QCheckBox* cbSkipFirstLine;
  QLabel* lblRecords;
  QLabel* lblError;
  QPushButton* butRun;
  QPushButton* butCancel;
  QFileDialog* OpenDialog1;  // the text file
  QFileDialog* OpenDialog2;  // the profile
  QFileDialog* SaveDialog1;  // where the rejected lines go

  // The strip below the controls, shown from the first start: the progress by the bytes of
  // the file, the line and the time left during a run; else the last run's result (empty
  // before any) with its details, and the check and the undo.
  QProgressBar* pbProgress;
  QLabel* lblProgress;
  QLabel* lblResult;
  QPushButton* butDetails;
  // The dry run of a file from the window: what each line would do, nothing changed.
  QPushButton* butCheck;
  QDialog* CheckDialog = nullptr;  // made on the first use
  QTableWidget* gridCheck = nullptr;
  QList<LinePlan> Plan;  // the lines of the last check
  // Takes an import of the journal back: its runs, the plan of an undo with its conflicts,
  // and the undo itself on confirmation.
  QPushButton* butUndo;
  QDialog* UndoDialog = nullptr;  // made on the first use
  QTableWidget* gridRuns = nullptr;
  QTableWidget* gridUndo = nullptr;
  QPushButton* butUndoPlan = nullptr;  // the plan of the chosen run
  QPushButton* butUndoRun = nullptr;   // takes it back, once its plan is shown
  QLabel* lblUndo = nullptr;
  std::vector<job::JournalRun> Runs;  // the imports of the journal, newest first
  QDialog* DetailsDialog = nullptr;   // made on the first use
  QTableWidget* gridProblems = nullptr;
  QPushButton* butSaveRejects = nullptr;
  // The rejected, failed and uncertain lines of the last run in this window.
  QList<LineProblem> Problems;
  QByteArray SkippedHeader;  // the skipped first line of the last run, for the rejects file

  // The window's data.
  TImportProfile Profile;
  QString ProfileFileName;
  // Runs the imports: Running, ErrorCount and the record count of a run, and the connection.
  job::ImportJob Job;

  bool Running() const { return Job.Running(); }
  int32_t ErrorCount() const { return Job.ErrorCount(); }

  // The one place every message box of the window goes through: text, icon, buttons, the
  // default button, and the informative text under the text (empty for none); returns the
  // button pressed. The title is always the window's caption.
  using MessageBoxFunction = std::function<QMessageBox::StandardButton(
      const QString& text, QMessageBox::Icon icon, QMessageBox::StandardButtons buttons,
      QMessageBox::StandardButton defaultButton, const QString& informative)>;
  MessageBoxFunction MessageBox;
  // The details of the box shown last (the server's own words), under its "Show Details";
  // empty for none. Set just before the box is shown.
  QString MessageDetails;

  // Shows one of the two open dialogs; the chosen file, or nothing when it was cancelled.
  using DialogFunction = std::function<std::optional<QString>(QFileDialog& dialog)>;
  DialogFunction ExecuteDialog;

  // Called between two lines of a run, just before pending events are processed. The run
  // goes on on its own thread: when this is set, the run waits between two lines for the
  // window to call it and handle its pending events, as a run on the window's thread did.
  std::function<void()> BetweenLines;

  // The batch run of one text file.
  void ImportFile(const QString& fileName);
  // Switches between idle (true) and running (false).
  void EnableControls(bool enabled);
  // May the window close now? Asks when a run is in progress.
  bool FormCloseQuery();
  // Restores the settings, loads the profile and runs a batch import (first show).
  void FormShow();
  // Saves the settings (the window closes).
  void FormClose();

 public slots:
  void butRunClick();
  void butCancelClick();
  void butSelProfileClick();
  void butEditProfileClick();
  void butDetailsClick();
  void butCheckClick();
  void butUndoClick();
  // The chosen run's undo: its plan (`dryRun`), or the undo itself.
  void UndoChosenRun(bool dryRun);
  // Writes the rejected and failed lines of the last run (their bytes) to `path` and their
  // reasons to `path`.log; the reason when it could not.
  Status SaveRejects(const QString& path);

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  class Observer;

  // The job in the window's order: interactive (the open dialog after the connect) or, given
  // a file, a batch start; what it reports is shown here.
  // With `dryRun` the file chosen is checked instead: everything rolled back, no journal, and
  // what each line would do shown in the check's table.
  void RunJob(const std::optional<QString>& batchFile, bool dryRun = false);

  // Stops the run before its next line (Cancel, the close question) from the window's thread.
  void StopRun();
  void ShowStrip(bool progress);
  void ShowProgress(int32_t records, int64_t lineNo, uint64_t position, uint64_t size);
  void FillDetails();
  void ShowPlan();
  void FillRuns();

  QStringList arguments_;
  bool shown_ = false;
  std::atomic<bool> stopRequested_{false};
  bool jobBusy_ = false;     // a job is under way on its thread
  qint64 runStartedMs_ = 0;  // when the current run's first line began
};

// The file name part of a path (after its last folder separator), and the folder part
// (up to and including it).
QString FileNamePart(const QString& path);
QString FolderPart(const QString& path);

}  // namespace lomaxit::app
