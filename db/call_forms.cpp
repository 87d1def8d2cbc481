/*
 * Decides how the procedure's calls are written, first from what the server reports about itself
 * and later, after a refused call, from trial blocks. Choose has to come first, because Settle
 * takes the inlined form from it and compares its findings with the forms in use.
 */
#include "db/call_forms.h"

#include "db/access.h"

namespace lomaxit::db {

bool CallForms::Choose(WriterOptions::RowForm form) {
  if (chosen_) return false;
  using Form = WriterOptions::RowForm;
  facts_.server = session_.Server();
  if (!facts_.server.Known() && form == Form::kByServer) return false;
  chosen_ = true;
  forms_.inlined =
      form == Form::kInlined || (form == Form::kByServer && !facts_.server.DeclaresSubProcedures());
  perLineCalls_ = facts_.server.RunsAutonomousTransactions();
  textLimit_ = facts_.server.StatementTextLimit();
  return true;
}

bool CallForms::Settle(std::string_view releasedCard) {
  if (settled_) return false;
  // Set before the probes, so a connection lost during them still uses up the one attempt.
  settled_ = true;
  // Each probe in a transaction of its own, always rolled back: it runs nothing.
  auto allowed = [&](const LookupForms& forms) {
    Transaction tran(session_.database());
    Query q(session_.database(), tran);
    try {
      tran.StartTransaction();
      q.SetSQL(ProbeBlockSql(forms, releasedCard));
      q.ExecSQL();
      tran.Rollback();
      return true;
    } catch (const Error& e) {
      if (e.IsConnectionLost()) throw;
      return false;
    }
  };
  using Department = LookupForms::Department;
  LookupForms forms;
  forms.inlined = forms_.inlined;
  forms.accessLevel = false;
  for (Department d : {Department::kReadWrite, Department::kReadOnly, Department::kNone}) {
    forms.department = d;
    if (allowed(forms)) break;
  }
  // Probed without a department look-up, so a refusal here concerns the access level alone; the
  // next probe tests both findings together.
  forms.accessLevel = allowed(LookupForms{Department::kNone, true, forms.inlined});
  if (!allowed(forms)) {
    refused_ = true;
    return true;
  }
  if (forms == forms_) return false;
  forms_ = forms;
  return true;
}

}  // namespace lomaxit::db
