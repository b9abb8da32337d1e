/*
 * Turns a range index and measured readings into a gain and offset, and applies them to raw 16-bit
 * counts. RangeOf gives the range's counts-per-volt, zero and test voltages. OffsetFrom and
 * GainFrom use these to build the correction, and CalibratedCount applies it. TableFile, Formula
 * and ListingRow turn the same correction into a byte table, a formula text and hex listing rows.
 * One fixed bit pattern marks an unset value, and any non-finite result becomes that value.
 */
#include "calibration.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

namespace trimset {
namespace {

constexpr uint64_t UnsetBits = 0xFFF8000000000000;
constexpr double FullScale = 65536;
constexpr double BipolarZero = 32768;
constexpr double OffsetPoint = 1638.4;   // 2.5 % of full scale
constexpr double GainPoint = 63897.6;    // 97.5 % of full scale
constexpr double GainDecimals = 1e6;
constexpr double OffsetDecimals = 100;
constexpr int FormulaDigits = 15;

// As printf's "%.15g": the same text whatever the locale. Negative zero
// shows as 0.
QString General(double value) {
  char text[32];
  const auto [end, ec] =
      std::to_chars(text, text + sizeof text, value + 0.0, std::chars_format::general, FormulaDigits);
  return ec == std::errc() ? QString::fromLatin1(text, end - text) : QString();
}

double Finite(double value) { return std::isfinite(value) ? value : Unset(); }

}  // namespace

double Unset() { return std::bit_cast<double>(UnsetBits); }

bool IsUnset(double value) { return std::bit_cast<uint64_t>(value) == UnsetBits; }

// Bit 0 of the index picks bipolar, bit 1 halves the span and bit 2 fifths it. For example, index
// 5 gives a bipolar 4 V span with zero at 32768, which puts the offset point at -1.9 V and the
// gain point at 1.9 V.
TRange RangeOf(int index) {
  TRange r;
  r.Bipolar = (index & 1) != 0;
  int span = r.Bipolar ? 20 : 10;
  if (index & 2) span /= 2;
  if (index & 4) span /= 5;
  r.VoltsPerCount = span / FullScale;
  r.CountsPerVolt = FullScale / span;
  r.Zero = r.Bipolar ? BipolarZero : 0;
  r.OffsetVolts = (OffsetPoint - r.Zero) * r.VoltsPerCount;
  r.GainVolts = (GainPoint - r.Zero) * r.VoltsPerCount;
  return r;
}

double OffsetFrom(double expected, double observed, const TRange& range) {
  return Finite((expected - observed) * range.CountsPerVolt);
}

double GainFrom(double expected, double observed, double offset, const TRange& range) {
  // Gain scales counts measured from the offset-corrected zero. A zero or non-finite divisor gives
  // unset rather than infinity.
  const double a = range.Zero - offset;
  const double divisor = observed * range.CountsPerVolt + a;
  if (divisor == 0 || !std::isfinite(divisor)) return Unset();
  return Finite((expected * range.CountsPerVolt + a) / divisor);
}

// Written so that NaN, which only unset values give, lands on 0.
uint16_t CalibratedCount(uint16_t raw, double gain, double offset) {
  // Rounds in the current rounding mode, which by default sends halves to even. The result is
  // clamped to 0..65535.
  const double c = std::nearbyint(raw * gain + offset);
  if (!(c > 0)) return 0;
  return uint16_t(std::min(c, FullScale - 1));
}

QByteArray TableFile(double gain, double offset) {
  // Holds one two-byte entry per raw count, with the low byte first.
  QByteArray bytes(TableEntries * 2, Qt::Uninitialized);
  for (int i = 0; i < TableEntries; ++i) {
    const uint16_t c = CalibratedCount(uint16_t(i), gain, offset);
    bytes[2 * i] = char(c & 0xFF);
    bytes[2 * i + 1] = char(c >> 8);
  }
  return bytes;
}

QString Formula(double gain, double offset) {
  // Rounds the gain to six decimals. The offset is negated and rounded to two decimals, so an
  // offset of 3.2 prints as "- -3.2".
  const double g = std::nearbyint(gain * GainDecimals) / GainDecimals;
  const double o = std::nearbyint(-offset * OffsetDecimals) / OffsetDecimals;
  return QStringLiteral("CalCounts = ") + General(g) + QStringLiteral(" * RawCounts - ") + General(o);
}

TRows ListingRows(const QRect& area) {
  if (area.isEmpty()) return {};
  // Rows above the area's top clamp to 0, and the last row is capped at the table's end.
  return {std::max(area.top(), 0) / ListingRowHeight,
          std::min(area.bottom() / ListingRowHeight, TableEntries - 1)};
}

QString ListingRow(int raw, double gain, double offset) {
  const uint16_t c = CalibratedCount(uint16_t(raw), gain, offset);
  // Both values are printed as four uppercase hex digits, so raw 255 with count 4096 gives "00FF >
  // 1000".
  return QStringLiteral("%1 > %2")
      .arg(raw, 4, 16, QLatin1Char('0'))
      .arg(c, 4, 16, QLatin1Char('0'))
      .toUpper();
}

}  // namespace trimset
