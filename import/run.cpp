#include "import/run.h"

#include "import/sheet.h"

namespace lomaxit {

RunningScope::RunningScope(ImportRun& run, RunObserver& observer) : run_(run), observer_(observer) {
  run_.Running = true;
  observer_.RunningChanged(true);
}

RunningScope::~RunningScope() {
  run_.Running = false;
  observer_.RunningChanged(false);
}

Status ImportRun::Run(LineSource& source, bool skipFirstLine, Row& row, RowWriter& writer,
                      RunObserver& observer) {
  int64_t lineNo = 0;
  SourceLine line;
  if (skipFirstLine) {
    source.Next(&line);
    ++lineNo;
    observer.FirstLineSkipped(line.Raw());
  }

  RunningScope scope(*this, observer);
  ErrorCount = 0;
  Records = 0;
  while (Running) {
    source.Next(&line);
    if (EndsReading(line.status)) return line.status;
    if (line.EndsRun()) return Status::OK();
    ++lineNo;

    Status result = line.status;
    if (result.ok())
      result = ParseSourceLine(row, line);
    else
      row.Clear();
    if (result.ok()) result = writer.ImportRow(row);
    if (!result.ok()) ++ErrorCount;
    ++Records;
    observer.LineDone(lineNo, line.Raw(), result);
    observer.Counters(Records, ErrorCount);
    if (result.IsConnectionLost() || result.code() == Status::Code::kIoError) return result;
    if (observer.Terminated()) return Status::Cancelled("terminated");
    observer.ProcessEvents();
  }
  return Status::Cancelled("cancelled");
}

}  // namespace lomaxit
