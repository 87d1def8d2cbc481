#include "app/text_codec.h"

#include <QByteArray>
#include <QFile>

#include "import/cp1251.h"

namespace lomaxit::app {

std::string ToWin1251(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  // The explicit length keeps embedded zero bytes; a bare pointer would end there.
  return Utf8ToCp1251Replacing(
      std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

QString FromWin1251(std::string_view bytes) {
  const std::string utf8 = Cp1251ToUtf8(bytes);
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string ToFileName(const QString& path) {
#ifdef _WIN32
  // UTF-8, which the core hands to Windows' wide calls (import/platform.h): the local 8-bit
  // encoding would lose what the ANSI code page lacks.
  return path.toStdString();
#else
  return QFile::encodeName(path).toStdString();
#endif
}

QString FromMessage(std::string_view bytes) {
  const std::string utf8 = ToTerminal(bytes);
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

}  // namespace lomaxit::app
