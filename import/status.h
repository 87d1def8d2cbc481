// The one way an outcome crosses a layer: a code that callers branch on, and a message for the
// user or the log. Exceptions stay inside the layer that raised them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lomaxit {

class [[nodiscard]] Status {
 public:
  enum class Code {
    kOk,
    kRejected,        // the input itself is wrong: a line the splitter refuses, a bad option
    kFailed,          // the database refused the work; the connection is still usable
    kConnectionLost,  // the connection is gone: nothing more can be written on it
    kTimedOut,        // a call did not return in time and was cancelled (connection gone)
    kIoError,         // a file could not be opened, read or written
    kCancelled,       // the user or a signal stopped the work
    kNotConfigured,   // no usable profile: nothing may start
  };

  Status() = default;
  static Status OK() { return Status(); }
  static Status Rejected(std::string m) { return Status(Code::kRejected, std::move(m)); }
  static Status Failed(std::string m) { return Status(Code::kFailed, std::move(m)); }
  static Status ConnectionLost(std::string m) {
    return Status(Code::kConnectionLost, std::move(m));
  }
  static Status TimedOut(std::string m) { return Status(Code::kTimedOut, std::move(m)); }
  static Status IoError(std::string m) { return Status(Code::kIoError, std::move(m)); }
  static Status Cancelled(std::string m) { return Status(Code::kCancelled, std::move(m)); }
  static Status NotConfigured(std::string m) { return Status(Code::kNotConfigured, std::move(m)); }
  static Status Of(Code code, std::string m) { return Status(code, std::move(m)); }

  // The same outcome with the server's own words for it: the ISC codes of its status vector in
  // their order and its SQLSTATE (empty when it gave none).
  Status WithServerError(std::vector<intptr_t> codes, std::string sqlState) && {
    serverCodes_ = std::move(codes);
    sqlState_ = std::move(sqlState);
    return std::move(*this);
  }
  // The same outcome with the system's error number (errno) behind an I/O failure.
  Status WithSystemError(int error) && {
    systemError_ = error;
    return std::move(*this);
  }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  // Both end a connection: the run cannot go on after either.
  bool IsConnectionLost() const {
    return code_ == Code::kConnectionLost || code_ == Code::kTimedOut;
  }
  // Empty for OK.
  const std::string& message() const { return message_; }

  // The database server's error behind a failure, for callers that branch on it: its first ISC
  // code (0 for a failure the server did not give: OK, a refused line, a file, this program's
  // own checks), all its codes in order, and its SQLSTATE ("" when none came).
  intptr_t serverCode() const { return serverCodes_.empty() ? 0 : serverCodes_.front(); }
  const std::vector<intptr_t>& serverCodes() const { return serverCodes_; }
  bool HasServerCode(intptr_t code) const {
    return std::find(serverCodes_.begin(), serverCodes_.end(), code) != serverCodes_.end();
  }
  const std::string& sqlState() const { return sqlState_; }
  // The system's error number behind a kIoError where one was taken; 0 otherwise.
  int systemError() const { return systemError_; }

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  Code code_ = Code::kOk;
  std::string message_;
  std::vector<intptr_t> serverCodes_;
  std::string sqlState_;
  int systemError_ = 0;
};

}  // namespace lomaxit
