// The one database connection of a run with its one write transaction and statement channel,
// and the three operations a run wraps around its lines.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "db/access.h"
#include "db/error.h"

namespace lomaxit::db {

// Told about a failed connect; the window shows its one message, the command line prints the
// server's reason as well.
class ConnectFailureReporter {
 public:
  virtual ~ConnectFailureReporter() = default;
  virtual void ConnectFailed(const std::string& reason) = 0;
};

class Database;     // the connection (access layer)
class Transaction;  // tranWrite
class Query;        // qryWrite

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Closes any earlier connection, then connects. False after a failure, which has been
  // reported once through `reporter`.
  bool ConnectDatabase(const ConnectionSettings& settings, ConnectFailureReporter& reporter);
  // The failure of the last ConnectDatabase, with the server's codes; empty after a success.
  const std::optional<Error>& LastConnectError() const { return lastConnectError_; }
  // Never fails; a failure to detach is swallowed.
  void DisconnectDatabase() noexcept;
  // Widens USERS.PASP_COMMENT to VCHAR255 in a transaction of its own; any failure is
  // rolled back and ignored. Leaves no transaction open.
  void PrepareDatabase() noexcept;
  bool Connected() const;

  Database& database();
  Transaction& tranWrite();
  Query& qryWrite();

 private:
  std::unique_ptr<Database> database_;
  std::unique_ptr<Transaction> tran_;
  std::unique_ptr<Query> query_;
  std::optional<Error> lastConnectError_;
};

}  // namespace lomaxit::db
