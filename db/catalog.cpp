#include "db/catalog.h"

#include "db/lookup_sql.h"

namespace lomaxit::db {
namespace {

// The writer's look-ups by name: what finds a row here finds it in an import.
constexpr const char* kDepartmentByName = lookup_sql::kDepartmentByName;
constexpr const char* kAccessLevelByName = lookup_sql::kAccessLevelByName;

}  // namespace

Catalog::Catalog() = default;

Catalog::~Catalog() {
  // Both transactions roll back.
  dateTran_.reset();
  tran_.reset();  // rolls back
  try {
    db_.Disconnect();
  } catch (const Error&) {
    // Nothing was written; a failed detach leaves nothing behind.
  }
}

Status Catalog::Open(const ConnectionSettings& settings) {
  try {
    db_.Connect(settings);
    tran_ = std::make_unique<Transaction>(db_);
    tran_->StartTransaction();
    return Status::OK();
  } catch (const Error& e) {
    tran_.reset();
    try {
      db_.Disconnect();
    } catch (const Error&) {
    }
    return ToStatus(e);
  }
}

std::optional<bool> Catalog::DepartmentExists(const std::string& name) {
  return Exists(kDepartmentByName, name, departments_);
}

std::optional<bool> Catalog::AccessLevelExists(const std::string& name) {
  return Exists(kAccessLevelByName, name, accessLevels_);
}

std::optional<bool> Catalog::Exists(const char* sql, const std::string& name,
                                    std::map<std::string, std::optional<bool>>& known) {
  if (auto k = known.find(name); k != known.end()) return k->second;
  std::optional<bool> answer;
  if (tran_ && tran_->InTransaction()) {
    try {
      Query q(db_, *tran_);
      q.SetSQL(sql);
      q.ParamText(0, name);
      q.OpenFirstRow();
      answer = !q.Eof();
      q.Close();
    } catch (const Error& e) {
      // A missing table or right: the import's look-up is guarded the same way. A lost
      // connection ends every further question.
      if (e.IsConnectionLost()) tran_.reset();
    }
  }
  known.emplace(name, answer);
  return answer;
}

std::optional<Status> Catalog::DateAccepted(const std::string& text) {
  if (auto k = dates_.find(text); k != dates_.end()) return k->second;
  if (!db_.Connected() || !tran_) return std::nullopt;
  std::optional<Status> answer;
  try {
    if (!dateTran_) {
      dateTran_ = std::make_unique<Transaction>(db_);
      dateTran_->StartTransaction();
    }
    Query q(db_, *dateTran_);
    q.SetSQL("SELECT CAST(? AS DATE) FROM RDB$DATABASE");
    q.ParamText(0, text);
    q.OpenFirstRow();
    q.Close();
    answer = Status::OK();
  } catch (const Error& e) {
    Status refused = ToStatus(e);
    if (e.IsConnectionLost()) {
      dateTran_.reset();
      tran_.reset();
    } else if (refused.code() == Status::Code::kFailed) {
      answer = std::move(refused);
    }
  }
  // An answer of nobody (a lost connection, a call cut by its time limit) is not kept: a
  // question asked again may find the server.
  if (answer) dates_.emplace(text, *answer);
  return answer;
}

}  // namespace lomaxit::db
