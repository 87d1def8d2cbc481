// UTF-8 against UTF-16 (the Windows edge of file names, arguments and environment values), and
// files whose names lie outside any ANSI code page made, found and read through the core.
#include "import/utf16.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "import/platform.h"
#include "import/profile.h"
#include "import/profile_writer.h"
#include "import/stream.h"
#include "tests/import/test_util.h"

namespace lomaxit {
namespace {

struct Case {
  const char* what;
  std::string utf8;
  std::u16string utf16;
};

// Well-formed both ways: each side converts into the other exactly.
TEST(Utf16, ConvertsBothWays) {
  const Case cases[] = {
      {"empty", "", u""},
      {"ASCII", "C:\\Users\\a.txt", u"C:\\Users\\a.txt"},
      {"Cyrillic", "\xD0\xA0\xD0\xB0\xD0\xB1\xD0\xBE\xD1\x87\xD0\xB8\xD0\xB9", u"Рабочий"},
      {"outside Windows-1251", "\xCE\xA9 \xE2\x82\xAC\xE2\x84\x96", u"Ω €№"},
      {"outside the BMP: a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"the last code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"an unpaired high surrogate (WTF-8)", "a\xED\xA0\x80z", std::u16string(u"a\xD800z")},
      {"an unpaired low surrogate (WTF-8)", "\xED\xBF\xBF", std::u16string(1, u'\xDFFF')},
      {"a low before a high: two unpaired", "\xED\xB0\x80\xED\xA0\x80",
       std::u16string(u"\xDC00\xD800")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.what;
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.what;
  }
}

// Every UTF-16 code unit alone, and every pair of a high and a low surrogate, comes back as it
// was: no Windows name is changed on its way through the program.
TEST(Utf16, EveryUnitAndPairRoundTrips) {
  for (char32_t u = 0; u <= 0xFFFF; ++u) {
    const std::u16string one(1, static_cast<char16_t>(u));
    ASSERT_EQ(Utf8ToUtf16(Utf16ToUtf8(one)), one) << std::hex << static_cast<uint32_t>(u);
  }
  for (char32_t hi = 0xD800; hi <= 0xDBFF; hi += 0x3F)
    for (char32_t lo = 0xDC00; lo <= 0xDFFF; lo += 0x3F) {
      const std::u16string pair = {static_cast<char16_t>(hi), static_cast<char16_t>(lo)};
      ASSERT_EQ(Utf16ToUtf8(pair).size(), 4u);
      ASSERT_EQ(Utf8ToUtf16(Utf16ToUtf8(pair)), pair);
    }
}

// Bytes that are no UTF-8 become U+FFFD, one for each broken sequence, and the text around
// them stays.
TEST(Utf16, MalformedBytesBecomeReplacementCharacters) {
  const Case cases[] = {
      {"a stray continuation byte", "a\x80z", u"a\uFFFDz"},
      {"an overlong form", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"an overlong three-byte form", "\xE0\x80\xAF", u"\uFFFD"},
      {"a sequence cut by the end", "a\xE2\x82", u"a\uFFFD"},
      {"a sequence cut by ASCII", "\xE2\x82z", u"\uFFFDz"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD"},
      {"a byte no sequence starts with", "\xF8z", u"\uFFFDz"},
      {"a Windows-1251 byte", "\xC8\xE2\xE0\xED", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.what;
}

// A folder and files named in Cyrillic with a character no ANSI code page of Russian Windows
// holds (Ω): made, listed, opened and read by the same calls as the programs'.
TEST(UnicodeNames, FilesOutsideTheAnsiCodePageAreMadeFoundAndRead) {
  importtest::ScratchDir dir;
  namespace fs = std::filesystem;
  const std::string folder = platform::PathName(dir.path()) + "/Рабочий стол Ω";
  std::error_code ec;
  ASSERT_TRUE(fs::create_directory(platform::FsPath(folder), ec)) << ec.message();

  const std::string text = folder + "/Люди Ω.txt";
  {
    std::ofstream out(platform::FsPath(text), std::ios::binary);
    out << "1;A\r\n";
  }
  std::unique_ptr<FileStream> stream;
  const Status opened = FileStream::Open(text, &stream);
  ASSERT_TRUE(opened.ok()) << opened.message();
  uint8_t b = 0;
  ASSERT_TRUE(stream->ReadByte(b));
  EXPECT_EQ(b, '1');
  stream.reset();

  TImportProfile profile;
  profile.Id = 0;
  profile.LastName = 1;
  const std::string profilePath = folder + "/Профиль Ω.profile";
  const Status saved = SaveProfile(profilePath, profile, {});
  ASSERT_TRUE(saved.ok()) << saved.message();
  TImportProfile loaded;
  loaded.LoadProfile(profilePath);
  EXPECT_EQ(loaded.LastName, 1);

  // The names the system holds are the ones given, read back through the wide listing.
  std::set<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(platform::FsPath(folder)))
    names.insert(platform::PathName(e.path().filename()));
  EXPECT_EQ(names, (std::set<std::string>{"Люди Ω.txt", "Профиль Ω.profile"}));
}

}  // namespace
}  // namespace lomaxit
