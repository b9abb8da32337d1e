/*
 * Paints a three-pin jumper as a raster image built pixel by pixel. DrawJumper lays out the base,
 * the jumper cap and the pins on a horizontal work image, and TurnJumper turns that image into one
 * of four orientations for display. TThreeJumper keeps the look (colours, border, state) and on
 * every paint rebuilds both images from its current size, using the parent radio panel's
 * background when there is one. A click cycles the state from left to right and, when open is
 * allowed, to open. Switching between a horizontal and a vertical orientation swaps the control's
 * width and height after a paint.
 */
#include "jumper.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include <cmath>
#include <optional>

#include "popup.h"

namespace setup {
namespace {

// Shapes are drawn the way the board drawings were made: right and bottom
// coordinates exclusive, the pen one pixel wide along the inside of the shape.
struct TBox {
  int left, top, right, bottom;
};

bool InEllipse(const TBox& e, double x, double y) {
  // The point is scaled by the radii around the centre and lies inside when it falls within the
  // unit circle. Example: box 0 to 10 by 0 to 6 has centre (5, 3) and radii 5 and 3; the point (9,
  // 3) gives dx 0.8 and dy 0, so it is inside.
  const double rx = (e.right - e.left) / 2.0, ry = (e.bottom - e.top) / 2.0;
  if (rx <= 0 || ry <= 0) return false;
  const double dx = (x - (e.left + rx)) / rx, dy = (y - (e.top + ry)) / ry;
  return dx * dx + dy * dy <= 1.0;
}

// A rectangle with corners rounded by an ellipse of cw x ch; 0 x 0 is square.
bool InRoundRect(const TBox& r, int cw, int ch, int x, int y) {
  if (x < r.left || x >= r.right || y < r.top || y >= r.bottom) return false;
  if (cw <= 0 || ch <= 0) return true;
  const double px = x + 0.5, py = y + 0.5;
  // Only pixel centres in a corner zone, within half the corner size of two edges at once, are
  // tested against that corner's ellipse; every other pixel of the box is inside.
  const bool nearLeft = px < r.left + cw / 2.0, nearRight = px > r.right - cw / 2.0;
  const bool nearTop = py < r.top + ch / 2.0, nearBottom = py > r.bottom - ch / 2.0;
  if (!((nearLeft || nearRight) && (nearTop || nearBottom))) return true;
  const int ex = nearLeft ? r.left : r.right - cw;
  const int ey = nearTop ? r.top : r.bottom - ch;
  return InEllipse({ex, ey, ex + cw, ey + ch}, px, py);
}

void DrawShape(QImage& img, const TBox& box, int cw, int ch, std::optional<QColor> pen,
               QColor brush) {
  auto inside = [&](int x, int y) { return InRoundRect(box, cw, ch, x, y); };
  for (int y = std::max(0, box.top); y < std::min(img.height(), box.bottom); ++y) {
    auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = std::max(0, box.left); x < std::min(img.width(), box.right); ++x) {
      if (!inside(x, y)) continue;
      // A pixel is an edge pixel when any of its four neighbours lies outside the shape, which
      // gives a one-pixel pen along the inside; with no pen, edge pixels take the brush.
      const bool edge = !inside(x - 1, y) || !inside(x + 1, y) || !inside(x, y - 1) ||
                        !inside(x, y + 1);
      row[x] = (edge && pen ? *pen : brush).rgb();
    }
  }
}

void DrawEllipse(QImage& img, const TBox& box, QColor brush) {
  for (int y = std::max(0, box.top); y < std::min(img.height(), box.bottom); ++y) {
    auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = std::max(0, box.left); x < std::min(img.width(), box.right); ++x)
      if (InEllipse(box, x + 0.5, y + 0.5)) row[x] = brush.rgb();
  }
}

// nearbyint under the default rounding mode rounds halves to even: 2.5 gives 2 and 3.5 gives 4.
int RoundHalfEven(double v) { return static_cast<int>(std::nearbyint(v)); }

}  // namespace

QImage DrawJumper(QSize work, const TJumperLook& look) {
  const int ww = work.width(), hw = work.height();
  QImage img(std::max(ww, 0), std::max(hw, 0), QImage::Format_RGB32);
  if (img.isNull()) return img;
  img.fill(look.background);
  // Example at the default 43 x 18 size: p = 9 (41 / 4.5 is about 9.11), d = min(3, 4) = 3, g =
  // 21, hy = 9 and k = 6. The pins sit at x 10, 21 and 33 with radius 3, and the left cap spans x
  // 0 to 27, covering the left pin and the middle pin.
  const int p = RoundHalfEven((ww - 2) / 4.5);
  const int d = std::min(p / 3, RoundHalfEven((hw - 2) / 4.0));
  const int g = ww / 2;
  const int hy = hw / 2;
  const int k = (g - p + 1) / 2;
  const QColor black(0, 0, 0);
  // Corners rounded by ellipses of hw/2 make the base a pill; a single border draws its edge in
  // black, any other style in the base colour.
  DrawShape(img, {1, 1, ww - 1, hw - 1}, hw / 2, hw / 2,
            look.border == bsSingle ? black : look.base, look.base);
  if (look.state == jsLeft) DrawShape(img, {0, 0, g + k, hw}, 0, 0, black, look.jumper);
  if (look.state == jsRight) DrawShape(img, {g - k, 0, ww, hw}, 0, 0, black, look.jumper);
  for (int cx : {p + 1, g, ww - (p + 1)}) DrawEllipse(img, {cx - d, hy - d, cx + d, hy + d}, look.pin);
  return img;
}

QImage TurnJumper(const QImage& work, TOrientationType orientation) {
  const int ww = work.width(), hw = work.height();
  // For the across orientations the output has width and height swapped. Example: otRight maps
  // work pixel (i, j) to (hw - 1 - j, i), so a 43 x 18 work image becomes 18 x 43 with its left
  // end at the top.
  const bool across = orientation == otLeft || orientation == otRight;
  QImage out(across ? hw : ww, across ? ww : hw, QImage::Format_RGB32);
  for (int j = 0; j < hw; ++j) {
    for (int i = 0; i < ww; ++i) {
      const QRgb px = work.pixel(i, j);
      switch (orientation) {
        case otUp: out.setPixel(i, j, px); break;
        case otDown: out.setPixel(ww - 1 - i, hw - 1 - j, px); break;
        case otLeft: out.setPixel(j, ww - 1 - i, px); break;
        case otRight: out.setPixel(hw - 1 - j, i, px); break;
      }
    }
  }
  return out;
}

TThreeJumper::TThreeJumper(QWidget* parent) : QWidget(parent) { resize(43, 18); }

void TThreeJumper::SetJumperState(TJumperState state) {
  // An unchanged state, or open when open is not allowed, leaves the control as it is.
  if (state == look_.state || (state == jsOpen && !allowOpen_)) return;
  look_.state = state;
  update();
}

void TThreeJumper::SetAllowOpen(bool allow) {
  if (allow == allowOpen_) return;
  allowOpen_ = allow;
  // Disallowing open while the jumper is open falls back to the left state.
  if (!allow && look_.state == jsOpen) look_.state = jsLeft;
  update();
}

void TThreeJumper::SetOrientation(TOrientationType orientation) {
  if (orientation == orientation_) return;
  const auto across = [](TOrientationType o) { return o == otLeft || o == otRight; };
  // The flag is toggled rather than set, so going across and back before a paint cancels the swap.
  if (across(orientation) != across(orientation_)) swapPending_ = !swapPending_;
  orientation_ = orientation;
  update();
}

void TThreeJumper::SetBaseColor(QColor c) {
  if (c != look_.base) { look_.base = c; update(); }
}
void TThreeJumper::SetPinColor(QColor c) {
  if (c != look_.pin) { look_.pin = c; update(); }
}
void TThreeJumper::SetJumperColor(QColor c) {
  if (c != look_.jumper) { look_.jumper = c; update(); }
}
void TThreeJumper::SetBorderStyle(TBorderStyle style) {
  if (style != look_.border) { look_.border = style; update(); }
}

QColor TThreeJumper::Background() const {
  if (auto* panel = qobject_cast<const TRadioPanel*>(parentWidget()))
    return panel->palette().color(panel->backgroundRole());
  return QApplication::palette().color(QPalette::Button);
}

void TThreeJumper::paintEvent(QPaintEvent*) {
  const bool across = orientation_ == otLeft || orientation_ == otRight;
  // The work image always has the jumper lying horizontally; for across orientations the control's
  // height and width become its width and height.
  const QSize work = across ? QSize(height(), width()) : size();
  look_.background = Background();
  work_ = DrawJumper(work, look_);
  display_ = TurnJumper(work_, orientation_);
  // paintedOnce_ keeps the first paint from swapping, which treats the size the control was first
  // painted at as already matching its orientation.
  if (swapPending_) {
    swapPending_ = false;
    // Sizes may not change inside a paint; the new size repaints the control
    // in the new orientation.
    if (paintedOnce_)
      QTimer::singleShot(0, this, [this] { resize(height(), width()); });
  }
  QPainter painter(this);
  // Only the part of the image that fits the widget is drawn, since the turned image can differ
  // from the widget's size until a queued swap lands.
  painter.drawImage(QPoint(0, 0), display_, QRect(0, 0, width(), height()));
  paintedOnce_ = true;
}

void TThreeJumper::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
  switch (look_.state) {
    case jsOpen: look_.state = jsLeft; break;
    case jsLeft: look_.state = jsRight; break;
    // Right goes to open only when open is allowed, and otherwise back to left.
    case jsRight: look_.state = allowOpen_ ? jsOpen : jsLeft; break;
  }
  update();
  // Click is emitted after the state has changed, so handlers read the new state.
  emit Click();
}

}  // namespace setup
