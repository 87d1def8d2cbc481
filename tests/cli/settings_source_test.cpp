// Where the command line takes what its options leave open.
#include "cli/settings_source.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <QSettings>
#include <QString>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "tests/support/portable.h"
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
  ASSERT_TRUE(ResolveSettings(
                  o, std::nullopt,
                  [&] {
                    ++loads;
                    return Saved();
                  },
                  &r)
                  .ok());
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
  auto never = []() -> SavedSettings {
    ADD_FAILURE() << "saved settings read";
    return {};
  };
  ASSERT_TRUE(ResolveSettings(o, std::string("from-env"), never, &r).ok());
  EXPECT_EQ(r.password, "from-env");
  EXPECT_TRUE(r.skipFirstLine);
}

// A password file as one should be: others may neither read nor change it.
void OwnerOnly(const std::string& path) {
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(SettingsSource, PasswordOrder) {
  const std::string file = test::TempDir() + "/pw.txt";
  test::WriteFile(file, "from-file\r\nsecond line\r\n");
  OwnerOnly(file);
  Options o;
  o.passwordFile = file;
  RunSettings r;
  // The environment wins over the file, the file over the saved password.
  ASSERT_TRUE(ResolveSettings(o, std::string("from-env"), Saved, &r).ok());
  EXPECT_EQ(r.password, "from-env");
  ASSERT_TRUE(ResolveSettings(o, std::nullopt, Saved, &r).ok());
  EXPECT_EQ(r.password, "from-file");
  ASSERT_TRUE(ResolveSettings(o, std::string(""), Saved, &r).ok());  // empty: not set
  EXPECT_EQ(r.password, "from-file");
  o.passwordFile.reset();
  ASSERT_TRUE(ResolveSettings(o, std::nullopt, Saved, &r).ok());
  EXPECT_EQ(r.password, "saved-pw");
}

// A saved password that could not be read is warned about only when the run takes it.
TEST(SettingsSource, ASavedPasswordThatDidNotOpenIsWarnedAboutWhenUsed) {
  auto unread = [] {
    SavedSettings s = Saved();
    s.password = "the default";
    s.passwordRead = Status::Rejected("the password key is missing");
    return s;
  };
  Options o;
  RunSettings r;
  ASSERT_TRUE(ResolveSettings(o, std::nullopt, unread, &r).ok());
  EXPECT_EQ(r.password, "the default");
  EXPECT_NE(r.passwordWarning.find("the password key is missing"), std::string::npos)
      << r.passwordWarning;
  r = RunSettings{};
  ASSERT_TRUE(ResolveSettings(o, std::string("from-env"), unread, &r).ok());
  EXPECT_EQ(r.passwordWarning, "");
  r = RunSettings{};
  ASSERT_TRUE(ResolveSettings(o, std::nullopt, Saved, &r).ok());
  EXPECT_EQ(r.passwordWarning, "");
}

TEST(SettingsSource, UnreadablePasswordFile) {
  Options o;
  o.passwordFile = test::TempDir() + "/no-such-file";
  RunSettings r;
  Status st = ResolveSettings(o, std::nullopt, Saved, &r);
  EXPECT_EQ(st.code(), Status::Code::kIoError);
  EXPECT_NE(st.message().find("no-such-file"), std::string::npos) << st.message();
  o.passwordFile = test::TempDir();
  st = ResolveSettings(o, std::nullopt, Saved, &r);
  EXPECT_EQ(st.code(), Status::Code::kIoError);
  EXPECT_NE(st.message().find("folder"), std::string::npos) << st.message();
}

// The password file is read up to its first line end and no further: a file that never ends
// (a device) or a first line no password has is refused, never read into memory.
TEST(SettingsSource, ThePasswordFileIsReadWithABound) {
  Options o;
  RunSettings r;
  const std::string longLine = test::TempDir() + "/long-password";
  test::WriteFile(longLine, std::string(5000, 'p') + "\n");
  const std::string exact = test::TempDir() + "/exact-password";
  test::WriteFile(exact, std::string(4096, 'q') + "\r\nsecond line\n");
  OwnerOnly(longLine);
  OwnerOnly(exact);
  std::vector<std::string> refused = {longLine};
#ifndef _WIN32
  refused.push_back("/dev/zero");  // never ends
#endif
  for (const std::string& file : refused) {
    o.passwordFile = file;
    const Status st = ResolveSettings(o, std::nullopt, Saved, &r);
    EXPECT_EQ(st.code(), Status::Code::kIoError) << file;
    EXPECT_NE(st.message().find("longer than 4096 bytes"), std::string::npos) << st.message();
  }
  o.passwordFile = exact;
  ASSERT_TRUE(ResolveSettings(o, std::nullopt, Saved, &r).ok());
  EXPECT_EQ(r.password, std::string(4096, 'q'));
}

#ifndef _WIN32
// A password others may read is no secret (libpq ignores such a .pgpass), and one others may
// change picks the account for them: either is refused with the reason, the password unread.
TEST(SettingsSource, APasswordFileOthersMayReadOrChangeIsRefused) {
  struct Case {
    mode_t mode;
    const char* refusal;  // null: read
  };
  const Case cases[] = {
      {0600, nullptr},
      {0400, nullptr},
      {0640, "may be read by others than its owner (mode 0640)"},
      {0604, "may be read by others than its owner (mode 0604)"},
      {0644, "may be read by others than its owner (mode 0644)"},
      {0620, "may be changed by others than its owner (mode 0620)"},
      {0602, "may be changed by others than its owner (mode 0602)"},
      {0610, "may be changed by others than its owner (mode 0610)"},
  };
  const std::string file = test::TempDir() + "/pw-mode.txt";
  test::WriteFile(file, "the-password\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    Options o;
    o.passwordFile = file;
    RunSettings r;
    const Status st = ResolveSettings(o, std::nullopt, Saved, &r);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(r.password, "the-password");
      continue;
    }
    EXPECT_EQ(st.code(), Status::Code::kIoError);
    EXPECT_NE(st.message().find("the password file " + file + " " + c.refusal), std::string::npos)
        << st.message();
    EXPECT_EQ(st.message().find("the-password"), std::string::npos) << st.message();
    EXPECT_EQ(r.password, "");
  }
  // Given by the environment, the file is not read, nor judged.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  Options o;
  o.passwordFile = file;
  RunSettings r;
  EXPECT_TRUE(ResolveSettings(o, std::string("from-env"), Saved, &r).ok());
  EXPECT_EQ(r.password, "from-env");
}
#endif

// The real source: the settings library, with the user's folders and the administrator's
// defaults file pointed into a scratch folder of the test.
class SavedSettingsSource : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::TempDir() + "/saved-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    test::SetEnv("XDG_CONFIG_HOME", dir_);
    test::SetEnv("XDG_DATA_HOME", dir_);
    test::SetEnv("LOMAXIT_DEFAULTS_FILE", dir_ + "/defaults.ini");
#ifdef _WIN32
    // The registry: a scratch key of the current user, emptied for every test.
    test::SetEnv("LOMAXIT_SETTINGS_KEY",
                 "HKEY_CURRENT_USER\\Software\\Belvontera\\Varno-Lesta\\LomaxitCliTest");
    QSettings(settings::SettingsLocation(), QSettings::NativeFormat).clear();
#endif
  }
  std::string dir_;
};

TEST_F(SavedSettingsSource, NothingSavedGivesTheDefaults) {
  const SavedSettings s = LoadSavedSettings();
  const settings::Settings d = settings::DefaultSettings();
  EXPECT_EQ(s.database, d.DatabasePath.toStdString());
  EXPECT_EQ(s.user, "APPL");
  EXPECT_EQ(s.password, d.Password.toStdString());
  EXPECT_EQ(s.profile, "");
  EXPECT_TRUE(s.skipFirstLine);
  // The command line only reads: a user who never opened the window gets no settings file
  // and no folders from it.
  EXPECT_FALSE(std::filesystem::exists(settings::SettingsLocation().toStdString()));
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(SavedSettingsSource, TheDefaultsFileFillsWhatNothingSaved) {
  test::WriteFile(dir_ + "/defaults.ini",
                  "[Database]\nPath=server:/srv/site.fdb\nUser=SITEUSER\nPassword=site-pw\n");
  const SavedSettings s = LoadSavedSettings();
  EXPECT_EQ(s.database, "server:/srv/site.fdb");
  EXPECT_EQ(s.user, "SITEUSER");
  EXPECT_EQ(s.password, "site-pw");
  EXPECT_TRUE(s.skipFirstLine);
}

TEST_F(SavedSettingsSource, SavedValuesWinOverTheDefaultsFileAndArriveAsUtf8) {
  test::WriteFile(dir_ + "/defaults.ini",
                  "[Database]\nPath=server:/srv/site.fdb\nUser=SITEUSER\nPassword=site-pw\n");
  settings::Settings saved = settings::DefaultSettings();
  saved.DatabasePath = QString::fromUtf8("/данные/люди.fdb");
  saved.UserName = QString::fromUtf8("Оператор");
  saved.Password = QString::fromUtf8("пароль-1");
  saved.ProfileFileName = QString::fromUtf8("/профили/люди.profile");
  saved.SkipFirstLine = false;
  EXPECT_TRUE(settings::SaveSettings(saved).ok());

  const SavedSettings s = LoadSavedSettings();
  EXPECT_EQ(s.database, "/данные/люди.fdb");
  EXPECT_EQ(s.user, "Оператор");
  EXPECT_EQ(s.password, "пароль-1");
  EXPECT_EQ(s.profile, "/профили/люди.profile");
  EXPECT_FALSE(s.skipFirstLine);
}

}  // namespace
}  // namespace lomaxit::cli
