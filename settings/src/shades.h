// The highlight kinds and the translucent ring a highlight blends over the
// board picture. Pictures here are 32 bits a pixel, bytes blue, green, red and
// a fourth byte (QImage::Format_RGB32 on a little-endian machine).
#pragma once
#include <QColor>
#include <QImage>
#include <QString>

namespace setup {

enum THighlightType { htOptions, htSettings, htCalibration };

// A kind's ring colour, its three strengths (0 = no tint, 1 = full colour)
// and the caption of its top-level menu entry.
struct THighlightStyle {
  QColor colour;
  float normal;
  float hover;
  float medium;
  const char* menuCaption;
  const char* menuName;  // component name stem of the top-level entry
};

const THighlightStyle& StyleOf(THighlightType type);

// Blends the ring into picture over columns 0..a and rows 0..b, in single
// precision, every component rounded half to even. hover blends the ring's
// middle band over white. Degenerate sizes (a or b below 1) leave it as is.
void BlendRing(QImage& picture, int a, int b, bool hover, QColor colour, float strength);

}  // namespace setup
