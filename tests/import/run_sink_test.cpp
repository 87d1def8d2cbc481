// The run loop with a sink that takes many lines at a time: what it is handed, in which
// order lines are told, and how the loop counts, stops and names uncertain lines from the
// sink's outcomes.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "import/line_source.h"
#include "import/profile.h"
#include "import/row.h"
#include "import/run.h"
#include "import/stream.h"

namespace lomaxit {
namespace {

using Numbers = std::vector<int64_t>;

// Hands back, for each line, the outcome scripted for its number (OK when none), and at most
// `prefix` outcomes a Write (0: all of them).
class ScriptedSink : public LineSink {
 public:
  size_t Room() override { return room; }
  Status Write(std::span<const GatheredLine> lines, int32_t stopAfter,
               std::vector<LineOutcome>* outcomes) override {
    Numbers call;
    for (const GatheredLine& l : lines) call.push_back(l.lineNo);
    writes.push_back(call);
    stops.push_back(stopAfter);
    for (const GatheredLine& l : lines) {
      auto it = script.find(l.lineNo);
      outcomes->push_back(it != script.end() ? it->second : LineOutcome{});
      if (prefix != 0 && outcomes->size() == prefix) break;
    }
    return Status::OK();
  }

  size_t room = 1;
  size_t prefix = 0;
  std::map<int64_t, LineOutcome> script;
  std::vector<Numbers> writes;
  std::vector<int32_t> stops;
};

struct Told : RunObserver {
  void LineTold(const ToldLine& line) override {
    lines.push_back(line.lineNo);
    written.push_back(line.written);
  }
  void Counters(int32_t, int32_t errors) override { lastErrors = errors; }
  Numbers lines;
  std::vector<int32_t> written;
  int32_t lastErrors = 0;
};

struct Fixture {
  explicit Fixture(std::string data) : stream(std::move(data)), source(&stream) {
    profile.FullName = 0;
    profile.Card = 1;
  }
  Status Run() { return run.Run(source, false, row, sink, told); }

  TImportProfile profile;
  Row row{profile};
  MemoryStream stream;
  Cp1251Source source;
  ScriptedSink sink;
  Told told;
  ImportRun run;
};

LineOutcome Lost() {
  LineOutcome o{Status::ConnectionLost("connection lost")};
  o.uncertain = true;
  return o;
}

TEST(RunSink, LinesAreGatheredUpToTheSinksRoomAndToldInOrder) {
  struct Case {
    const char* data;
    size_t room, prefix;
    std::vector<Numbers> writes;
    std::vector<int32_t> written;  // each told line's place in its Write (-1: rejected)
  };
  const Case cases[] = {
      // Gathered up to the room; the rest goes at the end of the data.
      {"A;1\r\nB;2\r\nC;3\r\nD;4\r\nE;5\r\n", 2, 0, {{1, 2}, {3, 4}, {5}}, {0, 1, 0, 1, 0}},
      // A rejected line first sends what was gathered before it, and is told after it.
      {"A;1\r\nB;2\r\n;3\r\nC;4\r\n", 4, 0, {{1, 2}, {4}}, {0, 1, -1, 0}},
      // A sink that answers for a prefix is handed the rest again.
      {"A;1\r\nB;2\r\nC;3\r\n", 3, 1, {{1, 2, 3}, {2, 3}, {3}}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    Fixture f(c.data);
    f.sink.room = c.room;
    f.sink.prefix = c.prefix;
    EXPECT_TRUE(f.Run().ok()) << c.data;
    EXPECT_EQ(f.sink.writes, c.writes) << c.data;
    Numbers all;
    for (size_t i = 1; i <= c.written.size(); ++i) all.push_back(static_cast<int64_t>(i));
    EXPECT_EQ(f.told.lines, all) << c.data;
    EXPECT_EQ(f.told.written, c.written) << c.data;
    EXPECT_EQ(f.run.Records, static_cast<int32_t>(c.written.size())) << c.data;
  }
}

TEST(RunSink, LinesOfOneWriteThatLostTheConnectionAreAllToldAndNamedUncertain) {
  Fixture f("A;1\r\nB;2\r\nC;3\r\nD;4\r\n");
  f.sink.room = 3;
  f.sink.script[2] = Lost();
  f.sink.script[3] = Lost();
  EXPECT_TRUE(f.Run().IsConnectionLost());
  EXPECT_EQ(f.told.lines, (Numbers{1, 2, 3}));
  EXPECT_EQ(f.run.Records, 3);
  EXPECT_EQ(f.run.ErrorCount, 2);
  EXPECT_EQ(f.run.UncertainLines, 2);
  EXPECT_EQ(f.told.lastErrors, 0);  // neither imported nor failed
  EXPECT_EQ(f.run.UncertainFrom, 2);
  EXPECT_EQ(f.run.UncertainTo, 3);
}

TEST(RunSink, MaxErrorsIsHandedToTheSinkAndStopsTheRun) {
  Fixture f("A;1\r\nB;2\r\nC;3\r\nD;4\r\nE;5\r\n");
  f.sink.room = 2;
  f.run.MaxErrors = 2;
  f.sink.script[2] = LineOutcome{Status::Failed("refused")};
  f.sink.script[3] = LineOutcome{Status::Failed("refused")};
  EXPECT_EQ(f.Run().code(), Status::Code::kCancelled);
  EXPECT_TRUE(f.run.StoppedAtMaxErrors);
  EXPECT_EQ(f.sink.stops, (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(f.told.lines, (Numbers{1, 2, 3, 4}));  // the second Write is told whole
  EXPECT_EQ(f.run.ErrorCount, 2);
}

TEST(RunSink, ALostCommitLeavesTheLinesSinceTheLastCommitUncertain) {
  Fixture f("A;1\r\nB;2\r\nC;3\r\nD;4\r\n");
  f.sink.room = 1;
  f.sink.script[1].commit = LineOutcome::Commit::kDone;
  f.sink.script[3].commit = LineOutcome::Commit::kLost;
  EXPECT_EQ(f.Run().code(), Status::Code::kCancelled);
  EXPECT_EQ(f.told.lines, (Numbers{1, 2, 3}));
  EXPECT_EQ(f.run.UncertainFrom, 2);
  EXPECT_EQ(f.run.UncertainTo, 3);
  EXPECT_EQ(f.run.ErrorCount, 0);
}

}  // namespace
}  // namespace lomaxit
