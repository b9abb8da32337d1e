// Loads libkelport.so the way a program binding it at run time does
// (kelsim/loaded_library.h), after the test has plugged its simulated cards
// (the library lists the cards once, when it is loaded), and unloads it at the
// end of the test, which runs the library's unload handler and joins its
// threads. Every test starts on an empty simulated machine and registry, so the
// cases also run in one process.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "kelport.h"
#include "kelsim/portio.h"
#include "kelsim/loaded_library.h"
#include "result_code.h"
#include "win/base.h"
#include "win/power.h"
#include "win/version.h"

namespace portio = kelsim::portio;

#define KEL_BOUND_LIST "exports.inc"
#include "bound_exports.h"

class KelportTest : public kelsim::testing::SimulatedLibraryTest<BoundExports> {
 protected:
  static constexpr uint32_t kTimeoutMs = 10000;

  KelportTest() : SimulatedLibraryTest(KELPORT_LIBRARY) {}

  void SetUp() override {
    SimulatedLibraryTest::SetUp();
    folder_ = std::filesystem::temp_directory_path() / ("kelport_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    setenv("KEL_REGISTRY", (folder_ / "registry.reg").c_str(), 1);
  }

  void TearDown() override {
    SimulatedLibraryTest::TearDown();
    std::filesystem::remove_all(folder_);
  }

  void WriteRegistry(const std::string& body) {
    std::ofstream(folder_ / "registry.reg") << "Windows Registry Editor Version 5.00\n\n" << body;
  }

  std::filesystem::path folder_;
};

// Requests of one control code in the driver's log.
inline std::vector<portio::Request> RequestsOf(uint32_t code) {
  std::vector<portio::Request> out;
  for (auto& r : portio::Requests())
    if (r.code == code) out.push_back(r);
  return out;
}

// A counter a callback thread bumps and a test waits on, with a deadline.
struct CallCounter {
  std::mutex lock;
  std::condition_variable changed;
  int calls = 0;
  uint32_t lastContext = 0;

  void Reset() {
    std::lock_guard guard(lock);
    calls = 0;
    lastContext = 0;
  }
  void Bump(uint32_t context) {
    std::lock_guard guard(lock);
    ++calls;
    lastContext = context;
    changed.notify_all();
  }
  bool WaitFor(int count, uint32_t ms) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return calls >= count; });
  }
};
