// The library's worker threads (interrupt callbacks, watchdog actions). Each
// reports its end through a thread object that a handle can be given for;
// all are joined before the library's memory is released.
#pragma once
#include <functional>
#include <memory>

#include "win/waitable.h"

namespace kelport {
// Makes the registry; whatever calls it first is destroyed before it.
void OpenWorkers();
// Null when the thread cannot be started (no memory, no thread).
std::shared_ptr<win::ThreadObject> StartWorker(std::function<DWORD()> body) noexcept;
void JoinWorkers();
}  // namespace kelport
