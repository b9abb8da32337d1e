// A module for the driver-module search, built several times: MODULE_NAME
// names it in what it prints as it is loaded, entered and closed, and with
// MODULE_ENTRY it exports DriverEntry, which registers a driver owning the
// one path \\.\MODULE_DEVICE, listed under the class of modules_probe.cpp.
#include <cstdio>
#include <memory>

#include "win/driver.h"

namespace {

void Say(const char* what) {
  std::printf("%s %s\n", MODULE_NAME, what);
  std::fflush(stdout);
}

[[gnu::constructor]] void Loaded() { Say("loaded"); }
[[gnu::destructor]] void Closed() { Say("closed"); }

#if MODULE_ENTRY
constexpr const char* kPath = "\\\\.\\" MODULE_DEVICE;
constexpr GUID kModuleInterface{
    0x1B2C3D4E, 0x0003, 0x0004, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}};

class ModuleFile final : public win::DeviceFile {
 public:
  bool IoControl(DWORD, std::span<const BYTE>, std::span<BYTE>, DWORD&, DWORD& error,
                 const win::IoRequest&) override {
    error = ERROR_INVALID_FUNCTION;
    return false;
  }
};

class ModuleDriver final : public win::Driver {
 public:
  std::vector<std::string> InterfacePaths(const GUID& interfaceClass) override {
    if (interfaceClass != kModuleInterface) return {};
    return {kPath};
  }
  bool Owns(std::string_view path) const override { return path == kPath; }
  DWORD Open(std::string_view, DWORD, DWORD, std::shared_ptr<win::DeviceFile>& file) override {
    file = std::make_shared<ModuleFile>();
    return ERROR_SUCCESS;
  }
};
#endif

}  // namespace

#if MODULE_ENTRY
extern "C" __attribute__((visibility("default"))) void DriverEntry() {
  static ModuleDriver* driver = new ModuleDriver;
  Say("entered");
  win::RegisterDriver(*driver);
}
#endif
