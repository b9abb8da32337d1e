// The threads a slot's families run: acquisitions, streams, monitors, event
// threads.
//
// Each is a TWorkerThread of one slot, listed in the slot's TSlotWorkers from
// its start until it has ended and been joined. The device layer ends them:
//   - before a slot lets its board go: Kelbus_CloseDevice and the reload stop
//     them (and wait), a removal interrupts them (it may run on a worker);
//   - when a record opens: the threads of an earlier filling are interrupted,
//     never waited for;
//   - when the library ends (process exit or unload): every slot's threads
//     are stopped before the table they use is freed.
// Ending a thread means ending the call it is blocked in (for a transfer on
// a bulk pipe: aborting the pipe) and then joining it.
//
// The waits of callers' own threads on a slot (TSlotWaits) end at the
// slot's close and at the library's end: after the workers, so a wait for a
// worker (a ring read, a draining close) has ended with it, and then by
// their transfer's cancel.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "kelcommon/slot_waits.h"
#include "win/base.h"

namespace kelcommon {

// Removes the calling thread's device handle from the slot and closes it: a
// worker thread calls it as it ends, so repeated workers leave no handles.
// The device layer of each library that runs workers defines it.
void ReleaseThreadDeviceHandle(uint32_t Slot);

class TWorkerThread {
 public:
  explicit TWorkerThread(uint32_t DI) : DI(DI) {}
  // Joins; the thread has been stopped, or has ended, before.
  virtual ~TWorkerThread();
  TWorkerThread(const TWorkerThread&) = delete;
  TWorkerThread& operator=(const TWorkerThread&) = delete;

  void Start();
  // True when the thread ended within `ms` milliseconds.
  bool WaitEnded(DWORD ms) const;
  // Sets bAbort and ends the call the thread is blocked in. Returns at once.
  void Interrupt();
  // Interrupts until the thread has ended (a transfer that began just after
  // an interrupt is not ended by it), then joins. Any thread may call it, also
  // several at once; on the worker's own thread it only interrupts.
  void Stop();
  // Waits for a thread that ends by itself, without interrupting it.
  void Join();
  // True on the thread itself.
  bool OnOwnThread() const;

  const uint32_t DI;
  std::atomic<bool> bAbort{false};

 protected:
  virtual void Execute() = 0;
  // Ends the blocking call the thread may be in.
  virtual void Unblock() = 0;

 private:
  mutable std::mutex endLock_;
  mutable std::condition_variable endChanged_;
  bool ended_ = false;
  std::once_flag joined_;
  std::thread thread_;
  // The thread's id, for OnOwnThread: thread_'s own changes when it is
  // joined, which may be while another thread asks.
  std::atomic<std::thread::id> id_{};
};

// The running threads of one slot. Its owner's lock (the slot's
// hWorkerMutex) guards it; the destructor stops every thread still listed.
class TSlotWorkers {
 public:
  TSlotWorkers() = default;
  ~TSlotWorkers();
  TSlotWorkers(const TSlotWorkers&) = delete;
  TSlotWorkers& operator=(const TSlotWorkers&) = delete;

  // Lists a started thread; threads that have ended leave the list.
  void Add(std::shared_ptr<TWorkerThread> worker);
  // The listed threads that have not ended.
  std::vector<std::shared_ptr<TWorkerThread>> Running() const;
  // Empties the list, handing its threads to the caller.
  std::vector<std::shared_ptr<TWorkerThread>> TakeAll();

 private:
  std::vector<std::shared_ptr<TWorkerThread>> threads_;
};

// Copies of a family's references to its workers (and to what goes with
// them), read together under the slot's worker lock, to be used once the
// lock is let go: one reference gives its copy, several a tuple.
template <class... Ref>
auto LoadWorkers(std::mutex& lock, const Ref&... refs) {
  std::lock_guard guard(lock);
  if constexpr (sizeof...(Ref) == 1)
    return (refs, ...);
  else
    return std::tuple<Ref...>(refs...);
}

// Takes a family's references out together under the slot's worker lock,
// leaving them empty; the caller ends what they held outside the lock (a
// worker's ending may need it).
template <class... Ref>
std::tuple<Ref...> TakeWorkers(std::mutex& lock, Ref&... refs) {
  std::lock_guard guard(lock);
  return {std::exchange(refs, Ref{})...};
}

// Takes the family's worker out and stops it, waiting for it. False when
// there was none.
template <class Worker>
bool TakeAndStopWorker(std::mutex& lock, std::shared_ptr<Worker>& ref) {
  const auto [worker] = TakeWorkers(lock, ref);
  if (!worker) return false;
  worker->Stop();
  return true;
}

}  // namespace kelcommon
