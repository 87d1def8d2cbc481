// The journal's file: what is written is read back as it was, a record cut off or damaged ends
// the reading there, a file that cannot grow stops the journal for good, and old runs are
// pruned. No database.
#include "job/journal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/first_journal_format.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace lomaxit::job {
namespace {

namespace fs = std::filesystem;

// A file in memory that takes at most `limit` bytes, as a full disk does.
class MemoryFile : public JournalFile {
 public:
  MemoryFile(std::string* bytes, size_t limit) : bytes_(bytes), limit_(limit) {}
  Status Append(std::string_view b) override {
    if (bytes_->size() + b.size() > limit_) {
      bytes_->append(b.substr(0, limit_ - bytes_->size()));
      return Status::IoError("the journal could not be written: No space left on device");
    }
    bytes_->append(b);
    return Status::OK();
  }
  Status Sync() override {
    ++syncs;
    return Status::OK();
  }
  int syncs = 0;

 private:
  std::string* bytes_;
  size_t limit_;
};

std::string Folder(const std::string& name) {
  const fs::path p = fs::temp_directory_path() /
                     ("lomaxit-journal-" + name + "-" +
                      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(p);
  return p.string();
}

std::string Save(const std::string& folder, const std::string& bytes) {
  const std::string path = folder + "/run.journal";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

db::RowReport Updated(int32_t id, std::string family) {
  db::RowReport r;
  r.userId = id;
  r.cardCode = 100 + id;
  r.cardChange = db::RowReport::CardChange::kMoved;
  db::RowChanges& c = r.journal;
  c.userWritten = true;
  c.before.assign(18, std::nullopt);
  c.after.assign(18, std::optional<std::string>(""));
  c.before[0] = "old\tname\\with\nbreaks\r";
  c.after[0] = std::move(family);
  c.after[16] = "7";  // DEPT_ID
  // The first card whole, with a column the import never writes and texts that need escaping;
  // the second as an earlier version knew it.
  c.released = {{55, 0, 1, {}}, {56, std::nullopt, std::nullopt, {}}};
  c.released[0].columns = {{"CARD_NUM", "INTEGER", "55"},
                           {"CARD_TYPE", "INTEGER", "0"},
                           {"DB_SEG", "INTEGER", "1"},
                           {"ISSUED_AT", "TIMESTAMP", "2001-02-03 04:05:06.7891"},
                           {"PIN", "VARCHAR(8) CHARACTER SET WIN1251", "\\t\\x\t1\n-=\xCF"},
                           {"VALID_TO", "DATE", std::nullopt}};
  c.previousHolder = 9;
  c.previousStatus = std::nullopt;
  r.departmentsCreated = {"\xCE\xF2\xE4\xE5\xEB"};  // Windows-1251
  return r;
}

TEST(Journal, RecordsReadBackAsWritten) {
  std::string bytes;
  auto file = std::make_unique<MemoryFile>(&bytes, 1 << 20);
  MemoryFile* f = file.get();
  RunInfo info;
  info.file = "people\t1.txt";
  info.fileSize = 42;
  info.database = "host:/db.fdb";
  Journal j(std::move(file), "20260101-000000-abcd", info);
  EXPECT_EQ(f->syncs, 1);  // the header is on disk at once
  ASSERT_TRUE(j.RowWritten(Updated(1, "\xC8\xE2\xE0\xED\xEE\xE2"), true).ok());
  EXPECT_EQ(f->syncs, 2);
  j.RowCommitted();
  ASSERT_TRUE(j.RowWritten(Updated(2, ""), false).ok());  // never committed
  ASSERT_TRUE(j.CallStarts(10, 41).ok());
  ASSERT_TRUE(j.Finish({2, 0, 0, 0, "ok"}).ok());

  const std::string folder = Folder("roundtrip");
  JournalRun run;
  ASSERT_TRUE(ReadJournal(Save(folder, bytes), &run).ok());
  EXPECT_FALSE(run.damaged);
  EXPECT_EQ(run.id, "20260101-000000-abcd");
  EXPECT_EQ(run.info.file, "people\t1.txt");
  EXPECT_EQ(run.info.fileSize, 42);
  EXPECT_EQ(run.info.database, "host:/db.fdb");
  ASSERT_EQ(run.rows.size(), 2u);
  const JournalRow& a = run.rows[0];
  const db::RowReport w = Updated(1, "\xC8\xE2\xE0\xED\xEE\xE2");
  EXPECT_EQ(a.userId, 1);
  EXPECT_TRUE(a.confirmed);
  EXPECT_FALSE(run.rows[1].confirmed);
  EXPECT_EQ(a.cardCode, 101);
  EXPECT_EQ(a.cardChange, db::RowReport::CardChange::kMoved);
  EXPECT_EQ(a.changes.before, w.journal.before);
  EXPECT_EQ(a.changes.after, w.journal.after);
  ASSERT_EQ(a.changes.released.size(), 2u);
  EXPECT_EQ(a.changes.released[0].number, 55);
  EXPECT_EQ(a.changes.released[0].segment, std::optional<int32_t>(1));
  EXPECT_EQ(a.changes.released[1].type, std::nullopt);
  const std::vector<db::StoredValue>& whole = w.journal.released[0].columns;
  ASSERT_EQ(a.changes.released[0].columns.size(), whole.size());
  for (size_t k = 0; k < whole.size(); ++k) {
    const db::StoredValue& v = a.changes.released[0].columns[k];
    EXPECT_EQ(v.column, whole[k].column);
    EXPECT_EQ(v.type, whole[k].type);
    EXPECT_EQ(v.value, whole[k].value) << v.column;
  }
  EXPECT_TRUE(a.changes.released[1].columns.empty());
  EXPECT_EQ(a.changes.previousHolder, std::optional<int32_t>(9));
  EXPECT_EQ(a.changes.previousStatus, std::nullopt);
  ASSERT_EQ(a.departmentsCreated.size(), 1u);
  EXPECT_EQ(a.departmentsCreated[0], std::make_pair(7, std::string("\xCE\xF2\xE4\xE5\xEB")));
  EXPECT_EQ(run.uncertainLines, (std::vector<std::pair<int64_t, int64_t>>{{10, 41}}));
  ASSERT_TRUE(run.summary.has_value());
  EXPECT_EQ(run.summary->records, 2);
  fs::remove_all(folder);
}

// A journal of an earlier version, whose released cards hold their number, type and segment
// alone, reads as it did.
TEST(Journal, AnEarlierVersionsRecordOfReleasedCardsStillReads) {
  const std::string bytes =
      "ec547597 H\t=1\t=20270102-020518-2568\t=2027-01-02 02:05:18\t=import\t=per line\t=b.txt"
      "\t=24\t=e45587bf7d9aad36\t=/tmp/uw/old/x.fdb\t=SYSDBA\t=p.profile\t=\n"
      "768674c8 R\t=1\t=0\t=6553602\t=1\t=0\t=1\t=18\t=Ivanov\t= \t= \t=1\t=\t=\t=\t=\t="
      "\t-\t=\t=\t=\t=\t-\t-\t-\t-\t=18\t=Ivanov\t= \t= \t=1\t=\t=\t=\t=\t=\t-\t=\t=\t=\t="
      "\t-\t-\t-\t-\t=1\t=6553601\t=0\t=1\t=0\t-\t-\n"
      "3dd7ffa7 C\n"
      "c087d459 S\t=2027-01-02 02:05:18\t=1\t=0\t=0\t=0\t=ok\n";
  const std::string folder = Folder("earlier");
  JournalRun run;
  ASSERT_TRUE(ReadJournal(Save(folder, bytes), &run).ok());
  EXPECT_FALSE(run.damaged);
  ASSERT_EQ(run.rows.size(), 1u);
  const db::RowChanges& c = run.rows[0].changes;
  ASSERT_EQ(c.released.size(), 1u);
  EXPECT_EQ(c.released[0].number, 6553601);
  EXPECT_EQ(c.released[0].type, std::optional<int32_t>(0));
  EXPECT_EQ(c.released[0].segment, std::optional<int32_t>(1));
  EXPECT_TRUE(c.released[0].columns.empty());
  EXPECT_TRUE(run.rows[0].confirmed);
  fs::remove_all(folder);
}

// A call's lines stay uncertain until a commit marker follows them: a call that went through
// is closed by its rows' marker, one cut off (or a call after it that was) is not, whether or
// not the run ended.
TEST(Journal, ACallsLinesStayUncertainUntilACommitMarkerFollows) {
  struct Case {
    bool closeFirst, closeSecond, finish;
    std::vector<std::pair<int64_t, int64_t>> uncertain;
  };
  const Case cases[] = {
      {true, true, true, {}},
      {true, false, true, {{5, 8}}},
      {false, true, false, {{1, 4}}},
      {false, false, false, {{1, 4}, {5, 8}}},
  };
  for (const Case& c : cases) {
    std::string bytes;
    {
      Journal j(std::make_unique<MemoryFile>(&bytes, 1 << 20), "id", RunInfo{});
      ASSERT_TRUE(j.CallStarts(1, 4).ok());
      ASSERT_TRUE(j.RowWritten(Updated(1, "A"), true).ok());
      if (c.closeFirst) j.RowCommitted();
      ASSERT_TRUE(j.CallStarts(5, 8).ok());
      ASSERT_TRUE(j.RowWritten(Updated(2, "B"), true).ok());
      if (c.closeSecond) j.RowCommitted();
      if (c.finish) {
        ASSERT_TRUE(j.Finish({8, 0, 0, 0, "ok"}).ok());
      }
    }
    const std::string folder = Folder("calls");
    JournalRun run;
    ASSERT_TRUE(ReadJournal(Save(folder, bytes), &run).ok());
    EXPECT_EQ(run.uncertainLines, c.uncertain) << c.closeFirst << c.closeSecond << c.finish;
    ASSERT_EQ(run.rows.size(), 2u);
    EXPECT_EQ(run.rows[0].confirmed, c.closeFirst || c.closeSecond);
    EXPECT_EQ(run.rows[1].confirmed, c.closeSecond);
    fs::remove_all(folder);
  }
}

TEST(Journal, ACutOrDamagedRecordEndsTheReading) {
  std::string bytes;
  {
    Journal j(std::make_unique<MemoryFile>(&bytes, 1 << 20), "id", RunInfo{});
    ASSERT_TRUE(j.RowWritten(Updated(1, "A"), true).ok());
    ASSERT_TRUE(j.RowWritten(Updated(2, "B"), true).ok());
  }
  const std::string folder = Folder("damaged");
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = bytes;
  flipped[flipped.size() - 5] ^= 1;  // inside the last record
  const Case cases[] = {
      {"cut off", bytes.substr(0, bytes.size() - 3)},
      {"checksum", flipped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalRun run;
    ASSERT_TRUE(ReadJournal(Save(folder, c.bytes), &run).ok());
    EXPECT_TRUE(run.damaged);
    ASSERT_EQ(run.rows.size(), 1u);
    EXPECT_EQ(run.rows[0].userId, 1);
    EXPECT_FALSE(run.summary.has_value());
  }
  fs::remove_all(folder);
}

// A call's records have their room taken on the disk before the call: until they are written
// (and after a crash, for good) it reads as zero bytes at the end, which end the journal as
// its end does. A record torn before them is still damage. The run's end gives the room back.
TEST(Journal, RoomReservedAndNotWrittenIsTheEnd) {
  const std::string folder = Folder("reserved");
  std::unique_ptr<Journal> j;
  ASSERT_TRUE(Journal::Start(folder, RunInfo{}, &j).ok());
  ASSERT_TRUE(j->RowWritten(Updated(1, "A"), true).ok());
  ASSERT_TRUE(j->CallStarts(2, 65).ok());
  const std::string path = j->path();
  const std::string open = Bytes(path);
  // The room for 64 records is there already, as zeros after the call's line numbers.
  ASSERT_GE(open.size(), 64 * Journal::kRoomPerLine);
  const size_t records = open.find_last_of('\n') + 1;
  EXPECT_EQ(open.find_first_not_of('\0', records), std::string::npos);
  struct Case {
    const char* name;
    std::string bytes;
    bool damaged;
    size_t rows;
  };
  const std::string zeros(4096, '\0');
  const Case cases[] = {
      {"a run cut off with its room taken", open, false, 1},
      {"a record torn before the room", open.substr(0, records - 3) + zeros, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalRun run;
    ASSERT_TRUE(ReadJournal(Save(folder, c.bytes), &run).ok());
    EXPECT_EQ(run.damaged, c.damaged);
    EXPECT_EQ(run.rows.size(), c.rows);
    if (!c.damaged) {
      EXPECT_EQ(run.uncertainLines, (std::vector<std::pair<int64_t, int64_t>>{{2, 65}}));
    }
  }
  ASSERT_TRUE(j->Finish({1, 0, 0, 0, "ok"}).ok());
  j.reset();
  const std::string ended = Bytes(path);
  EXPECT_EQ(ended.find('\0'), std::string::npos);
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended.back(), '\n');
  JournalRun run;
  ASSERT_TRUE(ReadJournal(path, &run).ok());
  EXPECT_FALSE(run.damaged);
  EXPECT_TRUE(run.summary.has_value());
  fs::remove_all(folder);
}

TEST(Journal, AFileThatCannotGrowStopsTheJournalForGood) {
  std::string bytes;
  Journal j(std::make_unique<MemoryFile>(&bytes, 600), "id", RunInfo{});
  ASSERT_TRUE(j.status().ok());
  Status s;
  int written = 0;
  while ((s = j.RowWritten(Updated(written, "A"), true)).ok()) ++written;
  EXPECT_EQ(s.code(), Status::Code::kIoError);
  EXPECT_NE(s.message().find("No space left"), std::string::npos);
  // Nothing after the failure, whatever comes.
  EXPECT_FALSE(j.RowWritten(Updated(99, "A"), false).ok());
  EXPECT_FALSE(j.Sync().ok());
  EXPECT_FALSE(j.Finish({}).ok());
  const std::string folder = Folder("full");
  JournalRun run;
  ASSERT_TRUE(ReadJournal(Save(folder, bytes), &run).ok());
  EXPECT_EQ(run.rows.size(), static_cast<size_t>(written));  // the cut record is not read
  fs::remove_all(folder);
}

TEST(Journal, StartsOwnerOnlyAndPrunesTheOldestRuns) {
  const std::string folder = Folder("prune") + "/journal";
  fs::create_directories(folder);
  // Five runs, named by time as ids are; the fourth is older than 90 days.
  for (int n = 1; n <= 5; ++n) {
    const std::string path = folder + "/2026010" + std::to_string(n) + "-000000-0000.journal";
    std::ofstream(path) << "x";
    if (n == 4)
      fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 91));
  }
  PruneRuns(folder, 90, 3);
  std::vector<std::string> left;
  for (const std::string& p : ListRunFiles(folder)) left.push_back(fs::path(p).filename().string());
  // Beyond three runs: the two oldest go; older than 90 days: the fourth.
  EXPECT_EQ(left, (std::vector<std::string>{"20260103-000000-0000.journal",
                                            "20260105-000000-0000.journal"}));

  std::unique_ptr<Journal> j;
  ASSERT_TRUE(Journal::Start(folder, RunInfo{}, &j).ok());
  EXPECT_TRUE(fs::exists(j->path()));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(j->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  j.reset();  // Windows removes no file that is still open
  fs::remove_all(fs::path(folder).parent_path());
}

TEST(Journal, ARunWhoseNameIsTakenGetsTheNextFreeOne) {
  // Two runs started in the same second may draw the same name; neither may fail for it.
  const std::string folder = Folder("taken");
  std::unique_ptr<Journal> first, second, third;
  ASSERT_TRUE(Journal::Start(folder, RunInfo{}, &first, "20260101-000000-abcd").ok());
  ASSERT_TRUE(Journal::Start(folder, RunInfo{}, &second, "20260101-000000-abcd").ok());
  ASSERT_TRUE(Journal::Start(folder, RunInfo{}, &third, "20260101-000000-abcd").ok());
  EXPECT_EQ(first->id(), "20260101-000000-abcd");
  EXPECT_EQ(second->id(), "20260101-000000-abcd-2");
  EXPECT_EQ(third->id(), "20260101-000000-abcd-3");
  for (const auto* j : {first.get(), second.get(), third.get()}) {
    EXPECT_EQ(fs::path(j->path()).filename().string(), j->id() + ".journal");
    EXPECT_TRUE(fs::exists(j->path()));
  }
  first.reset();
  second.reset();
  third.reset();
  fs::remove_all(folder);
}

// The database a run reached is read back as the server named it; a journal of the first
// format, which holds none, is read as it always was, its rows and all, naming no database.
TEST(Journal, TheDatabaseOfTheRunReadsBackAndAnOldJournalNamesNone) {
  struct Case {
    const char* name;
    db::DatabaseIdentity identity;
  };
  const Case cases[] = {
      {"Firebird 3: a creation time alone", {"2027-01-02 02:05:54.8380", ""}},
      {"Firebird 4: in UTC, with a GUID",
       {"2027-01-01 23:04:51.0000 UTC", "{0A1B2C3D-0000-4000-8000-00000000ABCD}"}},
  };
  const std::string folder = Folder("identity");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    RunInfo info;
    info.database = "host:/db.fdb";
    Journal j(std::make_unique<MemoryFile>(&bytes, 1 << 20), "20260101-000000-abcd", info);
    ASSERT_TRUE(j.DatabaseIdentified(c.identity).ok());
    ASSERT_TRUE(j.RowWritten(Updated(1, "x"), true).ok());
    j.RowCommitted();
    ASSERT_TRUE(j.Finish({1, 0, 0, 0, "ok"}).ok());

    JournalRun run;
    ASSERT_TRUE(ReadJournal(Save(folder, bytes), &run).ok());
    EXPECT_FALSE(run.damaged);
    ASSERT_TRUE(run.database.has_value());
    EXPECT_EQ(*run.database, c.identity);
    ASSERT_EQ(run.rows.size(), 1u);

    JournalRun old;
    ASSERT_TRUE(ReadJournal(Save(folder, test::AsFirstJournalFormat(bytes)), &old).ok());
    EXPECT_FALSE(old.damaged);
    EXPECT_FALSE(old.database.has_value());
    EXPECT_EQ(old.info.database, "host:/db.fdb");
    ASSERT_EQ(old.rows.size(), 1u);
    EXPECT_TRUE(old.rows[0].confirmed);
    EXPECT_EQ(old.rows[0].changes.after, run.rows[0].changes.after);
    ASSERT_TRUE(old.summary.has_value());
  }
  fs::remove_all(folder);
}

#ifndef _WIN32
// What an undo makes of who else may touch a journal: others who may write it or its folder
// could make it say anything, so it is refused; others who may read it only see what it holds,
// which is told.
TEST(Journal, AJournalOthersMayChangeIsRefusedOneTheyMayReadIsToldOf) {
  struct Case {
    mode_t file, folder;
    bool refused, warned;
  };
  const Case cases[] = {
      {0600, 0700, false, false}, {0400, 0700, false, false}, {0640, 0700, false, true},
      {0604, 0755, false, true},  {0620, 0700, true, false},  {0602, 0700, true, false},
      {0666, 0700, true, false},  {0600, 0770, true, false},  {0600, 01777, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "file " << std::oct << c.file << ", folder " << c.folder);
    const std::string folder = Folder("access");
    const std::string path = Save(folder, "x");
    ASSERT_EQ(chmod(path.c_str(), c.file), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folder), 0);
    std::string warning;
    const Status s = CheckJournalAccess(path, &warning);
    EXPECT_EQ(!s.ok(), c.refused) << s.message();
    if (c.refused) {
      EXPECT_EQ(s.code(), Status::Code::kRejected);
      EXPECT_NE(s.message().find("changed by others"), std::string::npos) << s.message();
    }
    EXPECT_EQ(!warning.empty(), c.warned) << warning;
    if (c.warned) {
      EXPECT_NE(warning.find("read by others"), std::string::npos) << warning;
    }
    chmod(folder.c_str(), 0700);
    fs::remove_all(folder);
  }
}
#endif

}  // namespace
}  // namespace lomaxit::job
