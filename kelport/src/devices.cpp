// Reaching the port-I/O driver's devices: the card interfaces and opening a path.
#include "cards.h"
#include "kelsim/driver.h"
#include "win/handles.h"
#include "win/text.h"

namespace kelport {
namespace {
constexpr kelsim::Guid CardInterfaceGUID{
    0xE77894A2, 0x697F, 0x11D0, {0x95, 0x8E, 0xAF, 0x1F, 0xDA, 0xDB, 0x2F, 0x1B}};
}

std::vector<std::u16string> EnumCardInterfacePaths() {
  std::vector<std::u16string> paths;
  for (const std::string& path : kelsim::EnumInterfacePaths(CardInterfaceGUID))
    paths.push_back(win::Utf8ToUtf16(path));
  return paths;
}

HANDLE OpenDevicePath(const std::u16string& path, DWORD flags) {
  return CreateFileA(win::Utf16ToUtf8(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
}

}  // namespace kelport
