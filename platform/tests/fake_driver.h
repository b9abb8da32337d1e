// A small driver for the platform's own tests. It owns the paths
// "\\.\Fake0" .. "\\.\Fake2" (listed under FakeInterface) and "\\.\FakeLocked"
// (whose open is refused), and serves two codes:
//   kEcho  copies the input to the output, as much as fits, at once;
//   kWait  waits until the test completes it (Complete: success with the
//          given bytes, or failure with the given error), or until it is
//          cancelled (995). Without
//          OVERLAPPED the caller blocks; overlapped, the request pends.
// Any other code fails with ERROR_INVALID_FUNCTION.
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "win/driver.h"

namespace faketest {

inline constexpr GUID FakeInterface{
    0x1B2C3D4E, 0x0001, 0x0002, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}};
inline constexpr DWORD kEcho = 0x00220100;
inline constexpr DWORD kWait = 0x00220104;
inline constexpr const char* kPaths[] = {"\\\\.\\Fake0", "\\\\.\\Fake1", "\\\\.\\Fake2"};
inline constexpr const char* kLockedPath = "\\\\.\\FakeLocked";

class FakeDriver;

class FakeFile final : public win::DeviceFile {
 public:
  explicit FakeFile(FakeDriver& driver) : driver_(driver) {}
  bool IoControl(DWORD code, std::span<const BYTE> in, std::span<BYTE> out, DWORD& returned,
                 DWORD& error, const win::IoRequest& request) override;
  bool IoControlOverlapped(DWORD code, std::span<const BYTE> in, std::span<BYTE> out,
                           const win::IoRequest& request, win::IoCompletion done) override;
  void CancelIo() override;

 private:
  FakeDriver& driver_;
};

class FakeDriver final : public win::Driver {
 public:
  // The process's fake driver, registered on first use.
  static FakeDriver& Instance() {
    static FakeDriver* driver = [] {
      auto* d = new FakeDriver;
      win::RegisterDriver(*d);
      return d;
    }();
    return *driver;
  }

  std::vector<std::string> InterfacePaths(const GUID& interfaceClass) override {
    if (interfaceClass != FakeInterface) return {};
    return {std::begin(kPaths), std::end(kPaths)};
  }
  bool Owns(std::string_view path) const override { return path.starts_with("\\\\.\\Fake"); }
  DWORD Open(std::string_view path, DWORD, DWORD, std::shared_ptr<win::DeviceFile>& file) override {
    if (path == kLockedPath) return ERROR_ACCESS_DENIED;
    if (std::find(std::begin(kPaths), std::end(kPaths), path) == std::end(kPaths))
      return ERROR_FILE_NOT_FOUND;
    file = std::make_shared<FakeFile>(*this);
    return ERROR_SUCCESS;
  }

  // Ends every wait: with success and these bytes when `error` is 0, else
  // with failure and `error`. Answers how many it ended.
  int Complete(DWORD error, std::vector<uint8_t> bytes = {}) {
    std::unique_lock guard(lock_);
    int n = 0;
    for (Wait* w : waits_) {
      w->completed = true;
      w->error = error;
      w->bytes = bytes;
      ++n;
    }
    waits_.clear();
    changed_.notify_all();
    std::vector<Pending> done;
    done.swap(pending_);
    guard.unlock();
    for (Pending& p : done) p.Finish(error == ERROR_SUCCESS, bytes, error);
    return n + static_cast<int>(done.size());
  }

  // True once `count` waits (blocked or pending) are held.
  bool WaitForWaits(size_t count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(30),
                             [&] { return waits_.size() + pending_.size() >= count; });
  }

  size_t Held() {
    std::lock_guard guard(lock_);
    return waits_.size() + pending_.size();
  }

 private:
  friend class FakeFile;
  struct Wait {
    const win::IoRequest* request;
    bool completed = false;
    DWORD error = ERROR_SUCCESS;
    std::vector<uint8_t> bytes{};
  };
  struct Pending {
    const FakeFile* file;
    const win::IoRequest* request;
    std::span<uint8_t> out;
    win::IoCompletion done;
    void Finish(bool ok, const std::vector<uint8_t>& bytes, DWORD error) {
      const size_t n = std::min(bytes.size(), out.size());
      std::copy_n(bytes.begin(), n, out.begin());
      done(ok, ok ? static_cast<DWORD>(n) : 0, error);
    }
  };

  bool BlockingWait(std::span<BYTE> out, DWORD& returned, DWORD& error,
                    const win::IoRequest& request) {
    std::unique_lock guard(lock_);
    Wait w{.request = &request};
    waits_.push_back(&w);
    changed_.notify_all();
    changed_.wait(guard, [&] { return w.completed || request.Cancelled(); });
    if (!w.completed) {
      waits_.erase(std::find(waits_.begin(), waits_.end(), &w));
      changed_.notify_all();
      error = ERROR_OPERATION_ABORTED;
      return false;
    }
    if (w.error != ERROR_SUCCESS) {
      error = w.error;
      return false;
    }
    returned = static_cast<DWORD>(std::min(w.bytes.size(), out.size()));
    std::copy_n(w.bytes.begin(), returned, out.begin());
    return true;
  }

  bool StartWait(const FakeFile* file, std::span<BYTE> out, const win::IoRequest& request,
                 win::IoCompletion done) {
    std::unique_lock guard(lock_);
    if (request.Cancelled()) {
      guard.unlock();
      done(false, 0, ERROR_OPERATION_ABORTED);
      return false;
    }
    pending_.push_back({file, &request, out, std::move(done)});
    changed_.notify_all();
    return true;
  }

  void Cancel(const FakeFile* file) {
    std::unique_lock guard(lock_);
    changed_.notify_all();  // blocked waits see their cancel
    std::vector<Pending> cancelled;
    auto keep = std::stable_partition(pending_.begin(), pending_.end(), [&](const Pending& p) {
      return p.file != file || !p.request->Cancelled();
    });
    std::move(keep, pending_.end(), std::back_inserter(cancelled));
    pending_.erase(keep, pending_.end());
    guard.unlock();
    for (Pending& p : cancelled) p.Finish(false, {}, ERROR_OPERATION_ABORTED);
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Wait*> waits_;
  std::vector<Pending> pending_;
};

inline bool FakeFile::IoControl(DWORD code, std::span<const BYTE> in, std::span<BYTE> out,
                                DWORD& returned, DWORD& error, const win::IoRequest& request) {
  returned = 0;
  if (code == kWait) return driver_.BlockingWait(out, returned, error, request);
  if (code != kEcho) {
    error = ERROR_INVALID_FUNCTION;
    return false;
  }
  // `in` and `out` may be one buffer: copy through a temporary.
  const std::vector<BYTE> copy(in.begin(), in.end());
  returned = static_cast<DWORD>(std::min(copy.size(), out.size()));
  std::copy_n(copy.begin(), returned, out.begin());
  return true;
}

inline bool FakeFile::IoControlOverlapped(DWORD code, std::span<const BYTE> in,
                                          std::span<BYTE> out, const win::IoRequest& request,
                                          win::IoCompletion done) {
  if (code == kWait) return driver_.StartWait(this, out, request, std::move(done));
  return DeviceFile::IoControlOverlapped(code, in, out, request, std::move(done));
}

inline void FakeFile::CancelIo() { driver_.Cancel(this); }

}  // namespace faketest
