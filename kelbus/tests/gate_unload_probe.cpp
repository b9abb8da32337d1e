// Loads Kelbus by the path in argv[1], leaves a thread of the program in a
// counter gate wait that only the board could end, and unloads the library:
// the unload must end the wait (995) and let the thread return into the
// program before the library's code goes, and the library must be gone
// afterwards. Run with KELSIM naming one CyUSB board with gates
// (pid=0x8020), whose transfers give up after 42 s: a thread still in the
// library then would crash the program.
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "kelbus.h"
#include "kelsim/usb.h"

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return 2;
  auto* wait = reinterpret_cast<decltype(&CTR_WaitForGate)>(dlsym(lib, "CTR_WaitForGate"));
  if (wait == nullptr) return 3;
  const auto boards = kelsim::Bus::Instance().Boards();
  if (boards.size() != 1) return 4;
  uint8_t content[2] = {};
  uint32_t result = 0;
  std::thread waiting([&] { result = wait(0, 0, content); });
  if (!boards[0]->WaitBlockedReads(0x82, 1, std::chrono::seconds(30))) return 5;
  if (dlclose(lib) != 0) return 6;
  waiting.join();
  if (dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) != nullptr) return 7;
  std::printf("unloaded during a gate wait: %u\n", result);
  return 0;
}
