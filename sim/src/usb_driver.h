// The USB bus's driver: it owns the boards' device-interface paths
// ("\\?\usb#..."), enumerates them by interface class and opens files on them.
#pragma once
#include "kelsim/usb.h"

namespace kelsim {

class UsbDriver final : public win::Driver {
 public:
  explicit UsbDriver(Bus& bus) : bus_(bus) {}
  std::vector<std::string> InterfacePaths(const GUID& interfaceClass) override;
  bool Owns(std::string_view path) const override;
  DWORD Open(std::string_view path, DWORD, DWORD, std::shared_ptr<win::DeviceFile>& file) override;

 private:
  Bus& bus_;
};

}  // namespace kelsim
