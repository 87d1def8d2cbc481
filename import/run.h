// The run loop of every import: skip the first line on request, then hand every line to the
// splitter and the valid ones to a sink (many at a time when the sink takes them so), until
// the first empty line, the end of the file, a cancel, the application's terminate request,
// the error limit or a lost connection. The loop counts and tells every line in its order and
// names the lines whose fate nobody can know.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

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

// A valid line held for a sink: its number in the file, the file's own bytes, and its row.
struct GatheredLine {
  int64_t lineNo = 0;
  std::string raw;
  Row* row = nullptr;
};

// What became of one line a sink was handed.
struct LineOutcome {
  // OK, or why the line failed (kFailed), or that nothing more can be written
  // (kConnectionLost, kTimedOut, kIoError).
  Status status;
  // The line's own commit lost its answer with the connection (or a stop): it may be stored or
  // not. Neither imported nor failed; named by ImportRun::UncertainFrom and UncertainTo.
  bool uncertain = false;
  // A commit of every line written since the last one, made after this line: it went through
  // (kDone), failed (kFailed: they are not stored), or lost its answer with the connection
  // (kLost: they are uncertain). After a failed or lost commit the run ends.
  enum class Commit { kNone, kDone, kFailed, kLost };
  Commit commit = Commit::kNone;
};

// Where the run hands its valid lines.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // How many lines the next Write takes at most (at least 1).
  virtual size_t Room() = 0;
  // Writes `lines` in order and appends the outcomes of a prefix of them, at least one, to
  // `outcomes`; the lines after that prefix are handed again. `stopAfter`: the failures the
  // run still allows (0: no limit); a sink whose lines do not end at a failure stops after
  // that many. Not OK when the lines could not be sent at all (they are then not counted, and
  // the run ends with that status). Never throws.
  virtual Status Write(std::span<const GatheredLine> lines, int32_t stopAfter,
                       std::vector<LineOutcome>* outcomes) = 0;
  // Before a read that may wait for more input, and at the end: what the sink keeps in memory
  // that must not wait with it. OK, or why the run must end.
  virtual Status Settle() { return Status::OK(); }
};

// A told line, as the observer sees it.
struct ToldLine {
  int64_t lineNo;              // in the file, from 1, the skipped first line counted
  const std::string& raw;      // the file's own bytes of the line
  const Row& row;              // its fields, when the splitter took it
  const LineOutcome& outcome;  // OK, or why it was rejected (kRejected) or failed
  int32_t written;             // its place in the sink's last Write; -1: never handed to it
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
  // Every line with all that is known of it; by default LineDone.
  virtual void LineTold(const ToldLine& line) {
    LineDone(line.lineNo, line.raw, line.outcome.status);
  }
  // The counters after every line (an uncertain line is not among the errors).
  virtual void Counters(int32_t records, int32_t errors) { (void)records, (void)errors; }
  // True once the run should end (the application is terminating, a signal).
  virtual bool Terminated() { return false; }
  // Lets the user interface handle pending events (Cancel, repaint) between two lines.
  virtual void ProcessEvents() {}
  // Running changed (true when the loop starts, false when it ends).
  virtual void RunningChanged(bool running) { (void)running; }
};

class ImportRun {
 public:
  // Reads `source` to its end as described above. Valid lines are gathered, up to the sink's
  // Room, and handed to it together; a rejected line first sends the lines gathered before it,
  // and so does a read that may wait for input (LineSource::LineBuffered), so that a trickling
  // input is written as it comes. Lines are told in their order; a stop asked for while the
  // lines of one Write are told takes effect after them. `row` splits the first line of each
  // Write (the only one of a sink that takes one line at a time).
  // Returns OK when the data ended (or an empty line came), Cancelled when Running was cleared,
  // the observer said Terminated, MaxErrors was reached or a commit failed, the sink's status
  // when the connection was lost (that line is counted first) or the lines could not be sent,
  // and the source's kIoError when reading the file failed, or its kCancelled when a stop
  // asked for while reading ended it (the line either cut off is not counted).
  // Running is false again in every case.
  Status Run(LineSource& source, bool skipFirstLine, Row& row, LineSink& sink,
             RunObserver& observer);
  // The same with a writer that takes one row at a time.
  Status Run(LineSource& source, bool skipFirstLine, Row& row, RowWriter& writer,
             RunObserver& observer);

  // The lines written since the last commit are uncertain: the commit that would have kept
  // them lost its answer with the connection.
  void PendingUncertain();

  // Clearing it (Cancel, the close question) stops the loop before its next line.
  bool Running = false;
  // Rejected, failed and uncertain lines.
  int32_t ErrorCount = 0;
  int32_t Records = 0;
  // The rejected and failed lines that end the run; 0 for no limit. StoppedAtMaxErrors once
  // they did.
  int32_t MaxErrors = 0;
  bool StoppedAtMaxErrors = false;
  // Lines told uncertain (among ErrorCount), and the first and last lines that may be stored
  // or not (0 when none).
  int32_t UncertainLines = 0;
  int64_t UncertainFrom = 0;
  int64_t UncertainTo = 0;

 private:
  // Counts and tells one line; false when the run ends after it (`*ended` says why).
  bool Tell(const GatheredLine& line, const Row& row, const LineOutcome& outcome, int32_t written,
            RunObserver& observer, Status* ended);

  // The first and last lines written since the last commit, 0 when none.
  int64_t pendingFrom_ = 0;
  int64_t pendingTo_ = 0;
  int64_t firstUncertain_ = 0;
};

// Sets Running and tells the observer for as long as it lives, and clears both whichever way
// the loop that holds it is left.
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
