// A journal as the program wrote it before runs recorded their database: made from one of
// today's by leaving out its identity record and putting version 1 in its header. Every record
// is a line of its own with its own checksum, so the others stay as they were.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace lomaxit::test {

inline std::string JournalCrc32(const std::string& bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (const char ch : bytes) {
    c ^= static_cast<unsigned char>(ch);
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", c ^ 0xFFFFFFFFu);
  return buf;
}

// The journal's text in the first format (one in it already stays as it is). Throws when
// `text` has no journal header.
inline std::string AsFirstJournalFormat(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  bool header = false;
  while (std::getline(in, line)) {
    if (line.size() > 10 && line[9] == 'D') continue;
    if (line.size() > 10 && line[9] == 'H') {
      const std::string first = "H\t=1\t", second = "H\t=2\t";
      if (line.compare(9, second.size(), second) == 0) {
        const std::string body = first + line.substr(9 + second.size());
        line = JournalCrc32(body) + " " + body;
      } else if (line.compare(9, first.size(), first) != 0) {
        throw std::runtime_error("not a journal header of version 1 or 2: " + line);
      }
      header = true;
    }
    out += line + "\n";
  }
  if (!header) throw std::runtime_error("no journal header");
  return out;
}

inline void RewriteAsFirstJournalFormat(const std::string& path) {
  std::string text;
  {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    text = s.str();
  }
  const std::string old = AsFirstJournalFormat(text);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << old;
  if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace lomaxit::test
