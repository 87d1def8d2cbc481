// Where texts cross between Qt (UTF-16) and the import core, which works in Windows-1251
// bytes, and between Qt and the operating system's file names. The conversions themselves are
// the core's (import/cp1251.h); this is only Qt's side of them.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace lomaxit::app {

// Windows-1251 bytes of `text`; a character the code page lacks becomes "?".
std::string ToWin1251(const QString& text);
QString FromWin1251(std::string_view bytes);

// A file name as the core takes it: the system's bytes; UTF-8 on Windows.
std::string ToFileName(const QString& path);

// An error text from a lower layer: the system's and our own messages are UTF-8, the
// database's may be Windows-1251. Taken as UTF-8 when it is valid UTF-8, else as Windows-1251.
QString FromMessage(std::string_view bytes);

}  // namespace lomaxit::app
