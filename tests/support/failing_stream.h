// A byte stream that gives its bytes, then fails the way a file on a network share can fail
// mid-read: no more bytes, and a read error instead of an end.
#pragma once

#include <string>
#include <utility>

#include "import/stream.h"

namespace lomaxit::test {

class FailingStream : public ByteStream {
 public:
  explicit FailingStream(std::string data) : data_(std::move(data)) {}
  bool ReadByte(uint8_t& b) override {
    if (pos_ >= data_.size()) return false;
    b = static_cast<uint8_t>(data_[pos_++]);
    return true;
  }
  Status ReadStatus() const override {
    return pos_ < data_.size() ? Status::OK() : Status::IoError("reading the input failed: EIO");
  }
  uint64_t Position() const override { return pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace lomaxit::test
