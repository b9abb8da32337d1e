// The product table: what each USB product ID is and can do.
#pragma once
#include <cstdint>
#include <optional>

#include "device.h"

namespace kelbus {

// One row: a range of product IDs, the capabilities they share, and the few
// fields that follow from the ID within the range (Derive).
struct TProductRow {
  uint16_t First;
  uint16_t Last;
  TDeviceCaps Caps;
  // The analog-output stream's outputs per point; unset leaves the slot's.
  std::optional<int32_t> DACsUsed{};
  void (*Derive)(TProductRow& row, uint32_t PID) = nullptr;
};

// The row of a product ID with its derived fields applied (bGetName set);
// nullopt for an ID without a row.
std::optional<TProductRow> ProductRow(uint32_t PID);

}  // namespace kelbus
