// What the server of a connection is: its version, and how the connection reaches it. Read
// once a connection (the choice of the row's call forms and the run's report depend on it).
#pragma once

#include <optional>
#include <string>

#include "db/access.h"

namespace lomaxit::db {

struct ServerInfo {
  // The engine's version as it gives it ("3.0.11"); empty when it could not be read.
  std::string version;
  int major = 0, minor = 0;  // 0.0: not known
  // The network protocol of the connection ("TCPv4", "TCPv6", "XNET"); empty for the engine
  // in this process (embedded), which is no network connection.
  std::string protocol;
  // Whether the connection's traffic is encrypted: the server says so from Firebird 3 on;
  // older servers have no wire encryption at all (false). Empty when embedded.
  std::optional<bool> wireEncrypted;

  bool Known() const { return major > 0; }
  bool Embedded() const { return protocol.empty(); }
  // Sub-procedures inside EXECUTE BLOCK came with Firebird 3.
  bool DeclaresSubProcedures() const { return !Known() || major >= 3; }
  // Autonomous transactions came with Firebird 2.5.
  bool RunsAutonomousTransactions() const {
    return !Known() || major > 2 || (major == 2 && minor >= 5);
  }
  // The most bytes of one statement's text the server takes.
  size_t StatementTextLimit() const { return Known() && major < 3 ? 65535 : 10 * 1024 * 1024; }
};

// Reads it in a read-only transaction of its own; fields it could not read stay empty. Never
// throws but for a lost connection, which is the caller's to meet.
ServerInfo ReadServerInfo(Database& database);

}  // namespace lomaxit::db
