/*
 * Forwards a job's calls to one database session and to a row writer that each Begin makes anew;
 * the base class supplies defaults that write one row per call. Rows need Connect and then Begin,
 * because the row calls use the writer without testing for it. The journal pointer is kept apart
 * from the writer and so outlasts it.
 */
#include "job/backend.h"

#include <string>

namespace lomaxit::job {

// Writes only the first row, so a caller with more must call again with the rest. No rows give no
// outcomes.
std::vector<db::RowOutcome> Backend::WriteRows(std::span<const Row* const> rows) {
  std::vector<db::RowOutcome> outcomes;
  if (rows.empty()) return outcomes;
  Status s = Writer().ImportRow(*rows.front());
  outcomes.push_back({std::move(s), LastReport()});
  return outcomes;
}

std::vector<db::RowOutcome> Backend::WriteLines(std::span<const Row* const> rows, int32_t) {
  // The qualified name bypasses an override of WriteRows, which works in the savepoint scope. The
  // failure limit has no bearing on a call of one row.
  return Backend::WriteRows(rows);
}

DatabaseBackend::DatabaseBackend() = default;
DatabaseBackend::~DatabaseBackend() = default;

Status DatabaseBackend::Connect(const db::ConnectionSettings& settings) {
  // The old writer was built for the earlier connection. Even if this connect fails it is gone,
  // and ReadGroup and ReleaseCards return Failed until the next Begin.
  writer_.reset();
  return session_.ConnectDatabase(settings);
}

void DatabaseBackend::PrepareDatabase() {
  session_.PrepareDatabase();
}

void DatabaseBackend::Disconnect() {
  session_.DisconnectDatabase();
}

bool DatabaseBackend::Connected() const {
  return session_.Connected();
}

Status DatabaseBackend::ReadIdentity(db::DatabaseIdentity* identity) {
  return session_.ReadIdentity(identity);
}

bool DatabaseBackend::ReadOnly() {
  return session_.ReadOnly();
}

int32_t DatabaseBackend::DocumentPlaceLength() {
  return session_.DocumentPlaceLength();
}

bool DatabaseBackend::MayAdjustSchema() {
  return session_.MayWidenDocumentPlace();
}

Status DatabaseBackend::Begin(const TImportProfile& profile, db::RowScope scope,
                              const db::WriterOptions& options) {
  // Destroys the previous writer, so a reference obtained from Writer() before this call must not
  // be used afterwards.
  writer_ = std::make_unique<db::Writer>(session_, profile);
  writer_->SetRowScope(scope);
  writer_->SetOptions(options);
  writer_->SetJournal(journal_);
  // In this scope no transaction is started here. Otherwise the one for all rows starts now, and
  // its failure is Begin's result although the writer is already set.
  if (scope == db::RowScope::kTransaction) return Status::OK();
  return session_.StartWrite();
}

RowWriter& DatabaseBackend::Writer() {
  return *writer_;
}

const db::RowReport& DatabaseBackend::LastReport() const {
  return writer_->LastReport();
}

std::vector<db::RowOutcome> DatabaseBackend::WriteRows(std::span<const Row* const> rows) {
  return writer_->ImportRows(rows);
}

std::vector<db::RowOutcome> DatabaseBackend::WriteLines(std::span<const Row* const> rows,
                                                        int32_t stopAfter) {
  return writer_->ImportLines(rows, stopAfter);
}

Status DatabaseBackend::Commit() {
  return session_.CommitWrite();
}

bool DatabaseBackend::SetJournal(db::RowJournal* journal) {
  // Not owned. It is remembered for later Begins and also given to a present writer, so it may be
  // set before or after Begin.
  journal_ = journal;
  if (writer_) writer_->SetJournal(journal);
  return true;
}

bool DatabaseBackend::TransactionOpen() {
  return session_.tranWrite().InTransaction();
}

Status DatabaseBackend::Rollback() {
  return session_.RollbackWrite();
}

Status DatabaseBackend::ReadGroup(std::vector<db::GroupPerson>* people) {
  if (!writer_) return Status::Failed("no rows were begun");
  return writer_->ReadGroup(people);
}

Status DatabaseBackend::ReleaseCards(const std::vector<int32_t>& userIds) {
  if (!writer_) return Status::Failed("no rows were begun");
  return writer_->ReleaseCardsOf(userIds);
}

Status DatabaseBackend::AdvanceUserIdGenerators(int64_t highest, bool apply,
                                                std::vector<db::GeneratorAdvance>* done) {
  // Cleared before the connection test, so a refused call leaves no entries of an earlier one.
  // This needs a connection but no writer.
  done->clear();
  if (!session_.Connected()) return Status::ConnectionLost("not connected");
  return db::AdvanceUserIdGenerators(session_.database(), highest, apply, done);
}

}  // namespace lomaxit::job
