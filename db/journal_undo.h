// The statements that take a journaled run back (job/undo.h decides which to run): each reads
// the row it may change under a lock first, so that what it compares is what it changes. All
// run in the session's write transaction (started when none is open, left open); a failure is
// thrown as db::Error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/session.h"
#include "db/writer.h"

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
  std::optional<UserColumnValues> LockUser(int32_t userId);
  void WriteUser(int32_t userId, const UserColumnValues& values);
  void DeleteUser(int32_t userId);
  // Whether a card row points to the person.
  bool HasCards(int32_t userId);

  CardState LockCard(int32_t number);
  void DeleteCard(int32_t number);
  void RepointCard(int32_t number, std::optional<int32_t> holder, std::optional<int32_t> status);
  // The row as it was released: STATUS 1, the person's.
  void InsertCard(const CardRow& card, int32_t holder);

  // The department's name, locked; nullopt when there is none.
  std::optional<std::optional<std::string>> LockDepartment(int32_t id);
  bool DepartmentUsed(int32_t id);
  void DeleteDepartment(int32_t id);

  void Commit();
  void Rollback();

 private:
  Query& q();
  Session& session_;
};

}  // namespace lomaxit::db
