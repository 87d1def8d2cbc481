// The few calls the core makes to the operating system, in one place: reading a file as bytes,
// the file names, arguments and environment as the program carries them, and asking whether
// standard error is a terminal. POSIX and Windows (MinGW, MSVC) differ in
// names and, for files, in the default mode: Windows opens in text mode unless told otherwise,
// which would end the data at a byte 0x1A and turn CR LF into LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lomaxit::platform {

// File names inside the program are UTF-8 on Windows and go to the system as UTF-16 through
// its wide calls, so that a name outside the ANSI code page (a folder "Рабочий стол", a user
// "Иван", a "Ω") reaches the file; elsewhere they are the system's bytes, passed on as they
// are. Every file the programs open or make goes through these.
std::filesystem::path FsPath(const std::string& name);
std::string PathName(const std::filesystem::path& path);
#ifdef _WIN32
// The UTF-16 name of UTF-8 `name`, for a wide call of Windows.
std::wstring WideName(std::string_view name);
#endif

// The program's arguments after its own name: on Windows taken from its wide command line as
// UTF-8 (argv holds them in the ANSI code page, a character outside it lost as "?").
std::vector<std::string> Arguments(int argc, char** argv);

// The value of environment variable `name` (UTF-8 on Windows), or nothing when it is not set.
std::optional<std::string> GetEnv(const char* name);

// Opens `path` (a file name as above) for reading in binary mode, not inherited by
// child processes. A file descriptor, or -1 with errno set. A folder is refused (EISDIR). A
// FIFO is opened without waiting for its writer.
int OpenForReading(const std::string& path, uint64_t* size);
// Reads up to `size` bytes, waiting as long as it takes unless the program is asked to stop
// (InterruptRequested). The count, 0 at the end, -1 on error (EINTR: asked to stop).
int64_t ReadSome(int fd, void* buffer, size_t size);
void CloseFile(int fd);
// True when `fd` is a regular file; `*size` is then its size now.
bool RegularFileSize(int fd, uint64_t* size);

// True when standard error goes to a terminal (a console window on Windows).
bool StderrIsTerminal();

// The programs write UTF-8. A Windows console shows it as such only when told so; elsewhere
// there is nothing to do.
void UseUtf8Console();

// The processors this process may run on (on Linux those of its affinity, which a container
// or taskset narrows; std::thread::hardware_concurrency counts every one online); at least 1.
int UsableProcessors();

}  // namespace lomaxit::platform
