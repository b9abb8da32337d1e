// The digital-I/O firmware model, one of the models the product table
// (kelsim/products.h) names. A board has D digital bytes (lines 0 to 8D - 1,
// line L is bit L mod 8 of byte L div 8), M bytes of direction bits (one bit
// a group of lines, 1 = output) and T bytes of tristate bits. Requests,
// IN = 0xC0, OUT = 0x40:
//   OUT 0x10, wValue 0, wIndex 0, D bytes: the output latches
//   OUT 0x10, no data, wIndex = line, wValue = a byte sign-extended (0 clears,
//       anything else sets): one line's latch; only on a board whose
//       plug-and-play record has the one-bit write (byte 14 non-zero within
//       its size)
//   IN  0x11, wValue 0, wIndex 0, D bytes: the lines' states
//   OUT 0x12, wIndex 0, wValue = the tristate flag (a byte sign-extended),
//       D latches, M direction bytes, M zero bytes: non-zero tristates every
//       group, 0 none
//   OUT 0x12, wValue 0, wIndex D, D latches, M direction bytes, T tristate bytes
//   IN  0x13, wValue 0, wIndex D, M + T bytes: directions, then tristates
//   OUT 0x1F, wValue 0, wIndex 0: change mask and value of the directions
//       (M each), the latches (D each) and the tristates (T each); only the
//       bits a change mask sets change
// and on stream boards:
//   OUT 0xBB / 0xBC, wValue 0, wIndex 0, no data: a writing / reading stream
//   OUT 0xBD, wValue 0, wIndex 0, 5 bytes: the clock block (flags: bit 0 the
//       write clock off, bit 1 the read clock off; then the write and the read
//       oscillator codes, each low byte first)
//   bulk OUT 0x02: the samples of a writing stream
//   bulk IN 0x86: the samples of a reading stream
// and on SPI boards:
//   OUT 0xC0, wValue = a byte, wIndex = SPI address << 8 | register, no data
//   IN  0xC1, wValue 0, wIndex = SPI address << 8 | register, 1 byte
// and on boards with the sync generator, the debounce or the combined write:
//   OUT 0xC4, no data, wValue = divisor | ticks A << 8, wIndex = ticks B |
//       ticks C << 8: the sync pulses, at 3000 Hz / divisor (0: off) with
//       three durations in ticks of the 3000 Hz clock
//   OUT 0x18, no data, wValue = the debounce count, wIndex 0x100
//   IN  0x18, wValue 0, wIndex 0x101, 2D bytes: the debounced state
//   OUT 0x8C, wValue 0, wIndex 0: D, D latches, 2N, then N analog output
//       values low byte first (N the outputs of the board's immediate
//       analog-output model, kelsim/dac_board.h)
// As firmware does, the model stalls a request whose fixed fields differ.
//
// Where the library leaves the firmware open, the model does the simplest
// consistent thing:
//   - at power-up every line is an input, nothing is tristated and every
//     latch is 0; what drives the input lines from outside reads 0xFF
//     (pull-ups) until a test sets it (SetInputs);
//   - direction group g of G (G the board's direction bits) holds lines
//     8D * g / G up to the next group's first line; tristate groups the same
//     way; a line reads its latch when its group is an output and its
//     tristate group is clear, else what drives it from outside;
//   - a reading stream produces 16-bit samples, little-endian, counting from
//     0 at its open (modulo 65536), as fast as they are read, while its clock
//     runs (a clock block with bit 1 clear has come); each read gets the
//     next bytes of the count, as many as it asks for (an odd count ends
//     inside a sample), also when several threads read at once; without a
//     running clock a read waits, as the pipe of a board whose clock is off
//     does;
//   - a writing stream plays every byte written to pipe 0x02 at once, and
//     keeps what it played (TakeStreamed), the most recent
//     UsbBoard::PlayedLimit bytes at least; a write to it while no writing
//     stream is open stalls;
//   - a stream stays open until the other direction's open request; the
//     board is told nothing when the library closes it;
//   - the SPI device is a register file of 256 registers at each of 256
//     addresses, all 0 at power-up;
//   - the sync generator is off and the debounce count 0 at power-up; a
//     sync request that turns the generator off carries no ticks, else it
//     stalls;
//   - the debounced state is the lines' states, twice: inputs that do not
//     bounce read the same before and after the debounce.
//
// Time (the board's Pacing, BoardConfig::pacing): a board that keeps time
// makes the reading stream's samples and plays the writing stream's in real
// time, each at its clock while that runs: Fixed, the rate the board was
// given; Clock, the rate the clock block's oscillator word gives (sent high
// byte first; the octave in bits 12-15, a 10-bit DAC value in bits 2-11:
// 2078 Hz x 2^octave / (2 - DAC / 1024)), a sample a tick:
//   - a read waits until the board has made every byte it asks for, or until
//     it ends otherwise (abort, cancel, unplug, its time-out); one that ends
//     so has been sent the whole 512-byte packets made by then, and reports
//     them; the rest stays for the next read. Between reads the board holds
//     32 KiB; a read that begins after it overran finds the newest 32 KiB,
//     and the older samples are lost;
//   - written samples wait in a FIFO of 32 KiB and play one a tick (a tick
//     that finds none passes); a write waits for room, and one that ends
//     otherwise reports the bytes the FIFO took. The writing stream plays on
//     after the library closes it, the board being told nothing.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kelsim/usb.h"

namespace kelsim {

// The model's parameters, from the product table.
struct DioParams {
  uint32_t bytes = 0;
  uint32_t configBits = 0;  // 0: one direction bit per byte
  uint32_t tristates = 0;   // tristate bits
  bool stream = false;      // 0xBB, 0xBD and pipe 0x02
  // 0xBC and pipe 0x86; the digital-stream analog board's analog-input
  // model owns them there.
  bool readStream = false;
  bool spi = false;
  bool sync = false;           // 0xC4
  bool debounce = false;       // 0x18
  bool combinedWrite = false;  // 0x8C
};

// The sync generator as the board last took it.
struct DioSync {
  uint8_t divisor = 0;  // of the 3000 Hz clock; 0: off
  std::array<uint8_t, 3> ticks{};
  friend bool operator==(const DioSync&, const DioSync&) = default;
};

// The clock block as the board last took it.
struct DioClocks {
  uint8_t flags = 0;
  uint16_t writeCode = 0;
  uint16_t readCode = 0;
  friend bool operator==(const DioClocks&, const DioClocks&) = default;
};

class KELSIM_API DioModel final : public BoardModel {
 public:
  DioModel(UsbBoard& board, const DioParams& params);
  ~DioModel() override;
  void Install(const std::shared_ptr<DioModel>& self);

  std::vector<uint8_t> Latches() const;
  std::vector<uint8_t> Directions() const;
  std::vector<uint8_t> Tristates() const;
  // What drives the lines from outside, D bytes.
  void SetInputs(std::vector<uint8_t> inputs);
  std::optional<DioClocks> Clocks() const;
  // The bytes of writing streams played since power-up or the last call
  // (the most recent UsbBoard::PlayedLimit at least).
  std::vector<uint8_t> TakeStreamed();
  DioSync Sync() const;
  uint16_t DebounceCount() const;
  uint8_t SpiRegister(uint8_t address, uint8_t reg) const;
  void SetSpiRegister(uint8_t address, uint8_t reg, uint8_t value);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Adds the digital-I/O firmware to a board.
KELSIM_API void AddDioModel(UsbBoard& board, const DioParams& params);

}  // namespace kelsim
