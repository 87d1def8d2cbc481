// UTF-8 to Windows-1251 and back, and the encoding hint for input files.
#include "import/cp1251.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace lomaxit {
namespace {

// UTF-8 of one code point.
std::string Utf8Of(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

std::string Convert(const std::string& utf8, std::string* reason = nullptr) {
  std::string out, why;
  if (!Utf8ToCp1251(utf8, &out, &why)) {
    if (reason != nullptr) *reason = why;
    return "<failed>";
  }
  return out;
}

TEST(Encoding, ConvertsRussianText) {
  EXPECT_EQ(Convert("Иванов Пётр; ёЁ №5"),
            "\xC8\xE2\xE0\xED\xEE\xE2 \xCF\xB8\xF2\xF0; \xB8\xA8 \xB9"
            "5");
  EXPECT_EQ(Convert("АЯая"), "\xC0\xDF\xE0\xFF");
  EXPECT_EQ(Convert(""), "");
  EXPECT_EQ(Convert("plain ASCII;1;2"), "plain ASCII;1;2");
}

TEST(Encoding, EveryByteRoundTrips) {
  // Every byte except the undefined 0x98 is one character that converts back to that byte;
  // ASCII stays itself; no two bytes read as the same character.
  std::set<std::string> seen;
  for (int b = 0; b <= 0xFF; ++b) {
    const std::string cp(1, static_cast<char>(b));
    const std::string utf8 = Cp1251ToUtf8(cp);
    if (b == 0x98) {
      EXPECT_EQ(utf8, "\uFFFD");
      continue;
    }
    if (b < 0x80) {
      EXPECT_EQ(utf8, cp) << "byte " << b;
    }
    EXPECT_TRUE(IsValidUtf8(utf8)) << "byte " << b;
    EXPECT_TRUE(seen.insert(utf8).second) << "byte " << b << " reads as another byte's character";
    EXPECT_EQ(Convert(utf8), cp) << "byte " << b;
  }
  // All 256 bytes at once, as a line of a file would hold them.
  std::string all;
  for (int b = 0; b <= 0xFF; ++b)
    if (b != 0x98) all += static_cast<char>(b);
  EXPECT_EQ(Convert(Cp1251ToUtf8(all)), all);
}

TEST(Encoding, NoOtherCharacterHasAByte) {
  // Over the whole Basic Multilingual Plane, the characters that convert are exactly those the
  // 255 defined bytes read as: nothing is folded or approximated on the way.
  int converted = 0;
  for (char32_t cp = 0; cp <= 0xFFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string utf8 = Utf8Of(cp);
    std::string out, reason;
    if (!Utf8ToCp1251(utf8, &out, &reason)) continue;
    ++converted;
    ASSERT_EQ(out.size(), 1u) << "U+" << std::hex << static_cast<unsigned>(cp);
    EXPECT_EQ(Cp1251ToUtf8(out), utf8) << "U+" << std::hex << static_cast<unsigned>(cp);
  }
  EXPECT_EQ(converted, 255);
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
  EXPECT_NE(reason.find("byte 3"), std::string::npos) << reason;
  EXPECT_EQ(Convert("\xC0\xAF"), "<failed>");          // overlong
  EXPECT_EQ(Convert("\xED\xA0\x80"), "<failed>");      // surrogate
  EXPECT_EQ(Convert("\xD0"), "<failed>");              // cut off
  EXPECT_EQ(Convert("\xC8\xE2\xE0\xED"), "<failed>");  // Windows-1251 text
}

TEST(Encoding, ReasonNamesTheFirstBadSequenceAndWhereItIs) {
  struct Case {
    std::string name, utf8, reason;
  };
  const Case cases[] = {
      {"bad byte after Cyrillic", "Иван\xFF", "invalid UTF-8: byte 0xFF at byte 9"},
      {"lone continuation byte", "ab\x80", "invalid UTF-8: byte 0x80 at byte 3"},
      {"overlong slash", "a\xC0\xAF", "invalid UTF-8: byte 0xC0 at byte 2"},
      {"surrogate", "Я\xED\xA0\x80", "invalid UTF-8: byte 0xED at byte 3"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "invalid UTF-8: byte 0xF4 at byte 1"},
      {"cut off at the end", "ЁЖ\xD0", "invalid UTF-8: byte 0xD0 at byte 5"},
      {"Han after Cyrillic", "Цзян 中",
       "character U+4E2D \"中\" at position 6 cannot be stored in Windows-1251"},
      {"control character unshown", "a\u0098",
       "character U+0098 at position 2 cannot be stored in Windows-1251"},
      {"first fault wins", "Ä\xFF",
       "character U+00C4 \"Ä\" at position 1 cannot be stored in "
       "Windows-1251"},
      {"emoji", "ok 😀", "character U+1F600 \"😀\" at position 4 cannot be stored in Windows-1251"},
  };
  for (const Case& c : cases) {
    std::string reason;
    EXPECT_EQ(Convert(c.utf8, &reason), "<failed>") << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

TEST(Encoding, ReplacingKeepsWhatConvertsAndMarksTheRest) {
  struct Case {
    std::string name, utf8, cp1251;
  };
  const Case cases[] = {
      {"all converts", "Пётр №1",
       "\xCF\xB8\xF2\xF0 \xB9"
       "1"},
      {"one per character", "a中😀b", "a??b"},
      {"malformed bytes",
       "a\xFF\xC0\xAF"
       "b",
       "a???b"},
      {"cut off at the end", "Я\xD0", "\xDF?"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToCp1251Replacing(c.utf8), c.cp1251) << c.name;
  EXPECT_EQ(Utf8ToCp1251Replacing("中", '_'), "_");
}

TEST(Encoding, Cp1251ToUtf8) {
  EXPECT_EQ(Cp1251ToUtf8("\xC8\xE2\xE0\xED\xEE\xE2"), "Иванов");
  EXPECT_EQ(Cp1251ToUtf8("\x88\xB9"), "€№");
  EXPECT_EQ(Cp1251ToUtf8("\x98"), "\uFFFD");
}

TEST(Encoding, ToTerminalKeepsUtf8AndConvertsWindows1251) {
  EXPECT_EQ(ToTerminal("Не могу"), "Не могу");
  EXPECT_EQ(ToTerminal("'17\xE0' is not a valid integer value"),
            "'17а' is not a valid integer value");
  EXPECT_EQ(ToTerminal("plain"), "plain");
}

// What a terminal would act on is shown, not sent: an escape sequence, a NUL, a C1 control.
TEST(Encoding, ToTerminalEscapesControlCharacters) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Dep\x1b[31mRED", "Dep\\x1b[31mRED"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"tab\there", "tab\\x09here"},
      {"del\x7f", "del\\x7f"},
      {"\xC2\x9B"
       "31m",
       "\\u009b31m"},                 // CSI as a UTF-8 character
      {"\xC8\x1b", "\xD0\x98\\x1b"},  // Windows-1251 text with an escape
      {"\xC2\xA0ok", "\xC2\xA0ok"},   // U+00A0 is no control
  };
  for (const auto& c : cases) EXPECT_EQ(ToTerminal(c.in), c.out) << c.out;
}

TEST(Encoding, Sniff) {
  EXPECT_EQ(SniffEncoding("\xEF\xBB\xBFId;Name", true), Sniffed::kUtf8Bom);
  EXPECT_EQ(SniffEncoding("1;Иванов;Пётр", true), Sniffed::kUtf8);
  EXPECT_EQ(SniffEncoding("1;\xC8\xE2\xE0\xED\xEE\xE2", true), Sniffed::kPlain);
  EXPECT_EQ(SniffEncoding("1;Ivanov;Petr", true), Sniffed::kPlain);
  EXPECT_EQ(SniffEncoding("", true), Sniffed::kPlain);
  // A chunk cut inside a character is still UTF-8, unless it is the whole file.
  const std::string cut = std::string("1;Иванов").substr(0, 9);
  EXPECT_EQ(SniffEncoding(cut, false), Sniffed::kUtf8);
  EXPECT_EQ(SniffEncoding(cut, true), Sniffed::kPlain);
}

}  // namespace
}  // namespace lomaxit
