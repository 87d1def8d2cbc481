// Any bytes read as a journal: the reading ends, OK or kIoError, the same both times. Read again
// with each line's checksum made right, so that what lies past the checksums is reached as well.
// Cut after any whole record, the journal reads as the same run up to there: its rows a prefix
// of the whole one's, none confirmed that the whole leaves unconfirmed, damaged only where the
// whole is.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "job/journal.h"

namespace {

using lomaxit::job::JournalRun;

// Each line of nine bytes or more with its checksum put right.
std::string Signed(const std::string& bytes) {
  std::string out;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find('\n', at);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(at, end - at);
    if (line.size() >= 10) {
      line.replace(0, 8, lomaxit::job::RecordChecksum(std::string_view(line).substr(9)));
      line[8] = ' ';
    }
    out += line;
    if (end < bytes.size()) out += '\n';
    at = end + 1;
  }
  return out;
}

const std::string& Path() {
  static const std::string path = "/tmp/lomaxit-fuzz-journal-" + std::to_string(getpid());
  return path;
}

bool Read(const std::string& bytes, JournalRun* run) {
  FILE* f = std::fopen(Path().c_str(), "wb");
  if (f == nullptr) abort();
  if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
  std::fclose(f);
  const lomaxit::Status s = lomaxit::job::ReadJournal(Path(), run);
  if (!s.ok() && s.code() != lomaxit::Status::Code::kIoError) abort();
  return s.ok();
}

bool SameRow(const lomaxit::job::JournalRow& a, const lomaxit::job::JournalRow& b) {
  return a.userId == b.userId && a.inserted == b.inserted && a.cardCode == b.cardCode &&
         a.cardChange == b.cardChange && a.departmentsCreated == b.departmentsCreated &&
         a.changes.userWritten == b.changes.userWritten && a.changes.before == b.changes.before &&
         a.changes.after == b.changes.after &&
         a.changes.released.size() == b.changes.released.size() &&
         a.changes.releasedIncomplete == b.changes.releasedIncomplete &&
         a.changes.previousHolder == b.changes.previousHolder &&
         a.changes.previousStatus == b.changes.previousStatus;
}

void Check(const std::string& bytes) {
  JournalRun whole, again;
  const bool ok = Read(bytes, &whole);
  if (Read(bytes, &again) != ok || again.rows.size() != whole.rows.size() ||
      again.damaged != whole.damaged || again.uncertainLines != whole.uncertainLines)
    abort();
  if (!ok) return;
  // Every whole record of the journal ends in a line end: cut after one, the run reads the same
  // as far as it goes.
  size_t records = 0;
  for (size_t at = bytes.find('\n'); at != std::string::npos && records < 64;
       at = bytes.find('\n', at + 1), ++records) {
    JournalRun cut;
    if (!Read(bytes.substr(0, at + 1), &cut)) continue;  // the header comes later
    if (cut.rows.size() > whole.rows.size()) abort();
    if (cut.damaged && !whole.damaged) abort();
    for (size_t i = 0; i < cut.rows.size(); ++i) {
      if (!SameRow(cut.rows[i], whole.rows[i])) abort();
      if (cut.rows[i].confirmed && !whole.rows[i].confirmed) abort();
    }
    if (cut.actions.size() > whole.actions.size()) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  Check(bytes);
  const std::string signedBytes = Signed(bytes);
  if (signedBytes != bytes) Check(signedBytes);
  std::remove(Path().c_str());
  return 0;
}
