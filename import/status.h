// The one way an outcome crosses a layer: a code that callers branch on, and a message for the
// user or the log. Exceptions stay inside the layer that raised them.
#pragma once

#include <string>
#include <utility>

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

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  // Both end a connection: the run cannot go on after either.
  bool IsConnectionLost() const {
    return code_ == Code::kConnectionLost || code_ == Code::kTimedOut;
  }
  // Empty for OK.
  const std::string& message() const { return message_; }

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  Code code_ = Code::kOk;
  std::string message_;
};

}  // namespace lomaxit
