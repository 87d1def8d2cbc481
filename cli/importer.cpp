#include "cli/importer.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/report_file.h"
#include "cli/runs.h"
#include "import/cp1251.h"
#include "import/date_check.h"
#include "import/platform.h"
#include "import/row.h"
#include "job/import_job.h"
#include "job/journal.h"
#include "job/report.h"

namespace lomaxit::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "lomaxit-import: ";
constexpr const char* kProfileMessage = "Не настроен профиль конвертора данных!";
constexpr const char* kConnectMessage = "Не могу подключиться к базе данных!";
constexpr int kConnectTimeoutSeconds = 30;
// No one watches counters here, and a stop cancels the call in flight: a call of one
// transaction a line carries at least this many lines, so that its three round trips stay
// under a tenth of one a line on a slow disk too.
constexpr int32_t kLeastLinesPerCall = 32;

// One line of text for a report: line ends inside a message become "; ", and the text is
// made UTF-8.
std::string OneLine(std::string_view text) {
  std::string s;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      while (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n')) ++i;
      if (i + 1 < text.size() && !s.empty()) s += "; ";
    } else {
      s += c;
    }
  }
  return ToTerminal(s);
}

// User names and passwords travel in the connection's character set, as the window sends
// them; a text that is not UTF-8 or has no Windows-1251 form goes as it is.
std::string ConnectionText(const std::string& s) {
  std::string converted, reason;
  return Utf8ToCp1251(s, &converted, &reason) ? converted : s;
}

// "1 line", "2 lines".
std::string Count(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", s);
  return buf;
}

// "786777 (12,345)": the code and its written form with the two halves.
std::string CardText(int32_t code) {
  return std::to_string(code) + " (" + CardNumberText(code) + ")";
}

// A field of the missing-people report: quoted when it holds the separator, a quote or a line
// end, with its quotes doubled, as spreadsheets read it.
std::string ReportField(const std::string& text) {
  if (text.find_first_of(";\"\r\n") == std::string::npos) return text;
  std::string s = "\"";
  for (char c : text) {
    if (c == '"') s += '"';
    s += c;
  }
  return s + "\"";
}

// The guards of the release, as the JSON summary names them.
const char* GuardKey(job::ReleaseGuard guard) {
  switch (guard) {
    case job::ReleaseGuard::kNone:
      return "";
    case job::ReleaseGuard::kConnectionLost:
      return "connection_lost";
    case job::ReleaseGuard::kInterrupted:
      return "interrupted";
    case job::ReleaseGuard::kNotCommitted:
      return "not_committed";
    case job::ReleaseGuard::kReadError:
      return "read_error";
    case job::ReleaseGuard::kMaxErrors:
      return "max_errors";
    case job::ReleaseGuard::kLinesUnread:
      return "lines_unread";
    case job::ReleaseGuard::kErrors:
      return "errors";
    case job::ReleaseGuard::kNoLineMatched:
      return "no_line_matched";
    case job::ReleaseGuard::kTooManyMissing:
      return "too_many_missing";
    case job::ReleaseGuard::kFailed:
      return "failed";
  }
  return "";
}

// The kinds of warnings, as the JSON summary names them.
constexpr const char* kWarningKinds[] = {"month_first_date", "unknown_access_level",
                                         "card_number_wraps", "field_cut", "lookup_left_out"};
enum WarningKind {
  kMonthFirstDate,
  kUnknownAccessLevel,
  kCardNumberWraps,
  kFieldCut,
  kLookupLeftOut
};

// A look-up this user may not make, in words: said once a run, at the first line it met.
struct LeftOutLookup {
  unsigned bit;
  const char* text;
};
constexpr LeftOutLookup kLeftOutLookups[] = {
    {job::RowReport::kDepartmentUnreadable,
     "DEPARTMENTS cannot be read by this user (no right, or no such table or NAME column): "
     "DEPT_ID is left empty here and on every later line that names a department"},
    {job::RowReport::kDepartmentNotCreated,
     "this user may not add to DEPARTMENTS: a department not there yet is left empty (DEPT_ID "
     "NULL) here and on every later line that names one"},
    {job::RowReport::kAccessLevelUnreadable,
     "ACC_LEVELS cannot be read by this user (no right, or no such table or ACL_NAME column): "
     "ACC_LVL is left empty here and on every later line that names an access level"},
};

struct Tally {
  int64_t inserted = 0;
  int64_t updated = 0;
  int64_t unchanged = 0;  // found people already holding what their line would write
  int64_t valid = 0;      // --check: lines that passed validation
  int64_t rejected = 0;
  int64_t failed = 0;
  int64_t uncertain = 0;  // written, but their commit lost its answer with the connection
  int64_t departmentsCreated = 0;
  int64_t cardsAssigned = 0;
  int64_t cardsMoved = 0;
  int64_t warnings[std::size(kWarningKinds)] = {};
};

enum class Mode { kImport, kDryRun, kCheck };

// The encoding hint of cp1251 mode, from the start of the file.
std::optional<std::string> EncodingHint(std::string_view head, bool whole) {
  switch (SniffEncoding(head, whole)) {
    case Sniffed::kUtf8Bom:
      return "starts with a UTF-8 byte-order mark but is read as Windows-1251; if it is UTF-8, "
             "use --input-encoding utf-8";
    case Sniffed::kUtf8:
      return "looks like UTF-8 but is read as Windows-1251; if it is UTF-8, use "
             "--input-encoding utf-8";
    case Sniffed::kPlain:
      break;
  }
  return std::nullopt;
}

// Watches the job line by line: sorts each line's outcome, writes the rejects, the per-line
// report and the progress line, and says when to stop.
class Reporter : public job::JobObserver {
 public:
  Reporter(Mode mode, bool quiet, std::ostream& out, std::ostream& err,
           const volatile std::sig_atomic_t* interrupted, std::function<void()> connected)
      : mode_(mode),
        quiet_(quiet),
        out_(out),
        err_(err),
        interrupted_(interrupted),
        connected_(std::move(connected)) {}

  const job::ImportJob* progressJob = nullptr;  // set when the progress line is shown
  std::ostream* rejects = nullptr;
  std::ostream* rejectsLog = nullptr;
  Clock::time_point start;
  // Put in place at the end once the run reached its lines (RunningChanged), so that a run
  // that never starts leaves last night's files as they are.
  std::vector<ReportFile*> placeOnRun;
  bool reachedLines = false;
  // Read as Windows-1251: a file that looks like UTF-8 is pointed out.
  bool hintEncoding = false;
  std::string inputName;

  Tally tally;

  void InputOpened(std::string_view head, bool whole) override {
    if (!hintEncoding) return;
    if (auto hint = EncodingHint(head, whole))
      err_ << kProgram << "warning: " << inputName << ' ' << *hint << '\n';
  }

  void RunningChanged(bool running) override {
    if (running) reachedLines = true;
  }

  void ConnectAttempted() override {
    if (connected_) connected_();
  }

  void FirstLineSkipped(const std::string& line) override {
    header_ = line;
    headerSkipped_ = true;
  }

  void LineDone(const job::LineResult& line) override {
    const Status& result = line.status;
    const int64_t no = line.lineNo;
    if (result.ok() || result.code() != Status::Code::kRejected)
      Warnings(no, line.row, line.report);
    if (result.ok()) {
      Imported(no, line.report);
      lastLineNo_ = no;
      lastLineFailed_ = false;
      if (progressJob != nullptr && progressJob->input() != nullptr)
        Progress(*progressJob->input());
      return;
    }
    const std::string where = Where(no);
    const std::string reason = OneLine(result.message());
    lastLineFailed_ = !line.uncertain && result.code() != Status::Code::kCancelled;
    if (line.uncertain) {
      ++tally.uncertain;
      if (mode_ != Mode::kImport) out_ << where << "uncertain: " << reason << '\n';
      // Not a reject: the line may well be stored. A rerun of the file settles it.
      WriteLog("line " + std::to_string(no) + ": " + reason +
               " (its commit lost its answer: whether the server kept it is not known; the run "
               "stopped here, the following lines were not imported)");
    } else if (result.code() == Status::Code::kCancelled) {
      // The interrupt ended its server call: undone, through no fault of the line.
      stoppedLine_ = no;
      if (mode_ != Mode::kImport) out_ << where << "stopped: " << reason << '\n';
      WriteLog("line " + std::to_string(no) + ": " + reason +
               " (the run was interrupted during this line, which was undone; not imported)");
    } else if (result.code() == Status::Code::kRejected) {
      ++tally.rejected;
      if (mode_ != Mode::kImport) out_ << where << "rejected: " << reason << '\n';
      WriteReject(line.lineNo, line.raw, reason);
    } else {
      ++tally.failed;
      if (mode_ != Mode::kImport) out_ << where << "failed: " << reason << '\n';
      if (result.IsConnectionLost()) {
        // The lines after it were never read: the reject file cannot stand for them.
        WriteLog("line " + std::to_string(line.lineNo) + ": " + reason +
                 " (the run stopped here; this and the following lines were not imported)");
      } else {
        WriteReject(line.lineNo, line.raw, reason);
      }
    }
    lastLineNo_ = line.lineNo;
    if (progressJob != nullptr && progressJob->input() != nullptr) Progress(*progressJob->input());
  }

  void Committed(int64_t lineNo) override {
    committed_ = tally;
    committedLineNo_ = lineNo;
  }

  bool StopRequested() override { return *interrupted_ != 0; }

  // With --commit-every, the lines written since the last commit were not kept (the
  // connection went, or their commit failed), or may not have been (`uncertain`: the commit
  // lost its answer). The figures go back to the last commit; returns how many lines that had
  // been imported are not, or not surely.
  int64_t BatchLost(const std::string& why, bool uncertain) {
    const int64_t lost =
        tally.inserted + tally.updated - (committed_.inserted + committed_.updated);
    tally.inserted = committed_.inserted;
    tally.updated = committed_.updated;
    tally.unchanged = committed_.unchanged;
    tally.departmentsCreated = committed_.departmentsCreated;
    tally.cardsAssigned = committed_.cardsAssigned;
    tally.cardsMoved = committed_.cardsMoved;
    if (uncertain) tally.uncertain += lost;
    if (lost > 0)
      WriteLog("lines " + std::to_string(committedLineNo_ + 1) + " to " +
               std::to_string(lastLineNo_) + ": " + why);
    return lost;
  }
  int64_t committedLineNo() const { return committedLineNo_; }
  bool lastLineFailed() const { return lastLineFailed_; }
  // The line whose server call the interrupt ended (undone), 0 when none.
  int64_t stoppedLine() const { return stoppedLine_; }
  void Log(const std::string& text) { WriteLog(text); }

  // Ends the progress line, so that what follows starts on a clean line.
  void EndProgress() {
    if (progressShown_) err_ << "\r\033[K" << std::flush;
    progressShown_ = false;
  }

 private:
  // "line N: ", built only for a line that has something to say: most lines have not.
  static std::string Where(int64_t lineNo) { return "line " + std::to_string(lineNo) + ": "; }

  void Imported(int64_t lineNo, const job::RowReport* r) {
    if (mode_ == Mode::kCheck || r == nullptr) {
      ++tally.valid;
      return;
    }
    if (r->unchanged)
      ++tally.unchanged;
    else if (r->inserted)
      ++tally.inserted;
    else
      ++tally.updated;
    tally.departmentsCreated += static_cast<int64_t>(r->departmentsCreated.size());
    if (r->cardAssigned) ++tally.cardsAssigned;
    if (r->cardAssigned && r->cardChange == job::RowReport::CardChange::kMoved) ++tally.cardsMoved;
    if (mode_ != Mode::kDryRun) return;

    std::string s = Where(lineNo);
    if (r->unchanged) {
      out_ << s << "USER_ID " << r->userId << " unchanged, nothing written\n";
      return;
    }
    s += r->inserted ? "insert as USER_ID " : "update of USER_ID ";
    s += std::to_string(r->userId);
    if (r->compared && r->changes.empty()) s += "; unchanged";
    for (const job::ColumnChange& c : r->changes)
      s += std::string("; ") + c.column + ": " + Shown(c.before) + " \u2192 " + Shown(c.after);
    for (const std::string& d : r->departmentsCreated)
      s += "; department \"" + ToTerminal(d) + "\" created";
    if (r->documentPlaceLimit > 0)
      s += "; PASP_COMMENT is " + std::to_string(r->documentPlaceLimit) +
           " characters today and the text is longer: a real run widens the column to 255 "
           "first (shown cut here)";
    if (r->cardAssigned) {
      s += "; card " + CardText(r->cardCode);
      using Change = job::RowReport::CardChange;
      switch (r->cardChange) {
        case Change::kMoved:
          s += " moved from USER_ID " + std::to_string(r->cardMovedFrom);
          break;
        case Change::kReplaced:
          s += " assigned again: their card row is deleted and inserted anew (CARD_TYPE 0, "
               "DB_SEG 1, a new issue date)";
          break;
        case Change::kReactivated:
          s += " assigned, already theirs: its row kept, STATUS set to 1";
          break;
        case Change::kTakenOver:
          s += " assigned: the card row without a holder is kept and made theirs";
          break;
        case Change::kNew:
        case Change::kNone:
          s += " assigned, new";
          break;
      }
    }
    out_ << s << '\n';
  }

  static std::string Shown(const std::optional<std::string>& value) {
    return value ? "\"" + ToTerminal(*value) + "\"" : "NULL";
  }

  // What deserves a look in a line that is written as it stands.
  void Warnings(int64_t lineNo, const Row& row, const job::RowReport* report) {
    const TImportProfile& p = row.profile();
    const std::pair<const char*, int32_t> dates[] = {
        {"BirthDay", p.BirthDay}, {"Activate", p.Activate}, {"Deactivate", p.Deactivate}};
    for (const auto& [name, column] : dates) {
      if (column < 0) continue;
      if (auto w = MonthFirstWarning(row.FieldRef(column)))
        Warn(kMonthFirstDate, lineNo,
             std::string(name) + " (column " + std::to_string(column) + "): " + ToTerminal(*w));
    }
    if (report != nullptr && !report->unknownAccessLevel.empty())
      Warn(kUnknownAccessLevel, lineNo,
           "access level \"" + ToTerminal(report->unknownAccessLevel) +
               "\" is not in ACC_LEVELS: ACC_LVL is left empty");
    // Counted for every line, said once a run for each look-up.
    if (report != nullptr && report->lookupsLeftOut != 0) {
      ++tally.warnings[kLookupLeftOut];
      for (const LeftOutLookup& l : kLeftOutLookups)
        if ((report->lookupsLeftOut & l.bit) != 0 && (lookupsTold_ & l.bit) == 0) {
          lookupsTold_ |= l.bit;
          Tell(lineNo, l.text);
        }
    }
    if (p.Card >= 0 && CardNumberWraps(row.FieldRef(p.Card)))
      Warn(kCardNumberWraps, lineNo,
           "card number \"" + ToTerminal(row.FieldRef(p.Card)) +
               "\" has a part above 65535: only its low 16 bits are stored, as card " +
               CardText(row.CardCode()));
    for (const job::CutColumn& c : job::kCutColumns) {
      const int32_t column = p.*c.field;
      const std::string& field = row.FieldRef(column);
      if (field.size() > c.length)
        Warn(kFieldCut, lineNo,
             std::string(c.column) + " (column " + std::to_string(column) + ") is " +
                 std::to_string(field.size()) + " bytes: only the first " +
                 std::to_string(c.length) + " are stored");
    }
  }

  void Warn(WarningKind kind, int64_t lineNo, const std::string& text) {
    ++tally.warnings[kind];
    Tell(lineNo, text);
  }

  void Tell(int64_t lineNo, const std::string& text) {
    const std::string line = Where(lineNo) + "warning: " + text;
    if (mode_ != Mode::kImport) {
      out_ << line << '\n';
    } else if (!quiet_) {
      EndProgress();
      err_ << line << '\n';
    }
    WriteLog(line);
  }

  void WriteReject(int64_t lineNo, const std::string& raw, const std::string& reason) {
    if (rejects == nullptr) return;
    if (headerSkipped_ && !headerWritten_) {
      *rejects << header_ << "\r\n";
      headerWritten_ = true;
    }
    *rejects << raw << "\r\n";
    rejects->flush();
    WriteLog("line " + std::to_string(lineNo) + ": " + reason);
  }

  void WriteLog(const std::string& text) {
    if (rejectsLog == nullptr) return;
    *rejectsLog << text << '\n';
    rejectsLog->flush();
  }

  void Progress(const LineSource& input) {
    const auto now = Clock::now();
    if (progressShown_ && now - lastProgress_ < std::chrono::milliseconds(200)) return;
    lastProgress_ = now;
    const double elapsed = std::chrono::duration<double>(now - start).count();
    const uint64_t pos = input.Position();
    const uint64_t size = input.Size();
    const int64_t lines =
        tally.inserted + tally.updated + tally.valid + tally.rejected + tally.failed;
    const int64_t errs = tally.rejected + tally.failed;
    char buf[160];
    const double pct =
        size > 0 ? 100.0 * static_cast<double>(pos) / static_cast<double>(size) : 0.0;
    char rate[32] = "--";
    if (elapsed > 0.5)
      std::snprintf(rate, sizeof rate, "%.0f", static_cast<double>(lines) / elapsed);
    std::string left = "--:--";
    if (pos > 0 && size > pos && elapsed > 0.5) {
      const auto secs = static_cast<int64_t>(static_cast<double>(size - pos) *
                                             (elapsed / static_cast<double>(pos)));
      char t[32];
      std::snprintf(t, sizeof t, "%" PRId64 ":%02" PRId64, secs / 60, secs % 60);
      left = t;
    }
    std::snprintf(buf, sizeof buf,
                  "\r%5.1f%%  %" PRId64 " lines  %" PRId64 " errors  %s lines/s  %s left\033[K",
                  pct, lines, errs, rate, left.c_str());
    err_ << buf << std::flush;
    progressShown_ = true;
  }

  Mode mode_;
  bool quiet_;
  std::ostream& out_;
  std::ostream& err_;
  const volatile std::sig_atomic_t* interrupted_;
  std::function<void()> connected_;
  std::string header_;
  bool headerSkipped_ = false;
  bool headerWritten_ = false;
  unsigned lookupsTold_ = 0;  // RowReport::LookupLeftOut bits said already
  bool progressShown_ = false;
  int64_t lastLineNo_ = 0;
  bool lastLineFailed_ = false;
  int64_t stoppedLine_ = 0;
  Tally committed_;  // the figures as of the last commit of --commit-every
  int64_t committedLineNo_ = 0;
  Clock::time_point lastProgress_;
};

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  const fs::path pa = platform::FsPath(a), pb = platform::FsPath(b);
  return fs::exists(pa, ec) && fs::exists(pb, ec) && fs::equivalent(pa, pb, ec);
}

// One import from the command line, from its report files to its exit code. Each step does one
// thing; a step that returns a Status that is not OK means the run cannot go on, and Fatal says
// why.
class CommandLineRun {
 public:
  CommandLineRun(const Options& options, const RunSettings& settings, const Console& console,
                 const volatile std::sig_atomic_t* interrupted, std::function<void()> connected,
                 std::unique_ptr<job::Backend> backend)
      : options_(options),
        settings_(settings),
        console_(console),
        interrupted_(interrupted),
        mode_(options.check    ? Mode::kCheck
              : options.dryRun ? Mode::kDryRun
                               : Mode::kImport),
        start_(Clock::now()),
        job_(std::move(backend)),
        reporter_(mode_, options.quiet, console.out, console.err, interrupted,
                  std::move(connected)) {}

  // Says why the run could not start or go on, in the summary too when there is one; returns
  // the exit code.
  int Fatal(const std::string& message);

  // The report files, each put in place only once this run has something to say in it. The
  // summary first: a run that cannot start still says why in it.
  Status CreateSummary();
  Status CheckProfileGiven() const;
  // The rejects file and its log, and the missing-people report, before anything is connected.
  Status CreateReportFiles();

  void BuildRequest(decltype(job::JobRequest::openInput) openInput);
  // A run that writes keeps its journal unless told not to, started before anything is
  // connected: without one the run does not start.
  Status StartJournal();
  void PrepareReporter();
  void Execute();
  // OK once the job got past its profile, its input and its connection; otherwise why not.
  Status Started() const;

  // Why the run stopped early through an error, if it did.
  void FindWhyStopped();
  // The people no line matched: the report file, the dry run's list, and the release's guards.
  void ReportMissing();
  // The generators of USER_ID the job moved past the identifiers the run gave (the dry run:
  // what it would do, in its plan), or why it could not.
  void ReportGenerators();
  void ReportServer();

  // How long the run took and whether it was interrupted, read once for all that follows.
  void StopClock();
  int ExitCode() const;
  // Why the run stopped, the warnings about the run as a whole (in the rejects log too) and
  // what became of the missing people; most of it is said even with --quiet.
  void SayWhatWentWrong();
  // The figures and the summary in words (not with --quiet).
  void SayFigures() const;
  // Puts the files that waited for the run to reach its lines in place (the rejects, their log
  // and the missing people), and writes the summary. Returns the exit code: a report file
  // that could not be written whole makes a run that was fine end with kExitErrors.
  int FinishReportFiles(int exitCode);

 private:
  bool Batches() const { return request_.run.scope == job::Scope::kCommitEvery; }
  bool WantMissing() const { return request_.run.findMissing || request_.run.releaseMissingCards; }
  // The connection went: how far the run came, and what became of the lines written since the
  // last commit.
  std::string ConnectionLostReason();
  void WriteMissingReport();
  void ListMissing();
  // The guard that kept the cards of the missing people, in words.
  std::string WhyReleaseKept() const;
  // An empty export (0 bytes, a header alone, or an empty first line) is no successful import:
  // a nightly run over it must show.
  bool NoLine() const {
    return result_.records == 0 && result_.status.ok() && !result_.cancelled && !wasInterrupted_;
  }
  std::string ResultInWords() const;
  nlohmann::ordered_json SummaryJson(int exitCode) const;

  const char* ModeName() const {
    return mode_ == Mode::kCheck ? "check" : mode_ == Mode::kDryRun ? "dry-run" : "import";
  }
  // Refuses a report file that would take the place of the input file or the profile.
  Status RefuseOverwrite(const std::string& option, const std::string& path,
                         const std::string& shown) const;

  const Options& options_;
  const RunSettings& settings_;
  const Console& console_;
  const volatile std::sig_atomic_t* interrupted_;
  const Mode mode_;
  const Clock::time_point start_;
  ReportFile summary_, rejects_, rejectsLog_, missingReport_;
  job::JobRequest request_;
  std::unique_ptr<job::Journal> journal_;
  job::ImportJob job_;
  Reporter reporter_;
  job::JobResult result_;
  std::string stopped_;                      // why the run ended early through an error
  std::string missingNote_, releaseNote_;    // for the summary in words
  std::string missingLines_;                 // said whether quiet or not, after why the run stopped
  std::vector<std::string> generatorNotes_;  // for the summary in words
  std::string serverNote_;                   // the server and the way the rows went
  bool releaseKept_ = false;
  double elapsed_ = 0;
  bool wasInterrupted_ = false;
};

int CommandLineRun::Fatal(const std::string& message) {
  // A wait that the interrupt ended (opening a FIFO, say) is no failure of the input.
  const int code = *interrupted_ != 0 ? kExitInterrupted : kExitNothing;
  std::ostream& err = console_.err;
  err << kProgram << message << std::endl;
  if (summary_.created()) {
    nlohmann::ordered_json j;
    j["file"] = ToTerminal(options_.file);
    j["mode"] = ModeName();
    j["error"] = ToTerminal(message);
    j["exit_code"] = code;
    summary_.stream() << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    if (Status w = summary_.Finish(); !w.ok())
      err << kProgram << "warning: " << w.message() << '\n';
  }
  return code;
}

Status CommandLineRun::RefuseOverwrite(const std::string& option, const std::string& path,
                                       const std::string& shown) const {
  if (SameFile(path, options_.file) || SameFile(path, settings_.profile))
    return Status::Rejected(option + " " + shown + " would overwrite the input file or profile");
  return Status::OK();
}

Status CommandLineRun::CreateSummary() {
  const std::string& path = options_.summaryJsonPath;
  if (path.empty()) return Status::OK();
  if (Status s = RefuseOverwrite("--summary-json", path, path); !s.ok()) return s;
  return summary_.Create(path);
}

Status CommandLineRun::CheckProfileGiven() const {
  if (!settings_.profile.empty()) return Status::OK();
  return Status::NotConfigured(std::string(kProfileMessage) +
                               " (no profile given with --profile and none saved in the settings)");
}

Status CommandLineRun::CreateReportFiles() {
  const std::string& rejectsPath = options_.rejectsPath;
  if (!rejectsPath.empty()) {
    const std::string logPath = rejectsPath + ".log";
    for (const std::string& p : {rejectsPath, logPath})
      if (Status s = RefuseOverwrite("--rejects", p, rejectsPath); !s.ok()) return s;
    if (Status c = rejects_.Create(rejectsPath); !c.ok()) return c;
    if (Status c = rejectsLog_.Create(logPath); !c.ok()) return c;
  }
  const std::string& missingPath = options_.reportMissingPath;
  if (!missingPath.empty()) {
    if (Status s = RefuseOverwrite("--report-missing", missingPath, missingPath); !s.ok()) return s;
    if (Status c = missingReport_.Create(missingPath); !c.ok()) return c;
  }
  return Status::OK();
}

void CommandLineRun::BuildRequest(decltype(job::JobRequest::openInput) openInput) {
  const Options& o = options_;
  const RunSettings& s = settings_;
  job::JobRequest& request = request_;
  request.profilePath = s.profile;
  request.inputPath = o.file;
  request.openInput = std::move(openInput);
  request.encoding = o.inputEncoding;
  request.sheet = o.sheet;
  request.connection.Database = s.database;
  request.connection.UserName = ConnectionText(s.user);
  request.connection.Password = ConnectionText(s.password);
  request.connection.ConnectTimeoutSeconds = kConnectTimeoutSeconds;
  if (o.statementTimeout) request.connection.StatementTimeoutSeconds = *o.statementTimeout;
  request.run.scope = mode_ == Mode::kCheck    ? job::Scope::kCheck
                      : mode_ == Mode::kDryRun ? job::Scope::kDryRun
                      : o.commitEvery > 1      ? job::Scope::kCommitEvery
                                               : job::Scope::kCommitPerLine;
  request.run.commitEvery = o.commitEvery;
  request.run.skipFirstLine = s.skipFirstLine;
  request.run.maxErrors = o.maxErrors;
  request.run.skipUnchanged = o.skipUnchanged;
  request.run.findMissing = !o.reportMissingPath.empty();
  request.run.releaseMissingCards = o.releaseMissingCards;
  request.run.maxMissing = o.maxMissing;
  request.run.leastLinesPerCall = kLeastLinesPerCall;
}

Status CommandLineRun::StartJournal() {
  const Options& o = options_;
  if (mode_ != Mode::kImport || o.noJournal || *interrupted_ != 0) return Status::OK();
  job::RunInfo info;
  info.mode = o.commitEvery > 1 ? "batches of " + std::to_string(o.commitEvery) : "per line";
  info.file = o.file;
  job::HashFile(o.file, &info.fileHash, &info.fileSize);
  info.database = settings_.database;
  info.user = settings_.user;
  info.profile = settings_.profile;
  if (Status js = job::Journal::Start(job::JournalFolder(o.journalDir), info, &journal_); !js.ok())
    return js;
  request_.run.journal = journal_.get();
  return Status::OK();
}

void CommandLineRun::PrepareReporter() {
  const Options& o = options_;
  Reporter& reporter = reporter_;
  reporter.start = start_;
  if (!o.rejectsPath.empty()) {
    reporter.rejects = &rejects_.stream();
    reporter.rejectsLog = &rejectsLog_.stream();
    reporter.placeOnRun = {&rejects_, &rejectsLog_};
  }
  if (missingReport_.created()) reporter.placeOnRun.push_back(&missingReport_);
  if (console_.progressOnTerminal && !o.quiet) reporter.progressJob = &job_;
  reporter.hintEncoding = o.inputEncoding == InputEncoding::kCp1251;
  // Before a run is made for real, what the profile holds that could not be used as written.
  if (mode_ != Mode::kImport) {
    const std::string& profile = settings_.profile;
    for (const std::string& w : TImportProfile::UnusableValues(profile)) {
      const std::string text = "warning: profile " + profile + ": " + ToTerminal(w);
      console_.err << kProgram << text << '\n';
      reporter.Log(text);
    }
  }
  reporter.inputName = o.file;
}

void CommandLineRun::Execute() {
  if (*interrupted_ == 0) {
    result_ = job_.Execute(request_, reporter_);
  } else {
    result_.cancelled = true;
    result_.missing.status = Status::Cancelled("the run was interrupted");
    result_.missing.skipped = job::ReleaseGuard::kInterrupted;
  }
  reporter_.EndProgress();
  console_.out.flush();
}

Status CommandLineRun::Started() const {
  const Status& s = result_.status;
  switch (result_.stage) {
    case job::Stage::kProfile:
      return Status::NotConfigured(std::string(kProfileMessage) + " (" + OneLine(s.message()) +
                                   ")");
    case job::Stage::kInput:
      return Status::IoError(OneLine(s.message()));
    case job::Stage::kConnect:
      // The interrupt ended the wait for the server: no failure of the connection.
      if (s.code() == Status::Code::kCancelled)
        return Status::Cancelled(
            "interrupted while connecting to the database; nothing was "
            "imported");
      return Status::Failed(std::string(kConnectMessage) + " " + OneLine(s.message()));
    default:
      return Status::OK();
  }
}

void CommandLineRun::FindWhyStopped() {
  const job::JobResult& r = result_;
  if (r.status.IsConnectionLost()) {
    stopped_ = ConnectionLostReason();
  } else if (!r.status.ok() && r.stage == job::Stage::kRun) {
    stopped_ = OneLine(r.status.message());
  } else if (!r.status.ok() && mode_ == Mode::kDryRun) {
    stopped_ = "the dry run could not be rolled back: " + OneLine(r.status.message());
  } else if (!r.status.ok()) {
    stopped_ = "the last " + std::to_string(r.uncommitted) +
               " lines could not be committed: " + OneLine(r.status.message());
    if (Batches()) reporter_.BatchLost("their commit failed; not imported", false);
  }
}

std::string CommandLineRun::ConnectionLostReason() {
  const job::JobResult& r = result_;
  std::string stopped = "the connection to the database was lost: " + OneLine(r.status.message()) +
                        "; " + Count(r.records, "line", "lines") + " done" +
                        (reporter_.lastLineFailed() ? ", the last of them failed" : "");
  if (r.uncertainFrom > 0) {
    // The server may have committed before the answer was lost: not counted, not rejected.
    if (Batches())
      reporter_.BatchLost(
          "the commit lost its answer with the connection: whether the server "
          "kept them is not known",
          true);
    const std::string uncertainLines =
        r.uncertainFrom == r.uncertainTo
            ? "line " + std::to_string(r.uncertainFrom)
            : "lines " + std::to_string(r.uncertainFrom) + " to " + std::to_string(r.uncertainTo);
    stopped += "; the commit of " + uncertainLines + " lost its answer: whether the server kept " +
               (r.uncertainFrom == r.uncertainTo ? "it" : "them") + " is not known";
  } else if (Batches()) {
    if (const int64_t lost =
            reporter_.BatchLost("not committed when the connection was lost; not imported", false);
        lost > 0)
      stopped += "; " + Count(lost, "line", "lines") + " imported after line " +
                 std::to_string(reporter_.committedLineNo()) +
                 " had not been committed and are not imported";
  }
  return stopped;
}

void CommandLineRun::ReportMissing() {
  const job::MissingResult& m = result_.missing;
  if (WantMissing() && m.determined) {
    WriteMissingReport();
    if (mode_ == Mode::kDryRun) ListMissing();
    missingNote_ =
        Count(static_cast<int64_t>(m.people.size()), "person", "people") + " of " +
        std::to_string(m.groupSize) + " in group " + std::to_string(m.groupId) +
        " matched by no line" +
        (options_.reportMissingPath.empty() ? ""
                                            : " (listed in " + options_.reportMissingPath + ")");
  } else if (WantMissing()) {
    // The report stays empty, without even its header line: not known, not "nobody".
    missingLines_ += std::string(kProgram) + "the people missing from the file were not " +
                     "determined: " + OneLine(m.status.message()) + "\n";
  }
  if (!request_.run.releaseMissingCards) return;
  if (m.released) {
    releaseNote_ = std::string(mode_ == Mode::kDryRun ? "would have released " : "released ") +
                   Count(m.cardsReleased, "card", "cards") + " of " +
                   Count(static_cast<int64_t>(m.people.size()), "missing person", "missing people");
  } else {
    releaseKept_ = true;
    missingLines_ += std::string(kProgram) + "the cards of the missing people " +
                     (mode_ == Mode::kDryRun ? "would not be" : "were not") + " released (" +
                     GuardKey(m.skipped) + "): " + WhyReleaseKept() + "\n";
  }
}

// The way the rows went, in words and as the JSON names it.
const char* RowPathName(job::RowPath path) {
  switch (path) {
    case job::RowPath::kCalls:
      return "calls";
    case job::RowPath::kInlinedCalls:
      return "calls_written_out";
    case job::RowPath::kStatements:
      break;
  }
  return "statements";
}

const char* RowPathInWords(job::RowPath path) {
  switch (path) {
    case job::RowPath::kCalls:
      return "server-side calls";
    case job::RowPath::kInlinedCalls:
      return "server-side calls with the row's procedure written out (this server declares no "
             "procedure inside a call)";
    case job::RowPath::kStatements:
      break;
  }
  return "statements one at a time";
}

void CommandLineRun::ReportServer() {
  const job::ServerInfo& s = result_.server;
  if (!s.Known()) return;
  serverNote_ = "server: Firebird " + ToTerminal(s.version) +
                (s.Embedded() ? " (embedded)" : " over " + ToTerminal(s.protocol)) +
                (s.wireEncrypted.value_or(false) ? ", encrypted" : "") + "; rows written by " +
                RowPathInWords(result_.rowPath);
  if (mode_ == Mode::kDryRun) console_.out << serverNote_ << '\n';
  if (!s.Embedded() && !s.wireEncrypted.value_or(false)) {
    // Names, documents and addresses cross the network in clear.
    const std::string text =
        "warning: the connection to the server is not encrypted" +
        std::string(s.major < 3 ? " (Firebird " + ToTerminal(s.version) + " has no wire encryption)"
                                : " (the server's WireCrypt setting allows it)") +
        ": what is imported crosses the network readable by others";
    missingLines_ += std::string(kProgram) + text + "\n";
    reporter_.Log(text);
  }
  console_.out.flush();
}

void CommandLineRun::ReportGenerators() {
  const job::JobResult& r = result_;
  if (!r.numbered) return;
  const bool dryRun = mode_ == Mode::kDryRun;
  const std::string highest = std::to_string(r.highestNumbered);
  if (!r.generatorStatus.ok()) {
    const std::string text =
        std::string("warning: the generators that number USER_ID ") +
        (dryRun ? "could not be read: " : "could not be advanced: ") +
        OneLine(r.generatorStatus.message()) + "; the highest USER_ID this run " +
        (dryRun ? "would give" : "gave") + " is " + highest +
        (dryRun ? "" : ", and a generator of USERS left below it gives that number again");
    missingLines_ += std::string(kProgram) + text + "\n";
    reporter_.Log(text);
  }
  for (const job::GeneratorAdvance& g : r.generators) {
    std::string text =
        "generator " + ToTerminal(g.name) +
        (g.identity ? " (the identity of USER_ID)" : " (a BEFORE INSERT trigger of USERS)");
    if (!g.Moves())
      text += " left at " + std::to_string(g.before) + ": already at or past USER_ID " + highest +
              ", the highest this run " + (dryRun ? "gives" : "gave");
    else if (dryRun)
      text += " would be advanced from " + std::to_string(g.before) + " to " +
              std::to_string(g.after) +
              ", the highest USER_ID the run gives (GEN_ID is not undone by a rollback: the dry "
              "run leaves it)";
    else
      text += " advanced from " + std::to_string(g.before) + " to " + std::to_string(g.after) +
              ", the highest USER_ID this run gave";
    if (dryRun) console_.out << text << '\n';
    reporter_.Log(text);
    generatorNotes_.push_back(std::move(text));
  }
  console_.out.flush();
}

void CommandLineRun::WriteMissingReport() {
  if (!missingReport_.created()) return;
  std::ostream& report = missingReport_.stream();
  report << "USER_ID;FAMILY;NAME;FNAME;CARDS\r\n";
  for (const job::GroupPerson& p : result_.missing.people) {
    std::string cards;
    for (const int32_t c : p.cards) cards += (cards.empty() ? "" : " ") + CardNumberText(c);
    report << p.userId << ';' << ReportField(p.family) << ';' << ReportField(p.name) << ';'
           << ReportField(p.middleName) << ';' << cards << "\r\n";
  }
}

void CommandLineRun::ListMissing() {
  const job::MissingResult& m = result_.missing;
  std::ostream& out = console_.out;
  for (const job::GroupPerson& p : m.people) {
    std::string line = "missing: USER_ID " + std::to_string(p.userId);
    for (const std::string* part : {&p.family, &p.name, &p.middleName})
      if (part->find_first_not_of(' ') != std::string::npos) line += " " + OneLine(*part);
    if (p.cards.empty()) {
      line += "; no card";
    } else {
      line += p.cards.size() == 1 ? "; card " : "; cards ";
      for (size_t k = 0; k < p.cards.size(); ++k)
        line += (k == 0 ? "" : ", ") + CardText(p.cards[k]);
      line += m.released ? " released" : " kept";
    }
    out << line << '\n';
  }
  out.flush();
}

std::string CommandLineRun::WhyReleaseKept() const {
  const job::JobResult& r = result_;
  const job::MissingResult& m = r.missing;
  switch (m.skipped) {
    case job::ReleaseGuard::kNone:
      break;
    case job::ReleaseGuard::kConnectionLost:
      return "the connection was lost";
    case job::ReleaseGuard::kInterrupted:
      return "the run was interrupted";
    case job::ReleaseGuard::kNotCommitted:
      return "the last lines could not be committed";
    case job::ReleaseGuard::kReadError:
      return "the input could not be read to its end";
    case job::ReleaseGuard::kMaxErrors:
      return "--max-errors stopped the run before the end of the file";
    case job::ReleaseGuard::kLinesUnread:
      return "an empty line left " + Count(r.linesUnread, "line", "lines") + " unread";
    case job::ReleaseGuard::kErrors:
      return Count(r.errors, "line was", "lines were") + " rejected or failed";
    case job::ReleaseGuard::kNoLineMatched:
      return "no line found a person already in the database";
    case job::ReleaseGuard::kTooManyMissing:
      return std::to_string(m.people.size()) + " people are missing, more than " +
             (options_.maxMissing > 0 ? "--max-missing " + std::to_string(m.maxMissing)
                                      : std::to_string(m.maxMissing) + " (5% of the group's " +
                                            std::to_string(m.groupSize) +
                                            " people; --max-missing N sets another limit)");
    case job::ReleaseGuard::kFailed:
      return "it failed and was rolled back: " + OneLine(m.status.message());
  }
  return "";
}

void CommandLineRun::StopClock() {
  elapsed_ = std::chrono::duration<double>(Clock::now() - start_).count();
  wasInterrupted_ = *interrupted_ != 0;
}

int CommandLineRun::ExitCode() const {
  const job::JobResult& r = result_;
  const Tally& t = reporter_.tally;
  // A run that an error stopped partway: whether anything of it may be in the database.
  const bool someKept = t.inserted + t.updated + t.uncertain > 0 || t.departmentsCreated > 0;
  int exitCode = kExitOk;
  if (wasInterrupted_)
    exitCode = kExitInterrupted;
  else if (mode_ == Mode::kImport && !stopped_.empty())
    exitCode = someKept ? kExitStopped : kExitNothing;
  else if (r.status.IsConnectionLost() || r.status.code() == Status::Code::kIoError)
    exitCode = kExitNothing;
  else if (r.errors > 0 || !stopped_.empty() || r.stoppedAtMaxErrors || r.linesUnread > 0 ||
           releaseKept_)
    exitCode = kExitErrors;
  if (NoLine() && exitCode == kExitOk) exitCode = kExitErrors;
  return exitCode;
}

void CommandLineRun::SayWhatWentWrong() {
  const job::JobResult& r = result_;
  std::ostream& err = console_.err;
  if (!stopped_.empty()) err << kProgram << "the run stopped: " << stopped_ << '\n';
  if (NoLine()) {
    const std::string none = "warning: " + options_.file + " holds no line to import";
    err << kProgram << none << '\n';
    reporter_.Log(none);
  }
  if (r.documentPlaceKept > 0) {
    const std::string kept = "warning: USERS.PASP_COMMENT is " +
                             std::to_string(r.documentPlaceKept) +
                             " characters and this user may not widen it: a real run leaves it "
                             "so, and a line with a longer document place fails there as it "
                             "does here";
    if (!options_.quiet) err << kProgram << kept << '\n';
    reporter_.Log(kept);
  }
  if (const int64_t n = reporter_.tally.warnings[kLookupLeftOut]; n > 0) {
    const std::string leftOut =
        "warning: " + Count(n, "line", "lines") + " named a department or an access level that " +
        "this user may not look up or add: " + (n == 1 ? "it was" : "they were") +
        (mode_ == Mode::kDryRun ? " planned" : " written") +
        " without it (DEPT_ID or ACC_LVL NULL), as said at the first of them";
    if (!options_.quiet) err << kProgram << leftOut << '\n';
    reporter_.Log(leftOut);
  }
  if (r.linesUnread > 0) {
    const std::string unread = "line " + std::to_string(r.lastLineNo + 1) +
                               ": warning: an empty line ended the run; " +
                               Count(r.linesUnread, "line", "lines") + " after it " +
                               (r.linesUnread == 1 ? "was" : "were") + " not read";
    if (!options_.quiet) err << unread << '\n';
    reporter_.Log(unread);
  }
  if (options_.inputEncoding == InputEncoding::kAuto && r.encoding == TextEncoding::kUtf8) {
    const std::string note = "note: " + options_.file +
                             " is UTF-8: its lines were converted to Windows-1251 "
                             "(--input-encoding cp1251 reads its bytes as they are)";
    if (!options_.quiet) err << kProgram << note << '\n';
    reporter_.Log(note);
  }
  err << missingLines_;
}

void CommandLineRun::SayFigures() const {
  const Options& o = options_;
  const job::JobResult& r = result_;
  std::ostream& err = console_.err;
  if (o.quiet) return;
  err << "records: " << r.records << ", errors: " << r.errors << ", elapsed: " << Seconds(elapsed_)
      << " s\n";
  if (!r.sheet.empty())
    err << "read from the sheet \"" << ToTerminal(r.sheet) << "\" of the workbook.\n";
  else
    err << "read with " << (r.lineEnds == LineEnds::kLf ? "LF" : "CR LF") << " line ends, as "
        << (r.encoding == TextEncoding::kUtf8 ? "UTF-8 (converted to Windows-1251)"
                                              : "Windows-1251")
        << ".\n";
  err << o.file << ": " << ResultInWords() << ".\n";
  if (!missingNote_.empty()) err << "missing: " << missingNote_ << ".\n";
  if (!releaseNote_.empty()) err << releaseNote_ << ".\n";
  for (const std::string& note : generatorNotes_) err << note << ".\n";
  if (!serverNote_.empty()) err << serverNote_ << ".\n";
  if (wasInterrupted_ && reporter_.stoppedLine() > 0)
    err << "interrupted: line " << reporter_.stoppedLine()
        << " did not finish in time and was undone, no further line was started.\n";
  else if (wasInterrupted_)
    err << "interrupted: the line in progress was finished, no further line was started.\n";
  if (r.stoppedAtMaxErrors)
    err << "stopped after " << o.maxErrors << " rejected or failed lines (--max-errors)"
        << (mode_ == Mode::kImport ? "; the lines before stay imported" : "") << ".\n";
  if (r.errors > 0) {
    if (!o.rejectsPath.empty())
      err << "rejected and failed lines: " << o.rejectsPath << ", reasons: " << o.rejectsPath
          << ".log\n";
    else if (mode_ == Mode::kImport)
      err << "use --rejects PATH to keep the rejected and failed lines with their reasons.\n";
  }
}

std::string CommandLineRun::ResultInWords() const {
  const Tally& t = reporter_.tally;
  if (mode_ == Mode::kCheck)
    return "check only, no database: " + Count(t.valid, "line", "lines") + " valid, " +
           std::to_string(t.rejected) + " rejected";
  return std::string(mode_ == Mode::kDryRun ? "dry run, everything rolled back; would have " : "") +
         "inserted " + Count(t.inserted, "person", "people") + ", updated " +
         std::to_string(t.updated) +
         (options_.skipUnchanged ? ", left " + std::to_string(t.unchanged) + " unchanged" : "") +
         ", rejected " + Count(t.rejected, "line", "lines") + ", " +
         Count(t.failed, "line", "lines") + " failed in the database" +
         (t.uncertain > 0 ? ", " + Count(t.uncertain, "line", "lines") + " uncertain" : "") +
         ", created " + Count(t.departmentsCreated, "department", "departments") + ", assigned " +
         Count(t.cardsAssigned, "card", "cards") + " (" + std::to_string(t.cardsMoved) +
         " of them moved from another person)";
}

int CommandLineRun::FinishReportFiles(int exitCode) {
  std::ostream& err = console_.err;
  // Its reader would take a file that is not there whole for this run's word: a run that was
  // fine says it was not.
  auto failed = [&](const Status& w) {
    err << kProgram << w.message() << '\n';
    if (exitCode == kExitOk) exitCode = kExitErrors;
  };
  // The run reached its lines: the rejects file and its log are this run's, even empty.
  // Finished first: one that did not fit gives its room back to the summary.
  if (reporter_.reachedLines) {
    for (ReportFile* f : reporter_.placeOnRun)
      if (Status w = f->Finish(); !w.ok()) failed(w);
  }
  if (summary_.created()) {
    summary_.stream() << SummaryJson(exitCode).dump(2, ' ', false,
                                                    nlohmann::json::error_handler_t::replace)
                      << '\n';
    if (Status w = summary_.Finish(); !w.ok()) failed(w);
  }
  err.flush();
  return exitCode;
}

nlohmann::ordered_json CommandLineRun::SummaryJson(int exitCode) const {
  using Json = nlohmann::ordered_json;
  const job::JobResult& r = result_;
  const job::MissingResult& m = r.missing;
  const Tally& t = reporter_.tally;
  Json j;
  j["file"] = ToTerminal(options_.file);
  j["mode"] = ModeName();
  j["run_id"] = journal_ ? Json(journal_->id()) : Json(nullptr);
  j["records"] = r.records;
  j["errors"] = r.errors;
  j["valid"] = mode_ == Mode::kCheck ? t.valid : t.inserted + t.updated + t.unchanged;
  j["inserted"] = t.inserted;
  j["updated"] = t.updated;
  j["unchanged"] = t.unchanged;
  j["rejected"] = t.rejected;
  j["failed"] = t.failed;
  Json uncertain(nullptr);
  if (r.uncertainFrom > 0) uncertain = {{"from", r.uncertainFrom}, {"to", r.uncertainTo}};
  j["uncertain"] = uncertain;
  j["departments_created"] = t.departmentsCreated;
  j["cards_assigned"] = t.cardsAssigned;
  j["cards_moved"] = t.cardsMoved;
  Json warnings = Json::object();
  for (size_t k = 0; k < std::size(kWarningKinds); ++k) warnings[kWarningKinds[k]] = t.warnings[k];
  j["warnings"] = warnings;
  j["lines_unread"] = r.linesUnread;
  j["line_ends"] = LineEndsName(r.lineEnds);
  j["encoding"] = EncodingName(r.encoding);
  // The server reached and the way the rows went; null without a connection (--check).
  Json server(nullptr);
  if (r.server.Known())
    server = {
        {"version", ToTerminal(r.server.version)},
        {"protocol", r.server.Embedded() ? Json(nullptr) : Json(ToTerminal(r.server.protocol))},
        {"wire_encrypted",
         r.server.Embedded() ? Json(nullptr) : Json(r.server.wireEncrypted.value_or(false))},
        {"rows", RowPathName(r.rowPath)}};
  j["server"] = server;
  j["missing"] = WantMissing() && m.determined ? Json(m.people.size()) : Json(nullptr);
  j["cards_released"] = m.released ? m.cardsReleased : 0;
  j["release_skipped"] =
      request_.run.releaseMissingCards && !m.released ? Json(GuardKey(m.skipped)) : Json(nullptr);
  // The generators of USER_ID, when the run numbered people itself: each with its value before
  // and after (the dry run: what it would be), `advanced` when the run moved it.
  Json generators(nullptr);
  if (r.numbered && r.generatorStatus.ok()) {
    generators = Json::array();
    for (const job::GeneratorAdvance& g : r.generators)
      generators.push_back({{"name", ToTerminal(g.name)},
                            {"source", g.identity ? "identity" : "trigger"},
                            {"before", g.before},
                            {"after", g.after},
                            {"advanced", g.Moves() && mode_ == Mode::kImport}});
  }
  j["highest_user_id_numbered"] = r.numbered ? Json(r.highestNumbered) : Json(nullptr);
  j["generators"] = generators;
  j["generators_error"] = r.numbered && !r.generatorStatus.ok()
                              ? Json(ToTerminal(OneLine(r.generatorStatus.message())))
                              : Json(nullptr);
  j["elapsed_seconds"] = std::round(elapsed_ * 100) / 100;
  j["interrupted"] = wasInterrupted_;
  j["stopped_at_max_errors"] = r.stoppedAtMaxErrors;
  j["error"] = stopped_.empty() ? Json(nullptr) : Json(ToTerminal(stopped_));
  j["exit_code"] = exitCode;
  return j;
}

}  // namespace

Importer::Importer(Options options, RunSettings settings, Console console,
                   const volatile std::sig_atomic_t* interrupted, std::function<void()> connected,
                   std::unique_ptr<job::Backend> backend)
    : options_(std::move(options)),
      settings_(std::move(settings)),
      console_(console),
      interrupted_(interrupted),
      connected_(std::move(connected)),
      backend_(std::move(backend)) {}

int Importer::Run() {
  if (options_.runs) return ListRuns(options_, console_);
  if (!options_.undoRun.empty()) return UndoRun(options_, settings_, console_);
  CommandLineRun run(options_, settings_, console_, interrupted_, connected_, std::move(backend_));
  if (Status s = run.CreateSummary(); !s.ok()) return run.Fatal(s.message());
  if (Status s = run.CheckProfileGiven(); !s.ok()) return run.Fatal(s.message());
  if (Status s = run.CreateReportFiles(); !s.ok()) return run.Fatal(s.message());
  run.BuildRequest(openInput_);
  if (Status s = run.StartJournal(); !s.ok()) return run.Fatal(s.message());
  run.PrepareReporter();
  run.Execute();
  if (Status s = run.Started(); !s.ok()) return run.Fatal(s.message());
  run.FindWhyStopped();
  run.ReportMissing();
  run.ReportGenerators();
  run.ReportServer();
  run.StopClock();
  const int exitCode = run.ExitCode();
  run.SayWhatWentWrong();
  run.SayFigures();
  return run.FinishReportFiles(exitCode);
}

}  // namespace lomaxit::cli
