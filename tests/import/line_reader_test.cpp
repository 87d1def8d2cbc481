// The line reader ReadLine with its two line-end styles: CR LF files read by
// the classic rules (a CR arms the LF), bare-LF files line by line; the style settled by the
// first 64 KiB; where a call stopped and the skipping of an over-long line's rest.
#include "import/line_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "import/stream.h"
#include "tests/import/test_util.h"

namespace lomaxit {
namespace {

using importtest::Repeat;
using importtest::ScratchDir;
using importtest::WriteBytes;
namespace cp = importtest::cp1251;

struct ReaderCase {
  const char* name;
  std::string data;
  std::vector<std::string> lines;  // what the calls give, in order; then only empty lines
  int32_t limit = kLineLimit;
};

std::string Describe(const std::string& s) {
  if (s.size() <= 40) return testing::PrintToString(s);
  return "<" + std::to_string(s.size()) + " bytes: " + testing::PrintToString(s.substr(0, 8)) +
         "...>";
}

void RunCases(const std::vector<ReaderCase>& cases) {
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream stream(c.data);
    LineReader reader(&stream);
    EXPECT_EQ(reader.stream(), &stream);
    for (size_t i = 0; i < c.lines.size(); ++i) {
      const std::string got = reader.ReadLine(c.limit);
      EXPECT_EQ(got, c.lines[i]) << "call " << i + 1 << ": expected " << Describe(c.lines[i])
                                 << ", got " << Describe(got);
    }
    // Then the data is used up: only empty results.
    EXPECT_EQ(reader.ReadLine(c.limit), "") << "after the expected lines";
    EXPECT_EQ(reader.ReadLine(c.limit), "");
    EXPECT_EQ(stream.Position(), stream.Size());
  }
}

TEST(ReadLine, CrLfFiles) {
  RunCases({
      {"two lines", "abc\r\ndef\r\n", {"abc", "def"}},
      {"missing final line end", "abc\r\ndef", {"abc", "def"}},
      {"no line end at all", "abc", {"abc"}},
      {"byte-order mark kept in the first line",
       "\xEF\xBB\xBF"
       "abc\r\ndef\r\n",
       {"\xEF\xBB\xBF"
        "abc",
        "def"}},
      {"empty line in the middle", "a\r\n\r\nb\r\n", {"a", "", "b"}},
      {"only a line end", "\r\n", {""}},
      {"empty data", "", {}},
      {"windows-1251 bytes",
       cp::kPetrov + ";" + cp::kIvan + "\r\n" + cp::kFio + "\r\n",
       {cp::kPetrov + ";" + cp::kIvan, cp::kFio}},
      {"every byte but CR and LF is data",
       std::string("\0\x01\t\x7F\xA0\xFF", 6) + "\r\nz\r\n",
       {std::string("\0\x01\t\x7F\xA0\xFF", 6), "z"}},
      // a bare CR inside a line is dropped and the line ends at the next LF
      {"bare CR then LF later", "first\r\nab\rcd\nef\r\n", {"first", "abcd", "ef"}},
      {"bare CR then CR LF", "first\r\nab\rcd\r\nef\r\n", {"first", "abcd", "ef"}},
      {"bare CR at line start", "first\r\n\rab\r\n", {"first", "ab"}},
      {"two CRs before LF", "a\r\r\nb\r\n", {"a", "b"}},
      {"final bare CR", "a\r\nb\r", {"a", "b"}},
      {"bare CR, no line end at all", "ab\rcd", {"abcd"}},
      // a bare LF inside a line of a CR LF file keeps the record whole
      {"bare LF inside a line", "a\r\nb\nc\r\nd\r\n", {"a", "bc", "d"}},
      {"LF inside a quoted cell", "a\r\n\"x\ny\";z\r\nw\r\n", {"a", "\"xy\";z", "w"}},
      {"bare LFs at line start", "a\r\n\n\nb\r\n", {"a", "b"}},
      {"bare LF in the last line", "a\r\nb\nc", {"a", "bc"}},
  });
}

TEST(ReadLine, BareLfFiles) {
  RunCases({
      {"three lines", "abc\ndef\nghi\n", {"abc", "def", "ghi"}},
      {"missing final line end", "abc\ndef", {"abc", "def"}},
      {"empty line in the middle", "a\n\nb\n", {"a", "", "b"}},
      {"first line empty", "\nabc\n", {"", "abc"}},
      {"CR elsewhere is data", "a\rb\n\rc\nd\r", {"a\rb", "\rc", "d\r"}},
      {"only a line end", "\n", {""}},
      {"byte-order mark kept",
       "\xEF\xBB\xBF"
       "a\nb\n",
       {"\xEF\xBB\xBF"
        "a",
        "b"}},
      {"windows-1251 bytes", cp::kPetrov + "\n" + cp::kIvan + "\n", {cp::kPetrov, cp::kIvan}},
      {"many lines",
       "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n",
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
  });
}

// A file whose first 64 KiB hold only bare LFs keeps the LF rules when CR LF comes later:
// the CR just before an LF is dropped, and a CR LF is a line end like a bare LF.
TEST(ReadLine, BareLfFilesWithCrLfAfterTheFirst64KiB) {
  const std::string head = Repeat('h', kStyleWindow - 1);  // with its LF: the whole window
  auto cases = std::vector<ReaderCase>{
      {"CR just before LF dropped", head + "\nabc\ndef\r\nghi\n", {head, "abc", "def", "ghi"}},
      {"CR LF on every later line", head + "\na\nb\r\nc\r\n", {head, "a", "b", "c"}},
      {"empty line as CR LF", head + "\nb\r\n\r\nc\n", {head, "b", "", "c"}},
      {"bare CR is data", head + "\na\rb\r\n", {head, "a\rb"}},
  };
  for (ReaderCase& c : cases) c.limit = 2 * kStyleWindow;
  RunCases(cases);
}

// The style comes from the first 64 KiB: CR LFs win over as many bare LFs or fewer (a CR LF
// file whose header has a quoted multi-line cell: quoted LFs are not counted), bare LFs alone
// or more of them than CR LFs make the LF rules, and without a line end there the CR LF rules
// hold.
TEST(ReadLine, StyleSettledByTheFirst64KiB) {
  const int32_t window = static_cast<int32_t>(kStyleWindow);
  auto cases = std::vector<ReaderCase>{
      {"quoted LF in the header of a CR LF file",
       "\"Full\nname\";\"Card\nnumber\"\r\n1;\"a\nb\"\r\n2;\"c\nd\ne\";x\r\n3;y\r\n",
       {"\"Fullname\";\"Cardnumber\"", "1;\"ab\"", "2;\"cde\";x", "3;y"}},
      {"windows-1251 header with a quoted LF",
       "\"" + cp::kPetrov + "\n" + cp::kIvan + "\";1\r\n\"" + cp::kFio + "\n" + cp::kIvan +
           "\";2\r\n",
       {"\"" + cp::kPetrov + cp::kIvan + "\";1", "\"" + cp::kFio + cp::kIvan + "\";2"}},
      {"two bare LFs and a CR LF", "abc\ndef\r\nghi\n", {"abc", "def", "ghi"}},
      {"a bare LF and a CR LF", "abc\ndef\r\n", {"abcdef"}},
      {"CR LF only at the end of the window",
       "x\n" + Repeat('a', kStyleWindow - 4) + "\r\nb\nc\r\n",
       {"x" + Repeat('a', kStyleWindow - 4), "bc"}},
      // its LF is the first byte after the window: the LF rules
      {"CR LF across the end of the window",
       "x\n" + Repeat('a', kStyleWindow - 3) + "\r\nb\nc\r\n",
       {"x", Repeat('a', kStyleWindow - 3), "b", "c"}},
      {"CR LF only after the window",
       "x\n" + Repeat('a', 70000) + "\r\nb\nc\r\n",
       {"x", Repeat('a', 70000), "b", "c"}},
      {"no line end in the window",
       Repeat('a', kStyleWindow) + "\nb\nc\r\nd\n",
       {Repeat('a', kStyleWindow) + "bc", "d"}},
      {"only bare CRs in the window",
       "a\rb" + Repeat('c', kStyleWindow) + "\nd\r\n",
       {"ab" + Repeat('c', kStyleWindow), "d"}},
  };
  for (ReaderCase& c : cases) c.limit = 2 * window;
  RunCases(cases);
}

// The style the first 64 KiB settle, and the lines it gives: bare LFs outside quotes against
// CR LFs, the quote state carried across line ends, CR-only data named as such.
TEST(ReadLine, StyleByCountingBareLineFeeds) {
  struct Case {
    const char* name;
    std::string data;
    LineEnds style;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"CR LF header over LF lines",
       "Id;Name\r\n1;A\n2;B\n3;C\n4;D\n",
       LineEnds::kLf,
       {"Id;Name", "1;A", "2;B", "3;C", "4;D"}},
      {"CR LF header over two LF lines", "h\r\n1\n2\n", LineEnds::kLf, {"h", "1", "2"}},
      {"CR LF header over one LF line", "h\r\n1\n2", LineEnds::kCrLf, {"h", "12"}},
      {"stray LF inside a line of a CR LF file",
       "a\r\nb\nc\r\nd\r\n",
       LineEnds::kCrLf,
       {"a", "bc", "d"}},
      {"LFs inside quoted cells do not count",
       "h\r\n\"x\ny\nz\";1\r\n\"p\nq\";2\r\n",
       LineEnds::kCrLf,
       {"h", "\"xyz\";1", "\"pq\";2"}},
      // The cell opened in the first line holds a CR LF and then bare LFs: still quoted.
      {"quote state carried across a line end",
       "\"h\r\n1\n2\n3\";x\r\nend\r\n",
       LineEnds::kCrLf,
       {"\"h", "123\";x", "end"}},
      {"LF alone", "a\nb\n", LineEnds::kLf, {"a", "b"}},
      {"CR LF alone", "a\r\nb\r\n", LineEnds::kCrLf, {"a", "b"}},
      {"no line end", "abc", LineEnds::kCrLf, {"abc"}},
      {"one CR, no LF", "a\rb", LineEnds::kCrLf, {"ab"}},
      {"CR-only line ends", "a\rb\rc\r", LineEnds::kCrOnly, {"abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream stream(c.data);
    LineReader reader(&stream);
    EXPECT_EQ(reader.Style(), c.style);
    std::vector<std::string> got;
    for (std::string line = reader.ReadLine();
         reader.LastStop() != LineReader::Stop::kEndOfData || !line.empty();
         line = reader.ReadLine())
      got.push_back(line);
    EXPECT_EQ(got, c.lines);
  }
}

// Skipping the rest of an over-long line stops after about the bytes it is given, the line
// still going on: the caller decides what a line without end means.
TEST(ReadLine, SkippingStopsAtItsBound) {
  MemoryStream stream(Repeat('x', 300000) + "\r\nnext\r\n");
  LineReader reader(&stream);
  EXPECT_EQ(reader.ReadLine(100), Repeat('x', 100));
  EXPECT_EQ(reader.LastStop(), LineReader::Stop::kLimit);
  const int64_t skipped = reader.SkipRestOfLine(200000);
  EXPECT_GE(skipped, 200000);
  EXPECT_LT(skipped, 300000 - 100);
  EXPECT_EQ(reader.LastStop(), LineReader::Stop::kLimit);
  // Unbounded, it goes to the line end.
  EXPECT_EQ(reader.SkipRestOfLine() + skipped, 300000 - 100);
  EXPECT_EQ(reader.LastStop(), LineReader::Stop::kLineEnd);
  EXPECT_EQ(reader.ReadLine(), "next");
}

TEST(ReadLine, LimitWithCrLf) {
  const std::string x32767 = Repeat('X', 32767);
  const std::string x32768 = Repeat('X', 32768);
  RunCases({
      // 32767 bytes: whole; the next call starts at the left-over LF, drops it and reads on
      {"32767 bytes, first line", x32767 + "\r\nnext\r\n", {x32767, "next"}},
      {"32767 bytes, second line", "a\r\n" + x32767 + "\r\nnext\r\n", {"a", x32767, "next"}},
      {"32767 bytes, last line", "a\r\n" + x32767 + "\r\n", {"a", x32767}},
      // 32768 bytes: whole; the next call reads only CR LF and gives an empty line
      {"32768 bytes, first line", x32768 + "\r\nnext\r\n", {x32768, "", "next"}},
      {"32768 bytes, second line", "a\r\n" + x32768 + "\r\nnext\r\n", {"a", x32768, "", "next"}},
      // 32769 bytes: split after 32768
      {"32769 bytes, first line", Repeat('X', 32769) + "\r\nnext\r\n", {x32768, "X", "next"}},
      {"32769 bytes, second line",
       "a\r\n" + Repeat('X', 32769) + "\r\nnext\r\n",
       {"a", x32768, "X", "next"}},
      // a line longer than the limit comes in pieces of 32768 bytes
      {"70000 bytes",
       Repeat('X', 70000) + "\r\nnext\r\n",
       {x32768, x32768, Repeat('X', 70000 - 65536), "next"}},
      {"65536 bytes", Repeat('X', 65536) + "\r\nnext\r\n", {x32768, x32768, "", "next"}},
      {"32768 bytes, no line end", x32768, {x32768}},
      {"40000 bytes, no line end", Repeat('X', 40000), {x32768, Repeat('X', 40000 - 32768)}},
  });
}

TEST(ReadLine, LimitWithBareLf) {
  const std::string x32767 = Repeat('X', 32767);
  const std::string x32768 = Repeat('X', 32768);
  RunCases({
      {"32767 bytes, first line", x32767 + "\nnext\n", {x32767, "next"}},
      {"32767 bytes, second line", "a\n" + x32767 + "\nnext\n", {"a", x32767, "next"}},
      {"32768 bytes, second line", "a\n" + x32768 + "\nnext\n", {"a", x32768, "", "next"}},
      {"32768 bytes, first line", x32768 + "\nnext\n", {x32768, "", "next"}},
      {"32769 bytes, second line",
       "a\n" + Repeat('X', 32769) + "\nnext\n",
       {"a", x32768, "X", "next"}},
      {"70000 bytes, second line",
       "a\n" + Repeat('X', 70000) + "\nnext\n",
       {"a", x32768, x32768, Repeat('X', 70000 - 65536), "next"}},
  });
}

TEST(ReadLine, SmallLimits) {
  ReaderCase a{"limit 4", "abcdefgh\r\nij\r\n", {"abcd", "efgh", "", "ij"}};
  a.limit = 4;
  // CR and LF count: a, b, CR; then the left-over LF is dropped and c, d fill the limit;
  // then CR LF alone.
  ReaderCase b{"limit 3", "ab\r\ncd\r\n", {"ab", "cd", ""}};
  b.limit = 3;
  ReaderCase c{"limit 1", "ab\r\n", {"a", "b", ""}};
  c.limit = 1;
  RunCases({a, b, c});
}

TEST(ReadLine, ZeroLimitReadsNothing) {
  MemoryStream stream("abc\r\ndef\r\n");
  LineReader reader(&stream);
  EXPECT_EQ(reader.ReadLine(0), "");
  EXPECT_EQ(reader.LastStop(), LineReader::Stop::kLimit);
  EXPECT_EQ(stream.Position(), 0u);
  EXPECT_EQ(reader.ReadLine(), "abc");
  EXPECT_EQ(reader.ReadLine(), "def");
}

TEST(ReadLine, DefaultLimitIs32768) {
  EXPECT_EQ(kLineLimit, 32768);
  MemoryStream stream(Repeat('Y', 40000) + "\r\n");
  LineReader reader(&stream);
  EXPECT_EQ(reader.ReadLine(), Repeat('Y', 32768));
  EXPECT_EQ(reader.ReadLine(), Repeat('Y', 40000 - 32768));
  EXPECT_EQ(reader.ReadLine(), "");
}

// The reader's position stays just after the last byte it handed out, whatever it read ahead
// to settle the style.
TEST(ReadLine, PositionIsJustAfterTheLastByteRead) {
  MemoryStream stream(Repeat('X', 32768) + "\r\nnext\r\n");
  LineReader reader(&stream);
  EXPECT_EQ(reader.Position(), 0u);
  EXPECT_EQ(reader.ReadLine(), Repeat('X', 32768));
  EXPECT_EQ(reader.Position(), 32768u);
  EXPECT_EQ(reader.ReadLine(), "");
  EXPECT_EQ(reader.Position(), 32770u);
  EXPECT_EQ(reader.ReadLine(), "next");
  EXPECT_EQ(reader.Position(), 32776u);
  EXPECT_EQ(stream.Position(), 32776u);
}

TEST(ReadLine, ReadsAheadTheFirst64KiBOnly) {
  const std::string data = "ab\r\n" + Repeat('X', 3 * kStyleWindow) + "\r\nnext\r\n";
  MemoryStream stream(data);
  LineReader reader(&stream);
  EXPECT_EQ(reader.ReadLine(), "ab");
  EXPECT_EQ(stream.Position(), kStyleWindow);
  EXPECT_EQ(reader.Position(), 4u);
  EXPECT_EQ(reader.ReadLine(1 << 20), Repeat('X', 3 * kStyleWindow));
  EXPECT_EQ(reader.Position(), data.size() - 6);
  EXPECT_EQ(stream.Position(), reader.Position());  // nothing read ahead after the window
  EXPECT_EQ(reader.ReadLine(), "next");
  EXPECT_EQ(reader.Position(), data.size());
}

// ReadLine tells why it stopped; after it stopped at its limit, SkipRestOfLine reads to the
// end of that line with the same line-end state and counts the line's bytes it passed over,
// the line end not counted.
TEST(ReadLine, WhereItStoppedAndSkippingTheRestOfALine) {
  using Stop = LineReader::Stop;
  struct Step {
    bool skip;         // SkipRestOfLine rather than ReadLine
    std::string text;  // what ReadLine gives
    int64_t skipped;   // what SkipRestOfLine gives
    Stop stop;         // LastStop() afterwards
  };
  auto read = [](std::string text, Stop stop) { return Step{false, std::move(text), 0, stop}; };
  auto skip = [](int64_t n, Stop stop) { return Step{true, "", n, stop}; };
  const Stop kEnd = Stop::kLineEnd, kEod = Stop::kEndOfData, kLimit = Stop::kLimit;
  struct Case {
    const char* name;
    std::string data;
    int32_t limit;
    std::vector<Step> steps;  // then only empty lines at the end of the data
  };
  const std::string x32768 = Repeat('X', 32768);
  const Case cases[] = {
      {"line end: skipping reads nothing",
       "ab\r\ncd",
       4,
       {read("ab", kEnd), skip(0, kEnd), read("cd", kEod), skip(0, kEod)}},
      {"CR LF, exactly the limit",
       "abcd\r\nef\r\n",
       4,
       {read("abcd", kLimit), skip(0, kEnd), read("ef", kEnd)}},
      {"CR LF, the CR read just before the limit",
       "abc\r\nef\r\n",
       4,
       {read("abc", kLimit), skip(0, kEnd), read("ef", kEnd)}},
      {"CR LF, one byte over",
       "abcde\r\nf\r\n",
       4,
       {read("abcd", kLimit), skip(1, kEnd), read("f", kEnd)}},
      {"CR LF, a bare CR read at the limit arms the LF",
       "abc\rde\nf\r\n",
       4,
       {read("abc", kLimit), skip(2, kEnd), read("f", kEnd)}},
      {"CR LF, a CR read at the limit, then CR LF",
       "abc\r\r\nf\r\n",
       4,
       {read("abc", kLimit), skip(0, kEnd), read("f", kEnd)}},
      {"CR LF, a bare CR past the limit is a byte of the line",
       "abcd\rde\r\nf\r\n",
       4,
       {read("abcd", kLimit), skip(3, kEnd), read("f", kEnd)}},
      {"CR LF, bare LFs past the limit are bytes of the line",
       "abcd\n\n\r\nf\r\n",
       4,
       {read("abcd", kLimit), skip(2, kEnd), read("f", kEnd)}},
      {"CR LF, an LF armed by a CR before the limit ends the line",
       "ab\rc\r\nd\r\n",
       4,
       {read("abc", kLimit), skip(0, kEnd), read("d", kEnd)}},
      {"CR LF, the rest without line end",
       "x\r\nabcdefg",
       4,
       {read("x", kEnd), read("abcd", kLimit), skip(3, kEod)}},
      {"CR LF, a final CR after the limit",
       "x\r\nabcd\r",
       4,
       {read("x", kEnd), read("abcd", kLimit), skip(0, kEod)}},
      {"exactly the limit, no line end", "abcd", 4, {read("abcd", kLimit), skip(0, kEod)}},
      {"LF, exactly the limit",
       "x\nabcd\nef\n",
       4,
       {read("x", kEnd), read("abcd", kLimit), skip(0, kEnd), read("ef", kEnd)}},
      // a CR LF only after the first 64 KiB keeps the LF rules
      {"LF, CR LF just after the limit",
       "x\n" + Repeat('y', kStyleWindow) + "\n" + x32768 + "\r\nef\n",
       kLineLimit,
       {read("x", kEnd), read(Repeat('y', kLineLimit), kLimit),
        skip(kStyleWindow - kLineLimit, kEnd), read(x32768, kLimit), skip(0, kEnd),
        read("ef", kEnd)}},
      {"LF, a CR past the limit is data",
       "x\nabcd\ref\ng\n",
       4,
       {read("x", kEnd), read("abcd", kLimit), skip(3, kEnd), read("g", kEnd)}},
      {"LF, a CR read at the limit is data",
       "x\nabc\rde\ng\n",
       4,
       {read("x", kEnd), read("abc\r", kLimit), skip(2, kEnd), read("g", kEnd)}},
      {"LF, a final CR is data",
       "x\nabcd\r",
       4,
       {read("x", kEnd), read("abcd", kLimit), skip(1, kEod)}},
      {"32768 bytes then CR LF",
       x32768 + "\r\nnext\r\n",
       kLineLimit,
       {read(x32768, kLimit), skip(0, kEnd), read("next", kEnd)}},
      {"100000 bytes then CR LF",
       Repeat('X', 100000) + "\r\nnext\r\n",
       kLineLimit,
       {read(x32768, kLimit), skip(100000 - 32768, kEnd), read("next", kEnd)}},
      {"100000 bytes in a LF file",
       "a\n" + Repeat('X', 100000) + "\nnext\n",
       kLineLimit,
       {read("a", kEnd), read(x32768, kLimit), skip(100000 - 32768, kEnd), read("next", kEnd)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream stream(c.data);
    LineReader reader(&stream);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      const Step& s = c.steps[i];
      if (s.skip) {
        EXPECT_EQ(reader.SkipRestOfLine(), s.skipped);
      } else {
        const std::string got = reader.ReadLine(c.limit);
        EXPECT_EQ(got, s.text) << "expected " << Describe(s.text) << ", got " << Describe(got);
      }
      EXPECT_EQ(reader.LastStop(), s.stop);
    }
    EXPECT_EQ(reader.ReadLine(c.limit), "") << "after the expected lines";
    EXPECT_EQ(reader.LastStop(), kEod);
    EXPECT_EQ(reader.SkipRestOfLine(), 0);
    EXPECT_EQ(reader.Position(), c.data.size());
  }
}

// A line far longer than the window is passed over without growing anything.
TEST(ReadLine, SkippingAHugeLine) {
  const std::string data = "a\r\n" + Repeat('X', 10 << 20) + "\r\nb\r\n";
  MemoryStream stream(data);
  LineReader reader(&stream);
  EXPECT_EQ(reader.ReadLine(), "a");
  EXPECT_EQ(reader.ReadLine(), Repeat('X', kLineLimit));
  EXPECT_EQ(reader.SkipRestOfLine(), (10 << 20) - kLineLimit);
  EXPECT_EQ(reader.ReadLine(), "b");
  EXPECT_EQ(reader.Position(), data.size());
}

// A file's reader copies the runs between line ends straight from the file's buffer. It must
// give what a stream read byte by byte gives, past the first 64 KiB and across the buffer's
// refills: the same lines, stops and positions, for both styles and at small limits.
TEST(ReadLine, FilesReadAsByteByByteStreams) {
  // Lines of many lengths (some longer than the buffer), CRs inside lines, empty lines.
  std::string body;
  for (int i = 0; body.size() < 3 * 65536 + 5000; ++i) {
    body += Repeat(static_cast<char>('a' + i % 26), static_cast<size_t>(i * 37 % 300));
    if (i % 7 == 0) body += "\rx";
    if (i % 50 == 0) body += Repeat('L', 70000);
    body += i % 11 == 0 ? "\r\r\n" : (i % 13 == 0 ? "\n\n" : "\r\n");
  }
  struct Case {
    const char* name;
    std::string data;
    int32_t limit;
    bool skip;  // pass over the rest of a line that hit its limit, as the sources do
  };
  const std::string lf = Repeat('h', 100) + "\n";  // makes the whole file a bare-LF file
  const Case cases[] = {
      {"CR LF file", body, kLineLimit, true},
      {"CR LF file, limit 7", body, 7, false},
      {"bare-LF file", lf + body, kLineLimit, true},
      {"bare-LF file, limit 100, skipping", lf + body, 100, true},
      {"bare-LF file, limit 1", lf + body.substr(0, 70000), 1, false},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("lines.txt");
    WriteBytes(path, c.data);
    std::unique_ptr<FileStream> file;
    ASSERT_TRUE(FileStream::Open(path, &file).ok());
    MemoryStream memory(c.data);
    LineReader fast(file.get()), slow(&memory);
    for (int call = 0;; ++call) {
      const std::string expected = slow.ReadLine(c.limit);
      ASSERT_EQ(fast.ReadLine(c.limit), expected) << "call " << call;
      ASSERT_EQ(fast.LastStop(), slow.LastStop()) << "call " << call;
      if (c.skip) {
        ASSERT_EQ(fast.SkipRestOfLine(), slow.SkipRestOfLine()) << "call " << call;
      }
      ASSERT_EQ(fast.Position(), slow.Position()) << "call " << call;
      if (expected.empty() && slow.LastStop() == LineReader::Stop::kEndOfData) break;
    }
    EXPECT_EQ(fast.Position(), c.data.size());
  }
}

TEST(ReadLine, WithoutAStreamGivesEmptyText) {
  LineReader reader(nullptr);
  EXPECT_EQ(reader.ReadLine(), "");
  EXPECT_EQ(reader.LastStop(), LineReader::Stop::kEndOfData);
  EXPECT_EQ(reader.SkipRestOfLine(), 0);
  EXPECT_EQ(reader.Position(), 0u);
  EXPECT_EQ(reader.ReadLine(10), "");
  EXPECT_EQ(reader.stream(), nullptr);
}

}  // namespace
}  // namespace lomaxit
