// Loads Kelbus by the path in argv[1] once for each kind of wait a caller's
// thread makes on a board, leaves a thread of the program in that wait and
// unloads the library: the unload must end the wait and let the thread
// return into the program before the library's code goes (a thread still in
// the library then would crash the program), and the library must be gone
// afterwards. Prints each wait's result. Run with KELSIM naming, in this
// order, the CyUSB boards 0x8020 (gates), 0x800C (digital stream), 0x8070
// (slow-wave outputs), 0x4001 (FIFO outputs) and 0x8040 (analog inputs).
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "kelbus.h"
#include "kelsim/usb.h"

namespace {

using namespace std::chrono_literals;

void* g_lib = nullptr;

// True once `pred` holds, false after 30 s.
template <class Pred>
bool WaitFor(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The loaded library's entry point `name` (decltype only: the program does
// not link the library).
#define KEL(name) (*reinterpret_cast<decltype(&name)>(dlsym(g_lib, #name)))

uint16_t g_frame[4096];
double g_scans[32];

struct Kind {
  const char* name;
  // Prepares the wait; false when the board or library refuse.
  std::function<bool(kelsim::UsbBoard&)> prepare;
  std::function<uint32_t()> wait;
  // True once the wait has begun.
  std::function<bool(kelsim::UsbBoard&)> waiting;
};

const Kind Kinds[] = {
    {"gate", [](kelsim::UsbBoard&) { return KEL(CTR_SetWaitGates)(0, 3, 14) == 0; },
     [] {
       uint8_t content[2] = {};
       return KEL(CTR_WaitForGate)(0, 0, content);
     },
     [](kelsim::UsbBoard& b) { return b.WaitBlockedReads(0x82, 1, 30s); }},
    {"digital stream read",
     [](kelsim::UsbBoard&) {
       double off = 0;
       return KEL(DIO_StreamSetClocks)(1, &off, &off) == 0 && KEL(DIO_StreamOpen)(1, 1) == 0;
     },
     [] {
       uint32_t moved = 0;
       return KEL(DIO_StreamFrame)(1, 256, g_frame, &moved);
     },
     [](kelsim::UsbBoard& b) { return b.WaitBlockedReads(0x86, 1, 30s); }},
    {"slow-wave frame",
     [](kelsim::UsbBoard& b) {
       double hz = 1000;
       b.HoldOut(0x06, true);
       return KEL(DACOutputOpen)(2, &hz) == 0;
     },
     [] { return KEL(DACOutputFrame)(2, 16, g_frame); },
     [](kelsim::UsbBoard& b) { return b.WaitBlockedWrites(0x06, 1, 30s); }},
    {"draining FIFO close",
     [](kelsim::UsbBoard& b) {
       double hz = 184;
       b.HoldOut(0x02, true);
       return KEL(DACOutputOpen)(3, &hz) == 0 && KEL(DACOutputSetCount)(3, 1) == 0 &&
              KEL(DACOutputFrameRaw)(3, 4096, g_frame) == 0 &&
              b.WaitBlockedWrites(0x02, 1, 30s);
     },
     [] { return KEL(DACOutputClose)(3, 0); },
     [](kelsim::UsbBoard&) {
       return WaitFor([] { return KEL(DACOutputFrameRaw)(3, 1, g_frame) == 2; });
     }},
    // Two scans wanted, one there: the reader waits for the second.
    {"ring read",
     [](kelsim::UsbBoard& b) {
       b.OnControl(0xBC, kelsim::Direction::Out,
                   [](const kelsim::SetupPacket&, auto) { return kelsim::Reply{}; });
       if (KEL(ADC_BulkContinuousRingStart)(4, 8192, 0) != 0) return false;
       b.PushPacket(0x86, std::vector<uint8_t>(32, 0x40));
       return true;
     },
     [] {
       uint8_t block[20] = {};
       block[18] = 0xF0;  // channels 0-15
       uint32_t scans = 2;
       const uint32_t r = KEL(ADC_ReadData)(4, block, &scans, g_scans,
                                            std::numeric_limits<double>::infinity());
       return r == 0 && scans != 1 ? 13u : r;
     },
     [](kelsim::UsbBoard&) {
       return WaitFor([] { return std::atomic_ref<double>(g_scans[15]).load() > 0; });
     }},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  const auto boards = kelsim::Bus::Instance().Boards();
  if (boards.size() != std::size(Kinds)) return 2;
  for (size_t i = 0; i < std::size(Kinds); ++i) {
    const Kind& kind = Kinds[i];
    g_lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (g_lib == nullptr) return 3;
    std::fill(std::begin(g_scans), std::end(g_scans), -1.0);
    if (!kind.prepare(*boards[i])) return 4;
    uint32_t result = 0xFFFFFFFF;
    std::thread waiting([&] { result = kind.wait(); });
    if (!kind.waiting(*boards[i])) return 5;
    if (dlclose(g_lib) != 0) return 6;
    waiting.join();
    if (dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) != nullptr) return 7;
    std::printf("unloaded during a %s: %u\n", kind.name, result);
    std::fflush(stdout);  // a crash at a later kind still shows the earlier ones
  }
  return 0;
}
