// One import from start to end, the same for the window and the command line: profile, input
// file, connection and schema adjustment, the rows in their scope, the final commit or
// rollback, and the disconnect. The front ends only say what to import and show what it
// reports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/access.h"
#include "db/session.h"
#include "db/writer.h"
#include "import/line_source.h"
#include "import/profile.h"
#include "import/row.h"
#include "import/run.h"
#include "import/status.h"
#include "import/stream.h"
#include "job/backend.h"
#include "job/journal.h"

namespace lomaxit::job {

using InputEncoding = TextEncoding;
class BackendSink;
class JournalGate;

// How the rows of a run are bracketed.
enum class Scope {
  kCheck,          // validation only: nothing is connected, every valid line counts as done
  kCommitPerLine,  // each line in a transaction of its own (the window, the default)
  kCommitEvery,    // one transaction, a savepoint per line, a commit every `commitEvery` lines
  kDryRun,         // one transaction, a savepoint per line, everything rolled back at the end
};

struct RunOptions {
  Scope scope = Scope::kCommitPerLine;
  int32_t commitEvery = 1;
  bool skipFirstLine = true;
  int32_t maxErrors = 0;  // rejected and failed lines that stop the run; 0 for no limit
  // A found person who already holds what the line would write gets no statement at all.
  bool skipUnchanged = false;
  // After the last line, the people of the profile's group whom no line matched
  // (JobResult::missing). Reads only. Not with Scope::kCheck.
  bool findMissing = false;
  // Then also deletes their cards of STATUS 1, in a transaction of its own, when every guard
  // of ReleaseGuard allows it. Implies findMissing.
  bool releaseMissingCards = false;
  // The most missing people the release accepts; 0: 5% of the group's people, at least 1.
  int32_t maxMissing = 0;
  // One transaction a line: the fewest lines a call carries once the first two calls have
  // shown what a line costs, the input permitting (at most db::Writer::kLinesPerCall). 0:
  // calls are sized by time alone, about 100 ms of work each, so that a window's counters
  // move and its close question comes up that often; a call pays three round trips whatever
  // its size, so a floor of 30 keeps them under a tenth of one a line however slow the disk.
  int32_t leastLinesPerCall = 0;
  // Where the run records what it changes (job/journal.h); null: nowhere. Not used by the
  // check and the dry run, which change nothing. A journal that cannot be written stops the
  // run: the row it failed on is undone, a batch is not committed.
  Journal* journal = nullptr;
};

// Where the input's steps stand among the connect and the schema step.
enum class InputOrder {
  // The command line: the input is opened first, so a file that cannot be read connects
  // nothing.
  kBeforeConnect,
  // The window's Run button: connected first, then the file is chosen (JobRequest::chooseInput),
  // the schema adjusted, and the file opened. No file chosen closes the connection.
  kChosenAfterConnect,
  // The window's batch start: connected and the schema adjusted before the file is looked
  // at; a name that is no file ends the job there, quietly.
  kAfterSchemaStep,
};

// What to import, for a job done in one go.
struct JobRequest {
  std::string profilePath;
  // A profile already loaded (the window's), used instead of reading `profilePath`.
  const TImportProfile* profile = nullptr;
  std::string inputPath;
  // The sheet of a spreadsheet to read (SheetSource::Open): empty for the first one.
  std::string sheet;
  InputOrder order = InputOrder::kBeforeConnect;
  // With InputOrder::kChosenAfterConnect: the file to import, asked once connected; none ends
  // the job (Stage::kInput, kCancelled).
  std::function<std::optional<std::string>()> chooseInput;
  // Called with the input open, just before its first line: what the front end must have
  // before anything is written (the run's journal, set into `run`). A failure ends the job
  // (Stage::kStart), disconnected.
  std::function<Status(const std::string& inputPath, RunOptions* run)> beforeRun;
  InputEncoding encoding = InputEncoding::kAuto;
  db::ConnectionSettings connection;  // unused with Scope::kCheck
  RunOptions run;
  // Opens `inputPath`; FileStream::Open when empty (tests hand in streams that fail).
  std::function<Status(const std::string& path, std::unique_ptr<ByteStream>* stream)> openInput;
};

// One handled line, as the observer sees it.
struct LineResult {
  int64_t lineNo;               // in the file, from 1, the skipped first line counted
  const std::string& raw;       // the file's own bytes of the line
  const Status& status;         // OK, kRejected, kFailed, or a lost connection (the run stops)
  const Row& row;               // its fields, when the splitter took it
  const db::RowReport* report;  // what the database did, for an imported line; else null
  // The line's own commit lost its answer with the connection: it may be stored or not (the
  // status says the connection was lost; the line is neither imported nor failed).
  bool uncertain = false;
};

class JobObserver {
 public:
  virtual ~JobObserver() = default;
  // The input is open: the start of its bytes (up to 64 KiB; `whole` when that is all of it),
  // read once from the one stream the lines come from, so a pipe loses nothing to a look.
  virtual void InputOpened(std::string_view head, bool whole) { (void)head, (void)whole; }
  // Right after a connect attempt, successful or not.
  virtual void ConnectAttempted() {}
  virtual void FirstLineSkipped(const std::string& raw) { (void)raw; }
  virtual void LineDone(const LineResult& line) { (void)line; }
  virtual void Counters(int32_t records, int32_t errors) { (void)records, (void)errors; }
  // With Scope::kCommitEvery: every line up to `lineNo` is committed.
  virtual void Committed(int64_t lineNo) { (void)lineNo; }
  // Polled after every line: true ends the run before its next line (a signal, the
  // application's terminate request).
  virtual bool StopRequested() { return false; }
  virtual void ProcessEvents() {}
  virtual void RunningChanged(bool running) { (void)running; }
};

// Why the cards of the missing people were not released; the guards in the order they are
// checked. A truncated or wrong file must not take everybody's cards away.
enum class ReleaseGuard {
  kNone,            // released (or not asked for)
  kConnectionLost,  // the connection was lost during the run
  kInterrupted,     // Cancel or a signal
  kNotCommitted,    // the last lines could not be committed
  kReadError,       // the input could not be read to its end
  kMaxErrors,       // --max-errors stopped the run
  kLinesUnread,     // an empty line left lines unread
  kErrors,          // a line was rejected or failed
  kNoLineMatched,   // no line found a person already stored
  kTooManyMissing,  // more people missing than the limit
  kFailed,          // reading the group or the release itself failed (rolled back)
};

// The people of the profile's group whom no line of the file matched: neither found by its
// look-up (by identifier or by the three names, as the run matches) nor inserted, also when
// that line failed afterwards.
struct MissingResult {
  bool determined = false;  // `people` holds them; else `status` says why not
  int32_t groupId = 0;      // the profile's GroupId
  Status status;            // why they were not determined, or why the release failed
  int32_t groupSize = 0;    // the group's people after the run, matched or not
  std::vector<db::GroupPerson> people;
  int32_t linesFound = 0;  // lines whose look-up found a person already stored
  int32_t maxMissing = 0;  // the limit the release applied
  bool released = false;   // the release ran (with the dry run: and was rolled back)
  int64_t cardsReleased = 0;
  ReleaseGuard skipped = ReleaseGuard::kNone;  // with releaseMissingCards: why it did not run
};

// Where a job ended. In the window's orders a file that cannot be opened (kInput) leaves the
// connection open until the next connect; every other end before kRun leaves it closed, and
// so does every run.
enum class Stage { kProfile, kInput, kConnect, kStart, kRun, kFinish, kDone };

struct JobResult {
  // OK when the run ended as runs end (the data, an empty line, a cancel, --max-errors);
  // otherwise why it did not: a profile that is not configured, an input file that cannot be
  // opened or read to its end (kIoError at Stage::kRun, the lines before it committed), a
  // failed connect, a lost connection or a commit or rollback that failed.
  Status status;
  Stage stage = Stage::kDone;
  int32_t records = 0;
  int32_t errors = 0;      // rejected or failed; an uncertain line is neither
  bool cancelled = false;  // Cancel, or the observer asked to stop
  bool stoppedAtMaxErrors = false;
  int64_t lastLineNo = 0;       // the last line handled
  int64_t committedLineNo = 0;  // kCommitEvery: the last line committed
  int32_t uncommitted = 0;      // kCommitEvery: lines written after it
  // The lines from `uncertainFrom` to `uncertainTo` (0 when none) were written, and the commit
  // that would keep them lost its answer with the connection: the server kept all of them or
  // none, and nobody here can tell which. Not counted as imported; a rerun settles them.
  // Lines each committed on their own in one call that lost the connection: each of them may
  // be stored or not.
  int64_t uncertainFrom = 0;
  int64_t uncertainTo = 0;
  // An empty line ended the run while more lines followed: how many (not empty) were unread.
  int64_t linesUnread = 0;
  // The dry run: the length USERS.PASP_COMMENT keeps in a real run because this user may not
  // widen it (a longer document place then fails); 0 when it is or will be widened.
  int32_t documentPlaceKept = 0;
  // With RunOptions::findMissing.
  MissingResult missing;
  // With RunOptions::journal: the journal could not be written, and the run stopped (status
  // holds why).
  bool journalFailed = false;
  // The server the run reached (empty: none) and the way its rows went.
  db::ServerInfo server;
  db::RowPath rowPath = db::RowPath::kStatements;
  // How the input was read: its line ends, and its encoding (kAuto: no line held a byte above
  // 127, so it read the same either way).
  LineEnds lineEnds = LineEnds::kCrLf;
  TextEncoding encoding = TextEncoding::kAuto;
  // The sheet read, when the input was a spreadsheet (import/sheet.h); empty for a text file.
  std::string sheet;
  // The run gave new people identifiers of its own (lines without an identifier: MAX + 1):
  // the highest of them that a commit kept (the dry run: that it wrote), else `numbered` false.
  bool numbered = false;
  int32_t highestNumbered = 0;
  // The generators that number USER_ID on the installation's own inserts (a BEFORE INSERT
  // trigger of USERS, or the column's identity), moved on to at least `highestNumbered` after
  // the run's commits, also after a run that stopped partway; the dry run only reads them and
  // tells what a real run would do. Identifiers from the file's `Id` column leave them alone.
  std::vector<db::GeneratorAdvance> generators;
  // Why they were not read or moved (the connection was lost, the server refused); OK else.
  Status generatorStatus;
  // Why the input could not be opened (Stage::kInput) or read to its end (kIoError at
  // Stage::kRun), as a value; kNone otherwise. `wideMark` names a refused byte-order mark.
  InputFault inputFault = InputFault::kNone;
  std::string wideMark;
  // At Stage::kConnect: the database is read-only, so the run was not started (status holds
  // the reason).
  bool readOnly = false;
};

class ImportJob {
 public:
  // Valid rows go to `backend`; the Firebird database when none is given.
  explicit ImportJob(std::unique_ptr<Backend> backend = nullptr);
  ~ImportJob();
  ImportJob(const ImportJob&) = delete;
  ImportJob& operator=(const ImportJob&) = delete;

  // Closes a connection a job left open (the window's file that could not be opened).
  void Disconnect();
  bool Connected() const;

  // Every step in the request's order, the disconnect included. The dry run changes nothing
  // in the database, the schema included: it leaves the schema adjustment out and reports
  // where a line needs it.
  JobResult Execute(const JobRequest& request, JobObserver& observer);

  // Stops a run before its next line (Cancel, the close question).
  void Cancel() { run_.Running = false; }
  bool Running() const { return run_.Running; }
  int32_t ErrorCount() const { return run_.ErrorCount; }
  // The input file, for progress (position and size); null when none is open.
  const LineSource* input() const { return source_.get(); }

  Backend& backend() { return *backend_; }
  // Replaces where rows go (tests); closes the current backend's connection.
  void SetBackend(std::unique_ptr<Backend> backend);

 private:
  // The backend's connect; a read-only database is refused (kFailed, disconnected, and
  // `*readOnly` set).
  Status Connect(const db::ConnectionSettings& settings, bool* readOnly);
  void PrepareDatabase();
  Status OpenInput(const std::string& path, InputEncoding encoding);
  Status OpenInput(std::unique_ptr<ByteStream> stream, InputEncoding encoding);
  // Runs the open input to its end with `profile`, then commits or rolls back as the scope
  // says and closes the input. The connection stays as it is, unless it was lost.
  JobResult Run(const TImportProfile& profile, const RunOptions& options, JobObserver& observer);
  // Opens the request's input: kInput when it cannot be opened.
  Status OpenRequestInput(const JobRequest& request, const std::string& path);
  // A failure of OpenRequestInput, with why as a value.
  JobResult InputFailure(Status status) const;
  // The schema step, or in the dry run the look at what a real run's step would change.
  void SchemaStep(Scope scope);
  // The missing people and their release, after the run's own commit (in the dry run, inside
  // its transaction, before it is rolled back).
  void FindMissing(const RunOptions& options, BackendSink& matches, JournalGate& gate,
                   JobResult& result);

  std::unique_ptr<Backend> backend_;
  std::unique_ptr<ByteStream> file_;
  std::unique_ptr<LineSource> source_;
  TextSource* text_ = nullptr;                 // source_ when the input is a text file
  InputFault inputFault_ = InputFault::kNone;  // why the last input was not opened
  std::string_view wideMark_;
  std::string sheet_;  // JobRequest::sheet
  ImportRun run_;
  int32_t documentPlaceLimit_ = 0;  // set by Execute for the dry run
  int32_t documentPlaceKept_ = 0;   // likewise
};

// Reads the profile of a run: kNotConfigured when no such file exists or it maps no column.
Status ReadProfile(const std::string& path, TImportProfile* profile);

}  // namespace lomaxit::job
