// The main window TForm1: the settings fields, Run and Cancel, the two counters of a run, the
// two open dialogs, and the handlers that drive the import core and the database session.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "import/profile.h"
#include "job/import_job.h"

class QCheckBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;

namespace lomaxit::app {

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

  // Shows one of the two open dialogs; the chosen file, or nothing when it was cancelled.
  using DialogFunction = std::function<std::optional<QString>(QFileDialog& dialog)>;
  DialogFunction ExecuteDialog;

  // Called between two lines of a run, just before pending events are processed.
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

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  class Observer;

  // The job in the window's order: interactive (the open dialog after the connect) or, given
  // a file, a batch start; what it reports is shown here.
  void RunJob(const std::optional<QString>& batchFile);

  QStringList arguments_;
  bool shown_ = false;
};

// The file name part of a path (after its last folder separator), and the folder part
// (up to and including it).
QString FileNamePart(const QString& path);
QString FolderPart(const QString& path);

}  // namespace lomaxit::app
