// Test bed of the Kelbus tests: boards on the simulated USB bus, the
// library's table refreshed after plugging, and the request log as the
// boards saw it (kelsim/testing.h). Each test runs in its own process, so
// the bus and the library start empty (the load-time scan finds nothing
// without KELSIM).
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

using kelsim::testing::Controls;
using kelsim::testing::ControlSetups;
using kelsim::testing::CyControlHeader;
using kelsim::testing::CyHeader;
using kelsim::testing::FaultOn;
using kelsim::testing::Requests;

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

  // The slot's product ID as QueryDeviceInfo reports it, 0 on failure.
  static uint32_t SlotPID(uint32_t slot) {
    uint32_t pid = 0;
    return QueryDeviceInfo(slot, &pid, nullptr, nullptr, nullptr, nullptr) == 0 ? pid : 0;
  }
};

}  // namespace kelbus_test
