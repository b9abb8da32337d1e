// The simulated machine's device namespace: drivers that own device paths,
// answer device-interface enumeration and serve I/O control requests on the
// files opened on their paths. The platform's CreateFileA/DeviceIoControl and
// SetupDi stand-ins are routed here; each simulated driver (USB bus, port-I/O
// driver) registers itself once, when the simulated machine starts.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#define KELSIM_API __attribute__((visibility("default")))

namespace kelsim {

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
  friend bool operator==(const Guid&, const Guid&) = default;
};

// One open file on a device path. IoControl answers true on success; on
// failure `error` is the Windows error left as the caller's last error, which
// may be 0 (a driver can fail a request without a reason). `in` and `out` may
// be the same memory (a CyUSB endpoint-0 request uses one buffer both ways):
// an implementation reads all of `in` before it writes `out`.
// The outcome of an overlapped request: success, bytes returned and the
// Windows error (meaningful on failure). Called exactly once, from any thread.
using IoCompletion = std::function<void(bool ok, uint32_t returned, uint32_t error)>;

class KELSIM_API DeviceFile {
 public:
  virtual ~DeviceFile();
  virtual bool IoControl(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                         uint32_t& returned, uint32_t& error) = 0;
  // An overlapped request. A driver that answers later keeps `out` (the
  // caller's, valid until completion), returns true and calls `done` when it
  // completes, which may be on another thread before this call returns;
  // closing the file must complete whatever is still pending. A request
  // answered at once calls `done` and returns false. By default every
  // request is answered at once through IoControl.
  virtual bool IoControlOverlapped(uint32_t code, std::span<const uint8_t> in,
                                   std::span<uint8_t> out, IoCompletion done);
};

class KELSIM_API Driver {
 public:
  virtual ~Driver();
  // Present device-interface paths of one interface class, in enumeration order.
  virtual std::vector<std::string> InterfacePaths(const Guid& interfaceClass) = 0;
  virtual bool Owns(std::string_view path) const = 0;
  // Opens a path this driver owns; 0 and `file` set, or a Windows error.
  virtual uint32_t Open(std::string_view path, uint32_t desiredAccess, uint32_t shareMode,
                        std::shared_ptr<DeviceFile>& file) = 0;
};

// Drivers register once and live as long as the process.
KELSIM_API void RegisterDriver(Driver& driver);
KELSIM_API std::vector<std::string> EnumInterfacePaths(const Guid& interfaceClass);
// ERROR_FILE_NOT_FOUND (2) when no driver owns the path.
KELSIM_API uint32_t OpenPath(std::string_view path, uint32_t desiredAccess, uint32_t shareMode,
                             std::shared_ptr<DeviceFile>& file);

}  // namespace kelsim
