// Where the command line takes what its options leave open.
#include "cli/settings_source.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/testdb.h"

namespace lomaxit::cli {
namespace {

SavedSettings Saved() {
  SavedSettings s;
  s.database = "saved:/db.fdb";
  s.user = "SAVEDUSER";
  s.password = "saved-pw";
  s.profile = "/saved.profile";
  s.skipFirstLine = false;
  return s;
}

TEST(SettingsSource, SavedSettingsFillWhatOptionsLeaveOpen) {
  Options o;
  o.database = "/given.fdb";
  int loads = 0;
  RunSettings r;
  std::string error;
  ASSERT_TRUE(ResolveSettings(
      o, std::nullopt,
      [&] {
        ++loads;
        return Saved();
      },
      &r, &error));
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(r.database, "/given.fdb");
  EXPECT_EQ(r.user, "SAVEDUSER");
  EXPECT_EQ(r.password, "saved-pw");
  EXPECT_EQ(r.profile, "/saved.profile");
  EXPECT_FALSE(r.skipFirstLine);
}

TEST(SettingsSource, ACompleteCommandLineNeverReadsTheSavedSettings) {
  Options o;
  o.profile = "p.profile";
  o.database = "/x.fdb";
  o.user = "U";
  o.skipFirstLine = true;
  RunSettings r;
  std::string error;
  auto never = []() -> SavedSettings {
    ADD_FAILURE() << "saved settings read";
    return {};
  };
  ASSERT_TRUE(ResolveSettings(o, std::string("from-env"), never, &r, &error));
  EXPECT_EQ(r.password, "from-env");
  EXPECT_TRUE(r.skipFirstLine);
}

TEST(SettingsSource, PasswordOrder) {
  const std::string file = test::TempDir() + "/pw.txt";
  test::WriteFile(file, "from-file\r\nsecond line\r\n");
  Options o;
  o.passwordFile = file;
  RunSettings r;
  std::string error;
  // The environment wins over the file, the file over the saved password.
  ASSERT_TRUE(ResolveSettings(o, std::string("from-env"), Saved, &r, &error));
  EXPECT_EQ(r.password, "from-env");
  ASSERT_TRUE(ResolveSettings(o, std::nullopt, Saved, &r, &error));
  EXPECT_EQ(r.password, "from-file");
  ASSERT_TRUE(ResolveSettings(o, std::string(""), Saved, &r, &error));  // empty: not set
  EXPECT_EQ(r.password, "from-file");
  o.passwordFile.reset();
  ASSERT_TRUE(ResolveSettings(o, std::nullopt, Saved, &r, &error));
  EXPECT_EQ(r.password, "saved-pw");
}

TEST(SettingsSource, UnreadablePasswordFile) {
  Options o;
  o.passwordFile = test::TempDir() + "/no-such-file";
  RunSettings r;
  std::string error;
  EXPECT_FALSE(ResolveSettings(o, std::nullopt, Saved, &r, &error));
  EXPECT_NE(error.find("no-such-file"), std::string::npos) << error;
  o.passwordFile = test::TempDir();
  EXPECT_FALSE(ResolveSettings(o, std::nullopt, Saved, &r, &error));
  EXPECT_NE(error.find("folder"), std::string::npos) << error;
}

}  // namespace
}  // namespace lomaxit::cli
