#include "job/journal.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "import/platform.h"

namespace lomaxit::job {

namespace fs = std::filesystem;

namespace {

constexpr const char* kExtension = ".journal";
// Names a run may try before its start fails.
constexpr int kNameTries = 100;
// 2: a run that connected records its database's identity ('D'); the reader takes both.
constexpr const char* kVersion = "2";

// Table-driven CRC-32 in its reflected form, lowest bit first. The table is built on the first
// call and then shared. Empty input gives 0, since the start value and the final inversion cancel
// out.
uint32_t Crc32(std::string_view bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Eight steps, one for each bit of the index. Index 128 is shifted down to 1 in seven steps,
      // and the eighth turns it into 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  // The cast matters where char is signed: a byte above 127 would otherwise be sign-extended
  // before the XOR.
  for (const char ch : bytes) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Always eight digits, padded with zeros: 26 gives 0000001a. The fixed width lets Fields::Line
// fill reserved places and lets ReadJournal find the space at index 8.
std::string Hex32(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

std::string UtcNow(const char* format) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  // Room for 31 characters and the terminator. When the result does not fit, strftime returns 0
  // and leaves the contents unspecified, so a longer format needs a larger buffer.
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Reads errno at the time of the call, so nothing that may change errno should come between the
// failed call and this one.
std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Appends a field's text: "-" for none, else "=" and the value with its backslashes, tabs and
// line ends escaped.
void AppendField(std::string& to, const std::optional<std::string>& value) {
  if (!value) {
    to += '-';
    return;
  }
  // The mark keeps an empty value apart from an absent one: the first is written as a lone equals
  // sign, the second as a dash.
  to += '=';
  const std::string& v = *value;
  size_t from = 0;
  // Copies unescaped stretches whole. For a, tab, b, the tab at index 1 flushes "a", adds the two
  // characters of its escape and sets from to 2; the append after the loop adds "b".
  for (size_t i = 0; i < v.size(); ++i) {
    const char* escaped = nullptr;
    switch (v[i]) {
      case '\\':
        escaped = "\\\\";
        break;
      case '\t':
        escaped = "\\t";
        break;
      case '\n':
        escaped = "\\n";
        break;
      case '\r':
        escaped = "\\r";
        break;
      default:
        // Continues the for loop, not the switch: an ordinary character stays in the stretch that
        // begins at from.
        continue;
    }
    to.append(v, from, i - from).append(escaped, 2);
    from = i + 1;
  }
  // When the last character was escaped, or the value is empty, from equals the size, which append
  // accepts and adds nothing for.
  to.append(v, from, std::string::npos);
}

// A record under construction: fields separated by tabs. A row's record is built for every
// line a run writes, so the fields go straight into one buffer.
class Fields {
 public:
  // The nine spaces put the type letter at index 9. Line overwrites the first eight and leaves the
  // ninth as the separator.
  explicit Fields(char type) : text_(9, ' ') {
    text_.reserve(512);
    text_ += type;
  }
  Fields& Add(const std::optional<std::string>& v) {
    text_ += '\t';
    AppendField(text_, v);
    return *this;
  }
  Fields& Add(int64_t v) {
    // The longest int64_t takes 20 characters, sign included, so to_chars cannot run out of room.
    // It writes no terminator, hence the append up to end.
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    text_ += "\t=";
    text_.append(buf, end);
    return *this;
  }
  Fields& Add(const std::optional<int32_t>& v) {
    return v ? Add(int64_t{*v}) : Add(std::optional<std::string>());
  }
  // The record's line: its checksum, a space, the fields, a line end. Ends the builder.
  std::string Line() {
    // The checksum covers everything from the type letter on, but neither itself nor the line end;
    // ReadJournal computes it over the same range.
    text_.replace(0, 8, Hex32(Crc32(std::string_view(text_).substr(9))));
    text_ += '\n';
    return std::move(text_);
  }

 private:
  std::string text_;  // nine places for the checksum and its space, then the fields
};

// A record read back, its fields in order.
class Reader {
 public:
  explicit Reader(std::vector<std::string_view> fields) : fields_(std::move(fields)) {}
  bool ok() const { return ok_; }
  std::optional<std::string> Next() {
    if (at_ >= fields_.size()) {
      ok_ = false;
      return std::nullopt;
    }
    return DecodeField(fields_[at_++]);
  }
  std::string Text() { return Next().value_or(""); }
  int64_t Number() {
    const std::optional<std::string> v = Next();
    if (!v) return 0;
    char* end = nullptr;
    const long long n = std::strtoll(v->c_str(), &end, 10);
    if (end == v->c_str() || *end != '\0') ok_ = false;
    return n;
  }
  bool More() const { return at_ < fields_.size(); }
  std::optional<int32_t> OptionalNumber() {
    const std::optional<std::string> v = Next();
    if (!v) return std::nullopt;
    return static_cast<int32_t>(std::strtol(v->c_str(), nullptr, 10));
  }

 private:
  std::vector<std::string_view> fields_;
  size_t at_ = 0;
  bool ok_ = true;
};

// The reservation grows by at least this much at a time, so that most calls find their room
// taken already; on a disk nearly full, by just what a call needs.
constexpr uint64_t kReserveStep = 1 << 20;

// A journal on disk. Records go at the end of what was written (`end_`), which reserved room
// may lie beyond: the file is extended ahead (posix_fallocate, or zeros on Windows) and cut
// back to its records at the end (Release, also when the file is closed).
class DiskFile : public JournalFile {
 public:
  explicit DiskFile(int fd) : fd_(fd) {}
  ~DiskFile() override {
    Release();
#ifdef _WIN32
    _close(fd_);
#else
    ::close(fd_);
#endif
  }
  Status Append(std::string_view bytes) override {
    while (!bytes.empty()) {
#ifdef _WIN32
      if (_lseeki64(fd_, static_cast<__int64>(end_), SEEK_SET) < 0)
        return Status::IoError(Errno("the journal could not be written"));
      const int n = _write(fd_, bytes.data(), static_cast<unsigned>(bytes.size()));
#else
      const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(end_));
      if (n < 0 && errno == EINTR) continue;
#endif
      if (n <= 0) return Status::IoError(Errno("the journal could not be written"));
      bytes.remove_prefix(static_cast<size_t>(n));
      end_ += static_cast<uint64_t>(n);
    }
    room_ = std::max(room_, end_);
    return Status::OK();
  }
  Status Sync() override {
#ifdef _WIN32
    if (_commit(fd_) != 0) return Status::IoError(Errno("the journal could not be written"));
#else
    if (::fdatasync(fd_) != 0) return Status::IoError(Errno("the journal could not be written"));
#endif
    return Status::OK();
  }
  Status Reserve(uint64_t bytes) override {
    const uint64_t need = end_ + bytes;
    if (need <= room_) return Status::OK();
    int error = 0;
    for (const uint64_t to : {std::max(need, room_ + kReserveStep), need}) {
      error = Extend(to);
      if (error == 0) {
        room_ = to;
        return Status::OK();
      }
    }
    return Status::IoError(
        "the journal could not be written: no room for the records of the next lines: " +
        std::string(std::strerror(error)));
  }
  void Release() override {
    if (room_ == end_) return;
#ifdef _WIN32
    if (_chsize_s(fd_, static_cast<__int64>(end_)) == 0) room_ = end_;
#else
    if (::ftruncate(fd_, static_cast<off_t>(end_)) == 0) room_ = end_;
#endif
  }

 private:
  // Makes the file `to` bytes long with its blocks taken; 0, or the error.
  int Extend(uint64_t to) {
#ifdef _WIN32
    const errno_t e = _chsize_s(fd_, static_cast<__int64>(to));
#else
    int e = ::posix_fallocate(fd_, static_cast<off_t>(room_), static_cast<off_t>(to - room_));
    if (e == EOPNOTSUPP || e == ENOSYS || e == EINVAL) e = WriteZeros(to);
#endif
    if (e != 0) {
      // What a failed attempt took goes back.
#ifdef _WIN32
      (void)_chsize_s(fd_, static_cast<__int64>(room_));
#else
      (void)::ftruncate(fd_, static_cast<off_t>(room_));
#endif
    }
    return e;
  }

#ifndef _WIN32
  // For a filesystem that takes no room ahead: the room written as zeros.
  int WriteZeros(uint64_t to) {
    static const char zeros[4096] = {};
    for (uint64_t at = room_; at < to;) {
      const size_t size = static_cast<size_t>(std::min<uint64_t>(sizeof zeros, to - at));
      const ssize_t n = ::pwrite(fd_, zeros, size, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? errno : EIO;
      at += static_cast<uint64_t>(n);
    }
    return 0;
  }
#endif

  int fd_;
  uint64_t end_ = 0;   // the records written
  uint64_t room_ = 0;  // the file's length, reserved room included
};

Status MakeFolder(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(platform::FsPath(folder), ec);
  if (ec)
    return Status::IoError("the journal folder " + folder + " could not be made: " + ec.message());
#ifndef _WIN32
  // Passport data: the folder is its owner's alone, also when it was there before.
  if (::chmod(folder.c_str(), 0700) != 0)
    return Status::IoError(Errno("the journal folder " + folder + " could not be made private"));
#endif
  return Status::OK();
}

// UTC time from the year down to the second, then four random hex digits. Putting the largest unit
// first makes names sort by time as plain text. The digits make a clash within one second
// unlikely; Start handles one that still happens.
std::string NewRunId() {
  std::random_device rd;
  char tail[8];
  std::snprintf(tail, sizeof tail, "%04x", static_cast<unsigned>(rd() & 0xFFFF));
  return UtcNow("%Y%m%d-%H%M%S-") + tail;
}

std::string EncodeRow(const db::RowReport& r) {
  Fields f('R');
  const db::RowChanges& c = r.journal;
  f.Add(int64_t{r.userId}).Add(int64_t{r.inserted ? 1 : 0}).Add(int64_t{r.cardCode});
  f.Add(static_cast<int64_t>(r.cardChange));
  // A department the row created is the one the person got.
  const std::vector<std::string>& names = db::Writer::UserColumnNames();
  const size_t dept =
      static_cast<size_t>(std::find(names.begin(), names.end(), "DEPT_ID") - names.begin());
  f.Add(static_cast<int64_t>(r.departmentsCreated.size()));
  for (const std::string& name : r.departmentsCreated) {
    f.Add(dept < c.after.size() ? c.after[dept] : std::nullopt);
    f.Add(std::optional<std::string>(name));
  }
  f.Add(int64_t{c.userWritten ? 1 : 0});
  f.Add(static_cast<int64_t>(c.before.size()));
  for (const auto& v : c.before) f.Add(v);
  f.Add(static_cast<int64_t>(c.after.size()));
  for (const auto& v : c.after) f.Add(v);
  f.Add(static_cast<int64_t>(c.released.size()));
  for (const db::CardRow& card : c.released)
    f.Add(int64_t{card.number}).Add(card.type).Add(card.segment);
  f.Add(int64_t{c.releasedIncomplete ? 1 : 0});
  f.Add(c.previousHolder).Add(c.previousStatus);
  // The released cards whole, after every field an earlier version wrote (which reads on
  // without them): each card's stored columns, by name and type, and their values as text.
  f.Add(static_cast<int64_t>(c.released.size()));
  for (const db::CardRow& card : c.released) {
    f.Add(static_cast<int64_t>(card.columns.size()));
    for (const db::StoredValue& v : card.columns)
      f.Add(std::optional<std::string>(v.column))
          .Add(std::optional<std::string>(v.type))
          .Add(v.value);
  }
  return f.Line();
}

bool DecodeRow(Reader& in, JournalRow* row) {
  row->userId = static_cast<int32_t>(in.Number());
  row->inserted = in.Number() != 0;
  row->cardCode = static_cast<int32_t>(in.Number());
  row->cardChange = static_cast<db::RowReport::CardChange>(in.Number());
  for (int64_t n = in.Number(); n > 0 && in.ok(); --n) {
    const int32_t id = static_cast<int32_t>(in.Number());
    row->departmentsCreated.push_back({id, in.Text()});
  }
  db::RowChanges& c = row->changes;
  c.userWritten = in.Number() != 0;
  for (int64_t n = in.Number(); n > 0 && in.ok(); --n) c.before.push_back(in.Next());
  for (int64_t n = in.Number(); n > 0 && in.ok(); --n) c.after.push_back(in.Next());
  for (int64_t n = in.Number(); n > 0 && in.ok(); --n) {
    db::CardRow card;
    card.number = static_cast<int32_t>(in.Number());
    card.type = in.OptionalNumber();
    card.segment = in.OptionalNumber();
    c.released.push_back(card);
  }
  c.releasedIncomplete = in.Number() != 0;
  c.previousHolder = in.OptionalNumber();
  c.previousStatus = in.OptionalNumber();
  if (!in.More()) return in.ok();  // an earlier version's record: the cards' known columns only
  const int64_t cards = in.Number();
  for (int64_t i = 0; i < cards && in.ok(); ++i) {
    std::vector<db::StoredValue> columns;
    for (int64_t n = in.Number(); n > 0 && in.ok(); --n) {
      db::StoredValue v;
      v.column = in.Text();
      v.type = in.Text();
      v.value = in.Next();
      columns.push_back(std::move(v));
    }
    if (static_cast<size_t>(i) < c.released.size()) c.released[i].columns = std::move(columns);
  }
  return in.ok();
}

}  // namespace

std::string EncodeField(const std::optional<std::string>& value) {
  std::string s;
  AppendField(s, value);
  return s;
}

// Undoes AppendField. Anything without a leading equals sign, the dash included, is an absent
// value.
std::optional<std::string> DecodeField(std::string_view field) {
  if (field.empty() || field.front() != '=') return std::nullopt;
  std::string s;
  for (size_t i = 1; i < field.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (field[i] != '\\' || i + 1 == field.size()) {
      s += field[i];
      continue;
    }
    const char c = field[++i];
    // A character with no special meaning stands for itself, which is also how a doubled backslash
    // becomes a single one.
    s += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return s;
}

std::string JournalFolder(const std::string& option) {
  if (!option.empty()) return option;
  auto env = [](const char* name) { return platform::GetEnv(name).value_or(""); };
#ifdef _WIN32
  const std::string local = env("LOCALAPPDATA");
  return local.empty() ? "" : local + "\\lomaxit";
#else
  // A service's state folder (systemd may give several, separated by colons).
  std::string state = env("STATE_DIRECTORY");
  if (!state.empty()) return state.substr(0, state.find(':'));
  const std::string data = env("XDG_DATA_HOME");
  if (!data.empty() && data.front() == '/') return data + "/lomaxit";
  const std::string home = env("HOME");
  return home.empty() ? "" : home + "/.local/share/lomaxit";
#endif
}

// `*taken`: the name was there already.
Status CreateJournalFile(const std::string& path, std::unique_ptr<JournalFile>* out, bool* taken) {
#ifdef _WIN32
  const int fd = _wopen(platform::WideName(path).c_str(),
                        _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
#endif
  if (fd < 0) {
    *taken = errno == EEXIST;
    return Status::IoError(Errno("the journal " + path + " could not be created"));
  }
#ifndef _WIN32
  // The umask may have taken bits away, never added them; made exact all the same.
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return Status::IoError(Errno("the journal " + path + " could not be made private"));
  }
  // The new name itself must survive a crash.
  const std::string folder = fs::path(path).parent_path().string();
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
#endif
  *out = std::make_unique<DiskFile>(fd);
  return Status::OK();
}

Status Journal::Start(const std::string& folder, const RunInfo& info, std::unique_ptr<Journal>* out,
                      std::string id) {
  if (folder.empty())
    return Status::IoError(
        "no folder for the journal (set XDG_DATA_HOME or HOME, or --journal-dir)");
  if (Status s = MakeFolder(folder); !s.ok()) return s;
  PruneRuns(folder, kJournalKeepDays, kJournalKeepRuns - 1);
  if (id.empty()) id = NewRunId();
  std::string path;
  std::unique_ptr<JournalFile> file;
  for (int n = 1;; ++n) {
    const std::string name = n == 1 ? id : id + "-" + std::to_string(n);
    path = platform::PathName(platform::FsPath(folder) / platform::FsPath(name + kExtension));
    bool taken = false;
    Status s = CreateJournalFile(path, &file, &taken);
    if (s.ok()) {
      id = name;
      break;
    }
    if (!taken || n == kNameTries) return s;
  }
  auto journal = std::make_unique<Journal>(std::move(file), id, info);
  journal->path_ = path;
  if (!journal->status().ok()) {
    Status s = journal->status();
    journal.reset();
    std::error_code ec;
    fs::remove(platform::FsPath(path), ec);
    return s;
  }
  *out = std::move(journal);
  return Status::OK();
}

Journal::Journal(std::unique_ptr<JournalFile> file, std::string id, const RunInfo& info)
    : file_(std::move(file)), id_(std::move(id)) {
  // The order of these fields is the one that the H case of ReadJournal expects.
  Fields f('H');
  f.Add(std::optional<std::string>(kVersion)).Add(std::optional<std::string>(id_));
  f.Add(std::optional<std::string>(UtcNow("%Y-%m-%d %H:%M:%S")));
  for (const std::string* v : {&info.kind, &info.mode, &info.file})
    f.Add(std::optional<std::string>(*v));
  f.Add(info.fileSize);
  for (const std::string* v :
       {&info.fileHash, &info.database, &info.user, &info.profile, &info.undoOf})
    f.Add(std::optional<std::string>(*v));
  (void)Write(f.Line(), true);  // a failure stays in status_, which Start checks
}

Journal::~Journal() {
  // The last commit marks; losing them only leaves rows uncertain.
  if (status_.ok() && !pending_.empty()) (void)file_->Append(pending_);
  file_->Release();
}

// A record that is not durable only joins pending_ in memory and is lost if the process dies
// before the next Sync. A durable one takes the records waiting before it along, so their order in
// the file is kept.
Status Journal::Write(std::string record, bool durable) {
  if (!status_.ok()) return status_;
  pending_ += record;
  if (!durable) return Status::OK();
  return Sync();
}

Status Journal::Sync() {
  // Every record appended so far was synced with it.
  if (!status_.ok() || pending_.empty()) return status_;
  // If the append fails, pending_ keeps its text, but the failed status_ prevents another attempt
  // that could repeat bytes already written.
  status_ = file_->Append(pending_);
  if (!status_.ok()) return status_;
  pending_.clear();
  status_ = file_->Sync();
  return status_;
}

Status Journal::DatabaseIdentified(const db::DatabaseIdentity& identity) {
  Fields f('D');
  f.Add(std::optional<std::string>(identity.created));
  f.Add(identity.guid.empty() ? std::nullopt : std::optional<std::string>(identity.guid));
  return Write(f.Line(), true);
}

// With durable set, success means the row is on disk. Otherwise the caller has to call Sync before
// the commit that covers the row.
Status Journal::RowWritten(const db::RowReport& report, bool durable) {
  return Write(EncodeRow(report), durable);
}

void Journal::RowCommitted() {
  // Goes out with the next record, or at the end: a lost marker only makes the row uncertain.
  (void)Write(Fields('C').Line(), false);
}

// The same marker as for a single row. ReadJournal applies it to every row since the previous
// marker, so one is enough for a whole batch.
void Journal::Committed() {
  (void)Write(Fields('C').Line(), false);
}

Status Journal::CallStarts(int64_t firstLine, int64_t lastLine) {
  if (!status_.ok()) return status_;
  Fields f('P');
  f.Add(firstLine).Add(lastLine);
  std::string record = f.Line();
  // The server commits the call's rows before their records are written: their room is taken
  // now, or the call is not made. The records still in memory fit in the room taken for their
  // own call.
  const uint64_t lines =
      lastLine >= firstLine ? static_cast<uint64_t>(lastLine - firstLine) + 1 : 1;
  const uint64_t room = pending_.size() + record.size() + lines * kRoomPerLine + kRoomAtEnd;
  if (Status reserved = file_->Reserve(room); !reserved.ok()) {
    if (Status s = Sync(); !s.ok()) return s;
    return reserved;
  }
  return Write(std::move(record), true);
}

Status Journal::Action(const std::string& text) {
  Fields f('A');
  f.Add(std::optional<std::string>(text));
  return Write(f.Line(), false);
}

Status Journal::Finish(const RunSummary& summary) {
  Fields f('S');
  f.Add(std::optional<std::string>(UtcNow("%Y-%m-%d %H:%M:%S")));
  f.Add(summary.records).Add(summary.errors).Add(summary.restored).Add(summary.conflicts);
  f.Add(std::optional<std::string>(summary.status));
  Status s = Write(f.Line(), true);
  if (s.ok()) file_->Release();
  return s;
}

std::string RunJournalPath(const std::string& folder, const std::string& id) {
  if (id.empty()) return {};
  for (const char ch : id)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-') return {};
  return platform::PathName(platform::FsPath(folder) / platform::FsPath(id + kExtension));
}

std::string RecordChecksum(std::string_view body) {
  return Hex32(Crc32(body));
}

Status ReadJournal(const std::string& path, JournalRun* out) {
  *out = JournalRun{};
  std::ifstream in(platform::FsPath(path), std::ios::binary);
  if (!in) return Status::IoError("the journal " + path + " cannot be read");
  std::string line;
  bool header = false;
  size_t confirmedUpTo = 0;  // rows before this index had a commit after them
  // The lines of the last call recorded before it ran, until a commit marker says it ended.
  std::optional<std::pair<int64_t, int64_t>> openCall;
  while (true) {
    if (!std::getline(in, line)) break;
    // Room reserved for records that were never written: the end of the journal.
    if (in.eof() && line.find_first_not_of('\0') == std::string::npos) break;
    if (in.eof()) {  // a last record without its line end was cut off
      out->damaged = true;
      break;
    }
    if (line.size() < 10 || line[8] != ' ' || Hex32(Crc32(line.substr(9))) != line.substr(0, 8)) {
      out->damaged = true;
      break;
    }
    const std::string_view body = std::string_view(line).substr(9);
    const char type = body.front();
    std::vector<std::string_view> fields;
    size_t at = 1;
    while (at < body.size() && body[at] == '\t') {
      const size_t next = body.find('\t', at + 1);
      fields.push_back(
          body.substr(at + 1, (next == std::string_view::npos ? body.size() : next) - at - 1));
      at = next == std::string_view::npos ? body.size() : next;
    }
    Reader r(std::move(fields));
    switch (type) {
      case 'H': {
        r.Next();  // version
        out->id = r.Text();
        out->started = r.Text();
        out->info.kind = r.Text();
        out->info.mode = r.Text();
        out->info.file = r.Text();
        out->info.fileSize = r.Number();
        out->info.fileHash = r.Text();
        out->info.database = r.Text();
        out->info.user = r.Text();
        out->info.profile = r.Text();
        out->info.undoOf = r.Text();
        header = r.ok();
        break;
      }
      case 'D': {
        db::DatabaseIdentity identity;
        identity.created = r.Text();
        identity.guid = r.Text();
        if (!r.ok() || !identity.known()) {
          out->damaged = true;
          break;
        }
        out->database = identity;
        break;
      }
      case 'R': {
        JournalRow row;
        if (!DecodeRow(r, &row)) {
          out->damaged = true;
          break;
        }
        out->rows.push_back(std::move(row));
        break;
      }
      case 'C':
        for (; confirmedUpTo < out->rows.size(); ++confirmedUpTo)
          out->rows[confirmedUpTo].confirmed = true;
        openCall.reset();
        break;
      case 'P': {
        if (openCall) out->uncertainLines.push_back(*openCall);
        const int64_t first = r.Number();
        openCall = {first, r.Number()};
        break;
      }
      case 'A':
        out->actions.push_back(r.Text());
        break;
      case 'S': {
        RunSummary s;
        out->ended = r.Text();
        s.records = r.Number();
        s.errors = r.Number();
        s.restored = r.Number();
        s.conflicts = r.Number();
        s.status = r.Text();
        out->summary = s;
        break;
      }
      default:
        out->damaged = true;
    }
    if (out->damaged) break;
  }
  if (openCall) out->uncertainLines.push_back(*openCall);
  if (!header) return Status::IoError("the journal " + path + " has no header");
  return Status::OK();
}

Status CheckJournalAccess(const std::string& path, std::string* warning) {
  warning->clear();
#ifndef _WIN32
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0)
    return Status::IoError(Errno("the journal " + path + " cannot be read"));
  const std::string folder = fs::path(path).parent_path().string();
  struct stat dir {};
  if (::stat(folder.empty() ? "." : folder.c_str(), &dir) != 0)
    return Status::IoError(Errno("the journal folder of " + path + " cannot be read"));
  auto mode = [](mode_t m) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
    return std::string(buf);
  };
  if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Status::Rejected("the journal " + path +
                            " may be changed by others than its owner (mode " + mode(file.st_mode) +
                            "): it is not trusted to say what to undo");
  // A folder others may write lets them put a journal of their own there, under the name an
  // undo asks for or as the newest run (a sticky bit does not keep them from adding one).
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Status::Rejected("the journal folder " + folder +
                            " may be changed by others than its owner (mode " + mode(dir.st_mode) +
                            "): its journals are not trusted to say what to undo");
  if ((file.st_mode & (S_IRGRP | S_IROTH)) != 0)
    *warning = "the journal " + path + " may be read by others than its owner (mode " +
               mode(file.st_mode) + "); it holds what the run wrote: chmod 600 it";
#else
  (void)path;
#endif
  return Status::OK();
}

std::vector<std::string> ListRunFiles(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(platform::FsPath(folder), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == kExtension && it->is_regular_file(ec))
      files.push_back(platform::PathName(it->path()));
  }
  std::sort(files.begin(), files.end());
  return files;
}

void PruneRuns(const std::string& folder, int keepDays, int keepRuns) {
  const std::vector<std::string> files = ListRunFiles(folder);
  const auto limit = fs::file_time_type::clock::now() - std::chrono::hours(24) * keepDays;
  const size_t excess = files.size() > static_cast<size_t>(keepRuns)
                            ? files.size() - static_cast<size_t>(keepRuns)
                            : 0;
  for (size_t i = 0; i < files.size(); ++i) {
    std::error_code ec;
    const fs::path file = platform::FsPath(files[i]);
    const auto written = fs::last_write_time(file, ec);
    if (i < excess || (!ec && written < limit)) fs::remove(file, ec);
  }
}

bool HashFile(const std::string& path, std::string* hash, int64_t* size) {
  std::error_code ec;
  if (!fs::is_regular_file(platform::FsPath(path), ec)) return false;
  std::ifstream in(platform::FsPath(path), std::ios::binary);
  if (!in) return false;
  uint64_t h = 1469598103934665603ull;
  int64_t n = 0;
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    const std::streamsize got = in.gcount();
    for (std::streamsize i = 0; i < got; ++i) {
      h ^= static_cast<unsigned char>(buf[i]);
      h *= 1099511628211ull;
    }
    n += got;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  *hash = text;
  *size = n;
  return true;
}

}  // namespace lomaxit::job
