/*
 * Turns a password into marked text for the settings and back, with one of two implementations
 * chosen at build time behind the same functions. On Windows the system encrypts for the current
 * user and no key is handled here. Elsewhere a key file is opened, or created by the first
 * ProtectPassword, and each value is sealed under it with a fresh nonce. The marker in front of
 * the text decides whether UnprotectPassword decrypts or hands the value back unchanged. Buffers
 * of clear text and the key are wiped after use, while the QString given to the caller is the
 * caller's to look after.
 */
#include "settings/password.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringView>

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <dpapi.h>
#else
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace lomaxit::settings {
namespace {

// Wipes a byte array that held a secret before it is released.
void Wipe(QByteArray& bytes) {
  // The array must not share its data with a copy: data() would detach first, and the wipe would
  // miss the other one.
  if (bytes.isEmpty()) return;
#ifdef _WIN32
  SecureZeroMemory(bytes.data(), static_cast<size_t>(bytes.size()));
#else
  // Unlike a plain memset, this is not optimised away although the bytes are not read again.
  sodium_memzero(bytes.data(), static_cast<size_t>(bytes.size()));
#endif
  bytes.clear();
}

}  // namespace

#ifdef _WIN32

namespace {
// Part of the stored format: with another text here, values already saved would be taken for plain
// passwords.
const QString kMarker = QStringLiteral("dpapi1:");
}

bool IsProtectedPassword(const QString& stored) { return stored.startsWith(kMarker); }

QString PasswordKeyLocation() { return QString(); }

Status ProtectPassword(const QString& plain, QString* stored) {
  QByteArray bytes = plain.toUtf8();
  // `in` only points into `bytes`, which therefore has to live, unwiped, until the call is over.
  DATA_BLOB in{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
  DATA_BLOB out{0, nullptr};
  const BOOL ok = CryptProtectData(&in, L"Lomaxit", nullptr, nullptr, nullptr,
                                   CRYPTPROTECT_UI_FORBIDDEN, &out);
  // Before the result is looked at, so that the clear text is wiped on failure as well.
  Wipe(bytes);
  if (!ok) return Status::IoError("The password could not be protected (CryptProtectData).");
  const QByteArray blob(reinterpret_cast<const char*>(out.pbData), static_cast<int>(out.cbData));
  // The system allocated this buffer and leaves freeing it to the caller; `blob` holds its own
  // copy.
  LocalFree(out.pbData);
  *stored = kMarker + QString::fromLatin1(blob.toBase64());
  return Status::OK();
}

Status UnprotectPassword(const QString& stored, QString* plain) {
  if (!IsProtectedPassword(stored)) {
    *plain = stored;
    return Status::OK();
  }
  QByteArray blob = QByteArray::fromBase64(QStringView(stored).mid(kMarker.size()).toLatin1());
  DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(blob.data())};
  DATA_BLOB out{0, nullptr};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out))
    return Status::Rejected("The saved password does not open for this user.");
  QByteArray bytes(reinterpret_cast<const char*>(out.pbData), static_cast<int>(out.cbData));
  // This buffer holds the clear password, so it is wiped before it goes back to the heap.
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  *plain = QString::fromUtf8(bytes);
  Wipe(bytes);
  return Status::OK();
}

#else  // libsodium secretbox under a per-user key file

namespace {

const QString kMarker = QStringLiteral("sbx1:");
// Also the exact size of the key file; ReadKey refuses any other.
constexpr size_t kKeySize = crypto_secretbox_KEYBYTES;

// The key, wiped when it goes out of scope.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

// sodium_init returns 1 when it has already run, so calling this before each use is fine and only
// a negative value is an error.
void InitSodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised.");
}

std::string Native(const QString& path) { return QFile::encodeName(path).toStdString(); }

// `err` is handed over by the caller, so calls made while the message is built cannot change it.
std::runtime_error KeyError(const QString& what, int err) {
  return std::runtime_error(QStringLiteral("Password key %1: %2")
                                .arg(what, QString::fromLocal8Bit(std::strerror(err)))
                                .toStdString());
}

// Reads the key from an open file, after checking that it is the user's own regular file of
// the right size and making it readable by the owner only.
bool ReadKey(int fd, const QString& path, Key& key) {
  struct stat st;
  // Asks the open descriptor, not the path, so the checks hold for the very file that is read
  // below.
  if (fstat(fd, &st) != 0) throw KeyError(path, errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != getuid() || st.st_size != static_cast<off_t>(kKeySize))
    throw std::runtime_error(
        QStringLiteral("Password key %1 is not a key file of this user.").arg(path).toStdString());
  // Any right of group or others is taken away: 0640 & 077 leaves 040, so the mode becomes 0600; a
  // file at 0600 gives 0 and is left alone.
  if ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) throw KeyError(path, errno);
  size_t done = 0;
  while (done < kKeySize) {
    const ssize_t n = ::read(fd, key.bytes.data() + done, kKeySize - done);
    if (n < 0 && errno == EINTR) continue;
    // An end of file before the key is complete sets no errno, so it is told as EIO.
    if (n <= 0) throw KeyError(path, n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  return true;
}

// Opens the existing key; false when there is none yet.
bool OpenKey(const QString& path, Key& key) {
  // With O_NOFOLLOW a symbolic link in the key's place is an error and throws; it does not count
  // as a missing key, which would lead to creating one.
  const int fd = ::open(Native(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    throw KeyError(path, errno);
  }
  try {
    ReadKey(fd, path, key);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return true;
}

// Creates a new random key. Written to a private temporary file first and then linked into
// place, so that two programs starting at once (the window and the command line) end up
// with the same key.
void CreateKey(const QString& path, Key& key) {
  const QString folder = QFileInfo(path).absolutePath();
  if (!QDir().mkpath(folder))
    throw std::runtime_error(
        QStringLiteral("Password key folder %1 cannot be created.").arg(folder).toStdString());
  const std::string target = Native(path);
  // In the key's own folder, since a hard link cannot cross file systems; process number and
  // random number keep two writers apart.
  const std::string temp = target + ".new-" + std::to_string(getpid()) + "-" +
                           std::to_string(randombytes_random());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw KeyError(path, errno);
  randombytes_buf(key.bytes.data(), key.bytes.size());
  size_t done = 0;
  int err = 0;
  while (done < kKeySize) {
    const ssize_t n = ::write(fd, key.bytes.data() + done, kKeySize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The content is flushed before the link gives it its final name, so that name does not appear
  // ahead of the data.
  if (err == 0 && fsync(fd) != 0) err = errno;
  ::close(fd);
  // link fails with EEXIST where rename would replace the target, so a key that is already in use
  // is not overwritten.
  if (err == 0 && ::link(temp.c_str(), target.c_str()) != 0) err = errno;
  ::unlink(temp.c_str());
  if (err == EEXIST) {
    // Another program created it meanwhile: use that one.
    if (OpenKey(path, key)) return;
    // The other key was gone again before it could be opened, which is told as a missing file.
    err = ENOENT;
  }
  if (err != 0) throw KeyError(path, err);
}

}  // namespace

bool IsProtectedPassword(const QString& stored) { return stored.startsWith(kMarker); }

QString PasswordKeyLocation() {
  QString base = qEnvironmentVariable("XDG_DATA_HOME");
  // Relative values are invalid and ignored.
  if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + "/.local/share";
  return base + "/Belvontera/Varno-Lesta/lomaxit.key";
}

// The key helpers above throw inside this file only; both entries below answer with a Status.
Status ProtectPassword(const QString& plain, QString* stored) {
  Key key;
  try {
    InitSodium();
    const QString path = PasswordKeyLocation();
    if (!OpenKey(path, key)) CreateKey(path, key);
  } catch (const std::exception& e) {
    return Status::IoError(e.what());
  }

  QByteArray message = plain.toUtf8();
  // Laid out as nonce (24 bytes), authentication tag (16), then as many bytes as the message: a
  // password of 8 bytes gives 48, or 64 characters of base64 after the marker.
  QByteArray blob(static_cast<int>(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) +
                      message.size(),
                  Qt::Uninitialized);
  auto* nonce = reinterpret_cast<unsigned char*>(blob.data());
  // A new nonce each time, as secretbox must not see one twice under the same key; the same
  // password is thus stored differently at every save.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(message.constData()),
                        static_cast<unsigned long long>(message.size()), nonce, key.bytes.data());
  Wipe(message);
  *stored = kMarker + QString::fromLatin1(blob.toBase64());
  return Status::OK();
}

Status UnprotectPassword(const QString& stored, QString* plain) {
  if (!IsProtectedPassword(stored)) {
    *plain = stored;
    return Status::OK();
  }
  // A character outside base64 fails the whole decoding, and the empty result is then caught by
  // the length check.
  const QByteArray blob = QByteArray::fromBase64(
      QStringView(stored).mid(kMarker.size()).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  const size_t overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  // Also keeps the subtraction for `message` from going below zero; exactly 40 bytes is an empty
  // password.
  if (static_cast<size_t>(blob.size()) < overhead)
    return Status::Rejected("The saved password is damaged.");
  Key key;
  try {
    InitSodium();
    // No key is created here, unlike in ProtectPassword: a new one could not open a value sealed
    // under the old.
    if (!OpenKey(PasswordKeyLocation(), key))
      return Status::Rejected(
          QStringLiteral("The saved password does not open: password key %1 is missing.")
              .arg(PasswordKeyLocation())
              .toStdString());
  } catch (const std::exception& e) {
    return Status::IoError(e.what());
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.constData());
  QByteArray message(blob.size() - static_cast<int>(overhead), Qt::Uninitialized);
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(message.data()),
                                 nonce + crypto_secretbox_NONCEBYTES,
                                 static_cast<unsigned long long>(blob.size()) -
                                     crypto_secretbox_NONCEBYTES,
                                 nonce, key.bytes.data()) != 0)
    return Status::Rejected("The saved password does not open with this user's password key.");
  *plain = QString::fromUtf8(message);
  Wipe(message);
  return Status::OK();
}

#endif

}  // namespace lomaxit::settings
