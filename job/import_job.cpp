#include "job/import_job.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "job/process_guard.h"

namespace lomaxit::job {
namespace {

// --check: every valid line counts as done; nothing is written anywhere.
class CheckWriter : public RowWriter {
 public:
  Status ImportRow(const Row&) override { return Status::OK(); }
};

// Commits the open transaction after every `every` rows, as part of the row that closes the
// batch: a commit that fails is that row's failure, and stops the run.
class BatchWriter : public RowWriter {
 public:
  BatchWriter(RowWriter& inner, Backend& backend, int32_t every)
      : inner_(inner), backend_(backend), every_(every) {}

  Status ImportRow(const Row& row) override { return Account(inner_.ImportRow(row)); }

  // A row written (or failed) elsewhere counts towards the batch. A commit that fails stops the
  // run after this row, but is not this row's failure: the row stands or falls with its batch,
  // whose outcome the run's result tells.
  Status Account(Status s) {
    if (s.IsConnectionLost() || s.code() == Status::Code::kIoError) return s;
    if (++pending < every_) return s;
    Status commit = backend_.Commit();
    if (!commit.ok()) {
      commitFailed = true;
      commitError = commit;
      return s;
    }
    pending = 0;
    committed = true;
    return s;
  }

  int32_t pending = 0;     // rows written since the last commit
  bool committed = false;  // the last row closed a batch; cleared by its reader
  bool commitFailed = false;
  Status commitError;

 private:
  RowWriter& inner_;
  Backend& backend_;
  int32_t every_;
};

// Turns the core's run events into the job's, and decides when a run stops early.
class RunAdapter : public RunObserver {
 public:
  RunAdapter(JobObserver& observer, const Row& row, Backend* backend, BatchWriter* batch,
             int32_t maxErrors, JobResult& result)
      : observer_(observer),
        row_(row),
        backend_(backend),
        batch_(batch),
        maxErrors_(maxErrors),
        result_(result) {}

  void FirstLineSkipped(const std::string& line) override {
    result_.lastLineNo = 1;
    observer_.FirstLineSkipped(line);
  }

  void LineDone(int64_t lineNo, const std::string& line, const Status& result) override {
    const db::RowReport* report =
        result.ok() && backend_ != nullptr ? &backend_->LastReport() : nullptr;
    const bool uncertain =
        result.IsConnectionLost() && backend_ != nullptr && backend_->LastReport().commitUnknown;
    Done(lineNo, line, result, row_, report, uncertain);
  }

  // LineDone for a line whose row and report are given.
  void Done(int64_t lineNo, const std::string& line, const Status& result, const Row& row,
            const db::RowReport* report, bool uncertain = false) {
    result_.lastLineNo = lineNo;
    if (result.ok()) {
      if (firstWritten_ == 0) firstWritten_ = lineNo;
      lastWritten_ = lineNo;
      // A person the run numbered itself; it counts for the generators once committed.
      if (report != nullptr && report->inserted && !row.HasId()) {
        pending_ = pendingNumbered_ ? std::max(pending_, report->userId) : report->userId;
        pendingNumbered_ = true;
      }
      if (commitsEachLine) NumberedCommitted();
    }
    if (uncertain) {
      Uncertain(lineNo, lineNo);
      ++uncertainLines_;
    }
    LineResult told{lineNo, line, result, row, report};
    told.uncertain = uncertain;
    told.error = result.ok() ? nullptr : lineError;
    observer_.LineDone(told);
    if (!result.ok() && !uncertain && ++errors_ >= maxErrors_ && maxErrors_ > 0)
      result_.stoppedAtMaxErrors = true;
    if (batch_ != nullptr && batch_->committed) {
      batch_->committed = false;
      NumberedCommitted();
      result_.committedLineNo = lineNo;
      firstWritten_ = lastWritten_ = 0;
      observer_.Committed(lineNo);
    } else if (batch_ != nullptr && batch_->commitFailed) {
      CommitLost(batch_->commitError);
    }
  }

  // A batch's commit failed: when it lost its answer with the connection, the lines written
  // since the last commit may all be stored.
  void CommitLost(const Status& error) {
    if (error.IsConnectionLost() && firstWritten_ > 0) Uncertain(firstWritten_, lastWritten_);
  }

  // The run counts every line that did not go through; one that may have (uncertain) is
  // neither imported nor failed, and left out of the errors told.
  void Counters(int32_t records, int32_t errors) override {
    observer_.Counters(records, errors - uncertainLines_);
  }
  // The lines rejected or failed so far.
  int32_t Errors() const { return errors_; }
  // The lines told uncertain so far, which the run counted among its errors.
  int32_t UncertainLines() const { return uncertainLines_; }

  // Each written line is committed with it (no batch, no dry run).
  bool commitsEachLine = false;
  // The identifiers numbered since the last commit are now committed.
  void NumberedCommitted() {
    if (!pendingNumbered_) return;
    committed_ = numbered_ ? std::max(committed_, pending_) : pending_;
    numbered_ = true;
    pendingNumbered_ = false;
  }
  // The highest identifier the run numbered itself and a commit kept (with `written`: or that
  // it wrote, for the dry run); false when none.
  bool HighestNumbered(bool written, int32_t* highest) const {
    if (written && pendingNumbered_) {
      *highest = numbered_ ? std::max(committed_, pending_) : pending_;
      return true;
    }
    *highest = committed_;
    return numbered_;
  }

  bool Terminated() override {
    if (result_.stoppedAtMaxErrors || (batch_ != nullptr && batch_->commitFailed)) return true;
    if (observer_.StopRequested()) result_.cancelled = true;
    return result_.cancelled;
  }

  void ProcessEvents() override { observer_.ProcessEvents(); }
  void RunningChanged(bool running) override { observer_.RunningChanged(running); }

 private:
  void Uncertain(int64_t from, int64_t to) {
    result_.uncertainFrom = from;
    result_.uncertainTo = to;
  }

  JobObserver& observer_;
  const Row& row_;
  Backend* backend_;
  BatchWriter* batch_;
  int32_t maxErrors_;
  int32_t errors_ = 0;
  int32_t uncertainLines_ = 0;

 public:
  // The server's error of the line told next, with its codes (a call's failed line); null
  // when none is known.
  const db::Error* lineError = nullptr;

 private:
  // The first and last lines written since the last commit (batches), 0 when none.
  int64_t firstWritten_ = 0;
  int64_t lastWritten_ = 0;
  // The highest identifiers numbered by the run: committed, and since the last commit.
  bool numbered_ = false, pendingNumbered_ = false;
  int32_t committed_ = 0, pending_ = 0;
  JobResult& result_;
};

// Sizes the calls of the per-line mode by time: about 100 ms of work a call, so that the
// counters move and a stop is seen that often over any link and on any disk, and by rows (at
// most db::Writer::kLinesPerCall, at least `least` once the call may have grown to it). The
// first call is small; each next one is sized from the time a row of the last one took, its
// round trips included, and grows at most fourfold.
class CallSizer {
 public:
  static constexpr double kSecondsPerCall = 0.1;

  explicit CallSizer(size_t least) : least_(least) {}
  size_t Rows() const { return rows_; }
  void Took(size_t rows, std::chrono::steady_clock::duration time) {
    if (rows == 0) return;
    const double perRow = std::chrono::duration<double>(time).count() / static_cast<double>(rows);
    const double fits = perRow > 0 ? kSecondsPerCall / perRow : 1e9;
    const size_t most = std::min(db::Writer::kLinesPerCall, rows_ * 4);
    const size_t least = std::max<size_t>(1, std::min(least_, most));
    rows_ = fits >= static_cast<double>(most) ? most : std::max(least, static_cast<size_t>(fits));
  }

 private:
  const size_t least_;
  size_t rows_ = 4;
};

// The run loop of ImportRun::Run for lines written many to a call: valid lines are gathered
// and handed to the backend together, then told one by one in their order. With a batch
// (--commit-every), the rows of a call share the batch's transaction and a failed row ends the
// call; its commit closes a gathering. Without (one transaction a line), each row of a call
// commits on its own, the rows after a failed one go on (up to the failures --max-errors still
// allows), and calls are sized by time (CallSizer, with the options' floor). A rejected line first
// writes the lines gathered before it. A stop asked for while the lines of one call are told takes
// effect after them (they are written). A call that lost the connection leaves its lines uncertain
// (JobResult).
Status RunGathered(ImportRun& run, LineSource& source, bool skipFirstLine,
                   const TImportProfile& profile, Backend& backend, BatchWriter* batch,
                   int32_t every, int32_t maxErrors, size_t leastPerCall, RunAdapter& adapter,
                   JobResult& outcome) {
  struct Gathered {
    int64_t lineNo;
    std::string raw;
    Row row;
  };
  int64_t lineNo = 0;
  SourceLine line;
  if (skipFirstLine) {
    source.Next(&line);
    ++lineNo;
    adapter.FirstLineSkipped(line.Raw());
  }
  RunningScope running(run, adapter);
  run.ErrorCount = 0;
  run.Records = 0;

  Status ended;
  // Counts and tells one line; false when the run ends after it (`ended` says why).
  auto done = [&](int64_t no, const std::string& raw, const Row& row, const Status& result,
                  const db::RowReport* report, bool uncertain = false) {
    if (!result.ok()) ++run.ErrorCount;
    ++run.Records;
    adapter.Done(no, raw, result, row, report, uncertain);
    adapter.Counters(run.Records, run.ErrorCount);
    if (result.IsConnectionLost() || result.code() == Status::Code::kIoError) {
      ended = result;
      return false;
    }
    if (adapter.Terminated()) {
      ended = Status::Cancelled("terminated");
      return false;
    }
    adapter.ProcessEvents();
    if (!run.Running) {
      ended = Status::Cancelled("cancelled");
      return false;
    }
    return true;
  };
  // The gathered lines, in slots kept from call to call: a slot's row and text keep their
  // memory, so gathering a line allocates nothing once the first call's worth is there.
  std::vector<Gathered> slots;
  size_t used = 0;
  CallSizer sizer(leastPerCall);
  int64_t firstUncertain = 0;
  // How many lines the next call may take.
  auto room = [&] {
    if (batch == nullptr) return sizer.Rows();
    return std::min(db::Writer::kRowsPerCall,
                    static_cast<size_t>(std::max<int32_t>(1, every - batch->pending)));
  };
  // Writes and tells the first `count` gathered lines; false when the run ends.
  auto flush = [&](size_t count) {
    size_t next = 0;
    bool go = true;
    std::vector<const Row*> rows;
    while (go && next < count) {
      rows.clear();
      const size_t n = std::min(count - next, room());
      for (size_t i = 0; i < n; ++i) rows.push_back(&slots[next + i].row);
      std::vector<db::RowOutcome> outcomes;
      if (batch != nullptr) {
        outcomes = backend.WriteRows(rows);
      } else {
        const int32_t stopAfter = maxErrors > 0 ? std::max(1, maxErrors - adapter.Errors()) : 0;
        const auto start = std::chrono::steady_clock::now();
        // The journal learns the call's lines, and takes the room for their records, before
        // the server commits any of them: a cut call leaves it knowing which lines may lack
        // their records. When it cannot, the run stops before the call: its lines are not
        // written, and not counted.
        Status noted = n > 1 ? backend.CallStarts(slots[next].lineNo, slots[next + n - 1].lineNo)
                             : Status::OK();
        if (!noted.ok()) {
          ended = std::move(noted);
          used = 0;
          return false;
        }
        outcomes = backend.WriteLines(rows, stopAfter);
        sizer.Took(outcomes.size(), std::chrono::steady_clock::now() - start);
      }
      for (const db::RowOutcome& o : outcomes) {
        const Status s = batch != nullptr ? batch->Account(o.status) : o.status;
        const Gathered& g = slots[next];
        // The connection went (or a request to stop ended the call) while the line's commit was
        // on its way (its own, or the call's that carried it): it may be stored or not. The
        // lines of such a call are told in turn.
        const bool uncertain = o.report.commitUnknown &&
                               (s.IsConnectionLost() || s.code() == Status::Code::kCancelled);
        if (uncertain && firstUncertain == 0) firstUncertain = g.lineNo;
        ++next;
        adapter.lineError = o.error ? &*o.error : nullptr;
        go = done(g.lineNo, g.raw, g.row, s, s.ok() ? &o.report : nullptr, uncertain) && go;
        adapter.lineError = nullptr;
        if (uncertain) {
          outcome.uncertainFrom = firstUncertain;
          outcome.uncertainTo = g.lineNo;
        }
      }
    }
    used = 0;
    return go;
  };

  // What the journal holds of the calls so far goes to the disk before a wait for input (the
  // lines left after an empty line are counted from the input too): `ended` otherwise.
  auto settle = [&](Status result) {
    if (batch != nullptr) return result;
    Status s = backend.SettleJournal();
    return s.ok() ? result : s;
  };
  while (run.Running) {
    // Lines held back go first when the next one may be long in coming (a pipe).
    if (!source.LineBuffered()) {
      if (used > 0 && !flush(used)) return ended;
      if (Status s = settle(Status::OK()); !s.ok()) return s;
    }
    source.Next(&line);
    if (EndsReading(line.status)) return flush(used) ? settle(line.status) : ended;
    if (line.EndsRun()) return flush(used) ? settle(Status::OK()) : ended;
    ++lineNo;
    if (used == slots.size()) slots.push_back(Gathered{0, {}, Row(profile)});
    Gathered& g = slots[used++];
    g.lineNo = lineNo;
    g.raw.assign(line.Raw());
    Status result = line.status;
    if (result.ok())
      result = g.row.ParseLine(line.text);
    else
      g.row.Clear();
    if (!result.ok()) {
      // The lines gathered before it are written and told first; then this one, which stays
      // in its slot (the last) until it has been told.
      const size_t before = used - 1;
      if (before > 0 && !flush(before)) return ended;
      const Gathered& rejected = slots[before];
      used = 0;
      if (!done(rejected.lineNo, rejected.raw, rejected.row, result, nullptr)) return ended;
      continue;
    }
    if (used >= room() && !flush(used)) return ended;
  }
  return Status::Cancelled("cancelled");
}

JobResult Failure(Status status, Stage stage) {
  JobResult r;
  r.status = std::move(status);
  r.stage = stage;
  return r;
}

}  // namespace

// Notes whom each row matched: the person its look-up found or its insert created, also when
// the row failed afterwards (that line's failure is reported; its person is not missing).
class ImportJob::MatchRecorder : public RowWriter {
 public:
  MatchRecorder(RowWriter& inner, Backend& backend) : inner_(inner), backend_(backend) {}

  Status ImportRow(const Row& row) override {
    Status s = inner_.ImportRow(row);
    const db::RowReport& report = backend_.LastReport();
    if (report.matched) {
      matched.push_back(report.userId);
      if (!report.inserted) ++found;
    }
    return s;
  }

  // Sorted and without repeats once the run is over.
  std::vector<int32_t> matched;
  int32_t found = 0;

 private:
  RowWriter& inner_;
  Backend& backend_;
};

Status ReadProfile(const std::string& path, TImportProfile* profile) {
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec))
    return Status::NotConfigured("no profile file " + path);
  profile->LoadProfile(path);
  if (profile->IsEmpty()) return Status::NotConfigured(path + " maps no column");
  return Status::OK();
}

ImportJob::ImportJob(std::unique_ptr<Backend> backend)
    : backend_(backend ? std::move(backend) : std::make_unique<DatabaseBackend>()) {}

ImportJob::~ImportJob() = default;

void ImportJob::SetBackend(std::unique_ptr<Backend> backend) {
  backend_->Disconnect();
  backend_ = std::move(backend);
}

Status ImportJob::Connect(const db::ConnectionSettings& settings, bool* readOnly) {
  *readOnly = false;
  Status s = backend_->Connect(settings);
  ReinstallInterruptHandler();
  // Every line would fail on its first write: told once, and no run. The dry run too, whose
  // rolled-back writes the database refuses just the same, so that it would foretell failures
  // that the real run, refused here, never has.
  if (s.ok() && backend_->ReadOnly()) {
    *readOnly = true;
    backend_->Disconnect();
    return Status::Failed("the database " + settings.Database +
                          " is read-only: no line could be written to it");
  }
  return s;
}

void ImportJob::PrepareDatabase() {
  backend_->PrepareDatabase();
}

void ImportJob::Disconnect() {
  backend_->Disconnect();
}

bool ImportJob::Connected() const {
  return backend_->Connected();
}

Status ImportJob::OpenInput(const std::string& path, InputEncoding encoding) {
  std::unique_ptr<FileStream> file;
  if (Status s = FileStream::Open(path, &file); !s.ok()) {
    source_.reset();
    file_.reset();
    return s;
  }
  return OpenInput(std::move(file), encoding);
}

Status ImportJob::OpenInput(std::unique_ptr<ByteStream> stream, InputEncoding encoding) {
  source_.reset();
  file_ = std::move(stream);
  source_ = std::make_unique<TextSource>(file_.get(), encoding);
  // A file that no line of it could be read from right (CR-only line ends, UTF-16) is refused
  // as one that cannot be opened.
  if (Status s = source_->CheckStart(); !s.ok()) {
    source_.reset();
    file_.reset();
    return s;
  }
  return Status::OK();
}

JobResult ImportJob::Run(const TImportProfile& profile, const RunOptions& options,
                         JobObserver& observer) {
  JobResult result;
  result.stage = Stage::kRun;
  const bool check = options.scope == Scope::kCheck;
  const bool batches = options.scope == Scope::kCommitEvery && options.commitEvery > 1;
  const bool dryRun = options.scope == Scope::kDryRun;

  CheckWriter checkWriter;
  RowWriter* writer = &checkWriter;
  const bool findMissing = !check && (options.findMissing || options.releaseMissingCards);
  if (!check) {
    const db::RowScope scope =
        batches || dryRun ? db::RowScope::kSavepoint : db::RowScope::kTransaction;
    db::WriterOptions writerOptions;
    writerOptions.compare = dryRun;
    writerOptions.skipUnchanged = options.skipUnchanged;
    writerOptions.documentPlaceLimit = dryRun ? documentPlaceLimit_ : 0;
    // Whom a failed line matched is known only when the row's statements run one by one: a
    // row done inside the server fails without telling whom its look-up found.
    writerOptions.statementPath = findMissing;
    backend_->SetJournal(dryRun ? nullptr : options.journal);
    if (!dryRun && options.journal != nullptr) {
      // The journal names the database by what its server says it is, so that an undo can
      // tell it from another one reached under the same name (or this one under another).
      db::DatabaseIdentity identity;
      if (Status s = backend_->ReadIdentity(&identity); !s.ok()) {
        source_.reset();
        file_.reset();
        return Failure(Status(s), Stage::kConnect);
      }
      if (identity.known()) {
        if (Status s = options.journal->DatabaseIdentified(identity); !s.ok()) {
          source_.reset();
          file_.reset();
          JobResult failed = Failure(Status(s), Stage::kRun);
          failed.journalFailed = true;
          return failed;
        }
      }
    }
    if (Status s = backend_->Begin(profile, scope, writerOptions); !s.ok()) {
      source_.reset();
      file_.reset();
      return Failure(Status(s), Stage::kConnect);
    }
    writer = &backend_->Writer();
  }
  std::unique_ptr<MatchRecorder> matches;
  if (findMissing) {
    result.missing.groupId = profile.GroupId;
    matches = std::make_unique<MatchRecorder>(*writer, *backend_);
    writer = matches.get();
  }
  std::unique_ptr<BatchWriter> batch;
  if (batches) {
    batch = std::make_unique<BatchWriter>(*writer, *backend_, options.commitEvery);
    writer = batch.get();
  }

  Row row(profile);
  RunAdapter adapter(observer, row, check ? nullptr : backend_.get(), batch.get(),
                     options.maxErrors, result);
  adapter.commitsEachLine = !check && !batches && !dryRun;
  // Batches, and lines each committed on their own, hand rows to the backend many at a time;
  // with the missing people to find (whom a failed line matched), unchanged people to skip
  // (compared on the way) or the dry run, each row goes through the writer on its own.
  const bool perLine = !check && !batches && !dryRun && !options.skipUnchanged;
  const Status ended =
      !findMissing && (batch || perLine)
          ? RunGathered(run_, *source_, options.skipFirstLine, profile, *backend_, batch.get(),
                        options.commitEvery, options.maxErrors,
                        static_cast<size_t>(std::max(0, options.leastLinesPerCall)), adapter,
                        result)
          : run_.Run(*source_, options.skipFirstLine, row, *writer, adapter);
  result.records = run_.Records;
  result.errors = run_.ErrorCount - adapter.UncertainLines();
  const bool commitFailed = batch != nullptr && batch->commitFailed;
  if (ended.code() == Status::Code::kCancelled && !result.stoppedAtMaxErrors && !commitFailed)
    result.cancelled = true;
  // An empty line ends a run as the end of the file does; what it left unread is told.
  if (ended.ok()) result.linesUnread = source_->CountRemainingLines();
  // A file that could not be read to its end: the lines before the failure stand (their last
  // batch is committed below), the run did not end as runs end.
  Status readFailure = ended.code() == Status::Code::kIoError ? ended : source_->ReadStatus();
  if (readFailure.code() != Status::Code::kIoError) readFailure = Status::OK();
  if (!check) {
    result.server = backend_->Server();
    result.rowPath = backend_->Path();
  }
  result.lineEnds = source_->LineEndStyle();
  result.encoding = source_->Encoding();
  source_.reset();
  file_.reset();
  if (batch) result.uncommitted = batch->pending;
  Journal* journal = check || dryRun ? nullptr : options.journal;
  // The run's end in its journal, whatever it was.
  auto finish = [&] {
    if (journal == nullptr || !journal->status().ok()) return;
    RunSummary summary{result.records, result.errors, 0, 0,
                       result.status.ok() ? "ok" : result.status.message()};
    if (result.cancelled) summary.status = "interrupted";
    if (Status s = journal->Finish(summary); !s.ok()) {
      result.journalFailed = true;
      if (result.status.ok()) result.status = s;
    }
  };
  // The generators that number USER_ID on the installation's own inserts, once what the run
  // numbered itself is committed: GEN_ID is not undone by a rollback, so the dry run only reads
  // them. Without a connection they are left as they are, and the result says so.
  auto advanceGenerators = [&](bool connected) {
    if (check) return;
    result.numbered = adapter.HighestNumbered(dryRun, &result.highestNumbered);
    if (!result.numbered) return;
    result.generatorStatus = connected ? backend_->AdvanceUserIdGenerators(
                                             result.highestNumbered, !dryRun, &result.generators)
                                       : Status::ConnectionLost("the connection was lost");
  };
  if (journal != nullptr && !journal->status().ok()) {
    // What the journal lacks is not committed: the open batch goes back, nothing more is done.
    (void)backend_->Rollback();  // the journal's failure is what the run reports
    advanceGenerators(backend_->Connected());
    result.status = journal->status();
    result.journalFailed = true;
    result.stage = Stage::kRun;
    if (findMissing) {
      result.missing.status = result.status;
      result.missing.skipped = ReleaseGuard::kNotCommitted;
    }
    return result;
  }

  if (ended.IsConnectionLost() || (commitFailed && batch->commitError.IsConnectionLost())) {
    result.status = commitFailed ? batch->commitError : ended;
    // Nothing more can be done on it; this only frees it.
    backend_->Disconnect();
    advanceGenerators(false);
    if (findMissing) {
      result.missing.status = ended;
      result.missing.skipped = ReleaseGuard::kConnectionLost;
    }
    finish();
    return result;
  }
  if (batch != nullptr && batch->commitFailed) {
    result.status = batch->commitError;
    advanceGenerators(backend_->Connected());
    if (findMissing) {
      result.missing.status = result.status;
      result.missing.skipped = ReleaseGuard::kNotCommitted;
    }
    if (journal != nullptr && !journal->status().ok()) result.journalFailed = true;
    finish();
    return result;
  }
  result.stage = Stage::kFinish;
  if (batches && backend_->Connected()) {
    // The last batch, also after a cancel, a signal, --max-errors or a read error.
    result.status = backend_->Commit();
    if (result.status.ok()) {
      result.uncommitted = 0;
      adapter.NumberedCommitted();
    } else if (result.status.IsConnectionLost()) {
      adapter.CommitLost(result.status);
      backend_->Disconnect();
      advanceGenerators(false);
      if (findMissing) {
        result.missing.status = result.status;
        result.missing.skipped = ReleaseGuard::kConnectionLost;
      }
      return result;
    }
  }
  if (result.status.ok() && !readFailure.ok()) {
    result.status = std::move(readFailure);
    result.stage = Stage::kRun;
  }
  advanceGenerators(backend_->Connected());
  if (findMissing) FindMissing(options, *matches, result);
  if (dryRun && backend_->Connected()) {
    // The dry run's own end; a failure before it (a read error) stays what it reports.
    Status rolledBack = backend_->Rollback();
    if (result.status.ok()) result.status = std::move(rolledBack);
  }
  if (journal != nullptr && !journal->status().ok()) result.journalFailed = true;
  finish();
  if (result.status.ok()) result.stage = Stage::kDone;
  return result;
}

void ImportJob::FindMissing(const RunOptions& options, MatchRecorder& matches, JobResult& result) {
  MissingResult& m = result.missing;
  const bool dryRun = options.scope == Scope::kDryRun;
  m.linesFound = matches.found;
  // A real run's release stands alone; what was only read is dropped (a failure to drop it
  // changes nothing the run wrote). The dry run's own rollback ends both.
  auto commit = [&] { return dryRun ? Status::OK() : backend_->Commit(); };
  auto drop = [&] {
    if (!dryRun) static_cast<void>(backend_->Rollback());
  };
  if (!result.status.ok()) {
    m.status = result.status;
    m.skipped = result.status.code() == Status::Code::kIoError ? ReleaseGuard::kReadError
                                                               : ReleaseGuard::kNotCommitted;
    return;
  }
  if (result.cancelled) {
    // Stopping means stopping: nothing more is read or written.
    m.status = Status::Cancelled("the run was interrupted");
    m.skipped = ReleaseGuard::kInterrupted;
    return;
  }

  std::vector<db::GroupPerson> group;
  if (Status s = backend_->ReadGroup(&group); !s.ok()) {
    drop();
    m.status = s;
    m.skipped = ReleaseGuard::kFailed;
    return;
  }
  std::vector<int32_t>& matched = matches.matched;
  std::sort(matched.begin(), matched.end());
  matched.erase(std::unique(matched.begin(), matched.end()), matched.end());
  m.groupSize = static_cast<int32_t>(group.size());
  for (db::GroupPerson& p : group)
    if (!std::binary_search(matched.begin(), matched.end(), p.userId))
      m.people.push_back(std::move(p));
  m.determined = true;
  m.maxMissing = options.maxMissing > 0
                     ? options.maxMissing
                     : std::max<int32_t>(1, static_cast<int32_t>(int64_t{m.groupSize} * 5 / 100));
  if (!options.releaseMissingCards) {
    drop();
    return;
  }

  if (result.stoppedAtMaxErrors)
    m.skipped = ReleaseGuard::kMaxErrors;
  else if (result.linesUnread > 0)
    m.skipped = ReleaseGuard::kLinesUnread;
  else if (result.errors > 0)
    m.skipped = ReleaseGuard::kErrors;
  else if (m.linesFound == 0)
    m.skipped = ReleaseGuard::kNoLineMatched;
  else if (static_cast<int64_t>(m.people.size()) > m.maxMissing)
    m.skipped = ReleaseGuard::kTooManyMissing;
  if (m.skipped != ReleaseGuard::kNone) {
    drop();
    return;
  }

  std::vector<int32_t> ids;
  int64_t cards = 0;
  for (const db::GroupPerson& p : m.people) {
    ids.push_back(p.userId);
    cards += static_cast<int64_t>(p.cards.size());
  }
  Status s = backend_->ReleaseCards(ids);
  if (s.ok()) s = commit();
  if (!s.ok()) {
    // All of it or nothing: a commit that failed leaves the transaction to roll back.
    drop();
    m.status = s;
    m.skipped = ReleaseGuard::kFailed;
    return;
  }
  m.released = true;
  m.cardsReleased = cards;
}

Status ImportJob::OpenRequestInput(const JobRequest& request, const std::string& path) {
  Status s;
  if (!request.openInput) {
    s = OpenInput(path, request.encoding);
  } else {
    std::unique_ptr<ByteStream> stream;
    if (s = request.openInput(path, &stream); !s.ok()) return s;
    s = OpenInput(std::move(stream), request.encoding);
  }
  // A file refused for what it holds: named, as one that cannot be opened is.
  if (s.code() == Status::Code::kRejected) s = Status::Rejected("\"" + path + "\": " + s.message());
  return s;
}

void ImportJob::SchemaStep(Scope scope) {
  if (scope != Scope::kDryRun) {
    PrepareDatabase();
    return;
  }
  const int32_t length = backend_->DocumentPlaceLength();
  // A real run widens a shorter column first, unless this user may not alter the table: then
  // a longer document place fails there, and so it does here.
  const bool widens = length > 0 && length < 255 && backend_->MayAdjustSchema();
  documentPlaceLimit_ = widens ? length : 0;
  documentPlaceKept_ = length > 0 && length < 255 && !widens ? length : 0;
}

JobResult ImportJob::Execute(const JobRequest& request, JobObserver& observer) {
  TImportProfile loaded;
  const TImportProfile* profile = request.profile;
  if (profile == nullptr) {
    if (Status s = ReadProfile(request.profilePath, &loaded); !s.ok())
      return Failure(std::move(s), Stage::kProfile);
    profile = &loaded;
  } else if (profile->IsEmpty()) {
    return Failure(Status::NotConfigured("the profile maps no column"), Stage::kProfile);
  }
  const bool connects = request.run.scope != Scope::kCheck;
  auto closeInput = [this] {
    source_.reset();
    file_.reset();
  };
  // The start of the input, as soon as it is open (before the connect on the command line).
  auto tellOpened = [&] {
    bool whole = false;
    const std::string_view head = source_->Head(&whole);
    observer.InputOpened(head, whole);
  };
  std::string path = request.inputPath;
  if (request.order == InputOrder::kBeforeConnect) {
    if (Status s = OpenRequestInput(request, path); !s.ok())
      return Failure(std::move(s), Stage::kInput);
    tellOpened();
  }
  if (connects) {
    bool readOnly = false;
    Status s = Connect(request.connection, &readOnly);
    observer.ConnectAttempted();
    if (!s.ok()) {
      closeInput();
      JobResult refused = Failure(std::move(s), Stage::kConnect);
      refused.readOnly = readOnly;
      return refused;
    }
  }
  switch (request.order) {
    case InputOrder::kBeforeConnect:
      if (connects) SchemaStep(request.run.scope);
      break;
    case InputOrder::kChosenAfterConnect: {
      std::optional<std::string> chosen;
      if (request.chooseInput) chosen = request.chooseInput();
      if (!chosen) {
        Disconnect();
        return Failure(Status::Cancelled("no file chosen"), Stage::kInput);
      }
      path = *chosen;
      if (connects) SchemaStep(request.run.scope);
      // One that cannot be opened leaves the connection open until the next connect.
      if (Status s = OpenRequestInput(request, path); !s.ok())
        return Failure(std::move(s), Stage::kInput);
      tellOpened();
      break;
    }
    case InputOrder::kAfterSchemaStep: {
      if (connects) SchemaStep(request.run.scope);
      // No such file: nothing to do, and nobody to tell (the connection ends with the program).
      std::error_code ec;
      if (!request.openInput &&
          (!std::filesystem::exists(path, ec) || std::filesystem::is_directory(path, ec)))
        return Failure(Status::Cancelled("no file " + path), Stage::kInput);
      if (Status s = OpenRequestInput(request, path); !s.ok())
        return Failure(std::move(s), Stage::kInput);
      tellOpened();
      break;
    }
  }

  RunOptions run = request.run;
  if (request.beforeRun) {
    if (Status s = request.beforeRun(path, &run); !s.ok()) {
      closeInput();
      Disconnect();
      return Failure(std::move(s), Stage::kStart);
    }
  }
  JobResult result = Run(*profile, run, observer);
  result.documentPlaceKept = documentPlaceKept_;
  documentPlaceLimit_ = 0;
  documentPlaceKept_ = 0;
  Disconnect();
  return result;
}

}  // namespace lomaxit::job
