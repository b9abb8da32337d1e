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

// A one-shot fault on the next request of `kind` (with bRequest or endpoint
// `code` when given).
inline kelsim::Fault FaultOn(kelsim::RequestKind kind, kelsim::Fault::Action action,
                             uint32_t error = 31, uint32_t bytes = 0,
                             std::optional<uint8_t> code = std::nullopt) {
  kelsim::Fault f;
  f.kind = kind;
  f.code = code;
  f.action = action;
  f.error = error;
  f.bytes = bytes;
  return f;
}

// The 38-byte CyUSB transfer header a request should carry, little-endian.
inline std::vector<uint8_t> CyHeader(uint8_t requestType, uint8_t request, uint16_t value,
                                     uint16_t index, uint16_t length, uint8_t endpoint,
                                     uint32_t bufferOffset, uint32_t bufferLength) {
  std::vector<uint8_t> h(38, 0);
  auto put = [&](size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) h[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  h[0] = requestType;
  h[1] = request;
  put(2, value, 2);
  put(4, index, 2);
  put(6, length, 2);
  put(8, 42, 4);  // time-out
  h[13] = endpoint;
  put(30, bufferOffset, 4);
  put(34, bufferLength, 4);
  return h;
}

inline std::vector<uint8_t> CyControlHeader(uint8_t requestType, uint8_t request, uint16_t value,
                                            uint16_t index, uint16_t length) {
  return CyHeader(requestType, request, value, index, length, 0, 38, length);
}

class SimBus : public ::testing::Test {
 protected:
  kelsim::Bus& bus = kelsim::Bus::Instance();

  void TearDown() override { bus.Reset(); }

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

  // The slot's product ID as QueryDeviceInfo reports it, 0 on failure.
  static uint32_t SlotPID(uint32_t slot) {
    uint32_t pid = 0;
    return QueryDeviceInfo(slot, &pid, nullptr, nullptr, nullptr, nullptr) == 0 ? pid : 0;
  }
};

}  // namespace kelbus_test
