// lomaxit-import --guess-profile as a process: what it prints loads as a profile, and its exit
// code says whether a name column was found.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "import/cp1251.h"
#include "import/profile.h"
#include "tests/cli/process.h"
#include "tests/support/portable.h"

namespace lomaxit::test {
namespace {

namespace fs = std::filesystem;

// Runs the importer binary with --guess-profile as a child process and loads its captured stdout
// back through TImportProfile, so the printed text is proved usable as a profile. The fixture
// keeps a scratch directory per test, where Write puts both the input files and the output that
// Load reads back. The tests expect exit code 0 for a full guess, 1 for a profile without a name
// column, and 2 with empty stdout when there is no header line to read.
class GuessProfileProcess : public ::testing::Test {
 protected:
  GuessProfileProcess() : dir_(MakeScratchDir("lomaxit-guess")) {}
  ~GuessProfileProcess() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would terminate the test run.
    fs::remove_all(dir_, ec);
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the bytes are on file before a
    // child process opens the path. Binary mode keeps \r\n unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  TImportProfile Load(const std::string& text) {
    TImportProfile p;
    p.LoadProfile(Write("out.profile", text));
    return p;
  }
  fs::path dir_;
};

TEST_F(GuessProfileProcess, TheDemoFileGivesTheDemoProfileKeyForKey) {
  const ProcessResult r = RunProcess(
      {LOMAXIT_IMPORT_BIN, "--guess-profile", std::string(LOMAXIT_DEMO_DIR) + "/people.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const TImportProfile guessed = Load(r.out);
  TImportProfile demo;
  demo.LoadProfile(std::string(LOMAXIT_DEMO_DIR) + "/people.profile");
  // Comparing key by key first names the column that differs; the whole-object check below can't.
  for (const ProfileColumn& c : kProfileColumns)
    EXPECT_EQ(guessed.*c.member, demo.*c.member) << c.key;
  EXPECT_EQ(guessed, demo);
  EXPECT_NE(r.out.find("; Id: column 0 \"Таб. №\""), std::string::npos) << r.out;
}

TEST_F(GuessProfileProcess, Utf8InputAndNoNameColumn) {
  // Columns count from 0, so the three headers give 0, 1 and 2. A first name and patronymic alone
  // still exit with 1.
  const std::string file = Write("u.txt", "Имя;Отчество;Карта\r\nИван;Петрович;12,345\r\n");
  const ProcessResult asUtf8 =
      RunProcess({LOMAXIT_IMPORT_BIN, "--guess-profile", "--input-encoding=utf-8", file});
  EXPECT_EQ(asUtf8.exitCode, 1);
  EXPECT_NE(asUtf8.err.find("no column of last names or full names"), std::string::npos);
  const TImportProfile p = Load(asUtf8.out);
  EXPECT_EQ(p.FirstName, 0);
  EXPECT_EQ(p.MiddleName, 1);
  EXPECT_EQ(p.Card, 2);

  // Read as the import reads it by default, it is the same UTF-8.
  const ProcessResult asAuto = RunProcess({LOMAXIT_IMPORT_BIN, "--guess-profile", file});
  EXPECT_EQ(asAuto.out, asUtf8.out);

  // Read as Windows-1251, the same bytes are no words the guess knows.
  const ProcessResult asCp1251 =
      RunProcess({LOMAXIT_IMPORT_BIN, "--guess-profile", "--input-encoding=cp1251", file});
  EXPECT_EQ(asCp1251.exitCode, 1);
  // -1 marks a column that was not found.
  EXPECT_EQ(Load(asCp1251.out).FirstName, -1);
  EXPECT_EQ(Load(asCp1251.out).Card, -1);
}

TEST_F(GuessProfileProcess, AFileWithoutAHeaderLineGivesNothing) {
  const ProcessResult empty =
      RunProcess({LOMAXIT_IMPORT_BIN, "--guess-profile", Write("e.txt", "")});
  EXPECT_EQ(empty.exitCode, 2);
  EXPECT_EQ(empty.out, "");
  EXPECT_NE(empty.err.find("no header line"), std::string::npos);
  const ProcessResult missing =
      RunProcess({LOMAXIT_IMPORT_BIN, "--guess-profile", (dir_ / "none.txt").string()});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(missing.out, "");
}

}  // namespace
}  // namespace lomaxit::test
