/*
 * Keeps a process-wide list of registered drivers and routes interface enumeration and path opens
 * through it. Registration and the snapshot copy take the registry's mutex, and lookups walk the
 * copy, so drivers are called without the lock held.
 */
#include "kelsim/driver.h"

#include <mutex>

namespace kelsim {
namespace {
struct Registry {
  std::mutex lock;
  std::vector<Driver*> drivers;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::vector<Driver*> drivers() {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  return r.drivers;
}
}  // namespace

DeviceFile::~DeviceFile() = default;

// Completes at once: it runs the synchronous IoControl, reports its result through done before
// returning, and returns false.
bool DeviceFile::IoControlOverlapped(uint32_t code, std::span<const uint8_t> in,
                                     std::span<uint8_t> out, IoCompletion done) {
  uint32_t returned = 0;
  uint32_t error = 0;
  bool ok = IoControl(code, in, out, returned, error);
  done(ok, returned, error);
  return false;
}
Driver::~Driver() = default;

void RegisterDriver(Driver& driver) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  r.drivers.push_back(&driver);
}

std::vector<std::string> EnumInterfacePaths(const Guid& interfaceClass) {
  std::vector<std::string> paths;
  for (Driver* d : drivers()) {
    auto more = d->InterfacePaths(interfaceClass);
    paths.insert(paths.end(), more.begin(), more.end());
  }
  return paths;
}

uint32_t OpenPath(std::string_view path, uint32_t desiredAccess, uint32_t shareMode,
                  std::shared_ptr<DeviceFile>& file) {
  for (Driver* d : drivers()) {
    // The first driver in registration order that owns the path opens it.
    if (d->Owns(path)) return d->Open(path, desiredAccess, shareMode, file);
  }
  return 2;  // ERROR_FILE_NOT_FOUND
}

}  // namespace kelsim
