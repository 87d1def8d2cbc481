// The common part of an import run: skip the first line on request, then hand every line to
// the splitter and every valid one to the row writer, until the first empty line, the end of
// the file, a cancel or the application's terminate request.
#pragma once

#include <cstdint>
#include <string>

#include "import/line_reader.h"
#include "import/row.h"
#include "import/status.h"

namespace lomaxit {

// Writes one validated row to its destination in one transaction of its own.
class RowWriter {
 public:
  virtual ~RowWriter() = default;
  // OK, or the reason the row failed; a failed row has been rolled back completely.
  // Throws only when the failed row could not even be rolled back (the connection is gone);
  // the run then stops and the exception reaches its caller.
  virtual Status ImportRow(const Row& row) = 0;
};

// What the run tells its driver (the window or the command line) between lines.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // The discarded first line, as read.
  virtual void FirstLineSkipped(const std::string& line) { (void)line; }
  // After every line: its number in the file (from 1, the skipped first line counted), the
  // raw line, and OK or the reason it was rejected or failed.
  virtual void LineDone(int64_t lineNo, const std::string& line, const Status& result) {
    (void)lineNo, (void)line, (void)result;
  }
  // The counters after every line.
  virtual void Counters(int32_t records, int32_t errors) { (void)records, (void)errors; }
  // True once the application has been asked to terminate; ends the loop.
  virtual bool Terminated() { return false; }
  // Lets the user interface handle pending events (Cancel, repaint) between two lines.
  virtual void ProcessEvents() {}
  // Running changed (true when the loop starts, false when it ends).
  virtual void RunningChanged(bool running) { (void)running; }
};

class ImportRun {
 public:
  // Reads `reader` to its end as described above. Returns normally in every case except when
  // the writer throws; Running is false again either way.
  void Run(LineReader& reader, bool skipFirstLine, Row& row, RowWriter& writer,
           RunObserver& observer);

  // Clearing it (Cancel, the close question) stops the loop before its next line.
  bool Running = false;
  int32_t ErrorCount = 0;
  int32_t Records = 0;
};

}  // namespace lomaxit
