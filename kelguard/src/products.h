// The products the scan takes into the table, with their capabilities.
#pragma once
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "device.h"

namespace kelguard {

struct TProduct {
  uint32_t PID;
  TPIDCaps Caps;
};

inline constexpr TProduct Products[] = {
    {0x8080, {.RootClock = 0.0, .bGetName = true, .bCanWDGInit = true}},
    {0x8081, {.RootClock = 0.0, .bGetName = true, .bCanWDGInit = true}},
};

// Null for a product the library does not serve.
inline const TProduct* FindProduct(uint32_t PID) {
  auto it = std::ranges::find(Products, PID, &TProduct::PID);
  return it == std::end(Products) ? nullptr : &*it;
}

}  // namespace kelguard
