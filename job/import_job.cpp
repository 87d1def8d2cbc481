#include "job/import_job.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "import/platform.h"
#include "import/sheet.h"
#include "job/process_guard.h"
#include "job/row_sink.h"

namespace lomaxit::job {
namespace {

// Turns the core's run events into the job's: each line with what the database did of it, the
// identifiers the run numbered itself and which of them a commit kept, the batches committed.
class RunAdapter : public RunObserver {
 public:
  RunAdapter(JobObserver& observer, const BackendSink& sink, bool commitsEachLine,
             JobResult& result)
      : observer_(observer), sink_(sink), commitsEachLine_(commitsEachLine), result_(result) {}

  void FirstLineSkipped(const std::string& line) override {
    result_.lastLineNo = 1;
    observer_.FirstLineSkipped(line);
  }

  void LineTold(const ToldLine& line) override {
    const LineOutcome& outcome = line.outcome;
    const db::RowReport* report = outcome.status.ok() ? sink_.Report(line.written) : nullptr;
    result_.lastLineNo = line.lineNo;
    if (outcome.status.ok()) {
      // A person the run numbered itself; it counts for the generators once committed.
      if (report != nullptr && report->inserted && !line.row.HasId()) {
        pending_ = pendingNumbered_ ? std::max(pending_, report->userId) : report->userId;
        pendingNumbered_ = true;
      }
      if (commitsEachLine_) NumberedCommitted();
    }
    LineResult told{line.lineNo, line.raw, outcome.status, line.row, report};
    told.uncertain = outcome.uncertain;
    observer_.LineDone(told);
    if (outcome.commit == LineOutcome::Commit::kDone) {
      NumberedCommitted();
      result_.committedLineNo = line.lineNo;
      observer_.Committed(line.lineNo);
    }
  }

  void Counters(int32_t records, int32_t errors) override { observer_.Counters(records, errors); }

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
    if (observer_.StopRequested()) result_.cancelled = true;
    return result_.cancelled;
  }

  void ProcessEvents() override { observer_.ProcessEvents(); }
  void RunningChanged(bool running) override { observer_.RunningChanged(running); }

 private:
  JobObserver& observer_;
  const BackendSink& sink_;
  // Each written line is committed with it (no batch, no dry run).
  const bool commitsEachLine_;
  // The highest identifiers numbered by the run: committed, and since the last commit.
  bool numbered_ = false, pendingNumbered_ = false;
  int32_t committed_ = 0, pending_ = 0;
  JobResult& result_;
};

JobResult Failure(Status status, Stage stage) {
  JobResult r;
  r.status = std::move(status);
  r.stage = stage;
  return r;
}

}  // namespace

Status ReadProfile(const std::string& path, TImportProfile* profile) {
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(platform::FsPath(path), ec))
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
  // A workbook is known by its content, whatever its name.
  if (IsSpreadsheetKind(SniffFile(path))) {
    source_.reset();
    file_.reset();
    std::unique_ptr<SheetSource> sheet;
    if (Status s = SheetSource::Open(path, sheet_, &sheet); !s.ok()) {
      inputFault_ = InputFault::kSpreadsheet;
      return s;
    }
    source_ = std::move(sheet);
    text_ = nullptr;
    return Status::OK();
  }
  std::unique_ptr<FileStream> file;
  if (Status s = FileStream::Open(path, &file); !s.ok()) {
    source_.reset();
    file_.reset();
    if (s.code() == Status::Code::kIoError) inputFault_ = InputFault::kCannotOpen;
    return s;
  }
  return OpenInput(std::move(file), encoding);
}

Status ImportJob::OpenInput(std::unique_ptr<ByteStream> stream, InputEncoding encoding) {
  source_.reset();
  file_ = std::move(stream);
  auto text = std::make_unique<TextSource>(file_.get(), encoding);
  text_ = text.get();
  source_ = std::move(text);
  // A file that no line of it could be read from right (CR-only line ends, UTF-16) is refused
  // as one that cannot be opened.
  if (Status s = source_->CheckStart(); !s.ok()) {
    inputFault_ = text_->Fault();
    wideMark_ = text_->WideMark();
    text_ = nullptr;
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

  const bool findMissing = !check && (options.findMissing || options.releaseMissingCards);
  // Every commit and every call of the run's rows passes the gate, which puts the journal first
  // (the rows of the next Begin are recorded through it).
  JournalGate gate(*backend_, check || dryRun ? nullptr : options.journal);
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
  }
  // Batches, and lines each committed on their own, hand rows to the backend many at a time;
  // with the missing people to find (whom a failed line matched), unchanged people to skip
  // (compared on the way) or the dry run, each row goes through the writer on its own.
  const bool perLine = !check && !batches && !dryRun && !options.skipUnchanged;
  BackendSink::Mode mode = BackendSink::Mode::kOneByOne;
  if (check)
    mode = BackendSink::Mode::kCheck;
  else if (!findMissing && batches)
    mode = BackendSink::Mode::kBatch;
  else if (!findMissing && perLine)
    mode = BackendSink::Mode::kLines;
  BackendSink sink(check ? nullptr : backend_.get(), gate, mode, batches ? options.commitEvery : 1,
                   static_cast<size_t>(std::max(0, options.leastLinesPerCall)));
  if (findMissing) {
    result.missing.groupId = profile.GroupId;
    sink.recordMatches = true;
  }

  Row row(profile);
  RunAdapter adapter(observer, sink, !check && !batches && !dryRun, result);
  run_.MaxErrors = options.maxErrors;
  const Status ended = run_.Run(*source_, options.skipFirstLine, row, sink, adapter);
  result.records = run_.Records;
  result.errors = run_.ErrorCount - run_.UncertainLines;
  result.stoppedAtMaxErrors = run_.StoppedAtMaxErrors;
  result.uncertainFrom = run_.UncertainFrom;
  result.uncertainTo = run_.UncertainTo;
  const bool commitFailed = sink.commitFailed;
  if (ended.code() == Status::Code::kCancelled && !result.stoppedAtMaxErrors && !commitFailed)
    result.cancelled = true;
  // An empty line ends a run as the end of the file does; what it left unread is told.
  if (ended.ok()) result.linesUnread = source_->CountRemainingLines();
  // A file that could not be read to its end: the lines before the failure stand (their last
  // batch is committed below), the run did not end as runs end.
  Status readFailure = ended.code() == Status::Code::kIoError ? ended : source_->ReadStatus();
  if (readFailure.code() != Status::Code::kIoError) readFailure = Status::OK();
  if (!readFailure.ok())
    result.inputFault = text_ != nullptr ? text_->Fault() : InputFault::kSpreadsheet;
  if (!check) {
    result.server = backend_->Server();
    result.rowPath = backend_->Path();
  }
  result.lineEnds = source_->LineEndStyle();
  result.encoding = text_ != nullptr ? text_->Encoding() : TextEncoding::kCp1251;
  if (text_ == nullptr) result.sheet = static_cast<const SheetSource&>(*source_).SheetName();
  source_.reset();
  file_.reset();
  if (batches) result.uncommitted = sink.pending;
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

  if (ended.IsConnectionLost() || (commitFailed && sink.commitError.IsConnectionLost())) {
    result.status = commitFailed ? sink.commitError : ended;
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
  if (commitFailed) {
    result.status = sink.commitError;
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
    result.status = gate.Commit();
    if (result.status.ok()) {
      result.uncommitted = 0;
      adapter.NumberedCommitted();
    } else if (result.status.IsConnectionLost()) {
      // The lines written since the last commit may all be stored.
      run_.PendingUncertain();
      result.uncertainFrom = run_.UncertainFrom;
      result.uncertainTo = run_.UncertainTo;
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
  if (findMissing) FindMissing(options, sink, gate, result);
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

void ImportJob::FindMissing(const RunOptions& options, BackendSink& matches, JournalGate& gate,
                            JobResult& result) {
  MissingResult& m = result.missing;
  const bool dryRun = options.scope == Scope::kDryRun;
  m.linesFound = matches.found;
  // A real run's release stands alone; what was only read is dropped (a failure to drop it
  // changes nothing the run wrote). The dry run's own rollback ends both.
  auto commit = [&] { return dryRun ? Status::OK() : gate.Commit(); };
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
  inputFault_ = InputFault::kNone;
  wideMark_ = {};
  sheet_ = request.sheet;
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
  const bool widens =
      length > 0 && length < db::kWidenedDocumentPlace && backend_->MayAdjustSchema();
  documentPlaceLimit_ = widens ? length : 0;
  documentPlaceKept_ = length > 0 && length < db::kWidenedDocumentPlace && !widens ? length : 0;
}

JobResult ImportJob::InputFailure(Status status) const {
  JobResult result = Failure(std::move(status), Stage::kInput);
  result.inputFault = inputFault_;
  result.wideMark = std::string(wideMark_);
  return result;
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
    if (Status s = OpenRequestInput(request, path); !s.ok()) return InputFailure(std::move(s));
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
      if (Status s = OpenRequestInput(request, path); !s.ok()) return InputFailure(std::move(s));
      tellOpened();
      break;
    }
    case InputOrder::kAfterSchemaStep: {
      if (connects) SchemaStep(request.run.scope);
      // No such file: nothing to do, and nobody to tell (the connection ends with the program).
      std::error_code ec;
      if (!request.openInput && (!std::filesystem::exists(platform::FsPath(path), ec) ||
                                 std::filesystem::is_directory(platform::FsPath(path), ec)))
        return Failure(Status::Cancelled("no file " + path), Stage::kInput);
      if (Status s = OpenRequestInput(request, path); !s.ok()) return InputFailure(std::move(s));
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
