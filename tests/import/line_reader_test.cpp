// The line reader ReadLine with its two line-end styles: CR LF files read by
// the classic rules (a CR arms the LF), bare-LF files line by line.
#include "import/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import/stream.h"
#include "tests/import/test_util.h"

namespace lomaxit {
namespace {

using importtest::Repeat;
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
      {"CR just before LF dropped", "abc\ndef\r\nghi\n", {"abc", "def", "ghi"}},
      {"CR LF on every later line", "a\nb\r\nc\r\n", {"a", "b", "c"}},
      {"missing final line end", "abc\ndef", {"abc", "def"}},
      {"empty line in the middle", "a\n\nb\n", {"a", "", "b"}},
      {"empty line as CR LF", "a\nb\r\n\r\nc\n", {"a", "b", "", "c"}},
      {"first line empty", "\nabc\n", {"", "abc"}},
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

TEST(ReadLine, StreamStaysJustAfterTheLastByteRead) {
  MemoryStream stream(Repeat('X', 32768) + "\r\nnext\r\n");
  LineReader reader(&stream);
  EXPECT_EQ(reader.ReadLine(), Repeat('X', 32768));
  EXPECT_EQ(stream.Position(), 32768u);
  EXPECT_EQ(reader.ReadLine(), "");
  EXPECT_EQ(stream.Position(), 32770u);
  EXPECT_EQ(reader.ReadLine(), "next");
  EXPECT_EQ(stream.Position(), 32776u);
}

TEST(ReadLine, WithoutAStreamGivesEmptyText) {
  LineReader reader(nullptr);
  EXPECT_EQ(reader.ReadLine(), "");
  EXPECT_EQ(reader.ReadLine(10), "");
  EXPECT_EQ(reader.stream(), nullptr);
}

}  // namespace
}  // namespace lomaxit
