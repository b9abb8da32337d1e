// The end of callers' waits at the library's end: the code they return
// through must stay until they are out of it, also when the last of them
// left just before the end began.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kelcommon/slot_waits.h"

namespace kelcommon_test {
namespace {

using Clock = std::chrono::steady_clock;
using kelcommon::TSlotWaits;

// When the last wait left relative to the end.
enum class Left { BeforeTheEnd, DuringTheEnd };

class SlotWaitsEnd : public ::testing::TestWithParam<Left> {};

TEST_P(SlotWaitsEnd, LibrarysEndKeepsItsCodeForTheGraceAfterTheLastLeave) {
  TSlotWaits waits;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> waiting{false};
  // The body's last moment: its wait leaves after it.
  Clock::time_point bodyDone{};
  std::thread caller([&] {
    const DWORD r = waits.Run([&]() -> DWORD {
      waiting = true;
      while (GetParam() == Left::DuringTheEnd && !cancelled) std::this_thread::yield();
      bodyDone = Clock::now();
      return ERROR_OPERATION_ABORTED;
    });
    EXPECT_EQ(r, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  });
  if (GetParam() == Left::BeforeTheEnd) caller.join();
  while (!waiting) std::this_thread::yield();

  waits.End([&] { cancelled = true; }, true);
  const Clock::time_point ended = Clock::now();
  if (caller.joinable()) caller.join();

  EXPECT_GE(ended - bodyDone, TSlotWaits::LeaveGrace);
  // Ended for good: a later wait is refused without running.
  bool ran = false;
  EXPECT_EQ(waits.Run([&]() -> DWORD {
    ran = true;
    return 0;
  }),
            static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_FALSE(ran);
}

INSTANTIATE_TEST_SUITE_P(Waits, SlotWaitsEnd,
                         ::testing::Values(Left::BeforeTheEnd, Left::DuringTheEnd),
                         [](const auto& info) {
                           return info.param == Left::BeforeTheEnd ? "BeforeTheEnd"
                                                                   : "DuringTheEnd";
                         });

// A slot's close ends the waits in progress and admits new ones afterwards.
TEST(SlotWaitsClose, AdmitsWaitsAgainAfterItsEnd) {
  TSlotWaits waits;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> waiting{false};
  std::thread caller([&] {
    waits.Run([&]() -> DWORD {
      waiting = true;
      while (!cancelled) std::this_thread::yield();
      return ERROR_OPERATION_ABORTED;
    });
  });
  while (!waiting) std::this_thread::yield();
  waits.End([&] { cancelled = true; }, false);
  caller.join();
  EXPECT_EQ(waits.Run([]() -> DWORD { return 0; }), 0u);
}

}  // namespace
}  // namespace kelcommon_test
