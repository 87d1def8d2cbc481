#include "job/row_sink.h"

#include <algorithm>

namespace lomaxit::job {

void CallSizer::Took(size_t rows, std::chrono::steady_clock::duration time) {
  if (rows == 0) return;
  const double perRow = std::chrono::duration<double>(time).count() / static_cast<double>(rows);
  const double fits = perRow > 0 ? kSecondsPerCall / perRow : 1e9;
  const size_t most = std::min(db::Writer::kLinesPerCall, rows_ * 4);
  const size_t least = std::max<size_t>(1, std::min(least_, most));
  rows_ = fits >= static_cast<double>(most) ? most : std::max(least, static_cast<size_t>(fits));
}

BackendSink::BackendSink(Backend* backend, JournalGate& gate, Mode mode, int32_t commitEvery,
                         size_t leastPerCall)
    : backend_(backend), gate_(gate), mode_(mode), every_(commitEvery), sizer_(leastPerCall) {}

size_t BackendSink::Room() {
  switch (mode_) {
    case Mode::kLines:
      return sizer_.Rows();
    case Mode::kBatch:
      return std::min(db::Writer::kRowsPerCall,
                      static_cast<size_t>(std::max<int32_t>(1, every_ - pending)));
    case Mode::kCheck:
    case Mode::kOneByOne:
      break;
  }
  return 1;
}

LineOutcome BackendSink::Account(const Status& status, bool commitUnknown,
                                 bool uncertainWhenCancelled) {
  LineOutcome o{status};
  // The connection went (or a request to stop ended the call) while the line's commit was on
  // its way (its own, or the call's that carried it): it may be stored or not.
  o.uncertain =
      commitUnknown && (status.IsConnectionLost() ||
                        (uncertainWhenCancelled && status.code() == Status::Code::kCancelled));
  // A batch's commit is part of the row that closes it: a commit that fails ends the run after
  // this row, but is not this row's failure; the row stands or falls with its batch.
  if (every_ <= 1 || status.IsConnectionLost() || status.code() == Status::Code::kIoError) return o;
  if (++pending < every_) return o;
  Status commit = gate_.Commit();
  if (!commit.ok()) {
    commitFailed = true;
    o.commit =
        commit.IsConnectionLost() ? LineOutcome::Commit::kLost : LineOutcome::Commit::kFailed;
    commitError = std::move(commit);
    return o;
  }
  pending = 0;
  o.commit = LineOutcome::Commit::kDone;
  return o;
}

Status BackendSink::Write(std::span<const GatheredLine> lines, int32_t stopAfter,
                          std::vector<LineOutcome>* outcomes) {
  if (mode_ == Mode::kCheck) {
    lastOk_ = true;
    outcomes->push_back({});
    return Status::OK();
  }
  if (mode_ == Mode::kOneByOne) {
    Status s = backend_->Writer().ImportRow(*lines.front().row);
    const db::RowReport& report = backend_->LastReport();
    if (recordMatches && report.matched) {
      matched.push_back(report.userId);
      if (!report.inserted) ++found;
    }
    lastOk_ = s.ok();
    outcomes->push_back(Account(s, report.commitUnknown, false));
    return Status::OK();
  }
  rows_.clear();
  for (const GatheredLine& line : lines) rows_.push_back(line.row);
  if (mode_ == Mode::kBatch) {
    outcomes_ = backend_->WriteRows(rows_);
  } else {
    const auto start = std::chrono::steady_clock::now();
    // The journal learns the call's lines, and takes the room for their records, before the
    // server commits any of them: a cut call leaves it knowing which lines may lack their
    // records. When it cannot, the call is not made.
    if (lines.size() > 1)
      if (Status noted = gate_.CallStarts(lines.front().lineNo, lines.back().lineNo); !noted.ok())
        return noted;
    outcomes_ = backend_->WriteLines(rows_, stopAfter);
    sizer_.Took(outcomes_.size(), std::chrono::steady_clock::now() - start);
  }
  for (const db::RowOutcome& o : outcomes_)
    outcomes->push_back(Account(o.status, o.report.commitUnknown, true));
  return Status::OK();
}

Status BackendSink::Settle() {
  // What the journal holds of the calls so far goes to the disk before a wait for input.
  if (mode_ != Mode::kLines) return Status::OK();
  return gate_.Settle();
}

const db::RowReport* BackendSink::Report(int32_t written) const {
  if (written < 0 || mode_ == Mode::kCheck) return nullptr;
  if (mode_ == Mode::kOneByOne) return lastOk_ ? &backend_->LastReport() : nullptr;
  const db::RowOutcome& o = outcomes_[static_cast<size_t>(written)];
  return o.status.ok() ? &o.report : nullptr;
}

}  // namespace lomaxit::job
