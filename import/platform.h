// The few calls the core makes to the operating system, in one place: reading a file as bytes
// and asking whether standard error is a terminal. POSIX and Windows (MinGW, MSVC) differ in
// names and, for files, in the default mode: Windows opens in text mode unless told otherwise,
// which would end the data at a byte 0x1A and turn CR LF into LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lomaxit::platform {

// Opens `path` (the system's file name bytes) for reading in binary mode, not inherited by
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

}  // namespace lomaxit::platform
