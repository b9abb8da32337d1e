// Test bed of the Kelbus tests: boards on the simulated USB bus, the
// library's table refreshed after plugging, and the request log as the
// boards saw it. Each test runs in its own process, so the bus and the
// library start empty (the load-time scan finds nothing without KELSIM).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelbus.h"
#include "kelsim/testing.h"
#include "kelsim/usb.h"

namespace kelbus_test {

using BoardPtr = std::shared_ptr<kelsim::UsbBoard>;

inline kelsim::BoardConfig Board(uint16_t pid,
                                 kelsim::Transport transport = kelsim::Transport::CyUsb3) {
  kelsim::BoardConfig c;
  c.pid = pid;
  c.transport = transport;
  return c;
}

using kelsim::testing::CyControlHeader;
using kelsim::testing::CyHeader;
using kelsim::testing::FaultOn;

class SimBus : public ::testing::Test {
 protected:
  kelsim::Bus& bus = kelsim::Bus::Instance();

  void TearDown() override { kelsim::ResetMachine(); }

  BoardPtr Plug(uint16_t pid, kelsim::Transport transport = kelsim::Transport::CyUsb3) {
    return bus.Plug(Board(pid, transport));
  }

  // Frees every slot and scans again: CyUSB boards first, then WinUSB ones,
  // each in plug order.
  static void Rescan() { ASSERT_EQ(Kelbus_ReloadDeviceLinks(), 0u); }

  // The log entries of one kind, oldest first.
  static std::vector<kelsim::LogEntry> Requests(const BoardPtr& board, kelsim::RequestKind kind) {
    std::vector<kelsim::LogEntry> out;
    for (const auto& e : board->Log())
      if (e.kind == kind) out.push_back(e);
    return out;
  }

  // Control requests with the given bRequest.
  static std::vector<kelsim::LogEntry> Controls(const BoardPtr& board, uint8_t bRequest) {
    std::vector<kelsim::LogEntry> out;
    for (const auto& e : board->Log())
      if ((e.kind == kelsim::RequestKind::ControlIn || e.kind == kelsim::RequestKind::ControlOut) &&
          e.setup.bRequest == bRequest)
        out.push_back(e);
    return out;
  }

  // The setup packets of every control request the board saw, oldest first.
  static std::vector<kelsim::SetupPacket> ControlSetups(const BoardPtr& board) {
    std::vector<kelsim::SetupPacket> out;
    for (const auto& e : board->Log())
      if (e.kind == kelsim::RequestKind::ControlIn || e.kind == kelsim::RequestKind::ControlOut)
        out.push_back(e.setup);
    return out;
  }

  // The slot's product ID as QueryDeviceInfo reports it, 0 on failure.
  static uint32_t SlotPID(uint32_t slot) {
    uint32_t pid = 0;
    return QueryDeviceInfo(slot, &pid, nullptr, nullptr, nullptr, nullptr) == 0 ? pid : 0;
  }
};

}  // namespace kelbus_test
