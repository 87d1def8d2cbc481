/*
 * Creates an empty file under a random dotted name beside the target, reopens it as a stream, and
 * later renames it onto the target path. `temp_` is set once such a file exists and `placed_` once
 * it has moved; Place, Finish and the destructor decide by these two what is left to do.
 */
#include "cli/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace lomaxit::cli {
namespace fs = std::filesystem;

namespace {

// Creates `path` anew (never an existing file or a link), for its owner only.
bool CreateNew(const std::string& path) {
#ifdef _WIN32
  const int fd =
      ::_open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return false;
  ::_close(fd);
#else
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::close(fd);
#endif
  return true;
}

}  // namespace

ReportFile::~ReportFile() {
  // Closed first, because Windows does not delete a file that is still open.
  if (stream_.is_open()) stream_.close();
  if (!placed_ && !temp_.empty()) {
    std::error_code ec;
    fs::remove(temp_, ec);
  }
}

Status ReportFile::Create(const std::string& path) {
  path_ = path;
  const fs::path target(path);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    // For "out/log.txt" this gives a name like "out/.log.txt.48213.tmp". A name already taken
    // costs one of the 16 attempts; another error ends the search at once.
    std::string name(1, '.');
    name.append(target.filename().string()).append(1, '.');
    name.append(std::to_string(random() % 1000000000u)).append(".tmp");
    const std::string temp = (folder / name).string();
    if (!CreateNew(temp)) {
      if (errno == EEXIST) continue;
      return Status::IoError("cannot write " + path + ": " + std::strerror(errno));
    }
    // Set only after CreateNew succeeded, so the destructor never removes a file somebody else
    // made under that name.
    temp_ = temp;
    stream_.open(temp_, std::ios::binary | std::ios::trunc);
    if (!stream_) return Status::IoError("cannot write " + path + ": " + std::strerror(errno));
    return Status::OK();
  }
  return Status::IoError("cannot write " + path + ": no free temporary name");
}

Status ReportFile::Place() {
  if (placed_ || temp_.empty()) return Status::OK();
  stream_.flush();
  std::error_code ec;
  fs::rename(temp_, path_, ec);
  if (ec) return Status::IoError("cannot write " + path_ + ": " + ec.message());
  placed_ = true;
  return stream_ ? Status::OK() : Status::IoError("cannot write " + path_);
}

Status ReportFile::Finish() {
  if (temp_.empty()) return Status::OK();
  stream_.flush();
  // Kept apart because Place returns OK at once for a file already placed, without a look at the
  // stream.
  const bool written = static_cast<bool>(stream_);
  stream_.close();
  Status placed = Place();
  if (!placed.ok()) return placed;
  return written ? Status::OK() : Status::IoError("cannot write " + path_);
}

}  // namespace lomaxit::cli
