/*
 * Builds a profile's INI text in memory, then puts it on disk through a temporary neighbour that
 * is renamed over the target. The old file stays untouched until that rename, and a failed write
 * or rename removes the temporary.
 */
#include "import/profile_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "import/platform.h"

namespace lomaxit {
namespace {

void AppendComment(std::string& out, const std::string& text) {
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    // On the last line `end` is npos, and substr cuts the huge count to what is left. An empty
    // text, or one ending in a newline, still yields a bare "; " line.
    std::string_view line = std::string_view(text).substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += "; ";
    out += line;
    out += "\r\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

}  // namespace

std::string FormatProfile(const TImportProfile& profile, const ProfileComments& comments) {
  std::string out;
  for (const std::string& line : comments.heading) AppendComment(out, line);
  out += "[Columns]\r\n";

  std::vector<const ProfileColumn*> mapped;
  for (const ProfileColumn& c : kProfileColumns)
    if (profile.*c.member != -1) mapped.push_back(&c);
  // Stable, so keys that share a column keep the table's order.
  std::stable_sort(mapped.begin(), mapped.end(),
                   [&](const ProfileColumn* a, const ProfileColumn* b) {
                     return profile.*a->member < profile.*b->member;
                   });
  for (const ProfileColumn* c : mapped) {
    if (auto note = comments.keys.find(c->key); note != comments.keys.end())
      AppendComment(out, note->second);
    out += c->key;
    out += '=';
    out += std::to_string(profile.*c->member);
    out += "\r\n";
  }
  for (const std::string& line : comments.trailing) AppendComment(out, line);

  out += "\r\n[Options]\r\n";
  out += "UserIdOffset=" + std::to_string(profile.UserIdOffset) + "\r\n";
  out += "GroupId=" + std::to_string(profile.GroupId) + "\r\n";
  return out;
}

Status SaveProfile(const std::string& path, const TImportProfile& profile,
                   const ProfileComments& comments) {
  namespace fs = std::filesystem;
  const std::string text = FormatProfile(profile, comments);
  const fs::path target = platform::FsPath(path);
  fs::path temp = target;
  temp += ".new";
  {
    // Binary mode keeps CR LF as it is; text mode on Windows would write CR CR LF.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out)
      return Status::IoError("cannot write " + platform::PathName(temp) + ": " +
                             std::strerror(errno));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushing brings a buffered write error, such as a full disk, to light before the old profile
    // is replaced.
    out.flush();
    if (!out) {
      // Windows may refuse to remove a file that is still open, so the stream is closed first.
      out.close();
      std::error_code ignored;
      fs::remove(temp, ignored);
      return Status::IoError("cannot write " + platform::PathName(temp));
    }
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return Status::IoError("cannot replace " + path + ": " + ec.message());
  }
  return Status::OK();
}

}  // namespace lomaxit
