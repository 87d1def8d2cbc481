// Row splitter and validation: ParseCardNumber, ParseLine, GetField.
#include "import/row.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "import/profile.h"
#include "tests/import/test_util.h"

namespace lomaxit {
namespace {

using namespace std::string_literals;
namespace cp = importtest::cp1251;

// Pins down how one line of an import file becomes 100 text fields, and which lines are then
// accepted. Card numbers come first, since validation relies on their conversion between text and
// a signed 32-bit code. The splitting tests follow, then those for validation, which runs on the
// split fields and stops at the first failure. A Row is built on a profile it refers to but does
// not copy, and each ParseLine call replaces the state that its getters return. Many tests
// therefore reuse one Row, so that anything left over from an earlier line would show.
struct CardCase {
  std::string text;
  int32_t expected;
};

// The written form reads back to the same code, halves above 32767 included.
TEST(CardNumberText, ReadsBackToTheSameCode) {
  // The text holds the high and the low 16 bits as unsigned numbers: 786777 is 12 * 65536 + 345. A
  // negative code is read through its bit pattern, so -65531, which is 0xFFFF0005, becomes
  // "65535,5".
  const struct {
    int32_t code;
    const char* text;
  } cases[] = {{0, "0,0"},          {1, "0,1"},          {65536, "1,0"},        {786777, "12,345"},
               {-1, "65535,65535"}, {-65531, "65535,5"}, {INT32_MIN, "32768,0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(CardNumberText(c.code), c.text) << c.code;
    // Code -1 survives the round trip, but it is also the result for text that is no card number,
    // and for that reason ParseLine refuses it.
    EXPECT_EQ(ParseCardNumber(CardNumberText(c.code)), c.code) << c.text;
  }
}

TEST(ParseCardNumber, ExampleTable) {
  // Each part is converted as an integer and then cut to 16 bits: in "1,65536" the second part
  // becomes 0, which leaves 1 * 65536. A part that does not fit 32 bits is not cut but fails the
  // conversion, so "99999999999,1" gives -1. Blank text is no error and gives 0, the code for no
  // card.
  const CardCase cases[] = {
      // empty, or blanks only
      {"", 0},
      {" ", 0},
      {"   ", 0},
      {"\t \r", 0},
      // 12,345 and its forms
      {"12,345", 786777},
      {"12/345", 786777},
      {"12 / 345", 786777},
      {" 12 /345 ", 786777},
      {"12/ 345", 786777},
      {"12 ,345", 786777},
      {" 12 , 345 ", 786777},
      {"786777", 786777},
      {"  786777  ", 786777},
      // low 16 bits of each part
      {"1,65536", 65536},
      {"65536,1", 1},
      {"-1,5", -65531},
      {"65535,65535", -1},
      {"-1", -1},
      {"$1F", 31},
      {"0,0", 0},
      {"0,1", 1},
      {"1,0", 65536},
      {"65535,0", -65536},
      {"32767,65535", 2147483647},
      {"32768,0", -2147483647 - 1},
      {"$C,$159", 786777},
      {"0xC/345", 786777},
      // not a card number
      {"12,34,56", -1},
      {"12,34/5", -1},
      {"12/34,5", -1},  // a comma is looked for first: "12/34" is not an integer
      {",5", -1},
      {"5,", -1},
      {",", -1},
      {"/", -1},
      {"/5", -1},
      {"5/", -1},
      {"12 345", -1},
      {"12a", -1},
      {"abc", -1},
      {"a,5", -1},
      {"5,b", -1},
      {"2147483648", -1},
      {"99999999999,1", -1},
      {"1,99999999999", -1},
  };
  for (const CardCase& c : cases) {
    // The quotes around the text make blank and empty cases visible in a failure.
    SCOPED_TRACE("'" + c.text + "'");
    int32_t got = 0;
    // Bad text has to be reported through the return value, so an exception counts as a failure of
    // that case.
    EXPECT_NO_THROW(got = ParseCardNumber(c.text));
    EXPECT_EQ(got, c.expected);
  }
}

// The 100 fields that ParseLine left, as a vector with the trailing empty ones cut off.
std::vector<std::string> Fields(const Row& row) {
  // Works on a copy, so the row stays as parsed. Because empty fields at the end are cut, "a" and
  // "a;;" give the same result here.
  std::vector<std::string> out(row.RowFields.begin(), row.RowFields.end());
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

struct SplitCase {
  std::string line;
  // Compared after the cut in Fields, so a line whose fields are all empty is written as an empty
  // list.
  std::vector<std::string> fields;  // from column 0; all further ones empty
};

TEST(ParseLine, SplittingTable) {
  // A quote anywhere in a field switches the meaning of semicolons, so the one in ab"c;d"e does
  // not split, and an unclosed quote keeps the rest of the line in one field. Afterwards one quote
  // is taken off each end independently, so x" becomes x, while doubled quotes inside stay
  // doubled. A field that is just a single quote keeps it. Trimming removes blanks and control
  // characters such as 0x01 and 0x1F.
  const SplitCase cases[] = {
      {"17;\"" + cp::kFio + "\";" + cp::kOtdelKadrov + ";" + cp::kInspektor + ";12,345",
       {"17", cp::kFio, cp::kOtdelKadrov, cp::kInspektor, "12,345"}},
      {"a;;b;", {"a", "", "b"}},
      {" x ; \"y\" ;", {"x", "y"}},
      {"\"a;b\";c", {"a;b", "c"}},
      {"ab\"c;d\"e", {"ab\"c;d\"e"}},
      {"\"a;b;c", {"a;b;c"}},
      {"\"He said \"\"hi\"\"\"", {"He said \"\"hi\"\""}},
      {"\"", {"\""}},
      {"\"\"", {}},
      {"\" \"", {}},
      // further cases of the same rules
      {"", {}},
      {"a", {"a"}},
      {"abc def", {"abc def"}},
      {";", {}},
      {";;;", {}},
      {";a", {"", "a"}},
      {"a;b;c", {"a", "b", "c"}},
      {"  ", {}},
      {"\ta\t;\x01"
       "b\x1F",
       {"a", "b"}},
      {"\xA0"
       "a"
       "\xA0;b",
       {"\xA0"
        "a"
        "\xA0",
        "b"}},             // the no-break space is data
      {" \"x\" ", {"x"}},  // trim, strip, trim again
      {"\" x \"", {"x"}},
      {"\"x", {"x"}},
      {"x\"", {"x"}},
      {"\"\"\"", {"\""}},
      {"\"a\"b;c", {"a\"b", "c"}},
      {"a\"b\"", {"a\"b"}},
      {"\"a\";\"b\"", {"a", "b"}},
      {"\";\";\";\"", {";", ";"}},
      {"x;\"a;b;c", {"x", "a;b;c"}},
      {"\"a\"\"b\"", {"a\"\"b"}},
  };
  TImportProfile profile;
  profile.FullName = 0;
  Row row(profile);
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    // The verdict is dropped on purpose: several cases leave column 0 empty and are rejected for
    // want of a name, but their fields must be split correctly all the same.
    static_cast<void>(row.ParseLine(c.line));
    EXPECT_EQ(Fields(row), c.fields);
    // Fields hides empty columns at the end, so this loop goes over every column and requires
    // empty text beyond the expected ones.
    for (int k = 0; k < kFieldCount; ++k) {
      const std::string expected = k < static_cast<int>(c.fields.size()) ? c.fields[k] : "";
      EXPECT_EQ(row.GetField(k), expected) << "column " << k;
    }
  }
}

TEST(ParseLine, WorkedExampleLineIsValid) {
  TImportProfile profile;  // Id 0, FullName 1, Department 2, Position 3, Card 4
  profile.Id = 0;
  profile.FullName = 1;
  profile.Department = 2;
  profile.Position = 3;
  profile.Card = 4;
  // The offset takes part in the range check only, with 17 + 1000 well inside it. The field itself
  // keeps the text "17", as checked below.
  profile.UserIdOffset = 1000;
  Row row(profile);
  const std::string line =
      "17;\"" + cp::kFio + "\";" + cp::kOtdelKadrov + ";" + cp::kInspektor + ";12,345";
  // Comparing the message and not just ok() puts the reason for a rejection into the test output.
  EXPECT_EQ(row.ParseLine(line).message(), "");
  EXPECT_EQ(row.GetField(profile.Id), "17");
  EXPECT_EQ(row.GetField(profile.FullName), cp::kFio);
  EXPECT_EQ(row.GetField(profile.Department), cp::kOtdelKadrov);
  EXPECT_EQ(row.GetField(profile.Position), cp::kInspektor);
  EXPECT_EQ(ParseCardNumber(row.GetField(profile.Card)), 786777);
  // The addresses are equal because the row refers to the caller's profile, so the profile has to
  // outlive the row.
  EXPECT_EQ(&row.profile(), &profile);
}

// Both ends are included and no semicolon follows the last field: (0, 99) gives 100 fields with 99
// semicolons, and (0, 100) gives 101 fields.
std::string NumberedFields(int from, int to) {  // "f<from>;...;f<to>"
  std::string line;
  for (int i = from; i <= to; ++i) {
    if (i > from) line += ';';
    line += "f" + std::to_string(i);
  }
  return line;
}

TEST(ParseLine, HundredAndOneFields) {
  TImportProfile profile;
  profile.FullName = 0;
  Row row(profile);

  struct Case {
    const char* name;
    std::string line;
    // The one field that varies between the cases; fields 0 to 98 are f0 to f98 in each of them.
    std::string field99;
  };
  // Too many fields are not an error: the surplus is dropped without a message. In "dropped text
  // with a quote" the unclosed quote comes after the hundredth semicolon, so it must not reach
  // back into field 99.
  const Case cases[] = {
      // 100 unquoted semicolons: the text after the hundredth is dropped
      {"101 fields", NumberedFields(0, 100), "f99"},
      {"101 fields, more after", NumberedFields(0, 100) + ";f101;f102", "f99"},
      {"100 fields and a final semicolon", NumberedFields(0, 99) + ";", "f99"},
      {"dropped text with a quote", NumberedFields(0, 99) + ";\"x;y", "f99"},
      // exactly 100 fields without a final semicolon: the rest is field 99
      {"100 fields", NumberedFields(0, 99), "f99"},
      {"100 fields, blanks around the last", NumberedFields(0, 98) + ";  last  ", "last"},
      {"99 fields and an empty one", NumberedFields(0, 98) + ";", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(row.ParseLine(c.line).message(), "");
    for (int k = 0; k < 99; ++k) EXPECT_EQ(row.RowFields[k], "f" + std::to_string(k));
    EXPECT_EQ(row.RowFields[99], c.field99);
    EXPECT_EQ(row.GetField(99), c.field99);
    // Column 100 would be the first surplus field, and it must read as empty even when the line
    // had text there.
    EXPECT_EQ(row.GetField(100), "");
  }
}

TEST(ParseLine, EveryCallOverwritesAllFields) {
  TImportProfile profile;
  profile.FullName = 0;
  Row row(profile);
  // Fills all 100 columns first, so that a field the next, shorter line fails to clear would still
  // hold its old text.
  ASSERT_TRUE(row.ParseLine(NumberedFields(0, 99)).ok());
  ASSERT_EQ(row.GetField(99), "f99");

  EXPECT_TRUE(row.ParseLine("only").ok());
  EXPECT_EQ(Fields(row), std::vector<std::string>{"only"});

  // A rejected line also overwrites them.
  ASSERT_TRUE(row.ParseLine(NumberedFields(0, 99)).ok());
  // The empty column 0 makes this line fail the name check. Splitting is finished before
  // validation starts, so "x" and "y" are stored nevertheless.
  EXPECT_FALSE(row.ParseLine(";x;y").ok());
  EXPECT_EQ(Fields(row), (std::vector<std::string>{"", "x", "y"}));
}

TEST(GetField, OutOfRangeGivesEmptyText) {
  TImportProfile profile;
  profile.FullName = 0;
  Row row(profile);
  ASSERT_TRUE(row.ParseLine(NumberedFields(0, 99)).ok());
  // -1 is the value of an unmapped key, so callers can pass a profile column straight in without
  // testing it first. The extreme values would expose a range check that does arithmetic on the
  // column.
  const int32_t outside[] = {-1, 100, -7, 101, 150, 1000, -100, INT32_MIN, INT32_MAX};
  for (int32_t column : outside) {
    SCOPED_TRACE(column);
    EXPECT_EQ(row.GetField(column), "");
    // FieldRef has to follow the same rule as GetField, including for columns that have no field
    // behind them.
    EXPECT_EQ(row.FieldRef(column), "");
  }
  const int32_t inside[] = {0, 1, 50, 98, 99};
  for (int32_t column : inside) {
    SCOPED_TRACE(column);
    EXPECT_EQ(row.GetField(column), "f" + std::to_string(column));
    EXPECT_EQ(row.FieldRef(column), "f" + std::to_string(column));
  }
}

TEST(GetField, ReturnsACopy) {
  TImportProfile profile;
  profile.FullName = 0;
  Row row(profile);
  ASSERT_TRUE(row.ParseLine("a;b").ok());
  // Changing the returned string must leave the stored field alone, so a caller may edit what it
  // gets.
  std::string f = row.GetField(1);
  f += "changed";
  EXPECT_EQ(row.GetField(1), "b");
}

struct ValidationCase {
  // Names the case in the failure trace. The initializers are positional: six column numbers
  // follow in the order Id, LastName, FirstName, MiddleName, FullName, Card.
  const char* name;
  // profile columns
  int32_t id, lastName, firstName, middleName, fullName, card;
  std::string line;
  bool valid;
  std::string reason;  // when not valid
};

// The column number of a key that is not mapped.
constexpr int32_t kNo = -1;

TEST(ParseLine, ValidationOrderAndReasons) {
  // Only the first failure is reported, in the order identifier, name, card: "x;;;-1" breaks all
  // three rules and gets the identifier's reason. Either a last name or a full name satisfies the
  // name check, while a first name alone does not. A column mapped to 150 always reads as empty,
  // which is fatal for Id, since empty text is no integer, but harmless for Card, where empty text
  // means code 0.
  const ValidationCase cases[] = {
      // Id=0, LastName=1, FullName=2, Card=3
      {"all good", 0, 1, kNo, kNo, 2, 3, "5;P;;12,345", true, ""},
      {"Id first: bad Id, no name, bad card", 0, 1, kNo, kNo, 2, 3, "x;;;-1", false,
       "'x' is not a valid integer value"},
      {"Id empty", 0, 1, kNo, kNo, 2, 3, ";P;;1", false, "'' is not a valid integer value"},
      {"Id 12a", 0, 1, kNo, kNo, 2, 3, "12a;P;;1", false, "'12a' is not a valid integer value"},
      {"Id eleven nines", 0, 1, kNo, kNo, 2, 3, "99999999999;P;;1", false,
       "'99999999999' is not a valid integer value"},
      {"Id with inner blank", 0, 1, kNo, kNo, 2, 3, "1 2;P;;1", false,
       "'1 2' is not a valid integer value"},
      {"Id hex", 0, 1, kNo, kNo, 2, 3, "$1F;P;;1", true, ""},
      {"Id negative", 0, 1, kNo, kNo, 2, 3, "-5;P;;1", true, ""},
      {"Id blanks around are trimmed", 0, 1, kNo, kNo, 2, 3, "  5 ;P;;1", true, ""},
      {"Id quoted", 0, 1, kNo, kNo, 2, 3, "\"5\";P;;1", true, ""},
      {"then FIO: good Id, no name, bad card", 0, 1, kNo, kNo, 2, 3, "5;;;-1", false, "Wrong FIO!"},
      {"then card", 0, 1, kNo, kNo, 2, 3, "5;P;;-1", false, "Wrong card num!"},
      {"card 65535,65535", 0, 1, kNo, kNo, 2, 3, "5;P;;65535,65535", false, "Wrong card num!"},
      {"card not a number", 0, 1, kNo, kNo, 2, 3, "5;P;;abc", false, "Wrong card num!"},
      {"card empty is valid", 0, 1, kNo, kNo, 2, 3, "5;P;;", true, ""},
      {"card blank is valid", 0, 1, kNo, kNo, 2, 3, "5;P;;  ", true, ""},
      {"last name empty, full name present", 0, 1, kNo, kNo, 2, 3, "5;;Petrov Ivan;1", true, ""},
      {"last name present, full name empty", 0, 1, kNo, kNo, 2, 3, "5;P;;1", true, ""},
      {"name only as quotes", 0, 1, kNo, kNo, 2, 3, "5;\"\";\" \";1", false, "Wrong FIO!"},
      // Id not mapped: no conversion at all
      {"Id not mapped", kNo, 1, kNo, kNo, 2, 3, "x;P;;1", true, ""},
      {"Id not mapped, no name", kNo, 1, kNo, kNo, 2, 3, "x;;;1", false, "Wrong FIO!"},
      // Id mapped outside 0..99: always empty, always rejected
      {"Id column 150", 150, 1, kNo, kNo, 2, 3, "5;P;;1", false, "'' is not a valid integer value"},
      // neither LastName nor FullName mapped
      {"no name columns", kNo, kNo, 0, 1, kNo, kNo, "Ivan;Sergeevich", false, "Wrong FIO!"},
      {"only LastName mapped", kNo, 0, kNo, kNo, kNo, kNo, "Petrov", true, ""},
      {"only FullName mapped", kNo, kNo, kNo, kNo, 0, kNo, "Petrov", true, ""},
      // Card not mapped: no card check
      {"card not mapped", kNo, 0, kNo, kNo, kNo, kNo, "Petrov;-1", true, ""},
      // Card mapped outside 0..99: always empty, code 0, valid
      {"card column 150", kNo, 0, kNo, kNo, kNo, 150, "Petrov;-1", true, ""},
      // a line of blanks only
      {"blank line, Id mapped", 0, 1, kNo, kNo, 2, 3, "     ", false,
       "'' is not a valid integer value"},
      {"blank line, Id not mapped", kNo, 1, kNo, kNo, 2, 3, "     ", false, "Wrong FIO!"},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh profile and row for each case keep the mapping of one case out of the next.
    TImportProfile profile;
    profile.Id = c.id;
    profile.LastName = c.lastName;
    profile.FirstName = c.firstName;
    profile.MiddleName = c.middleName;
    profile.FullName = c.fullName;
    profile.Card = c.card;
    Row row(profile);
    Status result;
    // Failed conversions have to come back as a status, so an exception fails the case even if the
    // line was meant to be rejected.
    EXPECT_NO_THROW(result = row.ParseLine(c.line));
    EXPECT_EQ(result.ok(), c.valid);
    // An accepted line has no reason to compare; a rejected one must match in both code and exact
    // text.
    if (!c.valid) {
      EXPECT_EQ(result.code(), Status::Code::kRejected);
      EXPECT_EQ(result.message(), c.reason);
    }
  }
}

TEST(ParseLine, RowReadsTheProfileAtEveryCall) {
  TImportProfile profile;
  profile.FullName = 0;
  Row row(profile);
  EXPECT_TRUE(row.ParseLine("Petrov;x").ok());
  profile.Id = 1;  // the row holds no copy
  EXPECT_EQ(row.ParseLine("Petrov;x").message(), "'x' is not a valid integer value");
  // Id has to be unmapped again first: its check comes before the card's, so "x" would otherwise
  // be refused as an identifier and the card check never reached.
  profile.Id = -1;
  profile.Card = 1;
  EXPECT_EQ(row.ParseLine("Petrov;x").message(), "Wrong card num!");
}

TEST(ParseLine, ValidLineAfterRejectedLine) {
  TImportProfile profile;
  profile.Id = 0;
  profile.FullName = 1;
  Row row(profile);
  EXPECT_EQ(row.ParseLine("x;Petrov").message(), "'x' is not a valid integer value");
  // The identifier now passes and the empty second field fails, so each of the three lines gets
  // further than the one before, on the same row.
  EXPECT_EQ(row.ParseLine("1;").message(), "Wrong FIO!");
  EXPECT_TRUE(row.ParseLine("1;Petrov").ok());
}

// The writer takes the identifier and the card code from validation; it never converts the
// fields again, so what ParseLine read must be exactly what the field means.
TEST(ParseLine, KeepsTheIdentifierAndCardCodeItValidated) {
  struct Case {
    const char* line;
    int32_t id;
    int32_t card;
  };
  // The identifier may be decimal or hex with either prefix, so "$10" is 16. In "70000,1" the high
  // part is cut to 16 bits: 70000 - 65536 = 4464, giving 4464 * 65536 + 1 = 292552705. A card
  // without a separator, like 4660, is the whole code. The unsigned operand keeps the shift clear
  // of signed overflow.
  const Case cases[] = {
      {"7;Petrov;12,345", 7, (12 << 16) | 345},
      {" -5 ;Petrov;99/1", -5, (99 << 16) | 1},
      {"$10;Petrov;", 16, 0},
      {"0x7FFFFFFF;Petrov;70000,1", INT32_MAX, static_cast<int32_t>((70000u & 0xFFFF) << 16 | 1)},
      {"1;Petrov;4660", 1, 4660},
  };
  TImportProfile profile;
  profile.Id = 0, profile.LastName = 1, profile.Card = 2;
  Row row(profile);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(row.ParseLine(c.line).ok());
    EXPECT_TRUE(row.HasId());
    EXPECT_EQ(row.Id(), c.id);
    EXPECT_EQ(row.CardCode(), c.card);
  }
  // A rejected line leaves nothing of an earlier line behind.
  EXPECT_FALSE(row.ParseLine("2;Petrov;bad").ok());
  // The last accepted line left card code 4660, so -1 shows that the failed conversion replaced
  // it.
  EXPECT_EQ(row.CardCode(), -1);
  EXPECT_FALSE(row.ParseLine("x;Petrov;1").ok());
  // The line before had the identifier 2, which must not survive. As 0 can also be a real
  // identifier, Id() says nothing unless the line was accepted.
  EXPECT_EQ(row.Id(), 0);

  TImportProfile noIdColumn;
  noIdColumn.LastName = 0;
  Row byName(noIdColumn);
  ASSERT_TRUE(byName.ParseLine("Petrov").ok());
  // HasId tells a profile without an identifier column from one whose identifier happens to be 0.
  EXPECT_FALSE(byName.HasId());
  // An unmapped card column gives the same code 0 as an empty card field.
  EXPECT_EQ(byName.CardCode(), 0);
}

// The USER_ID a line is stored under is its identifier plus UserIdOffset: one outside the
// signed 32-bit range is rejected right after the identifier's conversion, before the name
// check, with a reason of its own (it would wrap round to somebody else's USER_ID).
TEST(ParseLine, IdentifierPlusOffsetMustStayInRange) {
  struct Case {
    const char* name;
    int32_t offset;
    std::string line;
    RejectReason reason;  // kNone: valid
  };
  // Only the sum matters, not its parts: -2147483648 + 2147483647 is -1 and passes, while
  // 2147483647 + 1 is one too high. The last four cases place the range check in the order: after
  // the conversion, before the name and card checks.
  const Case cases[] = {
      {"the highest identifier, no offset", 0, "2147483647;P", RejectReason::kNone},
      {"the highest identifier plus 1", 1, "2147483647;P", RejectReason::kIdOutOfRange},
      {"one below it plus 1", 1, "2147483646;P", RejectReason::kNone},
      {"hex $7FFFFFFF plus 1", 1, "$7FFFFFFF;P", RejectReason::kIdOutOfRange},
      {"1 plus the highest offset", 2147483647, "1;P", RejectReason::kIdOutOfRange},
      {"0 plus the highest offset", 2147483647, "0;P", RejectReason::kNone},
      {"the lowest identifier plus the highest offset", 2147483647, "-2147483648;P",
       RejectReason::kNone},
      {"before the name check", 1, "2147483647;", RejectReason::kIdOutOfRange},
      {"after the conversion", 1, "x;P", RejectReason::kBadId},
      {"the name check after it", 5, "1;", RejectReason::kNoName},
      {"the card check last", 5, "1;P;-1", RejectReason::kBadCard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TImportProfile profile;
    profile.Id = 0;
    profile.LastName = 1;
    profile.Card = 2;
    profile.UserIdOffset = c.offset;
    Row row(profile);
    const Status result = row.ParseLine(c.line);
    // Reason() gives callers the cause as a value, so they need not take the message text apart.
    EXPECT_EQ(row.Reason(), c.reason);
    EXPECT_EQ(result.ok(), c.reason == RejectReason::kNone) << result.message();
    if (c.reason == RejectReason::kIdOutOfRange) {
      EXPECT_EQ(result.code(), Status::Code::kRejected);
      // The message has to name the setting, because the identifier in the file can look perfectly
      // valid by itself.
      EXPECT_NE(result.message().find("UserIdOffset"), std::string::npos) << result.message();
    }
  }
  // A valid line after a rejected one has no reason left over.
  TImportProfile profile;
  profile.Id = 0;
  profile.LastName = 1;
  profile.UserIdOffset = 1;
  Row row(profile);
  EXPECT_FALSE(row.ParseLine("2147483647;P").ok());
  // 7 + 1 is in range, so the same row must accept this line and set its reason back to kNone.
  EXPECT_TRUE(row.ParseLine("7;P").ok());
  EXPECT_EQ(row.Reason(), RejectReason::kNone);
}

}  // namespace
}  // namespace lomaxit
