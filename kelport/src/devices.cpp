// Reaching the port-I/O driver's devices: opening a path.
#include "cards.h"
#include "win/handles.h"

namespace kelport {

HANDLE OpenDevicePath(const std::u16string& path, DWORD flags) {
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, flags, nullptr);
}

}  // namespace kelport
