// Protection of the saved database password. The stored form carries a marker, so a value
// written by hand (or by an older version) in clear is still recognised and taken as the
// plain password; it is stored protected the next time the settings are saved.
//
// Linux and other Unix: libsodium's secretbox (XSalsa20-Poly1305) under a random 32-byte key
// kept in the user's data folder, readable by its owner only. The stored form is
// "sbx1:" + base64(nonce | box). Windows: the user's data protection (DPAPI), "dpapi1:" + base64.
#pragma once

#include <QString>

#include "import/status.h"

namespace lomaxit::settings {

// True when `stored` carries one of the markers of a protected value.
bool IsProtectedPassword(const QString& stored);

// The stored form of `plain` in `*stored`. Creates the per-user key on first use. kIoError
// when the key cannot be created or read or the protection cannot start (libsodium, the
// system's data protection); the message never holds the password.
Status ProtectPassword(const QString& plain, QString* stored);

// The plain password of a stored value. A value without a marker is returned as it is. A
// protected value that does not open (another user's or a lost key, damaged text) is
// kRejected; kIoError when the key cannot be read or the protection cannot start.
Status UnprotectPassword(const QString& stored, QString* plain);

// Where the per-user key lives ($XDG_DATA_HOME/Belvontera/Varno-Lesta/lomaxit.key); empty on
// Windows, where the system keeps the secret.
QString PasswordKeyLocation();

}  // namespace lomaxit::settings
