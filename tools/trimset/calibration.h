// Trimset's calibration arithmetic, apart from the window:
//   - the unset marker of offset and gain: the quiet NaN 0xFFF8000000000000,
//     compared bit for bit, so an offset of 0.0 or a gain of 1.0 is set;
//   - a range's span, zero count and suggested voltages;
//   - offset and gain from what the user expects and what the board shows;
//   - the corrected count of a raw count, the table file built from it, the
//     formula shown for software calibration and the rows of the listing.
// Doubles are rounded to integers half to even (std::nearbyint).
#pragma once
#include <QByteArray>
#include <QRect>
#include <QString>

#include <cstdint>

namespace trimset {

double Unset();
bool IsUnset(double value);

// What the wizard works with for one range code (0-7): bit 0 bipolar; the
// span is 20 V bipolar, 10 V unipolar, halved with bit 1, divided by five
// with bit 2.
struct TRange {
  bool Bipolar = false;
  double VoltsPerCount = 0;
  double CountsPerVolt = 0;
  double Zero = 0;  // the count of 0 V
  // What to apply on the Offset and Gain pages: 2.5 % and 97.5 % of the
  // full scale, in volts.
  double OffsetVolts = 0;
  double GainVolts = 0;
};
TRange RangeOf(int index);

// The offset in counts that makes the raw reading `observed` read
// `expected` (both in volts); unset when the arithmetic does not give a
// finite number.
double OffsetFrom(double expected, double observed, const TRange& range);
// The gain that, after the offset, makes the reading `observed` (already
// corrected by the offset) read `expected`; unset on a zero or non-finite
// divisor or result.
double GainFrom(double expected, double observed, double offset, const TRange& range);

// raw × gain + offset, rounded, held to 0-65535.
uint16_t CalibratedCount(uint16_t raw, double gain, double offset);

// The table file: the corrected count of every raw count 0-65535, 16-bit
// little-endian, no header.
constexpr int TableEntries = 65536;
QByteArray TableFile(double gain, double offset);

// "CalCounts = G * RawCounts - O": the gain to 6 decimals, the negated
// offset to 2, each in its shortest form of up to 15 significant digits.
QString Formula(double gain, double offset);

// The listing of the table: one row of ListingRowHeight pixels per raw count.
constexpr int ListingRowHeight = 16;
struct TRows {
  int First = 0;
  int Last = -1;  // none when below First
};
// The rows that fall inside `area` of the listing.
TRows ListingRows(const QRect& area);
// "RRRR > CCCC": the raw count and its corrected count in hex.
QString ListingRow(int raw, double gain, double offset);

}  // namespace trimset
