// Name and address composition: ExtractWord, GetLastName, GetFirstName,
// GetMiddleName, BuildAddress.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "import/profile.h"
#include "import/row.h"
#include "tests/import/test_util.h"

namespace lomaxit {
namespace {

namespace cp = importtest::cp1251;

// One call of ExtractWord with its expected result. The skip value is the number of words to pass
// over, so it acts as a zero-based index: 1 asks for the second word.
struct WordCase {
  std::string text;
  int32_t skip;
  std::string expected;
};

// The table fixes the edges of ExtractWord. A run of spaces separates like a single space, a skip
// below 0 gives the first word, and a skip past the end gives the last one instead of an empty
// string. The no-break space A0 does not separate words. Its literal is split after the escape
// because the letters b and c are hex digits and would otherwise be read as part of it.
TEST(ExtractWord, Cases) {
  const WordCase cases[] = {
      {"", 0, ""},
      {"", 1, ""},
      {"", 2, ""},
      {"", 5, ""},
      {"   ", 0, ""},
      {"   ", 2, ""},
      {"a b c", 0, "a"},
      {"a b c", 1, "b"},
      {"a b c", 2, "c"},
      {"a b c", 3, "c"},  // too few words: the last word
      {"a b c", 10, "c"},
      {"a b c", -1, "a"},  // nothing to skip
      {"  a   b  ", 0, "a"},
      {"  a   b  ", 1, "b"},
      {"  a   b  ", 2, "b"},
      {"a", 0, "a"},
      {"a", 1, "a"},
      {"a", 2, "a"},
      {" a ", 1, "a"},
      {"Petrov Ivan Sergeevich", 0, "Petrov"},
      {"Petrov Ivan Sergeevich", 1, "Ivan"},
      {"Petrov Ivan Sergeevich", 2, "Sergeevich"},
      {"Petrov   Ivan     Sergeevich", 1, "Ivan"},
      {"Petrov   Ivan     Sergeevich", 2, "Sergeevich"},
      {"Petrov Ivan Sergeevich Junior", 2, "Sergeevich"},
      {"Petrov Ivan Sergeevich Junior", 3, "Junior"},
      {"Petrov Ivan Sergeevich Junior", 4, "Junior"},
      // only the space separates words; other control bytes are part of a word
      {"a\tb c", 0, "a\tb"},
      {"a\tb c", 1, "c"},
      {"\ta b", 0, "a"},  // but trimming takes them from the ends
      {"a\xA0"
       "b c",
       0,
       "a\xA0"
       "b"},
      {cp::kFio, 0, cp::kFamiliya},
      {cp::kFio, 1, cp::kImya},
      {cp::kFio, 2, cp::kOtchestvo},
  };
  for (const WordCase& c : cases) {
    // PrintToString puts quotes around the text and escapes control bytes, so cases of blanks or
    // tabs can be told apart in a failure message.
    SCOPED_TRACE(testing::PrintToString(c.text) + " skip " + std::to_string(c.skip));
    EXPECT_EQ(ExtractWord(c.text, c.skip), c.expected);
  }
}

// Marks an attribute that has no column in the profile.
constexpr int32_t kNo = -1;

// One input line under one column mapping, with the three names the getters must give. The rows
// are filled by position, so the order of the members must match the table.
struct NameCase {
  const char* name;
  int32_t lastName, firstName, middleName, fullName;  // profile columns
  std::string line;
  std::string last, first, middle;
};

// A non-empty field of its own wins for each name separately. Otherwise word 0, 1 or 2 of the full
// name is taken, and a short full name repeats its last word: "Petrov Ivan" gives "Ivan" as first
// and as middle name. With no usable full name the last name is empty, while the other two are a
// single space.
TEST(Names, Cases) {
  const NameCase cases[] = {
      // full name only
      {"three words", kNo, kNo, kNo, 0, "Petrov Ivan Sergeevich", "Petrov", "Ivan", "Sergeevich"},
      {"several spaces", kNo, kNo, kNo, 0, "  Petrov    Ivan   Sergeevich  ", "Petrov", "Ivan",
       "Sergeevich"},
      {"quoted", kNo, kNo, kNo, 0, "\"Petrov Ivan Sergeevich\"", "Petrov", "Ivan", "Sergeevich"},
      {"two words", kNo, kNo, kNo, 0, "Petrov Ivan", "Petrov", "Ivan", "Ivan"},
      {"one word", kNo, kNo, kNo, 0, "Petrov", "Petrov", "Petrov", "Petrov"},
      {"four words", kNo, kNo, kNo, 0, "Petrov Ivan Sergeevich Junior", "Petrov", "Ivan",
       "Sergeevich"},
      {"tab inside a word", kNo, kNo, kNo, 0, "Petrov\tIvan Sergeevich", "Petrov\tIvan",
       "Sergeevich", "Sergeevich"},
      {"cp1251", kNo, kNo, kNo, 0, cp::kPetrov + " " + cp::kIvan + " " + cp::kSergeevich,
       cp::kPetrov, cp::kIvan, cp::kSergeevich},
      // columns of their own
      {"three columns", 0, 1, 2, kNo, "Petrov;Ivan;Sergeevich", "Petrov", "Ivan", "Sergeevich"},
      {"own fields win over the full name", 0, 1, 2, 3,
       "Sidorov;Petr;Nikolaevich;Petrov Ivan Sergeevich", "Sidorov", "Petr", "Nikolaevich"},
      {"own last name wins, rest from full name", 0, kNo, kNo, 1, "Sidorov;Petrov Ivan Sergeevich",
       "Sidorov", "Ivan", "Sergeevich"},
      {"empty own fields fall back separately", 0, 1, 2, 3, ";Petr;;Petrov Ivan Sergeevich",
       "Petrov", "Petr", "Sergeevich"},
      {"first-name column empty, full name two words", kNo, 0, kNo, 1, ";Petrov Ivan", "Petrov",
       "Ivan", "Ivan"},
      {"own field with blanks inside kept whole", 0, 1, kNo, kNo, "Petrov Vodkin;Ivan Maria",
       "Petrov Vodkin", "Ivan Maria", " "},
      // missing first and middle name: a single space
      {"no full name, no first name", 0, kNo, kNo, kNo, "Petrov", "Petrov", " ", " "},
      {"own columns empty, no full name", 0, 1, 2, kNo, "Petrov;;", "Petrov", " ", " "},
      {"full name empty", kNo, kNo, kNo, 0, "", "", " ", " "},
      {"full name blank", kNo, kNo, kNo, 0, "   ", "", " ", " "},
      {"nothing mapped", kNo, kNo, kNo, kNo, "Petrov Ivan", "", " ", " "},
      {"columns beyond 99", 150, 150, 150, 150, "Petrov Ivan", "", " ", " "},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new profile and row, so no mapping or field text carries over from the case
    // before.
    TImportProfile profile;
    profile.LastName = c.lastName;
    profile.FirstName = c.firstName;
    profile.MiddleName = c.middleName;
    profile.FullName = c.fullName;
    Row row(profile);
    static_cast<void>(row.ParseLine(c.line));  // the getters work on whatever the fields hold
    EXPECT_EQ(row.GetLastName(), c.last);
    EXPECT_EQ(row.GetFirstName(), c.first);
    EXPECT_EQ(row.GetMiddleName(), c.middle);
  }
}

struct AddressCase {
  const char* name;
  // Zip, Country, Region, Area, City, Address: the texts of columns 0..5 of the line
  std::string line;
  std::string expected;
};

// The non-empty parts are joined with ", " in the order zip, country, region, area, city, street.
// Empty parts add no separator: "Z;;;;Moscow;Tverskaya 1" gives "Z, Moscow, Tverskaya 1". Commas
// inside a part are left alone, so a zip of "1," before city "C" gives "1,, C".
TEST(BuildAddress, Cases) {
  const AddressCase cases[] = {
      {"zip, city, street", "Z;;;;Moscow;Tverskaya 1", "Z, Moscow, Tverskaya 1"},
      {"region and city", ";;R;;C;", "R, C"},
      {"country only", ";Russia;;;;", "Russia"},
      {"zip only", "Z;;;;;", "Z"},
      {"street only", ";;;;;Tverskaya 1", "Tverskaya 1"},
      {"all six", "Z;Co;R;A;Ci;Ad", "Z, Co, R, A, Ci, Ad"},
      {"all empty", ";;;;;", ""},
      {"empty line", "", ""},
      {"field with a comma kept", ";;;;\"a, b\";c", "a, b, c"},
      {"zip ends in a comma", "1,;;;;C;", "1,, C"},
      {"cp1251", "101000;" + cp::kRossiya + ";;;" + cp::kMoskva + ";" + cp::kTverskaya1,
       "101000, " + cp::kRossiya + ", " + cp::kMoskva + ", " + cp::kTverskaya1},
  };
  TImportProfile profile;
  profile.Zip = 0;
  profile.Country = 1;
  profile.Region = 2;
  profile.Area = 3;
  profile.City = 4;
  profile.Address = 5;
  // One row parses all the lines in turn. The empty lines follow a line with all six parts filled,
  // so a field left over from an earlier parse would show up in the address.
  Row row(profile);
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.name);
    static_cast<void>(row.ParseLine(c.line));
    EXPECT_EQ(row.BuildAddress(), c.expected);
  }
}

// The column numbers say where a part is read, not where it is placed. The street comes first in
// the line and last in the address, and the three attributes without a column add nothing.
TEST(BuildAddress, ColumnsInAnyOrder) {
  TImportProfile profile;
  profile.Address = 0;
  profile.City = 1;
  profile.Zip = 2;
  Row row(profile);
  static_cast<void>(row.ParseLine("Tverskaya 1;Moscow;Z"));
  EXPECT_EQ(row.BuildAddress(), "Z, Moscow, Tverskaya 1");
}

// Text in columns that are not mapped to an address part must not leak into the address, even
// where it looks like one.
TEST(BuildAddress, NoAddressColumns) {
  TImportProfile profile;
  profile.FullName = 0;
  Row row(profile);
  static_cast<void>(row.ParseLine("Petrov;Z;Russia;R;A;C;street"));
  EXPECT_EQ(row.BuildAddress(), "");
}

}  // namespace
}  // namespace lomaxit
