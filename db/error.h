// The one error type of the database layer: Firebird's own text plus the codes of its status
// vector, so that callers can tell a lost connection from a refused statement.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "import/text.h"

namespace lomaxit::db {

class Error : public Exception {
 public:
  // `codes` are the ISC codes of the status vector in their order (isc_arg_gds entries);
  // empty for failures found by this layer itself (misuse, a value it cannot send).
  explicit Error(const std::string& message, std::vector<intptr_t> codes = {})
      : Exception(message), codes_(std::move(codes)) {}

  const std::vector<intptr_t>& codes() const { return codes_; }
  // The first code, 0 when there is none.
  intptr_t code() const { return codes_.empty() ? 0 : codes_.front(); }
  bool HasCode(intptr_t code) const {
    return std::find(codes_.begin(), codes_.end(), code) != codes_.end();
  }

 private:
  std::vector<intptr_t> codes_;
};

}  // namespace lomaxit::db
