#include "toolkit.h"

#include <QLocale>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tools {

QString ErrorText(uint32_t code) { return QStringLiteral("Error ") + QString::number(code); }

QString Fixed(double value, int decimals) {
  char text[400];  // the longest double in fixed notation, with its decimals
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value,
                                       std::chars_format::fixed, decimals);
  return ec == std::errc() ? QString::fromLatin1(text, end - text) : QString();
}

int MilliVolts(double volts) {
  constexpr double Reach = 1e6;  // millivolts; any bar's range lies well within
  const double mv = std::nearbyint(volts * 1000);
  if (std::isnan(mv)) return -int(Reach);
  return int(std::clamp(mv, -Reach, Reach));
}

void UseFixedLocale() { QLocale::setDefault(QLocale::c()); }

}  // namespace tools
