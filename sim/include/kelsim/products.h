// The simulated product table: rows of product ID ranges, each naming
// firmware models a board of that product carries. A product may have rows
// in several blocks of the table (one per family); the bus plugs every board
// with the models of all its rows, and with what every board carries: the
// requests of kelsim/usb.h, the EEPROM (kelsim/storage_board.h) and the USB
// controller (kelsim/utility_board.h) and the firmware-2.0 extras
// (kelsim/extras_board.h).
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "kelsim/adc_board.h"
#include "kelsim/counter_board.h"
#include "kelsim/dac_board.h"
#include "kelsim/dac_stream_board.h"
#include "kelsim/dio_board.h"

namespace kelsim {

struct Product {
  uint16_t first;
  uint16_t last;
  std::optional<AdcParams> adc{};  // the analog-input model
  // Counters, flash and the stream FIFO.
  std::optional<CounterParams> counters{};
  uint32_t flashSectors = 0;
  bool fifo = false;
  // The USB watchdog with its isolated inputs (kelsim/watchdog_board.h).
  bool watchdog = false;
  // The immediate analog outputs (kelsim/dac_board.h).
  std::optional<DacParams> dac{};
  // The analog-output stream (kelsim/dac_stream_board.h); the boards that
  // stream their outputs through the digital stream have the digital-I/O
  // model's writing stream.
  DacStreamKind dacStream = DacStreamKind::None;
};

KELSIM_API std::span<const Product> Products();
// The first row of a product ID; null when it has none.
KELSIM_API const Product* FindProduct(uint16_t pid);
// The digital I/O of a product ID (a table of its own beside the rows);
// null when it has none.
KELSIM_API const DioParams* FindDio(uint16_t pid);
// The endpoints of a product's boards: the default ones, and the slow-wave
// output pipe on the boards that have one.
KELSIM_API std::vector<Pipe> ProductPipes(uint16_t pid);
// Adds the models of the board's product to it.
KELSIM_API void AddProductModels(UsbBoard& board);

}  // namespace kelsim
