// The driver seam: kernel drivers that own device paths.
//
// A driver registers once and then answers for the device paths it owns:
// CreateFileA routes a path to the driver that owns it, SetupDi enumeration
// lists each driver's interface paths by interface class, and
// DeviceIoControl on the handle reaches the file the driver opened.
//
// Drivers live in driver modules: shared libraries named lib<name>_drv.so
// that export `DriverEntry` (DriverEntryName). On the first enumeration or
// open the platform loads every such module in its own folder, in name
// order, and calls its entry point, which registers the module's drivers.
// A module without the entry point is closed again and registers nothing.
// The simulated machine is such a module; a driver backed by real hardware
// would be another.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win/base.h"
#include "win/guid.h"

struct OVERLAPPED;

namespace win {

class FileObject;

// One request in progress on a device file, as its driver sees it.
// CancelIoEx marks the request cancelled before it calls the file's
// CancelIo, so a driver that tests Cancelled() under the lock its CancelIo
// takes never misses a cancel.
class IoRequest {
 public:
  explicit IoRequest(const OVERLAPPED* overlapped = nullptr) : overlapped_(overlapped) {}
  IoRequest(const IoRequest&) = delete;
  IoRequest& operator=(const IoRequest&) = delete;
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  friend class FileObject;
  std::atomic<bool> cancelled_{false};
  const OVERLAPPED* const overlapped_;
};

// The outcome of an overlapped request: success, bytes returned and the
// Windows error (meaningful on failure). Called exactly once, from any thread.
using IoCompletion = std::function<void(bool ok, DWORD returned, DWORD error)>;

// One open file on a device path.
class KEL_PLATFORM_API DeviceFile {
 public:
  virtual ~DeviceFile();
  // A request answered before the call returns: true on success; on failure
  // `error` is the Windows error left as the caller's last error, which may
  // be 0 (a driver can fail a request without a reason). `in` and `out` may
  // be the same memory (a request with one buffer both ways): an
  // implementation reads all of `in` before it writes `out`. A request that
  // blocks ends when `request` is cancelled.
  virtual bool IoControl(DWORD code, std::span<const BYTE> in, std::span<BYTE> out,
                         DWORD& returned, DWORD& error, const IoRequest& request) = 0;
  // An overlapped request. A driver that answers later keeps `out` and
  // `request` (both valid until completion), returns true and calls `done`
  // when it completes, which may be on another thread before this call
  // returns. A request answered at once calls `done` and returns false. By
  // default every request is answered at once through IoControl.
  virtual bool IoControlOverlapped(DWORD code, std::span<const BYTE> in, std::span<BYTE> out,
                                   const IoRequest& request, IoCompletion done);
  // Requests of this file have been marked cancelled (CancelIoEx, or the
  // file's last handle closing): the driver ends those it holds with
  // ERROR_OPERATION_ABORTED. A driver whose requests never wait needs none.
  virtual void CancelIo();
};

class KEL_PLATFORM_API Driver {
 public:
  virtual ~Driver();
  // Present device-interface paths of one interface class, in enumeration order.
  virtual std::vector<std::string> InterfacePaths(const GUID& interfaceClass) = 0;
  virtual bool Owns(std::string_view path) const = 0;
  // Opens a path this driver owns: 0 with `file` set, or a Windows error.
  virtual DWORD Open(std::string_view path, DWORD desiredAccess, DWORD shareMode,
                     std::shared_ptr<DeviceFile>& file) = 0;
};

// A driver registers once and lives as long as the process.
KEL_PLATFORM_API void RegisterDriver(Driver& driver);

// The entry point every driver module exports: extern "C" void DriverEntry().
inline constexpr const char* DriverEntryName = "DriverEntry";
using DriverEntryFn = void (*)();

}  // namespace win
