#include "import/run.h"

#include <exception>

namespace lomaxit {
namespace {

// Keeps Running and the observer in step whichever way the loop is left.
class RunningScope {
 public:
  RunningScope(ImportRun& run, RunObserver& observer) : run_(run), observer_(observer) {
    run_.Running = true;
    observer_.RunningChanged(true);
  }
  ~RunningScope() {
    run_.Running = false;
    observer_.RunningChanged(false);
  }

 private:
  ImportRun& run_;
  RunObserver& observer_;
};

}  // namespace

void ImportRun::Run(LineReader& reader, bool skipFirstLine, Row& row, RowWriter& writer,
                    RunObserver& observer) {
  int64_t lineNo = 0;
  if (skipFirstLine) {
    std::string first = reader.ReadLine(kLineLimit);
    ++lineNo;
    observer.FirstLineSkipped(first);
  }

  RunningScope scope(*this, observer);
  ErrorCount = 0;
  Records = 0;
  while (Running) {
    const std::string line = reader.ReadLine(kLineLimit);
    if (line.empty()) break;
    ++lineNo;

    Status result;
    if (!row.ParseLine(line)) {
      ++ErrorCount;
      result = Status::Rejected(row.RejectReason());
    } else {
      try {
        result = writer.ImportRow(row);
      } catch (...) {
        // The row failed and could not even be rolled back: count it, then let the driver
        // decide how the run ends.
        ++ErrorCount;
        ++Records;
        observer.Counters(Records, ErrorCount);
        throw;
      }
      if (!result.ok()) ++ErrorCount;
    }
    ++Records;
    observer.LineDone(lineNo, line, result);
    observer.Counters(Records, ErrorCount);
    if (observer.Terminated()) break;
    observer.ProcessEvents();
  }
}

}  // namespace lomaxit
