// Returns from main while the library still works for the program: with
// another thread of it inside a call that only the board can end (a frame
// of a reading digital stream whose clock never runs: "stream"; a counter
// gate wait: "gate"), or with the pulse-width monitor running ("monitor").
// The process must end, cleanly and at once; ctest gives it a deadline.
// Run with KELSIM naming one WinUSB board (its pipes wait without a time-out):
// pid=0x800C for "stream", pid=0x8020 for "gate" and "monitor".
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <thread>

#include "kelbus.h"
#include "kelsim/usb.h"

namespace {

uint16_t frame[1024];
uint8_t gate[2];
uint32_t moved;

// Starts `call` in a thread of its own, and returns once the board has a
// read of it waiting on `endpoint`.
template <class Call>
bool WaitingOn(uint8_t endpoint, Call call) {
  std::thread(call).detach();
  const auto boards = kelsim::Bus::Instance().Boards();
  return boards.size() == 1 && boards[0]->WaitBlockedReads(endpoint, 1, std::chrono::seconds(30));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  const std::string_view mode = argv[1];
  if (mode == "stream") {
    if (DIO_StreamOpen(0, 1) != 0) return 2;
    if (!WaitingOn(0x86, [] { DIO_StreamFrame(0, 1024, frame, &moved); })) return 3;
    std::printf("returning with a stream frame waiting\n");
  } else if (mode == "gate") {
    if (!WaitingOn(0x82, [] { CTR_WaitForGate(0, 0, gate); })) return 4;
    std::printf("returning with a gate wait waiting\n");
  } else if (mode == "monitor") {
    uint16_t width = 0;
    if (CTR_StartMeasuringPulseWidth(0) != 0) return 5;
    if (CTR_GetPulseWidthMeasurement(0, 0, 0, &width) != 1104) return 6;
    std::printf("returning with the monitor running\n");
  } else {
    return 7;
  }
  return 0;
}
