// The records the journal gets from a per-line call (rows many to a call, each committed on the
// server on its own): one per row that stands, none for a row the server refused, the values
// exactly what the database held before and holds after, and the same records, line for line,
// as the client's own statements give one row at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/server.h"
#include "db/session.h"
#include "db/writer.h"
#include "tests/db/db_test_support.h"
#include "tests/support/testdb.h"

namespace lomaxit::test {
namespace {

using Values = std::vector<std::optional<std::string>>;

// Id; last name; first name; department; card; birthday; phone
TImportProfile Profile() {
  TImportProfile p;
  p.Id = 0, p.LastName = 1, p.FirstName = 2, p.Department = 3, p.Card = 4, p.BirthDay = 5,
  p.Phone = 6;
  return p;
}

// What a journal is handed, in the order it is handed.
class Recorder : public db::RowJournal {
 public:
  struct Event {
    bool commit = false;  // RowCommitted; else RowWritten
    bool durable = false;
    db::RowReport report;
  };
  Status RowWritten(const db::RowReport& report, bool durable) override {
    events.push_back({false, durable, report});
    return Status::OK();
  }
  void RowCommitted() override { events.push_back({true, false, {}}); }

  std::vector<Event> events;
};

// A record, as far as the journal keeps it, comparable and printable.
struct Record {
  int32_t userId;
  bool inserted;
  std::vector<std::string> departmentsCreated;
  int32_t cardCode;
  db::RowReport::CardChange cardChange;
  bool userWritten;
  Values before, after;
  std::vector<std::vector<std::optional<int32_t>>> released;  // number, type, segment; sorted
  bool releasedIncomplete;
  std::optional<int32_t> previousHolder, previousStatus;
  bool operator==(const Record&) const = default;
};

Record Of(const db::RowReport& r) {
  Record out{r.userId,
             r.inserted,
             r.departmentsCreated,
             r.cardCode,
             r.cardChange,
             r.journal.userWritten,
             r.journal.before,
             r.journal.after,
             {},
             r.journal.releasedIncomplete,
             r.journal.previousHolder,
             r.journal.previousStatus};
  for (const db::CardRow& c : r.journal.released)
    out.released.push_back({c.number, c.type, c.segment});
  std::sort(out.released.begin(), out.released.end());
  return out;
}

std::string Show(const std::optional<std::string>& v) {
  return v ? "'" + *v + "'" : "NULL";
}
std::string Show(const std::optional<int32_t>& v) {
  return v ? std::to_string(*v) : "NULL";
}

std::ostream& operator<<(std::ostream& os, const Record& r) {
  os << "{user " << r.userId << (r.inserted ? " inserted" : "") << " depts[";
  for (const auto& d : r.departmentsCreated) os << d << ",";
  os << "] card " << r.cardCode << "/" << static_cast<int>(r.cardChange)
     << " written=" << r.userWritten << " before[";
  for (const auto& v : r.before) os << Show(v) << ",";
  os << "] after[";
  for (const auto& v : r.after) os << Show(v) << ",";
  os << "] released[";
  for (const auto& c : r.released)
    os << Show(c[0]) << "/" << Show(c[1]) << "/" << Show(c[2]) << ",";
  return os << "]" << (r.releasedIncomplete ? " incomplete" : "") << " previous "
            << Show(r.previousHolder) << "/" << Show(r.previousStatus) << "}";
}

// A card row, as the setup inserts it.
std::string Card(int number, const char* type, const char* segment, int holder, int status) {
  return "INSERT INTO CARDS (CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS) VALUES (" +
         std::to_string(number) + ", " + type + ", " + segment + ", " + std::to_string(holder) +
         ", " + std::to_string(status) + ")";
}

// A database with the people and cards the rows below meet, a writer on it recording into a
// Recorder.
struct Target {
  explicit Target(const std::string& name) : path(NewDatabase(name)), profile(Profile()) {
    Probe p(path);
    for (const std::string& sql : {
             std::string("INSERT INTO DEPARTMENTS (DEPT_ID, PARENT_ID, NAME) VALUES (3, NULL, "
                         "'Existing')"),
             // Found and updated: most of their columns hold what the row does not write.
             std::string("INSERT INTO USERS (USER_ID, FAMILY, NAME, FNAME, \"GROUP\", PHONE, "
                         "MOBIL_PHONE, PASP_SERIES, BIRTHDAY, COMMENT, \"POSITION\", ACTIVATE, "
                         "DEPT_ID, ACC_LVL) VALUES (5, 'Found', 'Ann', 'Middle', 1, '555', '+7 9', "
                         "'S1', '1970-01-02', 'note', 'Clerk', '2001-02-03', 3, 2)"),
             // The row that fails would release their card.
             std::string("INSERT INTO USERS (USER_ID, FAMILY, NAME, PHONE) VALUES (6, 'Doomed', "
                         "'Dan', '666')"),
             Card(600, "4", "2", 6, 1),
             // Two cards of STATUS 1 released (one with NULL type and segment), one of STATUS 0
             // kept, and another person's card moved to them.
             std::string("INSERT INTO USERS (USER_ID, FAMILY, NAME, BIRTHDAY) VALUES (7, 'Mover', "
                         "'Max', '1960-06-06')"),
             Card(700, "5", "7", 7, 1),
             Card(701, "NULL", "NULL", 7, 1),
             Card(702, "1", "1", 7, 0),
             std::string("INSERT INTO USERS (USER_ID, FAMILY, NAME) VALUES (40, 'Holder', 'Hal')"),
             Card(400, "3", "9", 40, 2),
             // Their card released, none given.
             std::string("INSERT INTO USERS (USER_ID, FAMILY, NAME) VALUES (8, 'Keeper', 'Kim')"),
             Card(800, "2", "3", 8, 1),
         })
      p.Exec(sql);
    EXPECT_TRUE(session.ConnectDatabase(Embedded(path)).ok());
    session.PrepareDatabase();
    writer = std::make_unique<db::Writer>(session, profile);
    writer->SetJournal(&journal);
  }
  ~Target() {
    writer.reset();
    session.DisconnectDatabase();
  }

  std::string path;
  TImportProfile profile;
  db::Session session;
  std::unique_ptr<db::Writer> writer;
  Recorder journal;
};

// The person's user columns as the database holds them, in the journal's order; empty when
// there is no such person.
Values UserColumns(Probe& p, int32_t userId) {
  std::string sql;
  for (const std::string& name : db::Writer::UserColumnNames())
    sql += (sql.empty() ? "SELECT \"" : ", \"") + name + "\"";
  const auto rows = p.Rows(sql + " FROM USERS WHERE USER_ID = " + std::to_string(userId));
  Values out;
  if (rows.empty()) return out;
  for (const std::string& v : rows[0]) out.push_back(v == kNull ? std::nullopt : std::optional(v));
  return out;
}

// The person's cards of STATUS 1 as number, type, segment, in ascending order.
std::vector<std::vector<std::optional<int32_t>>> CardsOf(Probe& p, int32_t userId) {
  std::vector<std::vector<std::optional<int32_t>>> out;
  for (const auto& r : p.Rows("SELECT CARD_NUM, CARD_TYPE, DB_SEG FROM CARDS WHERE USER_ID = " +
                              std::to_string(userId) + " AND STATUS = 1 ORDER BY CARD_NUM")) {
    out.emplace_back();
    for (const std::string& v : r)
      out.back().push_back(v == kNull ? std::nullopt : std::optional(std::stoi(v)));
  }
  return out;
}

// A card's holder and STATUS; nullopt for both when no row has the number.
std::pair<std::optional<int32_t>, std::optional<int32_t>> CardRowOf(Probe& p, int32_t number) {
  const auto rows =
      p.Rows("SELECT USER_ID, STATUS FROM CARDS WHERE CARD_NUM = " + std::to_string(number));
  if (rows.empty()) return {};
  auto number_of = [](const std::string& v) {
    return v == kNull ? std::nullopt : std::optional(std::stoi(v));
  };
  return {number_of(rows[0][0]), number_of(rows[0][1])};
}

// The rows of the call and what each must come to.
struct Case {
  std::string line;
  bool ok;
  int32_t userId;
  bool inserted;
  std::string departmentCreated;  // new, created by the row (a refused row: would be); or empty
  db::RowReport::CardChange cardChange;
  int32_t cardCode;  // the card given (0: none)
  size_t released;   // how many cards of STATUS 1 it releases
};

const std::vector<Case>& Cases() {
  using CC = db::RowReport::CardChange;
  static const std::vector<Case> cases = {
      {"20;Inserted;Ivan;New dept;500;15.03.1980;+7 1", true, 20, true, "New dept", CC::kNew, 500,
       0},
      {"5;Found;Ann;Existing;;03.04.1980;", true, 5, false, "", CC::kNone, 0, 0},
      // Refused by the server (no such date): its new department, its card and the release of
      // the person's card must not stay.
      {"6;Doomed;Dan;Never;601;31.02.1985;777", false, 6, false, "Never", CC::kNone, 601, 0},
      {"7;Mover;Max;New dept;400;;+7 2", true, 7, false, "", CC::kMoved, 400, 2},
      // The call's last row, which stands or falls with the call's own commit.
      {"8;Keeper;Kim;Second;;;", true, 8, false, "Second", CC::kNone, 0, 1},
  };
  return cases;
}

// What the database held before the call, for one row's person and card.
struct Before {
  Values columns;
  std::vector<std::vector<std::optional<int32_t>>> cards;
  std::pair<std::optional<int32_t>, std::optional<int32_t>> givenCard;
};

// Runs the cases through `write` on a fresh Target, checks every record against the database
// before and after, and returns the records of the rows that stood, in their order.
template <typename Write>
std::vector<Record> RecordsOf(const std::string& name, Write write, bool oneCall) {
  Target t(name);
  Probe probe(t.path);
  const std::vector<Case>& cases = Cases();
  std::vector<Before> before;
  for (const Case& c : cases) {
    before.push_back({UserColumns(probe, c.userId), CardsOf(probe, c.userId),
                      c.cardCode != 0
                          ? CardRowOf(probe, c.cardCode)
                          : std::pair<std::optional<int32_t>, std::optional<int32_t>>{}});
    if (!c.departmentCreated.empty()) {
      EXPECT_EQ(probe.Count("DEPARTMENTS", "NAME = '" + c.departmentCreated + "'"), 0);
    }
  }

  std::vector<Row> rows;
  for (const Case& c : cases) {
    rows.emplace_back(t.profile);
    EXPECT_EQ(rows.back().ParseLine(c.line).message(), "");
  }
  const std::vector<Status> statuses = write(t, rows);
  EXPECT_EQ(statuses.size(), cases.size());
  if (statuses.size() != cases.size()) return {};

  // The events: one record per row that stood, in the rows' order, and the commit markers.
  std::vector<Record> records;
  std::vector<const Recorder::Event*> written;
  for (const Recorder::Event& e : t.journal.events)
    if (!e.commit) written.push_back(&e);
  size_t standing = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(statuses[i].ok(), cases[i].ok) << statuses[i].message();
    if (cases[i].ok)
      ++standing;
    else
      EXPECT_EQ(statuses[i].code(), Status::Code::kFailed);
  }
  EXPECT_EQ(written.size(), standing);
  if (oneCall) {
    // Every record of the call, then one marker once the call's commit went through. None is
    // synced by the writer: they reach the disk with the journal's record of the next call's
    // lines (one sync a call), which the job writes before that call.
    EXPECT_EQ(t.journal.events.size(), standing + 1);
    if (t.journal.events.size() != standing + 1) return {};
    EXPECT_TRUE(t.journal.events.back().commit);
    for (size_t k = 0; k < standing; ++k) EXPECT_FALSE(t.journal.events[k].durable);
  } else {
    // Each row's record durable before its own commit, its marker after it.
    EXPECT_EQ(t.journal.events.size(), 2 * standing);
    if (t.journal.events.size() != 2 * standing) return {};
    for (size_t k = 0; k < standing; ++k) {
      EXPECT_FALSE(t.journal.events[2 * k].commit);
      EXPECT_TRUE(t.journal.events[2 * k].durable);
      EXPECT_TRUE(t.journal.events[2 * k + 1].commit);
    }
  }

  size_t k = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.line);
    if (!c.ok) {
      // Nothing of the refused row stays: the person, their card, the department.
      EXPECT_EQ(UserColumns(probe, c.userId), before[i].columns);
      EXPECT_EQ(CardsOf(probe, c.userId), before[i].cards);
      EXPECT_EQ(probe.Count("DEPARTMENTS", "NAME = '" + c.departmentCreated + "'"), 0);
      EXPECT_EQ(CardRowOf(probe, c.cardCode), before[i].givenCard);
      continue;
    }
    if (k >= written.size()) break;
    const db::RowReport& r = written[k++]->report;
    // The record is this row's.
    EXPECT_EQ(r.userId, c.userId);
    EXPECT_EQ(r.inserted, c.inserted);
    EXPECT_TRUE(r.journal.userWritten);
    // The columns as they were (none for a new person) and as they are now.
    if (c.inserted) {
      EXPECT_TRUE(before[i].columns.empty());
      EXPECT_TRUE(r.journal.before.empty());
    } else {
      EXPECT_EQ(before[i].columns.size(), db::Writer::UserColumnNames().size());
      EXPECT_EQ(r.journal.before, before[i].columns);
    }
    const Values now = UserColumns(probe, c.userId);
    EXPECT_EQ(now.size(), db::Writer::UserColumnNames().size());
    if (now.size() != db::Writer::UserColumnNames().size()) continue;
    EXPECT_EQ(r.journal.after, now);
    EXPECT_NE(r.journal.after, r.journal.before);
    // The department created is the one the person now has.
    if (c.departmentCreated.empty()) {
      EXPECT_TRUE(r.departmentsCreated.empty());
    } else {
      EXPECT_EQ(r.departmentsCreated, std::vector<std::string>{c.departmentCreated});
      const auto& names = db::Writer::UserColumnNames();
      const size_t dept =
          static_cast<size_t>(std::find(names.begin(), names.end(), "DEPT_ID") - names.begin());
      EXPECT_EQ(now[dept],
                std::optional<std::string>(probe.Value(
                    "SELECT DEPT_ID FROM DEPARTMENTS WHERE NAME = '" + c.departmentCreated + "'")));
    }
    // The released cards as they were, and gone now.
    Record rec = Of(r);
    EXPECT_EQ(rec.released, before[i].cards);
    EXPECT_EQ(rec.released.size(), c.released);
    EXPECT_FALSE(r.journal.releasedIncomplete);
    for (const auto& card : rec.released)
      EXPECT_EQ(probe.Count("CARDS", "CARD_NUM = " + std::to_string(*card[0])), 0);
    // The given card: its holder and STATUS before, the person's now.
    EXPECT_EQ(r.cardChange, c.cardChange);
    EXPECT_EQ(r.cardCode, c.cardCode);
    EXPECT_EQ(r.journal.previousHolder, before[i].givenCard.first);
    EXPECT_EQ(r.journal.previousStatus, before[i].givenCard.second);
    if (c.cardCode != 0) {
      EXPECT_EQ(CardRowOf(probe, c.cardCode),
                std::make_pair(std::optional<int32_t>(c.userId), std::optional<int32_t>(1)));
    }
    records.push_back(std::move(rec));
  }
  // The cases cover a moved card with its previous holder and STATUS.
  EXPECT_EQ(before[3].givenCard,
            std::make_pair(std::optional<int32_t>(40), std::optional<int32_t>(2)));
  return records;
}

TEST(LineJournal, ACallRecordsTheRowsThatStandAsTheStatementsDo) {
  {
    // The cases go in one call; a server whose statement text limit is small takes fewer.
    Probe p(NewDatabase("journal-limit"));
    if (db::ReadServerInfo(p.database()).StatementTextLimit() < (1u << 20))
      GTEST_SKIP() << "this server takes fewer rows a call than the cases";
  }
  const std::vector<Record> lines = RecordsOf(
      "journal-lines",
      [](Target& t, std::vector<Row>& rows) {
        std::vector<const Row*> pending;
        for (const Row& r : rows) pending.push_back(&r);
        const auto outcomes = t.writer->ImportLines(pending);
        std::vector<Status> statuses;
        for (const auto& o : outcomes) {
          statuses.push_back(o.status);
          EXPECT_FALSE(o.report.commitUnknown);
        }
        EXPECT_FALSE(t.session.tranWrite().InTransaction());
        return statuses;
      },
      true);
  const std::vector<Record> statements = RecordsOf(
      "journal-statements",
      [](Target& t, std::vector<Row>& rows) {
        db::WriterOptions options;
        options.statementPath = true;
        t.writer->SetOptions(options);
        std::vector<Status> statuses;
        for (const Row& r : rows) statuses.push_back(t.writer->ImportRow(r));
        return statuses;
      },
      false);
  ASSERT_EQ(lines.size(), 4u);
  ASSERT_EQ(statements.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], statements[i]) << "record " << i;
}

}  // namespace
}  // namespace lomaxit::test
