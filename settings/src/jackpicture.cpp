#include "jackpicture.h"

#include <QPainter>
#include <QPainterPath>

namespace setup {

QImage PowerJackPicture() {
  QImage image(112, 48, QImage::Format_RGB888);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QFont font(QStringLiteral("Arial"));
  font.setPixelSize(11);
  font.setBold(true);
  p.setFont(font);
  p.setPen(Qt::black);
  p.drawText(QRect(0, 0, 30, 48), Qt::AlignCenter, QStringLiteral("GND"));
  p.drawText(QRect(82, 0, 30, 48), Qt::AlignCenter, QStringLiteral("+9V"));
  // The jack: an outer ring (the sleeve, negative) around the centre pin
  // (positive), each led out to its label.
  QPen line(Qt::black, 2);
  p.setPen(line);
  p.setBrush(Qt::NoBrush);
  p.drawArc(QRectF(38, 10, 28, 28), 40 * 16, 280 * 16);
  p.setBrush(Qt::black);
  p.drawEllipse(QPointF(52, 24), 4, 4);
  p.drawLine(QPointF(56, 24), QPointF(82, 24));
  p.drawLine(QPointF(38, 24), QPointF(30, 24));
  QPainterPath arrow;
  arrow.moveTo(82, 24);
  arrow.lineTo(76, 20);
  arrow.lineTo(76, 28);
  arrow.closeSubpath();
  p.fillPath(arrow, Qt::black);
  return image;
}

}  // namespace setup
