/*
 * Trims, lower-cases and converts byte strings without consulting the locale. Both trims share one
 * view-based helper, so they cut the same bytes. Both integer conversions share one parser, which
 * reports failure by its result; the throwing form turns that into a message quoting the text.
 */
#include "import/text.h"

namespace lomaxit {

namespace {

std::string_view Trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

}  // namespace

std::string Trim(std::string_view s) {
  return std::string(Trimmed(s));
}

void TrimInto(std::string& out, std::string_view s) {
  const std::string_view t = Trimmed(s);
  // `s` may point into `out`: move the kept bytes to the front, then cut.
  if (!out.empty() && t.data() >= out.data() && t.data() <= out.data() + out.size()) {
    // Erasing first is what makes the overlap work: for " ab " with the kept part at offset 1, the
    // erase leaves "ab " and the resize cuts it to "ab".
    out.erase(0, static_cast<size_t>(t.data() - out.data()));
    out.resize(t.size());
  } else {
    out.assign(t.data(), t.size());
  }
}

std::string AsciiLower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

std::string NotAnIntegerMessage(std::string_view s) {
  std::string m = "'";
  m.append(s);
  m += "' is not a valid integer value";
  return m;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// `value` is assigned only on success, so a caller's default survives a failure.
bool TryStrToInt(std::string_view s, int32_t& value) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  std::string_view t = s.substr(i);
  if (t.empty()) return false;

  // Hexadecimal: no sign, at most eight significant digits, read as a 32-bit pattern.
  size_t prefix = 0;
  if (t[0] == '$' || t[0] == 'x' || t[0] == 'X') {
    prefix = 1;
  } else if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    prefix = 2;
  }
  if (prefix > 0) {
    std::string_view digits = t.substr(prefix);
    if (digits.empty()) return false;
    uint64_t v = 0;
    int significant = 0;
    for (char c : digits) {
      int d = HexDigit(c);
      if (d < 0) return false;
      // Leading zeros are not counted, so $0000000001 has one significant digit and passes; the
      // limit of eight keeps v within 32 bits.
      if (significant > 0 || d != 0) ++significant;
      if (significant > 8) return false;
      v = v * 16 + static_cast<uint64_t>(d);
    }
    value = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
  }

  bool negative = false;
  size_t p = 0;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    p = 1;
  }
  if (p == t.size()) return false;
  int64_t v = 0;
  for (; p < t.size(); ++p) {
    char c = t[p];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // The limit is one above INT32_MAX so that -2147483648 gets through to the sign step; leaving
    // here also keeps long inputs from overflowing v.
    if (v > int64_t{2147483648}) return false;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

int32_t StrToInt(std::string_view s) {
  int32_t v = 0;
  if (!TryStrToInt(s, v)) throw Exception(NotAnIntegerMessage(s));
  return v;
}

}  // namespace lomaxit
