/*
 * Stands between the backend and the journal: the backend reports its rows here, and a commit
 * syncs their records first and tells the journal only after it succeeded. Without a journal the
 * commits go straight to the backend.
 */
#include "job/journal_gate.h"

namespace lomaxit::job {

JournalGate::JournalGate(Backend& backend, Journal* journal)
    : backend_(backend), journal_(journal) {
  // A backend that refuses the gate never reports rows, so journal_ is dropped and the calls below
  // take their null paths.
  if (!backend_.SetJournal(journal_ != nullptr ? this : nullptr)) journal_ = nullptr;
}

JournalGate::~JournalGate() {
  (void)backend_.SetJournal(nullptr);
}

Status JournalGate::RowWritten(const db::RowReport& report, bool durable) {
  return journal_->RowWritten(report, durable);
}

void JournalGate::RowCommitted() {
  journal_->RowCommitted();
}

Status JournalGate::Commit() {
  if (journal_ == nullptr || !backend_.TransactionOpen()) return backend_.Commit();
  // The rows' records reach the disk before the commit that makes their changes history.
  if (Status s = journal_->Sync(); !s.ok()) return s;
  Status s = backend_.Commit();
  if (s.ok()) journal_->Committed();
  return s;
}

Status JournalGate::CallStarts(int64_t firstLine, int64_t lastLine) {
  if (journal_ == nullptr) return Status::OK();
  return journal_->CallStarts(firstLine, lastLine);
}

Status JournalGate::Settle() {
  if (journal_ == nullptr) return Status::OK();
  return journal_->Sync();
}

}  // namespace lomaxit::job
