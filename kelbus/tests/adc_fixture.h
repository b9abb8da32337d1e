// Test bed of the analog-input tests: one analog board in slot 0 with chosen
// channel sources, and the block and acquisition requests as it saw them.
#pragma once
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "kelsim/adc_board.h"
#include "sim_fixture.h"

namespace kelbus_test {

inline kelsim::SignalSource Volts(double v) {
  kelsim::SignalSource s;
  s.volts = v;
  return s;
}

inline kelsim::SignalSource Counting() {
  kelsim::SignalSource s;
  s.kind = kelsim::SignalSource::Kind::Count;
  return s;
}

// Every channel of a 16-channel board counts, so a conversion's count is its
// index in the acquisition whatever channel it comes from.
inline std::map<uint32_t, kelsim::SignalSource> AllCounting() {
  std::map<uint32_t, kelsim::SignalSource> m;
  for (uint32_t c = 0; c < 16; ++c) m[c] = Counting();
  return m;
}

// A board that makes `hz` conversions a second in real time.
inline kelsim::Pacing RealTime(double hz) { return {kelsim::Pacing::Kind::Fixed, hz}; }
// A board that keeps the time its acquisition was started at.
inline kelsim::Pacing StartedClock() { return {kelsim::Pacing::Kind::Clock}; }

using kelsim::testing::WaitFor;

class AdcTest : public SimBus {
 protected:
  static constexpr uint8_t ReqReadConfig = 0xD2;
  static constexpr uint8_t ReqWriteConfig = 0xBE;
  static constexpr uint8_t ReqAcquire = 0xBC;
  static constexpr uint8_t ReqStart = 0xBF;
  static constexpr uint32_t Slot = 0;

  BoardPtr board;

  // Plugs the board in slot 0 and opens its record.
  BoardPtr PlugAdc(uint16_t pid, std::map<uint32_t, kelsim::SignalSource> channels = {},
                   kelsim::Transport transport = kelsim::Transport::CyUsb3,
                   kelsim::Pacing pacing = {}) {
    kelsim::BoardConfig c = Board(pid, transport);
    c.channels = std::move(channels);
    c.pacing = pacing;
    board = bus.Plug(c);
    Rescan();
    uint32_t got = 0;
    EXPECT_EQ(QueryDeviceInfo(Slot, &got, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(got, pid);
    board->ClearLog();
    return board;
  }

  // The board's block as ADC_GetConfig reads it; the read is then dropped
  // from the log.
  std::vector<uint8_t> BoardBlock() {
    std::vector<uint8_t> block(32);
    uint32_t size = uint32_t(block.size());
    EXPECT_EQ(ADC_GetConfig(Slot, block.data(), &size), 0u);
    block.resize(size);
    board->ClearLog();
    return block;
  }

  void SetBlock(std::vector<uint8_t> block) {
    uint32_t size = uint32_t(block.size());
    ASSERT_EQ(ADC_SetConfig(Slot, block.data(), &size), 0u);
    board->ClearLog();
  }

  std::vector<kelsim::LogEntry> Sent(uint8_t bRequest) const { return Controls(board, bRequest); }

  // The data of every block write, oldest first.
  std::vector<std::vector<uint8_t>> BlockWrites() const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& e : Sent(ReqWriteConfig)) out.push_back(e.outData);
    return out;
  }

  // bRequest and direction of every control request, and 0x86 for bulk
  // reads, oldest first.
  std::vector<std::pair<uint8_t, kelsim::RequestKind>> Wire() const {
    std::vector<std::pair<uint8_t, kelsim::RequestKind>> out;
    for (const auto& e : board->Log()) {
      bool bulk = e.kind == kelsim::RequestKind::BulkIn;
      out.emplace_back(bulk ? e.endpoint : e.setup.bRequest, e.kind);
    }
    return out;
  }

  // The acquisition requests (0xBC) as (wValue, wIndex, data), oldest first.
  struct AcquireRequest {
    uint16_t value;
    uint16_t index;
    std::vector<uint8_t> data;
    friend bool operator==(const AcquireRequest&, const AcquireRequest&) = default;
  };
  std::vector<AcquireRequest> AcquireRequests() const {
    std::vector<AcquireRequest> out;
    for (const auto& e : Sent(ReqAcquire)) out.push_back({e.setup.wValue, e.setup.wIndex, e.outData});
    return out;
  }

  // Waits until the board has seen `n` end requests, so no worker is left
  // talking to it.
  void WaitEndRequests(size_t n) {
    WaitFor([&] {
      size_t ends = 0;
      for (const auto& r : AcquireRequests()) ends += r.data.empty() && r.value == 0;
      return ends >= n;
    });
  }

  // Ends a continuous acquisition on a board that sends only what the test
  // queues. After End's abort and stop, the read of what the board has left
  // waits for the board, so each read that waits until End has returned is
  // ended by a zero-length packet: no data.
  uint32_t EndQuiet(uint32_t* status = nullptr) {
    std::atomic<bool> ended{false};
    uint32_t result = 0;
    std::thread ender([&] {
      result = ADC_BulkContinuousEnd(Slot, status);
      ended = true;
    });
    while (!ended)
      if (board->WaitBlockedReads(0x86, 1, std::chrono::milliseconds(10)) &&
          board->InQueued(0x86) == 0)
        board->PushPacket(0x86, {});
    ender.join();
    return result;
  }

  // Waits for the board to wait for a start, with a read blocked on pipe 0x86.
  void WaitReadBlocked() {
    ASSERT_TRUE(board->WaitBlockedReads(0x86, 1, std::chrono::seconds(30)));
  }

  // Polls the one-shot acquisition until it reports an end; its result and
  // the bytes left it reported last.
  std::pair<uint32_t, uint32_t> PollUntilEnd() {
    uint32_t left = 0xFFFFFFFF;
    uint32_t r = 0;
    WaitFor([&] {
      r = ADC_BulkPoll(Slot, &left);
      return r != 0 || left == 0;
    });
    return {r, left};
  }
};

}  // namespace kelbus_test
