// Byte-string helpers with the exact semantics the import relies on. Texts are Windows-1251
// bytes; a character is one byte.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lomaxit {

// The general failure of the import's own operations. Handlers at a line's boundary catch
// this class (and std::exception) and turn it into a counted error.
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Removes every byte of code 0 to 32 from both ends. Bytes of 128 and above (the no-break
// space 160 among them) are data and are never trimmed.
std::string Trim(std::string_view s);
// As Trim, into `out`, reusing its storage (the splitter's hot path).
void TrimInto(std::string& out, std::string_view s);

// Converts the whole text to a signed 32-bit integer: optional leading blanks, then an
// optional sign and decimal digits, or up to eight hex digits after "$", "x", "X", "0x" or
// "0X" (taken as a signed 32-bit pattern, so $FFFFFFFF is -1). Anything else, a trailing
// blank included, throws Exception with the text "'<s>' is not a valid integer value".
int32_t StrToInt(std::string_view s);

// As StrToInt, without the exception.
bool TryStrToInt(std::string_view s, int32_t& value);

// `s` with the ASCII letters in lower case; other bytes unchanged (names of keys and options).
std::string AsciiLower(std::string_view s);

// The text a failed conversion of `s` reports.
std::string NotAnIntegerMessage(std::string_view s);

}  // namespace lomaxit
