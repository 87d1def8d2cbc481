// A file the command line writes for its reader (the rejects file and its log, the JSON
// summary, the report of missing people): written to a temporary file of its own in the same
// folder, created new and readable by its owner only, and renamed into place. So the file at
// the path is either the last one whole or the new one, never an old file's mode or a file
// reached through a symbolic link (a link at the path is replaced, not followed), and last
// night's file stays until this run has something to say.
#pragma once

#include <fstream>
#include <string>

#include "import/status.h"

namespace lomaxit::cli {

class ReportFile {
 public:
  ReportFile() = default;
  ~ReportFile();  // a file never put in place is removed
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  // Creates the temporary file beside `path`; kIoError with the system's reason when the
  // folder takes no new file.
  Status Create(const std::string& path);
  bool created() const { return stream_.is_open() || placed_; }
  std::ofstream& stream() { return stream_; }
  const std::string& path() const { return path_; }

  // Renames the temporary file to the path (once; the stream stays open for more). kIoError
  // when writing or the rename failed.
  Status Place();
  // Writes what is pending, closes and puts the file in place.
  Status Finish();

 private:
  std::string path_, temp_;
  std::ofstream stream_;
  bool placed_ = false;
};

}  // namespace lomaxit::cli
