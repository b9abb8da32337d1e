// What the Kelbus tools show the same way: result codes, numbers in one
// fixed locale, volts as track-bar positions, the system beep.
#pragma once
#include <QString>

#include <cstdint>

namespace tools {

// A Kelbus result code as the tools show it: "Error " and the code in decimal.
QString ErrorText(uint32_t code);

// `value` with `decimals` digits after the point, as printf's "%.Nf" in the
// C locale: the same text whatever the user's locale, exact halves to even.
QString Fixed(double value, int decimals);

// Volts as a track-bar position in millivolts: times 1000, rounded half to
// even. Values beyond any bar's reach (and NaN) stop at its ends.
int MilliVolts(double volts);

// Formatting and parsing in the C locale for the whole program.
void UseFixedLocale();

}  // namespace tools
