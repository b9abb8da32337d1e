// Reaching the port-I/O driver's devices: the card interfaces and opening a path.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "cards.h"
#include "win/handles.h"
#include "win/portio_driver.h"
#include "win/setupapi.h"

namespace kelport {
namespace {

// The path of one interface; nullopt when its detail cannot be read.
std::optional<std::u16string> InterfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data) {
  constexpr size_t kPathAt = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
  DWORD required = 0;
  SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
  std::vector<uint8_t> buffer(std::max<size_t>(size_t{required} * 2, kPathAt + 2));
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, &required, nullptr))
    return std::nullopt;
  // The path runs to its first NUL, and never past the buffer.
  std::u16string path((buffer.size() - kPathAt) / 2, u'\0');
  std::memcpy(path.data(), buffer.data() + kPathAt, path.size() * 2);
  return path.substr(0, path.find(u'\0'));
}

}  // namespace

std::vector<std::u16string> EnumCardInterfacePaths() {
  std::vector<std::u16string> paths;
  HDEVINFO set = SetupDiGetClassDevsW(&CardInterfaceGUID, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return paths;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &CardInterfaceGUID, index, &data);
       ++index) {
    if (auto path = InterfacePath(set, data)) paths.push_back(std::move(*path));
  }
  SetupDiDestroyDeviceInfoList(set);
  return paths;
}

HANDLE OpenDevicePath(const std::u16string& path, DWORD flags) {
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, flags, nullptr);
}

}  // namespace kelport
