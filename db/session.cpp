/*
 * Keeps a connection with one write transaction and one query, which callers borrow by reference
 * through the accessors at the end. StartWrite, CommitWrite and RollbackWrite act on that shared
 * transaction, while reading the column length and trying the widening use local ones and leave it
 * alone. PrepareDatabase does use the shared transaction and commits whatever is open in it, so it
 * must not be called with unfinished rows pending.
 */
#include "db/session.h"

#include <string>

#include "db/access.h"

namespace lomaxit::db {

namespace {
// The installation's domain of that length.
const std::string& WidenDocumentPlace() {
  // Built on the first call and then reused; with a length of 255 the type at its end reads
  // VCHAR255, a domain name and not VCHAR(255).
  static const std::string sql =
      "ALTER TABLE USERS ALTER PASP_COMMENT TYPE VCHAR" + std::to_string(kWidenedDocumentPlace);
  return sql;
}
constexpr const char* kDocumentPlaceLength =
    "SELECT f.RDB$CHARACTER_LENGTH FROM RDB$RELATION_FIELDS rf JOIN RDB$FIELDS f "
    "ON f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE "
    "WHERE rf.RDB$RELATION_NAME = 'USERS' AND rf.RDB$FIELD_NAME = 'PASP_COMMENT'";
}  // namespace

// The transaction is built on the database and the query on both, so the members must stay
// declared in this order; they are destroyed in reverse.
Session::Session()
    : database_(std::make_unique<Database>()),
      tran_(std::make_unique<Transaction>(*database_)),
      query_(std::make_unique<Query>(*database_, *tran_)) {}

Session::~Session() {
  DisconnectDatabase();
}

Status Session::ConnectDatabase(const ConnectionSettings& settings) {
  DisconnectDatabase();
  // What was read about the earlier server must not answer for the new one; Server() reads it
  // again when next asked.
  server_.reset();
  Error failure("");
  try {
    database_->Connect(settings);
    return Status::OK();
  } catch (const Error& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = Error(e.what());
  }
  // No connection was made, so none can be lost: a closed port or a dropped link is a failure
  // to connect.
  Status::Code kind = KindOf(failure);
  if (kind == Status::Code::kConnectionLost) kind = Status::Code::kFailed;
  return ToStatus(failure, kind, failure.what());
}

bool Session::ReadOnly() noexcept {
  try {
    return database_->ReadOnly();
  } catch (...) {
    return false;
  }
}

Status Session::StartWrite() {
  return Guarded([this] {
    // A transaction already open is joined, not restarted, so calling this twice is harmless.
    if (!tranWrite().InTransaction()) tranWrite().StartTransaction();
  });
}

Status Session::CommitWrite() {
  return Guarded([this] {
    if (tranWrite().InTransaction()) tranWrite().Commit();
  });
}

Status Session::RollbackWrite() {
  return Guarded([this] {
    if (tranWrite().InTransaction()) tranWrite().Rollback();
  });
}

Status Session::ReadIdentity(DatabaseIdentity* identity) {
  return Guarded([&] { *identity = database_->Identity(); });
}

void Session::DisconnectDatabase() noexcept {
  try {
    database_->Disconnect();
  } catch (...) {
  }
}

void Session::PrepareDatabase() noexcept {
  try {
    if (tran_->InTransaction()) tran_->Commit();
    tran_->StartTransaction();
    query_->SetSQL(WidenDocumentPlace());
    query_->ExecSQL();
    if (tran_->InTransaction()) tran_->Commit();
  } catch (...) {
    try {
      if (tran_->InTransaction()) tran_->Rollback();
    } catch (...) {
    }
  }
  // Statements prepared before the change would keep the old column length.
  database_->ClearStatementCache();
}

int32_t Session::DocumentPlaceLength() noexcept {
  try {
    Transaction tran(*database_);
    Query q(*database_, tran);
    tran.StartTransaction();
    q.SetSQL(kDocumentPlaceLength);
    q.OpenFirstRow();
    const int32_t length = q.Eof() ? 0 : q.Fields(0).AsInteger();
    q.Close();
    tran.Commit();
    return length;
  } catch (...) {
    return 0;
  }
}

bool Session::MayWidenDocumentPlace() noexcept {
  try {
    Transaction tran(*database_);
    Query q(*database_, tran);
    tran.StartTransaction();
    q.SetSQL(WidenDocumentPlace());
    q.ExecSQL();
    // Getting here means the statement ran without an error, which is the whole answer; the
    // rollback takes the change back.
    tran.Rollback();
    // The statement changed no column, but statements prepared around it are prepared again.
    database_->ClearStatementCache();
    return true;
  } catch (...) {
    return false;
  }
}

bool Session::Connected() const {
  return database_->Connected();
}

Database& Session::database() {
  return *database_;
}
Transaction& Session::tranWrite() {
  return *tran_;
}
Query& Session::qryWrite() {
  return *query_;
}

const ServerInfo& Session::Server() {
  if (!server_ && Connected()) {
    try {
      server_ = ReadServerInfo(*database_);
    } catch (const Error&) {
      static const ServerInfo none;
      // server_ stays empty here, which is what lets a later call try again.
      return none;  // the connection is gone; asked again, it is read again
    }
  }
  static const ServerInfo none;
  // The reference may point into server_, so it must not be kept across another ConnectDatabase,
  // which empties it.
  return server_ ? *server_ : none;
}

}  // namespace lomaxit::db
