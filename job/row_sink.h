// The job's side of the run loop: the sink that hands the loop's lines to the backend, in the
// way the run's scope asks, and keeps what the database said of each for the job's observer.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "db/writer.h"
#include "import/run.h"
#include "import/status.h"
#include "job/backend.h"
#include "job/journal_gate.h"

namespace lomaxit::job {

// Sizes the calls of the per-line mode by time: about 100 ms of work a call, so that the
// counters move and a stop is seen that often over any link and on any disk, and by rows (at
// most db::Writer::kLinesPerCall, at least `least` once the call may have grown to it). The
// first call is small; each next one is sized from the time a row of the last one took, its
// round trips included, and grows at most fourfold. It lives with the sink, not in the loop:
// what a call costs and how many rows one holds are the database's, not the input's.
class CallSizer {
 public:
  static constexpr double kSecondsPerCall = 0.1;

  explicit CallSizer(size_t least) : least_(least) {}
  size_t Rows() const { return rows_; }
  void Took(size_t rows, std::chrono::steady_clock::duration time);

 private:
  const size_t least_;
  size_t rows_ = 4;
};

// Hands the run's lines to the backend.
class BackendSink : public LineSink {
 public:
  enum class Mode {
    kCheck,     // nothing is written: every line is OK
    kOneByOne,  // each row on its own through Backend::Writer (the statement path's needs)
    kLines,     // many rows a call, each committing on its own (Backend::WriteLines)
    kBatch,     // many rows a call in the batch's transaction (Backend::WriteRows)
  };
  // With `commitEvery` > 1 the rows share one transaction, committed after every
  // `commitEvery` of them as part of the row that closes the batch; `leastPerCall` is
  // kLines' floor (RunOptions::leastLinesPerCall). `backend` is null for kCheck. Commits and
  // calls pass `gate`.
  BackendSink(Backend* backend, JournalGate& gate, Mode mode, int32_t commitEvery,
              size_t leastPerCall);

  size_t Room() override;
  Status Write(std::span<const GatheredLine> lines, int32_t stopAfter,
               std::vector<LineOutcome>* outcomes) override;
  Status Settle() override;

  // What the database did with the `written`th line of the last Write, when it went through;
  // else null.
  const db::RowReport* Report(int32_t written) const;

  // Whom each row matched (the person its look-up found or its insert created, also when the
  // row failed afterwards), noted with kOneByOne when `recordMatches`.
  bool recordMatches = false;
  std::vector<int32_t> matched;
  int32_t found = 0;  // of them, people already stored

  // Batches: rows written since the last commit, and a commit that failed (the run ends).
  int32_t pending = 0;
  bool commitFailed = false;
  Status commitError;

 private:
  // One outcome of the backend's, accounted for in the batch; the outcome the loop gets.
  LineOutcome Account(const Status& status, bool commitUnknown, bool uncertainWhenCancelled);

  Backend* backend_;
  JournalGate& gate_;
  Mode mode_;
  int32_t every_;
  CallSizer sizer_;
  std::vector<const Row*> rows_;
  std::vector<db::RowOutcome> outcomes_;
  bool lastOk_ = false;  // kOneByOne, kCheck: the last row went through
};

}  // namespace lomaxit::job
