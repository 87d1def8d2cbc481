/*
 * Sends each row down one of two ways, the server-side calls or the client's statements, and keeps
 * the report of the latest outcome. Single rows are routed here, while batches and lines go to the
 * calls whole. Scope and journal are handed over afresh with each row or call of rows, so a change
 * to them takes effect from the next one.
 */
#include "db/writer.h"

#include <utility>

#include "db/user_values.h"

namespace lomaxit::db {

// The parts keep references to `facts_` and to one another, so the members' declaration order
// matters.
Writer::Writer(Session& session, const TImportProfile& profile)
    : session_(session),
      statements_(session, profile, facts_),
      forms_(session, facts_),
      calls_(session, profile, facts_, forms_, statements_) {}

Writer::~Writer() = default;

const std::vector<std::string>& Writer::UserColumnNames() {
  return UserSql().names;
}

void Writer::SetOptions(const WriterOptions& options) {
  statements_.SetOptions(options);
  calls_.SetOptions(options);
}

Status Writer::ImportRow(const Row& row) {
  report_ = RowReport{};
  if (calls_.Takes(row)) return calls_.WriteRow(row, Frame(), report_);
  return statements_.WriteRow(row, Frame(), report_);
}

std::vector<RowOutcome> Writer::Told(std::vector<RowOutcome> out) {
  // An empty result leaves the previous report standing.
  if (!out.empty()) report_ = out.back().report;
  return out;
}

std::vector<RowOutcome> Writer::ImportRows(std::span<const Row* const> rows) {
  return Told(calls_.WriteRows(rows, Frame()));
}

std::vector<RowOutcome> Writer::ImportLines(std::span<const Row* const> rows, int32_t stopAfter) {
  return Told(calls_.WriteLines(rows, stopAfter, Frame()));
}

Status Writer::ReadGroup(std::vector<GroupPerson>* people) {
  return statements_.ReadGroup(people);
}

Status Writer::ReleaseCardsOf(const std::vector<int32_t>& userIds) {
  return statements_.ReleaseCardsOf(userIds, journal_, report_);
}

}  // namespace lomaxit::db
