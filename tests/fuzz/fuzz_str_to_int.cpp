// The integer conversion agrees with an independent decimal reading, and its failure is
// always the library's exception carrying the text.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "import/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  int32_t v = 0;
  const bool ok = lomaxit::TryStrToInt(text, v);
  try {
    if (lomaxit::StrToInt(text) != v || !ok) abort();
  } catch (const lomaxit::Exception& e) {
    // what() is a C string: compare up to the first NUL byte of the text.
    if (ok || std::string(e.what()).find(text.substr(0, text.find('\0'))) == std::string::npos)
      abort();
  }
  // Plain decimal texts (blanks, optional sign, digits only) must match strtoll.
  size_t i = text.find_first_not_of(' ');
  if (i == std::string::npos) return 0;
  size_t j = i + (text[i] == '+' || text[i] == '-');
  if (j >= text.size() || text.find_first_not_of("0123456789", j) != std::string::npos) return 0;
  if (text.size() - j > 30) return 0;
  errno = 0;
  long long ref = std::strtoll(text.c_str() + i, nullptr, 10);
  const bool inRange = errno == 0 && ref >= INT32_MIN && ref <= INT32_MAX;
  if (inRange != ok || (ok && ref != v)) abort();
  return 0;
}
