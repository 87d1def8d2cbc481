#include "db/server.h"

#include <cstdlib>

namespace lomaxit::db {

namespace {

// Both variables exist from Firebird 2.1 on; NETWORK_PROTOCOL is NULL for the engine in this
// process.
constexpr const char kVersion[] =
    "SELECT RDB$GET_CONTEXT('SYSTEM', 'ENGINE_VERSION'), "
    "RDB$GET_CONTEXT('SYSTEM', 'NETWORK_PROTOCOL') FROM RDB$DATABASE";
// From Firebird 3 on; an older server refuses the name.
constexpr const char kWireEncrypted[] =
    "SELECT RDB$GET_CONTEXT('SYSTEM', 'WIRE_ENCRYPTED') FROM RDB$DATABASE";

// One value of a one-row query, or nothing when the server refuses it.
std::optional<std::string> ReadOne(Database& database, const char* sql, int column,
                                   std::string* second = nullptr) {
  Transaction tran(database);
  Query q(database, tran);
  try {
    tran.StartTransaction();
    q.SetSQL(sql);
    q.OpenFirstRow();
    std::optional<std::string> value;
    if (!q.Eof()) {
      if (!q.Fields(column).IsNull()) value = q.Fields(column).AsString();
      if (second != nullptr && !q.Fields(column + 1).IsNull())
        *second = q.Fields(column + 1).AsString();
    }
    q.Close();
    tran.Rollback();
    return value ? value : std::optional<std::string>(std::string());
  } catch (const Error& e) {
    if (e.IsConnectionLost()) throw;
    try {
      if (tran.InTransaction()) tran.Rollback();
    } catch (const Error&) {
    }
    return std::nullopt;
  }
}

}  // namespace

ServerInfo ReadServerInfo(Database& database) {
  ServerInfo info;
  std::string protocol;
  if (std::optional<std::string> v = ReadOne(database, kVersion, 0, &protocol)) {
    info.version = *v;
    info.protocol = protocol;
    char* end = nullptr;
    info.major = static_cast<int>(std::strtol(info.version.c_str(), &end, 10));
    if (end != nullptr && *end == '.')
      info.minor = static_cast<int>(std::strtol(end + 1, nullptr, 10));
    if (info.major < 0) info.major = 0;
  }
  if (!info.Embedded()) {
    // Before Firebird 3 there is no wire encryption to ask about.
    const std::optional<std::string> w =
        info.major >= 3 ? ReadOne(database, kWireEncrypted, 0) : std::nullopt;
    info.wireEncrypted = w && *w == "TRUE";
  }
  return info;
}

}  // namespace lomaxit::db
