// The names a database holds, for the profile editor's verdicts: whether a department or an
// access level of a given name exists. Reads only, in one transaction kept while the catalog
// lives and rolled back at its end.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "db/access.h"
#include "import/profile_preview.h"
#include "import/status.h"

namespace lomaxit::db {

class Catalog final : public NameCatalog {
 public:
  Catalog();
  ~Catalog() override;
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Connects and starts the reading transaction; Failed (or ConnectionLost) with the
  // server's reason when it cannot.
  Status Open(const ConnectionSettings& settings);
  bool IsOpen() const { return db_.Connected(); }

  // The looked-up answer, kept per name. Nothing when the question cannot be asked: not
  // connected, the table or the right to read it missing, the connection lost.
  std::optional<bool> DepartmentExists(const std::string& name) override;
  std::optional<bool> AccessLevelExists(const std::string& name) override;
  // Whether the server converts `text` to a DATE as it does a row's date: a CAST of the bound
  // text, in a transaction of its own that is rolled back. Kept per text. Nothing when it
  // cannot be asked (not connected, the connection lost, no answer in time).
  std::optional<Status> DateAccepted(const std::string& text) override;

 private:
  std::optional<bool> Exists(const char* sql, const std::string& name,
                             std::map<std::string, std::optional<bool>>& known);

  Database db_;
  std::unique_ptr<Transaction> tran_;
  std::map<std::string, std::optional<bool>> departments_, accessLevels_;
  std::unique_ptr<Transaction> dateTran_;
  std::map<std::string, std::optional<Status>> dates_;
};

}  // namespace lomaxit::db
