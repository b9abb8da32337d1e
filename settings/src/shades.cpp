/*
 * Gives each highlight kind its style, and tints a ring into an RGB32 picture. BlendRing maps
 * columns 0..a and rows 0..b onto a disc of radius 1 and weights each pixel inside it with
 * RingWeight. It then mixes each byte toward the kind's colour by that weight times strength, in
 * blue, green, red order.
 */
#include "shades.h"

#include <cmath>
#include <cstdint>

namespace setup {

const THighlightStyle& StyleOf(THighlightType type) {
  static const THighlightStyle styles[] = {
      {QColor(0, 0, 255), 0.25f, 1.0f, 0.5f, "&Options", "Options"},
      {QColor(255, 255, 0), 0.5f, 1.0f, 0.75f, "&Settings", "Settings"},
      {QColor(255, 0, 0), 0.5f, 1.0f, 0.75f, "&Calibration", "Calibration"},
  };
  // The enum's value is the index (htOptions 0, htSettings 1, htCalibration 2), so the rows must
  // keep the enum's order.
  return styles[type];
}

namespace {

// The ring's weight at squared radius r2 (below 1): a flat 0.16 inside radius
// 0.77, then a peak of 1 at radius 0.875 falling to 0 at the edge.
float RingWeight(float r2) {
  // 0.5929 is 0.77 squared. At radius 0.77 the slope also gives 1 - 0.105 * 8 = 0.16, so the two
  // parts meet; it gives 1 at 0.875 and 0 at 1.
  if (r2 < 0.5929f) return 0.16f;
  return 1.0f - std::fabs(std::sqrt(r2) - 0.875f) * 8.0f;
}

uint8_t Mix(float m, uint8_t under, float l, int colour) {
  const float v = m * static_cast<float>(under) + l * static_cast<float>(colour);
  return static_cast<uint8_t>(std::nearbyint(v));
}

}  // namespace

void BlendRing(QImage& picture, int a, int b, bool hover, QColor colour, float strength) {
  if (a < 1 || b < 1 || picture.format() != QImage::Format_RGB32) return;
  const float sx = 2.0f / static_cast<float>(a);
  const float sy = 2.0f / static_cast<float>(b);
  const int lastRow = std::min(b, picture.height() - 1);
  const int lastColumn = std::min(a, picture.width() - 1);
  for (int y = 0; y <= lastRow; ++y) {
    uint8_t* row = picture.scanLine(y);
    const float v = sy * static_cast<float>(y) - 1.0f;
    for (int x = 0; x <= lastColumn; ++x) {
      const float u = sx * static_cast<float>(x) - 1.0f;
      const float r2 = u * u + v * v;
      if (r2 >= 1.0f) continue;
      uint8_t* px = row + 4 * x;
      uint8_t under[4] = {px[0], px[1], px[2], px[3]};
      float h = RingWeight(r2);
      // Only the outer band is doubled, and past 1 it folds back over white. At r = 0.8 the weight
      // 0.4 doubles to 0.8, blended over the picture. At r = 0.875 the weight 1 doubles to 2 and
      // folds to 0, leaving the pixel white.
      if (hover && r2 >= 0.5929f) {
        h *= 2.0f;
        if (h > 1.0f) {
          h = 2.0f - h;
          under[0] = under[1] = under[2] = 255;
          under[3] = 0;
        }
      }
      const float l = h * strength;
      const float m = 1.0f - l;
      px[0] = Mix(m, under[0], l, colour.blue());
      px[1] = Mix(m, under[1], l, colour.green());
      px[2] = Mix(m, under[2], l, colour.red());
      px[3] = under[3];
    }
  }
}

}  // namespace setup
