// A blocking call that only its `needed`th end ends (a cancel, an unblock):
// the ends before it came before the call began, and missed it. Release
// ends the call whatever came, so a test that fails does not hang.
#pragma once
#include <condition_variable>
#include <mutex>

namespace kelcommon_test {

class TLateCall {
 public:
  explicit TLateCall(int needed) : needed_(needed) {}
  void End() {
    std::lock_guard guard(lock_);
    ++ends_;
    changed_.notify_all();
  }
  void Release() {
    std::lock_guard guard(lock_);
    released_ = true;
    changed_.notify_all();
  }
  // The call: true once ended by its ends, false when released.
  bool Block() {
    std::unique_lock guard(lock_);
    blocked_ = true;
    changed_.notify_all();
    changed_.wait(guard, [this] { return ends_ >= needed_ || released_; });
    return ends_ >= needed_;
  }
  bool Blocked() {
    std::lock_guard guard(lock_);
    return blocked_;
  }
  int Ends() {
    std::lock_guard guard(lock_);
    return ends_;
  }

 private:
  const int needed_;
  std::mutex lock_;
  std::condition_variable changed_;
  int ends_ = 0;
  bool released_ = false;
  bool blocked_ = false;
};

}  // namespace kelcommon_test
