// Writes one validated row: finds or inserts the person, resolves department and access level,
// sets the card; all in one transaction that is committed or rolled back as a whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/session.h"
#include "import/profile.h"
#include "import/row.h"
#include "import/run.h"

namespace lomaxit::db {

// What the last ImportRow did, for reports (dry run, summary figures).
struct RowReport {
  bool inserted = false;  // false: an existing person was updated
  int32_t userId = 0;
  std::vector<std::string> departmentsCreated;
  bool cardAssigned = false;
  int32_t cardCode = 0;
  int32_t cardMovedFrom = 0;  // previous holder when the card belonged to someone else, else 0
};

class Writer : public RowWriter {
 public:
  // Both must outlive the writer. The writer uses the session's transaction and query only.
  Writer(Session& session, const TImportProfile& profile);

  Status ImportRow(const Row& row) override;
  const RowReport& LastReport() const { return report_; }

  // The steps of a row, each on the session's one query inside the row's transaction.
  int32_t InsertUser(const Row& row);
  void UpdateUser(const Row& row, int32_t userId);
  void StoreCard(int32_t userId, int32_t code);
  void ReleaseCards(int32_t userId);
  void AssignCard(int32_t userId, int32_t code);
  int32_t FindDepartment(const std::string& name);
  int32_t FindAccessLevel(const std::string& name);

 private:
  Session& session_;
  const TImportProfile& profile_;
  RowReport report_;
};

}  // namespace lomaxit::db
