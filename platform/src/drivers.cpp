// Driver registration and the driver modules: loaded once, from this
// library's own folder, never from the current directory or the search path.
#include "drivers.h"

#include <dlfcn.h>

#include <mutex>

#include "own_folder.h"

namespace win {
namespace {

// The modules that hold drivers: the simulated machine.
constexpr const char* DriverModules[] = {"libkelsim.so"};

struct Registry {
  std::mutex lock;
  std::vector<Driver*> drivers;
};

Registry& registry() {
  static Registry* r = new Registry;  // drivers outlive every static destructor
  return *r;
}

void LoadDriverModules() {
  static std::once_flag loaded;
  std::call_once(loaded, [] {
    const std::filesystem::path folder = OwnFolder();
    if (folder.empty()) return;
    for (const char* name : DriverModules) {
      // Kept for the life of the process: its drivers stay registered.
      void* module = dlopen((folder / name).c_str(), RTLD_NOW | RTLD_LOCAL);
      if (module == nullptr) continue;
      if (auto entry = reinterpret_cast<DriverEntryFn>(dlsym(module, DriverEntryName))) entry();
    }
  });
}

std::vector<Driver*> drivers() {
  LoadDriverModules();
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  return r.drivers;
}

}  // namespace

DeviceFile::~DeviceFile() = default;

bool DeviceFile::IoControlOverlapped(DWORD code, std::span<const BYTE> in, std::span<BYTE> out,
                                     const IoRequest& request, IoCompletion done) {
  DWORD returned = 0;
  DWORD error = ERROR_SUCCESS;
  const bool ok = IoControl(code, in, out, returned, error, request);
  done(ok, returned, error);
  return false;
}

void DeviceFile::CancelIo() {}

Driver::~Driver() = default;

void RegisterDriver(Driver& driver) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  r.drivers.push_back(&driver);
}

std::vector<std::string> EnumInterfacePaths(const GUID& interfaceClass) {
  std::vector<std::string> paths;
  for (Driver* d : drivers()) {
    auto more = d->InterfacePaths(interfaceClass);
    paths.insert(paths.end(), more.begin(), more.end());
  }
  return paths;
}

DWORD OpenDevicePath(std::string_view path, DWORD desiredAccess, DWORD shareMode,
                     std::shared_ptr<DeviceFile>& file) {
  for (Driver* d : drivers()) {
    if (d->Owns(path)) return d->Open(path, desiredAccess, shareMode, file);
  }
  return ERROR_FILE_NOT_FOUND;
}

}  // namespace win
