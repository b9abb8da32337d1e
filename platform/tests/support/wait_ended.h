// WaitEnded: the result of a call blocked in another thread once something
// has ended it, without hanging the test when nothing does.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace kel_test {

// The call's result once it has returned. One still blocked after 30 s
// fails the test and is freed by release() (an unplug of its board), so the
// test fails instead of hanging.
template <class T, class Release>
T WaitEnded(std::future<T>& call, Release release) {
  if (call.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the wait did not end";
    release();
  }
  return call.get();
}

}  // namespace kel_test
