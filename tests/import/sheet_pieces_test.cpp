// The two readings of an .xlsx agree: a part parsed whole by one parser (the reference) and a
// part cut into pieces that parsers take side by side give the same Open status, the same lines
// with their statuses, and the same end. Workbooks are drawn from a seed (every cell type, odd
// but well-formed nesting, comments and CDATA holding a row's or a string's tag, namespace
// prefixes, damage), and the committed fixtures are read with the least pieces.
// LOMAXIT_SHEET_DIFF_CASES sets the number of drawn workbooks, LOMAXIT_SHEET_DIFF_SEED the first
// seed.
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "import/sheet.h"

namespace lomaxit {
namespace {

using Parts = std::vector<std::pair<std::string, std::string>>;

bool WriteZip(const std::string& path, const Parts& parts) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) return false;
  bool ok = true;
  for (const auto& [name, data] : parts) {
    zip_fileinfo info{};
    if (zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                            1) != ZIP_OK) {
      ok = false;
      break;
    }
    ok = ok && zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())) == ZIP_OK;
    ok = ok && zipCloseFileInZip(zip) == ZIP_OK;
  }
  return zipClose(zip, nullptr) == ZIP_OK && ok;
}

constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

std::string Workbook(bool date1904) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns=")") + kMain +
         R"(" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><workbookPr date1904=")" +
         (date1904 ? "1" : "0") +
         R"("/><sheets><sheet name="Лист1" sheetId="1" r:id="rId1"/></sheets></workbook>)";
}
constexpr const char* kRels =
    R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="worksheet" Target="worksheets/sheet1.xml"/></Relationships>)";
// Styles: 0 general, 1 a format of zeros, 2 a date format, 3 a built-in date.
constexpr const char* kStyles =
    R"(<?xml version="1.0"?><styleSheet><numFmts count="2"><numFmt numFmtId="164" formatCode="000000"/><numFmt numFmtId="165" formatCode="DD.MM.YYYY"/></numFmts><cellXfs count="4"><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="165"/><xf numFmtId="14"/></cellXfs></styleSheet>)";

// ---- drawing a workbook ------------------------------------------------------------------

// What a drawn workbook holds, counted over the run so that a generator that stops making a
// kind is seen.
enum Kind {
  kPrefix,
  kRowNumbered,
  kRowUnnumbered,
  kRowGap,
  kCellShared,
  kCellInline,
  kCellRich,
  kCellPhonetic,
  kCellNumber,
  kCellZeros,
  kCellDate,
  kCellStr,
  kCellBool,
  kCellError,
  kCellIsoDate,
  kCellFormulaValue,
  kCellFormulaNoValue,
  kTextCyrillic,
  kTextNot1251,
  kTextSemicolon,
  kTextQuote,
  kTextEntity,
  kTextCharRef,
  kCommentTag,
  kCdataTag,
  kPiTag,
  kNestedRow,
  kNestedSheetData,
  kRowOutside,
  kDamageCut,
  kDamageLt,
  kDamageAmp,
  kDamageMismatch,
  kDamageInStrings,
  kKinds
};
const char* const kKindNames[kKinds] = {
    "prefix",      "row numbered", "row unnumbered",   "row gap",          "cell s",
    "cell inline", "cell rich",    "cell rPh",         "cell n",           "cell zeros",
    "cell date",   "cell str",     "cell b",           "cell e",           "cell d",
    "formula+v",   "formula-v",    "Cyrillic",         "not in 1251",      "semicolon",
    "quote",       "entity",       "char ref",         "comment <tag>",    "CDATA <tag>",
    "PI <tag>",    "nested row",   "nested sheetData", "row outside",      "damage cut",
    "damage <",    "damage &",     "damage mismatch",  "damage in strings"};

struct Drawn {
  std::string sheet, strings;
  bool date1904 = false;
  bool kinds[kKinds] = {};
  // Nothing that makes a piece fault: no comment, CDATA or PI holding a tag, no odd nesting,
  // no damage; every piece but the last is then taken side by side.
  bool plain = true;
  int64_t rowTags = 0, lastNumber = 0;  // to bound the lines a reading gives
};

class Drawer {
 public:
  // `trickyHead`: a comment, CDATA or PI holding the tag may come before the first row or string.
  Drawer(uint64_t seed, bool trickyHead) : rng_(seed), trickyHead_(trickyHead) {}

  Drawn Draw() {
    Drawn d;
    d_ = &d;
    prefix_ = Chance(0.25) ? "x:" : "";
    if (!prefix_.empty()) Mark(kPrefix);
    tricky_ = Chance(0.3);
    odd_ = Chance(0.2);
    d.date1904 = Chance(0.2);
    strings_ = Int(0, 60);
    d.strings = DrawStrings();
    d.sheet = DrawSheet();
    if (tricky_ || odd_) d.plain = false;
    if (Chance(0.2)) {
      d.plain = false;
      const bool inStrings = Chance(0.3);
      if (inStrings) Mark(kDamageInStrings);
      Damage(inStrings ? d.strings : d.sheet);
    }
    return d;
  }

 private:
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    return v[static_cast<size_t>(Int(0, static_cast<int>(v.size()) - 1))];
  }
  void Mark(Kind k) { d_->kinds[k] = true; }

  std::string Open(const std::string& name, const std::string& attrs = "") {
    return "<" + prefix_ + name + attrs + ">";
  }
  std::string Close(const std::string& name) { return "</" + prefix_ + name + ">"; }
  std::string Blank() {
    if (!Chance(0.3)) return "";
    static const std::vector<std::string> blanks = {" ", "\n", "\r\n", "\t", "\n  ", "\r"};
    return Pick(blanks);
  }

  // A text as XML character data.
  std::string Text() {
    static const std::vector<std::pair<Kind, std::string>> pieces = {
        {kKinds, "Ivan"},
        {kKinds, "12"},
        {kKinds, " spaced "},
        {kTextCyrillic, "Иванов"},
        {kTextCyrillic, "Ёлка ёж"},
        {kTextNot1251, "中文"},
        {kTextNot1251, "Łódź"},
        {kTextSemicolon, "a;b"},
        {kTextQuote, "ООО \"Ромашка\""},
        {kTextEntity, "&amp;&lt;&gt;&quot;&apos;"},
        {kTextCharRef, "&#1046;&#x416;"},
        {kTextCharRef, "&#x4E2D;"},
        {kKinds, "line\nbreak"},
        {kKinds, "cr\r\nlf"},
    };
    std::string out;
    for (int n = Int(0, 3); n > 0; --n) {
      const auto& [kind, text] = Pick(pieces);
      if (kind != kKinds) Mark(kind);
      out += text;
    }
    return out;
  }

  // What a comment, CDATA section or processing instruction holding `tag` reads as; where it
  // may stand depends on the kind (CDATA is character data).
  std::string Tricky(const std::string& tag, bool textAllowed) {
    const int k = Int(0, textAllowed ? 2 : 1);
    const std::string t =
        "<" + (Chance(0.5) ? prefix_ : "") + tag + (Chance(0.5) ? ">" : " r=\"7\">");
    if (k == 0) {
      Mark(kCommentTag);
      return "<!-- " + t + " -->";
    }
    if (k == 1) {
      Mark(kPiTag);
      return "<?note " + t + "?>";
    }
    Mark(kCdataTag);
    return "<![CDATA[" + t + "]]>";
  }

  std::string Si() {
    std::string s = Open("si") + Blank();
    if (Chance(0.6)) {
      s += Open("t", Chance(0.3) ? " xml:space=\"preserve\"" : "") + Text() + Close("t");
    } else {
      for (int n = Int(1, 3); n > 0; --n) {
        s += Open("r") + (Chance(0.5) ? "<" + prefix_ + "rPr/>" : "") + Open("t") + Text() +
             Close("t") + Close("r") + Blank();
      }
    }
    if (Chance(0.2))
      s += Open("rPh", " sb=\"0\" eb=\"1\"") + Open("t") + Text() + Close("t") + Close("rPh");
    if (tricky_ && Chance(0.15)) s += Tricky("si", false);
    return s + Close("si") + Blank();
  }

  std::string DrawStrings() {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + prefix_ + "sst xmlns" +
                    (prefix_.empty() ? "" : ":x") + "=\"" + kMain + "\">" + Blank();
    if (tricky_ && trickyHead_ && Chance(0.5)) x += Tricky("si", false);
    for (int i = 0; i < strings_; ++i) {
      if (tricky_ && (i > 0 || trickyHead_) && Chance(0.1)) x += Tricky("si", false);
      x += Si();
    }
    return x + Close("sst");
  }

  std::string Cell(int64_t row, int column, bool numbered) {
    std::string attrs;
    if (numbered || Chance(0.5)) {
      std::string ref;
      ref += static_cast<char>('A' + column);
      attrs = " r=\"" + ref + std::to_string(row) + "\"";
    }
    std::string body, type;
    switch (Int(0, 11)) {
      case 0:
        Mark(kCellShared);
        type = "s";
        body = Open("v") + std::to_string(Int(0, strings_ + 1)) + Close("v");
        break;
      case 1: {
        Mark(kCellInline);
        type = "inlineStr";
        std::string is;
        if (Chance(0.5)) {
          is = Open("t") + Text() + Close("t");
        } else {
          Mark(kCellRich);
          for (int n = Int(1, 3); n > 0; --n)
            is += Open("r") + Open("t") + Text() + Close("t") + Close("r");
        }
        if (Chance(0.3)) {
          Mark(kCellPhonetic);
          is += Open("rPh") + Open("t") + Text() + Close("t") + Close("rPh");
        }
        body = Open("is") + is + Close("is");
        break;
      }
      case 2: {
        Mark(kCellNumber);
        static const std::vector<std::string> numbers = {
            "0", "42", "-7", "1.5", "123456789012", "1E3", "2.5E-3", "abc", ""};
        body = Open("v") + Pick(numbers) + Close("v");
        break;
      }
      case 3:
        Mark(kCellZeros);
        attrs += " s=\"1\"";
        body = Open("v") + std::to_string(Int(0, 99999)) + Close("v");
        break;
      case 4:
        Mark(kCellDate);
        attrs += Chance(0.5) ? " s=\"2\"" : " s=\"3\"";
        body = Open("v") + std::to_string(Int(1, 60000)) + (Chance(0.3) ? ".25" : "") + Close("v");
        break;
      case 5:
        Mark(kCellStr);
        type = "str";
        body = Open("v") + Text() + Close("v");
        break;
      case 6:
        Mark(kCellBool);
        type = "b";
        body = Open("v") + (Chance(0.5) ? "1" : "0") + Close("v");
        break;
      case 7:
        Mark(kCellError);
        type = "e";
        body = Open("v") + "#N/A" + Close("v");
        break;
      case 8:
        Mark(kCellIsoDate);
        type = "d";
        body = Open("v") + (Chance(0.5) ? "2020-01-31T00:00:00" : "1999-12-01") + Close("v");
        break;
      case 9:
        Mark(kCellFormulaValue);
        if (Chance(0.5)) type = "str";
        body = Open("f") + "A1&amp;B1" + Close("f") + Open("v") + Text() + Close("v");
        break;
      case 10:
        Mark(kCellFormulaNoValue);
        body = Open("f") + "SUM(A1:A3)" + Close("f");
        break;
      default:
        break;  // an empty cell
    }
    if (!type.empty()) attrs += " t=\"" + type + "\"";
    if (tricky_ && Chance(0.05) && (type == "str" || type == "e"))
      body = Open("v") + Tricky("row", true) + Close("v");
    std::string c = body.empty() && Chance(0.5) ? "<" + prefix_ + "c" + attrs + "/>"
                                                : Open("c", attrs) + body + Close("c");
    return c + Blank();
  }

  std::string Row(int64_t* number, bool nestedAllowed) {
    bool numbered = Chance(0.7);
    if (numbered) {
      *number += Chance(0.25) ? Int(2, 4) : 1;
      Mark(kRowNumbered);
      if (*number > d_->lastNumber + 1) Mark(kRowGap);
    } else {
      *number += 1;
      Mark(kRowUnnumbered);
    }
    d_->lastNumber = std::max(d_->lastNumber, *number);
    ++d_->rowTags;
    std::string r = Open("row", numbered ? " r=\"" + std::to_string(*number) + "\" spans=\"1:5\""
                                         : std::string()) +
                    Blank();
    const int cells = Int(0, 6);
    for (int c = 0; c < cells; ++c) r += Cell(*number, c, numbered);
    if (odd_ && nestedAllowed && Chance(0.15)) {
      if (Chance(0.5)) {
        Mark(kNestedRow);
        r += Row(number, false);
      } else {
        Mark(kNestedSheetData);
        r += Open("sheetData") + Row(number, false) + Close("sheetData");
      }
    }
    return r + Close("row") + Blank();
  }

  std::string DrawSheet() {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<" + prefix_ +
                    "worksheet xmlns" + (prefix_.empty() ? "" : ":x") + "=\"" + kMain +
                    "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                    "relationships\">" +
                    Blank() + "<" + prefix_ + "dimension ref=\"A1:F9\"/>" + Blank();
    int64_t number = 0;
    if (odd_ && Chance(0.3)) {
      Mark(kRowOutside);
      int64_t outside = 100;
      x += Row(&outside, false);
      d_->lastNumber = 0;
    }
    x += Open("sheetData") + Blank();
    if (tricky_ && trickyHead_ && Chance(0.4)) x += Tricky("row", true);
    const int rows = Int(0, 120);
    for (int i = 0; i < rows; ++i) {
      if (tricky_ && (i > 0 || trickyHead_) && Chance(0.08)) x += Tricky("row", true) + Blank();
      x += Row(&number, true);
    }
    x += Close("sheetData") + Blank();
    if (odd_ && Chance(0.3)) {
      Mark(kRowOutside);
      int64_t outside = 200;
      x += Row(&outside, false);
    }
    return x + "<" + prefix_ + "pageMargins left=\"0.7\"/>" + Close("worksheet");
  }

  void Damage(std::string& xml) {
    const auto at = static_cast<size_t>(Int(0, static_cast<int>(xml.size()) - 1));
    switch (Int(0, 3)) {
      case 0:
        Mark(kDamageCut);
        xml.resize(at);
        break;
      case 1:
        Mark(kDamageLt);
        xml.insert(at, "<");
        break;
      case 2:
        Mark(kDamageAmp);
        xml.insert(at, "&");
        break;
      default: {
        Mark(kDamageMismatch);
        const std::string end = Close(Chance(0.5) ? "c" : "t");
        const size_t found = xml.find(end, at);
        const size_t where = found != std::string::npos ? found : xml.rfind('<');
        xml.insert(where, Close("x"));
        break;
      }
    }
  }

  std::mt19937_64 rng_;
  Drawn* d_ = nullptr;
  std::string prefix_;
  bool trickyHead_;
  bool tricky_ = false, odd_ = false;
  int strings_ = 0;
};

// ---- reading a workbook both ways --------------------------------------------------------

std::string Describe(const Status& s) {
  return std::to_string(static_cast<int>(s.code())) + " \"" + s.message() + "\"";
}

std::string Describe(const SourceLine& l) {
  std::ostringstream out;
  out << "status " << Describe(l.status) << " reason " << static_cast<int>(l.reason) << " sheet "
      << l.sheet << " endsRun " << l.EndsRun() << " text \"" << l.text << "\" raw \"" << l.raw
      << "\" rawNote \"" << l.rawNote << "\" cells " << l.cells.size() << " [";
  for (const std::string& c : l.cells) out << "\"" << c << "\" ";
  out << "] notWhole [";
  for (int32_t c : l.notWhole) out << c << " ";
  out << "]";
  return out.str();
}

struct Reading {
  std::string open;                // the Open status
  std::vector<std::string> lines;  // each line from Next, described in full
  std::vector<bool> failed;        // which of them ended the reading
  std::string end;                 // ReadStatus after the last line
  std::string remaining;           // CountRemainingLines after the first line that ends a run
  SheetSource::PieceCounts sheet, strings;
};

// Reads `path` with `how`: `limit` lines at most, up to the first that ends the reading.
Reading Read(const std::string& path, const SheetReading& how, int64_t limit) {
  Reading r;
  std::unique_ptr<SheetSource> source;
  const Status opened = SheetSource::Open(path, "", &source, how);
  r.open = Describe(opened);
  if (!opened.ok()) return r;
  SourceLine line;
  for (int64_t i = 0; i < limit; ++i) {
    source->Next(&line);
    r.lines.push_back(Describe(line));
    r.failed.push_back(EndsReading(line.status));
    if (r.failed.back()) break;
  }
  r.end = Describe(source->ReadStatus());
  r.sheet = source->SheetPieces();
  r.strings = source->StringPieces();
  // As a run reads: up to the first line that ends it, then the lines it did not go on to.
  if (SheetSource::Open(path, "", &source, how).ok()) {
    for (int64_t i = 0; i < limit; ++i) {
      source->Next(&line);
      if (line.EndsRun() || EndsReading(line.status)) break;
    }
    const int64_t more = source->CountRemainingLines();
    r.remaining = std::to_string(more) + " more, " + Describe(source->ReadStatus());
  }
  return r;
}

std::string FirstDifference(const std::vector<std::string>& ref,
                            const std::vector<std::string>& got, const std::string& what) {
  for (size_t i = 0; i < std::max(ref.size(), got.size()); ++i) {
    const std::string a = i < ref.size() ? ref[i] : "(none)";
    const std::string b = i < got.size() ? got[i] : "(none)";
    if (a != b)
      return what + " " + std::to_string(i + 1) + ":\n  reference " + a + "\n  pieces    " + b;
  }
  return {};
}

// Empty when the readings agree; the first difference otherwise.
std::string Difference(const Reading& ref, const Reading& got) {
  if (ref.open != got.open) return "Open: reference " + ref.open + ", pieces " + got.open;
  if (std::string d = FirstDifference(ref.lines, got.lines, "line"); !d.empty()) return d;
  if (ref.end != got.end) return "ReadStatus: reference " + ref.end + ", pieces " + got.end;
  if (ref.remaining != got.remaining)
    return "CountRemainingLines: reference " + ref.remaining + ", pieces " + got.remaining;
  return {};
}

class TempFile {
 public:
  TempFile() {
    char name[] = "/tmp/lomaxit-pieces-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = name;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int64_t EnvNumber(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::atoll(v) : fallback;
}

// Whether the part is cut before its last tag of `tag` begins, so that a piece other than the
// last is read: the tags of that name begin further apart than a piece's least length, which
// the reader makes at least eight times the head (the XML before the first such tag).
bool CutBeforeLast(const std::string& xml, const std::string& tag, size_t piece) {
  const size_t first = xml.find(tag);
  const size_t last = xml.rfind(tag);
  return first != std::string::npos && last > first + std::max(piece, 8 * first);
}

struct DrawnRun {
  bool trickyHead = false;  // a tag in a comment, CDATA or PI before the first row or string
};

void CompareDrawn(const DrawnRun& run) {
  const int64_t cases = EnvNumber("LOMAXIT_SHEET_DIFF_CASES", 500);
  const auto firstSeed = static_cast<uint64_t>(EnvNumber("LOMAXIT_SHEET_DIFF_SEED", 1));
  int kindCount[kKinds] = {};
  int64_t plainWithCuts = 0;
  SheetSource::PieceCounts sheetTotal, stringTotal;
  TempFile file;
  for (int64_t n = 0; n < cases; ++n) {
    const uint64_t seed = firstSeed + static_cast<uint64_t>(n);
    Drawer drawer(seed, run.trickyHead);
    const Drawn d = drawer.Draw();
    for (int k = 0; k < kKinds; ++k) kindCount[k] += d.kinds[k] ? 1 : 0;
    std::filesystem::remove(file.path());
    ASSERT_TRUE(WriteZip(file.path(), {{"xl/workbook.xml", Workbook(d.date1904)},
                                       {"xl/_rels/workbook.xml.rels", kRels},
                                       {"xl/styles.xml", kStyles},
                                       {"xl/sharedStrings.xml", d.strings},
                                       {"xl/worksheets/sheet1.xml", d.sheet}}));
    // Every row a line, each gap one empty line per row left out, and the end's empty line.
    const int64_t limit = d.lastNumber + d.rowTags + 250;
    const Reading ref = Read(file.path(), {.parsers = -1}, limit);
    ASSERT_EQ(ref.sheet.sideBySide, 0) << "seed " << seed;
    ASSERT_EQ(ref.strings.sideBySide, 0) << "seed " << seed;
    std::mt19937_64 rng(seed * 7919);
    for (int round = 0; round < 2; ++round) {
      SheetReading how;
      how.parsers = std::uniform_int_distribution<int>(1, 4)(rng);
      // Drawn across the orders of magnitude: one byte cuts at every tag.
      how.piece = static_cast<size_t>(
          std::exp(std::uniform_real_distribution<double>(0, std::log(4000.0))(rng)));
      const Reading got = Read(file.path(), how, limit);
      const std::string diff = Difference(ref, got);
      if (!diff.empty()) {
        // The workbook kept for a look at it.
        const std::string kept =
            testing::TempDir() + "sheet-pieces-" + std::to_string(seed) + ".xlsx";
        std::filesystem::copy_file(file.path(), kept,
                                   std::filesystem::copy_options::overwrite_existing);
        std::printf("kept as %s\n", kept.c_str());
      }
      ASSERT_TRUE(diff.empty()) << "seed " << seed << " (parsers " << how.parsers << ", piece "
                                << how.piece << "): " << diff;
      sheetTotal.sideBySide += got.sheet.sideBySide;
      sheetTotal.inTurn += got.sheet.inTurn;
      stringTotal.sideBySide += got.strings.sideBySide;
      stringTotal.inTurn += got.strings.inTurn;
      if (d.plain && ref.open.starts_with("0 ")) {
        const std::string row = std::string("<") + (d.kinds[kPrefix] ? "x:" : "") + "row";
        if (CutBeforeLast(d.sheet, row, how.piece)) {
          ++plainWithCuts;
          EXPECT_GT(got.sheet.sideBySide, 0)
              << "seed " << seed << " piece " << how.piece << ": no piece of the sheet was taken "
              << "side by side";
        }
        const std::string si = std::string("<") + (d.kinds[kPrefix] ? "x:" : "") + "si";
        if (CutBeforeLast(d.strings, si, how.piece)) {
          EXPECT_GT(got.strings.sideBySide, 0)
              << "seed " << seed << " piece " << how.piece << ": no piece of the strings was taken "
              << "side by side";
        }
      }
    }
  }
  std::string counts;
  for (int k = 0; k < kKinds; ++k)
    counts += std::string(kKindNames[k]) + " " + std::to_string(kindCount[k]) + ", ";
  std::printf(
      "%lld cases: %s\nsheet pieces %lld side by side, %lld in turn; strings %lld, %lld\n",
      static_cast<long long>(cases), counts.c_str(), static_cast<long long>(sheetTotal.sideBySide),
      static_cast<long long>(sheetTotal.inTurn), static_cast<long long>(stringTotal.sideBySide),
      static_cast<long long>(stringTotal.inTurn));
  // Each kind in a good number of cases, the checks of side-by-side reading made often, and
  // most pieces taken side by side.
  for (int k = 0; k < kKinds; ++k)
    EXPECT_GE(kindCount[k], cases / 100) << kKindNames[k] << " was drawn too seldom";
  EXPECT_GE(plainWithCuts, cases / 4);
  if (run.trickyHead) {
    // A head that ends inside a comment, CDATA or a PI sends the whole part to be read in turn.
    EXPECT_GT(sheetTotal.inTurn, 0);
    EXPECT_GT(stringTotal.inTurn, 0);
  } else {
    EXPECT_GT(sheetTotal.sideBySide, sheetTotal.inTurn);
    EXPECT_GT(stringTotal.sideBySide, stringTotal.inTurn);
  }
}

TEST(SheetPiecesTest, DrawnWorkbooksReadTheSameBothWays) {
  CompareDrawn({});
}

TEST(SheetPiecesTest, DrawnWorkbooksWithATagInACommentBeforeTheFirstRow) {
  CompareDrawn({.trickyHead = true});
}

// The sheet's XML of a workbook; empty when it cannot be unpacked.
std::string SheetXml(const std::string& path) {
  std::string xml;
  unzFile zip = unzOpen64(path.c_str());
  if (zip == nullptr) return xml;
  if (unzLocateFile(zip, "xl/worksheets/sheet1.xml", 1) == UNZ_OK &&
      unzOpenCurrentFile(zip) == UNZ_OK) {
    char buf[65536];
    int n = 0;
    while ((n = unzReadCurrentFile(zip, buf, sizeof buf)) > 0)
      xml.append(buf, static_cast<size_t>(n));
    if (unzCloseCurrentFile(zip) != UNZ_OK || n < 0) xml.clear();
  }
  unzClose(zip);
  return xml;
}

// The committed workbooks, with the least pieces (a cut at every row a piece can end at).
TEST(SheetPiecesTest, FixturesReadTheSameBothWays) {
  int cut = 0;
  for (const auto& entry : std::filesystem::directory_iterator(LOMAXIT_SHEET_FIXTURES)) {
    if (entry.path().extension() != ".xlsx") continue;
    const std::string path = entry.path().string();
    const Reading ref = Read(path, {.parsers = -1}, 100000);
    EXPECT_EQ(ref.sheet.sideBySide, 0) << path;
    const bool cutBeforeLast = CutBeforeLast(SheetXml(path), "<row", 1);
    for (const int parsers : {1, 3}) {
      const Reading got = Read(path, {.parsers = parsers, .piece = 1}, 100000);
      EXPECT_EQ(Difference(ref, got), "") << path << " (parsers " << parsers << ")";
      if (ref.open.starts_with("0 ") && cutBeforeLast) {
        EXPECT_GT(got.sheet.sideBySide, 0) << path;
        if (parsers == 1) ++cut;
      }
    }
  }
  EXPECT_GE(cut, 1);  // demo-people.xlsx at least
}

// A sheet (and shared strings) written out in full, for the faults one reading has and the
// other has not. Each is read whole and cut at every row, and the lines compared one by one.
struct Fault {
  const char* name;
  std::string sheetData;  // between <sheetData> and </sheetData>
  std::string strings;    // between <sst> and </sst>
};

void PrintTo(const Fault& f, std::ostream* os) {
  *os << f.name;
}

// Rows and strings long against the head, so that each can be a piece of its own (a piece is
// at least eight heads long).
const std::string kPad(1500, 'x');

std::string RowOf(int n, const std::string& text) {
  return "<row r=\"" + std::to_string(n) + "\"><c r=\"A" + std::to_string(n) +
         "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c><c t=\"s\"><v>" +
         std::to_string(n % 2) + "</v></c><c t=\"str\"><v>" + kPad + "</v></c></row>";
}
std::string Si(const std::string& text) {
  return "<si><t>" + text + "</t><rPh><t>" + kPad + "</t></rPh></si>";
}
const std::string kRows = RowOf(1, "Иванов") + RowOf(2, "Петров") + RowOf(3, "Сидоров");
const std::string kStrings = Si("a") + Si("b") + Si("c");

class SheetPiecesFaultTest : public ::testing::TestWithParam<Fault> {};

TEST_P(SheetPiecesFaultTest, ReadTheSameBothWays) {
  const Fault& f = GetParam();
  TempFile file;
  std::filesystem::remove(file.path());
  const std::string head =
      std::string("<?xml version=\"1.0\"?>\n<worksheet xmlns=\"") + kMain + "\">";
  ASSERT_TRUE(WriteZip(
      file.path(), {{"xl/workbook.xml", Workbook(false)},
                    {"xl/_rels/workbook.xml.rels", kRels},
                    {"xl/styles.xml", kStyles},
                    {"xl/sharedStrings.xml", std::string("<?xml version=\"1.0\"?>\n<sst xmlns=\"") +
                                                 kMain + "\">" + f.strings + "</sst>"},
                    {"xl/worksheets/sheet1.xml",
                     head + "<sheetData>" + f.sheetData + "</sheetData></worksheet>"}}));
  const Reading ref = Read(file.path(), {.parsers = -1}, 20);
  const Reading got = Read(file.path(), {.parsers = 2, .piece = 1}, 20);
  EXPECT_EQ(Difference(ref, got), "");
  // A piece was parsed on its own: the cut was made.
  if (got.open.starts_with("0 ")) {
    EXPECT_GT(got.sheet.sideBySide + got.strings.sideBySide, 0);
  }
}

// The readings agree on these.
INSTANTIATE_TEST_SUITE_P(
    Agree, SheetPiecesFaultTest,
    ::testing::Values(
        Fault{"plain", kRows, kStrings},
        // A tag in a comment, CDATA or PI after the first row: the piece before it faults and
        // the rest is read in turn.
        Fault{"comment_after_first_row",
              RowOf(1, "a") + "<!-- <row> -->" + RowOf(2, "b") + "-->" + RowOf(3, "c"), kStrings},
        Fault{"cdata_in_a_cell",
              RowOf(1, "<![CDATA[<row r=\"9\">]]>") + RowOf(2, "b") + RowOf(3, "c"),
              Si("a") + Si("<![CDATA[<si>]]>") + Si("c")},
        Fault{"nested_row",
              "<row r=\"1\"><c><v>1</v></c>" + RowOf(2, "b") + "</row>" + RowOf(3, "c"), kStrings},
        // A string the cut does not see begins in the head: the handler's state tells.
        Fault{"colon_si_open_in_head", kRows, "<a:b:si>" + kStrings + "</a:b:si>"},
        // An empty sheetData inside a row ends the sheet's data: the rows after it are not
        // read, however it is cut.
        Fault{"sheetData_in_a_row",
              RowOf(1, "a") + "<row r=\"2\"><sheetData/></row>" + RowOf(3, "c") + RowOf(4, "d"),
              kStrings},
        // The line told is the part's, not the piece's.
        Fault{"damaged_string", kRows,
              Si("a") + "\n" + Si("b") + "\r\n" + Si("c") + "\n<si>\n<t>d</t></x></si>"},
        Fault{"damaged_last_row", kRows + "\n<row r=\"4\">\n<c><v>1</v></x></row>", kStrings},
        // The first "<row" or "<si" of the part inside a comment, CDATA or a PI: the head
        // would end inside it, and the part is read in turn.
        Fault{"cdata_head", "<![CDATA[<row>]]>" + kRows, kStrings},
        Fault{"comment_head_rows_lost",
              "<!-- <row> -->" + RowOf(1, "a") + RowOf(2, "b") + "-->" + RowOf(3, "c") +
                  RowOf(4, "d"),
              kStrings},
        Fault{
            "pi_head_rows_lost",
            "<?keep <row>?>" + RowOf(1, "a") + RowOf(2, "b") + "?>" + RowOf(3, "c") + RowOf(4, "d"),
            kStrings},
        Fault{"comment_head_strings", kRows, "<!-- <si> -->" + kStrings},
        // A row the cut does not see (":row" is "row" to the handler) open in the head: the
        // part is read in turn.
        Fault{"colon_row_open_in_head", "<:row>" + kRows + "</:row>", kStrings},
        // A failure after the rows before it, both ways.
        Fault{"damaged_after_rows", kRows + "<row r=\"4\"><c><v>1</v></x></row>", kStrings}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lomaxit
