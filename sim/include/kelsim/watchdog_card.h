// The PCI watchdog card: an 8254 (kelsim/chip8254.h) at offsets 0-3 of its
// base and a stop/start register at offset 7 (a read stops the watchdog,
// writing 0 starts it). Its status (offset 4) and temperature (offset 5) are
// plain latches a test sets with portio::SetPort. The watchdog itself does
// not run out: the card's clock is not simulated.
#pragma once
#include "kelsim/chip8254.h"
#include "kelsim/portio.h"

namespace kelsim::portio {

class KELSIM_API WatchdogCard final : public Card {
 public:
  using Card::Card;
  uint16_t DecodedPorts() const override { return 8; }
  uint8_t Read(uint16_t offset, uint8_t latch) override;
  void Write(uint16_t offset, uint8_t value) override;
  // Called with the port space's lock held, as Read and Write are.
  WatchdogState State() const;

 private:
  Chip8254 chip_;
  bool running_ = false;
};

}  // namespace kelsim::portio
