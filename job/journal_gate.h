// The journal's promise, kept in one place: no row of an import stands in the database before
// its record is on the disk, or the room for that record is. Every commit of an import's rows
// and every call whose rows the server commits itself goes through the gate; the undo's own
// transaction, the schema step's and the generators' are not an import's rows and pass
// around it.
#pragma once

#include <cstdint>

#include "db/writer.h"
#include "import/status.h"
#include "job/backend.h"
#include "job/journal.h"

namespace lomaxit::job {

class JournalGate : public db::RowJournal {
 public:
  // Hands the backend the gate as where its rows are recorded (nowhere when `journal` is null).
  // A backend that records nothing (Backend::SetJournal false) leaves the gate passing the
  // commits on alone.
  JournalGate(Backend& backend, Journal* journal);
  // The backend records nowhere again.
  ~JournalGate() override;
  JournalGate(const JournalGate&) = delete;
  JournalGate& operator=(const JournalGate&) = delete;

  // db::RowJournal, for the writer: a row it commits in a transaction of its own (`durable`)
  // is on the disk before that commit; a row of a shared transaction is kept until Commit.
  Status RowWritten(const db::RowReport& report, bool durable) override;
  void RowCommitted() override;

  // Commits the backend's open transaction (a batch, the last batch, the release of the missing
  // people's cards), the records of its rows on the disk first: when they cannot be written,
  // nothing is committed and that failure is returned. OK when no transaction is open.
  Status Commit();
  // Before a call in which the server commits the rows of `firstLine` .. `lastLine` one by
  // one: their lines on the disk, and the room for their records reserved. Not OK when either
  // cannot be had: the call must not be made.
  Status CallStarts(int64_t firstLine, int64_t lastLine);
  // The records of such calls so far on the disk; before a wait for input, and at the end.
  Status Settle();

 private:
  Backend& backend_;
  Journal* journal_;
};

}  // namespace lomaxit::job
