// The saved settings and the protection of the saved password.
#include "settings/settings.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QtTest>
#include <memory>

#include "settings/password.h"
#include "tests/app/test_env.h"

using namespace lomaxit::settings;

namespace {

// An unopenable file reads as empty bytes, so a check that some text is absent also passes for a
// missing file. The tests that do so also check a value that must be present.
QByteArray ReadAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

// The folder is made first because it may not exist before the program's first save. QVERIFY
// returns from this helper alone: a failure here is recorded, but the calling test goes on.
void WriteAll(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
  f.close();
  // QSettings keeps files it has read in a cache that it renews when their time or size
  // changes: give every rewrite a time of its own.
  static int tick = 0;
  // ReadWrite reopens the file without truncating it, and the close() above has already flushed
  // the bytes, so no later write can replace the time set here. The growing tick keeps two
  // rewrites within the same second apart: the third is stamped three seconds ahead.
  QVERIFY(f.open(QIODevice::ReadWrite));
  f.setFileTime(QDateTime::currentDateTime().addSecs(++tick), QFileDevice::FileModificationTime);
}

// Qt reports the owner's rights and the current user's rights as separate flags, so mode 0600
// shows as these four. Comparing for equality makes any group, other or execute bit fail.
bool OwnerOnly(const QString& path) {
  const QFile::Permissions p = QFile::permissions(path);
  return p == (QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
}

// Reads the value as stored, going round LoadSettings(), which would hand back the password
// already opened.
QString StoredPassword() {
  QSettings s(SettingsLocation(), QSettings::IniFormat);
  return s.value("Database/Password").toString();
}

}  // namespace

class SettingsTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs before every test function and every data row. Without it a key, a defaults file or
  // settings left by one test would decide what the next one loads.
  void init() {
    QFile::remove(SettingsLocation());
    QFile::remove(PasswordKeyLocation());
    QFile::remove(env_->DefaultsFile());
  }

  void locationFollowsXdgConfigHome() {
    QCOMPARE(SettingsLocation(), env_->ConfigHome() + "/Belvontera/Varno-Lesta/Lomaxit.ini");
    QCOMPARE(PasswordKeyLocation(), env_->DataHome() + "/Belvontera/Varno-Lesta/lomaxit.key");
  }

  void firstStartGivesDefaultsAndCreatesTheFile() {
    QVERIFY(!QFile::exists(SettingsLocation()));
    // Loading is what creates the file: it is absent just before this call and must exist after
    // it.
    const Settings s = LoadSettings();
    QCOMPARE(s.DatabasePath, QString("localhost:/var/lib/firebird/3.0/data/vl.ib"));
    QCOMPARE(s.UserName, QString("APPL"));
    QCOMPARE(s.Password, QString(EXPECTED_DEFAULT_PASSWORD));
    QCOMPARE(s.ProfileFileName, QString());
    QCOMPARE(s.SkipFirstLine, true);
    QVERIFY(QFile::exists(SettingsLocation()));
    QVERIFY(OwnerOnly(SettingsLocation()));
    QSettings raw(SettingsLocation(), QSettings::IniFormat);
    // The new file holds no keys, so the defaults are not copied into it and still come from
    // DefaultSettings() at the next start.
    QVERIFY(raw.allKeys().isEmpty());
  }

  void defaultsFileOverridesTheBuiltInPassword() {
    WriteAll(env_->DefaultsFile(), "[Database]\nPassword=fromdefaults\n");
    QCOMPARE(DefaultSettings().Password, QString("fromdefaults"));
    QCOMPARE(LoadSettings().Password, QString("fromdefaults"));
    // The defaults file names the password alone; a setting it leaves out keeps its built-in
    // value.
    QCOMPARE(DefaultSettings().UserName, QString("APPL"));
  }

  void roundTripStoresThePasswordProtected() {
    Settings out;
    out.DatabasePath = "server:/data/база.fdb";
    out.UserName = "Оператор";
    out.Password = "секрет-42";
    out.ProfileFileName = "/home/user/профили/люди.profile";
    out.SkipFirstLine = false;
    QVERIFY(SaveSettings(out).ok());

    const Settings in = LoadSettings();
    QCOMPARE(in.DatabasePath, out.DatabasePath);
    QCOMPARE(in.UserName, out.UserName);
    QCOMPARE(in.Password, out.Password);
    QCOMPARE(in.ProfileFileName, out.ProfileFileName);
    // The default is true, so false coming back proves that the value was really stored and read.
    QCOMPARE(in.SkipFirstLine, false);

    QVERIFY(OwnerOnly(SettingsLocation()));
    QVERIFY(OwnerOnly(PasswordKeyLocation()));
    // The key has a fixed length of 32 bytes; keyOfAnotherSizeIsRefused() shows what a file of
    // another length leads to.
    QCOMPARE(QFileInfo(PasswordKeyLocation()).size(), 32);
    const QByteArray file = ReadAll(SettingsLocation());
    QVERIFY(!file.contains(out.Password.toUtf8()));
    // The ASCII tail shows a clear password however the letters before it are escaped. With
    // its dash, which base64 never holds, the random ciphertext cannot contain it by chance.
    QVERIFY(!file.contains(QByteArray("-42")));
    QVERIFY(StoredPassword().startsWith("sbx1:"));
    QVERIFY(IsProtectedPassword(StoredPassword()));

    QSettings raw(SettingsLocation(), QSettings::IniFormat);
    QCOMPARE(raw.childGroups(), QStringList({"Database", "Options", "Profile"}));
    QCOMPARE(raw.value("Options/SkipFirstLine").toString(), QString("0"));
  }

  // A password typed into the file by hand has no "sbx1:" mark and is taken as it stands. The next
  // save replaces it with the protected form, and loading still gives the same text.
  void plainValueIsAcceptedAndSavedProtected() {
    WriteAll(SettingsLocation(), "[Database]\nPassword=inclear\n");
    Settings s = LoadSettings();
    QCOMPARE(s.Password, QString("inclear"));
    QVERIFY(SaveSettings(s).ok());
    QVERIFY(StoredPassword().startsWith("sbx1:"));
    QVERIFY(!ReadAll(SettingsLocation()).contains("inclear"));
    QCOMPARE(LoadSettings().Password, QString("inclear"));
  }

  // Zero as a number is the one value that unticks the box; a missing, empty, unreadable or
  // overflowing value counts as ticked. QSettings splits "0,0" at the comma into a list, which is
  // not the number 0.
  void skipFirstLine_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("ticked");
    QTest::newRow("missing") << QByteArray() << true;
    QTest::newRow("0") << QByteArray("SkipFirstLine=0") << false;
    QTest::newRow("1") << QByteArray("SkipFirstLine=1") << true;
    QTest::newRow("number 7") << QByteArray("SkipFirstLine=7") << true;
    QTest::newRow("number -1") << QByteArray("SkipFirstLine=-1") << true;
    QTest::newRow("not a number") << QByteArray("SkipFirstLine=no") << true;
    QTest::newRow("empty") << QByteArray("SkipFirstLine=") << true;
    QTest::newRow("too big") << QByteArray("SkipFirstLine=99999999999") << true;
    QTest::newRow("list") << QByteArray("SkipFirstLine=0,0") << true;
  }
  void skipFirstLine() {
    QFETCH(QByteArray, line);
    QFETCH(bool, ticked);
    WriteAll(SettingsLocation(), "[Options]\n" + line + "\n");
    QCOMPARE(LoadSettings().SkipFirstLine, ticked);
  }

  void protectionUsesAFreshNonceAndDetectsTampering() {
    QString a, b;
    QVERIFY(ProtectPassword("pw", &a).ok());
    QVERIFY(ProtectPassword("pw", &b).ok());
    // The same password protected twice must give two different strings, so equal passwords cannot
    // be recognised by their stored form.
    QVERIFY(a != b);
    QString plain;
    QVERIFY(UnprotectPassword(a, &plain).ok());
    QCOMPARE(plain, QString("pw"));
    QString tampered = a;
    // Base64 ends in at most two '=' signs, so the third character from the end is not padding.
    // Writing B over an A, and A over anything else, guarantees a change.
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
    QCOMPARE(UnprotectPassword(tampered, &plain).code(), lomaxit::Status::Code::kRejected);
    QCOMPARE(UnprotectPassword("sbx1:short", &plain).code(), lomaxit::Status::Code::kRejected);
    QCOMPARE(UnprotectPassword("sbx1:@@not base64@@", &plain).code(),
             lomaxit::Status::Code::kRejected);
    // An empty stored value means an empty password and is no error, unlike the damaged values
    // above.
    QVERIFY(UnprotectPassword("", &plain).ok());
    QCOMPARE(plain, QString());
  }

  void lostKeyGivesTheDefaultPassword() {
    Settings s = DefaultSettings();
    s.Password = "forgotten";
    QVERIFY(SaveSettings(s).ok());
    // The protected text stays in the settings while its key is gone, so loading finds a password
    // that it cannot open.
    QFile::remove(PasswordKeyLocation());
    const Settings loaded = LoadSettings();
    QCOMPARE(loaded.Password, QString(EXPECTED_DEFAULT_PASSWORD));
    // Why, for the front ends to tell.
    QCOMPARE(loaded.PasswordRead.code(), lomaxit::Status::Code::kRejected);
    QVERIFY(!loaded.PasswordRead.message().empty());
  }

  void keyFileIsMadeOwnerOnly() {
    QString stored;
    QVERIFY(ProtectPassword("x", &stored).ok());
    // Widens the rights of the key made by the first call; the second call must narrow them again
    // and still produce a text that opens.
    QFile::setPermissions(PasswordKeyLocation(), QFile::ReadOwner | QFile::WriteOwner |
                                                     QFile::ReadOther | QFile::ReadGroup);
    QVERIFY(ProtectPassword("y", &stored).ok());
    QVERIFY(OwnerOnly(PasswordKeyLocation()));
    QString plain;
    QVERIFY(UnprotectPassword(stored, &plain).ok());
    QCOMPARE(plain, QString("y"));
  }

  void keyOfAnotherSizeIsRefused() {
    // Five bytes in place of 32: the key is refused with an I/O error.
    WriteAll(PasswordKeyLocation(), "short");
    QString stored;
    const lomaxit::Status refused = ProtectPassword("z", &stored);
    QCOMPARE(refused.code(), lomaxit::Status::Code::kIoError);
    QVERIFY(!refused.message().empty());
    // Saving then keeps no password at all rather than one in clear.
    Settings s = DefaultSettings();
    s.Password = "neverinclear";
    const lomaxit::Status saved = SaveSettings(s);
    // The save reports the failure but still writes the other settings, as the user name checked
    // below shows.
    QCOMPARE(saved.code(), lomaxit::Status::Code::kIoError);
    QVERIFY(!saved.message().empty());
    QVERIFY(!ReadAll(SettingsLocation()).contains("neverinclear"));
    QVERIFY(StoredPassword().isEmpty());
    QCOMPARE(QSettings(SettingsLocation(), QSettings::IniFormat).value("Database/User").toString(),
             QString("APPL"));
  }

 public:
  // Not owned. init() uses it, so main() must set it before the tests run.
  lomaxit::test::IsolatedEnvironment* env_ = nullptr;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Made before any test runs, because its constructor points the settings, key and defaults paths
  // into the scratch folder. Declared before the test object, it also outlives it.
  lomaxit::test::IsolatedEnvironment env;
  SettingsTest test;
  test.env_ = &env;
  return QTest::qExec(&test, argc, argv);
}

#include "settings_test.moc"
