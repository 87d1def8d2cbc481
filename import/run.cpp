#include "import/run.h"

#include <algorithm>

#include "import/sheet.h"

namespace lomaxit {
namespace {

// A writer of one row at a time as a sink.
class RowWriterSink : public LineSink {
 public:
  explicit RowWriterSink(RowWriter& writer) : writer_(writer) {}
  size_t Room() override { return 1; }
  Status Write(std::span<const GatheredLine> lines, int32_t,
               std::vector<LineOutcome>* outcomes) override {
    outcomes->push_back({writer_.ImportRow(*lines.front().row)});
    return Status::OK();
  }

 private:
  RowWriter& writer_;
};

}  // namespace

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
  RowWriterSink sink(writer);
  return Run(source, skipFirstLine, row, sink, observer);
}

void ImportRun::PendingUncertain() {
  if (pendingFrom_ == 0) return;
  UncertainFrom = pendingFrom_;
  UncertainTo = pendingTo_;
}

bool ImportRun::Tell(const GatheredLine& line, const Row& row, const LineOutcome& outcome,
                     int32_t written, RunObserver& observer, Status* ended) {
  const Status& result = outcome.status;
  if (!result.ok()) ++ErrorCount;
  ++Records;
  if (result.ok()) {
    if (pendingFrom_ == 0) pendingFrom_ = line.lineNo;
    pendingTo_ = line.lineNo;
  }
  if (outcome.uncertain) {
    ++UncertainLines;
    if (firstUncertain_ == 0) firstUncertain_ = line.lineNo;
    UncertainFrom = firstUncertain_;
    UncertainTo = line.lineNo;
  }
  observer.LineTold({line.lineNo, line.raw, row, outcome, written});
  if (!result.ok() && !outcome.uncertain && MaxErrors > 0 &&
      ErrorCount - UncertainLines >= MaxErrors)
    StoppedAtMaxErrors = true;
  bool commitEnds = false;
  switch (outcome.commit) {
    case LineOutcome::Commit::kNone:
      break;
    case LineOutcome::Commit::kDone:
      pendingFrom_ = pendingTo_ = 0;
      break;
    case LineOutcome::Commit::kLost:
      PendingUncertain();
      commitEnds = true;
      break;
    case LineOutcome::Commit::kFailed:
      commitEnds = true;
      break;
  }
  observer.Counters(Records, ErrorCount - UncertainLines);
  if (result.IsConnectionLost() || result.code() == Status::Code::kIoError) {
    *ended = result;
    return false;
  }
  if (StoppedAtMaxErrors || commitEnds || observer.Terminated()) {
    *ended = Status::Cancelled("terminated");
    return false;
  }
  observer.ProcessEvents();
  if (!Running) {
    *ended = Status::Cancelled("cancelled");
    return false;
  }
  return true;
}

Status ImportRun::Run(LineSource& source, bool skipFirstLine, Row& row, LineSink& sink,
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
  StoppedAtMaxErrors = false;
  UncertainLines = 0;
  UncertainFrom = UncertainTo = 0;
  pendingFrom_ = pendingTo_ = firstUncertain_ = 0;

  // The gathered lines, in slots kept from one Write to the next: a slot's row and text keep
  // their memory, so gathering a line allocates nothing once the first Write's worth is there.
  // The first slot splits into `row`; the rows of the others live in `rows`.
  std::vector<GatheredLine> slots;
  std::deque<Row> rows;
  std::vector<LineOutcome> outcomes;
  size_t used = 0;
  Status ended;
  // Writes and tells the first `count` gathered lines; false when the run ends.
  auto flush = [&](size_t count) {
    size_t next = 0;
    bool go = true;
    while (go && next < count) {
      const size_t n = std::min(count - next, std::max<size_t>(1, sink.Room()));
      const int32_t stopAfter =
          MaxErrors > 0 ? std::max(1, MaxErrors - (ErrorCount - UncertainLines)) : 0;
      outcomes.clear();
      if (Status s = sink.Write(std::span<const GatheredLine>(slots).subspan(next, n), stopAfter,
                                &outcomes);
          !s.ok()) {
        ended = std::move(s);
        used = 0;
        return false;
      }
      for (size_t i = 0; i < outcomes.size() && next < count; ++i, ++next)
        go = Tell(slots[next], *slots[next].row, outcomes[i], static_cast<int32_t>(i), observer,
                  &ended) &&
             go;
    }
    used = 0;
    return go;
  };
  // The end of the data: what is gathered goes, and what the sink holds is settled.
  auto finish = [&](Status result) {
    if (!flush(used)) return ended;
    Status s = sink.Settle();
    return s.ok() ? result : s;
  };
  while (Running) {
    // Lines held back go first when the next one may be long in coming (a pipe).
    if (!source.LineBuffered()) {
      if (used > 0 && !flush(used)) return ended;
      if (Status s = sink.Settle(); !s.ok()) return s;
    }
    source.Next(&line);
    if (EndsReading(line.status)) return finish(line.status);
    if (line.EndsRun()) return finish(Status::OK());
    ++lineNo;
    if (used == slots.size()) {
      Row* slotRow = &row;
      if (!slots.empty()) slotRow = &rows.emplace_back(row.profile());
      slots.push_back(GatheredLine{0, {}, slotRow});
    }
    GatheredLine& g = slots[used++];
    g.lineNo = lineNo;
    Status result = line.status;
    if (result.ok())
      result = ParseSourceLine(*g.row, line);
    else
      g.row->Clear();
    // The line's bytes are done with once it is split: taken, not copied (the next line comes
    // into the room the slot held).
    g.raw.swap(line.raw.empty() ? line.text : line.raw);
    if (!result.ok()) {
      // The lines gathered before it are written and told first; then this one, which stays
      // in its slot (the last) until it has been told.
      const size_t before = used - 1;
      if (before > 0 && !flush(before)) return ended;
      used = 0;
      const LineOutcome rejected{std::move(result)};
      if (!Tell(slots[before], *slots[before].row, rejected, -1, observer, &ended)) return ended;
      continue;
    }
    if (used >= std::max<size_t>(1, sink.Room()) && !flush(used)) return ended;
  }
  return Status::Cancelled("cancelled");
}

}  // namespace lomaxit
