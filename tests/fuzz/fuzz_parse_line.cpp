// ParseLine under a fuzzed profile: never throws, fields come back trimmed, and a valid line
// always has a name and a readable card.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "import/row.h"

namespace {

int32_t Column(uint8_t b) {
  // Mostly real columns, sometimes "absent" or far out of range.
  if (b < 200) return b % 110;
  if (b < 240) return -1;
  return static_cast<int32_t>(b) * 1000003 * (b % 2 ? -1 : 1);
}

bool Trimmed(const std::string& s) {
  if (s.size() < 2) return true;  // a single byte field is kept as it stands
  return static_cast<unsigned char>(s.front()) > 32 && static_cast<unsigned char>(s.back()) > 32;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  lomaxit::TImportProfile p;
  p.Id = Column(data[0]);
  p.LastName = Column(data[1]);
  p.FirstName = Column(data[2]);
  p.MiddleName = Column(data[3]);
  p.FullName = Column(data[4]);
  p.Card = Column(data[5]);
  p.Zip = Column(data[6]);
  p.City = Column(data[7]);
  lomaxit::Row row(p);
  std::string line(reinterpret_cast<const char*>(data) + 8, size - 8);
  const lomaxit::Status result = row.ParseLine(line);
  const bool ok = result.ok();
  for (const std::string& f : row.RowFields) {
    if (!Trimmed(f) || f.size() > line.size()) abort();
  }
  if (ok) {
    if (row.GetLastName().empty()) abort();
    if (p.Card != -1 && lomaxit::ParseCardNumber(row.GetField(p.Card)) == -1) abort();
    if (row.GetFirstName().empty() || row.GetMiddleName().empty()) abort();
    (void)row.BuildAddress();
  } else if (result.message().empty() || result.code() != lomaxit::Status::Code::kRejected) {
    abort();
  }
  return 0;
}
