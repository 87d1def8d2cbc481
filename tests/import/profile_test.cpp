// TImportProfile: defaults, LoadProfile and IsEmpty (with the INI details).
#include "import/profile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/import/test_util.h"

namespace lomaxit {
namespace {

using importtest::ScopedChdir;
using importtest::ScratchDir;
using importtest::WriteBytes;

// Pairs the key as written in a profile with the member it fills. The pointer to member lets the
// tests loop over all columns instead of naming each one.
struct Member {
  const char* key;
  int32_t TImportProfile::*field;
};

// The 28 column members, in the order they are read (Card and Acl last).
const Member kColumns[] = {
    {"Id", &TImportProfile::Id},
    {"LastName", &TImportProfile::LastName},
    {"FirstName", &TImportProfile::FirstName},
    {"MiddleName", &TImportProfile::MiddleName},
    {"FullName", &TImportProfile::FullName},
    {"Code", &TImportProfile::Code},
    {"DocKind", &TImportProfile::DocKind},
    {"DocSer", &TImportProfile::DocSer},
    {"DocNumber", &TImportProfile::DocNumber},
    {"DocPlace", &TImportProfile::DocPlace},
    {"DocAddress", &TImportProfile::DocAddress},
    {"Phone", &TImportProfile::Phone},
    {"MobilePhone", &TImportProfile::MobilePhone},
    {"BirthDay", &TImportProfile::BirthDay},
    {"BirthPlace", &TImportProfile::BirthPlace},
    {"Address", &TImportProfile::Address},
    {"City", &TImportProfile::City},
    {"Area", &TImportProfile::Area},
    {"Region", &TImportProfile::Region},
    {"Country", &TImportProfile::Country},
    {"Zip", &TImportProfile::Zip},
    {"Position", &TImportProfile::Position},
    {"Department", &TImportProfile::Department},
    {"TAMark", &TImportProfile::TAMark},
    {"Activate", &TImportProfile::Activate},
    {"Deactivate", &TImportProfile::Deactivate},
    {"Card", &TImportProfile::Card},
    {"Acl", &TImportProfile::Acl},
};

// Expect every column member to be -1 except those listed.
void ExpectColumns(const TImportProfile& p,
                   const std::vector<std::pair<std::string, int32_t>>& set) {
  // Walks all the columns, not just the listed ones, so a value that lands in the wrong member
  // fails too. Names in the list must be spelled exactly as in kColumns, since the comparison here
  // respects case even though loading does not.
  for (const Member& m : kColumns) {
    int32_t expected = -1;
    for (const auto& [key, value] : set) {
      if (key == m.key) expected = value;
    }
    EXPECT_EQ(p.*(m.field), expected) << "column member " << m.key;
  }
}

// Writes the text to a file, loads it over a copy of the starting profile and returns the result.
// Passing a filled profile as the start shows what loading resets, while the default start cannot
// show that.
TImportProfile Load(const ScratchDir& dir, const std::string& text,
                    const TImportProfile& start = TImportProfile()) {
  // The counter lives across calls and gives each load a file name of its own, so two loads in one
  // folder do not overwrite each other.
  static int n = 0;
  const std::string path = dir.File("p" + std::to_string(++n) + ".profile");
  WriteBytes(path, text);
  TImportProfile p = start;
  p.LoadProfile(path);
  return p;
}

// An untouched profile maps no column. GroupId starts at 1 and not at 0, because 1 is the lowest
// value it may have.
TEST(Profile, Defaults) {
  const TImportProfile p;
  ExpectColumns(p, {});
  EXPECT_EQ(p.UserIdOffset, 0);
  EXPECT_EQ(p.GroupId, 1);
  EXPECT_TRUE(p.IsEmpty());
}

// The example leaves out GroupId on purpose, so each test that uses it also checks that the
// default of 1 survives a load.
const char kWorkedExample[] =
    "[Columns]\n"
    "Id=0\n"
    "FullName=1\n"
    "Department=2\n"
    "Position=3\n"
    "Card=4\n"
    "[Options]\n"
    "UserIdOffset=1000\n";

// Shared by the tests that bring the same text in another form or from another place, so they all
// demand the same result.
void ExpectWorkedExample(const TImportProfile& p) {
  ExpectColumns(p, {{"Id", 0}, {"FullName", 1}, {"Department", 2}, {"Position", 3}, {"Card", 4}});
  EXPECT_EQ(p.UserIdOffset, 1000);
  EXPECT_EQ(p.GroupId, 1);
  EXPECT_FALSE(p.IsEmpty());
}

TEST(Profile, WorkedExample) {
  ScratchDir dir;
  ExpectWorkedExample(Load(dir, kWorkedExample));
}

// A profile saved by a Windows editor as UTF-8 starts with a byte-order mark.
TEST(Profile, AByteOrderMarkBeforeTheFirstSectionIsSkipped) {
  // If the three bytes were kept, the first line would not start with a bracket, the section would
  // go unrecognised, and all five columns would stay at -1.
  ScratchDir dir;
  ExpectWorkedExample(Load(dir, "\xEF\xBB\xBF" + std::string(kWorkedExample)));
}

// Loading takes defaults silently; the list of what could not be used names each such key,
// its value and what was taken, and nothing else.
TEST(Profile, UnusableValuesAreListedWithWhatWasTaken) {
  ScratchDir dir;
  struct Case {
    const char* text;
    std::vector<std::string> listed;
  };
  // Two kinds of trouble are listed. A value that cannot be read or is out of range is replaced,
  // and the note says by what: GroupId=3 becomes 2. Phone=150 is a readable number that no line
  // can have as a column, so its field reads empty. Card=-1 is the normal way to say "no column"
  // and is not listed.
  const Case cases[] = {
      {"[Columns]\nLastName=1\n[Options]\nUserIdOffset=9999999999999\n",
       {"UserIdOffset=9999999999999: not a number that fits; 0 taken"}},
      {"[Columns]\nLastName=1\n[Options]\nUserIdOffset=-5\nGroupId=3\n",
       {"UserIdOffset=-5: below 0; 0 taken", "GroupId=3: outside 1 and 2; 2 taken"}},
      {"[Columns]\nLastName=one\nPhone=150\nCard=-1\n[Options]\nGroupId=x\n",
       {"LastName=one: not a column number; -1 taken (no such column)",
        "Phone=150: no column of a line (0 to 99); the field reads empty",
        "GroupId=x: not a number that fits; 1 taken"}},
      {"[Columns]\nLastName=1\nId=0\n[Options]\nUserIdOffset=1000\nGroupId=2\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = dir.File("values.profile");
    WriteBytes(path, c.text);
    // Called on the class with just a path, so the notes depend on the file alone and not on a
    // profile loaded before. Each case overwrites the same file.
    EXPECT_EQ(TImportProfile::UnusableValues(path), c.listed);
  }
}

TEST(Profile, WorkedExampleWithWindowsLineEnds) {
  ScratchDir dir;
  std::string text;
  // Puts a carriage return before each line feed. Left on the end of a value, it would turn "0"
  // into text that is not a plain number.
  for (char c : std::string(kWorkedExample)) {
    if (c == '\n') text += '\r';
    text += c;
  }
  ExpectWorkedExample(Load(dir, text));
}

// Guards the link between each key and its member, which a mix-up of two similar names would break
// unnoticed elsewhere.
TEST(Profile, EveryKeyIsReadIntoItsMember) {
  ScratchDir dir;
  std::string text = "[Options]\nUserIdOffset=77\nGroupId=2\n[Columns]\n";
  std::vector<std::pair<std::string, int32_t>> set;
  // Each key gets a different number, 10 to 37 for the 28 columns, so two swapped members cannot
  // pass. None of them equals a default.
  int32_t value = 10;
  for (const Member& m : kColumns) {
    text += std::string(m.key) + "=" + std::to_string(value) + "\n";
    set.emplace_back(m.key, value);
    ++value;
  }
  const TImportProfile p = Load(dir, text);
  ExpectColumns(p, set);
  EXPECT_EQ(p.UserIdOffset, 77);
  EXPECT_EQ(p.GroupId, 2);
}

// A profile text with all it should produce. Columns that are not listed must be -1, so a case
// also states what must be ignored.
struct ProfileCase {
  const char* name;
  std::string text;
  std::vector<std::pair<std::string, int32_t>> columns;  // all others -1
  int32_t userIdOffset;
  int32_t groupId;
};

// Each case loads a small text into a default profile. The first occurrence of a key decides even
// when it is unusable: "Zip=abc" followed by "Zip=4" leaves Zip at -1. Column numbers are kept as
// read, with -5 and 150 included, while the options are forced into range: GroupId 5 becomes 2 and
// -3 becomes 1, and UserIdOffset -10 becomes 0.
TEST(Profile, LoadCases) {
  const ProfileCase cases[] = {
      // sections and keys without regard to case
      {"lower case",
       "[columns]\nid=0\nfullname=1\n[options]\nuseridoffset=5\ngroupid=2\n",
       {{"Id", 0}, {"FullName", 1}},
       5,
       2},
      {"upper case",
       "[COLUMNS]\nID=3\nTAMARK=4\nACL=5\n[OPTIONS]\nUSERIDOFFSET=6\nGROUPID=2\n",
       {{"Id", 3}, {"TAMark", 4}, {"Acl", 5}},
       6,
       2},
      {"mixed case", "[cOlUmNs]\nlAsTnAmE=7\n[oPtIoNs]\nGroupID=2\n", {{"LastName", 7}}, 0, 2},
      // order of sections and keys does not matter
      {"options first",
       "[Options]\nGroupId=2\n[Columns]\nCard=9\nId=8\n",
       {{"Card", 9}, {"Id", 8}},
       0,
       2},
      // first occurrence of a key wins
      {"key twice", "[Columns]\nId=3\nId=4\n", {{"Id", 3}}, 0, 1},
      {"key twice, other case", "[Columns]\nPhone=3\nPHONE=4\n", {{"Phone", 3}}, 0, 1},
      {"option twice", "[Options]\nUserIdOffset=5\nUserIdOffset=6\n", {}, 5, 1},
      {"first occurrence unusable", "[Columns]\nZip=abc\nZip=4\n", {}, 0, 1},
      // blanks around names and values
      {"blanks around",
       "[Columns]\n  Id  =  7  \nFullName =1\nCard= 2\n",
       {{"Id", 7}, {"FullName", 1}, {"Card", 2}},
       0,
       1},
      {"blanks around option", "[Options]\n GroupId = 2 \n UserIdOffset = 12 \n", {}, 12, 2},
      // comment lines
      {"comment line", "[Columns]\n;Id=5\nFullName=1\n", {{"FullName", 1}}, 0, 1},
      {"comment lines around",
       "; a profile\n[Columns]\n; Id=5\nId=6\n;Card=3\n[Options]\n;GroupId=2\n",
       {{"Id", 6}},
       0,
       1},
      {"commented first occurrence", "[Columns]\n;Id=5\nId=6\n", {{"Id", 6}}, 0, 1},
      // keys count only in their own section; other sections and lines are ignored
      {"column key in Options", "[Options]\nId=3\n", {}, 0, 1},
      {"option in Columns", "[Columns]\nGroupId=2\nUserIdOffset=10\n", {}, 0, 1},
      {"key before any section", "Id=3\n[Columns]\nFullName=1\n", {{"FullName", 1}}, 0, 1},
      {"other section",
       "[Other]\nId=3\n[Columns]\nFullName=1\n[More]\nCard=2\n",
       {{"FullName", 1}},
       0,
       1},
      {"other keys and lines",
       "[Columns]\nFoo=3\nnot a key line\nFullName=1\n",
       {{"FullName", 1}},
       0,
       1},
      // values
      {"hex column",
       "[Columns]\nZip=$A\nCity=0x10\nArea=x1f\n",
       {{"Zip", 10}, {"City", 16}, {"Area", 31}},
       0,
       1},
      {"negative column kept", "[Columns]\nPhone=-5\n", {{"Phone", -5}}, 0, 1},
      {"column beyond 99 kept", "[Columns]\nCard=150\n", {{"Card", 150}}, 0, 1},
      {"LastName 2x", "[Columns]\nLastName=2x\nFullName=1\n", {{"FullName", 1}}, 0, 1},
      {"empty column value", "[Columns]\nId=\nFullName=1\n", {{"FullName", 1}}, 0, 1},
      {"word column value", "[Columns]\nId=one\n", {}, 0, 1},
      {"too large column value", "[Columns]\nId=99999999999\n", {}, 0, 1},
      {"explicit -1", "[Columns]\nId=-1\n", {}, 0, 1},
      // GroupId clamped to 1..2
      {"GroupId 1", "[Options]\nGroupId=1\n", {}, 0, 1},
      {"GroupId 2", "[Options]\nGroupId=2\n", {}, 0, 2},
      {"GroupId 5", "[Options]\nGroupId=5\n", {}, 0, 2},
      {"GroupId 3", "[Options]\nGroupId=3\n", {}, 0, 2},
      {"GroupId $FFFFFFFF", "[Options]\nGroupId=$FFFFFFFF\n", {}, 0, 1},
      {"GroupId 0", "[Options]\nGroupId=0\n", {}, 0, 1},
      {"GroupId -3", "[Options]\nGroupId=-3\n", {}, 0, 1},
      {"GroupId word", "[Options]\nGroupId=two\n", {}, 0, 1},
      {"GroupId empty", "[Options]\nGroupId=\n", {}, 0, 1},
      // UserIdOffset never negative
      {"UserIdOffset -10", "[Options]\nUserIdOffset=-10\n", {}, 0, 1},
      {"UserIdOffset 0x10", "[Options]\nUserIdOffset=0x10\n", {}, 16, 1},
      {"UserIdOffset $10", "[Options]\nUserIdOffset=$10\n", {}, 16, 1},
      {"UserIdOffset 2147483647", "[Options]\nUserIdOffset=2147483647\n", {}, 2147483647, 1},
      {"UserIdOffset word", "[Options]\nUserIdOffset=many\n", {}, 0, 1},
      {"UserIdOffset empty", "[Options]\nUserIdOffset=\n", {}, 0, 1},
      // empty file
      {"empty file", "", {}, 0, 1},
  };
  ScratchDir dir;
  for (const ProfileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Loading starts from the defaults here, so these cases cannot tell a reset from a value left
    // alone. The tests that load over a filled profile cover that difference.
    const TImportProfile p = Load(dir, c.text);
    ExpectColumns(p, c.columns);
    EXPECT_EQ(p.UserIdOffset, c.userIdOffset);
    EXPECT_EQ(p.GroupId, c.groupId);
  }
}

// The options alone leave a profile empty, since without a column there is nothing to read from a
// line. Their values are loaded all the same.
TEST(Profile, OnlyOptionsIsEmpty) {
  ScratchDir dir;
  const TImportProfile p = Load(dir, "[Options]\nUserIdOffset=100\nGroupId=2\n");
  ExpectColumns(p, {});
  EXPECT_EQ(p.UserIdOffset, 100);
  EXPECT_EQ(p.GroupId, 2);
  EXPECT_TRUE(p.IsEmpty());
}

// Any mapped column counts, even one that carries no name or identifier. Being non-empty therefore
// does not mean that the profile can produce a person's name.
TEST(Profile, OnlyDocKindIsNotEmpty) {
  ScratchDir dir;
  const TImportProfile p = Load(dir, "[Columns]\nDocKind=3\n");
  ExpectColumns(p, {{"DocKind", 3}});
  EXPECT_FALSE(p.IsEmpty());
}

TEST(Profile, IsEmptyRules) {
  // Every single column member, any value but -1, makes the profile non-empty.
  for (const Member& m : kColumns) {
    // The values -2 and -7 name no real column but still count as set. The rule is "differs from
    // -1", not "is at least 0", and 150 counts for the same reason.
    for (int32_t v : {0, 1, 99, 150, -2, -7}) {
      SCOPED_TRACE(std::string(m.key) + "=" + std::to_string(v));
      // A new profile for each value keeps exactly one member set, so a member that IsEmpty forgot
      // cannot hide behind another.
      TImportProfile p;
      p.*(m.field) = v;
      EXPECT_FALSE(p.IsEmpty());
    }
  }
  // The options play no part.
  TImportProfile p;
  p.UserIdOffset = 1000;
  p.GroupId = 2;
  EXPECT_TRUE(p.IsEmpty());
}

// Loading an existing file replaces the whole profile: keys the file lacks go back to their
// defaults and do not keep the values of the earlier load.
TEST(Profile, LoadingBAfterAResetsWhatBLacks) {
  ScratchDir dir;
  const TImportProfile a =
      Load(dir, "[Columns]\nPhone=3\nId=0\nFullName=1\n[Options]\nUserIdOffset=10\nGroupId=2\n");
  ExpectColumns(a, {{"Phone", 3}, {"Id", 0}, {"FullName", 1}});
  // These values must differ from the defaults before the second load. Otherwise the reset checked
  // below would pass without having happened, so the test stops here if they do not.
  ASSERT_EQ(a.UserIdOffset, 10);
  ASSERT_EQ(a.GroupId, 2);

  // The second load starts from a copy of the first profile. Phone, Id and FullName are absent
  // from the new text and must fall back to -1, while LastName becomes 4.
  const TImportProfile b = Load(dir, "[Columns]\nLastName=4\n", a);
  ExpectColumns(b, {{"LastName", 4}});
  EXPECT_EQ(b.Phone, -1);
  EXPECT_EQ(b.UserIdOffset, 0);
  EXPECT_EQ(b.GroupId, 1);

  // An existing file that is empty resets everything as well.
  const TImportProfile c = Load(dir, "", a);
  EXPECT_EQ(c, TImportProfile());
}

// A file that cannot be found is treated differently from an empty one: the profile stays as it
// was, options included, and nothing is reset.
TEST(Profile, MissingFileKeepsEveryValue) {
  ScratchDir dir;
  const TImportProfile a =
      Load(dir, "[Columns]\nPhone=3\nId=0\nFullName=1\n[Options]\nUserIdOffset=10\nGroupId=2\n");
  // The names cover a missing file, an empty name, a folder with and without a slash at the end,
  // and a file in a folder that does not exist. All must count as "no such file".
  const std::string names[] = {
      dir.File("missing.profile"), "",
      dir.path().string(),  // a folder is not a file
      dir.path().string() + "/",   dir.File("no-such-folder/a.profile"),
  };
  for (const std::string& name : names) {
    SCOPED_TRACE("'" + name + "'");
    // Each name is tried on a new copy of the filled profile, so one wrong reset cannot affect the
    // next name.
    TImportProfile p = a;
    p.LoadProfile(name);
    EXPECT_EQ(p, a);
  }
  // Also from the defaults: nothing changes.
  TImportProfile d;
  d.LoadProfile(dir.File("missing.profile"));
  EXPECT_EQ(d, TImportProfile());
  EXPECT_TRUE(d.IsEmpty());
}

// A bare name must be looked up in the current directory, whichever that is at the time of the
// call.
TEST(Profile, NameWithoutFolderIsResolvedAgainstCurrentDirectory) {
  ScratchDir dir;
  WriteBytes(dir.File("bare.profile"), kWorkedExample);
  // Both folders hold a file of the same name with different content, so the loaded values show
  // which of the two was read.
  ScratchDir other;
  WriteBytes(other.File("bare.profile"), "[Columns]\nPhone=5\n");
  {
    ScopedChdir cd(dir.path());
    TImportProfile p;
    p.LoadProfile("bare.profile");
    ExpectWorkedExample(p);
  }
  {
    ScopedChdir cd(other.path());
    TImportProfile p;
    p.LoadProfile("bare.profile");
    ExpectColumns(p, {{"Phone", 5}});
    // A bare name that the current directory lacks changes nothing.
    TImportProfile q = p;
    // Here the file exists in neither folder. The copy keeps Phone=5, which the comparison with
    // the profile loaded just before confirms.
    q.LoadProfile("absent.profile");
    EXPECT_EQ(q, p);
  }
}

// A relative path with a folder in it must work like a bare name: the part "sub" is sought below
// the current directory.
TEST(Profile, RelativeNameWithFolderIsResolvedAgainstCurrentDirectory) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.path() / "sub");
  WriteBytes(dir.File("sub/rel.profile"), kWorkedExample);
  // Declared after the folder object, so it is destroyed before it when the test ends, and the
  // directory change is over by the time the folder object goes.
  ScopedChdir cd(dir.path());
  TImportProfile p;
  p.LoadProfile("sub/rel.profile");
  ExpectWorkedExample(p);
}

// Bytes above 127 are not valid UTF-8 here, yet they must not stop the reading. The comment, the
// unknown section and its key are passed over, and the Columns section after them is still found.
TEST(Profile, Windows1251BytesAndOtherLinesAreHarmless) {
  ScratchDir dir;
  // A comment in Windows-1251 ("Профиль") and an unknown section with Cyrillic keys.
  const TImportProfile p =
      Load(dir,
           "; \xCF\xF0\xEE\xF4\xE8\xEB\xFC\r\n[\xD1\xE5\xEA\xF6\xE8\xFF]\r\n\xCA\xEB\xFE\xF7=1\r\n"
           "[Columns]\r\nFullName=2\r\n");
  // FullName is the one column set, so the Cyrillic key with the value 1 has not reached any
  // member.
  ExpectColumns(p, {{"FullName", 2}});
}

}  // namespace
}  // namespace lomaxit
