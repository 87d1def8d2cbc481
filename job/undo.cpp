/*
 * Takes an import run back from its journal. UndoRun walks the run's rows newest first; for each,
 * Undoer locks what the row touched, compares it with what the run left there, and reverses it
 * only when the two still agree. Anything else stays as it is and is reported, as a conflict or,
 * for a row without a recorded commit, as unknown. Departments come last, once the rows have let
 * go of them. All changes share one transaction, which a dry run or a failure rolls back.
 */
#include "job/undo.h"

#include <algorithm>
#include <set>

#include "db/journal_undo.h"

namespace lomaxit::job {

namespace {

using Values = db::UserColumnValues;
using Kind = UndoChange::Kind;

// The columns where `from` and `to` differ, as `from` -> `to`.
std::vector<db::ColumnChange> Diff(const Values& from, const Values& to) {
  const std::vector<std::string>& names = db::Writer::UserColumnNames();
  std::vector<db::ColumnChange> out;
  // Names and values are matched by position, so only the columns all three lists have are
  // compared. A null and an empty text count as different.
  for (size_t k = 0; k < names.size() && k < from.size() && k < to.size(); ++k)
    if (from[k] != to[k]) out.push_back({names[k].c_str(), from[k], to[k]});
  return out;
}

// Joins the first three columns that hold more than spaces, each trimmed at both ends: "Ann ", " "
// and "Lee" give "Ann Lee". Nulls are skipped, so the result may be empty.
std::string PersonName(const Values& v) {
  std::string s;
  for (size_t k = 0; k < 3 && k < v.size(); ++k)
    if (v[k]) {
      // An empty name is stored as one space.
      const size_t from = v[k]->find_first_not_of(' ');
      if (from == std::string::npos) continue;
      s += (s.empty() ? "" : " ") + v[k]->substr(from, v[k]->find_last_not_of(' ') - from + 1);
    }
  return s;
}

std::string Optional(const std::optional<int32_t>& v) {
  return v ? std::to_string(*v) : "none";
}

class Undoer {
 public:
  Undoer(db::Session& session, const JournalRun& run, UndoResult& result)
      : r_(session), run_(run), result_(result) {}

  // OK, or the failure that ends the undo (everything is then rolled back).
  Status Row(const JournalRow& row) {
    const bool uncertain = !row.confirmed;
    // Newest first inside the row as well: the card it gave, the cards it released, the person.
    const bool gaveCard = row.cardCode != 0 && row.cardChange != db::RowReport::CardChange::kNone;
    if (gaveCard) {
      db::CardState now;
      if (Status s = r_.LockCard(row.cardCode, &now); !s.ok()) return s;
      // Three things must still hold: the card exists, this person holds it, and its STATUS is 1.
      // A change to any of them since the run leaves the card untouched.
      const bool asLeft = now.exists && now.holder == row.userId && now.status == 1;
      // A card the run inserted is deleted again; one that was there before and only changed hands
      // goes back to its previous holder and status, either of which may be null.
      const bool inserted = row.cardChange == db::RowReport::CardChange::kNew ||
                            row.cardChange == db::RowReport::CardChange::kReplaced;
      UndoChange c{Kind::kCard, row.userId, row.cardCode, 0, "", "", {}};
      if (inserted) c.cardAction = UndoChange::CardAction::kDelete;
      if (!asLeft) {
        c.what = now.exists ? "the card is no longer the person's" : "the card is gone";
        Left(std::move(c), uncertain);
      } else if (inserted) {
        if (Status s = r_.DeleteCard(row.cardCode); !s.ok()) return s;
        c.what = "deleted (the run gave it)";
        result_.done.push_back(std::move(c));
      } else {
        if (Status s = r_.RepointCard(row.cardCode, row.changes.previousHolder,
                                      row.changes.previousStatus);
            !s.ok())
          return s;
        c.what = "given back to " + Optional(row.changes.previousHolder) + ", STATUS " +
                 Optional(row.changes.previousStatus);
        result_.done.push_back(std::move(c));
      }
    }
    // Must follow the step above: if the card given has the number of one released, it has to be
    // gone first, or the released one would be found to exist and not be put back.
    for (auto it = row.changes.released.rbegin(); it != row.changes.released.rend(); ++it) {
      UndoChange c{Kind::kCard, row.userId, it->number, 0, "", "", {}};
      c.cardAction = UndoChange::CardAction::kPutBack;
      db::CardState now;
      if (Status s = r_.LockCard(it->number, &now); !s.ok()) return s;
      if (now.exists) {
        c.what = "a card of this number exists again";
        Left(std::move(c), uncertain);
        continue;
      }
      // Columns that could not be written back do not fail the undo: the card counts as done, and
      // each lost column is noted as unknown.
      std::vector<std::string> leftOut;
      if (Status s = r_.InsertCard(*it, row.userId, &leftOut); !s.ok()) return s;
      c.what = "put back (the run released it)";
      result_.done.push_back(std::move(c));
      for (const std::string& column : leftOut)
        result_.unknown.push_back("card " + std::to_string(it->number) + " of person " +
                                  std::to_string(row.userId) + ": column " + column +
                                  " is no longer in CARDS as it was journaled, and the card came "
                                  "back without its value");
    }
    if (row.changes.releasedIncomplete)
      result_.unknown.push_back("person " + std::to_string(row.userId) +
                                ": the run released more cards than its journal holds");
    // Once a person has been left as they are, older rows of the same person are skipped: their
    // values build on a state that was not restored, so they would only report the same person
    // again.
    if (row.changes.userWritten && !conflicted_.contains(row.userId)) {
      if (Status s = Person(row, uncertain); !s.ok()) return s;
    }
    // Only gathered here. An older row still to be undone may have put its person in the same
    // department, which would then count as in use.
    for (const auto& [id, name] : row.departmentsCreated) departments_.push_back({id, name});
    return Status::OK();
  }

  Status Departments() {
    for (const auto& [id, name] : departments_) {
      UndoChange c{Kind::kDepartment, 0, 0, id, name, "", {}};
      // The outer optional tells whether the department exists, the inner one whether its name is
      // null. A null name differs from the recorded one and so counts as renamed.
      std::optional<std::optional<std::string>> now;
      if (Status s = r_.LockDepartment(id, &now); !s.ok()) return s;
      if (!now) continue;  // gone already
      bool used = false;
      // Use is asked about only while the name still matches, since a renamed department is kept
      // either way.
      if (*now == name) {
        if (Status s = r_.DepartmentUsed(id, &used); !s.ok()) return s;
      }
      if (*now != name) {
        c.what = "kept: renamed since";
        result_.kept.push_back(std::move(c));
      } else if (used) {
        c.what = "kept: still in use";
        result_.kept.push_back(std::move(c));
      } else {
        if (Status s = r_.DeleteDepartment(id); !s.ok()) return s;
        c.what = "deleted (the run created it)";
        result_.done.push_back(std::move(c));
      }
    }
    return Status::OK();
  }

  db::Restorer& restorer() { return r_; }

 private:
  Status Person(const JournalRow& row, bool uncertain) {
    const Values& after = row.changes.after;
    UndoChange c{row.inserted ? Kind::kPersonInserted : Kind::kPerson,
                 row.userId,
                 0,
                 0,
                 PersonName(after),
                 "",
                 {}};
    std::optional<Values> now;
    if (Status s = r_.LockUser(row.userId, &now); !s.ok()) return s;
    if (!now) {
      c.what = "deleted since";
      conflicted_.insert(row.userId);
      Left(std::move(c), uncertain);
      return Status::OK();
    }
    // The whole set of columns is compared: one column edited since keeps the person as they are,
    // rather than restoring the others around it. The fields show what was changed after the run.
    if (*now != after) {
      c.what = "changed since";
      c.fields = Diff(after, *now);
      conflicted_.insert(row.userId);
      Left(std::move(c), uncertain);
      return Status::OK();
    }
    // The card this row gave has been dealt with by now, so a card found here was left in place or
    // came from elsewhere; deleting the person would leave it without its holder.
    if (row.inserted) {
      bool cards = false;
      if (Status s = r_.HasCards(row.userId, &cards); !s.ok()) return s;
      if (cards) {
        c.what = "a card points to them";
        conflicted_.insert(row.userId);
        Left(std::move(c), uncertain);
        return Status::OK();
      }
      if (Status s = r_.DeleteUser(row.userId); !s.ok()) return s;
      c.what = "deleted (the run inserted them)";
      result_.done.push_back(std::move(c));
      return Status::OK();
    }
    if (Status s = r_.WriteUser(row.userId, row.changes.before); !s.ok()) return s;
    c.what = "restored";
    // The fields run in the direction of the undo, from what the run wrote to what is stored
    // again.
    c.fields = Diff(after, row.changes.before);
    result_.done.push_back(std::move(c));
    return Status::OK();
  }

  // A change that cannot be taken back: a conflict, or for a row whose commit the journal
  // never saw, most likely a row that was never committed.
  void Left(UndoChange c, bool uncertain) {
    if (!uncertain) {
      result_.conflicts.push_back(std::move(c));
      return;
    }
    // Only cards and persons come here; departments that stay go to `kept` instead. The change is
    // folded into one sentence, its reason in brackets.
    std::string what =
        c.kind == Kind::kCard ? "card " + std::to_string(c.card) + " of person " : "person ";
    result_.unknown.push_back(what + std::to_string(c.userId) +
                              ": its line's commit is not in the journal and the database does "
                              "not hold what it wrote (" +
                              c.what + "): most likely never committed");
  }

  db::Restorer r_;
  const JournalRun& run_;
  UndoResult& result_;
  std::set<int32_t> conflicted_;
  std::vector<std::pair<int32_t, std::string>> departments_;
};

std::string ActionText(const UndoChange& c) {
  switch (c.kind) {
    case Kind::kPerson:
    case Kind::kPersonInserted:
      return "person " + std::to_string(c.userId) + ": " + c.what;
    case Kind::kCard:
      return "card " + std::to_string(c.card) + " of person " + std::to_string(c.userId) + ": " +
             c.what;
    case Kind::kDepartment:
      return "department " + std::to_string(c.departmentId) + ": " + c.what;
  }
  return c.what;
}

}  // namespace

// UndoRun does not make this check itself; its caller has to, before undoing by ids that mean
// something only in the database they were recorded from.
Status CheckSameDatabase(const db::DatabaseIdentity& recorded,
                         const db::DatabaseIdentity& reached) {
  if (recorded == reached) return Status::OK();
  auto described = [](const db::DatabaseIdentity& d) {
    return "created " + d.created + (d.guid.empty() ? "" : ", GUID " + d.guid);
  };
  return Status::Rejected("the run wrote to the database " + described(recorded) +
                          "; the one reached was " + described(reached));
}

UndoResult UndoRun(db::Session& session, const JournalRun& run, bool dryRun, Journal* own) {
  UndoResult result;
  if (run.info.kind != "import") {
    result.status = Status::Rejected("run " + run.id + " is an undo; it cannot be taken back");
    return result;
  }
  // None of these three findings stops the undo. They are noted as unknown, and the rows the
  // journal does hold are still taken back.
  if (run.damaged)
    result.unknown.push_back(
        "the journal ends with a damaged record: a change after it is not known");
  if (!run.summary)
    result.unknown.push_back(
        "the run did not end as runs end: its journal stops at its last record");
  for (const auto& [first, last] : run.uncertainLines)
    result.unknown.push_back("lines " + std::to_string(first) + " to " + std::to_string(last) +
                             " were sent in one call that the server commits row by row: a line "
                             "among them without a record of its own may have been written");
  Undoer undoer(session, run, result);
  // Nothing of an undo that failed stays: its changes are rolled back together.
  auto failed = [&](Status s) {
    // Only `done` is cleared, as those changes no longer stand; the conflicts and notes gathered
    // so far stay in the result beside the failure.
    undoer.restorer().Rollback();
    result.done.clear();
    result.status = std::move(s);
    return result;
  };
  // The order matters when two rows changed one person, say A to B and then B to C. Newest first,
  // C goes back to B, which is what the older row expects to find before it restores A. Oldest
  // first, the first row would find C instead of B and report a conflict.
  for (auto it = run.rows.rbegin(); it != run.rows.rend(); ++it)
    if (Status s = undoer.Row(*it); !s.ok()) return failed(std::move(s));
  if (Status s = undoer.Departments(); !s.ok()) return failed(std::move(s));
  // The changes were really made inside the transaction, so the later checks saw the earlier
  // steps, and `done` lists what a real undo would do at this moment.
  if (dryRun) {
    undoer.restorer().Rollback();
    return result;
  }
  // The undo's own journal reaches the disk before the commit, and a failed sync rolls everything
  // back. If the commit itself then fails, that journal already holds actions that did not take
  // effect.
  if (own != nullptr) {
    for (const UndoChange& c : result.done) (void)own->Action(ActionText(c));  // Sync below tells
    if (Status s = own->Sync(); !s.ok()) return failed(std::move(s));
  }
  if (Status s = undoer.restorer().Commit(); !s.ok()) return failed(std::move(s));
  return result;
}

}  // namespace lomaxit::job
