/*
 * Draws a spinning bow tie into a cached bitmap. Advance moves the angle, may pump pending events,
 * and calls Paint, which renders and then repaints at once. paintEvent re-renders only when the
 * widget's size no longer matches the bitmap; otherwise it copies the cached picture. rows_ caches
 * scan-line pointers so render can write pixels directly.
 */
#include "spinner.h"

#include <QCoreApplication>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace uninstall {
namespace {

constexpr double kRadiansPerStep = 0.006135923151542564919;  // 2π / 1024
constexpr double kHalfSqrt2 = 0.7071067811865475245;         // 1/√2: a quarter turn wide
// Multiplying a level by this puts it in the blue, green and red bytes: 128 gives 0x808080.
constexpr uint32_t kGrey = 0x10101;
constexpr uint32_t kOpaque = 0xFF000000;

}  // namespace

// Every pixel is painted, so Qt need not clear the background first.
TSpinner::TSpinner(QWidget* owner) : QWidget(owner) { setAttribute(Qt::WA_OpaquePaintEvent); }

void TSpinner::Paint() {
  render();
  repaint();
}

void TSpinner::Advance(int32_t n) {
  int32_t old = angle_;
  // Angle 1000 plus 30 gives 6; a negative sum such as -5 stays -5.
  angle_ = static_cast<int32_t>((int64_t{angle_} + n) % 1024);
  // With an interval of 64, going from 60 to 70 gives remainders 60 and 6, so events run; wrapping
  // from 1020 to 6 also triggers it.
  if (old % pumpInterval_ != angle_ % pumpInterval_) QCoreApplication::processEvents();
  Paint();
}

void TSpinner::paintEvent(QPaintEvent*) {
  if (width() == 0 || height() == 0) return;
  if (bitmap_.size() != size()) render();
  QPainter(this).drawImage(0, 0, bitmap_);
}

void TSpinner::render() {
  const int w = width(), h = height();
  if (w == 0 || h == 0) return;
  // A size change needs a new image, and the old row pointers become invalid.
  if (bitmap_.width() != w || bitmap_.height() != h) {
    bitmap_ = QImage(w, h, QImage::Format_RGB32);
    rows_.clear();
  }
  // A copy of the bitmap handed out shares its pixels; writing must not reach it.
  if (rows_.empty() || rows_[0] != reinterpret_cast<uint32_t*>(bitmap_.bits())) {
    rows_.resize(static_cast<size_t>(h));
    for (int y = 0; y < h; ++y)
      rows_[static_cast<size_t>(y)] = reinterpret_cast<uint32_t*>(bitmap_.scanLine(y));
  }
  // One step is 1/1024 of a turn: angle 256 is a quarter turn.
  const double theta = angle_ * kRadiansPerStep;
  const double c = std::cos(theta), s = std::sin(theta);
  // The disc's radius is half of the shorter side.
  const double cx = w * 0.5, cy = h * 0.5, r = std::min(cx, cy);
  // The alpha byte is forced to opaque over the button colour's RGB.
  const uint32_t background = kOpaque | (palette().color(QPalette::Button).rgb() & 0xFFFFFF);
  for (int y = 0; y < h; ++y) {
    uint32_t* row = rows_[static_cast<size_t>(y)];
    for (int x = 0; x < w; ++x) {
      const double dx = x - cx, dy = y - cy, sq = dx * dx + dy * dy;
      uint32_t pixel = background;
      if (sq < r * r) {
        const double d = std::sqrt(sq);
        // The centre pixel is set to white directly, which avoids dividing by a zero distance.
        if (d == 0) {
          pixel = kOpaque | 255 * kGrey;
        } else if (std::abs(c * dx + s * dy) / d > kHalfSqrt2) {
          // Brightness falls from 255 at the centre toward 0 at the rim: with r = 50 and d = 25,
          // 127.5 rounds to 128.
          auto g = static_cast<uint32_t>(std::nearbyint(255 - d * (255 / r)));
          pixel = kOpaque | g * kGrey;
        }
      }
      row[x] = pixel;
    }
  }
}

void Advance(TSpinner* spinner, int32_t n) {
  if (spinner != nullptr) spinner->Advance(n);
}

}  // namespace uninstall
