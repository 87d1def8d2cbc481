// Writes the window's own icon (app/icon.cpp) as a Windows .ico file, one image for every size
// the icon draws, for the programs' resources and the installer's shortcut:
//   lomaxit_make_ico FILE
// Each image is a 32-bit DIB with its alpha channel and a matching AND mask, the form every
// Windows version and Wine read (PNG inside .ico needs Vista and is meant for 256 pixels).
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "app/icon.h"

namespace {

void Put16(QByteArray& out, std::uint16_t v) {
  out.append(static_cast<char>(v & 0xff));
  out.append(static_cast<char>(v >> 8));
}

void Put32(QByteArray& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.append(static_cast<char>((v >> shift) & 0xff));
}

// One icon image: BITMAPINFOHEADER (height doubled for the mask), the BGRA rows bottom-up, then
// the 1-bit AND mask rows, each padded to 4 bytes; a mask bit is set where the pixel is fully
// transparent.
QByteArray Dib(const QImage& source) {
  const QImage image = source.convertToFormat(QImage::Format_ARGB32);
  const int w = image.width();
  const int h = image.height();
  const int maskStride = ((w + 31) / 32) * 4;
  QByteArray out;
  Put32(out, 40);
  Put32(out, static_cast<std::uint32_t>(w));
  Put32(out, static_cast<std::uint32_t>(2 * h));
  Put16(out, 1);   // planes
  Put16(out, 32);  // bits per pixel
  Put32(out, 0);   // BI_RGB
  Put32(out, static_cast<std::uint32_t>(w * h * 4 + maskStride * h));
  for (int i = 0; i < 4; ++i) Put32(out, 0);  // resolution, palette
  for (int y = h - 1; y >= 0; --y) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < w; ++x) {
      out.append(static_cast<char>(qBlue(row[x])));
      out.append(static_cast<char>(qGreen(row[x])));
      out.append(static_cast<char>(qRed(row[x])));
      out.append(static_cast<char>(qAlpha(row[x])));
    }
  }
  for (int y = h - 1; y >= 0; --y) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    QByteArray mask(maskStride, '\0');
    for (int x = 0; x < w; ++x)
      if (qAlpha(row[x]) == 0) mask[x / 8] = static_cast<char>(mask[x / 8] | (0x80 >> (x % 8)));
    out.append(mask);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lomaxit_make_ico FILE\n");
    return 2;
  }
  QGuiApplication application(argc, argv);
  const QIcon icon = lomaxit::app::ProgramIcon();
  struct Image {
    QSize size;
    QByteArray dib;
  };
  std::vector<Image> images;
  for (const QSize& size : icon.availableSizes()) {
    if (size.width() > 255 || size.height() > 255) continue;  // the directory's bytes hold 1-255
    images.push_back({size, Dib(icon.pixmap(size).toImage())});
  }
  if (images.empty()) {
    std::fprintf(stderr, "lomaxit_make_ico: the icon has no image to write\n");
    return 1;
  }
  QByteArray out;
  Put16(out, 0);  // reserved
  Put16(out, 1);  // type: icon
  Put16(out, static_cast<std::uint16_t>(images.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (const Image& image : images) {
    out.append(static_cast<char>(image.size.width()));
    out.append(static_cast<char>(image.size.height()));
    out.append('\0');  // no palette
    out.append('\0');  // reserved
    Put16(out, 1);     // planes
    Put16(out, 32);    // bits per pixel
    Put32(out, static_cast<std::uint32_t>(image.dib.size()));
    Put32(out, offset);
    offset += static_cast<std::uint32_t>(image.dib.size());
  }
  for (const Image& image : images) out.append(image.dib);

  QFile file(QString::fromLocal8Bit(argv[1]));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(out) != out.size()) {
    std::fprintf(stderr, "lomaxit_make_ico: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
