// The firmware-2.0 extras model: stored defaults, the global tick clock, a
// watchdog, input latches and debouncing, PWM and the digital automap
// table. Most travel on request 0x3C, whose wIndex is the sub-command
// (IN = 0xC0, OUT = 0x40):
//   OUT 0x10 / 0x11, wValue = GuardWord, no data: save the state as the
//       defaults / restore the factory defaults
//   IN  0x20, wValue 0, up to 1024 bytes: the defaults table
//   OUT 0x22, wValue = GuardWord, up to 1024 bytes: the defaults table
//   OUT 0x41, wValue 0, 2 to 1026 bytes: the watchdog time-out (low byte
//       first), then its configuration
//   OUT 0x51, wValue 0, up to 1024 bytes: the debounce configuration
//   OUT 0x63, wValue 0, 1 byte: the latch divisor
//   OUT 0x71, wValue 0, 18 bytes: PWM block (0x64, 16 table bytes, entries)
//   OUT 0x81, wValue 0, an even count of at most 64 bytes: the automap table
//   OUT 0x82, wValue 0, no data: clear the automap table
//   OUT 0x84, wValue 0, 2 bytes: add one automap entry
//   OUT 0x8001, wValue = NOT divisor, no data: the 12 MHz tick divisor
// and the plain requests
//   IN  0x2E, wValue 0, wIndex 0x41, up to 1024 bytes: watchdog status (a
//       read services the watchdog)
//   IN  0x14, wValue 0, wIndex 0, 3 × D bytes: the latch record (a read
//       resets the latches)
//   IN  0x15, wValue 0, wIndex 0, D bytes: the debounced inputs
// D is the board's digital byte count. Every board has the model; on a
// board without firmware 2.0 every request here stalls but the tick
// divisor, which the slow-wave analog-output boards share.
//
// Where the library leaves the firmware open, the model does the simplest
// consistent thing: it keeps what it is sent and answers what a test sets;
// the factory defaults table is empty; the watchdog status is two zero
// bytes, the latch record and the debounced inputs zeros, until a test sets
// them; reading the latch record sets it back to zeros.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <span>
#include <vector>

#include "kelsim/usb.h"

namespace kelsim {

class KELSIM_API ExtrasModel final : public BoardModel {
 public:
  // The word the firmware takes in wValue before it changes its defaults.
  static constexpr uint16_t GuardWord = 0xDEF5;

  ExtrasModel(UsbBoard& board, uint32_t dioBytes);
  void Install(const std::shared_ptr<ExtrasModel>& self);

  struct Counts {
    uint32_t saves = 0;
    uint32_t factoryRestores = 0;
    uint32_t watchdogReads = 0;
    uint32_t latchReads = 0;
  };
  Counts Counted() const;
  std::vector<uint8_t> DefaultsTable() const;
  void SetDefaultsTable(std::vector<uint8_t> table);
  uint16_t WatchdogTimeout() const;
  std::vector<uint8_t> WatchdogConfig() const;
  void SetWatchdogStatus(std::vector<uint8_t> status);
  std::vector<uint8_t> DebounceConfig() const;
  void SetDebouncedInputs(std::vector<uint8_t> inputs);
  uint8_t LatchDivisor() const;
  void SetLatchRecord(std::vector<uint8_t> record);  // 3 × D bytes
  std::vector<uint8_t> PwmBlock() const;
  std::vector<uint8_t> AutomapTable() const;
  // The divisor last set, 0 before any.
  std::optional<uint16_t> TickDivisor() const;  // none until one is sent

 private:
  Reply Out(const SetupPacket& setup, std::span<const uint8_t> data);
  Reply In(const SetupPacket& setup);
  bool Firmware20() const { return board_.Config().fw20; }

  UsbBoard& board_;
  const uint32_t dioBytes_;
  mutable std::mutex lock_;
  Counts counts_;
  std::vector<uint8_t> defaults_;
  uint16_t timeout_ = 0;
  std::vector<uint8_t> watchdogConfig_;
  std::vector<uint8_t> watchdogStatus_;
  std::vector<uint8_t> debounceConfig_;
  std::vector<uint8_t> debounced_;
  uint8_t latchDivisor_ = 0;
  std::vector<uint8_t> latches_;
  std::vector<uint8_t> pwm_;
  std::vector<uint8_t> automap_;
  std::optional<uint16_t> tickDivisor_;
};

KELSIM_API void AddExtrasModel(UsbBoard& board);

}  // namespace kelsim
