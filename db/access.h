// The database access layer over the Firebird client library: one connection (Database), its
// transactions (Transaction) and statement channels (Query), with the few operations the
// writer needs. Every failure is an Error carrying the server's text and codes.
//
// Lifetimes: Transaction and Query objects refer to their Database and must not outlive it.
// Disconnecting closes every open result set and rolls back every open transaction of the
// connection first, as the original database components did.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/error.h"

namespace Firebird {
class IAttachment;
class IResultSet;
class ITransaction;
}  // namespace Firebird

namespace lomaxit::db {

struct ConnectionSettings {
  // As typed: "host:path" goes through a server, a plain path opens the file embedded.
  std::string Database;
  // Left out of the connection parameters when empty.
  std::string UserName;
  std::string Password;
  // 0 waits as long as the client library does.
  int ConnectTimeoutSeconds = 0;
  // A server call (start, statement, fetch, commit, rollback) that has not returned after
  // this long is cancelled, which ends the connection: a silent network would otherwise be
  // waited for without limit. 0 waits for ever.
  int StatementTimeoutSeconds = 60;
  // A request to stop this connection's work alone (a window's Cancel), read beside the
  // process's InterruptRequested by the calls' watchdog: a call still running a second after
  // it is cancelled on the server. Null: only the process's request counts.
  const std::atomic<bool>* StopRequested = nullptr;
};

// Owns one reference to a Firebird interface and gives it back when destroyed, so that no
// error path has to remember a release. commit, rollback, detach, free and close release the
// interface themselves when they succeed: the owner calls forget() right after such a call
// succeeds, and the handle releases the interface only when the call failed or never ran.
// Handles of Firebird interfaces are made and destroyed only in access.cpp, where the
// interface types are complete.
template <class T>
class FbRef {
 public:
  FbRef() = default;
  explicit FbRef(T* p) noexcept : p_(p) {}
  FbRef(FbRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  FbRef& operator=(FbRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.p_, nullptr));
    return *this;
  }
  FbRef(const FbRef&) = delete;
  FbRef& operator=(const FbRef&) = delete;
  ~FbRef() { reset(); }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Gives back the interface held, if any, and holds `p` instead.
  void reset(T* p = nullptr) noexcept {
    T* old = std::exchange(p_, p);
    if (old == nullptr) return;
    // Statuses and parameter-block builders are disposed; everything else is counted.
    if constexpr (requires { old->release(); })
      old->release();
    else
      old->dispose();
  }
  // Lets go of the interface without releasing it: a successful ending call released it.
  void forget() noexcept { p_ = nullptr; }

 private:
  T* p_ = nullptr;
};

// What the server says identifies a database itself, whatever name reached it: kept by a copy
// of the file, new in a database made anew (a gbak restore among them).
struct DatabaseIdentity {
  // When the database was created, "YYYY-MM-DD HH:MM:SS.ffff"; with " UTC" where the server
  // reports it so (Firebird 4 and later), else in the server's own time as its header holds
  // it. Empty: not known.
  std::string created;
  std::string guid;  // Firebird 4 and later; empty where the server has none (Firebird 3)
  bool known() const { return !created.empty(); }
  bool operator==(const DatabaseIdentity&) const = default;
};

// The items Database::Identity asks of the server, and the reading of its answer (for tests):
// false when the answer holds no creation time.
std::string IdentityInfoItems();
bool ParseIdentityInfo(std::string_view answer, DatabaseIdentity* out);

class PreparedStatement;  // one prepared statement of the connection's cache (access.cpp)
class Transaction;
class Query;

// The connection parameter block for `settings`: user name and password only when not empty,
// character set WIN1251, SQL dialect 3, the connect timeout only when above 0. As bytes, for
// tests; Database::Connect uses the same block.
std::string BuildConnectParams(const ConnectionSettings& settings);

// Connects that a request to stop abandoned (Database::Connect) and whose attach is still
// running on its thread. While one is, the process should end without its exit handlers: the
// client library's would wait for the attach.
int AttachesLeftRunning();

class Database {
 public:
  Database();
  ~Database();  // disconnects, swallowing a failure
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Attaches to `settings.Database` as typed: "host:path" (or "host/port:path") goes through
  // that server, a plain path opens the file with the embedded engine. Throws Error when the
  // server, the file or the login fail, or when already connected. A request to stop
  // (InterruptRequested) ends the wait for the attach at once: the Error then has the code
  // isc_cancelled (Cancelled()), and the attach, left to end on its own thread, gives back
  // whatever it gets.
  void Connect(const ConnectionSettings& settings);
  // Closes open result sets, rolls back open transactions, frees the prepared statements and
  // detaches. Ends disconnected in every case; throws the first failure afterwards.
  void Disconnect();
  bool Connected() const { return static_cast<bool>(attachment_); }
  // Whether the database is read-only (a read-only database refuses every write, as its
  // attachment's information says). Throws Error when the server does not answer.
  bool ReadOnly();

  // The database's identity as the server reports it (getInfo). Throws Error when the call
  // fails or the answer holds no creation time.
  DatabaseIdentity Identity();

  // Prepared statements are kept by text per connection: a text used again runs its prepared
  // form. Cleared on disconnect and after any DDL statement (statements prepared before an
  // ALTER keep the old column formats).
  void ClearStatementCache();
  size_t CachedStatements() const;
  // Number of prepares sent to the server so far (for tests of the cache).
  uint64_t PrepareCount() const { return prepareCount_; }

  // Called with the text of every statement just before it runs (Open and ExecSQL), and with
  // "COMMIT" just before a transaction's commit is sent: for tests that need to act at a known
  // point of the conversation, and for traces. Empty by default.
  void SetStatementHook(std::function<void(const std::string&)> hook) { hook_ = std::move(hook); }

 private:
  friend class Transaction;
  friend class Query;
  class Watchdog;   // one thread per connection that cancels a call past its time limit
  class CallTimer;  // arms the watchdog around one server call

  // Runs one server call of this connection: `call` gets a scratch status, the watchdog
  // watches it (when the connection has a time limit), and a failure is thrown as an Error
  // with the server's text and codes, TimedOut() when the limit cancelled the call. A call
  // that acquires an interface returns it as an FbRef, so a failure still releases it.
  template <class F>
  auto Call(F&& call);
  PreparedStatement* Acquire(const std::string& text, Transaction& tran,
                             std::unique_ptr<PreparedStatement>& privateCopy);
  void Register(Transaction* t);
  void Unregister(Transaction* t);
  void Register(Query* q);
  void Unregister(Query* q);
  void CloseCursors(const Transaction* onlyOf);  // nullptr: every query
  std::optional<Error> Release();                // Disconnect's work; the first failure
  void NotifyStatement(const std::string& text) {
    if (hook_) hook_(text);
  }

  FbRef<Firebird::IAttachment> attachment_;
  struct Cache;
  std::unique_ptr<Cache> cache_;
  std::vector<Transaction*> transactions_;
  std::vector<Query*> queries_;
  std::function<void(const std::string&)> hook_;
  uint64_t prepareCount_ = 0;
  std::unique_ptr<Watchdog> watchdog_;
};

// One transaction of the connection, with the parameters read committed, record version, no
// wait: a statement that meets a lock fails at once.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();  // rolls back a transaction still open, swallowing a failure
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool InTransaction() const { return static_cast<bool>(handle_); }
  // Throws Error when one is already open or the database is not connected.
  void StartTransaction();
  // Keeps every statement since the start. A failed commit leaves the transaction open, so
  // that it can still be rolled back.
  void Commit();
  // Discards every statement since the start. A failed rollback (a lost connection) still
  // ends the transaction on this side, then throws.
  void Rollback();

  Database& database() const { return db_; }
  Firebird::ITransaction* handle() const { return handle_.get(); }

 private:
  friend class Database;

  Database& db_;
  FbRef<Firebird::ITransaction> handle_;
};

// One value of the current row of an open Query.
class Field {
 public:
  bool IsNull() const;
  // The value as an integer; NULL reads as 0. Text is converted as StrToInt does.
  int32_t AsInteger() const;
  // The value as text: text as stored, integers in decimal, dates as YYYY-MM-DD, timestamps
  // as YYYY-MM-DD HH:MM:SS; NULL reads as the empty text.
  std::string AsString() const;

 private:
  friend class Query;
  Field(const PreparedStatement* stmt, unsigned index, bool noRow)
      : stmt_(stmt), index_(index), noRow_(noRow) {}
  const PreparedStatement* stmt_;
  unsigned index_;
  bool noRow_;  // at the end of data every column reads as NULL
};

// A statement channel on one connection and one transaction, used one statement at a time.
// Parameters are the positional markers "?" of the text, counted from 0; every value is
// bound, never spliced into the text. A parameter not set is NULL.
class Query {
 public:
  Query(Database& db, Transaction& tran);
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // Closes an open result set (a failure to close is dropped), replaces the text and forgets
  // all parameter values.
  void SetSQL(std::string_view text);
  const std::string& SQL() const { return sql_; }
  // Prepares the text now, in the open transaction, instead of at the first Open or ExecSQL:
  // a text the server cannot prepare (a table or column it names does not exist) fails here,
  // told apart from a failure of running it. Prepared statements are kept by text, so running
  // it then prepares nothing more. Returns how many bytes each text parameter holds as the
  // server described it (0 for a parameter of another type), valid until the text changes.
  const std::vector<unsigned>& PrepareText();

  // Integer parameter (sent as a 32-bit integer; the server converts it to the column's type).
  void ParamInteger(unsigned index, int32_t value);
  // Text parameter in the connection's character set, declared with the value's own length.
  // The server converts it to the column's type, so a date column receives the text as typed.
  void ParamText(unsigned index, std::string_view value);
  void ParamNull(unsigned index);

  // Runs a SELECT and stands on its first row; Eof() right after Open means no row.
  void Open();
  // As Open, for a lookup that reads the first row only: one call to the server instead of
  // an open and a fetch (over TCP one round trip instead of two). The result holds at most
  // that row: Next() is refused. When the server finds several rows it falls back to Open,
  // so the row is the one Open would stand on.
  void OpenFirstRow();
  bool Active() const { return cursor_ || single_; }
  bool Eof() const { return eof_; }
  void Next();
  // A column of the current row by its name or alias, ignoring case; Error when missing.
  Field FieldByName(std::string_view name) const;
  // The columns of the result by position, counted from 0.
  unsigned FieldCount() const;
  Field Fields(unsigned index) const;
  // Ends the result set. A failure is thrown after the result set has been dropped anyway.
  void Close();

  // Runs a statement that returns no rows, in the open transaction; throws Error on any
  // server error. The failed statement's own effects are undone, the transaction stays
  // usable.
  void ExecSQL();

 private:
  friend class Database;
  friend class PreparedStatement;
  struct Value {
    enum Kind : uint8_t { kNull, kInteger, kText } kind = kNull;
    int32_t integer = 0;
    std::string text;
  };
  Value& Slot(unsigned index);
  PreparedStatement* Prepare();
  void Drop() noexcept;  // drops an open result set without telling the server
  void OpenCursor(PreparedStatement* ps);

  Database& db_;
  Transaction& tran_;
  std::string sql_;
  std::vector<Value> params_;
  PreparedStatement* current_ = nullptr;                 // the statement of the open cursor
  std::unique_ptr<PreparedStatement> privateStatement_;  // when the cached one was busy
  FbRef<Firebird::IResultSet> cursor_;
  bool single_ = false;  // open through OpenFirstRow: the row sits in the output buffer
  bool eof_ = true;
};

}  // namespace lomaxit::db
