// Driver registration and the driver modules: loaded once, from this
// library's own folder, never from the current directory or the search path.
#include "drivers.h"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "own_folder.h"

namespace win {
namespace {

namespace fs = std::filesystem;

// lib<name>_drv.so, with a name of at least one character.
bool IsDriverModuleName(std::string_view file) {
  constexpr std::string_view prefix = "lib";
  constexpr std::string_view suffix = "_drv.so";
  return file.size() > prefix.size() + suffix.size() && file.starts_with(prefix) &&
         file.ends_with(suffix);
}

struct Registry {
  std::mutex lock;
  std::vector<Driver*> drivers;
};

Registry& registry() {
  static Registry* r = new Registry;  // drivers outlive every static destructor
  return *r;
}

// The driver modules of a folder, in name order. Opening a library runs its
// initialisers, so only files named as driver modules are opened: the
// platform's folder may be one many other libraries share (an installed
// tree's lib folder), and the Kel libraries there scan for devices as they
// load, which would come back here.
std::vector<fs::path> DriverModulesIn(const fs::path& folder) {
  std::vector<fs::path> modules;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (IsDriverModuleName(it->path().filename().string()) && it->is_regular_file(typeError))
      modules.push_back(it->path());
  }
  std::sort(modules.begin(), modules.end());
  return modules;
}

void LoadDriverModules() {
  static std::once_flag loaded;
  std::call_once(loaded, [] {
    const fs::path folder = OwnFolder();
    if (folder.empty()) return;
    std::vector<void*> entered;
    for (const fs::path& path : DriverModulesIn(folder)) {
      void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (module == nullptr) continue;
      auto entry = reinterpret_cast<DriverEntryFn>(dlsym(module, DriverEntryName));
      // A module without the entry point registers nothing; one reached
      // under a second name (a link) is entered once.
      const bool seen = std::find(entered.begin(), entered.end(), module) != entered.end();
      if (entry == nullptr || seen) {
        dlclose(module);
        continue;
      }
      // Kept for the life of the process: its drivers stay registered.
      entered.push_back(module);
      entry();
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
