// A workbook's archive, as the spreadsheet reader (import/sheet.*) reads it: its entries through
// minizip, and a large entry, once checked, unpacked again side by side.
//
// Deflate data cannot be cut anywhere, but inflating can begin again at the start of any of its
// blocks given the 32 KiB unpacked before it (zlib's inflatePrime and inflateSetDictionary, as
// zlib's zran example does). The pass that checks an entry before its first row is read notes
// such points (CheckEntry), a few dozen for the whole entry; ParallelInflate then unpacks the
// stretches between them side by side, each from a file handle of its own, and hands the bytes
// on in their order, the entry's CRC compared at its end as before.
//
// Built with the reader's libraries only (LOMAXIT_HAVE_SHEETS).
#pragma once

#include <minizip/unzip.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "import/status.h"

namespace lomaxit::archive {

constexpr size_t kChunk = 64 * 1024;  // of XML a parser is fed at once
// Unpacked at once where nothing is parsed in between, or handed from thread to thread: a
// whole number of chunks, so that a block is fed as the chunks it holds.
constexpr size_t kBlock = 4 * kChunk;

// The archive at `path` (a file name as platform::FsPath takes it); nullptr when it cannot be
// opened as one.
unzFile OpenArchive(const std::string& path);

class Zip {
 public:
  explicit Zip(const std::string& path) : zip_(OpenArchive(path)) {}
  ~Zip() {
    if (open_) unzCloseCurrentFile(zip_);
    if (zip_ != nullptr) unzClose(zip_);
  }
  Zip(const Zip&) = delete;
  Zip& operator=(const Zip&) = delete;
  bool ok() const { return zip_ != nullptr; }
  bool Has(const std::string& name) { return unzLocateFile(zip_, name.c_str(), 1) == UNZ_OK; }

  // Opens entry `name` for Read; kRejected when it is missing, encrypted or cannot be read.
  Status OpenEntry(const std::string& name) {
    Close();
    if (unzLocateFile(zip_, name.c_str(), 1) != UNZ_OK)
      return Status::Rejected("the workbook has no part " + name + ": the archive is damaged");
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip_, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
      return Damaged(name);
    if ((info.flag & 1) != 0)
      return Status::Rejected("the workbook's part " + name +
                              " is encrypted: save the workbook without a password");
    if (unzOpenCurrentFile(zip_) != UNZ_OK) return Damaged(name);
    info_ = info;
    open_ = true;
    size_ = info.uncompressed_size;
    read_ = 0;
    entry_ = name;
    return Status::OK();
  }
  // Up to `size` bytes of the open entry into `*out`, fewer only at its end, then empty. The
  // CRC is checked at the end.
  Status Read(std::string* out, size_t size = kChunk) {
    out->clear();
    return Append(out, size);
  }
  // As Read, the bytes appended to `*out`.
  Status Append(std::string* out, size_t size) {
    const size_t at = out->size();
    out->resize(at + size);
    const int n = unzReadCurrentFile(zip_, out->data() + at, static_cast<unsigned>(size));
    out->resize(at + static_cast<size_t>(std::max(n, 0)));
    if (n < 0) return Damaged(entry_);
    read_ += static_cast<uint64_t>(n);
    if (n == 0) {
      const int closed = unzCloseCurrentFile(zip_);
      open_ = false;
      // minizip compares the CRC only when the entry gave all the bytes it says it holds.
      if (closed != UNZ_OK || read_ != size_) return Damaged(entry_);
    }
    return Status::OK();
  }
  void Close() {
    if (open_) unzCloseCurrentFile(zip_);
    open_ = false;
  }
  uint64_t size() const { return size_; }
  uint64_t read() const { return read_; }
  const unz_file_info64& info() const { return info_; }  // the open entry's
  unzFile handle() { return zip_; }

 private:
  static Status Damaged(const std::string& name) {
    return Status::Rejected("the workbook's part " + name +
                            " cannot be unpacked: the archive is damaged");
  }
  unzFile zip_;
  unz_file_info64 info_{};
  bool open_ = false;
  uint64_t size_ = 0;
  uint64_t read_ = 0;
  std::string entry_;
};

// The system would start no thread (std::thread's failure, kept from crossing into the caller).
Status NoThread(const std::system_error& e);

// Strings' room handed back to be used again (blocks, runs, pieces of XML) rather than freed
// and allocated anew, taken and given from any thread; `most` of them kept at most.
class Rooms {
 public:
  explicit Rooms(size_t most) : most_(most) {}
  std::string Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (rooms_.empty()) return {};
    std::string room = std::move(rooms_.back());
    rooms_.pop_back();
    return room;
  }
  void Give(std::string&& room) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (rooms_.size() < most_) rooms_.push_back(std::move(room));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> rooms_;
  const size_t most_;
};

struct ResumePoint {
  uint64_t in = 0;     // the block's first whole byte, counted from the entry's data
  int bits = 0;        // the block's bits in the byte before `in` (0 to 7)
  uint64_t out = 0;    // the unpacked bytes before the block
  std::string window;  // the last of them (32 KiB, fewer at the start)
};

struct EntryIndex {
  uint64_t at = 0;  // where the entry's packed data begins in the file
  uint64_t packed = 0, size = 0;
  uint32_t crc = 0;
  std::vector<ResumePoint> points;  // the first at the start; fewer than two: not indexed
};

// Unpacks entry `part` of `path` to its end (its size and CRC compared), through a handle of
// its own; with `index`, where it is deflated and holds two stretches of at least `stretch`
// bytes or more (0: a 64th of the entry, at least kBlock), noting where unpacking can begin
// again. kRejected for a damaged archive.
Status CheckEntry(const std::string& path, const std::string& part, size_t stretch,
                  EntryIndex* index);

// Unpacks an entry CheckEntry indexed side by side on `threads` threads, stretch by stretch
// (from one point to the next), a few blocks ahead of the reader. `index` outlives it.
class ParallelInflate {
 public:
  ParallelInflate(std::string path, const EntryIndex& index, std::string part, int threads);
  ~ParallelInflate();
  ParallelInflate(const ParallelInflate&) = delete;
  ParallelInflate& operator=(const ParallelInflate&) = delete;

  // As Zip::Append: the entry's next bytes appended to `*out`, nothing at its end; kRejected
  // for a damaged entry (its CRC compared at the end).
  Status Append(std::string* out);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lomaxit::archive
