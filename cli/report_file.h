// A file the command line writes for its reader (the rejects file and its log, the JSON
// summary, the report of missing people): written to a temporary file of its own in the same
// folder, created new and readable by its owner only, and renamed into place once it is
// written whole and on the disk. So the file at the path is either the last one whole or the
// new one whole, never a cut file, an old file's mode or a file reached through a symbolic
// link (a link at the path is replaced, not followed). A file that could not be written whole
// (a full disk) leaves the one before it as it was, and its temporary file goes.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

#include "import/status.h"

namespace lomaxit::cli {

// An output buffer over a file descriptor that keeps the first failure to write (its errno):
// once one write failed, everything after it is dropped, and the file is not put in place.
class ReportBuffer : public std::streambuf {
 public:
  ReportBuffer() { setp(buffer_, buffer_ + sizeof buffer_); }
  void Attach(int fd) { fd_ = fd; }
  int fd() const { return fd_; }
  // 0, or the errno of the first write that failed.
  int error() const { return error_; }
  // Everything written so far goes to the file; false once a write failed.
  bool Drain();

 protected:
  int_type overflow(int_type c) override;
  int sync() override { return Drain() ? 0 : -1; }

 private:
  char buffer_[16384];
  int fd_ = -1;
  int error_ = 0;
};

class ReportFile {
 public:
  ReportFile() : stream_(&buffer_) {}
  ~ReportFile();  // a file never put in place is removed
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  // Creates the temporary file beside `path`; kIoError with the system's reason when the
  // folder takes no new file.
  Status Create(const std::string& path);
  bool created() const { return !temp_.empty(); }
  std::ostream& stream() { return stream_; }
  const std::string& path() const { return path_; }

  // Writes what is pending, puts it on the disk, closes the file and renames it into place
  // (once; later calls give the first answer again). kIoError with the reason when any of it
  // failed: the temporary file is then removed and the file at the path stays as it was.
  Status Finish();

 private:
  void Discard();

  std::string path_, temp_;
  ReportBuffer buffer_;
  std::ostream stream_;
  bool finished_ = false;
  Status outcome_;
};

}  // namespace lomaxit::cli
