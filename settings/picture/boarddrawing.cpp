/*
 * Paints a stylised circuit board into an image in three layers: the board with its shadow and
 * mounting holes, then copper traces, then the parts, with each later layer covering the earlier
 * ones. The LED, headers, jumper and connectors are placed around the centres of the layout's
 * rectangles, so they follow any change in that layout. Chips, passives and traces use fixed pixel
 * coordinates and do not follow it. All helpers share one QPainter and set the pen and brush they
 * need before drawing instead of restoring the old state.
 */
#include "boarddrawing.h"

#include <QPainter>
#include <QPainterPath>

#include "layout.h"

namespace setup {
namespace {

using layout::TSpot;

const QColor kMask(24, 104, 62);        // solder mask
const QColor kTrace(40, 132, 80);       // copper under the mask
const QColor kSilk(236, 240, 232);      // silkscreen
const QColor kPad(196, 170, 96);        // tinned copper
const QColor kChip(38, 38, 42);         // moulded packages
const QColor kMetal(172, 176, 182);     // connector shells
const QColor kMetalDark(120, 124, 130);

// For example, left 100 and width 40 give x 120.
QPointF Centre(const TSpot& s) { return {s.left + s.width / 2.0, s.top + s.height / 2.0}; }

void Board(QPainter& p) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(214, 214, 214));
  // The shadow is offset 4 px right and down and is 4 px taller. It is drawn first so the board,
  // at 34..560 by 40..480, hides all of it but a sliver along the right and bottom edges.
  p.drawRoundedRect(QRectF(38, 44, 526, 444), 14, 14);  // shadow
  p.setBrush(kMask);
  p.setPen(QPen(QColor(14, 70, 40), 2));
  p.drawRoundedRect(QRectF(34, 40, 526, 440), 14, 14);
  p.setPen(Qt::NoPen);
  // Each hole sits 22 px in from a board corner (56 − 34, 560 − 538). It is a radius-9 pad with a
  // radius-5 white centre, which leaves a 4 px ring.
  for (QPointF hole : {QPointF(56, 62), QPointF(538, 62), QPointF(56, 458), QPointF(538, 458)}) {
    p.setBrush(kPad);
    p.drawEllipse(hole, 9, 9);
    p.setBrush(Qt::white);
    p.drawEllipse(hole, 5, 5);
  }
}

void Traces(QPainter& p) {
  p.setPen(QPen(kTrace, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // Bus from the controller to the I/O connector.
  for (int i = 0; i < 12; ++i) {
    // The 12 lines leave the controller 4 px apart (y 226..270) and fan out to 13 px apart (y
    // 176..319) before running straight to x 506.
    const double y = 176 + i * 13;
    p.drawPolyline(QPolygonF{QPointF(318, 226 + i * 4), QPointF(440, y), QPointF(506, y)});
  }
  // USB data and power to the controller; power from the jack to the regulator.
  p.drawPolyline(QPolygonF{QPointF(96, 220), QPointF(150, 220), QPointF(222, 236)});
  p.drawPolyline(QPolygonF{QPointF(96, 234), QPointF(150, 234), QPointF(222, 248)});
  p.drawPolyline(QPolygonF{QPointF(86, 403), QPointF(150, 403)});
  p.drawPolyline(QPolygonF{QPointF(180, 403), QPointF(240, 403), QPointF(270, 300)});
  p.drawPolyline(QPolygonF{QPointF(74, 291), QPointF(120, 291), QPointF(150, 396)});
  p.drawPolyline(QPolygonF{QPointF(82, 110), QPointF(230, 110), QPointF(256, 202)});
  p.drawPolyline(QPolygonF{QPointF(84, 143), QPointF(200, 143), QPointF(236, 204)});
}

void Outline(QPainter& p, const QRectF& r) {
  p.setPen(QPen(kSilk, 1.5));
  p.setBrush(Qt::NoBrush);
  p.drawRect(r);
}

void Chip(QPainter& p, const QRectF& body, int pinsPerSide, bool quad) {
  p.setPen(Qt::NoPen);
  p.setBrush(kPad);
  // Dividing by pins + 1 leaves an equal gap at both ends. For example, the controller's 88 px
  // side with 16 pins gives a pitch of about 5.18, so the first pin is centred near x 231.2.
  const double pitchX = body.width() / (pinsPerSide + 1);
  const double pitchY = body.height() / (pinsPerSide + 1);
  for (int i = 1; i <= pinsPerSide; ++i) {
    p.drawRect(QRectF(body.left() + i * pitchX - 1.5, body.top() - 6, 3, 6));
    p.drawRect(QRectF(body.left() + i * pitchX - 1.5, body.bottom(), 3, 6));
    if (quad) {
      p.drawRect(QRectF(body.left() - 6, body.top() + i * pitchY - 1.5, 6, 3));
      p.drawRect(QRectF(body.right(), body.top() + i * pitchY - 1.5, 6, 3));
    }
  }
  // The body is painted after the pins, so only their 6 px outer parts show.
  p.setBrush(kChip);
  p.drawRect(body);
  p.setBrush(QColor(70, 70, 76));
  p.drawEllipse(body.topLeft() + QPointF(7, 7), 3, 3);  // pin 1
}

void Passive(QPainter& p, QPointF at, bool across, QColor body) {
  // When `across` is set the part stands upright at 8×16. The full rectangle is pad, and the body
  // is inset 4 px at each end. For example, a part lying at (210, 170) has pad 202..218 and body
  // 206..214.
  const QRectF r = across ? QRectF(at.x() - 4, at.y() - 8, 8, 16) : QRectF(at.x() - 8, at.y() - 4, 16, 8);
  p.setPen(Qt::NoPen);
  p.setBrush(kPad);
  p.drawRect(r);
  p.setBrush(body);
  p.drawRect(across ? r.adjusted(0, 4, 0, -4) : r.adjusted(4, 0, -4, 0));
}

void Led(QPainter& p) {
  const QPointF c = Centre(layout::kLed);
  Outline(p, QRectF(c.x() - 18, c.y() - 8, 36, 16));
  Passive(p, c, false, QColor(120, 230, 120));
  p.setPen(Qt::NoPen);
  // The translucent ellipse over the body stands for the LED's glow.
  p.setBrush(QColor(190, 255, 190, 160));
  p.drawEllipse(c, 4, 3);
}

void PinHeader(QPainter& p, QPointF centre, int pins, double pitch) {
  // Each pin is centred in its own pitch-wide cell. For example, 5 pins at pitch 9 make a body 45
  // wide with pin centres 4.5, 13.5, … from its left edge. The silk outline keeps a 3 px margin.
  const double width = pins * pitch;
  const QRectF body(centre.x() - width / 2, centre.y() - pitch / 2, width, pitch);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(28, 28, 30));
  p.drawRect(body);
  for (int i = 0; i < pins; ++i) {
    const QPointF pin(body.left() + pitch * (i + 0.5), centre.y());
    p.setBrush(kPad);
    p.drawRect(QRectF(pin.x() - 2.5, pin.y() - 2.5, 5, 5));
  }
  Outline(p, body.adjusted(-3, -3, 3, 3));
}

void SubUSB(QPainter& p) { PinHeader(p, Centre(layout::kSubUSB), 5, 9); }

void PowerJumper(QPainter& p) {
  const QPointF c = Centre(layout::kPowerJumper);
  PinHeader(p, c, 3, 14);
  // The cap on the right pair.
  p.setPen(QPen(Qt::black, 1));
  p.setBrush(QColor(40, 40, 150));
  // The 14 px pitch puts pin centres at c.x − 14, c.x and c.x + 14. The cap runs from c.x − 5 to
  // c.x + 21, covering the middle and right pins.
  p.drawRoundedRect(QRectF(c.x() - 5, c.y() - 9, 26, 18), 3, 3);
  p.setPen(Qt::NoPen);
  p.setBrush(kSilk);
  // The mark lies at x −24..−20 and y +12..+16. That is just left of the body's −21 edge and below
  // the outline's +10 edge, so it stays clear of both.
  p.drawRect(QRectF(c.x() - 24, c.y() + 12, 4, 4));  // pin 1 mark
}

void USBSocket(QPainter& p) {
  const QPointF c = Centre(layout::kUSB);
  // The shell spans −40..+32 around the centre, so it sits 4 px left of centre.
  const QRectF shell(c.x() - 40, c.y() - 28, 72, 56);
  p.setPen(QPen(kMetalDark, 2));
  p.setBrush(kMetal);
  p.drawRect(shell);
  // The square socket face, its two chamfered corners on top.
  QPainterPath face;
  const QRectF f(shell.left() + 6, shell.top() + 10, 30, 36);
  face.moveTo(f.left(), f.bottom());
  face.lineTo(f.left(), f.top() + 8);
  face.lineTo(f.left() + 8, f.top());
  face.lineTo(f.right() - 8, f.top());
  face.lineTo(f.right(), f.top() + 8);
  face.lineTo(f.right(), f.bottom());
  face.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(40, 40, 44));
  p.drawPath(face);
  p.setBrush(Qt::white);
  // The white contact block is inset 9 px on both sides, 11 px from the top and 9 px from the
  // bottom, leaving 12×16.
  p.drawRect(f.adjusted(9, 11, -9, -9));
}

void DCJack(QPainter& p) {
  const QPointF c = Centre(layout::kDCIn);
  const QRectF body(c.x() - 36, c.y() - 20, 70, 40);
  p.setPen(QPen(QColor(10, 10, 10), 2));
  p.setBrush(QColor(30, 30, 32));
  p.drawRoundedRect(body, 4, 4);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(60, 60, 64));
  // The barrel opening is a radius-13 circle 16 px from the body's left end, with a radius-4 pin
  // inside it.
  p.drawEllipse(QPointF(body.left() + 16, c.y()), 13, 13);
  p.setBrush(kMetal);
  p.drawEllipse(QPointF(body.left() + 16, c.y()), 4, 4);
}

void MainConnector(QPainter& p) {
  const QPointF c = Centre(layout::kMainConn);
  const QRectF shell(c.x() - 34, c.y() - 172, 68, 344);
  p.setPen(QPen(kMetalDark, 2));
  p.setBrush(kMetal);
  p.drawRect(shell);
  const QRectF face = shell.adjusted(12, 14, -12, -14);
  p.setBrush(QColor(28, 28, 30));
  p.drawRect(face);
  p.setPen(Qt::NoPen);
  p.setBrush(kPad);
  for (int i = 0; i < 34; ++i) {
    // The 34 contact rows run from 6 px below the face top to 6 px above its bottom. The face is
    // 316 tall, so rows are (316 − 12) / 33 ≈ 9.21 px apart.
    const double y = face.top() + 6 + i * (face.height() - 12) / 33.0;
    p.drawRect(QRectF(face.left() + 7, y - 1.5, 8, 3));
    p.drawRect(QRectF(face.right() - 15, y - 1.5, 8, 3));
  }
  for (double y : {shell.top() + 7, shell.bottom() - 7}) {  // mounting screws
    p.setBrush(kMetalDark);
    p.drawEllipse(QPointF(c.x(), y), 5, 5);
  }
}

void Parts(QPainter& p) {
  Chip(p, QRectF(226, 206, 88, 88), 16, true);  // controller
  // The outline stands 12 px outside the controller body (214 vs 226), which leaves room for its 6
  // px pins.
  Outline(p, QRectF(214, 194, 112, 112));
  Chip(p, QRectF(360, 120, 58, 26), 8, false);  // converters
  Chip(p, QRectF(360, 350, 58, 26), 8, false);
  Chip(p, QRectF(150, 388, 30, 30), 2, false);  // regulator
  p.setPen(Qt::NoPen);
  p.setBrush(kMetal);
  p.drawRoundedRect(QRectF(250, 320, 40, 14), 7, 7);  // crystal
  // The passives form two rows of six above (y 170) and below (y 340) the controller, and two
  // upright columns of six at x 450, all 22 px apart.
  for (int i = 0; i < 6; ++i) {
    Passive(p, QPointF(210 + i * 22, 170), false, QColor(60, 48, 36));
    Passive(p, QPointF(210 + i * 22, 340), false, QColor(160, 120, 70));
    Passive(p, QPointF(450, 120 + i * 22), true, QColor(60, 48, 36));
    Passive(p, QPointF(450, 290 + i * 22), true, QColor(160, 120, 70));
  }
  // The connectors and headers are painted last, over any trace that runs under them.
  Led(p);
  SubUSB(p);
  PowerJumper(p);
  USBSocket(p);
  DCJack(p);
  MainConnector(p);
}

}  // namespace

QImage DrawBoard() {
  QImage image(layout::kPictureWidth, layout::kPictureHeight, QImage::Format_RGB888);
  // The white fill shows around the board, which covers only 34..564 by 40..488.
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  Board(p);
  Traces(p);
  Parts(p);
  return image;
}

}  // namespace setup
