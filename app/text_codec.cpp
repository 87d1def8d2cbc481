#include "app/text_codec.h"

#include <QFile>
#include <QStringDecoder>
#include <QStringEncoder>

namespace lomaxit::app {

std::string ToWin1251(const QString& text) {
  QStringEncoder encoder("Windows-1251");
  const QByteArray bytes = encoder(text);
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

QString FromWin1251(std::string_view bytes) {
  QStringDecoder decoder("Windows-1251");
  return decoder(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

std::string ToFileName(const QString& path) { return QFile::encodeName(path).toStdString(); }

QString FromMessage(std::string_view bytes) {
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = utf8(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  if (!utf8.hasError()) return text;
  return FromWin1251(bytes);
}

}  // namespace lomaxit::app
