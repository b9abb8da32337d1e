// The ending of a slot's worker threads: a stop interrupts until the thread
// has ended, also when the first interrupt misses its call; on the thread
// itself it only asks it to end; an interrupt leaves a thread that has
// ended alone, and the slot's list of running threads holds no ended one.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "kelcommon/worker.h"
#include "late_call.h"
#include "wait_ended.h"

namespace kelcommon {

// The handles the workers of these tests give back as they end.
std::atomic<int> releasedHandles{0};

void ReleaseThreadDeviceHandle(uint32_t) { ++releasedHandles; }

}  // namespace kelcommon

namespace kelcommon_test {
namespace {

using kelcommon::TWorkerThread;

// Thrown by an unblock on the worker's own thread: that is a stop waiting
// for its own thread, which would never return.
struct TStopWaitsForItself {};

// A worker blocked in a call that only its `needed`th unblock ends.
class TLateCallWorker final : public TWorkerThread {
 public:
  explicit TLateCallWorker(int needed, bool stopsItself = false)
      : TWorkerThread(0), call_(needed), stopsItself_(stopsItself) {}
  ~TLateCallWorker() override { Join(); }
  int Unblocks() { return call_.Ends(); }
  void Release() { call_.Release(); }
  // Lets a worker that stops itself go on once Start has returned: until
  // then the thread cannot know it is its own.
  void Go() { go_.set_value(); }
  std::atomic<bool> stopWaitedForItself{false};

 private:
  void Execute() override {
    if (!stopsItself_) {
      call_.Block();
      return;
    }
    goSeen_.wait();
    try {
      Stop();
    } catch (const TStopWaitsForItself&) {
      stopWaitedForItself = true;
    }
  }
  void Unblock() override {
    if (OnOwnThread()) throw TStopWaitsForItself{};
    call_.End();
  }

  TLateCall call_;
  const bool stopsItself_;
  std::promise<void> go_;
  std::shared_future<void> goSeen_{go_.get_future()};
};

TEST(WorkerStop, InterruptsAgainUntilTheThreadHasEnded) {
  const int released = kelcommon::releasedHandles;
  auto worker = std::make_shared<TLateCallWorker>(2);
  worker->Start();
  auto stop = std::async(std::launch::async, [&] {
    worker->Stop();
    return worker->WaitEnded(0);
  });
  EXPECT_TRUE(kel_test::WaitEnded(stop, [&] { worker->Release(); }));
  worker->Release();
  EXPECT_GE(worker->Unblocks(), 2);
  EXPECT_TRUE(worker->bAbort);
  EXPECT_EQ(kelcommon::releasedHandles, released + 1) << "the thread gave its handle back";
}

// A stop on the worker's own thread (the last reference to a worker
// dropped there) sets the stop flag and returns: the thread ends by itself.
TEST(WorkerStop, OnItsOwnThreadOnlyAsksTheThreadToEnd) {
  auto worker = std::make_shared<TLateCallWorker>(0, true);
  worker->Start();
  worker->Go();
  ASSERT_TRUE(worker->WaitEnded(30000));
  EXPECT_FALSE(worker->stopWaitedForItself);
  EXPECT_TRUE(worker->bAbort);
  EXPECT_EQ(worker->Unblocks(), 0);
}

// A thread that has ended is in no call: an interrupt that reached its
// pipe would end a call of whoever uses the pipe now.
TEST(WorkerInterrupt, LeavesAThreadThatHasEndedAlone) {
  auto worker = std::make_shared<TLateCallWorker>(0);
  worker->Start();
  ASSERT_TRUE(worker->WaitEnded(30000));
  worker->Interrupt();
  EXPECT_TRUE(worker->bAbort);
  EXPECT_EQ(worker->Unblocks(), 0);
  worker->Stop();
  EXPECT_EQ(worker->Unblocks(), 0);
}

TEST(SlotWorkers, RunningListsOnlyTheThreadsThatHaveNotEnded) {
  auto ended = std::make_shared<TLateCallWorker>(0);
  auto running = std::make_shared<TLateCallWorker>(1);
  ended->Start();
  running->Start();
  ASSERT_TRUE(ended->WaitEnded(30000));
  kelcommon::TSlotWorkers workers;
  workers.Add(ended);
  workers.Add(running);
  const auto listed = workers.Running();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], running);
  running->Stop();
  EXPECT_TRUE(workers.Running().empty());
}

}  // namespace
}  // namespace kelcommon_test
