// The USB watchdog board's firmware model, one of the models the product
// table (kelsim/products.h) names: a watchdog with a temperature sensor,
// eight isolated digital inputs with latches and debounce, eight digital
// outputs, six analog values and a time stamp. Its requests (IN 0xC0,
// OUT 0x40; none carries data unless stated):
//   0x40 IN   wValue 0, wIndex 0, 14 bytes: the configuration block;
//             23 bytes: the status block (below)
//   0x40 OUT  wValue 0, wIndex 0, 1-14 bytes: the configuration block from
//             its first byte on
//   0x40 OUT  wValue 0 and wIndex 0x44 stop, 0x49 end the watchdog-event
//             wait, 0x4A end the change-of-state wait, 0x50 pet, 0x52 start,
//             0x69 arm the watchdog event; wIndex 0x54: wValue is the
//             time-out in seconds; wIndex 1 with wValue 1: analog
//             acquisition on
//   0x10 IN   wValue 0 (peek) or 1 (read), wIndex 0, 1-27 bytes: the input
//             status block's first bytes, byte 0 their count
//   0x10 OUT  wIndex 0: the outputs, wValue 0-255; wIndex 1: one output,
//             wValue bit << 8 | level (bit 0-7, level 0 or 1); wIndex 0xFFFF:
//             debounce, wValue mask << 8 | settings (bit n for input n)
// A request whose fixed fields differ stalls.
//
// Bulk IN 0x82 carries watchdog-event records (5 bytes, byte 4 bit 0 set for
// the event, clear for a wait ended by 0x49), bulk IN 0x88 change-of-state
// records (the 27-byte input status block, byte 4 likewise; 0x4A ends the
// wait). Each record is one packet, so a read takes at most one. Byte 4 of
// every record also has bits 2, 5 and 7 set, flags of the firmware's own.
//
// The input status block: bytes 2-3 the time stamp (little-endian), 4 the
// event flag (0 in a reply to 0x10), 5 the byte Raw5, 6 the inputs, 7 and 8
// the latches A and B, 9-20 the six analog words (little-endian), 21, 24 and
// 26 the bytes Raw21, Raw24 and Raw26; the others are 0.
//
// The watchdog runs by the wall clock: started (0x52), it runs out its
// time-out after the start, the last pet or the last time-out change, and
// then stops and sends the event record when the event is armed (the arming
// is spent). A time-out of 0 never runs out. Tests make it run out at once
// with Expire; a test fires a change-of-state record with FireChangeOfState.
//
// Where the library leaves the firmware open, the model does the simplest
// consistent thing:
//   - the configuration block is kept as written and starts as {14, 1, 0,
//     10, 0, 1, 1, 1, 0, 1, 255, 0, 0, 0}; the time-out starts at 10 s;
//   - the status block is the configuration block, a 0, the temperature
//     word (bytes 15-16), the status byte (17: bit 0 running, bit 1 event
//     armed, bit 2 run out since the last start), the time-out in seconds
//     (18-19) and three 0 bytes;
//   - the time stamp, the inputs, the latches, the analog words and the raw
//     bytes are what the test sets; a read (wValue 1) clears both latches
//     after the reply, a peek leaves them;
//   - the analog words read 0 until analog acquisition is switched on, and
//     the switch request leaves it on;
//   - an end-of-wait record (0x49, 0x4A) is sent whether or not a read is
//     waiting: a later read then takes it.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "kelsim/usb.h"

namespace kelsim {

class KELSIM_API WatchdogModel final : public BoardModel {
 public:
  static constexpr uint8_t EventPipe = 0x82;
  static constexpr uint8_t ChangePipe = 0x88;
  static constexpr size_t ConfigBytes = 14;
  static constexpr size_t StatusBytes = 23;
  static constexpr size_t InputBytes = 27;
  static constexpr size_t EventBytes = 5;

  struct Inputs {
    uint16_t timestamp = 0;
    uint8_t digital = 0;
    uint8_t latchA = 0;
    uint8_t latchB = 0;
    std::array<uint16_t, 6> analog{};
    uint8_t raw5 = 0;
    uint8_t raw21 = 0;
    uint8_t raw24 = 0;
    uint8_t raw26 = 0;
  };

  struct Watchdog {
    bool running = false;
    bool armed = false;
    bool ranOut = false;
    uint16_t timeoutSeconds = 10;
    uint32_t pets = 0;
    std::array<uint8_t, ConfigBytes> config{};
  };

  explicit WatchdogModel(UsbBoard& board);
  void Install(const std::shared_ptr<WatchdogModel>& self);

  // The board's input side, as the next reply or record reports it.
  void SetInputs(const Inputs& inputs);
  Inputs GetInputs() const;
  // Sends a change-of-state record of the inputs as they are now.
  void FireChangeOfState();
  // The watchdog runs out now, started or not.
  void Expire();
  Watchdog WatchdogState();
  void SetTemperatureWord(uint16_t raw);
  uint8_t Outputs() const;
  uint8_t Debounce() const;
  bool AnalogOn() const;

 private:
  using Clock = std::chrono::steady_clock;
  Reply ReadBlock(const SetupPacket& setup);
  Reply WriteRequest(const SetupPacket& setup, std::span<const uint8_t> data);
  Reply ReadInputs(const SetupPacket& setup);
  Reply WriteOutputs(const SetupPacket& setup);
  // Under lock_.
  void Settle(Clock::time_point now);
  void Reschedule(Clock::time_point now);
  std::vector<uint8_t> InputBlock(uint8_t flags) const;
  Reply Command(const SetupPacket& setup);
  void SetTimeout(uint16_t seconds, Clock::time_point now);

  UsbBoard& board_;
  mutable std::mutex lock_;
  Inputs inputs_;
  Watchdog wdg_;
  Clock::time_point deadline_{};
  uint16_t temperature_ = 26797;  // about 25 °C
  uint8_t outputs_ = 0;
  uint8_t debounce_ = 0;
  bool analogOn_ = false;
};

// Adds the watchdog firmware to a board.
KELSIM_API void AddWatchdogModel(UsbBoard& board);

}  // namespace kelsim
