// Takes a journaled run back (lomaxit-import --undo RUN): newest change first, person by person
// and card by card, each only where it still holds what the run left; what someone changed
// since is left as it is and told as a conflict.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/session.h"
#include "db/writer.h"
#include "import/status.h"
#include "job/journal.h"

namespace lomaxit::job {

// One change of the run, taken back or left.
struct UndoChange {
  enum class Kind { kPerson, kPersonInserted, kCard, kDepartment };
  Kind kind = Kind::kPerson;
  int32_t userId = 0;  // the person (persons and cards)
  int32_t card = 0;    // cards
  int32_t departmentId = 0;
  std::string name;  // departments; a person's FAMILY NAME FNAME as the run left them
  // What is done (or would be): "restored", "deleted", "put back", "given back"; for one left:
  // why.
  std::string what;
  // Persons: each column taken back (before: now, after: restored); for a conflict, each column
  // changed since (before: what the run wrote, after: now).
  std::vector<db::ColumnChange> fields;
  // Cards: what the undo does (or would do) with the card's row.
  enum class CardAction {
    kGiveBack,  // the run moved it: back to its holder before, with the status it had
    kDelete,    // the run gave it: the row goes
    kPutBack,   // the run released it: the row comes back
  };
  CardAction cardAction = CardAction::kGiveBack;
};

struct UndoResult {
  Status status;                      // OK, or why nothing was taken back (rolled back)
  std::vector<UndoChange> done;       // in the order done: taken back (the dry run: would be)
  std::vector<UndoChange> conflicts;  // changed by someone since: left
  std::vector<UndoChange> kept;       // left on purpose: a department still in use
  std::vector<std::string> unknown;   // what the journal cannot tell
};

// OK when `reached` is the database whose identity the journal recorded (`recorded`), else
// kRejected saying how they differ. A database reached under another name, or a copy of its
// file, is the same; one made anew (a restore of its backup among them) is another.
Status CheckSameDatabase(const db::DatabaseIdentity& recorded, const db::DatabaseIdentity& reached);

// Takes `run` back in one transaction of `session`, committed at the end (rolled back with
// `dryRun`). Each change taken back is recorded in `own` (may be null) before the commit; a
// journal that cannot be written rolls everything back.
UndoResult UndoRun(db::Session& session, const JournalRun& run, bool dryRun, Journal* own);

}  // namespace lomaxit::job
