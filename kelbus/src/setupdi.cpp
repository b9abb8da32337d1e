// Device-interface paths of one interface class, through SetupAPI.
#include <algorithm>
#include <cstring>

#include "setupdi.h"
#include "win/setupapi.h"

namespace kelbus {

namespace {

// The detail's path follows its 32-bit cbSize field.
constexpr size_t PathOffset = sizeof(DWORD);

bool ReadInterfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& iface, std::string& path) {
  DWORD size = 0;
  // The first call passes no buffer only to learn the needed size into `size`; its failure for a
  // missing buffer is expected and ignored.
  SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &size, nullptr);
  // A size no larger than the cbSize field leaves no room for a path.
  if (size <= PathOffset) return false;
  // At least the fixed struct's size, so that writing cbSize fits even when `size` is smaller.
  std::vector<uint8_t> buf(std::max<size_t>(size, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)));
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buf.data());
  // cbSize must hold the fixed struct's size, not the buffer's length.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  if (!SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, size, nullptr, nullptr)) return false;
  const char* text = reinterpret_cast<const char*>(buf.data() + PathOffset);
  // strnlen keeps the read inside the buffer even if the path has no terminating NUL.
  path.assign(text, strnlen(text, size - PathOffset));
  return true;
}

}  // namespace

std::vector<std::string> EnumDeviceInterfacePaths(const GUID& InterfaceClass) {
  std::vector<std::string> paths;
  HDEVINFO set = SetupDiGetClassDevsA(&InterfaceClass, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return paths;
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof iface;
  // The loop ends when the call fails at the first index past the last interface.
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &InterfaceClass, i, &iface); ++i) {
    std::string path;
    if (ReadInterfacePath(set, iface, path)) paths.push_back(std::move(path));
  }
  // The list is freed on every path once it has been created.
  SetupDiDestroyDeviceInfoList(set);
  return paths;
}

}  // namespace kelbus
