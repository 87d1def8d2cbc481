// Where a job's valid rows go: the installation's database, or a fake in the tests of the
// front ends' reports.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "db/access.h"
#include "db/generator.h"
#include "db/session.h"
#include "db/writer.h"
#include "import/profile.h"
#include "import/run.h"
#include "import/status.h"

namespace lomaxit::job {

class Backend {
 public:
  virtual ~Backend() = default;
  // Closes any earlier connection first. OK, or why the connect failed (the server's words).
  virtual Status Connect(const db::ConnectionSettings& settings) = 0;
  // The schema adjustment every real run makes after connecting; never fails.
  virtual void PrepareDatabase() = 0;
  // The length of the column the adjustment widens, as it is now (for the dry run, which
  // changes nothing); 0 when unknown.
  virtual int32_t DocumentPlaceLength() = 0;
  // Whether the adjustment would widen it for this user (who may lack the right to alter the
  // table); changes nothing.
  virtual bool MayAdjustSchema() { return true; }
  // The connected database's identity, for the run's journal (db::Session::ReadIdentity). By
  // default none is known, and none is recorded.
  virtual Status ReadIdentity(db::DatabaseIdentity* identity) {
    *identity = {};
    return Status::OK();
  }
  // Never fails; an open transaction is rolled back.
  virtual void Disconnect() = 0;
  virtual bool Connected() const = 0;
  // Whether the connected database refuses every write (it is read-only); false when unknown.
  virtual bool ReadOnly() { return false; }

  // Rows of `profile` from now on, bracketed as `scope` says: kTransaction commits each row,
  // kSavepoint keeps them in one transaction (started here) until Commit or Rollback.
  virtual Status Begin(const TImportProfile& profile, db::RowScope scope,
                       const db::WriterOptions& options) = 0;
  virtual RowWriter& Writer() = 0;
  // What the last row written did.
  virtual const db::RowReport& LastReport() const = 0;
  // Writes rows in order, in the savepoint scope, as many per call as the backend can: the
  // outcomes of a prefix of `rows`, at least one row, ending at the first that failed. By
  // default one row through Writer().
  virtual std::vector<db::RowOutcome> WriteRows(std::span<const Row* const> rows);
  // Writes rows in order, each in a transaction of its own (the transaction scope), as many
  // per call as the backend can; a failed row does not end the call, unless it is the
  // `stopAfter`th failed row of the call (0: no limit). The outcomes of a prefix of `rows`, at
  // least one row (db::Writer::ImportLines). By default one row through Writer().
  virtual std::vector<db::RowOutcome> WriteLines(std::span<const Row* const> rows,
                                                 int32_t stopAfter);
  // End the open transaction (of the savepoint scope, or of the two calls below); OK when none
  // is open. An import's commits go through its JournalGate (job/journal_gate.h), which puts
  // the rows' records on the disk first.
  virtual Status Commit() = 0;
  virtual Status Rollback() = 0;
  // Whether a transaction is open that Commit would end.
  virtual bool TransactionOpen() { return false; }
  // Rows of the next Begin are recorded in `journal` (null: not recorded), the import's
  // JournalGate. False when this backend records no rows at all.
  virtual bool SetJournal(db::RowJournal* journal) {
    (void)journal;
    return false;
  }

  // After the rows of the last Begin: the people of its profile's group, with their cards of
  // STATUS 1 (db::Writer::ReadGroup), and the release of the cards of some of them
  // (db::Writer::ReleaseCardsOf). Both run in the open transaction, starting one when none is
  // open, and leave it open.
  virtual Status ReadGroup(std::vector<db::GroupPerson>* people) = 0;
  virtual Status ReleaseCards(const std::vector<int32_t>& userIds) = 0;

  // After the rows' commits: the generators that number USER_ID on the installation's own
  // inserts moved on to at least `highest`, never back; with `apply` off only read
  // (db::AdvanceUserIdGenerators). By default there are none.
  // What the server is and how the rows went, for the run's report.
  virtual db::ServerInfo Server() { return {}; }
  virtual db::RowPath Path() const { return db::RowPath::kStatements; }
  virtual Status AdvanceUserIdGenerators(int64_t highest, bool apply,
                                         std::vector<db::GeneratorAdvance>* done) {
    (void)highest;
    (void)apply;
    done->clear();
    return Status::OK();
  }
};

// The Firebird database through one session and its row writer.
class DatabaseBackend : public Backend {
 public:
  DatabaseBackend();
  ~DatabaseBackend() override;

  Status Connect(const db::ConnectionSettings& settings) override;
  void PrepareDatabase() override;
  void Disconnect() override;
  bool Connected() const override;
  bool ReadOnly() override;
  int32_t DocumentPlaceLength() override;
  bool MayAdjustSchema() override;
  Status ReadIdentity(db::DatabaseIdentity* identity) override;
  Status Begin(const TImportProfile& profile, db::RowScope scope,
               const db::WriterOptions& options) override;
  RowWriter& Writer() override;
  const db::RowReport& LastReport() const override;
  std::vector<db::RowOutcome> WriteRows(std::span<const Row* const> rows) override;
  std::vector<db::RowOutcome> WriteLines(std::span<const Row* const> rows,
                                         int32_t stopAfter) override;
  Status Commit() override;
  Status Rollback() override;
  bool TransactionOpen() override;
  bool SetJournal(db::RowJournal* journal) override;
  Status ReadGroup(std::vector<db::GroupPerson>* people) override;
  Status ReleaseCards(const std::vector<int32_t>& userIds) override;
  Status AdvanceUserIdGenerators(int64_t highest, bool apply,
                                 std::vector<db::GeneratorAdvance>* done) override;
  db::ServerInfo Server() override { return session_.Server(); }
  db::RowPath Path() const override { return writer_ ? writer_->Path() : db::RowPath::kStatements; }

  db::Session& session() { return session_; }

 private:
  db::Session session_;
  std::unique_ptr<db::Writer> writer_;
  db::RowJournal* journal_ = nullptr;
};

}  // namespace lomaxit::job
