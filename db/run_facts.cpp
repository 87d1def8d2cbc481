#include "db/run_facts.h"

#include <utility>

#include "db/access.h"
#include "db/session.h"

namespace lomaxit::db {

namespace {

// The columns of CARDS the import itself writes, for a database whose system tables tell none.
std::vector<StoredColumn> KnownCardColumns() {
  std::vector<StoredColumn> columns;
  for (const char* name : {"CARD_NUM", "CARD_TYPE", "DB_SEG", "USER_ID", "STATUS"})
    columns.push_back({name, "INTEGER", "CAST(" + QuotedName(name) + " AS VARCHAR(64))", 64});
  return columns;
}

}  // namespace

const CardColumns& RunFacts::Cards(Session& session) {
  if (cards_) return *cards_;
  // Reading the system tables changes nothing, and costs no start and commit of its own.
  Transaction& tran = session.tranWrite();
  if (!tran.InTransaction()) tran.StartTransaction();
  CardColumns c{ReadStoredColumns(session.qryWrite(), "CARDS"), {}, {}};
  if (c.columns.empty()) c.columns = KnownCardColumns();
  c.select = "SELECT ";
  for (size_t k = 0; k < c.columns.size(); ++k)
    c.select += (k == 0 ? "" : ", ") + c.columns[k].text;
  c.select += " FROM CARDS WHERE USER_ID = ? AND STATUS = 1 WITH LOCK";
  c.packed = PackedRowSql(c.columns);
  cards_ = std::move(c);
  return *cards_;
}

}  // namespace lomaxit::db
