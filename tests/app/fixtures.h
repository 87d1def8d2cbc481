// Files and database checks shared by the window and batch tests.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace lomaxit::test {

// Windows-1251 bytes of a text; throws when the code page lacks one of its characters.
QByteArray Cp1251(const QString& text);

// Writes `bytes` to `path` (folders created) and gives the path back.
QString WriteBytes(const QString& path, const QByteArray& bytes);

// A profile mapping the identifier (column 0), the full name (1) and the department (2).
QString WritePeopleProfile(const QString& folder, const QString& name = "people.profile");

// A text file of `count` people with identifiers 1..count, with a header line when `header`,
// lines ending in CR LF, in Windows-1251.
QString WritePeopleFile(const QString& path, int count, bool header = true);

// Writes the settings file from "Group/Key" = value pairs.
void WriteSettings(const QStringList& keysAndValues);
// A value of the settings file as it is stored ("Group/Key"); empty when missing.
QString StoredSetting(const QString& key);

// A fresh installation database (embedded path).
QString NewAppDatabase();

// The one integer a query returns, through isql.
int QueryInt(const QString& database, const QString& sql);
int CountUsers(const QString& database);
// Declared length of USERS.PASP_COMMENT: 100 before the schema adjustment, 255 after.
int PassportCommentLength(const QString& database);
// FAMILY of the person with that USER_ID, decoded.
QString LastNameOf(const QString& database, int userId);

}  // namespace lomaxit::test
