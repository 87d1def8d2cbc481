#include "import/sheet.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "import/cp1251.h"
#include "import/platform.h"
#include "import/text.h"

#ifdef LOMAXIT_HAVE_SHEETS
#include <expat.h>
#include <minizip/unzip.h>

#include "import/sheet_archive.h"
#include "import/sheet_pieces.h"
#include "import/sheet_xml.h"
#endif

namespace lomaxit {
namespace {

constexpr int kColumns = 100;  // the splitter's fields; cells further right are not read

constexpr std::string_view kZipMagic("PK\x03\x04", 4);
constexpr std::string_view kOle2Magic("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);

constexpr const char* kOle2Message =
    "the file is an Excel 97-2003 workbook (.xls) or an encrypted workbook: it is not read; "
    "save it as an Excel workbook (.xlsx) without a password";

// Only a regular file is looked at: a pipe or a device would lose the bytes read here, and a
// workbook is read by seeking in it anyway.
std::string FirstBytes(const std::string& path, size_t n) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(platform::FsPath(path), error)) return {};
  std::ifstream in(platform::FsPath(path), std::ios::binary);
  std::string bytes(n, '\0');
  if (!in) return {};
  in.read(bytes.data(), static_cast<std::streamsize>(n));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

}  // namespace

Status ParseSourceLine(Row& row, const SourceLine& line) {
  if (!line.sheet) return row.ParseLine(line.text);
  Status s = row.ParseCells(line.cells, line.notWhole);
  if (s.ok() || line.rawNote.empty()) return s;
  return Status::Rejected(s.message() + " (" + line.rawNote + ")");
}

#ifndef LOMAXIT_HAVE_SHEETS

bool SpreadsheetsSupported() {
  return false;
}

FileKind SniffFile(const std::string& path) {
  const std::string head = FirstBytes(path, kOle2Magic.size());
  if (head.starts_with(kOle2Magic)) return FileKind::kOle2;
  if (head.starts_with(kZipMagic)) return FileKind::kZip;
  return FileKind::kText;
}

struct SheetSource::Impl {
  std::string name;
};
SheetSource::SheetSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SheetSource::~SheetSource() = default;
Status SheetSource::Open(const std::string& path, const std::string&, std::unique_ptr<SheetSource>*,
                         const SheetReading&) {
  if (SniffFile(path) == FileKind::kOle2) return Status::Rejected(kOle2Message);
  return Status::Rejected(
      "the file is a ZIP archive (a spreadsheet?), and this build does not read spreadsheets: "
      "save the sheet as a semicolon-separated text file");
}
Status ListSheets(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  return SheetSource::Open(path, "", nullptr);  // refused, with why
}
void SheetSource::Next(SourceLine* line) {
  *line = SourceLine();
}
int64_t SheetSource::CountRemainingLines() {
  return 0;
}
uint64_t SheetSource::Position() const {
  return 0;
}
uint64_t SheetSource::Size() const {
  return 0;
}
Status SheetSource::ReadStatus() const {
  return Status::OK();
}
const std::string& SheetSource::SheetName() const {
  return impl_->name;
}
SheetSource::PieceCounts SheetSource::SheetPieces() const {
  return {};
}
SheetSource::PieceCounts SheetSource::StringPieces() const {
  return {};
}
int64_t SheetSource::SheetStretches() const {
  return 0;
}

#else

bool SpreadsheetsSupported() {
  return true;
}

namespace {

using archive::CheckEntry;
using archive::EntryIndex;
using archive::kBlock;
using archive::kChunk;
using archive::NoThread;
using archive::ParallelInflate;
using archive::Rooms;
using archive::Zip;
using sheet_xml::Attr;
using sheet_xml::Local;
using sheet_xml::PieceCounts;
using sheet_xml::Pieces;
using sheet_xml::XmlHandler;
using sheet_xml::XmlReader;

// ---- the archive's blocks ----------------------------------------------------------------

// Unpacks the open entry of `zip` on a thread of its own, a few blocks ahead of the parser.
class BlockPump {
 public:
  explicit BlockPump(Zip& zip) : zip_(zip), thread_([this] { Run(); }) {}
  ~BlockPump() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  BlockPump(const BlockPump&) = delete;
  BlockPump& operator=(const BlockPump&) = delete;

  // The next block into `*block` (empty at the entry's end; kBlock bytes but the last).
  Status Take(std::string* block) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !ready_.empty(); });
    std::swap(*block, ready_.front().bytes);
    const Status status = std::move(ready_.front().status);
    spare_.push_back(std::move(ready_.front().bytes));  // its room used again
    ready_.pop_front();
    lock.unlock();
    changed_.notify_all();
    return status;
  }

 private:
  static constexpr size_t kAhead = 2;
  struct Block {
    std::string bytes;
    Status status;
  };

  void Run() {
    for (;;) {
      Block block;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!spare_.empty()) {
          block.bytes = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      try {
        block.status = zip_.Read(&block.bytes, kBlock);
      } catch (const std::exception& e) {  // out of memory: the reading ends as on a failure
        block.status = Status::Rejected(std::string("the sheet cannot be read: ") + e.what());
      }
      const bool last = block.bytes.empty() || !block.status.ok();
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.push_back(std::move(block));
      changed_.notify_all();
      if (last) return;
      changed_.wait(lock, [this] { return stop_ || ready_.size() < kAhead; });
      if (stop_) return;
    }
  }

  Zip& zip_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> ready_;
  std::vector<std::string> spare_;
  bool stop_ = false;
  std::thread thread_;  // last: it starts when everything else is there
};

// Parses a whole (small) part.
Status ParsePart(Zip& zip, const std::string& part, XmlReader& reader) {
  if (Status s = zip.OpenEntry(part); !s.ok()) return s;
  std::string chunk;
  for (;;) {
    if (Status s = zip.Read(&chunk); !s.ok()) return s;
    if (Status s = reader.Feed(chunk, chunk.empty(), part); !s.ok()) return s;
    if (chunk.empty()) return Status::OK();
  }
}

// SheetReading made definite: `parsers` 0 for a part parsed whole.
struct Reading {
  int parsers = 0;
  size_t piece = 0;
  size_t stretch = 0;
};
Reading Resolve(const SheetReading& asked) {
  Reading how;
  how.piece = asked.piece;
  how.stretch = asked.stretch;
  if (asked.parsers > 0) {
    how.parsers = std::min(asked.parsers, 64);
  } else if (asked.parsers == 0) {
    how.parsers = std::clamp(platform::UsableProcessors(), 2, 8);
  }
  return how;
}

// ---- cell texts --------------------------------------------------------------------------

// Days since 1970-01-01 to a civil date (H. Hinnant's algorithm).
void CivilFromDays(int64_t z, int* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yoe + era * 400 + (*m <= 2 ? 1 : 0));
}

std::string DottedDate(int y, int m, int d) {
  if (y < 0 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", d, m, y);
    return buf;
  }
  // Every cell of a date column comes here: no printf.
  const char out[10] = {static_cast<char>('0' + d / 10),
                        static_cast<char>('0' + d % 10),
                        '.',
                        static_cast<char>('0' + m / 10),
                        static_cast<char>('0' + m % 10),
                        '.',
                        static_cast<char>('0' + y / 1000),
                        static_cast<char>('0' + y / 100 % 10),
                        static_cast<char>('0' + y / 10 % 10),
                        static_cast<char>('0' + y % 10)};
  return std::string(out, sizeof out);
}

constexpr double kLastSerialDate = 2958466;  // 01.01.10000 in the 1900 date system

// A serial date of the workbook's date system as DD.MM.YYYY (the time of day dropped).
std::string SerialDate(double serial, bool date1904) {
  const auto days = static_cast<int64_t>(std::floor(serial));
  if (date1904) {
    int y, m, d;
    CivilFromDays(days - 24107, &y, &m, &d);  // 1904-01-01 is day -24107
    return DottedDate(y, m, d);
  }
  // The 1900 system counts 29 February 1900, which was no day: spreadsheets show it.
  if (days == 60) return "29.02.1900";
  int y, m, d;
  CivilFromDays(days - (days < 60 ? 25568 : 25569), &y, &m, &d);
  return DottedDate(y, m, d);
}

// "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM:SS" as DD.MM.YYYY; the text as it is otherwise.
std::string IsoDate(std::string_view v) {
  int y = 0, m = 0, d = 0;
  char tail = 0;
  const std::string s(v.substr(0, 10));
  if (std::sscanf(s.c_str(), "%d-%d-%d%c", &y, &m, &d, &tail) == 3) return DottedDate(y, m, d);
  return std::string(v);
}

bool ParseNumber(std::string_view v, double* out) {
  const std::string s(v);
  if (s.empty()) return false;
  char* end = nullptr;
  *out = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && std::isfinite(*out);
}

// An integer of up to 15 digits (nearly every number of a sheet), without strtod; false for
// anything else, which ParseNumber then reads.
bool WholeNumber(std::string_view v, double* out) {
  const bool negative = !v.empty() && v.front() == '-';
  if (negative) v.remove_prefix(1);
  if (v.empty() || v.size() > 15) return false;
  int64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *out = negative ? -static_cast<double>(n) : static_cast<double>(n);
  return true;
}

bool IsWhole(double x) {
  return std::fabs(x) < 1e18 && std::floor(x) == x;
}

std::string WholeDigits(double x, size_t zeros) {
  std::string digits = std::to_string(static_cast<long long>(x));
  const bool negative = digits.starts_with('-');
  if (negative) digits.erase(0, 1);
  if (digits.size() < zeros) digits.insert(0, zeros - digits.size(), '0');
  return negative ? "-" + digits : digits;
}

// A number format code that shows a date: a day or a year outside quoted texts, escapes and
// [brackets] in its first section.
bool IsDateFormat(std::string_view code) {
  bool quoted = false;
  int bracket = 0;
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (quoted) {
      quoted = c != '"';
      continue;
    }
    if (c == '"')
      quoted = true;
    else if (c == '\\' || c == '_' || c == '*')
      ++i;
    else if (c == '[')
      ++bracket;
    else if (c == ']')
      bracket = std::max(0, bracket - 1);
    else if (c == ';' && bracket == 0)
      return false;
    else if (bracket == 0 && (c == 'd' || c == 'D' || c == 'y' || c == 'Y'))
      return true;  // a time of day alone ("hh:mm") is no date
  }
  return false;
}

bool IsBuiltinDate(int id) {
  // 18-21 and 45-47 are times of day; 27-36 and 50-58 the East Asian dates.
  return (id >= 14 && id <= 17) || id == 22 || (id >= 27 && id <= 31) || id == 36 ||
         (id >= 50 && id <= 58);
}

// The number of zeros of a format made of zeros alone ("000000"); 0 otherwise.
size_t ZerosFormat(std::string_view code) {
  if (code.empty() || code.find_first_not_of('0') != std::string_view::npos) return 0;
  return code.size();
}

// One cell's text, UTF-8, as the reader found it.
struct Cell {
  std::string text;
  std::string_view shared;  // a workbook's shared string instead of `text`: no copy
  std::string_view Text() const { return shared.data() != nullptr ? shared : text; }
  bool notWhole = false;  // a number that is not whole
  bool noValue = false;   // a formula without its value
};

// One row: the cells in column order (empty ones keeping their places), and how many times
// it repeats (an OpenDocument row may stand for many).
struct SheetRow {
  std::vector<Cell> cells;
  int64_t repeat = 1;
  bool Empty() const {
    for (const Cell& c : cells)
      if (!c.Text().empty() || c.noValue) return false;
    return true;
  }
};

void PutCell(std::vector<Cell>& cells, size_t column, Cell cell) {
  if (column >= kColumns) return;
  if (cells.size() <= column) cells.resize(column + 1);
  cells[column] = std::move(cell);
}

// "AB12" -> 27 (column counted from 0); -1 without letters.
int64_t ColumnOf(const char* ref) {
  int64_t col = 0;
  bool any = false;
  for (; *ref != 0; ++ref) {
    const char c = *ref;
    if (c >= 'A' && c <= 'Z')
      col = col * 26 + (c - 'A' + 1);
    else if (c >= 'a' && c <= 'z')
      col = col * 26 + (c - 'a' + 1);
    else
      break;
    any = true;
    if (col > 1'000'000) return kColumns;
  }
  return any ? col - 1 : -1;
}

// The Windows-1251 bytes of `in` when it holds only ASCII and the Russian letters (nearly
// every cell), without the general converter's call per cell; false for anything else.
bool FastCp1251(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
      continue;
    }
    if (i + 1 >= in.size()) return false;
    const auto d = static_cast<unsigned char>(in[i + 1]);
    if ((d & 0xC0) != 0x80 || (c != 0xD0 && c != 0xD1)) return false;
    const unsigned cp = ((c & 0x1Fu) << 6) | (d & 0x3Fu);
    if (cp >= 0x410 && cp <= 0x44F)
      out->push_back(static_cast<char>(0xC0 + (cp - 0x410)));  // А..я
    else if (cp == 0x401)
      out->push_back('\xA8');  // Ё
    else if (cp == 0x451)
      out->push_back('\xB8');  // ё
    else
      return false;
    ++i;
  }
  return true;
}

// One field from a cell: line breaks as spaces, trimmed, in Windows-1251.
// `spaced` and `cp` are the caller's, kept from cell to cell.
void CellField(const Cell& cell, std::string* field, std::string* why, std::string* spacedRoom,
               std::string* cpRoom) {
  std::string_view text = cell.Text();
  std::string& spaced = *spacedRoom;
  std::string& cp = *cpRoom;
  if (std::any_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; })) {
    spaced.clear();
    spaced.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      spaced += c == '\n' || c == '\r' ? ' ' : c;
    }
    text = spaced;
  }
  if (!FastCp1251(text, &cp) && !Utf8ToCp1251(text, &cp, why)) cp = Utf8ToCp1251Replacing(text);
  TrimInto(*field, cp);
}

// The line a row gives (SheetSource::Next's): its cells as fields, and the row as a
// semicolon line for a rejects file. `spaced` and `converted` are the caller's, kept from row
// to row.
void MakeLine(const SheetRow& row, SourceLine* line, std::string* spaced, std::string* converted) {
  // As a new SourceLine, but its strings keep their room: a line's fields come every row.
  line->text.clear();
  line->raw.clear();
  line->status = Status::OK();
  line->reason = RejectReason::kNone;
  line->notWhole.clear();
  line->rawNote.clear();
  line->sheet = true;
  line->cells.resize(row.cells.size());
  std::string firstWhy, formula;
  bool quote = false, lacking = false;
  for (size_t c = 0; c < row.cells.size(); ++c) {
    const Cell& cell = row.cells[c];
    std::string why;
    CellField(cell, &line->cells[c], &why, spaced, converted);
    const std::string& field = line->cells[c];
    if (!why.empty()) {
      lacking = true;
      if (firstWhy.empty()) firstWhy = "cell " + std::to_string(c) + ": " + why;
    }
    if (cell.noValue && formula.empty())
      formula = "cell " + std::to_string(c) +
                " is a formula without a value saved with it: "
                "open the file in a spreadsheet program, let it calculate and save it";
    if (cell.notWhole) line->notWhole.push_back(static_cast<int32_t>(c));
    if (c > 0) line->text += ';';
    const bool semicolon = field.find(';') != std::string::npos;
    const size_t at = line->text.size() + (semicolon ? 1 : 0);
    if (semicolon) line->text += '"';
    line->text += field;
    if (semicolon) line->text += '"';
    if (field.find('"') != std::string::npos) {
      quote = true;
      for (size_t i = at; i < at + field.size(); ++i)
        if (line->text[i] == '"') line->text[i] = '?';
    }
  }
  if (quote) line->rawNote = "a double quote of the row is written as \"?\" in the rejects file";
  if (lacking)
    line->rawNote += std::string(line->rawNote.empty() ? "" : "; ") +
                     "a character Windows-1251 lacks is written as \"?\" in the rejects file";
  const std::string note = line->rawNote.empty() ? "" : " (" + line->rawNote + ")";
  if (!formula.empty()) {
    line->status = Status::Rejected(formula + note);
    line->reason = RejectReason::kSheetFormula;
  } else if (!firstWhy.empty()) {
    line->status = Status::Rejected(firstWhy + note);
    line->reason = RejectReason::kNotConverted;
  }
}

// A row as the line it gives, made on the parser's thread; its number and repeats are counted
// by the reader, in the rows' order.
struct ReadyRow {
  SourceLine line;
  bool empty = false;     // no cell holds anything: the row ends a run
  bool numbered = false;  // an .xlsx row giving its own number (`number`)
  int64_t number = 0;
  int64_t repeat = 1;  // an OpenDocument row may stand for many
};

// Rows made by a parser: the first `count` of `rows`; the rest are room, rows handed out before
// and given back, so that their strings are used again where they were made rather than freed
// on the reader's thread.
struct RowBatch {
  std::vector<ReadyRow> rows;
  size_t count = 0;
};

// ---- the formats' parsers ----------------------------------------------------------------

// Rows go to `rows` as their end tags are met, made into their lines; the parser calls are fed
// chunk by chunk.
class RowParser : public XmlHandler {
 public:
  virtual ~RowParser() = default;
  virtual XmlReader& reader() = 0;
  RowBatch rows;
  bool counting = false;  // the first pass: rows are not kept

  // For Pieces: what was made, and the state a row's start does not set again.
  using Result = RowBatch;
  bool HasResult() const { return rows.count > 0; }
  Result TakeResult() { return std::exchange(rows, Result()); }
  // Each value whole: a count folded into a few bits could come round to where it began.
  using Carry = std::array<int64_t, 5>;
  virtual Carry Carried() const = 0;

  // Room for the rows to come (rows handed out before), unless rows are waiting.
  void Reuse(RowBatch&& room) {
    if (rows.count == 0 && room.rows.size() > rows.rows.size()) {
      rows = std::move(room);
      rows.count = 0;
    }
  }

 protected:
  // `row` made into the next of `rows`, its room kept for the next row.
  void Emit(SheetRow& row, bool numbered, int64_t number) {
    if (!counting) {
      ReadyRow& ready =
          rows.count < rows.rows.size() ? rows.rows[rows.count] : rows.rows.emplace_back();
      ++rows.count;
      ready.numbered = numbered;
      ready.number = number;
      ready.repeat = row.repeat;
      ready.empty = row.Empty();
      if (!ready.empty)
        MakeLine(row, &ready.line, &spaced_, &converted_);
      else
        ready.line = SourceLine();
    }
    row.cells.clear();
    row.repeat = 1;
  }

 private:
  std::string spaced_, converted_;  // a cell's text on its way to a field
};

// Strings kept side by side in large blocks, not each in an allocation of its own (a workbook's
// shared strings: hundreds of thousands of short texts).
class StringArena {
 public:
  explicit StringArena(size_t block = 1024 * 1024) : block_(block) {}
  // A lasting copy of `s`.
  std::string_view Add(std::string_view s) {
    if (s.empty()) return std::string_view("", 0);
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < s.size()) {
      blocks_.emplace_back();
      blocks_.back().reserve(std::max(block_, s.size()));
    }
    std::string& block = blocks_.back();
    const size_t at = block.size();
    block.append(s);  // within its capacity: the block never moves
    return std::string_view(block.data() + at, s.size());
  }

 private:
  size_t block_;
  std::deque<std::string> blocks_;  // a block's bytes never move, nor does a moved arena's
};

// The shared strings of a workbook, string after string, with their text runs joined.
class SharedStrings : public XmlHandler {
 public:
  struct Result {
    StringArena bytes{64 * 1024};           // a piece's strings: a few tens of KiB
    std::vector<std::string_view> strings;  // into `bytes`
    int64_t declared = 0;  // the strings the table says it holds (its head, every piece's)
  };
  SharedStrings() : reader_(this, true) {}
  XmlReader& reader() { return reader_; }
  bool HasResult() const { return !result_.strings.empty(); }
  Result TakeResult() { return std::exchange(result_, Result()); }
  void Reuse(Result&&) {}  // each piece's strings are kept
  // What a string's start does not set again.
  std::array<bool, 3> Carried() const { return {inSi_, inT_, inPh_}; }

 private:
  void StartTag(std::string_view name, const char** attrs) override {
    if (name == "si") {
      inSi_ = true;
      current_.clear();
    } else if (name == "sst") {
      const char* count = Attr(attrs, "uniqueCount");
      if (count != nullptr) result_.declared = std::max<long long>(std::atoll(count), 0);
    } else if (name == "rPh") {
      inPh_ = true;
    } else if (name == "t" && inSi_ && !inPh_) {
      inT_ = true;
    }
  }
  void EndTag(std::string_view name) override {
    if (name == "si") {
      inSi_ = false;
      result_.strings.push_back(result_.bytes.Add(current_));
      current_.clear();
    } else if (name == "rPh") {
      inPh_ = false;
    } else if (name == "t") {
      inT_ = false;
    }
  }
  void Text(std::string_view t) override {
    if (inT_) current_.append(t);
  }

  XmlReader reader_;
  bool inSi_ = false, inT_ = false, inPh_ = false;
  std::string current_;
  Result result_;
};

struct XlsxBook {
  bool date1904 = false;
  std::deque<StringArena> sharedBytes;     // the pieces' strings
  std::vector<std::string_view> shared;    // into sharedBytes
  std::vector<int> xfFormat;               // cellXfs index -> numFmtId
  std::map<int, std::string> formatCodes;  // numFmtId -> its code
};

class XlsxRows : public RowParser {
 public:
  explicit XlsxRows(const XlsxBook& book) : book_(book), plain_(StyleOf(0)), reader_(this, true) {
    for (const int format : book_.xfFormat) styles_.push_back(StyleOf(format));
  }
  XmlReader& reader() override { return reader_; }

  // A cell's start sets all the rest.
  Carry Carried() const override { return {inData_, inValue_, inInline_, inText_, inPhonetic_}; }

 private:
  void Text(std::string_view t) override {
    // Straight into the value: the strings keep their room from cell to cell.
    if (inValue_)
      value_.append(t);
    else if (inText_)
      text_.append(t);
  }

  void StartTag(std::string_view name, const char** attrs) override {
    if (name == "sheetData") {
      inData_ = true;
    } else if (!inData_) {
      return;
    } else if (name == "row") {
      const char* r = Attr(attrs, "r");
      // Bounded far beyond any spreadsheet program's rows (2^20 in Excel), so that counting on
      // from it cannot overflow.
      numbered_ = r != nullptr;
      number_ = numbered_ ? std::min<int64_t>(std::atoll(r), int64_t{1} << 40) : 0;
      row_.cells.clear();
      row_.repeat = 1;
      column_ = -1;
    } else if (name.size() == 1 && name[0] == 'c') {  // a cell: the commonest tag
      // The three attributes in one pass (the first of each name counts).
      const char *r = nullptr, *t = nullptr, *s = nullptr;
      for (size_t i = 0; attrs[i] != nullptr; i += 2) {
        const std::string_view local = Local(attrs[i]);
        if (local.size() != 1) continue;
        const char* value = attrs[i + 1];
        if (local[0] == 'r' && r == nullptr)
          r = value;
        else if (local[0] == 't' && t == nullptr)
          t = value;
        else if (local[0] == 's' && s == nullptr)
          s = value;
      }
      const int64_t col = r != nullptr ? ColumnOf(r) : -1;
      column_ = col >= 0 ? col : column_ + 1;
      type_ = t == nullptr                       ? 'n'
              : std::strcmp(t, "inlineStr") == 0 ? 'i'
              : std::strcmp(t, "s") == 0         ? 's'
              : std::strcmp(t, "str") == 0       ? 't'
              : std::strcmp(t, "e") == 0         ? 'e'
              : std::strcmp(t, "b") == 0         ? 'b'
              : std::strcmp(t, "d") == 0         ? 'd'
                                                 : 'n';
      style_ = s != nullptr ? std::atoi(s) : 0;
      value_.clear();
      inline_.clear();
      hasValue_ = false;
      hasFormula_ = false;
    } else if (name.size() == 1 && name[0] == 'v') {
      inValue_ = true;
      hasValue_ = true;
      value_.clear();
    } else if (name == "f") {
      hasFormula_ = true;
    } else if (name == "is") {
      inInline_ = true;
    } else if (name == "rPh") {
      inPhonetic_ = true;
    } else if (name == "t" && inInline_ && !inPhonetic_) {
      inText_ = true;
      text_.clear();
    }
  }

  void EndTag(std::string_view name) override {
    if (!inData_) return;
    if (name.size() == 1 && name[0] == 'v') {
      inValue_ = false;
    } else if (name.size() == 1 && name[0] == 'c') {
      if (!counting && column_ < kColumns) {
        // Made where it stays, its strings' room kept.
        std::vector<Cell>& cells = row_.cells;
        const auto column = static_cast<size_t>(column_);
        if (cells.size() <= column) cells.resize(column + 1);
        Cell& cell = cells[column];
        cell.text.clear();
        cell.shared = {};
        cell.notWhole = cell.noValue = false;
        MakeCell(cell);
      }
    } else if (name == "sheetData") {
      inData_ = false;
    } else if (name == "t" && inText_) {
      inText_ = false;
      inline_ += text_;
      text_.clear();
    } else if (name == "rPh") {
      inPhonetic_ = false;
    } else if (name == "is") {
      inInline_ = false;
      hasValue_ = true;
    } else if (name == "row") {
      Emit(row_, numbered_, number_);
    }
  }

  // Fills `cell`, found empty.
  void MakeCell(Cell& cell) {
    if (type_ == 'i') {
      cell.text = inline_;
      return;
    }
    if (!hasValue_) {
      cell.noValue = hasFormula_;
      return;
    }
    if (type_ == 's') {
      double whole = 0;
      const long index =
          WholeNumber(value_, &whole) ? static_cast<long>(whole) : std::atol(value_.c_str());
      if (index >= 0 && static_cast<size_t>(index) < book_.shared.size())
        cell.shared = book_.shared[static_cast<size_t>(index)];
      return;
    }
    if (type_ == 't' || type_ == 'e') {
      cell.text = value_;
      return;
    }
    if (type_ == 'b') {
      cell.text = value_ == "1" ? "TRUE" : "FALSE";
      return;
    }
    if (type_ == 'd') {
      cell.text = IsoDate(value_);
      return;
    }
    double x = 0;
    if (!WholeNumber(value_, &x) && !ParseNumber(value_, &x)) {
      cell.text = value_;
      return;
    }
    const NumberStyle& style = style_ >= 0 && static_cast<size_t>(style_) < styles_.size()
                                   ? styles_[static_cast<size_t>(style_)]
                                   : plain_;
    // A spreadsheet shows no date before its first day or after 31.12.9999 (it shows "####"):
    // such a number is taken as the number it is.
    if (style.date && x >= 0 && x < kLastSerialDate) {
      cell.text = SerialDate(x, book_.date1904);
    } else if (IsWhole(x)) {
      cell.text = WholeDigits(x, style.zeros);
    } else {
      cell.text = value_;
      cell.notWhole = true;
    }
  }

  // What a cell format makes of a number, found once for each format of the workbook.
  struct NumberStyle {
    bool date = false;
    size_t zeros = 0;  // the leading zeros of a format of zeros alone
  };
  NumberStyle StyleOf(int format) const {
    const auto code = book_.formatCodes.find(format);
    if (code == book_.formatCodes.end()) return {IsBuiltinDate(format), 0};
    return {IsDateFormat(code->second), ZerosFormat(code->second)};
  }

  const XlsxBook& book_;
  std::vector<NumberStyle> styles_;  // by the cellXfs index
  NumberStyle plain_;                // a style the workbook lacks: the general format
  XmlReader reader_;
  bool inData_ = false, inValue_ = false, inInline_ = false, inText_ = false;
  bool inPhonetic_ = false, hasValue_ = false, hasFormula_ = false;
  bool numbered_ = false;  // the row being read gives its number
  int64_t number_ = 0;
  int64_t column_ = -1;
  char type_ = 'n';  // the t attribute's first letter ('i' inlineStr, 't' str)
  std::string value_, inline_, text_;
  int style_ = 0;
  SheetRow row_;
};

// OpenDocument: the rows of table number `index` (from 0) of content.xml; with `names` the
// first pass collects every table's name.
class OdsRows : public RowParser {
 public:
  OdsRows(int index, std::vector<std::string>* names)
      : index_(index), names_(names), reader_(this, true) {}
  XmlReader& reader() override { return reader_; }
  // A cell's start sets all the rest.
  Carry Carried() const override { return {table_, tableDepth_, paragraph_, hidden_, inCell_}; }

 private:
  void Text(std::string_view t) override {
    if (paragraph_ > 0) cellText_.append(t);
  }

  bool Selected() const { return tableDepth_ == 1 && table_ == index_; }

  void StartTag(std::string_view name, const char** attrs) override {
    if (name == "table") {
      if (++tableDepth_ == 1) {
        ++table_;
        if (names_ != nullptr) {
          const char* n = Attr(attrs, "name");
          names_->push_back(n != nullptr ? n : "");
        }
      }
      return;
    }
    if (!Selected() && !(inCell_ && tableDepth_ > 1)) return;
    if (!inCell_ && name == "table-row") {
      const char* rep = Attr(attrs, "number-rows-repeated");
      row_.cells.clear();
      // No spreadsheet program has more rows than 2^20 (Excel) or 2^24 (Calc).
      row_.repeat = rep != nullptr ? std::clamp<int64_t>(std::atoll(rep), 1, 1 << 24) : 1;
      column_ = 0;
    } else if (!inCell_ && (name == "table-cell" || name == "covered-table-cell")) {
      inCell_ = true;
      // The attributes in one pass (the first of each name counts).
      const char *rep = nullptr, *type = nullptr, *v = nullptr, *d = nullptr, *sv = nullptr;
      bool formula = false;
      for (size_t i = 0; attrs[i] != nullptr; i += 2) {
        const std::string_view local = Local(attrs[i]);
        const char* value = attrs[i + 1];
        if (local == "value-type") {
          if (type == nullptr) type = value;
        } else if (local == "value") {
          if (v == nullptr) v = value;
        } else if (local == "date-value") {
          if (d == nullptr) d = value;
        } else if (local == "string-value") {
          if (sv == nullptr) sv = value;
        } else if (local == "number-columns-repeated") {
          if (rep == nullptr) rep = value;
        } else if (local == "formula") {
          formula = true;
        }
      }
      cellRepeat_ = rep != nullptr ? std::max<int64_t>(1, std::atoll(rep)) : 1;
      type_.assign(type != nullptr ? type : "");
      value_.assign(v != nullptr ? v : "");
      date_.assign(d != nullptr ? d : "");
      stringValue_.assign(sv != nullptr ? sv : "");
      hasStringValue_ = sv != nullptr;
      formula_ = formula;
      covered_ = name == "covered-table-cell";
      cellText_.clear();
      paragraphs_ = 0;
    } else if (inCell_ && tableDepth_ == 1) {
      if (name == "p" || name == "h") {
        if (paragraph_ == 0 && paragraphs_++ > 0) cellText_ += ' ';
        ++paragraph_;
      } else if (name == "s" && paragraph_ > 0) {
        const char* c = Attr(attrs, "c");
        const int64_t n = c != nullptr ? std::clamp<int64_t>(std::atoll(c), 1, 1000) : 1;
        cellText_.append(static_cast<size_t>(n), ' ');
      } else if ((name == "line-break" || name == "tab") && paragraph_ > 0) {
        cellText_ += ' ';
      } else if (name == "annotation" || name == "note") {
        ++hidden_;  // a comment's text is not the cell's
        hiddenStart_ = cellText_.size();
      }
    }
  }

  void EndTag(std::string_view name) override {
    if (name == "table") {
      --tableDepth_;
      return;
    }
    if (!Selected()) return;
    if (inCell_) {
      if (name == "p" || name == "h") {
        if (paragraph_ > 0) --paragraph_;
      } else if (name == "annotation" || name == "note") {
        if (hidden_ > 0 && --hidden_ == 0) cellText_.resize(hiddenStart_);
      } else if (name == "table-cell" || name == "covered-table-cell") {
        inCell_ = false;
        if (!counting) {
          Cell cell = MakeCell();
          const bool empty = cell.text.empty() && !cell.noValue;
          for (int64_t i = 0; i < cellRepeat_ && column_ < kColumns; ++i, ++column_) {
            if (empty) continue;
            if (i + 1 == cellRepeat_)
              PutCell(row_.cells, static_cast<size_t>(column_), std::move(cell));  // its last
            else
              PutCell(row_.cells, static_cast<size_t>(column_), cell);
          }
        }
      }
      return;
    }
    if (name == "table-row") Emit(row_, false, 0);
  }

  Cell MakeCell() {
    Cell cell;
    if (covered_) return cell;  // a merged cell's value is in its top-left cell
    if (type_.empty()) {
      cell.noValue = formula_;
      if (!formula_) cell.text = cellText_;
      return cell;
    }
    if (type_ == "string") {
      cell.text = hasStringValue_ && cellText_.empty() ? stringValue_ : cellText_;
    } else if (type_ == "date") {
      cell.text = IsoDate(date_);
    } else if (type_ == "float" || type_ == "percentage" || type_ == "currency") {
      double x = 0;
      if (!ParseNumber(value_, &x)) {
        cell.text = cellText_;
      } else if (IsWhole(x)) {
        // The shown text keeps a format's leading zeros ("000123"): taken when it is the same
        // number in digits alone.
        const bool digits =
            !cellText_.empty() && cellText_.find_first_not_of("0123456789") == std::string::npos;
        double shown = 0;
        cell.text = digits && ParseNumber(cellText_, &shown) && shown == x && type_ == "float"
                        ? cellText_
                        : WholeDigits(x, 0);
      } else {
        cell.text = value_;
        cell.notWhole = true;
      }
    } else {
      cell.text = cellText_;  // boolean, time: as shown
    }
    return cell;
  }

  int index_;
  std::vector<std::string>* names_;
  XmlReader reader_;
  int tableDepth_ = 0;
  int table_ = -1;
  bool inCell_ = false, covered_ = false, formula_ = false, hasStringValue_ = false;
  int paragraph_ = 0, paragraphs_ = 0, hidden_ = 0;
  size_t hiddenStart_ = 0;
  int64_t column_ = 0, cellRepeat_ = 1;
  std::string type_, value_, date_, stringValue_, cellText_;
  SheetRow row_;
};

// The workbook's parts but the sheet's, and the sheet's archive entry checked to its end (on a
// second thread, while the shared strings are parsed), so that a damaged archive is refused
// before the first row.
Status ReadXlsxBook(const std::string& path, Zip& zip, const std::string& choice,
                    const Reading& how, XlsxBook* book, std::string* part, std::string* sheetName,
                    PieceCounts* stringCounts, EntryIndex* sheetIndex) {
  struct SheetEntry {
    std::string name, rid;
  };
  std::vector<SheetEntry> sheets;
  XmlReader workbook(
      [&](std::string_view name, const char** a) {
        if (name == "workbookPr") {
          const char* v = Attr(a, "date1904");
          book->date1904 =
              v != nullptr && (std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0);
        } else if (name == "sheet") {
          const char* n = Attr(a, "name");
          const char* id = Attr(a, "id");
          sheets.push_back({n != nullptr ? n : "", id != nullptr ? id : ""});
        }
      },
      [](std::string_view) {}, nullptr);
  if (Status s = ParsePart(zip, "xl/workbook.xml", workbook); !s.ok()) return s;
  if (sheets.empty()) return Status::Rejected("the workbook has no sheet");

  std::map<std::string, std::string> targets;
  XmlReader rels(
      [&](std::string_view name, const char** a) {
        if (name != "Relationship") return;
        const char* id = Attr(a, "Id");
        const char* target = Attr(a, "Target");
        if (id != nullptr && target != nullptr) targets[id] = target;
      },
      [](std::string_view) {}, nullptr);
  if (Status s = ParsePart(zip, "xl/_rels/workbook.xml.rels", rels); !s.ok()) return s;

  size_t chosen = 0;
  if (!choice.empty()) {
    chosen = sheets.size();
    for (size_t i = 0; i < sheets.size() && chosen == sheets.size(); ++i)
      if (sheets[i].name == choice) chosen = i;
    if (chosen == sheets.size()) {
      char* end = nullptr;
      const long n = std::strtol(choice.c_str(), &end, 10);
      if (*end == 0 && n >= 1 && static_cast<size_t>(n) <= sheets.size())
        chosen = static_cast<size_t>(n - 1);
    }
    if (chosen == sheets.size()) {
      std::string names;
      for (const SheetEntry& e : sheets) names += (names.empty() ? "\"" : ", \"") + e.name + "\"";
      return Status::Rejected("the workbook has no sheet \"" + choice + "\" (its sheets: " + names +
                              ")");
    }
  }
  const auto target = targets.find(sheets[chosen].rid);
  if (target == targets.end())
    return Status::Rejected("the workbook names no part for its sheet \"" + sheets[chosen].name +
                            "\": the file is damaged");
  *part = target->second.starts_with('/') ? target->second.substr(1) : "xl/" + target->second;
  *sheetName = sheets[chosen].name;

  // Joined when it goes out of scope, on every return.
  std::future<Status> sheetChecked;
  try {
    sheetChecked =
        std::async(std::launch::async, [&path, name = *part, sheetIndex, stretch = how.stretch] {
          return CheckEntry(path, name, stretch, sheetIndex);
        });
  } catch (const std::system_error& e) {
    return NoThread(e);
  }
  if (zip.Has("xl/sharedStrings.xml")) {
    // The largest part but the sheet: unpacked on a thread of its own and parsed in pieces.
    const std::string strings = "xl/sharedStrings.xml";
    if (Status s = zip.OpenEntry(strings); !s.ok()) return s;
    std::unique_ptr<Pieces<SharedStrings> > pieces;
    try {
      pieces = std::make_unique<Pieces<SharedStrings> >(
          [&zip](std::string* out) { return zip.Append(out, kBlock); }, strings, "si",
          [] { return std::make_unique<SharedStrings>(); }, how.parsers, how.piece, stringCounts);
    } catch (const std::system_error& e) {
      return NoThread(e);
    }
    for (;;) {
      auto piece = pieces->Take();
      if (!piece.status.ok()) return piece.status;
      // Room for the strings the table says it holds, as far as a sane table does.
      if (book->shared.empty())
        book->shared.reserve(
            static_cast<size_t>(std::min<int64_t>(piece.result.declared, 1 << 22)));
      book->shared.insert(book->shared.end(), piece.result.strings.begin(),
                          piece.result.strings.end());
      book->sharedBytes.push_back(std::move(piece.result.bytes));
      if (piece.ended) break;
    }
  }
  if (zip.Has("xl/styles.xml")) {
    bool inXfs = false;
    XmlReader styles(
        [&](std::string_view name, const char** a) {
          if (name == "numFmt") {
            const char* id = Attr(a, "numFmtId");
            const char* code = Attr(a, "formatCode");
            if (id != nullptr && code != nullptr) book->formatCodes[std::atoi(id)] = code;
          } else if (name == "cellXfs") {
            inXfs = true;
          } else if (name == "xf" && inXfs) {
            const char* id = Attr(a, "numFmtId");
            book->xfFormat.push_back(id != nullptr ? std::atoi(id) : 0);
          }
        },
        [&](std::string_view name) {
          if (name == "cellXfs") inXfs = false;
        },
        nullptr);
    if (Status s = ParsePart(zip, "xl/styles.xml", styles); !s.ok()) return s;
  }
  return sheetChecked.get();
}

// Runs `parser` over the whole of `part`, for the first pass.
Status ParseWhole(Zip& zip, const std::string& part, RowParser& parser) {
  parser.counting = true;
  return ParsePart(zip, part, parser.reader());
}

}  // namespace

FileKind SniffFile(const std::string& path) {
  const std::string head = FirstBytes(path, kOle2Magic.size());
  if (head.starts_with(kOle2Magic)) return FileKind::kOle2;
  if (!head.starts_with(kZipMagic)) return FileKind::kText;
  Zip zip(path);
  if (!zip.ok()) return FileKind::kZip;
  if (zip.Has("xl/workbook.xml")) return FileKind::kXlsx;
  if (zip.Has("content.xml") && zip.Has("mimetype") && zip.OpenEntry("mimetype").ok()) {
    std::string mime;
    if (zip.Read(&mime).ok() && mime.starts_with("application/vnd.oasis.opendocument.spreadsheet"))
      return FileKind::kOds;
  }
  return FileKind::kZip;
}

Status ListSheets(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  const FileKind kind = SniffFile(path);
  // Any other file is refused by Open, which says why.
  if (kind != FileKind::kXlsx && kind != FileKind::kOds)
    return SheetSource::Open(path, "", nullptr);
  Zip zip(path);
  if (kind == FileKind::kOds) {
    OdsRows rows(-1, names);
    return ParseWhole(zip, "content.xml", rows);
  }
  XmlReader workbook(
      [&](std::string_view name, const char** a) {
        if (name != "sheet") return;
        const char* n = Attr(a, "name");
        names->push_back(n != nullptr ? n : "");
      },
      [](std::string_view) {}, nullptr);
  return ParsePart(zip, "xl/workbook.xml", workbook);
}

namespace {

// The rows of one chunk of a sheet's XML, as the parser left them.
struct Batch {
  RowBatch rows;
  Status status;       // of unpacking and parsing the chunk
  bool ended = false;  // the chunk was the part's last
  uint64_t read = 0;   // the part's bytes unpacked up to the chunk's end
};

// Where the reader takes the rows from, batch after batch in the sheet's order; the last batch
// is ended or failed.
class BatchSource {
 public:
  virtual ~BatchSource() = default;
  virtual Batch Take() = 0;
  // Rows handed out, for their room.
  virtual void GiveBack(RowBatch&& spent) = 0;
};

// Parses the open entry of `zip` on a thread of its own, a few chunks ahead of the reader,
// while another unpacks it, so that zlib's, expat's and the reader's work overlap. The chunks are
// the ones the parser would be fed without the thread, so the rows come out the same, and so does a
// failure among them.
class RowPump : public BatchSource {
 public:
  RowPump(Zip& zip, RowParser& parser, const std::string& part, PieceCounts* counts)
      : blocks_(zip), parser_(parser), part_(part), counts_(counts), thread_([this] { Run(); }) {}
  ~RowPump() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  RowPump(const RowPump&) = delete;
  RowPump& operator=(const RowPump&) = delete;

  void GiveBack(RowBatch&& spent) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (returned_.size() < kAhead) returned_.push_back(std::move(spent));
  }

  // The next chunk's rows; the thread gives a last batch (ended or failed) before it stops.
  Batch Take() override {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !ready_.empty(); });
    Batch batch = std::move(ready_.front());
    ready_.pop_front();
    ++counts_->inTurn;
    lock.unlock();
    changed_.notify_all();
    return batch;
  }

 private:
  static constexpr size_t kAhead = 8;  // chunks parsed ahead at most

  void Run() {
    std::string block;  // unpacked a block at a time, fed a chunk at a time
    size_t at = 0;
    uint64_t read = 0;
    for (;;) {
      Batch batch;
      batch.read = read;
      try {
        if (at == block.size()) {
          batch.status = blocks_.Take(&block);
          at = 0;
        }
        if (batch.status.ok()) {
          const std::string_view chunk =
              std::string_view(block).substr(at, std::min(kChunk, block.size() - at));
          at += chunk.size();
          read += chunk.size();
          batch.ended = chunk.empty();
          batch.read = read;
          batch.status = parser_.reader().Feed(chunk, batch.ended, part_);
          batch.rows = std::exchange(parser_.rows, RowBatch());
          std::lock_guard<std::mutex> lock(mutex_);
          if (!returned_.empty()) {
            parser_.Reuse(std::move(returned_.back()));
            returned_.pop_back();
          }
        }
      } catch (const std::exception& e) {  // out of memory: the reading ends as on a failure
        batch.status = Status::Rejected(std::string("the sheet cannot be read: ") + e.what());
      }
      const bool last = batch.ended || !batch.status.ok();
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.push_back(std::move(batch));
      changed_.notify_all();
      if (last) return;
      changed_.wait(lock, [this] { return stop_ || ready_.size() < kAhead; });
      if (stop_) return;
    }
  }

  BlockPump blocks_;
  RowParser& parser_;
  const std::string part_;
  PieceCounts* counts_;
  std::vector<RowBatch> returned_;  // given back by the reader, for the parser
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> ready_;
  bool stop_ = false;
  std::thread thread_;  // last: it starts when everything else is there
};

// An .xlsx sheet's rows, parsed in pieces side by side.
class SheetInPieces : public BatchSource {
 public:
  // The entry is unpacked side by side where it was indexed (`index`), else by `zip`; the
  // pieces begin at `tag` and are parsed by what `make` makes.
  SheetInPieces(const std::string& path, Zip& zip, const EntryIndex& index, const std::string& part,
                const std::string& tag, Pieces<RowParser>::Make make, const Reading& how,
                PieceCounts* counts)
      : inflate_(index.points.size() < 2 ? nullptr
                                         : std::make_unique<ParallelInflate>(
                                               path, index, part, std::min(how.parsers, 4))),
        pieces_(
            [this, &zip](std::string* out) {
              return inflate_ != nullptr ? inflate_->Append(out) : zip.Append(out, kBlock);
            },
            part, tag, std::move(make), how.parsers, how.piece, counts) {}
  Batch Take() override {
    auto piece = pieces_.Take();
    Batch batch;
    batch.rows = std::move(piece.result);
    batch.status = std::move(piece.status);
    batch.ended = piece.ended;
    batch.read = piece.read;
    return batch;
  }
  void GiveBack(RowBatch&& spent) override { pieces_.GiveBackResult(std::move(spent)); }

 private:
  std::unique_ptr<ParallelInflate> inflate_;  // before the pieces: they take its bytes
  Pieces<RowParser> pieces_;
};

}  // namespace

struct SheetSource::Impl {
  std::unique_ptr<Zip> zip;
  XlsxBook book;
  EntryIndex index;  // of the sheet's entry, where it is unpacked side by side
  int table = 0;     // an OpenDocument sheet's number, from 0
  std::string part;
  std::string name;
  std::unique_ptr<RowParser> parser;
  std::unique_ptr<BatchSource> pump;  // after the zip and the parser: it stops before they go
  RowBatch rows;                      // parsed; those from `next` on not yet handed out
  size_t next = 0;
  Status status;
  bool ended = false;  // the part has been read to its end
  uint64_t read = 0;   // the part's bytes unpacked for the rows handed out
  SourceLine pending;  // a row that repeats, and how many times more
  int64_t pendingLeft = 0;
  int64_t last = 0;     // the sheet's number of the last row read
  bool failed = false;  // the batch in `rows` ended in `failure`, told when they are out
  Status failure;
  PieceCounts sheetCounts, stringCounts;

  // The next row's line into `*line` (an empty row's ends a run); false at the end of the
  // sheet or on a failure (`status`).
  bool NextRow(SourceLine* line) {
    if (pendingLeft > 0) {
      --pendingLeft;
      *line = pending;
      return true;
    }
    while (next == rows.count) {
      if (ended || !status.ok()) return false;
      if (failed) {
        status = std::move(failure);
        return false;
      }
      Batch batch = pump->Take();
      pump->GiveBack(std::exchange(rows, RowBatch()));
      rows = std::move(batch.rows);
      next = 0;
      read = batch.read;
      ended = batch.ended && batch.status.ok();
      // A chunk that fails to parse leaves the rows met before its failure: they are handed
      // out first, and then the failure is told, as a read error is after the lines before it.
      if (!batch.status.ok()) {
        failed = true;
        failure = std::move(batch.status);
      }
    }
    ReadyRow& front = rows.rows[next];
    // A row left out is an empty row: a gap is kept as one empty row repeated, however long.
    if (front.numbered && front.number > last + 1) {
      pendingLeft = front.number - last - 2;
      last = front.number - 1;
      pending = SourceLine();
      *line = SourceLine();
      return true;
    }
    last = std::max(front.numbered ? front.number : 0, last + 1);
    pendingLeft = front.repeat - 1;
    if (pendingLeft > 0) pending = front.line;
    std::swap(*line, front.line);  // nearly every row: no copy
    ++next;
    return true;
  }
};

SheetSource::SheetSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SheetSource::~SheetSource() = default;

Status SheetSource::Open(const std::string& path, const std::string& sheet,
                         std::unique_ptr<SheetSource>* out, const SheetReading& reading) {
  const Reading how = Resolve(reading);
  const FileKind kind = SniffFile(path);
  if (kind == FileKind::kOle2) return Status::Rejected(kOle2Message);
  if (kind == FileKind::kText) return Status::Rejected("the file is no spreadsheet");
  auto impl = std::make_unique<Impl>();
  impl->zip = std::make_unique<Zip>(path);
  Zip& zip = *impl->zip;
  if (kind == FileKind::kZip)
    return Status::Rejected(
        zip.ok() ? "the file is a ZIP archive but neither an Excel workbook (.xlsx) nor an "
                   "OpenDocument spreadsheet (.ods)"
                 : "the file begins as a ZIP archive but cannot be read as one: the archive is "
                   "damaged");
  if (kind == FileKind::kXlsx) {
    // The archive is checked (inflated, its CRC compared) before the first row; its XML is
    // parsed once, as the rows are read.
    if (Status s = ReadXlsxBook(path, zip, sheet, how, &impl->book, &impl->part, &impl->name,
                                &impl->stringCounts, how.parsers > 0 ? &impl->index : nullptr);
        !s.ok())
      return s;
    impl->parser = std::make_unique<XlsxRows>(impl->book);
  } else {
    impl->part = "content.xml";
    std::vector<std::string> names;
    OdsRows first(-1, &names);
    first.counting = true;
    // The first sheet needs only its name: the XML after it is unpacked, not parsed (the
    // archive checked all the same). Read in pieces, the entry is checked (and indexed) on a
    // thread of its own meanwhile, through a handle of its own.
    std::future<Status> checked;
    if (how.parsers > 0) {
      try {
        checked = std::async(std::launch::async, [&path, &impl, stretch = how.stretch] {
          return CheckEntry(path, impl->part, stretch, &impl->index);
        });
      } catch (const std::system_error& e) {
        return NoThread(e);
      }
    }
    if (Status s = zip.OpenEntry(impl->part); !s.ok()) return s;
    bool parsing = true;
    for (std::string chunk;;) {
      if (!parsing && checked.valid()) break;  // the other thread unpacks the rest
      if (Status s = zip.Read(&chunk); !s.ok()) return s;
      if (parsing) {
        if (Status s = first.reader().Feed(chunk, chunk.empty(), impl->part); !s.ok()) return s;
        parsing = !(sheet.empty() && !names.empty());
      }
      if (chunk.empty()) break;
    }
    if (checked.valid())
      if (Status s = checked.get(); !s.ok()) return s;
    if (names.empty()) return Status::Rejected("the spreadsheet has no sheet");
    size_t chosen = 0;
    if (!sheet.empty()) {
      chosen = names.size();
      for (size_t i = 0; i < names.size() && chosen == names.size(); ++i)
        if (names[i] == sheet) chosen = i;
      if (chosen == names.size()) {
        char* end = nullptr;
        const long n = std::strtol(sheet.c_str(), &end, 10);
        if (*end == 0 && n >= 1 && static_cast<size_t>(n) <= names.size())
          chosen = static_cast<size_t>(n - 1);
      }
      if (chosen == names.size()) {
        std::string list;
        for (const std::string& n : names) list += (list.empty() ? "\"" : ", \"") + n + "\"";
        return Status::Rejected("the spreadsheet has no sheet \"" + sheet +
                                "\" (its sheets: " + list + ")");
      }
    }
    impl->name = names[chosen];
    impl->table = static_cast<int>(chosen);
    impl->parser = std::make_unique<OdsRows>(impl->table, nullptr);
  }
  if (Status s = zip.OpenEntry(impl->part); !s.ok()) return s;
  try {
    if (how.parsers > 0 && kind == FileKind::kXlsx) {
      const XlsxBook& book = impl->book;
      impl->pump = std::make_unique<SheetInPieces>(
          path, zip, impl->index, impl->part, "row",
          [&book] { return std::make_unique<XlsxRows>(book); }, how, &impl->sheetCounts);
    } else if (how.parsers > 0) {
      impl->pump = std::make_unique<SheetInPieces>(
          path, zip, impl->index, impl->part, "table-row",
          [table = impl->table] { return std::make_unique<OdsRows>(table, nullptr); }, how,
          &impl->sheetCounts);
    } else
      impl->pump = std::make_unique<RowPump>(zip, *impl->parser, impl->part, &impl->sheetCounts);
  } catch (const std::system_error& e) {
    return NoThread(e);
  }
  out->reset(new SheetSource(std::move(impl)));
  return Status::OK();
}

void SheetSource::Next(SourceLine* line) {
  if (!impl_->NextRow(line)) {
    *line = SourceLine();
    if (!impl_->status.ok()) line->status = Status::IoError(impl_->status.message());
  }
}

int64_t SheetSource::CountRemainingLines() {
  int64_t count = 0;
  SourceLine line;
  while (impl_->NextRow(&line)) {
    if (!line.EndsRun()) count += 1 + impl_->pendingLeft;
    impl_->pendingLeft = 0;
  }
  return count;
}

uint64_t SheetSource::Position() const {
  return impl_->read;
}
uint64_t SheetSource::Size() const {
  return impl_->zip->size();
}
Status SheetSource::ReadStatus() const {
  return impl_->status.ok() ? Status::OK() : Status::IoError(impl_->status.message());
}
const std::string& SheetSource::SheetName() const {
  return impl_->name;
}
SheetSource::PieceCounts SheetSource::SheetPieces() const {
  return impl_->sheetCounts;
}
SheetSource::PieceCounts SheetSource::StringPieces() const {
  return impl_->stringCounts;
}
int64_t SheetSource::SheetStretches() const {
  return impl_->index.points.size() >= 2 ? static_cast<int64_t>(impl_->index.points.size()) : 0;
}

#endif

}  // namespace lomaxit
