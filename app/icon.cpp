#include "app/icon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace lomaxit::app {
namespace {

// Draws the icon on a 64 x 64 grid, scaled to `size`.
QPixmap Draw(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 64.0, size / 64.0);

  // The text sheet, top left, with a folded corner and four lines of text.
  QPainterPath sheet;
  sheet.moveTo(4, 3);
  sheet.lineTo(26, 3);
  sheet.lineTo(34, 11);
  sheet.lineTo(34, 40);
  sheet.lineTo(4, 40);
  sheet.closeSubpath();
  p.setPen(QPen(QColor(70, 70, 70), 2));
  p.setBrush(QColor(250, 250, 245));
  p.drawPath(sheet);
  p.setPen(QPen(QColor(90, 90, 90), 2.5));
  for (int y = 15; y <= 33; y += 6) p.drawLine(QPointF(9, y), QPointF(29, y));

  // The database drum, bottom right.
  const QRectF body(26, 26, 34, 34);
  QLinearGradient shade(body.topLeft(), body.topRight());
  shade.setColorAt(0, QColor(40, 90, 170));
  shade.setColorAt(0.5, QColor(90, 150, 230));
  shade.setColorAt(1, QColor(30, 70, 140));
  QPainterPath drum;
  drum.moveTo(26, 32);
  drum.lineTo(26, 54);
  drum.arcTo(QRectF(26, 48, 34, 12), 180, 180);
  drum.lineTo(60, 32);
  drum.arcTo(QRectF(26, 26, 34, 12), 0, -180);
  p.setPen(QPen(QColor(20, 45, 95), 2));
  p.setBrush(shade);
  p.drawPath(drum);
  p.setBrush(QColor(150, 195, 250));
  p.drawEllipse(QRectF(26, 26, 34, 12));
  p.setBrush(Qt::NoBrush);
  p.drawArc(QRectF(26, 37, 34, 12), 180 * 16, 180 * 16);

  // The arrow from the sheet into the drum.
  QPainterPath arrow;
  arrow.moveTo(30, 44);
  arrow.lineTo(40, 44);
  arrow.lineTo(40, 39);
  arrow.lineTo(50, 48);
  arrow.lineTo(40, 57);
  arrow.lineTo(40, 52);
  arrow.lineTo(30, 52);
  arrow.closeSubpath();
  p.setPen(QPen(QColor(20, 90, 20), 1.5));
  p.setBrush(QColor(60, 180, 60));
  p.drawPath(arrow);
  return pixmap;
}

}  // namespace

QIcon ProgramIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64}) icon.addPixmap(Draw(size));
  return icon;
}

}  // namespace lomaxit::app
