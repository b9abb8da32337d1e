#include "kelcommon/i8254.h"

#include <cmath>
#include <optional>

namespace kelcommon::i8254 {
namespace {

// Round as the processor does, halves to even; a value the rounding cannot
// hold faults.
std::optional<double> Round(double x) {
  if (!std::isfinite(x) || std::fabs(x) >= 0x1p63) return std::nullopt;
  return std::nearbyint(x);
}

struct TDivisors {
  double A;
  double B;
};

// The search: B from about √(RootClock / Hz) down, keeping the B whose pair
// comes closest (the larger B on a tie) and stopping at an exact pair or
// once A would pass 0xFFFF.
std::optional<TDivisors> SearchDivisors(double Hz, double RootClock) {
  if (!(Hz > 0) || !(RootClock > 0)) return std::nullopt;
  if (Hz * 4 >= RootClock) return TDivisors{2, 2};
  const double d = RootClock / Hz;
  const auto start = Round(std::sqrt(d));
  if (!start) return std::nullopt;
  auto error = [&](double n) -> std::optional<double> {
    const auto g = Round(d / n);
    if (!g) return std::nullopt;
    return std::fabs(Hz - RootClock / (n * *g));
  };
  auto best = error(*start);
  if (!best) return std::nullopt;
  double B = *start;
  for (double n = *start; n >= 2; --n) {
    const auto g = Round(d / n);
    if (!g) return std::nullopt;
    if (*g > 0xFFFF) break;
    const double e = std::fabs(Hz - RootClock / (n * *g));
    if (e == 0) {
      B = n;
      break;
    }
    if (e < *best) {
      best = e;
      B = n;
    }
  }
  const auto A = Round(d / B);
  if (!A) return std::nullopt;
  return TDivisors{*A, B};
}

}  // namespace

DWORD CounterDivisors(double& Hz, uint16_t& DivisorA, uint16_t& DivisorB, double RootClock) {
  const auto pair = SearchDivisors(Hz, RootClock);
  if (!pair) return ERROR_INVALID_DATA;
  // The board takes 16 bits: a larger divisor would run it at another rate.
  if (pair->A > 0xFFFF || pair->B > 0xFFFF) return ERROR_INVALID_PARAMETER;
  DivisorA = static_cast<uint16_t>(pair->A);
  DivisorB = static_cast<uint16_t>(pair->B);
  Hz = RootClock / (pair->A * pair->B);
  return ERROR_SUCCESS;
}

}  // namespace kelcommon::i8254
