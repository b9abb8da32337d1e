// Device-interface paths of one interface class, through SetupAPI.
#include "kelcommon/setupdi.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "win/setupapi.h"

namespace kelcommon {

namespace {

// The detail's path follows its 32-bit cbSize field.
constexpr size_t PathOffset = sizeof(DWORD);

// The first call, with no buffer, only reports the size needed. A size that leaves no bytes after
// cbSize holds no path, so it returns false. The buffer is at least the struct's size, so the
// cbSize write fits, and cbSize holds the struct's size rather than the buffer's. strnlen stops at
// the reported size, so a path without a terminator is still not read past the buffer.
bool ReadInterfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& iface, std::string& path) {
  DWORD size = 0;
  SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &size, nullptr);
  if (size <= PathOffset) return false;
  std::vector<uint8_t> buf(std::max<size_t>(size, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)));
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buf.data());
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  if (!SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, size, nullptr, nullptr)) return false;
  const char* text = reinterpret_cast<const char*>(buf.data() + PathOffset);
  path.assign(text, strnlen(text, size - PathOffset));
  return true;
}

bool ReadInterfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& iface, std::u16string& path) {
  constexpr size_t kPathAt = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
  DWORD required = 0;
  SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &required, nullptr);
  // The buffer holds at least one UTF-16 character after DevicePath. For example, a required size
  // of 0 still gives kPathAt + 2 bytes.
  std::vector<uint8_t> buffer(std::max<size_t>(size_t{required} * 2, kPathAt + 2));
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, required, &required, nullptr))
    return false;
  // The path runs to its first NUL, and never past the buffer.
  path.assign((buffer.size() - kPathAt) / 2, u'\0');
  std::memcpy(path.data(), buffer.data() + kPathAt, path.size() * 2);
  // When no NUL is found, find returns npos and the whole copy is kept.
  path = path.substr(0, path.find(u'\0'));
  return true;
}

// The interfaces of `set`, which is destroyed here.
template <class Path>
std::vector<Path> InterfacePaths(HDEVINFO set, const GUID& InterfaceClass) {
  std::vector<Path> paths;
  // A failed class query gives an empty list.
  if (set == INVALID_HANDLE_VALUE) return paths;
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof iface;
  // The loop stops at the first index the enumeration refuses. An interface whose path cannot be
  // read is skipped, and the indexes after it are still tried.
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &InterfaceClass, i, &iface); ++i) {
    Path path;
    if (ReadInterfacePath(set, iface, path)) paths.push_back(std::move(path));
  }
  SetupDiDestroyDeviceInfoList(set);
  return paths;
}

// This takes only devices now present, and treats the GUID as an interface class rather than a
// setup class.
constexpr DWORD PresentInterfaces = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;

}  // namespace

std::vector<std::string> EnumDeviceInterfacePaths(const GUID& InterfaceClass) {
  return InterfacePaths<std::string>(
      SetupDiGetClassDevsA(&InterfaceClass, nullptr, nullptr, PresentInterfaces), InterfaceClass);
}

std::vector<std::u16string> EnumDeviceInterfacePathsW(const GUID& InterfaceClass) {
  return InterfacePaths<std::u16string>(
      SetupDiGetClassDevsW(&InterfaceClass, nullptr, nullptr, PresentInterfaces), InterfaceClass);
}

}  // namespace kelcommon
