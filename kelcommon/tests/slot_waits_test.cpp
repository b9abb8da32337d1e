// The end of callers' waits: at the library's end the code they return
// through stays until they are out of it, also when the last of them left
// just before the end began; a close cancels until no wait is left, and a
// wait that begins while an end runs is refused without running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "kelcommon/slot_waits.h"
#include "late_call.h"
#include "wait_ended.h"
#include "wait_for.h"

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

// One caller's wait on its own thread, over a late request.
class TCaller {
 public:
  TCaller(TSlotWaits& waits, TLateCall& request)
      : result_(std::async(std::launch::async, [&waits, &request, this] {
          return waits.Run([&request, this]() -> DWORD {
            const bool cancelled = request.Block();
            bodyDone_ = true;
            return cancelled ? ERROR_OPERATION_ABORTED : ERROR_TIMEOUT;
          });
        })) {
    kel_test::WaitFor([&request] { return request.Blocked(); });
  }
  bool BodyDone() const { return bodyDone_; }
  DWORD Result() { return result_.get(); }

 private:
  std::atomic<bool> bodyDone_{false};
  std::future<DWORD> result_;
};

// A close whose first cancel misses the request cancels again: when it
// returns, the wait has ended by a cancel and left.
TEST(SlotWaitsClose, CancelsAgainUntilNoWaitIsLeft) {
  TSlotWaits waits;
  TLateCall request(2);
  TCaller caller(waits, request);
  auto close = std::async(std::launch::async, [&] {
    waits.End([&] { request.End(); }, false);
    return caller.BodyDone();
  });
  EXPECT_TRUE(kel_test::WaitEnded(close, [&] { request.Release(); }))
      << "the close returned with the wait still in progress";
  request.Release();
  EXPECT_EQ(caller.Result(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_GE(request.Ends(), 2);
}

// A wait begun on a caller's thread while a close runs (here: while its
// cancel does) gets 995 at once, its body not run.
TEST(SlotWaitsClose, RefusesAWaitThatBeginsWhileItRuns) {
  TSlotWaits waits;
  TLateCall request(1);
  TCaller caller(waits, request);
  std::atomic<int> ran{0};
  DWORD during = 0;
  waits.End(
      [&] {
        if (request.Ends() == 0)
          std::thread([&] {
            during = waits.Run([&]() -> DWORD {
              ++ran;
              return 0;
            });
          }).join();
        request.End();
      },
      false);
  EXPECT_EQ(during, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(caller.Result(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

// Two ends at once (a close on two threads, or a close and the library's
// end): waits stay refused until the last of them has returned, not only
// the first.
TEST(SlotWaitsClose, RefusesWaitsUntilTheLastOfTwoEndsReturns) {
  TSlotWaits waits;
  TLateCall request(1);
  TCaller caller(waits, request);
  // The first end is held in its first cancel, which misses.
  std::promise<void> letGo;
  std::shared_future<void> held(letGo.get_future());
  std::atomic<bool> inCancel{false};
  auto first = std::async(std::launch::async, [&] {
    waits.End(
        [&] {
          if (!inCancel.exchange(true)) held.wait();
        },
        false);
  });
  ASSERT_TRUE(kel_test::WaitFor([&] { return inCancel.load(); }));
  waits.End([&] { request.End(); }, false);
  EXPECT_EQ(caller.Result(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  bool ran = false;
  EXPECT_EQ(waits.Run([&]() -> DWORD {
    ran = true;
    return 0;
  }),
            static_cast<DWORD>(ERROR_OPERATION_ABORTED))
      << "admitted while the first end still runs";
  EXPECT_FALSE(ran);
  letGo.set_value();
  first.get();
  EXPECT_EQ(waits.Run([]() -> DWORD { return 0; }), 0u);
}

}  // namespace
}  // namespace kelcommon_test
