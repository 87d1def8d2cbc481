// The statements that take a journaled run back (job/undo.h decides which to run): each reads
// the row it may change under a lock first, so that what it compares is what it changes. All
// run in the session's write transaction (started when none is open, left open). Each returns
// OK or why it failed (a lost connection among them); the transaction is then to be rolled
// back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/session.h"
#include "db/stored_row.h"
#include "db/writer.h"
#include "import/status.h"

namespace lomaxit::db {

using UserColumnValues = std::vector<std::optional<std::string>>;

struct CardState {
  bool exists = false;
  std::optional<int32_t> holder, status;
};

class Restorer {
 public:
  explicit Restorer(Session& session) : session_(session) {}

  // The person's user columns (Writer::UserColumnNames), locked; nullopt when there is none.
  Status LockUser(int32_t userId, std::optional<UserColumnValues>* values);
  Status WriteUser(int32_t userId, const UserColumnValues& values);
  Status DeleteUser(int32_t userId);
  // Whether a card row points to the person.
  Status HasCards(int32_t userId, bool* any);

  Status LockCard(int32_t number, CardState* state);
  Status DeleteCard(int32_t number);
  Status RepointCard(int32_t number, std::optional<int32_t> holder, std::optional<int32_t> status);
  // The row as it was released: STATUS 1, the person's. With the card's stored columns
  // (CardRow::columns), every one of them that CARDS still has, of the same name and type, with
  // its value; the others are named in `*leftOut` and take their defaults. Without them (an
  // earlier journal), the columns the import writes.
  Status InsertCard(const CardRow& card, int32_t holder, std::vector<std::string>* leftOut);

  // The department's name, locked; nullopt when there is none.
  Status LockDepartment(int32_t id, std::optional<std::optional<std::string>>* name);
  Status DepartmentUsed(int32_t id, bool* used);
  Status DeleteDepartment(int32_t id);

  Status Commit();
  // Best effort: a connection already lost has nothing left to roll back.
  void Rollback();

 private:
  Query& q();
  Session& session_;
  std::optional<std::vector<StoredColumn>> cardColumns_;  // CARDS as it is now, read once
};

}  // namespace lomaxit::db
