// The common part of an import run: skip the first line on request, then hand every line to
// the splitter and every valid one to the row writer, until the first empty line, the end of
// the file, a cancel, the application's terminate request or a lost connection.
#pragma once

#include <cstdint>
#include <string>

#include "import/line_source.h"
#include "import/row.h"
#include "import/status.h"

namespace lomaxit {

// Writes one validated row to its destination in one transaction (or savepoint) of its own.
class RowWriter {
 public:
  virtual ~RowWriter() = default;
  // OK, or why the row failed, its work undone: kFailed when the run may go on, kConnectionLost
  // or kTimedOut when nothing more can be written. Never throws.
  virtual Status ImportRow(const Row& row) = 0;
};

// What the run tells its driver (the import job, the window) between lines.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // The discarded first line, as the file has it.
  virtual void FirstLineSkipped(const std::string& line) { (void)line; }
  // After every line: its number in the file (from 1, the skipped first line counted), the
  // line as the file has it, and OK or why it was rejected (kRejected) or failed (the
  // writer's code).
  virtual void LineDone(int64_t lineNo, const std::string& line, const Status& result) {
    (void)lineNo, (void)line, (void)result;
  }
  // The counters after every line.
  virtual void Counters(int32_t records, int32_t errors) { (void)records, (void)errors; }
  // True once the run should end (the application is terminating, a limit was reached).
  virtual bool Terminated() { return false; }
  // Lets the user interface handle pending events (Cancel, repaint) between two lines.
  virtual void ProcessEvents() {}
  // Running changed (true when the loop starts, false when it ends).
  virtual void RunningChanged(bool running) { (void)running; }
};

class ImportRun {
 public:
  // Reads `source` to its end as described above. Returns OK when the data ended (or an
  // empty line came), Cancelled when Running was cleared or the observer said Terminated,
  // the writer's status when the connection was lost (that line is counted first), and the
  // source's kIoError when reading the file failed, or its kCancelled when a stop asked for
  // while reading ended it (the line either cut off is not counted).
  // Running is false again in every case.
  Status Run(LineSource& source, bool skipFirstLine, Row& row, RowWriter& writer,
             RunObserver& observer);

  // Clearing it (Cancel, the close question) stops the loop before its next line.
  bool Running = false;
  int32_t ErrorCount = 0;
  int32_t Records = 0;
};

// Sets Running and tells the observer for as long as it lives, and clears both whichever way
// the loop that holds it is left. For the job's own loop over gathered lines too.
class RunningScope {
 public:
  RunningScope(ImportRun& run, RunObserver& observer);
  ~RunningScope();
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;

 private:
  ImportRun& run_;
  RunObserver& observer_;
};

}  // namespace lomaxit
