// ParseCardNumber never throws; a text without separator reads as the integer conversion,
// and a two-part text packs both halves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "import/row.h"
#include "import/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const int32_t code = lomaxit::ParseCardNumber(text);
  const std::string t = lomaxit::Trim(text);
  if (t.empty() && code != 0) abort();
  if (!t.empty() && t.find(',') == std::string::npos && t.find('/') == std::string::npos) {
    int32_t v;
    const int32_t expected = lomaxit::TryStrToInt(t, v) ? v : -1;
    if (code != expected) abort();
  }
  return 0;
}
