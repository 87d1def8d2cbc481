// The UTF-8 line stream: the run sees converted lines in the file's numbering, and lines
// that do not convert are always rejected by the splitter.
#include "cli/utf8_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import/line_reader.h"
#include "import/profile.h"
#include "import/row.h"
#include "import/run.h"

namespace lomaxit::cli {
namespace {

// The raw data, the converting stream over it and every line the run's reader gets from it.
struct Read {
  explicit Read(const std::string& data) : raw(data), stream(&raw) {
    LineReader reader(&stream);
    for (std::string l = reader.ReadLine(); !l.empty(); l = reader.ReadLine()) lines.push_back(l);
  }
  MemoryStream raw;
  Utf8LineStream stream;
  std::vector<std::string> lines;
};

std::vector<std::string> ReadAll(const std::string& data) {
  return Read(data).lines;
}

TEST(Utf8Lines, ConvertsEachLine) {
  Read r("Таб;ФИО\r\n1;Пётр\r\n2;Zoë 中\r\n3;€\r\n");
  const auto& lines = r.lines;
  Utf8LineStream* s = &r.stream;
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "\xD2\xE0\xE1;\xD4\xC8\xCE");
  EXPECT_EQ(lines[1], "1;\xCF\xB8\xF2\xF0");
  EXPECT_EQ(lines[2], ";");  // does not convert
  EXPECT_EQ(lines[3], "3;\x88");
  ASSERT_NE(s->Find(3), nullptr);
  EXPECT_EQ(s->Find(3)->raw, "2;Zoë 中");
  EXPECT_NE(s->Find(3)->failure.find("U+00EB"), std::string::npos) << s->Find(3)->failure;
  EXPECT_EQ(s->Find(2)->failure, "");
  EXPECT_EQ(s->Find(2)->raw, "1;Пётр");
  s->Forget(3);
  EXPECT_EQ(s->Find(3), nullptr);
  EXPECT_NE(s->Find(4), nullptr);
}

TEST(Utf8Lines, DropsTheByteOrderMark) {
  Read r(
      "\xEF\xBB\xBF"
      "1;А\n2;Б\n");
  const auto& lines = r.lines;
  Utf8LineStream* s = &r.stream;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "1;\xC0");
  EXPECT_EQ(s->Find(1)->raw, "1;А");
}

TEST(Utf8Lines, EndsAtTheFirstEmptyLineAndKeepsLastLineWithoutEnd) {
  EXPECT_EQ(ReadAll("a\r\n\r\nb\r\n"), std::vector<std::string>{"a"});
  EXPECT_EQ(ReadAll("a\r\nb"), (std::vector<std::string>{"a", "b"}));
}

TEST(Utf8Lines, LongLinesAreSplitWhereTheFileReaderSplitsThem) {
  const std::string longLine(kLineLimit + 10, 'x');
  const auto lines = ReadAll(longLine + "\r\nshort\r\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), static_cast<size_t>(kLineLimit));
  EXPECT_EQ(lines[1], std::string(10, 'x'));
  EXPECT_EQ(lines[2], "short");
}

TEST(Utf8Lines, AFailedLineIsAlwaysRejectedBySplitter) {
  TImportProfile profile;
  profile.Id = 0;
  profile.LastName = 1;
  Row row(profile);
  EXPECT_FALSE(row.ParseLine(";"));
  TImportProfile noId;
  noId.FullName = 3;
  Row row2(noId);
  EXPECT_FALSE(row2.ParseLine(";"));
}

}  // namespace
}  // namespace lomaxit::cli
