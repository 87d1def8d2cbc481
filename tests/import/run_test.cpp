// The common part of an import run with a recording row writer and a recording
// observer.
#include "import/run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "import/line_reader.h"
#include "import/profile.h"
#include "import/row.h"
#include "import/stream.h"
#include "import/text.h"
#include "tests/import/test_util.h"

namespace lomaxit {
namespace {

using importtest::Repeat;
namespace cp = importtest::cp1251;

// One shared log of what the writer and the observer saw, in order.
using Log = std::vector<std::string>;

// Stands in for the real row writer: it records what each call was handed and answers from a
// script kept in its public fields. With nothing scripted, every row succeeds. Its entries go to
// the log it shares with RecordingObserver, so a test can compare the order of writes and observer
// calls.
class RecordingWriter : public RowWriter {
 public:
  // Keeps both pointers without owning them, so the log and the run must outlive the writer. The
  // run is const here: the writer reads Running but never changes it.
  RecordingWriter(Log* log, const ImportRun* run) : log_(log), run_(run) {}

  // The call is counted and recorded before the outcome is chosen, so a row that is made to fail
  // still appears in rows and in the log.
  Status ImportRow(const Row& row) override {
    ++calls;
    rows.push_back(row.GetField(0));
    lastNames.push_back(row.GetLastName());
    // Samples the flag during the write, which lets a test show that Running was already true when
    // the row arrived, not just that it changed at some point.
    runningSeen.push_back(run_->Running);
    // Keeps the address and not a copy, so a test can check that the caller's own Row was passed
    // through. After several calls it holds the last address.
    rowSeen = &row;
    log_->push_back("write " + row.GetField(0));
    // Checked before failAt, so a lost connection wins when both name the same call. calls has
    // already been raised to at least 1, which is why a loseAt of 0 never matches.
    if (loseAt == calls) {
      log_->push_back("lost");
      return lost;
    }
    // The key is the number of the writer call, not of the line. Lines rejected earlier never
    // reach the writer, so the two numbers drift apart after the first reject.
    auto f = failAt.find(calls);
    if (f != failAt.end()) return Status::Failed(f->second);
    return Status::OK();
  }

  int calls = 0;
  std::vector<std::string> rows;  // field 0 of every row written
  std::vector<std::string> lastNames;
  std::vector<bool> runningSeen;
  const Row* rowSeen = nullptr;
  std::map<int, std::string> failAt;  // call number (from 1) -> failure message
  int loseAt = 0;                     // call number (from 1) whose connection is lost; 0 for none
  // A test may replace this with another status before the run, as the lost connection test does
  // with TimedOut.
  Status lost = Status::ConnectionLost("connection lost");

 private:
  Log* log_;
  const ImportRun* run_;
};

// One LineDone call, held by value: the observer gets references, and these copies can still be
// compared after the run has returned.
struct Done {
  int64_t lineNo;
  std::string line;
  bool ok;
  std::string message;
};

// Records every callback of the run and can also interfere with it in two ways: by answering true
// from Terminated(), or by clearing Running inside ProcessEvents(). Both are counted in calls from
// 1 and are off at 0.
class RecordingObserver : public RunObserver {
 public:
  // Takes the run non-const, unlike the writer, because ProcessEvents() may clear its Running
  // flag.
  RecordingObserver(Log* log, ImportRun* run) : log_(log), run_(run) {}

  void FirstLineSkipped(const std::string& line) override {
    skipped.push_back(line);
    log_->push_back("skipped " + line);
  }
  void LineDone(int64_t lineNo, const std::string& line, const Status& result) override {
    done.push_back({lineNo, line, result.ok(), result.message()});
    log_->push_back("done " + std::to_string(lineNo));
  }
  void Counters(int32_t records, int32_t errors) override {
    counters.emplace_back(records, errors);
    log_->push_back("counters " + std::to_string(records) + "," + std::to_string(errors));
  }
  // Stays true from call terminateAt onwards, not just on that one call. A loop that wrongly asked
  // again would be told to stop again, and terminatedCalls would show the extra question.
  bool Terminated() override {
    ++terminatedCalls;
    log_->push_back("terminated?");
    return terminateAt != 0 && terminatedCalls >= terminateAt;
  }
  // Running is sampled before it may be cleared, so runningInEvents holds what the run had set,
  // also for the call that cancels. With cancelAt 2, calls 1 and 2 both record true, and the flag
  // goes false at the end of call 2.
  void ProcessEvents() override {
    ++eventCalls;
    runningInEvents.push_back(run_->Running);
    log_->push_back("events");
    if (cancelAt != 0 && eventCalls == cancelAt) run_->Running = false;  // Cancel clicked
  }
  void RunningChanged(bool running) override {
    runningChanges.push_back(running);
    log_->push_back(running ? "running" : "stopped");
  }

  std::vector<std::string> skipped;
  std::vector<Done> done;
  std::vector<std::pair<int32_t, int32_t>> counters;
  std::vector<bool> runningChanges;
  std::vector<bool> runningInEvents;
  int terminatedCalls = 0;
  int eventCalls = 0;
  int terminateAt = 0;  // Terminated() call (from 1) from which it answers true; 0 never
  int cancelAt = 0;     // ProcessEvents() call (from 1) that clears Running; 0 never

 private:
  Log* log_;
  ImportRun* run_;
};

// A run over `data` with the profile FullName 0, Card 1: "A;1" is valid, ";1" is rejected
// with "Wrong FIO!", "A;-1" with "Wrong card num!".
struct RunFixture {
  // The initializers rely on the order in which the members are declared: stream, then source,
  // which takes its address, then reader, which is a reference into source.
  explicit RunFixture(std::string data)
      : stream(std::move(data)), source(&stream), reader(source.reader()) {
    // row was already built from profile when these columns are set, and some tests change them
    // again before Run(). This works because the row follows the profile as it stands when a line
    // is handled.
    profile.FullName = 0;
    profile.Card = 1;
  }
  Status Run(bool skipFirstLine) { return run.Run(source, skipFirstLine, row, writer, observer); }
  std::vector<int64_t> LineNumbers() const {
    std::vector<int64_t> out;
    for (const Done& d : observer.done) out.push_back(d.lineNo);
    return out;
  }
  std::vector<std::string> DoneLines() const {
    std::vector<std::string> out;
    for (const Done& d : observer.done) out.push_back(d.line);
    return out;
  }
  // Gives the log without the entries that start with prefix. rfind with position 0 can match only
  // at the very start, so it answers 0 for "done 1" with the prefix "done ", and the entry is
  // dropped; for "write A" it answers npos, and the entry stays.
  Log LogWithout(const std::string& prefix) const {
    Log out;
    for (const std::string& e : log) {
      if (e.rfind(prefix, 0) != 0) out.push_back(e);
    }
    return out;
  }

  TImportProfile profile;
  Row row{profile};
  ImportRun run;
  Log log;
  MemoryStream stream;
  Cp1251Source source;
  // The same reader the run pulls its lines from. Calling ReadLine() on it after the run gives the
  // first line the run left unread, which is how the tests show where it stopped.
  LineReader& reader;
  // Writer and observer take the addresses of log and run, so those two must stay declared above
  // them. The addresses also tie a fixture to its place: a copy would still point into the
  // original.
  RecordingWriter writer{&log, &run};
  RecordingObserver observer{&log, &run};
};

using Counts = std::vector<std::pair<int32_t, int32_t>>;
using Strings = std::vector<std::string>;
using Numbers = std::vector<int64_t>;

TEST(Run, InitialState) {
  ImportRun run;
  EXPECT_FALSE(run.Running);
  EXPECT_EQ(run.ErrorCount, 0);
  EXPECT_EQ(run.Records, 0);
}

TEST(Run, WithoutSkipEveryLineIsHandled) {
  RunFixture f("A;1\r\nB;2\r\nC;3\r\n");
  EXPECT_TRUE(f.Run(false).ok());
  EXPECT_EQ(f.writer.rows, (Strings{"A", "B", "C"}));
  EXPECT_TRUE(f.observer.skipped.empty());
  EXPECT_EQ(f.LineNumbers(), (Numbers{1, 2, 3}));
  EXPECT_EQ(f.DoneLines(), (Strings{"A;1", "B;2", "C;3"}));
  for (const Done& d : f.observer.done) EXPECT_TRUE(d.ok) << d.lineNo << ": " << d.message;
  EXPECT_EQ(f.observer.counters, (Counts{{1, 0}, {2, 0}, {3, 0}}));
  EXPECT_EQ(f.run.Records, 3);
  EXPECT_EQ(f.run.ErrorCount, 0);
  EXPECT_FALSE(f.run.Running);
  EXPECT_EQ(f.observer.runningChanges, (std::vector<bool>{true, false}));
  EXPECT_EQ(f.writer.runningSeen, (std::vector<bool>{true, true, true}));
  // One Row is refilled for every line, so the writer sees the caller's object each time and must
  // copy whatever it wants to keep.
  EXPECT_EQ(f.writer.rowSeen, &f.row);
}

TEST(Run, SkipFirstLine) {
  RunFixture f("Name;Card\r\nA;1\r\nB;2\r\n");
  EXPECT_TRUE(f.Run(true).ok());
  EXPECT_EQ(f.observer.skipped, Strings{"Name;Card"});
  EXPECT_EQ(f.writer.rows, (Strings{"A", "B"}));
  EXPECT_EQ(f.LineNumbers(), (Numbers{2, 3}));  // the skipped line counts in the numbers
  EXPECT_EQ(f.DoneLines(), (Strings{"A;1", "B;2"}));
  EXPECT_EQ(f.observer.counters, (Counts{{1, 0}, {2, 0}}));  // but not in the record count
  EXPECT_EQ(f.run.Records, 2);
  EXPECT_EQ(f.run.ErrorCount, 0);
  EXPECT_FALSE(f.run.Running);
  // Running goes true only after the skip.
  ASSERT_GE(f.log.size(), 2u);
  EXPECT_EQ(f.log[0], "skipped Name;Card");
  EXPECT_EQ(f.log[1], "running");
}

// The skip takes the first line without judging it: a line that would import well is lost, and an
// empty one does not end the run as it would in any later place. An empty file still reports one
// skipped line, with empty text.
TEST(Run, SkipFirstLineWhateverItHolds) {
  struct Case {
    const char* name;
    std::string data;
    std::string skipped;
    Strings written;
    Numbers lineNumbers;
  };
  const Case cases[] = {
      {"a valid first line is skipped too", "A;1\r\nB;2\r\n", "A;1", {"B"}, {2}},
      {"an empty first line is skipped", "\r\nA;1\r\nB;2\r\n", "", {"A", "B"}, {2, 3}},
      {"only the first line", "Name;Card\r\n", "Name;Card", {}, {}},
      {"only the first line, no line end", "Name;Card", "Name;Card", {}, {}},
      {"empty file", "", "", {}, {}},
      {"bare-LF file", "Name;Card\nA;1\nB;2\n", "Name;Card", {"A", "B"}, {2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f(c.data);
    f.run.ErrorCount = 5;  // from an earlier run
    f.run.Records = 6;
    EXPECT_TRUE(f.Run(true).ok());
    EXPECT_EQ(f.observer.skipped, Strings{c.skipped});
    EXPECT_EQ(f.writer.rows, c.written);
    EXPECT_EQ(f.LineNumbers(), c.lineNumbers);
    // No case holds a line that is rejected, so the records equal the rows written. The 6 set
    // above must be gone even when no line follows the skipped one.
    EXPECT_EQ(f.run.Records, static_cast<int32_t>(c.written.size()));
    EXPECT_EQ(f.run.ErrorCount, 0);
    EXPECT_FALSE(f.run.Running);
    EXPECT_EQ(f.observer.runningChanges, (std::vector<bool>{true, false}));
    // The counts are reset at the start without a Counters() call; the observer hears of them
    // after a handled line and not before.
    if (c.written.empty()) {
      EXPECT_TRUE(f.observer.counters.empty());
    }
  }
}

// Without the skip, an empty first line ends the run at once. The run still goes through Running
// true and false and clears the old counts, though the observer gets no line and no counters.
TEST(Run, NoLineHandled) {
  struct Case {
    const char* name;
    std::string data;
    std::string unread;  // what the reader gives after the run
  };
  const Case cases[] = {
      {"empty file", "", ""},
      {"empty first line", "\r\nA;1\r\n", "A;1"},
      {"empty first line, bare LF", "\nA;1\n", "A;1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f(c.data);
    f.run.ErrorCount = 5;
    f.run.Records = 6;
    EXPECT_TRUE(f.Run(false).ok());
    EXPECT_EQ(f.writer.calls, 0);
    EXPECT_TRUE(f.observer.done.empty());
    EXPECT_TRUE(f.observer.counters.empty());  // the window keeps its previous figures
    EXPECT_TRUE(f.observer.skipped.empty());
    EXPECT_EQ(f.run.ErrorCount, 0);
    EXPECT_EQ(f.run.Records, 0);
    EXPECT_FALSE(f.run.Running);
    EXPECT_EQ(f.observer.runningChanges, (std::vector<bool>{true, false}));
    // The empty line itself has been consumed, so the next read gives "A;1". For the empty file
    // there is nothing left and the read gives an empty string.
    EXPECT_EQ(f.reader.ReadLine(), c.unread);
  }
}

TEST(Run, EmptyLineEndsTheRunAndLaterLinesAreNotRead) {
  struct Case {
    const char* name;
    std::string data;
    Strings written;
    std::string unread;
    int32_t errors = 0;  // over-long lines rejected before the empty line
  };
  const Case cases[] = {
      {"CR LF", "A;1\r\nB;2\r\n\r\nC;3\r\nD;4\r\n", {"A", "B"}, "C;3"},
      {"bare LF", "A;1\nB;2\n\nC;3\nD;4\n", {"A", "B"}, "C;3"},
      // a CR LF in the first 64 KiB makes the CR LF rules: the bare LF joins two lines
      {"bare LF first, CR LF later", "A;1\nB;2\r\n\r\nC;3\r\n", {"A"}, "C;3"},
      {"over-long line before the empty line",
       "A;1\r\n" + Repeat('X', 40000) + "\r\n\r\nC;3\r\n",
       {"A"},
       "C;3",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f(c.data);
    // Takes the card column out of play, since some lines here have no usable card. In the mixed
    // case the first bare LF is dropped and the line becomes "A;1B;2", whose second cell is "1B";
    // the over-long line has no second cell at all.
    f.profile.Card = -1;
    EXPECT_TRUE(f.Run(false).ok());
    EXPECT_EQ(f.writer.rows, c.written);
    // An over-long line is a record and an error, while the empty line that ends the run is
    // neither. The last case gives 1 written + 1 rejected = 2 records.
    EXPECT_EQ(f.run.Records, static_cast<int32_t>(c.written.size()) + c.errors);
    EXPECT_EQ(f.run.ErrorCount, c.errors);
    EXPECT_FALSE(f.run.Running);
    EXPECT_EQ(f.reader.ReadLine(), c.unread);
  }
}

// A line of up to 32768 bytes is one record; a longer one is one rejected record, and the
// run goes on after it.
TEST(Run, LongLinesLineEndsAndLastLineWithoutLineEnd) {
  struct Case {
    const char* name;
    std::string data;
    Strings written;
    int32_t errors;
  };
  // The limit is inclusive: 32768 bytes pass and 32769 are rejected. A line of 100000 bytes, over
  // three times the limit, still makes one error and not one per piece. For line ends, bare LFs
  // must outnumber CR LFs to count as ends: 2 against 1 gives three records, 1 against 1 joins
  // both lines into one. The last case is such a tie too, 4 against 4, so the LFs inside its
  // quoted cells are dropped and "Full\nname" reads as "Fullname".
  const Case cases[] = {
      {"last line without line end", "A;1\r\nB;2", {"A", "B"}, 0},
      {"bare LF, last line without line end", "A;1\nB;2", {"A", "B"}, 0},
      {"32767-byte line", Repeat('X', 32767) + "\r\nB;2\r\n", {Repeat('X', 32767), "B"}, 0},
      {"32768-byte line, the run goes on",
       Repeat('X', 32768) + "\r\nB;2\r\n",
       {Repeat('X', 32768), "B"},
       0},
      {"32768-byte line in a bare-LF file",
       "A;1\n" + Repeat('X', 32768) + "\nB;2\n",
       {"A", Repeat('X', 32768), "B"},
       0},
      {"32768-byte last line without line end",
       "A;1\r\n" + Repeat('X', 32768),
       {"A", Repeat('X', 32768)},
       0},
      {"32769-byte line is one rejected record", Repeat('X', 32769) + "\r\nB;2\r\n", {"B"}, 1},
      {"two over-long lines",
       "A;1\r\n" + Repeat('X', 40000) + "\r\n" + Repeat('Y', 100000) + "\r\nB;2\r\n",
       {"A", "B"},
       2},
      {"over-long last line without line end", "A;1\r\n" + Repeat('X', 40000), {"A"}, 1},
      {"bare-LF file", "A;1\nB;2\nC;3\n", {"A", "B", "C"}, 0},
      {"more bare LFs than CR LFs: LF rules", "A;1\nB;2\r\nC;3\n", {"A", "B", "C"}, 0},
      {"as many bare LFs as CR LFs: CR LF rules", "A;1\nB;2\r\n", {"A"}, 0},
      {"LF inside a quoted cell of a CR LF file",
       "A;1\r\n\"B\nb\";2\r\nC;3\r\n",
       {"A", "Bb", "C"},
       0},
      {"LF inside a quoted cell of the first line",
       "\"Full\nname\";Card\r\nA;1\r\n\"B\nb\";2\r\n\"C\nc\nc\";3\r\n",
       {"Fullname", "A", "Bb", "Ccc"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f(c.data);
    // Lets the lines made of one repeated letter pass as records, since they have no card cell.
    f.profile.Card = -1;
    EXPECT_TRUE(f.Run(false).ok());
    EXPECT_EQ(f.writer.rows, c.written);
    EXPECT_EQ(f.run.Records, static_cast<int32_t>(c.written.size()) + c.errors);
    EXPECT_EQ(f.run.ErrorCount, c.errors);
  }
}

// An over-long line is rejected whole with the source's reason: its tail is never handed on,
// so it can never match or insert a person by name.
TEST(Run, ALineLongerThanTheLimitIsRejectedWhole) {
  // Exactly as long as a line may be, so that whatever follows it on the same line puts that line
  // over the limit.
  const std::string head = Repeat('X', 32768);
  for (bool utf8 : {false, true}) {
    SCOPED_TRACE(utf8 ? "UTF-8" : "Windows-1251");
    TImportProfile profile;
    // Maps the last name alone, so the tail "Ivanov" would make a valid row by itself if it were
    // ever handed on as a line.
    profile.LastName = 0;
    Row row(profile);
    ImportRun run;
    Log log;
    RecordingWriter writer(&log, &run);
    RecordingObserver observer(&log, &run);
    // The tail after the first 32768 bytes reads as a person of its own.
    MemoryStream stream("A\r\n" + head + "Ivanov\r\nB\r\n");
    Cp1251Source cp1251(&stream);
    Utf8Source utf8Source(&stream);
    // Both sources sit on the same stream, but just the chosen one is given to the run. The cast
    // gives the two arms a common type; the source classes do not convert to each other, so the
    // expression would not compile without it.
    LineSource& source = utf8 ? static_cast<LineSource&>(utf8Source) : cp1251;
    EXPECT_TRUE(run.Run(source, false, row, writer, observer).ok());
    // A tail split off as its own line would show up here as a third row, "Ivanov", and would
    // raise the records below to 4.
    EXPECT_EQ(writer.rows, (Strings{"A", "B"}));
    EXPECT_EQ(run.Records, 3);
    EXPECT_EQ(run.ErrorCount, 1);
    ASSERT_EQ(observer.done.size(), 3u);
    EXPECT_EQ(observer.done[1].lineNo, 2);
    EXPECT_FALSE(observer.done[1].ok);
    EXPECT_EQ(observer.done[1].message, "the line is longer than 32768 bytes");
    EXPECT_EQ(observer.done[1].line, head);  // its first 32768 bytes, as the file has them
    EXPECT_EQ(observer.done[2].lineNo, 3);
    // The over-long line is counted in its turn, which gives {2, 1}; the line after it adds a
    // record and no error.
    EXPECT_EQ(observer.counters, (Counts{{1, 0}, {2, 1}, {3, 1}}));
  }
}

TEST(Run, CountersAfterEveryLineAndErrorCountCountsRejectsAndWriterFailures) {
  RunFixture f(
      "A;1\r\n"    // 1 written
      ";1\r\n"     // 2 rejected: Wrong FIO!
      "B;2\r\n"    // 3 written, the writer fails
      "C;-1\r\n"   // 4 rejected: Wrong card num!
      "D;4\r\n"    // 5 written
      "E;5\r\n");  // 6 written, the writer fails
  f.writer.failAt = {{2, "duplicate card"}, {4, "deadlock"}};
  f.run.ErrorCount = 9;
  f.run.Records = 9;
  EXPECT_TRUE(f.Run(false).ok());

  EXPECT_EQ(f.writer.rows, (Strings{"A", "B", "D", "E"}));  // rejected lines are not written
  EXPECT_EQ(f.observer.counters, (Counts{{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 3}, {6, 4}}));
  EXPECT_EQ(f.run.Records, 6);
  EXPECT_EQ(f.run.ErrorCount, 4);
  ASSERT_EQ(f.observer.done.size(), 6u);
  const struct {
    bool ok;
    std::string message;
  } expected[] = {
      {true, ""}, {false, "Wrong FIO!"}, {false, "duplicate card"}, {false, "Wrong card num!"},
      {true, ""}, {false, "deadlock"}};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(f.observer.done[i].lineNo, static_cast<int64_t>(i + 1));
    EXPECT_EQ(f.observer.done[i].ok, expected[i].ok);
    EXPECT_EQ(f.observer.done[i].message, expected[i].message);
  }
  // Six lines but four writes: the terminate check and the pending events also follow a rejected
  // line, so a long stretch of bad lines can still be cancelled.
  EXPECT_EQ(f.observer.terminatedCalls, 6);
  EXPECT_EQ(f.observer.eventCalls, 6);
  EXPECT_EQ(f.observer.runningInEvents, std::vector<bool>(6, true));
}

TEST(Run, RejectReasonOfTheIdConversion) {
  RunFixture f("12a;A;1\r\n5;A;1\r\n");
  // Moves every column one place to the right of the fixture's setting to make room for the id.
  // Field 0 is then the id, which is why the writer's rows hold "5" and the name has to be checked
  // through lastNames.
  f.profile.Id = 0;
  f.profile.FullName = 1;
  f.profile.Card = 2;
  EXPECT_TRUE(f.Run(false).ok());
  ASSERT_EQ(f.observer.done.size(), 2u);
  EXPECT_FALSE(f.observer.done[0].ok);
  EXPECT_EQ(f.observer.done[0].message, "'12a' is not a valid integer value");
  EXPECT_TRUE(f.observer.done[1].ok);
  EXPECT_EQ(f.writer.rows, Strings{"5"});
  EXPECT_EQ(f.writer.lastNames, Strings{"A"});
  EXPECT_EQ(f.run.ErrorCount, 1);
}

TEST(Run, OrderOfStepsForEachLine) {
  RunFixture f("A;1\r\nB;2\r\n");
  EXPECT_TRUE(f.Run(false).ok());
  // Write, counters, terminate check, pending events; LineDone may come anywhere in a line.
  EXPECT_EQ(f.LogWithout("done "),
            (Log{"running", "write A", "counters 1,0", "terminated?", "events", "write B",
                 "counters 2,0", "terminated?", "events", "stopped"}));
  // LineDone comes after the line's write and before the next line's.
  const Log& log = f.log;
  // Gives the index of the first matching entry, or -1 when there is none. A missing "done" entry
  // cannot slip through: each one stands on the right of a comparison below, where -1 is less than
  // any index and fails it. The write entries and "stopped" are already proven present by the full
  // comparison above.
  auto pos = [&](const std::string& e) {
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i] == e) return static_cast<int>(i);
    }
    return -1;
  };
  EXPECT_LT(pos("write A"), pos("done 1"));
  EXPECT_LT(pos("done 1"), pos("write B"));
  EXPECT_LT(pos("write B"), pos("done 2"));
  EXPECT_LT(pos("done 2"), pos("stopped"));
}

TEST(Run, TerminatedEndsTheLoopAfterTheCurrentLine) {
  // Stops at 3 of 4 lines at most, so that there is always an unread line left to check.
  for (int at : {1, 2, 3}) {
    SCOPED_TRACE(at);
    RunFixture f("A;1\r\nB;2\r\nC;3\r\nD;4\r\n");
    f.observer.terminateAt = at;
    EXPECT_EQ(f.Run(false).code(), Status::Code::kCancelled);
    Strings expected = {"A", "B", "C"};
    // Cuts the list to the lines that should have been written: at 2 leaves "A" and "B", and the
    // next unread line is then next[1], "C;3".
    expected.resize(at);
    EXPECT_EQ(f.writer.rows, expected);  // the current line is finished
    EXPECT_EQ(f.run.Records, at);
    EXPECT_EQ(f.observer.counters.size(), static_cast<size_t>(at));
    EXPECT_EQ(f.observer.terminatedCalls, at);
    // Compare with a cancel through Running, which comes from inside the events: there the count
    // is the full number of lines handled, here it is one less.
    EXPECT_EQ(f.observer.eventCalls, at - 1);  // the loop is left before the events
    EXPECT_FALSE(f.run.Running);
    EXPECT_EQ(f.observer.runningChanges, (std::vector<bool>{true, false}));
    const std::string next[] = {"B;2", "C;3", "D;4"};
    EXPECT_EQ(f.reader.ReadLine(), next[at - 1]);  // the following lines are unread
  }
}

// Clearing the flag from inside a callback is enough to stop the run. The line in hand has been
// written and counted by then, no further line is read, and the result is the same kCancelled as
// for Terminated().
TEST(Run, ClearingRunningInProcessEventsStopsBeforeTheNextLine) {
  for (int at : {1, 2, 3}) {
    SCOPED_TRACE(at);
    RunFixture f("A;1\r\nB;2\r\nC;3\r\nD;4\r\n");
    f.observer.cancelAt = at;
    EXPECT_EQ(f.Run(false).code(), Status::Code::kCancelled);
    Strings expected = {"A", "B", "C"};
    expected.resize(at);
    EXPECT_EQ(f.writer.rows, expected);
    EXPECT_EQ(f.run.Records, at);
    EXPECT_EQ(f.run.ErrorCount, 0);
    EXPECT_EQ(f.observer.counters.size(), static_cast<size_t>(at));  // lines handled so far
    EXPECT_EQ(f.observer.eventCalls, at);
    // The observer already cleared the flag itself, yet the run still reports the change to false,
    // and does so once.
    EXPECT_FALSE(f.run.Running);
    EXPECT_EQ(f.observer.runningChanges, (std::vector<bool>{true, false}));
    const std::string next[] = {"B;2", "C;3", "D;4"};
    EXPECT_EQ(f.reader.ReadLine(), next[at - 1]);
  }
}

TEST(Run, CancelOnTheLastLine) {
  RunFixture f("A;1\r\n");
  f.observer.cancelAt = 1;
  // Cancelled before the data was seen to end: the run does not read on to find out.
  EXPECT_EQ(f.Run(false).code(), Status::Code::kCancelled);
  EXPECT_EQ(f.writer.rows, Strings{"A"});
  EXPECT_EQ(f.run.Records, 1);
  EXPECT_FALSE(f.run.Running);
}

// A row whose connection is gone is counted like any failed row, and then nothing more is
// read: the run hands the writer's outcome back with its code.
TEST(Run, ALostConnectionEndsTheRunAfterCountingItsLine) {
  // Both codes must end the run. An ordinary Failed from the writer does not: there the error is
  // counted and the next line is read.
  for (const Status& lost :
       {Status::ConnectionLost("connection lost"), Status::TimedOut("no answer in 2 s")}) {
    SCOPED_TRACE(lost.message());
    RunFixture f("A;1\r\nB;2\r\nC;3\r\n");
    f.writer.loseAt = 2;
    f.writer.lost = lost;
    const Status ended = f.Run(false);
    EXPECT_EQ(ended.code(), lost.code());
    EXPECT_EQ(ended.message(), lost.message());
    EXPECT_FALSE(f.run.Running);
    EXPECT_EQ(f.writer.rows, (Strings{"A", "B"}));
    // The line that lost the connection counts as a record and as an error before the run returns,
    // so the observer's figures include it.
    EXPECT_EQ(f.observer.counters, (Counts{{1, 0}, {2, 1}}));
    ASSERT_EQ(f.observer.done.size(), 2u);
    EXPECT_EQ(f.observer.done[1].message, lost.message());
    EXPECT_EQ(f.observer.runningChanges, (std::vector<bool>{true, false}));
    EXPECT_EQ(f.reader.ReadLine(), "C;3");  // the run stopped

    // The same run object starts afresh afterwards.
    RunFixture g("A;1\r\n");
    // Starts the count at 1 + 3 = 4, so the 0 expected after the run can come only from the reset
    // at its start.
    g.run.ErrorCount = f.run.ErrorCount + 3;
    EXPECT_TRUE(g.Run(false).ok());
    EXPECT_EQ(g.run.ErrorCount, 0);
    EXPECT_EQ(g.run.Records, 1);
  }
}

// A line the source could not decode is rejected with the source's reason; the splitter and
// the writer never see it, and no field of the line before survives into its report.
TEST(Run, ALineTheSourceRejectsIsCountedWithItsOwnReason) {
  // Built by hand because RunFixture is tied to Cp1251Source, and this case needs the UTF-8 one.
  TImportProfile profile;
  profile.FullName = 0;
  Row row(profile);
  ImportRun run;
  Log log;
  RecordingWriter writer(&log, &run);
  RecordingObserver observer(&log, &run);
  // The bytes C3 AB are valid UTF-8 for U+00EB. That letter has no place in Windows-1251, so the
  // line is refused although its encoding is well formed.
  MemoryStream stream("A\r\nZo\xC3\xAB\r\nB\r\n");
  Utf8Source source(&stream);
  EXPECT_TRUE(run.Run(source, false, row, writer, observer).ok());
  EXPECT_EQ(writer.rows, (Strings{"A", "B"}));
  ASSERT_EQ(observer.done.size(), 3u);
  EXPECT_EQ(observer.done[1].line, "Zo\xC3\xAB");  // as the file has it
  EXPECT_FALSE(observer.done[1].ok);
  // Looks for the code point alone, so the rest of the message may be reworded without breaking
  // the test.
  EXPECT_NE(observer.done[1].message.find("U+00EB"), std::string::npos);
  EXPECT_EQ(run.ErrorCount, 1);
  EXPECT_EQ(run.Records, 3);
}

// The counts belong to one run and must not carry over to the next on the same object. The
// observer is kept across both, so its list shows the restart.
TEST(Run, TwoRunsOnOneObject) {
  TImportProfile profile;
  profile.FullName = 0;
  Row row(profile);
  ImportRun run;
  Log log;
  RecordingWriter writer(&log, &run);
  RecordingObserver observer(&log, &run);
  {
    // A lone ";" is not an empty line: it has two empty cells, so it is rejected for its missing
    // name and the run goes on. The file gives 3 records with 2 errors.
    MemoryStream stream(";\r\nA\r\n;\r\n");
    Cp1251Source reader(&stream);
    EXPECT_TRUE(run.Run(reader, false, row, writer, observer).ok());
    EXPECT_EQ(run.Records, 3);
    EXPECT_EQ(run.ErrorCount, 2);
  }
  {
    MemoryStream stream("B\r\n");
    Cp1251Source reader(&stream);
    EXPECT_TRUE(run.Run(reader, false, row, writer, observer).ok());
    EXPECT_EQ(run.Records, 1);
    EXPECT_EQ(run.ErrorCount, 0);
  }
  // The first three pairs come from the first run. The last one starts again at {1, 0}, though the
  // run before it ended at {3, 2}.
  EXPECT_EQ(observer.counters, (Counts{{1, 1}, {2, 1}, {3, 2}, {1, 0}}));
}

TEST(Run, DefaultObserverIsEnough) {
  TImportProfile profile;
  profile.FullName = 0;
  Row row(profile);
  MemoryStream stream("A\r\nB\r\n");
  Cp1251Source reader(&stream);
  ImportRun run;
  Log log;
  RecordingWriter writer(&log, &run);
  // The base class can be used as it is. Its Terminated() must answer false by default, or the run
  // would end after the first line.
  RunObserver observer;
  EXPECT_TRUE(run.Run(reader, false, row, writer, observer).ok());
  EXPECT_EQ(writer.rows, (Strings{"A", "B"}));
  EXPECT_EQ(run.Records, 2);
  EXPECT_FALSE(run.Running);
}

// Lines made on demand: the run sees only a ByteStream and reads it to its end.
class GeneratedStream : public ByteStream {
 public:
  // The stream is line repeated count times, with no byte between the copies; the line end has to
  // be part of line.
  GeneratedStream(std::string line, uint64_t count) : line_(std::move(line)), count_(count) {}
  // Finds each byte from the position instead of holding the whole data: with the 5-byte
  // "A;1\r\n", position 7 gives index 7 % 5 = 2, the "1". At the end b is left untouched. An empty
  // line makes the total 0, so the check returns before the modulo could divide by zero.
  bool ReadByte(uint8_t& b) override {
    if (pos_ >= line_.size() * count_) return false;
    b = static_cast<uint8_t>(line_[pos_ % line_.size()]);
    ++pos_;
    return true;
  }
  uint64_t Position() const override { return pos_; }
  uint64_t Size() const override { return line_.size() * count_; }

 private:
  std::string line_;
  uint64_t count_;
  uint64_t pos_ = 0;
};

TEST(Run, ManyLinesFromAnyByteStream) {
  const struct {
    const char* name;
    std::string line;
  } cases[] = {{"CR LF", "A;1\r\n"}, {"bare LF", "A;1\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GeneratedStream stream(c.line, 100000);
    Cp1251Source reader(&stream);
    TImportProfile profile;
    profile.FullName = 0;
    profile.Card = 1;
    Row row(profile);
    ImportRun run;
    Log log;
    RecordingWriter writer(&log, &run);
    // A plain observer is enough here, since the figures are read from the run and the writer.
    RunObserver observer;
    EXPECT_TRUE(run.Run(reader, false, row, writer, observer).ok());
    EXPECT_EQ(run.Records, 100000);
    EXPECT_EQ(run.ErrorCount, 0);
    EXPECT_EQ(writer.calls, 100000);
    // The run must take the data to its last byte: 5 * 100000 = 500000 with CR LF and 400000 with
    // bare LF.
    EXPECT_EQ(stream.Position(), stream.Size());
  }
}

// The fixture file: Windows-1251 bytes, CR LF, read through FileStream, with the profile of
// Id 0, FullName 1, Department 2, Position 3, Card 4.
void ExpectPeopleRun(const std::string& path) {
  // Declared before the source, which holds just a raw pointer to it, so the file is still open
  // whenever the source reads.
  std::unique_ptr<FileStream> file;
  const Status st = FileStream::Open(path, &file);
  // A fatal assertion returns from the function it stands in, so this helper has to return void.
  // It ends the helper, not the test that called it.
  ASSERT_TRUE(st.ok()) << st.message();
  Cp1251Source reader(file.get());

  TImportProfile profile;
  profile.Id = 0;
  profile.FullName = 1;
  profile.Department = 2;
  profile.Position = 3;
  profile.Card = 4;
  // The writer's rows below still hold "17", "18" and "21": GetField(0) gives the cell as it
  // stands in the file, without the offset.
  profile.UserIdOffset = 1000;
  Row row(profile);
  ImportRun run;
  Log log;
  RecordingWriter writer(&log, &run);
  RecordingObserver observer(&log, &run);
  EXPECT_TRUE(run.Run(reader, true, row, writer, observer).ok());

  // Id;ФИО;Отдел;Должность;Карта
  EXPECT_EQ(observer.skipped,
            Strings{"Id;\xD4\xC8\xCE;\xCE\xF2\xE4\xE5\xEB;\xC4\xEE\xEB\xE6\xED\xEE\xF1\xF2\xFC;"
                    "\xCA\xE0\xF0\xF2\xE0"});
  EXPECT_EQ(writer.rows, (Strings{"17", "18", "21"}));
  EXPECT_EQ(writer.lastNames,
            (Strings{cp::kFamiliya, cp::kPetrov, "\xC8\xE2\xE0\xED\xEE\xE2" /* Иванов */}));
  // Three rows written and three rejected. The header and whatever follows the empty line are in
  // neither count.
  EXPECT_EQ(run.Records, 6);
  EXPECT_EQ(run.ErrorCount, 3);
  std::vector<int64_t> numbers;
  Strings messages;
  for (const Done& d : observer.done) {
    numbers.push_back(d.lineNo);
    messages.push_back(d.message);
  }
  EXPECT_EQ(numbers, (Numbers{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(messages, (Strings{"", "", "'x' is not a valid integer value", "Wrong FIO!",
                               "Wrong card num!", ""}));
  EXPECT_EQ(observer.counters, (Counts{{1, 0}, {2, 0}, {3, 1}, {4, 2}, {5, 3}, {6, 3}}));
  EXPECT_EQ(reader.reader().ReadLine().substr(0, 3), "22;");  // after the empty line: never read
}

TEST(Run, FixtureFileWithCrLf) {
  ExpectPeopleRun(std::string(LOMAXIT_IMPORT_TEST_DATA) + "/people-crlf.txt");
}

TEST(Run, SameFileWithBareLineFeeds) {
  const std::string crlf =
      importtest::ReadBytes(std::string(LOMAXIT_IMPORT_TEST_DATA) + "/people-crlf.txt");
  // Makes sure that the file really has CR LF. Without that, removing the CRs would change nothing
  // and the test would just repeat the one before it.
  ASSERT_NE(crlf.find("\r\n"), std::string::npos);
  std::string lf;
  for (char c : crlf) {
    // Drops every CR, so no CR LF is left and each LF becomes a line end. The same expectations
    // must then hold, line numbers included.
    if (c != '\r') lf += c;
  }
  importtest::ScratchDir dir;
  importtest::WriteBytes(dir.File("people-lf.txt"), lf);
  ExpectPeopleRun(dir.File("people-lf.txt"));
}

}  // namespace
}  // namespace lomaxit
