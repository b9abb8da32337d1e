// What the Kelbus tools show the same way: result codes, numbers in one
// fixed locale, volts as track-bar positions; and how they look for boards
// again.
#pragma once
#include <QString>

#include <cstdint>
#include <optional>

namespace tools {

// A Kelbus result code as the tools show it: "Error " and the code in decimal.
QString ErrorText(uint32_t code);

// `value` with `decimals` digits after the point, as printf's "%.Nf" in the
// C locale: the same text whatever the user's locale, exact halves to even.
QString Fixed(double value, int decimals);

// Volts as a track-bar position in millivolts: times 1000, rounded half to
// even. Values beyond any bar's reach (and NaN) stop at its ends.
int MilliVolts(double volts);

// A number typed by the user or shown by a tool, read in the C locale: an
// optional sign, digits with '.' as the point, an optional exponent, blanks
// around it allowed. Anything else, and infinities and NaN, is not a number.
std::optional<double> Number(const QString& text);

// Formatting and parsing in the C locale for the whole program.
void UseFixedLocale();

// Looks for boards again: ClearDevices lets go of the boards that no longer
// answer and frees the slots of those already gone, then GetDevices scans;
// its mask of the slots that open. A board unplugged and plugged back comes
// into a free slot; without the probe its old slot would still claim it, as
// the scan skips a path a slot holds.
uint32_t FindBoardsAgain();

// Whether a Kelbus result says the board is not there: none present (2),
// removed (1617) or no longer connected (1167).
bool BoardGone(uint32_t code);

}  // namespace tools
