// Trim and StrToInt / TryStrToInt, the trimming and integer conversion.
#include "import/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "tests/import/test_util.h"

namespace lomaxit {
namespace {

using namespace std::string_literals;

struct TrimCase {
  std::string input;
  std::string expected;
};

TEST(Trim, Cases) {
  const TrimCase cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"  abc  ", "abc"},
      {" a b ", "a b"},  // inner blanks stay
      {"a  b", "a  b"},
      {"\t\r\n abc \x1F\x01", "abc"},  // every control byte goes
      {"\0abc\0"s, "abc"},             // byte 0 as well
      {"\0\0"s, ""},
      {" \x01\x02\x1F\t\n\v\f\r ", ""},  // nothing but bytes 0..32
      {" ! ", "!"},                      // 33 is kept, 32 is not
      {"\x21", "\x21"},
      {"\x7F", "\x7F"},  // 127 is data
      {" \x7F ", "\x7F"},
      {"\xA0", "\xA0"},  // no-break space is never trimmed
      {"\xA0"
       "abc"
       "\xA0",
       "\xA0"
       "abc"
       "\xA0"},
      {" \xA0 ", "\xA0"},
      {"\x80"
       "abc"
       "\xFF",
       "\x80"
       "abc"
       "\xFF"},
      {"  " + importtest::cp1251::kPetrov + "\t", importtest::cp1251::kPetrov},
      {" a\tb\x01"
       "c ",
       "a\tb\x01"
       "c"},  // control bytes inside stay
  };
  for (const TrimCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(Trim(c.input), c.expected);
  }
}

TEST(Trim, EveryByteFromZeroTo32IsTrimmedAndNoOther) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string byte(1, static_cast<char>(b));
    const std::string text = byte + "x" + byte;
    if (b <= 32) {
      EXPECT_EQ(Trim(text), "x");
      EXPECT_EQ(Trim(byte), "");
    } else {
      EXPECT_EQ(Trim(text), text);
    }
  }
}

struct IntCase {
  std::string input;
  bool ok;
  int32_t value;  // when ok
};

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

const IntCase kIntCases[] = {
    // decimal
    {"0", true, 0},
    {"7", true, 7},
    {"123", true, 123},
    {"007", true, 7},
    {"+123", true, 123},
    {"-123", true, -123},
    {"-0", true, 0},
    {"+0", true, 0},
    {"1000", true, 1000},
    {"786777", true, 786777},
    // leading blanks allowed, trailing not
    {" 42", true, 42},
    {"    42", true, 42},
    {"  -5", true, -5},
    {"  +5", true, 5},
    {"42 ", false, 0},
    {" 42 ", false, 0},
    {"4 2", false, 0},
    {"12 345", false, 0},
    {"- 5", false, 0},
    {"\t5", false, 0},  // only code 32 counts as a leading blank
    {"5\t", false, 0},
    {"5\r", false, 0},
    // range limits
    {"2147483647", true, kMax},
    {"-2147483648", true, kMin},
    {"+2147483647", true, kMax},
    {"2147483648", false, 0},
    {"-2147483649", false, 0},
    {"4294967295", false, 0},
    {"4294967296", false, 0},
    {"99999999999", false, 0},  // eleven nines
    {"-99999999999", false, 0},
    // hexadecimal after $, x, X, 0x, 0X
    {"$1F", true, 31},
    {"$1f", true, 31},
    {"$0", true, 0},
    {"$A", true, 10},
    {"$ff", true, 255},
    {"x1F", true, 31},
    {"X1F", true, 31},
    {"x10", true, 16},
    {"0x10", true, 16},
    {"0X10", true, 16},
    {"0xabcdef", true, 0xABCDEF},
    {"0XABCDEF", true, 0xABCDEF},
    {"  $10", true, 16},
    {"  0x10", true, 16},
    {"$7FFFFFFF", true, kMax},
    {"$80000000", true, kMin},
    {"$FFFFFFFF", true, -1},
    {"0xFFFFFFFF", true, -1},
    {"xFFFFFFFE", true, -2},
    {"$12345678", true, 0x12345678},
    {"$100000000", false, 0},  // nine significant digits
    {"0x123456789", false, 0},
    {"$1G", false, 0},
    {"0xG", false, 0},
    {"$1F ", false, 0},
    {"$ 1F", false, 0},
    {"-$1F", false, 0},  // no sign with hex
    {"+$1F", false, 0},
    {"-0x10", false, 0},
    {"1F", false, 0},  // hex digits without a prefix
    {"10h", false, 0},
    // lone sign or prefix, empty text, other characters
    {"", false, 0},
    {" ", false, 0},
    {"   ", false, 0},
    {"-", false, 0},
    {"+", false, 0},
    {"$", false, 0},
    {"x", false, 0},
    {"X", false, 0},
    {"0x", false, 0},
    {"0X", false, 0},
    {" $", false, 0},
    {"+-1", false, 0},
    {"--1", false, 0},
    {"12a", false, 0},
    {"2x", false, 0},
    {"1.5", false, 0},
    {"1,5", false, 0},
    {"1e3", false, 0},
    {"abc", false, 0},
    {"\xA0"
     "1",
     false, 0},  // the no-break space is not a blank
    {"1\xA0", false, 0},
    {"\0"
     "1"s,
     false, 0},
    {"1\0"s, false, 0},
};

TEST(StrToInt, Cases) {
  for (const IntCase& c : kIntCases) {
    SCOPED_TRACE("'" + c.input + "'");
    if (c.ok) {
      int32_t v = 0;
      EXPECT_NO_THROW(v = StrToInt(c.input));
      EXPECT_EQ(v, c.value);
    } else {
      try {
        const int32_t v = StrToInt(c.input);
        ADD_FAILURE() << "no exception, got " << v;
      } catch (const Exception& e) {
        // what() is a C string: a text holding byte 0 can only show up to that byte.
        const std::string expected = "'" + c.input + "' is not a valid integer value";
        EXPECT_EQ(std::string(e.what()), expected.substr(0, expected.find('\0')));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "not a lomaxit::Exception: " << e.what();
      }
    }
  }
}

TEST(TryStrToInt, Cases) {
  for (const IntCase& c : kIntCases) {
    SCOPED_TRACE("'" + c.input + "'");
    int32_t v = 12345;
    bool ok = false;
    EXPECT_NO_THROW(ok = TryStrToInt(c.input, v));
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST(StrToInt, ExceptionCarriesTheText) {
  try {
    StrToInt("12a");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("12a"), std::string::npos);
    EXPECT_STREQ(e.what(), "'12a' is not a valid integer value");
  }
}

TEST(StrToInt, ExceptionIsAStdException) {
  EXPECT_THROW(StrToInt("abc"), std::runtime_error);
  EXPECT_THROW(StrToInt(""), Exception);
}

}  // namespace
}  // namespace lomaxit
