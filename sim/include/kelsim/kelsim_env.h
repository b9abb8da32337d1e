// KELSIM: the simulated hardware a process starts with, read once when the
// simulated machine starts. Devices are separated by `;`, each a kind word
// and `key=value` items separated by blanks; numbers are decimal or 0x hex.
//   usb pid=N [transport=cyusb3|cyusb2|winusb|loader] [speed=high|full]
//       [serial=N] [name=TEXT] [fw20=0|1] [rate=clock|HZ] [ch<N>=SOURCE ...]
//     transport=loader: a bare controller (kelsim/loader_board.h); the other
//     keys are the board's it becomes once its firmware runs.
//     SOURCE: a number (constant volts), sine:AMP:HZ[:OFFSET],
//     ramp:LOW:HIGH:HZ or count. In a name `_` stands for a blank.
//     rate: the board keeps time: its analog inputs (kelsim/adc_board.h),
//     its digital stream (kelsim/dio_board.h) and its analog-output FIFO
//     (kelsim/dac_stream_board.h) run at the rate their clock was set to,
//     or HZ samples a second (0.001 to 1e8: a rate outside is refused);
//     without it they run as fast as they are read or written.
//   card id=N [base=N] [model=plain|wdg]
// A text with an unknown kind or key, a key given twice (keys compare by what
// they name: ch01 and ch1 are one input), a bad number, a missing pid or id,
// or more USB boards than a bus holds (127) is refused whole: nothing is
// simulated.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelsim/usb.h"

namespace kelsim {

// A PCI/ISA card on the simulated port-I/O driver.
struct CardSpec {
  uint32_t id = 0;
  uint32_t base = 0x300;
  std::string model = "plain";
  friend bool operator==(const CardSpec&, const CardSpec&) = default;
};

struct KelsimSpec {
  std::vector<BoardConfig> boards;  // serials filled in
  std::vector<CardSpec> cards;
};

// The parsed text, or the reason it is refused: one line, whatever the text
// holds (control characters and backslashes in it are escaped: \n, \x0B, \\),
// and the texts it quotes cut after 200 bytes, marked "...' (cut, N bytes)".
KELSIM_API std::variant<KelsimSpec, std::string> ParseKelsim(std::string_view text);

// The machine's KELSIM, parsed on first call; a refused text is reported once
// on standard error and gives an empty machine.
KELSIM_API const KelsimSpec& Kelsim();

}  // namespace kelsim
