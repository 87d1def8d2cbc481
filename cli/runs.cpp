/*
 * Prints the runs found in the journal folder and reverses one of them on the database, reporting
 * on the console and, if asked, in a JSON summary. Both paths start from the run files in that
 * folder and read each into a job::JournalRun. An undo first settles which run is meant, checks
 * who could have altered its journal, picks the database and opens a journal entry of its own;
 * only then does job::UndoOnDatabase get the request. What comes back is printed change by change,
 * closed off in the undo's own entry and turned into an exit code. Failures go through one local
 * function, so the summary file is written on those exits too.
 */
#include "cli/runs.h"

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/report_file.h"
#include "import/cp1251.h"
#include "import/platform.h"
#include "job/journal.h"
#include "job/report.h"
#include "job/undo.h"
#include "job/undo_job.h"

namespace lomaxit::cli {

namespace fs = std::filesystem;

namespace {

// Starts the messages on the error stream; the lines on the output stream, the list of runs or
// changes, go without it.
constexpr const char* kProgram = "lomaxit-import: ";

// Keeps a missing value apart from an empty one: nullopt gives NULL without quotes, an empty
// string gives "".
std::string Shown(const std::optional<std::string>& v) {
  return v ? "\"" + ToTerminal(*v) + "\"" : "NULL";
}

// Every item brings its own leading "; ", so the result can be appended straight to a sentence,
// and no fields give an empty string. One column going from A to nothing gives: ; column: "A" ->
// NULL
std::string Fields(const std::vector<job::ColumnChange>& fields) {
  std::string s;
  for (const job::ColumnChange& c : fields)
    s += std::string("; ") + c.column + ": " + Shown(c.before) + " -> " + Shown(c.after);
  return s;
}

// One line of text for a change, without a line end, so that the caller can put "conflict: "
// before it. A person without a name is shown by number alone, with no empty brackets.
std::string Describe(const job::UndoChange& c) {
  using Kind = job::UndoChange::Kind;
  switch (c.kind) {
    case Kind::kPerson:
    case Kind::kPersonInserted:
      return "person " + std::to_string(c.userId) +
             (c.name.empty() ? "" : " (" + ToTerminal(c.name) + ")") + ": " + c.what +
             Fields(c.fields);
    case Kind::kCard:
      return "card " + std::to_string(c.card) + " of person " + std::to_string(c.userId) + ": " +
             c.what;
    case Kind::kDepartment:
      return "department " + std::to_string(c.departmentId) + " \"" + ToTerminal(c.name) +
             "\": " + c.what;
  }
  // Reached by a kind that has no case above: its text is shown without a number.
  return c.what;
}

}  // namespace

int ListRuns(const Options& options, Console& console) {
  const std::string folder = job::JournalFolder(options.journalDir);
  const std::vector<std::string> files = job::ListRunFiles(folder);
  // An empty journal is no failure: the note goes to the error stream, the output stays empty and
  // the exit code is still kExitOk.
  if (files.empty()) {
    console.err << kProgram << "no runs in the journal " << folder << '\n';
    return kExitOk;
  }
  for (const std::string& path : files) {
    job::JournalRun run;
    // One unreadable journal does not end the list. Its id may not have been read, so the file
    // name without its extension stands in for it.
    if (Status s = job::ReadJournal(path, &run); !s.ok()) {
      console.out << platform::PathName(platform::FsPath(path).stem())
                  << "  (unreadable: " << s.message() << ")\n";
      continue;
    }
    console.out << run.id << "  " << run.started << " UTC  " << run.info.kind;
    if (run.info.kind == "undo") console.out << " of " << run.info.undoOf;
    if (!run.info.file.empty()) console.out << "  " << ToTerminal(run.info.file);
    console.out << "  " << ToTerminal(run.info.database);
    // The summary is what a run writes when it finishes. Without one the run was cut off, and the
    // number of rows read from its journal is the only count there is to show.
    if (run.summary) {
      if (run.info.kind == "undo")
        console.out << "  restored " << run.summary->restored << ", conflicts "
                    << run.summary->conflicts;
      else
        console.out << "  lines " << run.summary->records << ", errors " << run.summary->errors;
      if (run.summary->status != "ok")
        console.out << "  (" << ToTerminal(run.summary->status) << ")";
    } else {
      console.out << "  changes " << run.rows.size() << "  (cut off)";
    }
    console.out << '\n';
  }
  return kExitOk;
}

int UndoRun(const Options& o, const RunSettings& s, Console& console) {
  std::ostream& err = console.err;
  std::ostream& out = console.out;
  ReportFile summary;
  std::string runId = o.undoRun;
  std::string ownId;
  // Captures by reference, so it reports runId and ownId as they are at the time of the call:
  // "last" is already replaced by the id found. A null r means the undo gave no result, and the
  // counts are then 0. A summary that cannot be written is only a warning and leaves the exit code
  // as it is.
  auto finish = [&](int code, const std::string& error, const job::UndoResult* r) {
    if (!error.empty()) err << kProgram << error << '\n';
    if (summary.created()) {
      nlohmann::ordered_json j;
      j["mode"] = o.dryRun ? "undo-dry-run" : "undo";
      // Null until the undo has its own journal entry, and so throughout a dry run.
      j["run_id"] = ownId.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(ownId);
      j["undo_of"] = runId;
      j["restored"] = r != nullptr ? r->done.size() : 0;
      j["conflicts"] = r != nullptr ? r->conflicts.size() : 0;
      j["kept"] = r != nullptr ? r->kept.size() : 0;
      nlohmann::ordered_json unknown = nlohmann::ordered_json::array();
      if (r != nullptr)
        for (const std::string& u : r->unknown) unknown.push_back(ToTerminal(u));
      j["unknown"] = unknown;
      j["error"] = error.empty() ? nlohmann::ordered_json(nullptr)
                                 : nlohmann::ordered_json(ToTerminal(error));
      j["exit_code"] = code;
      summary.stream() << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
      if (Status w = summary.Finish(); !w.ok())
        err << kProgram << "warning: " << w.message() << '\n';
    }
    return code;
  };
  // Created before anything else, so a path that cannot be written stops the undo while the
  // database is still untouched.
  if (!o.summaryJsonPath.empty())
    if (Status c = summary.Create(o.summaryJsonPath); !c.ok())
      return finish(kExitNothing, c.message(), nullptr);

  const std::string folder = job::JournalFolder(o.journalDir);
  if (runId == "last") {
    // The newest import (an undo is not taken back).
    runId.clear();
    const std::vector<std::string> files = job::ListRunFiles(folder);
    // Walks from the end of the list, where the newest run is, and passes over undo runs and
    // journals that cannot be read.
    for (auto it = files.rbegin(); it != files.rend() && runId.empty(); ++it) {
      job::JournalRun run;
      if (job::ReadJournal(*it, &run).ok() && run.info.kind == "import") runId = run.id;
    }
    if (runId.empty()) return finish(kExitNothing, "no import in the journal " + folder, nullptr);
  }
  const std::string path = job::RunJournalPath(folder, runId);
  if (path.empty()) return finish(kExitNothing, "no run " + runId + " in the journal", nullptr);
  job::JournalRun run;
  if (Status st = job::ReadJournal(path, &run); !st.ok())
    return finish(kExitNothing, "no run " + runId + " in the journal " + folder, nullptr);
  // What the journal says is what the undo writes: others must not have had a hand in it.
  std::string exposed;
  // Two degrees: a failed status refuses the undo, while a text in `exposed` only warns and lets
  // it go on.
  if (Status a = job::CheckJournalAccess(path, &exposed); !a.ok())
    return finish(kExitNothing, "nothing was taken back: " + a.message(), nullptr);
  if (!exposed.empty()) err << kProgram << "warning: " << exposed << '\n';
  if (!run.database && !o.undoAnyDatabase)
    return finish(kExitNothing,
                  "nothing was taken back: the journal of run " + runId +
                      " does not say which database it wrote to (it was written before runs "
                      "recorded that); to take it back on " +
                      ToTerminal(o.database ? s.database : run.info.database) +
                      " all the same, add --undo-any-database",
                  nullptr);

  job::ConnectionSettings connection;
  // Tests the option, not s.database, which is also filled from the saved settings: those may name
  // another database than the one the run wrote to. Without --database the journal's own
  // connection is used.
  connection.Database = o.database ? s.database : run.info.database;
  // In the connection's character set, as an import sends them.
  std::string user, password, reason;
  // Name and password are converted separately; one that has no form in the character set is sent
  // unconverted.
  connection.UserName = Utf8ToCp1251(s.user, &user, &reason) ? user : s.user;
  connection.Password = Utf8ToCp1251(s.password, &password, &reason) ? password : s.password;
  connection.ConnectTimeoutSeconds = 30;
  if (o.statementTimeout) connection.StatementTimeoutSeconds = *o.statementTimeout;

  // The undo is a run of its own in the journal, started before anything is changed.
  std::unique_ptr<job::Journal> own;
  // A dry run leaves `own` null, so it adds nothing to the journal, and the steps below that use
  // `own` test it first.
  if (!o.dryRun) {
    job::RunInfo info;
    info.kind = "undo";
    info.mode = "undo";
    info.database = connection.Database;
    info.user = connection.UserName;
    info.undoOf = runId;
    if (Status js = job::Journal::Start(folder, info, &own); !js.ok())
      return finish(kExitNothing, js.message(), nullptr);
    ownId = own->id();
  }
  job::UndoRequest request;
  request.connection = connection;
  // The request only points to the run and the journal entry; both are locals here and must
  // outlive the call below.
  request.run = &run;
  request.dryRun = o.dryRun;
  request.anyDatabase = o.undoAnyDatabase;
  request.own = own.get();
  job::UndoOutcome undone = job::UndoOnDatabase(request);
  using Stage = job::UndoOutcome::Stage;
  if (undone.stage == Stage::kNotConnected) {
    const Status& c = undone.status;
    // Best effort: the undo has not started, and says so either way.
    if (own) (void)own->Finish({0, 0, 0, 0, c.message()});
    // An interrupt while connecting gets its own exit code, so a script can tell it from a failed
    // connection.
    const int code = c.code() == Status::Code::kCancelled ? kExitInterrupted : kExitNothing;
    return finish(code, "cannot connect to the database: " + c.message(), nullptr);
  }
  if (undone.stage != Stage::kUndone) {
    std::string refused;
    if (undone.stage == Stage::kUnidentified)
      refused =
          "cannot tell which database " + connection.Database + " is: " + undone.status.message();
    else if (undone.stage == Stage::kNotRecorded)
      refused = undone.status.message();
    else
      refused = "nothing was taken back: " + connection.Database + " is not the database run " +
                runId + " wrote to (" + undone.status.message() +
                "); to take it back there all the same, add --undo-any-database";
    if (own) (void)own->Finish({0, 0, 0, 0, refused});
    return finish(kExitNothing, ToTerminal(refused), nullptr);
  }
  job::UndoResult& r = undone.result;

  // Completes the closing line: "3 changes taken back", or in a dry run "3 changes would be taken
  // back".
  const char* verb = o.dryRun ? "would be " : "";
  for (const job::UndoChange& c : r.done) out << Describe(c) << '\n';
  for (const job::UndoChange& c : r.conflicts) out << "conflict: " << Describe(c) << '\n';
  for (const job::UndoChange& c : r.kept) out << Describe(c) << '\n';
  for (const std::string& u : r.unknown) out << "not known: " << ToTerminal(u) << '\n';
  if (own) {
    // The third and fourth numbers are the changes restored and the conflicts, which the list of
    // runs prints for an undo.
    job::RunSummary sum{0, 0, static_cast<int64_t>(r.done.size()),
                        static_cast<int64_t>(r.conflicts.size()),
                        r.status.ok() ? "ok" : r.status.message()};
    // If the undo itself failed, that error is reported below and this one is left out. If it
    // succeeded, the database is already changed, so a journal that cannot be closed only warns.
    if (Status f = own->Finish(sum); !f.ok() && r.status.ok())
      err << kProgram << "warning: " << f.message() << '\n';
  }
  if (!r.status.ok())
    return finish(kExitNothing, "nothing was taken back: " + r.status.message(), &r);
  // --quiet drops this closing line only; the changes and the warnings are still printed.
  if (!o.quiet)
    err << kProgram << "run " << runId << ": " << r.done.size() << " changes " << verb
        << "taken back, " << r.conflicts.size() << " conflicts, " << r.kept.size() << " kept"
        << (r.unknown.empty() ? "" : ", some changes not known (see above)")
        << (own ? "; undo run " + own->id() : "") << '\n';
  // Kept changes do not count against success: 12 done and 3 kept gives kExitOk, while 12 done and
  // 1 conflict, or one unknown change, gives kExitErrors. A dry run is judged the same way.
  const int code = r.conflicts.empty() && r.unknown.empty() ? kExitOk : kExitErrors;
  return finish(code, "", &r);
}

}  // namespace lomaxit::cli
