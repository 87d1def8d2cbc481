// The line sources: a Windows-1251 file passes as it is; a UTF-8 file is split on its own
// bytes and each line converted whole, a line that does not convert rejected with its reason.
// Either rejects a line longer than 32768 bytes whole and counts the lines a run left unread;
// auto decides between them, and files that are no text of lines are refused or stopped.
#include "import/line_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "import/cp1251.h"
#include "tests/import/test_util.h"
#include "tests/support/failing_stream.h"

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

enum class Kind { kCp1251, kUtf8 };

std::unique_ptr<LineSource> MakeSource(Kind kind, ByteStream* stream) {
  if (kind == Kind::kUtf8) return std::make_unique<Utf8Source>(stream);
  return std::make_unique<Cp1251Source>(stream);
}

const char* Name(Kind kind) {
  return kind == Kind::kUtf8 ? "UTF-8" : "Windows-1251";
}

constexpr const char* kTooLong = "the line is longer than 32768 bytes";

// A line is counted on the file's bytes without its line end: up to 32768 it comes whole, a
// longer one is rejected whole with its first 32768 bytes and reading goes on after it.
TEST(LineSources, LinesLongerThan32768BytesAreRejectedWhole) {
  const std::string x32767(32767, 'x'), x32768(32768, 'x');
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> lines;  // "" for a rejected line
  };
  const Case cases[] = {
      {"32767 bytes: the CR read at the limit", x32767 + "\r\nshort\r\n", {x32767, "short"}},
      {"32768 bytes", x32768 + "\r\nshort\r\n", {x32768, "short"}},
      {"32768 bytes, second line", "a\r\n" + x32768 + "\r\nb\r\n", {"a", x32768, "b"}},
      {"32768 bytes in a bare-LF file", "a\n" + x32768 + "\nshort\n", {"a", x32768, "short"}},
      {"32768 bytes, last line without line end", "a\r\n" + x32768, {"a", x32768}},
      {"32769 bytes", std::string(32769, 'x') + "\r\nshort\r\n", {"", "short"}},
      {"32768 bytes and a bare CR", x32768 + "\rz\r\nshort\r\n", {"", "short"}},
      {"40000 bytes in a bare-LF file", "a\n" + std::string(40000, 'x') + "\nb\n", {"a", "", "b"}},
      {"40000 bytes, last line without line end", "a\r\n" + std::string(40000, 'x'), {"a", ""}},
      {"1 MiB, then an over-long line, then a short one",
       std::string(1 << 20, 'x') + "\r\n" + std::string(32769, 'x') + "\r\nb\r\n",
       {"", "", "b"}},
      // the rejected line does not end the run; the empty line after it does
      {"over-long line then an empty line", std::string(40000, 'x') + "\r\n\r\nb\r\n", {""}},
  };
  for (Kind kind : {Kind::kCp1251, Kind::kUtf8}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(Name(kind)) + ": " + c.name);
      MemoryStream stream(c.data);
      auto source = MakeSource(kind, &stream);
      const auto lines = ReadAll(*source);
      ASSERT_EQ(lines.size(), c.lines.size());
      for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i + 1));
        if (c.lines[i].empty()) {
          EXPECT_EQ(lines[i].status.code(), Status::Code::kRejected);
          EXPECT_EQ(lines[i].status.message(), kTooLong);
          EXPECT_EQ(lines[i].text, "");
          EXPECT_EQ(lines[i].raw, x32768);
        } else {
          EXPECT_TRUE(lines[i].status.ok()) << lines[i].status.message();
          EXPECT_EQ(lines[i].text, c.lines[i]);
          EXPECT_EQ(lines[i].raw, c.lines[i]);
        }
      }
    }
  }
}

// The limit is on the file's bytes: 16384 two-byte characters fit, one more does not, and the
// rejected line keeps the file's first 32768 bytes.
TEST(Utf8Source, TheLimitCountsTheFilesBytesNotTheCharacters) {
  std::string fits, tooLong;
  for (int i = 0; i < 16384; ++i) fits += "Ж";
  tooLong = fits + "Ж";
  const auto lines = ReadUtf8(fits + "\r\n" + tooLong + "\r\nend\r\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].status.ok());
  EXPECT_EQ(lines[0].text, std::string(16384, '\xC6'));
  EXPECT_EQ(lines[1].status.message(), kTooLong);
  EXPECT_EQ(lines[1].raw, fits);
  EXPECT_EQ(lines[2].text, "end");
}

// What a run leaves unread after its empty line: the lines that are not empty, an over-long
// line counted once.
TEST(LineSources, CountRemainingLines) {
  struct Case {
    const char* name;
    std::string data;
    bool runFirst;  // read up to the line that ends a run before counting
    int64_t count;
  };
  const std::string huge(100000, 'x');
  const Case cases[] = {
      {"the data had ended", "a\r\nb\r\n", true, 0},
      {"the data had ended without line end", "a\r\nb", true, 0},
      {"empty data", "", true, 0},
      {"lines after the empty line", "a\r\n\r\nb\r\nc\r\n", true, 2},
      {"empty lines after it not counted", "a\r\n\r\nb\r\n\r\n\r\nc\r\n\r\n", true, 2},
      {"last line without line end", "a\r\n\r\nb\r\nc", true, 2},
      {"only empty lines after it", "a\r\n\r\n\r\n\r\n", true, 0},
      {"an over-long line counts once", "a\r\n\r\n" + huge + "\r\nb\r\n", true, 2},
      {"an over-long last line without line end", "\r\n" + huge, true, 1},
      {"a line of dropped bytes only is empty", "a\r\n\r\n\n\r\nb\r\n", true, 1},
      {"bare-LF file", "a\n\nb\nc\n\nd", true, 3},
      {"a line that does not decode counts", "a\r\n\r\nZo\xC3\xAB\r\n", true, 1},
      {"counted before any line was read", "a\r\n\r\nb\r\n", false, 2},
  };
  for (Kind kind : {Kind::kCp1251, Kind::kUtf8}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(Name(kind)) + ": " + c.name);
      MemoryStream stream(c.data);
      auto source = MakeSource(kind, &stream);
      if (c.runFirst) ReadAll(*source);
      EXPECT_EQ(source->CountRemainingLines(), c.count);
      EXPECT_EQ(source->Position(), c.data.size());
      EXPECT_EQ(source->CountRemainingLines(), 0);  // nothing left now
      SourceLine line;
      source->Next(&line);
      EXPECT_TRUE(line.EndsRun());
    }
  }
}

TEST(LineSources, CountRemainingLinesAndTheByteOrderMark) {
  const std::string data =
      "\xEF\xBB\xBF"
      "\r\na\r\n";
  {
    // In a UTF-8 file the mark is dropped: the first line is empty.
    MemoryStream stream(data);
    Utf8Source source(&stream);
    EXPECT_EQ(source.CountRemainingLines(), 1);
  }
  {
    MemoryStream stream(data);
    Cp1251Source source(&stream);
    EXPECT_EQ(source.CountRemainingLines(), 2);
  }
}

// A line of megabytes without a line end is counted once, without being kept.
TEST(LineSources, CountRemainingLinesOverAHugeLine) {
  const std::string data = "a\r\n\r\n" + std::string(8 << 20, 'x');
  for (Kind kind : {Kind::kCp1251, Kind::kUtf8}) {
    SCOPED_TRACE(Name(kind));
    MemoryStream stream(data);
    auto source = MakeSource(kind, &stream);
    ReadAll(*source);
    EXPECT_EQ(source->CountRemainingLines(), 1);
    EXPECT_EQ(source->Position(), data.size());
  }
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

// A read error is no end of the data: the line it cut off is never handed out, and the next
// line says why reading stopped, for both sources.
TEST(LineSources, AReadErrorEndsTheLinesWithItsReasonAndDropsTheCutLine) {
  for (const bool utf8 : {false, true}) {
    SCOPED_TRACE(utf8 ? "utf-8" : "cp1251");
    test::FailingStream stream("1;A\r\n2;B\r\n3;Cu");
    std::unique_ptr<LineSource> source;
    if (utf8)
      source = std::make_unique<Utf8Source>(&stream);
    else
      source = std::make_unique<Cp1251Source>(&stream);
    SourceLine line;
    source->Next(&line);
    EXPECT_EQ(line.text, "1;A");
    source->Next(&line);
    EXPECT_EQ(line.text, "2;B");
    source->Next(&line);
    EXPECT_EQ(line.status.code(), Status::Code::kIoError);
    EXPECT_EQ(line.status.message(), "reading the input failed: EIO");
    EXPECT_EQ(line.text, "");
    EXPECT_EQ(line.Raw(), "");
    EXPECT_FALSE(line.EndsRun());
  }
}

// The start of the data as read ahead for the line-end style, and then every line from the
// first: looking at the head takes nothing from the lines.
TEST(LineSources, TheHeadIsServedAgainAsTheFirstLines) {
  MemoryStream stream("Id;Name\r\n1;A\r\n");
  Cp1251Source source(&stream);
  bool whole = false;
  EXPECT_EQ(source.Head(&whole), "Id;Name\r\n1;A\r\n");
  EXPECT_TRUE(whole);
  const std::vector<Got> lines = ReadAll(source);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Id;Name");
  EXPECT_EQ(lines[1].text, "1;A");
}

// --input-encoding auto: lines of ASCII alone read the same either way; the 64 KiB from the
// first byte above 127 decide between UTF-8 (converted) and Windows-1251 (as it is).
TEST(TextSource, AutoDecidesOnTheFirst64KiBWithAByteAbove127) {
  const std::string ascii70k = [] {
    std::string s;
    while (s.size() < 70000) s += "1;Ivanov;Ivan\r\n";
    return s;
  }();
  const size_t asciiLines = ascii70k.size() / 15;
  // A line that starts the window with a two-byte letter, ASCII lines after it, and one more
  // letter whose second byte lies just past the window's end.
  const std::string cutAtTheEnd = [] {
    std::string s = "\xD0\xAF\n";  // "Я": the window starts here, its rest after the LF
    // The window holds 65534 bytes after the first line: these 65533, then the first byte of
    // the letter; its second is the first byte past the window.
    s += std::string(65532, 'a') + "\n";
    s += "\xD0\xAF\n";
    return s;
  }();
  struct Case {
    const char* name;
    std::string data;
    TextEncoding taken;
    size_t line;       // which line to look at (from 0)
    std::string text;  // what it reads as
  };
  const Case cases[] = {
      {"UTF-8 with a byte-order mark: dropped", "\xEF\xBB\xBFId;Имя\r\n1;Пётр\r\n",
       TextEncoding::kUtf8, 0, "Id;\xC8\xEC\xFF"},
      {"UTF-8 without a mark", "Id;Имя\r\n1;Пётр\r\n", TextEncoding::kUtf8, 1,
       "1;\xCF\xB8\xF2\xF0"},
      {"Windows-1251", "Id;\xC8\xEC\xFF\r\n1;\xCF\xE5\xF2\xF0\r\n", TextEncoding::kCp1251, 1,
       "1;\xCF\xE5\xF2\xF0"},
      {"a mark before bytes that are not UTF-8 stays", "\xEF\xBB\xBFId;\xC8\xEC\xFF\r\n",
       TextEncoding::kCp1251, 0, "\xEF\xBB\xBFId;\xC8\xEC\xFF"},
      {"a mark before ASCII alone counts as UTF-8", "\xEF\xBB\xBFId;Name\r\n1;A\r\n",
       TextEncoding::kUtf8, 0, "Id;Name"},
      {"UTF-8 after 70000 bytes of ASCII", ascii70k + "2;Пётр\r\n", TextEncoding::kUtf8, asciiLines,
       "2;\xCF\xB8\xF2\xF0"},
      {"Windows-1251 after 70000 bytes of ASCII", ascii70k + "2;\xCF\xE5\xF2\xF0\r\n",
       TextEncoding::kCp1251, asciiLines, "2;\xCF\xE5\xF2\xF0"},
      {"valid UTF-8, then a Windows-1251 byte in the window", "1;Пётр\r\n2;\xCF\xE5\r\n",
       TextEncoding::kCp1251, 0, "1;Пётр"},
      {"a sequence cut by the end of the window counts as valid", cutAtTheEnd, TextEncoding::kUtf8,
       0, "\xDF"},
      {"ASCII alone: undecided, as it is", "1;Ivanov\r\n", TextEncoding::kAuto, 0, "1;Ivanov"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream stream(c.data);
    TextSource source(&stream, TextEncoding::kAuto);
    ASSERT_TRUE(source.CheckStart().ok());
    const std::vector<Got> lines = ReadAll(source);
    EXPECT_EQ(source.Encoding(), c.taken);
    ASSERT_LT(c.line, lines.size());
    EXPECT_TRUE(lines[c.line].status.ok()) << lines[c.line].status.message();
    EXPECT_EQ(lines[c.line].text, c.text);
    // The lines before the decision read as they are.
    if (c.line == asciiLines) {
      for (size_t i = 0; i < c.line; ++i) ASSERT_EQ(lines[i].text, "1;Ivanov;Ivan");
    }
  }
}

// A file that no line of it could be read from right is refused before its first line.
TEST(TextSource, CheckStartRefusesCrOnlyLineEndsAndWideByteOrderMarks) {
  struct Case {
    const char* name;
    std::string data;
    TextEncoding asked;
    std::string says;  // "" when it is read
  };
  const Case cases[] = {
      {"CR-only line ends", "Id;Name\r1;A\r2;B\r", TextEncoding::kAuto, "CR-only"},
      {"CR-only line ends, forced Windows-1251", "a\rb\r", TextEncoding::kCp1251, "CR-only"},
      {"one CR and no LF", "a\rb", TextEncoding::kAuto, ""},
      {"CR LF", "a\r\nb\r\n", TextEncoding::kAuto, ""},
      {"UTF-16LE", std::string("\xFF\xFEI\0d\0\r\0\n\0", 10), TextEncoding::kAuto, "UTF-16LE"},
      {"UTF-16BE", std::string("\xFE\xFF\0I\0d", 6), TextEncoding::kAuto, "UTF-16BE"},
      {"UTF-32LE", std::string("\xFF\xFE\0\0I\0\0\0", 8), TextEncoding::kAuto, "UTF-32LE"},
      {"UTF-32BE", std::string("\0\0\xFE\xFF\0\0\0I", 8), TextEncoding::kAuto, "UTF-32BE"},
      {"UTF-16LE mark, forced Windows-1251: read", "\xFF\xFEId\r\n", TextEncoding::kCp1251, ""},
      {"UTF-8 mark", "\xEF\xBB\xBFId\r\n", TextEncoding::kAuto, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream stream(c.data);
    TextSource source(&stream, c.asked);
    const Status s = source.CheckStart();
    if (c.says.empty()) {
      EXPECT_TRUE(s.ok()) << s.message();
      continue;
    }
    EXPECT_EQ(s.code(), Status::Code::kRejected);
    EXPECT_NE(s.message().find(c.says), std::string::npos) << s.message();
  }
}

// No text holds a NUL byte: the line is rejected with its reason, whatever the encoding, and
// the lines after it go on.
TEST(TextSource, ALineWithANulByteIsRejected) {
  const std::string data = std::string("1;Iv\0an\r\n", 9) + "2;B\r\n";
  for (TextEncoding e : {TextEncoding::kAuto, TextEncoding::kCp1251, TextEncoding::kUtf8}) {
    SCOPED_TRACE(EncodingName(e));
    MemoryStream stream(data);
    TextSource source(&stream, e);
    SourceLine line;
    source.Next(&line);
    EXPECT_EQ(line.status.code(), Status::Code::kRejected);
    EXPECT_EQ(line.reason, RejectReason::kNulByte);
    EXPECT_NE(line.status.message().find("NUL byte (byte 5)"), std::string::npos)
        << line.status.message();
    EXPECT_EQ(line.text, "");
    EXPECT_EQ(line.Raw(), std::string("1;Iv\0an", 7));
    EXPECT_FALSE(line.EndsRun());
    source.Next(&line);
    EXPECT_TRUE(line.status.ok());
    EXPECT_EQ(line.reason, RejectReason::kNone);
    EXPECT_EQ(line.text, "2;B");
  }
}

// A stream that never ends and never gives a line end, as /dev/zero.
class EndlessZeros : public ByteStream {
 public:
  bool ReadByte(uint8_t& b) override {
    b = 0;
    ++pos_;
    return true;
  }
  uint64_t Position() const override { return pos_; }

 private:
  uint64_t pos_ = 0;
};

// A line that has not ended after 64 MiB ends the reading as unreadable input, and stays so;
// counting what is left ends too.
TEST(TextSource, AnEndlessLineEndsTheReadingAsUnreadable) {
  for (TextEncoding e : {TextEncoding::kAuto, TextEncoding::kCp1251, TextEncoding::kUtf8}) {
    SCOPED_TRACE(EncodingName(e));
    EndlessZeros stream;
    TextSource source(&stream, e);
    SourceLine line;
    source.Next(&line);
    EXPECT_EQ(line.status.code(), Status::Code::kIoError);
    EXPECT_TRUE(EndsReading(line.status));
    EXPECT_NE(line.status.message().find("64 MiB"), std::string::npos) << line.status.message();
    EXPECT_EQ(source.ReadStatus().code(), Status::Code::kIoError);
    EXPECT_LT(stream.Position(), static_cast<uint64_t>(kEndlessLine + (1 << 20)));
    source.Next(&line);
    EXPECT_EQ(line.status.code(), Status::Code::kIoError);
    EXPECT_EQ(source.CountRemainingLines(), 0);
  }
  // After an empty line, counting the rest runs into it as well.
  struct Then : EndlessZeros {
    std::string head = "a\r\n\r\nb\r\n";
    size_t at = 0;
    bool ReadByte(uint8_t& b) override {
      if (at < head.size()) {
        b = static_cast<uint8_t>(head[at++]);
        return true;
      }
      return EndlessZeros::ReadByte(b);
    }
  } stream;
  Cp1251Source source(&stream);
  SourceLine line;
  source.Next(&line);
  EXPECT_EQ(line.text, "a");
  source.Next(&line);
  EXPECT_TRUE(line.EndsRun());
  EXPECT_EQ(source.CountRemainingLines(), 1);
  EXPECT_EQ(source.ReadStatus().code(), Status::Code::kIoError);
}

// A regular file cut while it is read (an export rewritten under the run) is a read error,
// never its end: the line cut off is not handed out. The file is cut between two reads of the
// stream, at a point the test chooses.
TEST(TextSource, AFileCutWhileItIsReadIsAReadError) {
  importtest::ScratchDir dir;
  std::string data;
  for (int i = 0; data.size() < 300000; ++i) data += std::to_string(i) + ";Ivanov;Ivan\r\n";
  struct Case {
    const char* name;
    int64_t cutTo;  // -1: not cut
  };
  const Case cases[] = {
      {"not cut", -1},
      {"cut below the bytes read", 100000},
      {"cut to the bytes read", 131072},
      {"cut to nothing", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("cut.txt");
    importtest::WriteBytes(path, data);
    std::unique_ptr<FileStream> file;
    ASSERT_TRUE(FileStream::Open(path, &file).ok());
    bool cut = false;
    file->SetBeforeRead([&](uint64_t bytesRead) {
      if (c.cutTo < 0 || bytesRead != 131072) return;
      std::error_code ec;
      std::filesystem::resize_file(path, static_cast<uintmax_t>(c.cutTo), ec);
      cut = !ec;
    });
    Cp1251Source source(file.get());
    SourceLine line;
    std::string got;
    for (source.Next(&line); line.status.ok() && !line.EndsRun(); source.Next(&line))
      got += line.text + "\r\n";
#ifdef _WIN32
    // The file is open with no sharing granted: nobody may cut it while it is read.
    EXPECT_FALSE(cut);
#else
    EXPECT_EQ(cut, c.cutTo >= 0);
#endif
    if (!cut) {
      EXPECT_TRUE(line.EndsRun());
      EXPECT_TRUE(source.ReadStatus().ok());
      EXPECT_EQ(got, data);
      continue;
    }
    EXPECT_EQ(line.status.code(), Status::Code::kIoError);
    EXPECT_NE(line.status.message().find("cut while it was read"), std::string::npos)
        << line.status.message();
    EXPECT_EQ(source.ReadStatus().code(), Status::Code::kIoError);
    // Whole lines only, all from before the cut.
    EXPECT_LE(got.size(), 131072u);
    EXPECT_GT(got.size(), 131072u - 20);
    EXPECT_EQ(got, data.substr(0, got.size()));
    EXPECT_EQ(source.CountRemainingLines(), 0);
  }
}

// Why a file was not read, or not to its end, as a value a front end words in its own
// language: what CheckStart refused, an endless line, a read error, a file cut while read.
TEST(TextSource, FaultSaysWhyTheInputWasNotRead) {
  {
    MemoryStream plain("1;A\r\n2;B\r\n");
    TextSource source(&plain, TextEncoding::kAuto);
    ASSERT_TRUE(source.CheckStart().ok());
    SourceLine line;
    for (source.Next(&line); !line.EndsRun(); source.Next(&line)) {
    }
    EXPECT_EQ(source.Fault(), InputFault::kNone);
    EXPECT_EQ(source.WideMark(), "");
  }
  const struct {
    const char* name;
    std::string data;
    InputFault fault;
    std::string_view mark;
  } refused[] = {
      {"CR-only", "Id;Name\r1;A\r2;B\r", InputFault::kCrOnly, ""},
      {"UTF-16LE", std::string("\xFF\xFEI\0d\0\r\0\n\0", 10), InputFault::kWideMark, "UTF-16LE"},
      {"UTF-32BE", std::string("\0\0\xFE\xFF\0\0\0I", 8), InputFault::kWideMark, "UTF-32BE"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    MemoryStream stream(c.data);
    TextSource source(&stream, TextEncoding::kAuto);
    EXPECT_FALSE(source.CheckStart().ok());
    EXPECT_EQ(source.Fault(), c.fault);
    EXPECT_EQ(source.WideMark(), c.mark);
  }
  {
    EndlessZeros zeros;
    TextSource source(&zeros, TextEncoding::kAuto);
    SourceLine line;
    source.Next(&line);
    EXPECT_EQ(source.Fault(), InputFault::kEndlessLine);
  }
  {
    test::FailingStream failing("1;A\r\n2;B");
    TextSource source(&failing, TextEncoding::kAuto);
    SourceLine line;
    for (source.Next(&line); line.status.ok() && !line.EndsRun(); source.Next(&line)) {
    }
    EXPECT_EQ(line.status.code(), Status::Code::kIoError);
    EXPECT_EQ(source.Fault(), InputFault::kReadFailed);
  }
#ifndef _WIN32  // there the file is open with no sharing granted: nobody may cut it
  {
    importtest::ScratchDir dir;
    std::string data;
    for (int i = 0; data.size() < 300000; ++i) data += std::to_string(i) + ";Ivanov;Ivan\r\n";
    const std::string path = dir.File("cut.txt");
    importtest::WriteBytes(path, data);
    std::unique_ptr<FileStream> file;
    ASSERT_TRUE(FileStream::Open(path, &file).ok());
    file->SetBeforeRead([&](uint64_t bytesRead) {
      if (bytesRead == 131072) std::filesystem::resize_file(path, 100000);
    });
    TextSource source(file.get(), TextEncoding::kAuto);
    SourceLine line;
    for (source.Next(&line); line.status.ok() && !line.EndsRun(); source.Next(&line)) {
    }
    EXPECT_EQ(line.status.code(), Status::Code::kIoError);
    EXPECT_EQ(source.Fault(), InputFault::kCut);
  }
#endif
}

}  // namespace
}  // namespace lomaxit
