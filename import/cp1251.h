// Windows-1251, the code page of the input files and the database, against UTF-8, the encoding
// of the terminal, of Qt's byte texts and of files the exporters may write instead. The one
// converter of the program: the command line and the window both go through it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lomaxit {

// Converts UTF-8 `in` to Windows-1251 in `out`. False when `in` is not valid UTF-8 or holds a
// character that Windows-1251 has no byte for; `reason` then names the offending character
// (or byte) and its position, and `out` is unspecified. Nothing is ever replaced or dropped.
bool Utf8ToCp1251(std::string_view in, std::string* out, std::string* reason);

// As Utf8ToCp1251, but a character without a Windows-1251 byte (or a malformed sequence)
// becomes `replacement`: for texts typed by the user, which must reach the database somehow.
std::string Utf8ToCp1251Replacing(std::string_view in, char replacement = '?');

// Windows-1251 bytes as UTF-8 (the one undefined byte, 0x98, becomes U+FFFD).
std::string Cp1251ToUtf8(std::string_view in);

// True when `s` is well-formed UTF-8. With `allowTruncatedTail`, a multi-byte sequence cut
// off by the end of `s` still counts as well-formed (for the first chunk of a file).
bool IsValidUtf8(std::string_view s, bool allowTruncatedTail = false);

// A message text for the terminal and the log: kept as it is when it is valid UTF-8 already,
// otherwise taken as Windows-1251 (texts of the input file, the splitter and the database
// connection). Control characters, which a file may hold and a terminal would act on (an
// escape sequence, a NUL), are shown escaped: "\x1b" for C0 and DEL, "\u009b" for C1.
std::string ToTerminal(std::string_view s);

// What the first bytes of a file suggest about its encoding.
enum class Sniffed { kPlain, kUtf8Bom, kUtf8 };
// `head` is the start of the file (e.g. its first 64 KiB): kUtf8Bom when it starts with a
// UTF-8 byte-order mark, kUtf8 when it is valid UTF-8 holding non-ASCII bytes, else kPlain.
Sniffed SniffEncoding(std::string_view head, bool wholeFile);

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

}  // namespace lomaxit
