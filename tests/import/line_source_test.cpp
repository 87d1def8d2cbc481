// The line sources: a Windows-1251 file passes as it is; a UTF-8 file is split on its own
// bytes and each line converted whole, a line that does not convert rejected with its reason.
#include "import/line_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lomaxit {
namespace {

struct Got {
  std::string text;
  std::string raw;
  Status status;
};

// Every line up to the one that ends the run.
std::vector<Got> ReadAll(LineSource& source) {
  std::vector<Got> out;
  SourceLine line;
  for (source.Next(&line); !line.EndsRun(); source.Next(&line))
    out.push_back({line.text, line.Raw(), line.status});
  return out;
}

std::vector<Got> ReadUtf8(const std::string& data) {
  MemoryStream stream(data);
  Utf8Source source(&stream);
  return ReadAll(source);
}

TEST(Utf8Source, ConvertsEachLineAndRejectsOneThatCannotBeHeld) {
  const auto lines = ReadUtf8("Таб;ФИО\r\n1;Пётр\r\n2;Zoë 中\r\n3;€\r\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "\xD2\xE0\xE1;\xD4\xC8\xCE");
  EXPECT_EQ(lines[1].text, "1;\xCF\xB8\xF2\xF0");
  EXPECT_EQ(lines[1].raw, "1;Пётр");
  EXPECT_TRUE(lines[1].status.ok());

  EXPECT_EQ(lines[2].text, "");
  EXPECT_EQ(lines[2].raw, "2;Zoë 中");
  EXPECT_EQ(lines[2].status.code(), Status::Code::kRejected);
  EXPECT_NE(lines[2].status.message().find("U+00EB"), std::string::npos)
      << lines[2].status.message();

  EXPECT_EQ(lines[3].text, "3;\x88");
}

TEST(Utf8Source, DropsTheByteOrderMarkOfTheFirstLineOnly) {
  const auto lines = ReadUtf8(
      "\xEF\xBB\xBF"
      "1;А\n\xEF\xBB\xBF;Б\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "1;\xC0");
  EXPECT_EQ(lines[0].raw, "1;А");
  // U+FEFF has no Windows-1251 byte: inside the file it is data, and rejected.
  EXPECT_EQ(lines[1].status.code(), Status::Code::kRejected);
}

TEST(Utf8Source, EndsAtTheFirstEmptyLineAndKeepsLastLineWithoutEnd) {
  auto texts = [](const std::string& data) {
    std::vector<std::string> t;
    for (const Got& g : ReadUtf8(data)) t.push_back(g.text);
    return t;
  };
  EXPECT_EQ(texts("a\r\n\r\nb\r\n"), std::vector<std::string>{"a"});
  EXPECT_EQ(texts("a\r\nb"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(texts("\xEF\xBB\xBF\r\nb\r\n"), std::vector<std::string>{});
}

TEST(Utf8Source, LongLinesAreSplitWhereTheFileReaderSplitsThem) {
  const std::string longLine(kLineLimit + 10, 'x');
  const auto lines = ReadUtf8(longLine + "\r\nshort\r\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text.size(), static_cast<size_t>(kLineLimit));
  EXPECT_EQ(lines[1].text, std::string(10, 'x'));
  EXPECT_EQ(lines[2].text, "short");
}

TEST(Cp1251Source, PassesTheBytesAsTheyAre) {
  MemoryStream stream("1;\xCF\xE5\xF2\xF0\r\n2;\xEF\xBB\xBF\r\n\r\n3\r\n");
  Cp1251Source source(&stream);
  const auto lines = ReadAll(source);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "1;\xCF\xE5\xF2\xF0");
  EXPECT_EQ(lines[0].raw, lines[0].text);
  EXPECT_EQ(lines[1].text, "2;\xEF\xBB\xBF");
  EXPECT_TRUE(lines[1].status.ok());
}

}  // namespace
}  // namespace lomaxit
