// The simulated product table: one row per product ID range, naming the
// firmware models a board of that product carries. The bus plugs every
// board with the models of its row; a product without a row has only the
// requests every board answers (kelsim/usb.h).
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "kelsim/adc_board.h"
#include "kelsim/dio_board.h"

namespace kelsim {

struct Product {
  uint16_t first;
  uint16_t last;
  std::optional<AdcParams> adc;  // the analog-input model
};

KELSIM_API std::span<const Product> Products();
// The row of a product ID; null when it has none.
KELSIM_API const Product* FindProduct(uint16_t pid);
// The digital I/O of a product ID (a table of its own beside the rows);
// null when it has none.
KELSIM_API const DioParams* FindDio(uint16_t pid);
// Adds the models of the board's product to it.
KELSIM_API void AddProductModels(UsbBoard& board);

}  // namespace kelsim
