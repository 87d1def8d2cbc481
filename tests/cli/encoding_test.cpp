// UTF-8 to Windows-1251 and back, and the encoding hint for input files.
#include <gtest/gtest.h>

#include <string>

#include "import/cp1251.h"

namespace lomaxit::cli {
namespace {

// Checks the conversion between UTF-8 and Windows-1251 in both directions, the text sent to the
// terminal, and the guess at an input file's encoding. Convert turns a failure into the text
// "<failed>", so one comparison covers both outcomes, and it hands over the reason only on
// failure, leaving the caller's string alone on success.
std::string Convert(const std::string& utf8, std::string* reason = nullptr) {
  std::string out, why;
  if (!Utf8ToCp1251(utf8, &out, &why)) {
    if (reason != nullptr) *reason = why;
    return "<failed>";
  }
  return out;
}

TEST(Encoding, ConvertsRussianText) {
  // The literal is split before the 5 because a hex escape takes every hex digit that follows:
  // "\xB95" would be read as one escape.
  EXPECT_EQ(Convert("Иванов Пётр; ёЁ №5"),
            "\xC8\xE2\xE0\xED\xEE\xE2 \xCF\xB8\xF2\xF0; \xB8\xA8 \xB9"
            "5");
  EXPECT_EQ(Convert("АЯая"), "\xC0\xDF\xE0\xFF");
  EXPECT_EQ(Convert(""), "");
  EXPECT_EQ(Convert("plain ASCII;1;2"), "plain ASCII;1;2");
}

TEST(Encoding, ConvertsTheWholeHighHalfOfTheCodePage) {
  // Every byte 0x80..0xFF except the undefined 0x98 survives the round trip.
  for (int b = 0x80; b <= 0xFF; ++b) {
    if (b == 0x98) continue;
    const std::string cp(1, static_cast<char>(b));
    const std::string utf8 = Cp1251ToUtf8(cp);
    EXPECT_EQ(Convert(utf8), cp) << "byte " << b;
  }
}

TEST(Encoding, TypographicCharactersOfTheCodePage) {
  EXPECT_EQ(Convert("€"), "\x88");  // U+20AC
  EXPECT_EQ(Convert("«»"), "\xAB\xBB");
  EXPECT_EQ(Convert("—–"), "\x97\x96");
  EXPECT_EQ(Convert("\u00A0"), "\xA0");  // no-break space
  EXPECT_EQ(Convert("Ґґ"), "\xA5\xB4");
}

TEST(Encoding, RejectsCharactersOutsideTheCodePageAndNamesThem) {
  std::string reason;
  EXPECT_EQ(Convert("Цзян 中", &reason), "<failed>");
  EXPECT_NE(reason.find("U+4E2D"), std::string::npos) << reason;
  EXPECT_NE(reason.find("中"), std::string::npos) << reason;
  // Positions count characters from 1, not bytes: four letters and a space come first, so the
  // character is the 6th, although it starts at byte 10.
  EXPECT_NE(reason.find("position 6"), std::string::npos) << reason;

  EXPECT_EQ(Convert("Ä", &reason), "<failed>");  // Latin-1, not Cyrillic
  EXPECT_NE(reason.find("U+00C4"), std::string::npos) << reason;
  EXPECT_EQ(Convert("😀", &reason), "<failed>");
  EXPECT_NE(reason.find("U+1F600"), std::string::npos) << reason;
  EXPECT_EQ(Convert("\u0098", &reason), "<failed>");  // the code page's one gap
  EXPECT_NE(reason.find("U+0098"), std::string::npos) << reason;
}

TEST(Encoding, RejectsMalformedUtf8) {
  std::string reason;
  EXPECT_EQ(Convert("ab\xFF", &reason), "<failed>");
  EXPECT_NE(reason.find("0xFF"), std::string::npos) << reason;
  // Malformed input is located by byte, also from 1: "ab" fills bytes 1 and 2.
  EXPECT_NE(reason.find("byte 3"), std::string::npos) << reason;
  EXPECT_EQ(Convert("\xC0\xAF"), "<failed>");          // overlong
  EXPECT_EQ(Convert("\xED\xA0\x80"), "<failed>");      // surrogate
  EXPECT_EQ(Convert("\xD0"), "<failed>");              // cut off
  // 0xC8 opens a two-byte sequence, but 0xE2 cannot continue it.
  EXPECT_EQ(Convert("\xC8\xE2\xE0\xED"), "<failed>");  // Windows-1251 text
}

TEST(Encoding, Cp1251ToUtf8) {
  EXPECT_EQ(Cp1251ToUtf8("\xC8\xE2\xE0\xED\xEE\xE2"), "Иванов");
  EXPECT_EQ(Cp1251ToUtf8("\x88\xB9"), "€№");
  // The undefined byte becomes the replacement character, so this direction loses it and the round
  // trip above leaves it out.
  EXPECT_EQ(Cp1251ToUtf8("\x98"), "\uFFFD");
}

TEST(Encoding, ToTerminalKeepsUtf8AndConvertsWindows1251) {
  EXPECT_EQ(ToTerminal("Не могу"), "Не могу");
  // 0xE0 before an apostrophe is not valid UTF-8, so the text is taken as Windows-1251.
  EXPECT_EQ(ToTerminal("'17\xE0' is not a valid integer value"),
            "'17а' is not a valid integer value");
  EXPECT_EQ(ToTerminal("plain"), "plain");
}

TEST(Encoding, Sniff) {
  EXPECT_EQ(SniffEncoding("\xEF\xBB\xBFId;Name", true), Sniffed::kUtf8Bom);
  EXPECT_EQ(SniffEncoding("1;Иванов;Пётр", true), Sniffed::kUtf8);
  EXPECT_EQ(SniffEncoding("1;\xC8\xE2\xE0\xED\xEE\xE2", true), Sniffed::kPlain);
  // Pure ASCII reads the same either way and gives no sign of UTF-8.
  EXPECT_EQ(SniffEncoding("1;Ivanov;Petr", true), Sniffed::kPlain);
  EXPECT_EQ(SniffEncoding("", true), Sniffed::kPlain);
  // A chunk cut inside a character is still UTF-8, unless it is the whole file.
  const std::string cut = std::string("1;Иванов").substr(0, 9);
  EXPECT_EQ(SniffEncoding(cut, false), Sniffed::kUtf8);
  EXPECT_EQ(SniffEncoding(cut, true), Sniffed::kPlain);
}

}  // namespace
}  // namespace lomaxit::cli
