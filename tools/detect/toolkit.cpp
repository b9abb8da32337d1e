/*
 * Implements the shared display and parsing helpers with the charconv functions, which never
 * consult the locale, so a value prints and parses the same on every machine. The board lookup
 * calls ClearDevices before GetDevices, and that order is what the header's replug case relies on.
 */
#include "toolkit.h"

#include <QLocale>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>

#include "kelbus.h"
#include "win/base.h"

namespace tools {

QString ErrorText(uint32_t code) { return QStringLiteral("Error ") + QString::number(code); }

QString Fixed(double value, int decimals) {
  char text[400];  // the longest double in fixed notation, with its decimals
  // With a precision, fixed-form to_chars writes the rounded value. If the buffer were too short,
  // ec would be value_too_large and the caller would get an empty string.
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value,
                                       std::chars_format::fixed, decimals);
  return ec == std::errc() ? QString::fromLatin1(text, end - text) : QString();
}

int MilliVolts(double volts) {
  constexpr double Reach = 1e6;  // millivolts; any bar's range lies well within
  // For example, 1.25 V gives 1250, and 1e9 V gives 1e12, which the clamp holds at 1e6.
  const double mv = std::nearbyint(volts * 1000);
  // The clamp would pass a NaN straight through, and converting a NaN to int is undefined, so NaN
  // is caught here and placed at the low end.
  if (std::isnan(mv)) return -int(Reach);
  return int(std::clamp(mv, -Reach, Reach));
}

std::optional<double> Number(const QString& text) {
  QByteArray latin = text.trimmed().toLatin1();
  const char* first = latin.constBegin();
  const char* last = latin.constEnd();
  // from_chars takes no '+', and would read "inf" and "nan".
  const bool plus = first != last && *first == '+';
  if (plus) ++first;
  if (first == last) return std::nullopt;
  const char c = *first;
  // Only a digit, a point or an unsigned minus may start the number. So "+3.5" reads 3.5, while
  // "+-1", "inf" and "nan" fail here.
  if (!(std::isdigit(uchar(c)) || c == '.' || (c == '-' && !plus))) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  // Trailing text, as in "1.5V", fails because end stops before last.
  if (ec != std::errc() || end != last || !std::isfinite(value)) return std::nullopt;
  return value;
}

void UseFixedLocale() { QLocale::setDefault(QLocale::c()); }

uint32_t FindBoardsAgain() {
  ClearDevices();
  return GetDevices();
}

bool BoardGone(uint32_t code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_DEVICE_NOT_CONNECTED ||
         code == ERROR_DEVICE_REMOVED;
}

}  // namespace tools
