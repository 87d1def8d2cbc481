#include "db/session.h"

#include "db/access.h"

namespace lomaxit::db {

namespace {
constexpr const char* kWidenDocumentPlace = "ALTER TABLE USERS ALTER PASP_COMMENT TYPE VCHAR255";
}

Session::Session()
    : database_(std::make_unique<Database>()),
      tran_(std::make_unique<Transaction>(*database_)),
      query_(std::make_unique<Query>(*database_, *tran_)) {}

Session::~Session() {
  DisconnectDatabase();
}

Status Session::ConnectDatabase(const ConnectionSettings& settings) {
  DisconnectDatabase();
  lastConnectError_.reset();
  try {
    database_->Connect(settings);
    return Status::OK();
  } catch (const Error& e) {
    lastConnectError_ = e;
  } catch (const std::exception& e) {
    lastConnectError_ = Error(e.what());
  }
  const std::string reason = lastConnectError_->what();
  return lastConnectError_->TimedOut() ? Status::TimedOut(reason) : Status::Failed(reason);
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
    query_->SetSQL(kWidenDocumentPlace);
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

}  // namespace lomaxit::db
