// The saved settings on Windows: the registry key of the current user, SkipFirstLine as a
// number value, the password protected with the user's DPAPI. Runs against a scratch key
// (LOMAXIT_SETTINGS_KEY), never the user's own settings.
#include <windows.h>

#include <QCoreApplication>
#include <QSettings>
#include <QtTest>

#include "settings/password.h"
#include "settings/settings.h"

using namespace lomaxit::settings;

namespace {

// ReadRaw() and cleanupTestCase() spell out the same path without the root key's name; all three
// must change together.
const QString kScratchKey =
    QStringLiteral("HKEY_CURRENT_USER\\Software\\Belvontera\\Varno-Lesta\\LomaxitTest");

// The value as the registry holds it: its type and its bytes.
struct RawValue {
  // REG_NONE together with empty bytes is what ReadRaw() gives for a value that is not there.
  DWORD type = REG_NONE;
  QByteArray bytes;
};

// Asks twice: first without a buffer for the type and size, then for the data into a buffer of
// that size. It uses the registry directly because QSettings would convert the value and hide its
// type.
RawValue ReadRaw(const wchar_t* subkey, const wchar_t* name) {
  RawValue v;
  const std::wstring key =
      L"Software\\Belvontera\\Varno-Lesta\\LomaxitTest\\" + std::wstring(subkey);
  DWORD size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_ANY, &v.type, nullptr, &size) !=
      ERROR_SUCCESS)
    return v;
  v.bytes.resize(static_cast<qsizetype>(size));
  RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_ANY, &v.type, v.bytes.data(), &size);
  return v;
}

QString StoredPassword() {
  return QSettings(kScratchKey, QSettings::NativeFormat).value("Database/Password").toString();
}

}  // namespace

class SettingsWindowsTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { QSettings(kScratchKey, QSettings::NativeFormat).clear(); }
  void cleanupTestCase() {
    // clear() empties the key; RegDeleteTreeW() then removes the key itself, so nothing of the
    // test run stays in the user's registry.
    QSettings(kScratchKey, QSettings::NativeFormat).clear();
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Belvontera\\Varno-Lesta\\LomaxitTest");
  }

  void theKeyOfTheCurrentUser() {
    // While the variable is unset the program points at the user's real key, so nothing but
    // locations is asked for until it is set again below.
    qunsetenv("LOMAXIT_SETTINGS_KEY");
    QCOMPARE(SettingsLocation(),
             QString("HKEY_CURRENT_USER\\Software\\Belvontera\\Varno-Lesta\\Lomaxit"));
    QCOMPARE(PasswordKeyLocation(), QString());  // the system keeps the secret
    qputenv("LOMAXIT_SETTINGS_KEY", kScratchKey.toUtf8());
    QCOMPARE(SettingsLocation(), kScratchKey);
  }

  void windowsDefaults() {
    const Settings s = LoadSettings();
    QCOMPARE(s.DatabasePath, QString("localhost:c:\\database\\vl.ib"));
    QCOMPARE(s.UserName, QString("APPL"));
    QCOMPARE(s.Password, QString(EXPECTED_DEFAULT_PASSWORD));
    QCOMPARE(s.SkipFirstLine, true);
  }

  void roundTripKeepsThePasswordProtected() {
    // Both values are needed: false differs from the default, and the two together check that 0
    // and 1 reach the registry as numbers.
    for (bool skip : {false, true}) {
      Settings out;
      out.DatabasePath = "server:c:\\данные\\база.fdb";
      out.UserName = "Оператор";
      out.Password = "секрет-42";
      out.ProfileFileName = "c:\\профили\\люди.profile";
      out.SkipFirstLine = skip;
      QVERIFY(SaveSettings(out).ok());

      const Settings in = LoadSettings();
      QCOMPARE(in.DatabasePath, out.DatabasePath);
      QCOMPARE(in.UserName, out.UserName);
      QCOMPARE(in.Password, out.Password);
      QCOMPARE(in.ProfileFileName, out.ProfileFileName);
      QCOMPARE(in.SkipFirstLine, skip);

      // SkipFirstLine is a number value; the password is text that holds no clear form.
      const RawValue flag = ReadRaw(L"Options", L"SkipFirstLine");
      QCOMPARE(flag.type, DWORD(REG_DWORD));
      QCOMPARE(flag.bytes.size(), qsizetype(4));
      QCOMPARE(*reinterpret_cast<const DWORD*>(flag.bytes.constData()), DWORD(skip ? 1 : 0));
      const RawValue password = ReadRaw(L"Database", L"Password");
      QCOMPARE(password.type, DWORD(REG_SZ));
      QVERIFY(StoredPassword().startsWith("dpapi1:"));
      // The nine characters as Windows stores text, two bytes each: 18 bytes to search for.
      const QByteArray utf16(reinterpret_cast<const char*>(out.Password.utf16()),
                             out.Password.size() * 2);
      // mid(7) drops the seven characters of "dpapi1:" and leaves the base64 text.
      const QByteArray blob = QByteArray::fromBase64(StoredPassword().mid(7).toLatin1());
      // Base64 would disguise a clear password, so the decoded data is searched as well as the
      // registry's bytes, in both UTF-16 and UTF-8.
      for (const QByteArray& where : {password.bytes, blob}) {
        QVERIFY(!where.contains(utf16));
        QVERIFY(!where.contains(out.Password.toUtf8()));
      }
    }
  }

  // QSettings stores an int as a number value and a string as text, so the rows cover both kinds.
  // Zero unticks the box in either form.
  void skipFirstLine_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("ticked");
    QTest::newRow("number 0") << QVariant(0) << false;
    QTest::newRow("number 1") << QVariant(1) << true;
    QTest::newRow("number 7") << QVariant(7) << true;
    QTest::newRow("text 0") << QVariant(QString("0")) << false;
    QTest::newRow("text 1") << QVariant(QString("1")) << true;
    QTest::newRow("text no") << QVariant(QString("no")) << true;
    QTest::newRow("missing") << QVariant() << true;
  }
  void skipFirstLine() {
    QFETCH(QVariant, value);
    QFETCH(bool, ticked);
    // The "missing" row carries an invalid QVariant and writes nothing, leaving the key empty as
    // init() made it. In the other rows the temporary QSettings is destroyed at the end of the
    // statement, which writes the value out before LoadSettings() looks for it.
    if (value.isValid())
      QSettings(kScratchKey, QSettings::NativeFormat).setValue("Options/SkipFirstLine", value);
    QCOMPARE(LoadSettings().SkipFirstLine, ticked);
  }

  void dpapiRoundTripAndTampering() {
    QString a;
    QVERIFY(ProtectPassword("пароль", &a).ok());
    QVERIFY(a.startsWith("dpapi1:"));
    QVERIFY(IsProtectedPassword(a));
    QString plain;
    QVERIFY(UnprotectPassword(a, &plain).ok());
    QCOMPARE(plain, QString("пароль"));
    // A changed byte of the encrypted data or of its signature (the blob's end) is refused.
    const QByteArray blob = QByteArray::fromBase64(a.mid(7).toLatin1());
    for (qsizetype at : {blob.size() - 1, blob.size() - 10, blob.size() - 30}) {
      QByteArray changed = blob;
      // XOR with a non-zero number always gives another byte, so each round really tests changed
      // data.
      changed[at] = static_cast<char>(changed[at] ^ 0x55);
      QVERIFY2(!UnprotectPassword("dpapi1:" + QString::fromLatin1(changed.toBase64()), &plain).ok(),
               qPrintable(QString("byte %1 of %2").arg(at).arg(blob.size())));
    }
    // Valid base64 with the right prefix, but just three bytes long: the failure comes from the
    // content, not from the decoding.
    QVERIFY(!UnprotectPassword("dpapi1:AAAA", &plain).ok());
    // Text without the prefix counts as a clear password and is returned unchanged, which is what
    // lets plainValueIsAcceptedAndSavedProtected() load one.
    QVERIFY(UnprotectPassword("in clear", &plain).ok());
    QCOMPARE(plain, QString("in clear"));
  }

  void plainValueIsAcceptedAndSavedProtected() {
    QSettings(kScratchKey, QSettings::NativeFormat).setValue("Database/Password", "inclear");
    Settings s = LoadSettings();
    QCOMPARE(s.Password, QString("inclear"));
    QVERIFY(SaveSettings(s).ok());
    QVERIFY(StoredPassword().startsWith("dpapi1:"));
    QCOMPARE(LoadSettings().Password, QString("inclear"));
  }
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Must come before the tests: init() clears kScratchKey by name, while LoadSettings() and
  // SaveSettings() go wherever this variable points.
  qputenv("LOMAXIT_SETTINGS_KEY", kScratchKey.toUtf8());
  qputenv("LOMAXIT_DEFAULTS_FILE", "");
  SettingsWindowsTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "settings_windows_test.moc"
