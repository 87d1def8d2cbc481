// Which forms of the procedure's calls this server and this user can run: declared inside each
// call or written out for each row (what the server is), and the look-ups the user's rights
// allow (found by probes, once). The calls (db/server_calls.h) make their texts from these.
#pragma once

#include <cstddef>
#include <string_view>

#include "db/row_block.h"
#include "db/row_report.h"
#include "db/run_facts.h"
#include "db/session.h"

namespace lomaxit::db {

class CallForms {
 public:
  // Both must outlive the forms.
  CallForms(Session& session, RunFacts& facts) : session_(session), facts_(facts) {}
  CallForms(const CallForms&) = delete;
  CallForms& operator=(const CallForms&) = delete;

  // Reads what the server is (into the run's facts), once, and chooses the form and the text
  // limit it takes, or the one `form` forces. A server whose version could not be read (the
  // connection may be gone: the call that follows meets it) is asked again the next time;
  // meanwhile the calls keep the forms today's servers take. True when the forms were chosen
  // now, so that texts made before no longer hold.
  bool Choose(WriterOptions::RowForm form);
  // After the server refused a call of the procedure whole (a name or a right it checks before
  // running any of it): finds the forms of the look-ups this user may run, by blocks that only
  // declare the procedure (`releasedCard` as the calls declare it), once. True when the calls
  // change: other forms, or none (Refused: every row then takes the statements).
  bool Settle(std::string_view releasedCard);

  const LookupForms& Forms() const { return forms_; }
  bool Refused() const { return refused_; }
  // Whether the server runs autonomous transactions (the per-line calls need them).
  bool PerLineCalls() const { return perLineCalls_; }
  // The most bytes of statement text the server takes.
  size_t TextLimit() const { return textLimit_; }

 private:
  Session& session_;
  RunFacts& facts_;
  LookupForms forms_;
  bool chosen_ = false;   // the form for this server was chosen
  bool settled_ = false;  // the forms were probed
  bool refused_ = false;  // no form is allowed
  bool perLineCalls_ = true;
  size_t textLimit_ = ServerInfo{}.StatementTextLimit();
};

}  // namespace lomaxit::db
