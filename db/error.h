// The one error type of the database layer: Firebird's own text plus the codes of its status
// vector, so that callers can tell a lost connection from a refused statement.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "import/status.h"

namespace lomaxit::db {

class Error : public std::runtime_error {
 public:
  // `codes` are the ISC codes of the status vector in their order (isc_arg_gds entries);
  // empty for failures found by this layer itself (misuse, a value it cannot send).
  explicit Error(const std::string& message, std::vector<intptr_t> codes = {},
                 std::string sqlState = {})
      : std::runtime_error(message), codes_(std::move(codes)), sqlState_(std::move(sqlState)) {}

  const std::vector<intptr_t>& codes() const { return codes_; }
  // The SQLSTATE the server gave with the codes; empty when none came.
  const std::string& sqlState() const { return sqlState_; }
  // The first code, 0 when there is none.
  intptr_t code() const { return codes_.empty() ? 0 : codes_.front(); }
  bool HasCode(intptr_t code) const {
    return std::find(codes_.begin(), codes_.end(), code) != codes_.end();
  }

  // True when the connection itself is gone (the server shut down or the attachment was
  // killed, a network read or write failed, the link broke) or when a call was cancelled
  // because the server did not answer in time: nothing more can be done on that connection.
  bool IsConnectionLost() const {
    static constexpr intptr_t kLost[] = {
        335544726,  // isc_net_read_err: error reading data from the connection
        335544727,  // isc_net_write_err: error writing data to the connection
        335544721,  // isc_network_error: unable to complete network request to host
        335544856,  // isc_att_shutdown: connection shutdown
        335544741,  // isc_lost_db_connection: connection lost to database
        335544648,  // isc_conn_lost: connection lost to pipe server
        335544528,  // isc_shutdown: database shutdown
    };
    if (timedOut_ || lost_) return true;
    return std::any_of(std::begin(kLost), std::end(kLost),
                       [this](intptr_t c) { return HasCode(c); });
  }
  // The server cancelled the call (fb_cancel_raise, or an administrator): the connection stays.
  bool Cancelled() const { return HasCode(335544794); }  // isc_cancelled
  // The call did not return within the statement time limit and was cancelled.
  bool TimedOut() const { return timedOut_; }
  void MarkTimedOut() { timedOut_ = true; }
  // For an answer that only a broken connection gives, whatever its code.
  void MarkConnectionLost() { lost_ = true; }

 private:
  std::vector<intptr_t> codes_;
  std::string sqlState_;
  bool timedOut_ = false;
  bool lost_ = false;
};

// What an Error means to the callers of db/.
inline Status::Code KindOf(const Error& e) {
  if (e.TimedOut()) return Status::Code::kTimedOut;
  if (e.IsConnectionLost()) return Status::Code::kConnectionLost;
  if (e.Cancelled()) return Status::Code::kCancelled;
  return Status::Code::kFailed;
}

// The one way an Error leaves db/: as the Status of the call that failed, carrying the
// server's codes and SQLSTATE. A caller that knows more (an undo that failed too, a connect,
// which has no connection to lose) gives the kind and the message itself.
inline Status ToStatus(const Error& e, Status::Code kind, std::string message) {
  return Status::Of(kind, std::move(message)).WithServerError(e.codes(), e.sqlState());
}
inline Status ToStatus(const Error& e) {
  return ToStatus(e, KindOf(e), e.what());
}

// Runs `work` and gives its failure as a Status, for the calls of db/ that answer with one.
template <class F>
Status Guarded(F&& work) {
  try {
    work();
    return Status::OK();
  } catch (const Error& e) {
    return ToStatus(e);
  } catch (const std::exception& e) {
    return Status::Failed(e.what());
  }
}

}  // namespace lomaxit::db
