// Hostile input files: nothing crashes, the reader's memory stays bounded by its line limit,
// every line is counted once, and whatever is stored is stored exactly as it stood.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "import/line_reader.h"
#include "import/row.h"
#include "import/run.h"
#include "tests/db/db_test_support.h"

namespace lomaxit {
namespace {

// Produces `size` bytes made by `pattern` on the fly, so a huge input never sits in memory.
class GeneratedStream : public ByteStream {
 public:
  GeneratedStream(uint64_t size, uint8_t (*pattern)(uint64_t)) : size_(size), pattern_(pattern) {}
  bool ReadByte(uint8_t& b) override {
    if (pos_ >= size_) return false;
    b = pattern_(pos_++);
    return true;
  }
  uint64_t Position() const override { return pos_; }
  uint64_t Size() const override { return size_; }

 private:
  uint64_t size_;
  uint64_t pos_ = 0;
  uint8_t (*pattern_)(uint64_t);
};

// Keeps the fields of every written row; checks each line's length against the limit.
class Recorder : public RowWriter, public RunObserver {
 public:
  Status ImportRow(const Row& row) override {
    written.push_back(row.GetLastName());
    return Status::OK();
  }
  void LineDone(int64_t, const std::string& line, const Status& result) override {
    longest = std::max(longest, line.size());
    if (!result.ok()) ++rejected;
  }
  std::vector<std::string> written;
  size_t longest = 0;
  int rejected = 0;
};

struct Counts {
  int32_t records, errors;
  size_t written, longest;
};

Counts RunOver(ByteStream& stream, const TImportProfile& profile) {
  Row row(profile);
  Recorder rec;
  Cp1251Source reader(&stream);
  ImportRun run;
  EXPECT_TRUE(run.Run(reader, false, row, rec, rec).ok());
  EXPECT_EQ(run.ErrorCount, rec.rejected);
  EXPECT_EQ(static_cast<size_t>(run.Records - run.ErrorCount), rec.written.size());
  return {run.Records, run.ErrorCount, rec.written.size(), rec.longest};
}

TImportProfile NameAndCard() {
  TImportProfile p;
  p.LastName = 0;
  p.Card = 1;
  return p;
}

TEST(HostileInput, HundredMegabytesWithoutLineEndEndTheRunAsUnreadable) {
  // 'a' with a semicolon now and then, and no line end: after 64 MiB it is no line of a text
  // file, and the run ends there, as at a read error, instead of reading on for ever. Only the
  // line's first 32768 bytes are ever held.
  GeneratedStream s(100ull << 20,
                    [](uint64_t i) -> uint8_t { return i % 1000 == 999 ? ';' : 'a'; });
  TImportProfile p = NameAndCard();
  Row row(p);
  Recorder rec;
  Cp1251Source source(&s);
  ImportRun run;
  const Status ended = run.Run(source, false, row, rec, rec);
  EXPECT_EQ(ended.code(), Status::Code::kIoError) << ended.message();
  EXPECT_NE(ended.message().find("64 MiB"), std::string::npos) << ended.message();
  EXPECT_EQ(run.Records, 0);
  EXPECT_TRUE(rec.written.empty());
  EXPECT_LT(s.Position(), s.Size());
  EXPECT_GE(s.Position(), static_cast<uint64_t>(kEndlessLine));
}

// A line of tens of megabytes between two ordinary lines: the run rejects it and goes on, as
// long as it ends within 64 MiB.
TEST(HostileInput, SixtyMegabyteLineBetweenTwoPeople) {
  constexpr uint64_t kHuge = 60ull << 20;
  GeneratedStream s(5 + kHuge + 7, [](uint64_t i) -> uint8_t {
    static const char kHead[] = "A;1\r\n", kTail[] = "\r\nB;2\r\n";
    if (i < 5) return kHead[i];
    if (i >= 5 + kHuge) return kTail[i - 5 - kHuge];
    // The line ends in what reads like a person.
    const char kPerson[] = "Ivanov;3";
    if (i >= 5 + kHuge - 8) return kPerson[i - (5 + kHuge - 8)];
    return 'a';
  });
  TImportProfile p = NameAndCard();
  Row row(p);
  Recorder rec;
  Cp1251Source source(&s);
  ImportRun run;
  EXPECT_TRUE(run.Run(source, false, row, rec, rec).ok());
  EXPECT_EQ(run.Records, 3);
  EXPECT_EQ(run.ErrorCount, 1);
  EXPECT_EQ(rec.written, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(rec.longest, static_cast<size_t>(kLineLimit));
  EXPECT_EQ(s.Position(), s.Size());
}

TEST(HostileInput, TableOfHostileFiles) {
  std::mt19937 rng(7);
  std::string garbage(1 << 20, '\0');
  for (char& ch : garbage) ch = static_cast<char>(rng());
  // A random file may hold an empty line early; what matters is that nothing breaks and the
  // counts agree.
  std::string semicolons(100000, ';');
  std::string nuls = std::string("Ivanov\0\0\0;12", 13) + "\r\n" + std::string(50, '\0') + "\r\n";
  // 0x98 has no character in Windows-1251; the bytes must pass through untouched.
  std::string invalid1251 = "\x98\xCF\xE5\xF2\x98;1\r\n";

  struct Case {
    const char* name;
    std::string data;
    int32_t records;  // -1: any
    int32_t errors;   // -1: any
  } cases[] = {
      {"binary garbage", garbage, -1, -1},
      // One line, too long.
      {"100,000 semicolons", semicolons, 1, 1},
      // The bytes after the first 32768 read as a person; the line is rejected whole.
      {"a person after 32768 bytes", std::string(32768, ';') + "Ivanov;1\r\nPetrov;2\r\n", 2, 1},
      {"a person after 32768 bytes in a bare-LF file",
       "x;1\n" + std::string(32768, 'x') + "Ivanov;1\nPetrov;2\n", 3, 1},
      {"NUL bytes", nuls, 2, 2},  // no text holds a NUL: both lines are rejected
      {"invalid Windows-1251 bytes", invalid1251, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream s(c.data);
    Counts n = RunOver(s, NameAndCard());
    if (c.records >= 0) {
      EXPECT_EQ(n.records, c.records);
    }
    if (c.errors >= 0) {
      EXPECT_EQ(n.errors, c.errors);
    }
    EXPECT_LE(n.longest, static_cast<size_t>(kLineLimit));
  }
}

TEST(HostileInput, InvalidWindows1251BytesReachTheWriterUnchanged) {
  TImportProfile p = NameAndCard();
  Row row(p);
  ASSERT_TRUE(row.ParseLine("\x98\xCF\xE5\xF2\x98;1").ok());
  EXPECT_EQ(row.GetLastName(), "\x98\xCF\xE5\xF2\x98");
}

TEST(HostileInput, HugeAndNegativeColumnNumbersReadAsEmptyFields) {
  TImportProfile p;
  p.LastName = 0;
  for (int32_t col : {INT32_MIN, -2, 100, 1000000, INT32_MAX}) {
    SCOPED_TRACE(col);
    p.FirstName = p.MiddleName = p.Zip = p.City = p.Card = col;
    Row row(p);
    ASSERT_TRUE(row.ParseLine("Ivanov;x;y;z").ok());
    EXPECT_EQ(row.GetFirstName(), " ");
    EXPECT_EQ(row.BuildAddress(), "");
    p.Id = col;  // an unreadable id column rejects every line
    Row withId(p);
    EXPECT_FALSE(withId.ParseLine("Ivanov;x").ok());
    p.Id = -1;
  }
}

// SQL-looking texts and over-long values against a real database.
class HostileRows : public test::WriterTest {};

TEST_F(HostileRows, SqlLookingTextIsStoredLiterally) {
  profile_ = TImportProfile();
  profile_.LastName = 0;
  profile_.FirstName = 1;
  profile_.Department = 2;
  profile_.Acl = 3;
  const std::string evil = "'; DROP TABLE USERS; --";
  // Quoted, so that its semicolons stay inside the field.
  const std::string quoted = "\"" + evil + "\"";
  ASSERT_TRUE(Import(quoted + ";O'Brien;" + quoted + ";' OR '1'='1").ok());
  EXPECT_EQ(probe().Value("SELECT FAMILY FROM USERS"), evil);
  EXPECT_EQ(probe().Value("SELECT NAME FROM USERS"), "O'Brien");
  EXPECT_EQ(probe().Value("SELECT NAME FROM DEPARTMENTS"), evil);
  EXPECT_EQ(probe().Value("SELECT ACC_LVL FROM USERS"), test::kNull);
  EXPECT_EQ(probe().Count("USERS"), 1);
  EXPECT_EQ(probe().Count("ACC_LEVELS"), 4);
}

TEST_F(HostileRows, ValuesLongerThanEveryColumnFailTheRowAndLeaveNothing) {
  profile_ = TImportProfile();
  profile_.LastName = 0;
  profile_.FirstName = 1;
  profile_.Phone = 2;
  profile_.Department = 3;
  const std::string huge(5000, 'x');
  Status s = Import(huge + ";" + huge + ";" + huge + ";" + huge);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(probe().Count("USERS"), 0);
  EXPECT_EQ(probe().Count("DEPARTMENTS"), 0);
  // The cut columns take their first bytes and never fail.
  profile_ = TImportProfile();
  profile_.LastName = 0;
  profile_.DocSer = 1;
  profile_.DocNumber = 2;
  profile_.Position = 3;
  profile_.TAMark = 4;
  ASSERT_TRUE(Import("Ivanov;" + huge + ";" + huge + ";" + huge + ";" + huge).ok());
  EXPECT_EQ(probe().Value("SELECT PASP_SERIES FROM USERS"), std::string(8, 'x'));
  EXPECT_EQ(probe().Value("SELECT \"POSITION\" FROM USERS"), std::string(128, 'x'));
  EXPECT_EQ(probe().Value("SELECT TA_MARK FROM USERS"), std::string(16, 'x'));
}

}  // namespace
}  // namespace lomaxit
