// The one database connection of a run with its one write transaction and statement channel,
// and the three operations a run wraps around its lines.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "db/access.h"
#include "db/error.h"
#include "db/server.h"
#include "import/status.h"

namespace lomaxit::db {

// The length in characters the schema adjustment gives USERS.PASP_COMMENT (the installation's
// domain VCHAR255), against which a run without the adjustment compares the column it finds.
inline constexpr int32_t kWidenedDocumentPlace = 255;

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Closes any earlier connection, then connects. OK, or kFailed (kTimedOut when the connect
  // time limit ran out, kCancelled when a request to stop ended the wait) with the reason and
  // the server's codes.
  Status ConnectDatabase(const ConnectionSettings& settings);
  // Never fails; a failure to detach is swallowed.
  void DisconnectDatabase() noexcept;
  // Widens USERS.PASP_COMMENT to kWidenedDocumentPlace in a transaction of its own; any failure is
  // rolled back and ignored. Leaves no transaction open.
  void PrepareDatabase() noexcept;
  bool Connected() const;
  // Whether the connected database is read-only; false when that cannot be learnt.
  bool ReadOnly() noexcept;
  // The length in characters of USERS.PASP_COMMENT as the database has it now (the schema
  // adjustment widens it to kWidenedDocumentPlace); 0 when it cannot be read.
  int32_t DocumentPlaceLength() noexcept;
  // Whether PrepareDatabase would widen the column for this user: the change is tried in a
  // transaction of its own and rolled back, so nothing changes (a user who may write USERS
  // need not be allowed to alter it). False when the try fails for any reason.
  bool MayWidenDocumentPlace() noexcept;

  // The connected database's identity as its server reports it (Database::Identity); kFailed
  // (or a lost connection) with the reason when it cannot be read.
  Status ReadIdentity(DatabaseIdentity* identity);
  // What the server of this connection is, read the first time it is asked for (see
  // ReadServerInfo); empty when not connected or when it could not be read.
  const ServerInfo& Server();

  // The write transaction's ends for the callers above db/: OK when there was nothing to do.
  Status StartWrite();
  Status CommitWrite();
  Status RollbackWrite();

  Database& database();
  Transaction& tranWrite();
  Query& qryWrite();

 private:
  std::unique_ptr<Database> database_;
  std::unique_ptr<Transaction> tran_;
  std::unique_ptr<Query> query_;
  std::optional<ServerInfo> server_;  // of the current connection, once read
};

}  // namespace lomaxit::db
