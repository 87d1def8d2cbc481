#include "cli/importer.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/date_check.h"
#include "import/cp1251.h"
#include "cli/utf8_lines.h"
#include "db/access.h"
#include "db/session.h"
#include "db/writer.h"
#include "import/line_reader.h"
#include "import/profile.h"
#include "import/row.h"
#include "import/run.h"
#include "import/stream.h"

namespace lomaxit::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "lomaxit-import: ";
constexpr const char* kProfileMessage = "Не настроен профиль конвертора данных!";
constexpr const char* kConnectMessage = "Не могу подключиться к базе данных!";
constexpr size_t kSniffBytes = 64 * 1024;
constexpr int kConnectTimeoutSeconds = 30;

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

std::string JsonString(std::string_view s) {
  std::string o = "\"";
  for (char c : ToTerminal(s)) {
    switch (c) {
      case '"':
        o += "\\\"";
        break;
      case '\\':
        o += "\\\\";
        break;
      case '\n':
        o += "\\n";
        break;
      case '\r':
        o += "\\r";
        break;
      case '\t':
        o += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          o += buf;
        } else {
          o += c;
        }
    }
  }
  return o + "\"";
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
  const auto u = static_cast<uint32_t>(code);
  return std::to_string(code) + " (" + std::to_string(u >> 16) + "," + std::to_string(u & 0xFFFF) +
         ")";
}

// Passes rows on and notes whether the database was asked at all, which tells a line that
// failed in the database from one that the splitter rejected.
class RecordingWriter : public RowWriter {
 public:
  explicit RecordingWriter(RowWriter* inner) : inner_(inner) {}
  Status ImportRow(const Row& row) override {
    called = true;
    if (inner_ == nullptr) return Status::OK();
    Status result = inner_->ImportRow(row);
    // With --commit-every the rows stand in savepoints of one transaction, which is
    // committed after every `commitEvery` rows.
    if (batch != nullptr && ++pending >= commitEvery) CommitBatch();
    return result;
  }
  // Commits the rows written since the last commit; throws when the commit fails.
  void CommitBatch() {
    if (batch != nullptr && batch->InTransaction()) batch->Commit();
    pending = 0;
  }
  bool called = false;
  db::Transaction* batch = nullptr;  // set with --commit-every above 1
  int32_t commitEvery = 1;
  int32_t pending = 0;

 private:
  RowWriter* inner_;  // nullptr with --check: validation only
};

class ConnectFailure : public db::ConnectFailureReporter {
 public:
  void ConnectFailed(const std::string& reason) override { this->reason = reason; }
  std::string reason;
};

struct Tally {
  int64_t inserted = 0;
  int64_t updated = 0;
  int64_t valid = 0;  // --check: lines that passed validation
  int64_t rejected = 0;
  int64_t failed = 0;
  int64_t departmentsCreated = 0;
  int64_t cardsAssigned = 0;
  int64_t cardsMoved = 0;
};

enum class Mode { kImport, kDryRun, kCheck };

// Watches the run line by line: sorts each line's outcome, writes the rejects, the per-line
// report and the progress line, and says when to stop.
class Reporter : public RunObserver {
 public:
  Reporter(const ImportJob& job, Mode mode, const Row& row, std::ostream& out, std::ostream& err,
           const volatile std::sig_atomic_t* interrupted)
      : job_(job), mode_(mode), row_(row), out_(out), err_(err), interrupted_(interrupted) {}

  Utf8LineStream* utf8 = nullptr;  // set in utf-8 mode
  db::Writer* dbWriter = nullptr;  // null with --check
  RecordingWriter* recorder = nullptr;
  const ByteStream* progressSource = nullptr;  // set when the progress line is shown
  std::ofstream* rejects = nullptr;
  std::ofstream* rejectsLog = nullptr;
  Clock::time_point start;

  Tally tally;
  bool stoppedAtMaxErrors = false;
  int32_t records = 0;
  int32_t errors = 0;

  void FirstLineSkipped(const std::string& line) override {
    header_ = line;
    if (utf8 != nullptr) {
      if (const auto* l = utf8->Find(1)) header_ = l->raw;
      utf8->Forget(1);
    }
    headerSkipped_ = true;
    lastLineNo_ = 1;
  }

  void LineDone(int64_t lineNo, const std::string& line, const Status& result) override {
    std::string raw = line;
    std::string encodingFailure;
    if (utf8 != nullptr) {
      if (const auto* l = utf8->Find(lineNo)) {
        raw = l->raw;
        encodingFailure = l->failure;
      }
      utf8->Forget(lineNo);
    }
    lastLineNo_ = lineNo;
    const bool askedDatabase = recorder->called;
    recorder->called = false;

    enum { kImported, kRejected, kFailed } outcome;
    std::string reason;
    if (!encodingFailure.empty()) {
      outcome = kRejected;
      reason = encodingFailure;
    } else if (result.ok()) {
      outcome = kImported;
    } else {
      outcome = askedDatabase ? kFailed : kRejected;
      reason = OneLine(result.message());
    }

    const std::string where = "line " + std::to_string(lineNo) + ": ";
    if (encodingFailure.empty() && mode_ != Mode::kImport) DateWarnings(where);

    switch (outcome) {
      case kImported:
        Imported(where);
        break;
      case kRejected:
        ++tally.rejected;
        if (mode_ != Mode::kImport) out_ << where << "rejected: " << reason << '\n';
        break;
      case kFailed:
        ++tally.failed;
        if (mode_ != Mode::kImport) out_ << where << "failed: " << reason << '\n';
        break;
    }
    if (outcome != kImported) {
      WriteReject(lineNo, raw, reason);
      if (job_.options.maxErrors > 0 && tally.rejected + tally.failed >= job_.options.maxErrors)
        stoppedAtMaxErrors = true;
    }
    // A line whose row closed a batch has been committed with it.
    if (recorder->batch != nullptr && recorder->pending == 0) {
      committed_ = tally;
      committedLineNo_ = lineNo;
    }
    if (progressSource != nullptr) Progress(false);
  }

  // With --commit-every, the connection was lost with lines written since the last commit:
  // they went with it. The figures go back to the last commit; returns how many lines that
  // had been imported are not.
  int64_t BatchLost() {
    const int64_t lost =
        tally.inserted + tally.updated - (committed_.inserted + committed_.updated);
    tally.inserted = committed_.inserted;
    tally.updated = committed_.updated;
    tally.departmentsCreated = committed_.departmentsCreated;
    tally.cardsAssigned = committed_.cardsAssigned;
    tally.cardsMoved = committed_.cardsMoved;
    if (lost > 0 && rejectsLog != nullptr) {
      *rejectsLog << "lines " << committedLineNo_ + 1 << " to " << lastLineNo_
                  << ": not committed when the connection was lost; not imported\n";
      rejectsLog->flush();
    }
    return lost;
  }
  int64_t committedLineNo() const { return committedLineNo_; }

  // The run ended by an exception out of the row writer: the row in progress (the line after
  // the last one reported) failed and is counted, the lines after it were not read.
  void RunStopped(const std::string& reason) {
    ++tally.failed;
    if (rejectsLog != nullptr) {
      *rejectsLog << "line " << lastLineNo_ + 1 << ": " << OneLine(reason)
                  << " (the run stopped here; this and the following lines were not imported)\n";
      rejectsLog->flush();
    }
  }

  void Counters(int32_t r, int32_t e) override {
    records = r;
    errors = e;
  }

  bool Terminated() override { return stoppedAtMaxErrors || *interrupted_ != 0; }

  // Ends the progress line, so that what follows starts on a clean line.
  void EndProgress() {
    if (progressShown_) err_ << "\r\033[K" << std::flush;
    progressShown_ = false;
  }

 private:
  void Imported(const std::string& where) {
    if (mode_ == Mode::kCheck || dbWriter == nullptr) {
      ++tally.valid;
      return;
    }
    const db::RowReport& r = dbWriter->LastReport();
    if (r.inserted)
      ++tally.inserted;
    else
      ++tally.updated;
    tally.departmentsCreated += static_cast<int64_t>(r.departmentsCreated.size());
    if (r.cardAssigned) ++tally.cardsAssigned;
    if (r.cardAssigned && r.cardMovedFrom != 0) ++tally.cardsMoved;
    if (mode_ != Mode::kDryRun) return;

    std::string s = where;
    s += r.inserted ? "insert as USER_ID " : "update of USER_ID ";
    s += std::to_string(r.userId);
    for (const std::string& d : r.departmentsCreated)
      s += "; department \"" + ToTerminal(d) + "\" created";
    if (r.cardAssigned) {
      s += "; card " + CardText(r.cardCode);
      if (r.cardMovedFrom != 0)
        s += " moved from USER_ID " + std::to_string(r.cardMovedFrom);
      else
        s += " assigned";
    }
    out_ << s << '\n';
  }

  void DateWarnings(const std::string& where) {
    const TImportProfile& p = row_.profile();
    const std::pair<const char*, int32_t> columns[] = {
        {"BirthDay", p.BirthDay}, {"Activate", p.Activate}, {"Deactivate", p.Deactivate}};
    for (const auto& [name, column] : columns) {
      if (column < 0) continue;
      if (auto w = MonthFirstWarning(row_.GetField(column))) {
        out_ << where << "warning: " << name << " (column " << column << "): " << ToTerminal(*w)
             << '\n';
      }
    }
  }

  void WriteReject(int64_t lineNo, const std::string& raw, const std::string& reason) {
    if (rejects == nullptr) return;
    if (headerSkipped_ && !headerWritten_) {
      *rejects << header_ << "\r\n";
      headerWritten_ = true;
    }
    *rejects << raw << "\r\n";
    *rejectsLog << "line " << lineNo << ": " << reason << '\n';
    rejects->flush();
    rejectsLog->flush();
  }

  void Progress(bool force) {
    const auto now = Clock::now();
    if (!force && progressShown_ && now - lastProgress_ < std::chrono::milliseconds(200)) return;
    lastProgress_ = now;
    const double elapsed = std::chrono::duration<double>(now - start).count();
    const uint64_t pos = progressSource->Position();
    const uint64_t size = progressSource->Size();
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

  const ImportJob& job_;
  Mode mode_;
  const Row& row_;
  std::ostream& out_;
  std::ostream& err_;
  const volatile std::sig_atomic_t* interrupted_;
  std::string header_;
  bool headerSkipped_ = false;
  bool headerWritten_ = false;
  bool progressShown_ = false;
  int64_t lastLineNo_ = 0;
  Tally committed_;  // the figures as of the last commit of --commit-every
  int64_t committedLineNo_ = 0;
  Clock::time_point lastProgress_;
};

// Reads the start of the file for the encoding hint of cp1251 mode.
std::optional<std::string> EncodingHint(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string head(kSniffBytes, '\0');
  f.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(f.gcount()));
  const bool whole = head.size() < kSniffBytes;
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

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec);
}

}  // namespace

Importer::Importer(ImportJob job, std::ostream& out, std::ostream& err, bool progressOnTerminal,
                   const volatile std::sig_atomic_t* interrupted, std::function<void()> connected)
    : job_(std::move(job)),
      out_(out),
      err_(err),
      progress_(progressOnTerminal && !job_.options.quiet),
      interrupted_(interrupted),
      connected_(std::move(connected)) {}

int Importer::Run() {
  const auto start = Clock::now();
  const Options& o = job_.options;
  const RunSettings& s = job_.settings;
  const Mode mode = o.check ? Mode::kCheck : o.dryRun ? Mode::kDryRun : Mode::kImport;
  auto fatal = [&](const std::string& message) {
    err_ << kProgram << message << std::endl;
    return kExitNothing;
  };

  // The profile: a missing file leaves it unconfigured, as the window has it.
  TImportProfile profile;
  std::error_code ec;
  if (s.profile.empty()) {
    return fatal(std::string(kProfileMessage) +
                 " (no profile given with --profile and none saved in the settings)");
  }
  if (!fs::is_regular_file(s.profile, ec))
    return fatal(std::string(kProfileMessage) + " (no profile file " + s.profile + ")");
  profile.LoadProfile(s.profile);
  if (profile.IsEmpty())
    return fatal(std::string(kProfileMessage) + " (" + s.profile + " maps no column)");

  // The input file.
  std::unique_ptr<FileStream> file;
  if (Status st = FileStream::Open(o.file, &file); !st.ok()) return fatal(OneLine(st.message()));

  // The report files, before anything is connected.
  std::ofstream rejects, rejectsLog, summary;
  if (!o.rejectsPath.empty()) {
    const std::string logPath = o.rejectsPath + ".log";
    for (const std::string& p : {o.rejectsPath, logPath}) {
      if (SameFile(p, o.file) || SameFile(p, s.profile))
        return fatal("--rejects " + o.rejectsPath + " would overwrite the input file or profile");
    }
    rejects.open(o.rejectsPath, std::ios::binary | std::ios::trunc);
    if (!rejects) return fatal("cannot write " + o.rejectsPath + ": " + std::strerror(errno));
    rejectsLog.open(logPath, std::ios::binary | std::ios::trunc);
    if (!rejectsLog) return fatal("cannot write " + logPath + ": " + std::strerror(errno));
  }
  if (!o.summaryJsonPath.empty()) {
    if (SameFile(o.summaryJsonPath, o.file) || SameFile(o.summaryJsonPath, s.profile))
      return fatal("--summary-json " + o.summaryJsonPath +
                   " would overwrite the input file or profile");
    summary.open(o.summaryJsonPath, std::ios::binary | std::ios::trunc);
    if (!summary) return fatal("cannot write " + o.summaryJsonPath + ": " + std::strerror(errno));
  }

  if (o.inputEncoding == InputEncoding::kCp1251) {
    if (auto hint = EncodingHint(o.file))
      err_ << kProgram << "warning: " << o.file << ' ' << *hint << '\n';
  }

  // The connection; --check has none at all.
  db::Session session;
  std::unique_ptr<db::Writer> dbWriter;
  if (mode != Mode::kCheck) {
    db::ConnectionSettings cs;
    cs.Database = s.database;
    cs.UserName = ConnectionText(s.user);
    cs.Password = ConnectionText(s.password);
    cs.ConnectTimeoutSeconds = kConnectTimeoutSeconds;
    ConnectFailure failure;
    const bool ok = session.ConnectDatabase(cs, failure);
    if (connected_) connected_();
    if (!ok) return fatal(std::string(kConnectMessage) + " " + OneLine(failure.reason));
    session.PrepareDatabase();
    dbWriter = std::make_unique<db::Writer>(session, profile);
    if (mode == Mode::kDryRun || o.commitEvery > 1) {
      // One transaction for many lines, a savepoint per line: the dry run rolls it all back at
      // the end, --commit-every commits it every N lines.
      dbWriter->SetRowScope(db::RowScope::kSavepoint);
      try {
        session.tranWrite().StartTransaction();
      } catch (const std::exception& e) {
        session.DisconnectDatabase();
        return fatal("cannot start the dry run's transaction: " + OneLine(e.what()));
      }
    }
  }

  // The run.
  std::unique_ptr<Utf8LineStream> utf8;
  ByteStream* source = file.get();
  if (o.inputEncoding == InputEncoding::kUtf8) {
    utf8 = std::make_unique<Utf8LineStream>(file.get());
    source = utf8.get();
  }
  LineReader reader(source);
  Row row(profile);
  RecordingWriter recorder(dbWriter.get());
  if (mode == Mode::kImport && o.commitEvery > 1) {
    recorder.batch = &session.tranWrite();
    recorder.commitEvery = o.commitEvery;
  }
  Reporter reporter(job_, mode, row, out_, err_, interrupted_);
  reporter.utf8 = utf8.get();
  reporter.dbWriter = dbWriter.get();
  reporter.recorder = &recorder;
  reporter.start = start;
  if (progress_) reporter.progressSource = file.get();
  if (!o.rejectsPath.empty()) {
    reporter.rejects = &rejects;
    reporter.rejectsLog = &rejectsLog;
  }

  ImportRun run;
  std::string stopped;  // why the run ended early through an error
  bool connectionLost = false;
  bool commitCutOff = false;  // the batch commit itself lost its answer
  if (*interrupted_ == 0) {
    try {
      run.Run(reader, s.skipFirstLine, row, recorder, reporter);
    } catch (const db::RowRollbackError& e) {
      // The row failed and could not even be rolled back: the connection is gone.
      connectionLost = e.IsConnectionLost();
      reporter.RunStopped(e.rowFailure().message() + " (then: " + e.what() + ")");
      stopped = "the connection to the database was lost: " + OneLine(e.what());
    } catch (const db::Error& e) {
      // A batch commit that failed.
      connectionLost = e.IsConnectionLost();
      commitCutOff = connectionLost;
      reporter.RunStopped(e.what());
      stopped =
          (connectionLost ? "the connection to the database was lost: " : "") + OneLine(e.what());
    } catch (const std::exception& e) {
      reporter.RunStopped(e.what());
      stopped = OneLine(e.what());
    } catch (...) {
      reporter.RunStopped("unknown error");
      stopped = "unknown error";
    }
  }
  reporter.EndProgress();
  out_.flush();

  if (connectionLost) {
    stopped += "; " + Count(run.Records, "line", "lines") + " done, the last of them failed";
    if (recorder.batch != nullptr && commitCutOff) {
      // The server may have committed before the answer was lost: neither figure is sure.
      stopped += "; the commit of the lines after line " +
                 std::to_string(reporter.committedLineNo()) +
                 " lost its answer: whether the server kept them is not known";
    } else if (recorder.batch != nullptr) {
      if (const int64_t lost = reporter.BatchLost(); lost > 0)
        stopped += "; " + Count(lost, "line", "lines") + " imported after line " +
                   std::to_string(reporter.committedLineNo()) +
                   " had not been committed and are not imported";
    }
    // Nothing more can be done on it; the disconnect below only frees it.
    recorder.batch = nullptr;
  }
  if (recorder.batch != nullptr && session.Connected()) {
    // The last batch, also after a cancel, an interrupt or --max-errors.
    try {
      recorder.CommitBatch();
    } catch (const std::exception& e) {
      if (stopped.empty())
        stopped = "the last " + std::to_string(recorder.pending) +
                  " lines could not be committed: " + OneLine(e.what());
    }
  }
  if (mode == Mode::kDryRun && session.Connected() && !connectionLost) {
    try {
      if (session.tranWrite().InTransaction()) session.tranWrite().Rollback();
    } catch (const std::exception& e) {
      if (stopped.empty()) stopped = "the dry run could not be rolled back: " + OneLine(e.what());
    }
  }
  session.DisconnectDatabase();

  // The figures.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const bool interrupted = *interrupted_ != 0;
  const Tally& t = reporter.tally;
  const int32_t records = run.Records;
  const int32_t errors = run.ErrorCount;
  int exitCode = kExitOk;
  if (interrupted)
    exitCode = kExitInterrupted;
  else if (connectionLost)
    exitCode = kExitNothing;
  else if (errors > 0 || !stopped.empty() || reporter.stoppedAtMaxErrors)
    exitCode = kExitErrors;

  if (!stopped.empty()) err_ << kProgram << "the run stopped: " << stopped << '\n';
  if (!o.quiet) {
    err_ << "records: " << records << ", errors: " << errors << ", elapsed: " << Seconds(elapsed)
         << " s\n";
    std::string words;
    switch (mode) {
      case Mode::kCheck:
        words = "check only, no database: " + Count(t.valid, "line", "lines") + " valid, " +
                std::to_string(t.rejected) + " rejected";
        break;
      case Mode::kDryRun:
      case Mode::kImport:
        words = mode == Mode::kDryRun ? "dry run, everything rolled back; would have " : "";
        words += "inserted " + Count(t.inserted, "person", "people") + ", updated " +
                 std::to_string(t.updated) + ", rejected " + Count(t.rejected, "line", "lines") +
                 ", " + Count(t.failed, "line", "lines") + " failed in the database, created " +
                 Count(t.departmentsCreated, "department", "departments") + ", assigned " +
                 Count(t.cardsAssigned, "card", "cards") + " (" + std::to_string(t.cardsMoved) +
                 " of them moved from another person)";
        break;
    }
    err_ << o.file << ": " << words << ".\n";
    if (interrupted)
      err_ << "interrupted: the line in progress was finished, no further line was started.\n";
    if (reporter.stoppedAtMaxErrors)
      err_ << "stopped after " << o.maxErrors << " rejected or failed lines (--max-errors)"
           << (mode == Mode::kImport ? "; the lines before stay imported" : "") << ".\n";
    if (errors > 0) {
      if (!o.rejectsPath.empty())
        err_ << "rejected and failed lines: " << o.rejectsPath << ", reasons: " << o.rejectsPath
             << ".log\n";
      else if (mode == Mode::kImport)
        err_ << "use --rejects PATH to keep the rejected and failed lines with their reasons.\n";
    }
  }

  if (summary.is_open()) {
    const char* modeName = mode == Mode::kCheck    ? "check"
                           : mode == Mode::kDryRun ? "dry-run"
                                                   : "import";
    summary << "{\n"
            << "  \"file\": " << JsonString(o.file) << ",\n"
            << "  \"mode\": \"" << modeName << "\",\n"
            << "  \"records\": " << records << ",\n"
            << "  \"errors\": " << errors << ",\n"
            << "  \"valid\": " << (mode == Mode::kCheck ? t.valid : t.inserted + t.updated) << ",\n"
            << "  \"inserted\": " << t.inserted << ",\n"
            << "  \"updated\": " << t.updated << ",\n"
            << "  \"rejected\": " << t.rejected << ",\n"
            << "  \"failed\": " << t.failed << ",\n"
            << "  \"departments_created\": " << t.departmentsCreated << ",\n"
            << "  \"cards_assigned\": " << t.cardsAssigned << ",\n"
            << "  \"cards_moved\": " << t.cardsMoved << ",\n"
            << "  \"elapsed_seconds\": " << Seconds(elapsed) << ",\n"
            << "  \"interrupted\": " << (interrupted ? "true" : "false") << ",\n"
            << "  \"stopped_at_max_errors\": " << (reporter.stoppedAtMaxErrors ? "true" : "false")
            << ",\n"
            << "  \"exit_code\": " << exitCode << "\n"
            << "}\n";
    summary.close();
    if (!summary) err_ << kProgram << "warning: cannot write " << o.summaryJsonPath << '\n';
  }
  err_.flush();
  return exitCode;
}

}  // namespace lomaxit::cli
