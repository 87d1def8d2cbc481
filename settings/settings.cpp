#include "settings/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QVariant>
#include <memory>
#include <stdexcept>

#include "settings/password.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifndef LOMAXIT_DEFAULT_PASSWORD
#error "LOMAXIT_DEFAULT_PASSWORD must be defined by the build (option LOMAXIT_DEFAULT_PASSWORD)"
#endif

namespace lomaxit::settings {
namespace {

const QString kPath = QStringLiteral("Database/Path");
const QString kUser = QStringLiteral("Database/User");
const QString kPassword = QStringLiteral("Database/Password");
const QString kProfile = QStringLiteral("Profile/FileName");
const QString kSkipFirstLine = QStringLiteral("Options/SkipFirstLine");

// The system-wide defaults file an administrator may provide; LOMAXIT_DEFAULTS_FILE names
// another one (packaging, tests).
QString DefaultsFile() {
  const QString custom = qEnvironmentVariable("LOMAXIT_DEFAULTS_FILE");
  if (!custom.isEmpty()) return custom;
#ifdef _WIN32
  return QString();
#else
  return QStringLiteral("/etc/lomaxit/defaults.ini");
#endif
}

#ifndef _WIN32
// Makes sure the settings file exists and is readable by its owner only, before QSettings
// writes anything into it (QSettings keeps the mode of an existing file).
void EnsurePrivateFile(const QString& path) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  const QByteArray native = QFile::encodeName(path);
  const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) fchmod(fd, 0600);
    ::close(fd);
  }
}
#endif

// Opens the settings key, creating it when it does not exist yet.
std::unique_ptr<QSettings> OpenKey() {
#ifdef _WIN32
  return std::make_unique<QSettings>(SettingsLocation(), QSettings::NativeFormat);
#else
  const QString path = SettingsLocation();
  EnsurePrivateFile(path);
  return std::make_unique<QSettings>(path, QSettings::IniFormat);
#endif
}

// "SkipFirstLine" as an integer: a number value as that number, a string as decimal integer
// text; nonzero ticks, anything else that is not an integer gives the default (ticked).
bool ReadSkipFirstLine(const QVariant& value, bool fallback) {
  if (!value.isValid()) return fallback;
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
      return value.toLongLong() != 0;
    case QMetaType::QString: {
      bool ok = false;
      const int n = value.toString().toInt(&ok, 10);
      return ok ? n != 0 : fallback;
    }
    default:
      return fallback;
  }
}

}  // namespace

Settings DefaultSettings() {
  Settings s;
#ifdef _WIN32
  s.DatabasePath = QStringLiteral("localhost:c:\\database\\vl.ib");
#else
  s.DatabasePath = QStringLiteral("localhost:/var/lib/firebird/3.0/data/vl.ib");
#endif
  s.UserName = QStringLiteral("APPL");
  s.Password = QString::fromUtf8(LOMAXIT_DEFAULT_PASSWORD);
  s.ProfileFileName = QString();
  s.SkipFirstLine = true;

  const QString file = DefaultsFile();
  if (!file.isEmpty() && QFileInfo(file).isFile()) {
    QSettings defaults(file, QSettings::IniFormat);
    s.DatabasePath = defaults.value(kPath, s.DatabasePath).toString();
    s.UserName = defaults.value(kUser, s.UserName).toString();
    s.Password = defaults.value(kPassword, s.Password).toString();
  }
  return s;
}

QString SettingsLocation() {
#ifdef _WIN32
  // LOMAXIT_SETTINGS_KEY names another key of the registry (tests).
  const QString custom = qEnvironmentVariable("LOMAXIT_SETTINGS_KEY");
  if (!custom.isEmpty()) return custom;
  return QStringLiteral("HKEY_CURRENT_USER\\Software\\Belvontera\\Varno-Lesta\\Lomaxit");
#else
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  // Relative values are invalid and ignored.
  if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + "/.config";
  return base + "/Belvontera/Varno-Lesta/Lomaxit.ini";
#endif
}

namespace {

Settings Restore(const std::unique_ptr<QSettings>& key) {
  const Settings defaults = DefaultSettings();
  Settings s = defaults;
  s.DatabasePath = key->value(kPath, defaults.DatabasePath).toString();
  s.UserName = key->value(kUser, defaults.UserName).toString();
  const QVariant stored = key->value(kPassword);
  if (stored.isValid()) {
    QString plain;
    // A protected value that no longer opens (the key was lost) counts as missing; why is
    // kept for the front ends to tell.
    s.PasswordRead = UnprotectPassword(stored.toString(), &plain);
    if (s.PasswordRead.ok()) s.Password = plain;
  }
  s.ProfileFileName = key->value(kProfile, defaults.ProfileFileName).toString();
  s.SkipFirstLine = ReadSkipFirstLine(key->value(kSkipFirstLine), defaults.SkipFirstLine);
  return s;
}

}  // namespace

Settings LoadSettings() {
  return Restore(OpenKey());
}

Settings ReadSettings() {
#ifdef _WIN32
  // Reading a registry key through QSettings creates nothing.
  return Restore(std::make_unique<QSettings>(SettingsLocation(), QSettings::NativeFormat));
#else
  const QString path = SettingsLocation();
  if (!QFileInfo(path).isFile()) return DefaultSettings();
  return Restore(std::make_unique<QSettings>(path, QSettings::IniFormat));
#endif
}

Status SaveSettings(const Settings& settings) {
  auto key = OpenKey();
  key->setValue(kPath, settings.DatabasePath);
  key->setValue(kUser, settings.UserName);
  key->setValue(kProfile, settings.ProfileFileName);
#ifdef _WIN32
  // A number value (REG_DWORD), as the window has always kept it in the registry.
  key->setValue(kSkipFirstLine, settings.SkipFirstLine ? 1 : 0);
#else
  key->setValue(kSkipFirstLine, settings.SkipFirstLine ? QStringLiteral("1") : QStringLiteral("0"));
#endif
  QString protectedPassword;
  const Status protect = ProtectPassword(settings.Password, &protectedPassword);
  // Never in clear: when it cannot be protected, no password is kept at all.
  if (protect.ok())
    key->setValue(kPassword, protectedPassword);
  else
    key->remove(kPassword);
  key->sync();
  const QSettings::Status status = key->status();
  key.reset();
#ifndef _WIN32
  QFile::setPermissions(SettingsLocation(), QFile::ReadOwner | QFile::WriteOwner);
#endif
  if (!protect.ok()) return protect;
  if (status != QSettings::NoError)
    return Status::IoError(QStringLiteral("The settings could not be saved to %1.")
                               .arg(SettingsLocation())
                               .toStdString());
  return Status::OK();
}

namespace {

// Beside the settings, not among them: a batch start, which saves no setting, keeps its
// result all the same.
std::unique_ptr<QSettings> OpenLastRun() {
#ifdef _WIN32
  return std::make_unique<QSettings>(SettingsLocation() + QStringLiteral("\\LastRun"),
                                     QSettings::NativeFormat);
#else
  const QString path =
      QFileInfo(SettingsLocation()).absolutePath() + QStringLiteral("/Lomaxit-last-run.ini");
  EnsurePrivateFile(path);
  return std::make_unique<QSettings>(path, QSettings::IniFormat);
#endif
}

}  // namespace

QString LoadLastRun() {
  return OpenLastRun()->value(QStringLiteral("LastRun/Result")).toString();
}

Status SaveLastRun(const QString& line) {
  auto key = OpenLastRun();
  key->setValue(QStringLiteral("LastRun/Result"), line);
  key->sync();
  const QSettings::Status status = key->status();
  if (status != QSettings::NoError)
    return Status::IoError(QStringLiteral("Не удалось сохранить итог прогона в %1.")
                               .arg(key->fileName())
                               .toStdString());
  return Status::OK();
}

}  // namespace lomaxit::settings
