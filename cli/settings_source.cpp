#include "cli/settings_source.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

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
  return s;
}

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
    if (std::filesystem::is_directory(*options.passwordFile, ec)) {
      return Status::IoError("cannot read the password file " + *options.passwordFile +
                             ": it is a folder");
    }
    // Read as the input is: a FIFO nobody writes to gives way to an interrupt.
    std::unique_ptr<FileStream> f;
    if (Status s = FileStream::Open(*options.passwordFile, &f); !s.ok()) {
      if (s.code() == Status::Code::kCancelled) return s;
      return Status::IoError("cannot read the password file " + *options.passwordFile + ": " +
                             std::strerror(errno));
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
  }
  return Status::OK();
}

}  // namespace lomaxit::cli
