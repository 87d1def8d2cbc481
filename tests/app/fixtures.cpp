/*
 * Prepares the files the app tests feed to the program and reads back what it left behind. The
 * file writers all end in WriteBytes: people files pass through Cp1251 first, while settings go
 * out as UTF-8 text. Results come from the database through isql, with QueryInt turning its
 * printed output into a number, or from the settings file through QSettings. Text that cannot be
 * encoded, a file that cannot be opened and a query without a number throw std::runtime_error.
 */
#include "tests/app/fixtures.h"

#include <QDateTime>
#include <QDir>
#include <QMap>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <stdexcept>

#include "import/cp1251.h"
#include "settings/settings.h"
#include "tests/support/testdb.h"

namespace lomaxit::test {

QByteArray Cp1251(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  std::string bytes, reason;
  if (!Utf8ToCp1251(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())), &bytes,
                    &reason))
    throw std::runtime_error("fixture text: " + reason);
  return QByteArray::fromStdString(bytes);
}

QString WriteBytes(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
    throw std::runtime_error("cannot write " + path.toStdString());
  f.write(bytes);
  // The file is closed, and so flushed, when `f` goes out of scope here; callers can hand the path
  // to another process at once.
  return QFileInfo(path).absoluteFilePath();
}

QString WritePeopleProfile(const QString& folder, const QString& name) {
  return WriteBytes(folder + "/" + name,
                    "[Columns]\r\nId=0\r\nFullName=1\r\nDepartment=2\r\n[Options]\r\nUserIdOffset=0\r\n");
}

QString WritePeopleFile(const QString& path, int count, bool header) {
  QString text;
  if (header) text += "Номер;ФИО;Отдел\r\n";
  // Odd and even identifiers alternate between two departments: person 3 gives "3;Фамилия3 Имя3
  // Отчество3;Отдел 1", person 4 belongs to "Отдел 0".
  for (int i = 1; i <= count; ++i)
    text += QString("%1;Фамилия%1 Имя%1 Отчество%1;Отдел %2\r\n").arg(i).arg(i % 2);
  return WriteBytes(path, Cp1251(text));
}

void WriteSettings(const QStringList& keysAndValues) {
  // Written as text, the way a user or an older version could have left it.
  QMap<QString, QStringList> groups;
  // A key left without a value at the end of the list is ignored.
  for (qsizetype i = 0; i + 1 < keysAndValues.size(); i += 2) {
    const QString group = keysAndValues[i].section('/', 0, 0);
    // Pairs are gathered by group first, so each section header is written once even when its keys
    // are scattered in the list. Values go in unescaped and must already be valid INI text.
    groups[group] << keysAndValues[i].section('/', 1) + "=" + keysAndValues[i + 1];
  }
  QString text;
  for (auto it = groups.begin(); it != groups.end(); ++it)
    text += "[" + it.key() + "]\n" + it.value().join("\n") + "\n";
  const QString path = settings::SettingsLocation();
  WriteBytes(path, text.toUtf8());
  QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
  // QSettings keeps files it has read in a cache that it renews when their time or size
  // changes: give every rewrite a time of its own.
  static int tick = 0;
  // ReadWrite keeps the text just written. The first rewrite is dated one second ahead, the second
  // two, so rewrites of equal size within one second still differ.
  QFile f(path);
  if (f.open(QIODevice::ReadWrite))
    f.setFileTime(QDateTime::currentDateTime().addSecs(++tick), QFileDevice::FileModificationTime);
}

QString StoredSetting(const QString& key) {
  QSettings s(settings::SettingsLocation(), QSettings::IniFormat);
  return s.value(key).toString();
}

QString NewAppDatabase() { return QString::fromStdString(lomaxit::test::NewDatabase("app")); }

int QueryInt(const QString& database, const QString& sql) {
  const std::string out =
      Isql(database.toStdString(), ("SET HEADING OFF;\n" + sql + "\n").toStdString());
  const QStringList lines = QString::fromStdString(out).split('\n', Qt::SkipEmptyParts);
  // Searched from the end, so that the last line that is wholly an integer wins over anything isql
  // printed before it.
  for (qsizetype i = lines.size() - 1; i >= 0; --i) {
    bool ok = false;
    const int n = lines[i].trimmed().toInt(&ok);
    if (ok) return n;
  }
  throw std::runtime_error("no number in: " + out);
}

int CountUsers(const QString& database) {
  return QueryInt(database, "SELECT COUNT(*) FROM USERS;");
}

int PassportCommentLength(const QString& database) {
  return QueryInt(database,
                  "SELECT F.RDB$FIELD_LENGTH FROM RDB$RELATION_FIELDS R JOIN RDB$FIELDS F "
                  "ON F.RDB$FIELD_NAME = R.RDB$FIELD_SOURCE WHERE R.RDB$RELATION_NAME = 'USERS' "
                  "AND R.RDB$FIELD_NAME = 'PASP_COMMENT';");
}

QString LastNameOf(const QString& database, int userId) {
  // isql runs with the UTF-8 connection character set.
  const std::string out = Isql(database.toStdString(),
                               QString("SET HEADING OFF;\nSELECT FAMILY FROM USERS WHERE USER_ID = %1;\n")
                                   .arg(userId)
                                   .toStdString());
  return QString::fromUtf8(out).trimmed();
}

}  // namespace lomaxit::test
