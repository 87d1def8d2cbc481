#include "cli/settings_source.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "import/platform.h"
#include "import/stream.h"
#include "settings/settings.h"

namespace lomaxit::cli {

SavedSettings LoadSavedSettings() {
  const settings::Settings saved = settings::ReadSettings();
  SavedSettings s;
  s.database = saved.DatabasePath.toStdString();
  s.user = saved.UserName.toStdString();
  s.password = saved.Password.toStdString();
  s.profile = saved.ProfileFileName.toStdString();
  s.skipFirstLine = saved.SkipFirstLine;
  s.passwordRead = saved.PasswordRead;
  return s;
}

namespace {

Status CheckPasswordFileAccess(const std::string& path) {
#ifndef _WIN32
  struct stat st {};
  // A terminal or a pipe of the caller's is not a file others could open later.
  if (::stat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)))
    return Status::OK();
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return Status::OK();
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const bool readable = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
  return Status::IoError("the password file " + path + " may be " +
                         (readable ? "read" : "changed") + " by others than its owner (mode " +
                         mode + "): make it its owner's alone (chmod 600 " + path + ")");
#else
  (void)path;
  return Status::OK();
#endif
}

}  // namespace

Status ResolveSettings(const Options& options, const std::optional<std::string>& envPassword,
                       const std::function<SavedSettings()>& loadSaved, RunSettings* out) {
  std::optional<SavedSettings> saved;
  auto get = [&]() -> const SavedSettings& {
    if (!saved) saved = loadSaved();
    return *saved;
  };

  out->profile = options.profile ? *options.profile : get().profile;
  out->database = options.database ? *options.database : get().database;
  out->user = options.user ? *options.user : get().user;
  out->skipFirstLine = options.skipFirstLine ? *options.skipFirstLine : get().skipFirstLine;

  if (envPassword && !envPassword->empty()) {
    out->password = *envPassword;
  } else if (options.passwordFile) {
    // Windows refuses to open a folder with "Permission denied": said as what it is.
    std::error_code ec;
    if (std::filesystem::is_directory(platform::FsPath(*options.passwordFile), ec)) {
      return Status::IoError("cannot read the password file " + *options.passwordFile +
                             ": it is a folder");
    }
    // A password others may read is no secret, and one others may change picks the account
    // for them: such a file is refused, as libpq ignores such a .pgpass.
    if (Status s = CheckPasswordFileAccess(*options.passwordFile); !s.ok()) return s;
    // Read as the input is: a FIFO nobody writes to gives way to an interrupt.
    std::unique_ptr<FileStream> f;
    if (Status s = FileStream::Open(*options.passwordFile, &f); !s.ok()) {
      if (s.code() == Status::Code::kCancelled) return s;
      return Status::IoError("cannot read the password file " + *options.passwordFile + ": " +
                             std::strerror(s.systemError()));
    }
    // Only the first line is the password, and no password is this long: the read stops there
    // whatever the file is (a device that never ends, a huge file by mistake).
    constexpr size_t kLongestLine = 4096;
    std::string line;
    uint8_t c;
    // One byte more for the CR of a Windows line end.
    while (line.size() <= kLongestLine + 1 && f->ReadByte(c) && c != '\n')
      line += static_cast<char>(c);
    if (Status s = f->ReadStatus(); !s.ok()) {
      if (s.code() == Status::Code::kCancelled) return s;
      return Status::IoError("cannot read the password file " + *options.passwordFile + ": " +
                             s.message());
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kLongestLine) {
      return Status::IoError("cannot read the password file " + *options.passwordFile +
                             ": its first line is longer than " + std::to_string(kLongestLine) +
                             " bytes");
    }
    out->password = line;
  } else {
    out->password = get().password;
    if (!get().passwordRead.ok())
      out->passwordWarning = "the saved password could not be read (" +
                             get().passwordRead.message() + "): the default password is used";
  }
  return Status::OK();
}

}  // namespace lomaxit::cli
