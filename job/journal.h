// The journal of the runs that write: for every committed line what it changed, with the values
// before and after, so that a run can be taken back (job/undo.h). One append-only file per run
// in a folder of the user's own, each record a line with its own checksum; a record is on disk
// before (or, for a shared transaction, together with) the commit that makes it history.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/writer.h"
#include "import/status.h"

namespace lomaxit::job {

// How many runs the folder keeps: older ones are removed when a new run starts.
inline constexpr int kJournalKeepDays = 90;
inline constexpr int kJournalKeepRuns = 100;

// The folder of the journals: `option` when given; else $STATE_DIRECTORY (the first of its
// folders), $XDG_DATA_HOME/lomaxit, ~/.local/share/lomaxit; %LOCALAPPDATA%\lomaxit on Windows.
// Empty when none can be found.
std::string JournalFolder(const std::string& option);

// Where a journal's bytes go: a file on disk, or a fake in tests.
class JournalFile {
 public:
  virtual ~JournalFile() = default;
  // All of `bytes` at the end of the file, or kIoError.
  virtual Status Append(std::string_view bytes) = 0;
  // What was appended is on the disk (fdatasync), or kIoError.
  virtual Status Sync() = 0;
  // Room for `bytes` more bytes after what was appended, taken from the filesystem now, so
  // that appending them later cannot find the disk full; kIoError when there is none. The
  // room may show as zero bytes at the end of the file until Release.
  virtual Status Reserve(uint64_t bytes) {
    (void)bytes;
    return Status::OK();
  }
  // Gives back the room not used: the file ends with its last record again.
  virtual void Release() {}
};

// Creates `path` for writing, owner-only (0600), never through an existing file or link; the
// folder's entry of the new file is made durable as well.
Status CreateJournalFile(const std::string& path, std::unique_ptr<JournalFile>* out);

// What a run is, for its header.
struct RunInfo {
  std::string kind = "import";  // "import" or "undo"
  std::string mode;             // per-line, batches of N, undo
  std::string file;             // the input as given
  int64_t fileSize = -1;        // -1: not a regular file
  std::string fileHash;         // FNV-1a 64 of its bytes, in hex; empty when not read
  std::string database;
  std::string user;
  std::string profile;
  std::string undoOf;  // an undo: the run it takes back
};

// The end of a run.
struct RunSummary {
  int64_t records = 0;
  int64_t errors = 0;
  int64_t restored = 0;   // an undo: the changes taken back
  int64_t conflicts = 0;  // an undo: the changes left because someone changed them since
  std::string status;     // "ok", or why the run stopped
};

// One row record of a journal, as read back.
struct JournalRow {
  int32_t userId = 0;
  bool inserted = false;
  std::vector<std::pair<int32_t, std::string>> departmentsCreated;  // id, name
  int32_t cardCode = 0;
  db::RowReport::CardChange cardChange = db::RowReport::CardChange::kNone;
  db::RowChanges changes;
  // A commit after it was recorded: it is history. Without one (a run cut off between the
  // record and its commit, or before its batch's commit), it may or may not be.
  bool confirmed = false;
};

// A journal read back.
struct JournalRun {
  std::string id;
  std::string started;  // UTC, YYYY-MM-DD HH:MM:SS
  RunInfo info;
  // The database the run reached, as its server identified it once connected; absent in a
  // journal written before runs recorded it, or of a run that never connected.
  std::optional<db::DatabaseIdentity> database;
  std::vector<JournalRow> rows;
  // Calls in which the server commits rows itself (first and last line), recorded before the
  // call, that no commit marker followed (the call was cut, or its own commit went unanswered):
  // a line of one without a record of its own may have been written all the same.
  std::vector<std::pair<int64_t, int64_t>> uncertainLines;
  std::optional<RunSummary> summary;  // absent: the run did not end as runs end
  std::string ended;                  // when the summary was written
  bool damaged = false;               // a record cut off or failing its checksum ends the reading
  std::vector<std::string> actions;   // an undo: what it did, one text per change
};

class Journal : public db::RowJournal {
 public:
  // Creates the folder (0700) when missing, removes the oldest runs beyond the limits, and
  // starts the journal of a new run with its header on disk. kIoError when any of it fails: the
  // run must not start. The run is named `id`, or by the time when it is empty; a name another
  // run took already gets "-2", "-3" ... (two runs started in the same second may draw the same).
  static Status Start(const std::string& folder, const RunInfo& info, std::unique_ptr<Journal>* out,
                      std::string id = {});
  // A journal through `file` (tests).
  Journal(std::unique_ptr<JournalFile> file, std::string id, const RunInfo& info);
  ~Journal() override;

  const std::string& id() const { return id_; }
  const std::string& path() const { return path_; }
  // OK, or the first failure to write: from then on nothing is written.
  const Status& status() const { return status_; }

  // The database the run writes to, as its server identifies it (durable): an undo compares
  // it with the database it reaches. Once connected, before the first row.
  Status DatabaseIdentified(const db::DatabaseIdentity& identity);
  Status RowWritten(const db::RowReport& report, bool durable) override;
  void RowCommitted() override;
  // Puts every record so far on the disk: before the commit of a shared transaction, and
  // before a run of per-line calls waits for input.
  Status Sync();
  // The shared transaction was committed: its rows are history.
  void Committed();
  // Before a call in which the server commits rows one by one: their lines (durable). The
  // commit marker after the call's records closes it. The room for the call's records
  // (kRoomPerLine a line) and for the run's end is taken first: when the disk has none,
  // kIoError and the call must not be made; the journal stays usable for the run's end.
  Status CallStarts(int64_t firstLine, int64_t lastLine);
  // The room a line of such a call keeps for its record: more than a row's record of the
  // installation's columns takes (their values before and after, escaped, the cards released).
  static constexpr uint64_t kRoomPerLine = 4096;
  // The room kept for the records that end a run (its last commit marker, its summary).
  static constexpr uint64_t kRoomAtEnd = 4096;
  // An undo's change, as text.
  Status Action(const std::string& text);
  // The run's end, durable.
  Status Finish(const RunSummary& summary);

 private:
  Status Write(std::string record, bool durable);

  std::unique_ptr<JournalFile> file_;
  std::string id_, path_;
  std::string pending_;  // records not yet appended to the file
  Status status_;
};

// Reads the journal at `path`. kIoError when it cannot be opened or has no header.
Status ReadJournal(const std::string& path, JournalRun* out);
// The checksum a record line starts with, for the body after it (the eight hex digits of its
// CRC-32), as the reader checks it.
std::string RecordChecksum(std::string_view body);

// Whether the journal at `path` may be trusted for an undo: kRejected with the reason when
// others than its owner may write it or its folder (they could make an undo change anything);
// OK with `*warning` set when others may read it (it holds passport data). Always OK on
// Windows, where the folder under the user's profile is the guard.
Status CheckJournalAccess(const std::string& path, std::string* warning);

// The runs of `folder`, oldest first (their ids sort by time).
std::vector<std::string> ListRunFiles(const std::string& folder);
// The journal file of run `id` in `folder`; empty when `id` cannot be a run's (a run's id names
// a file: digits, letters and dashes only).
std::string RunJournalPath(const std::string& folder, const std::string& id);

// Removes the oldest runs of `folder` beyond `keepRuns` or older than `keepDays`.
void PruneRuns(const std::string& folder, int keepDays, int keepRuns);

// FNV-1a 64 of a file's bytes in hex, with its size; false when it cannot be read.
bool HashFile(const std::string& path, std::string* hash, int64_t* size);

// Record text helpers, exposed for tests: a field as written ("-" for none) and read back.
std::string EncodeField(const std::optional<std::string>& value);
std::optional<std::string> DecodeField(std::string_view field);

}  // namespace lomaxit::job
