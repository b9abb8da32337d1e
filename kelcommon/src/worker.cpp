// Worker threads of the slots and their ending.
#include "kelcommon/worker.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

namespace kelcommon {
namespace {

// How long a stop waits between two interrupts.
constexpr DWORD InterruptRetryMS = 10;

}  // namespace

TWorkerThread::~TWorkerThread() {
  if (!thread_.joinable()) return;
  // The last reference may be dropped on the thread itself; it is ending.
  if (OnOwnThread())
    thread_.detach();
  else
    Join();
}

void TWorkerThread::Start() {
  thread_ = std::thread([this] {
    id_ = std::this_thread::get_id();
    Execute();
    ReleaseThreadDeviceHandle(DI);
    std::lock_guard lock(endLock_);
    ended_ = true;
    endChanged_.notify_all();
  });
  id_ = thread_.get_id();
}

// A look without a wait must not sleep: a slot's list is scanned at every
// start, and with many threads still waiting a timed wait of 0 for each
// (a system call, often a switch of threads) made every start slower.
bool TWorkerThread::WaitEnded(DWORD ms) const {
  std::unique_lock lock(endLock_);
  if (ms == 0) return ended_;
  return endChanged_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return ended_; });
}

void TWorkerThread::Interrupt() {
  bAbort = true;
  if (!WaitEnded(0)) Unblock();
}

void TWorkerThread::Stop() {
  if (OnOwnThread()) {
    bAbort = true;
    return;
  }
  do {
    Interrupt();
  } while (!WaitEnded(InterruptRetryMS));
  Join();
}

void TWorkerThread::Join() {
  std::call_once(joined_, [this] {
    if (thread_.joinable()) thread_.join();
  });
}

bool TWorkerThread::OnOwnThread() const { return id_.load() == std::this_thread::get_id(); }

TSlotWorkers::~TSlotWorkers() {
  for (const auto& w : threads_) w->Stop();
}

void TSlotWorkers::Add(std::shared_ptr<TWorkerThread> worker) {
  std::erase_if(threads_, [](const auto& w) { return w->WaitEnded(0); });
  threads_.push_back(std::move(worker));
}

std::vector<std::shared_ptr<TWorkerThread>> TSlotWorkers::Running() const {
  std::vector<std::shared_ptr<TWorkerThread>> out;
  std::ranges::copy_if(threads_, std::back_inserter(out),
                       [](const auto& w) { return !w->WaitEnded(0); });
  return out;
}

std::vector<std::shared_ptr<TWorkerThread>> TSlotWorkers::TakeAll() {
  return std::exchange(threads_, {});
}

}  // namespace kelcommon
