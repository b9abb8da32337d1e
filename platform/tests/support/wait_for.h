// WaitFor: a wait on a condition with a deadline, which sleeps between looks
// instead of spinning, so a busy machine still runs the thread the test
// waits for.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace kel_test {

// True once `pred` holds; false at the deadline, for a test to which either
// may be the right outcome.
template <class Pred>
bool HoldsWithin(Pred pred, std::chrono::milliseconds deadline) {
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + deadline;
  auto pause = std::chrono::microseconds(50);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, 2ms);
  }
  return true;
}

// True once `pred` holds; false, with a test failure, at the deadline.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  if (HoldsWithin(pred, deadline)) return true;
  ADD_FAILURE() << "condition not met within " << deadline.count() << " ms";
  return false;
}

}  // namespace kel_test
