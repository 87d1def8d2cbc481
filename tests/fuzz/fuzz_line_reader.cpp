// Any byte sequence, read with any limit, ends; no line is longer than the limit's worth of
// reading and no byte appears that the input did not hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "import/line_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t limit = 1 + data[0] % 64;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  lomaxit::MemoryStream stream(bytes);
  lomaxit::LineReader reader(&stream);
  size_t total = 0;
  // Every call consumes at least one byte until the data is exhausted.
  for (size_t calls = 0; calls <= bytes.size() + 1; ++calls) {
    std::string line = reader.ReadLine(limit);
    if (line.size() > static_cast<size_t>(limit)) abort();
    total += line.size();
    if (total > bytes.size()) abort();
  }
  if (stream.Position() != bytes.size()) abort();
  return 0;
}
