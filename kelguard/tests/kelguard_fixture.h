// Test bed of the Kelguard tests: watchdog boards on the simulated USB bus,
// libkelguard.so loaded the way a program binding it at run time does
// (kelsim/loaded_library.h), after the test has plugged its boards (the library
// scans once, when it is loaded) and chosen the Windows version it classifies
// then, and unloaded at the end of the test, which ends its event threads.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelguard.h"
#include "kelsim/loaded_library.h"
#include "kelsim/testing.h"
#include "kelsim/usb.h"
#include "kelsim/watchdog_board.h"
#include "result_code.h"
#include "win/base.h"
#include "win/power.h"
#include "win/version.h"

namespace kelguard_test {

using BoardPtr = std::shared_ptr<kelsim::UsbBoard>;
using kelsim::Fault;
using kelsim::LogEntry;
using kelsim::RequestKind;
using kelsim::SetupPacket;
using kelsim::WatchdogModel;
using kelsim::testing::Controls;
using kelsim::testing::ControlSetups;
using kelsim::testing::CyHeader;
using kelsim::testing::In;
using kelsim::testing::Out;
using kelsim::testing::ProcSelfCount;
using kelsim::testing::Requests;
using kelsim::testing::ThreadsSoFar;
using kelsim::testing::WaitFor;
using namespace std::chrono_literals;

#define KEL_BOUND_LIST "exports.inc"
#include "bound_exports.h"

using kelsim::testing::FaultOn;

class KelguardTest : public kelsim::testing::SimulatedLibraryTest<BoundExports> {
 protected:
  static constexpr uint32_t Slot0 = 0;

  KelguardTest() : SimulatedLibraryTest(KELGUARD_LIBRARY) {}

  BoardPtr Plug(uint16_t pid = 0x8080, kelsim::Transport transport = kelsim::Transport::CyUsb3) {
    return bus.Plug({.pid = pid, .transport = transport});
  }

  // Plugs watchdog boards, loads the library and forgets the scan's requests.
  std::vector<BoardPtr> LoadWith(std::initializer_list<uint16_t> pids) {
    std::vector<BoardPtr> boards;
    for (uint16_t pid : pids) boards.push_back(Plug(pid));
    Load();
    for (const auto& b : boards) b->ClearLog();
    return boards;
  }
  BoardPtr LoadWithOne(uint16_t pid = 0x8080) { return LoadWith({pid})[0]; }

  static std::shared_ptr<WatchdogModel> Model(const BoardPtr& b) {
    return b->Model<WatchdogModel>();
  }

  // True once `count` reads of the library wait on the board's pipe.
  static void WaitBlocked(const BoardPtr& board, uint8_t pipe, size_t count = 1) {
    ASSERT_TRUE(board->WaitBlockedReads(pipe, count, 30s)) << "no read waits on " << int{pipe};
  }

  kelsim::Bus& bus = kelsim::Bus::Instance();
};

}  // namespace kelguard_test
