// The look-ups of a department and an access level by name, as the statement path runs them and
// the profile editor's catalog asks them: what finds a row there finds it in an import. (The
// procedure, db/row/row_procedure.sql, reads the same in PSQL.)
#pragma once

namespace lomaxit::db::lookup_sql {

inline constexpr const char* kDepartmentByName = "SELECT DEPT_ID FROM DEPARTMENTS WHERE NAME = ?";
inline constexpr const char* kAccessLevelByName =
    "SELECT ACC_LVL FROM ACC_LEVELS WHERE ACL_NAME = ?";

}  // namespace lomaxit::db::lookup_sql
