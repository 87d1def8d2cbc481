// The input lines the fault tests import.
#pragma once

#include <string>

namespace lomaxit::test {

// "id;last;first;card" for identifiers first..last, card 1000 + id, CR LF ended.
inline std::string People(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i)
    text += std::to_string(i) + ";Last" + std::to_string(i) + ";First;" + std::to_string(1000 + i) +
            "\r\n";
  return text;
}

}  // namespace lomaxit::test
