/*
 * Classifies the running Windows from its platform id and version; the caller stores the returned
 * kind, while the NT-above-5.0 flag is set here.
 */
#include "kelcommon/winkind.h"

#include "win/version.h"

namespace kelcommon {

std::atomic<uint8_t> WindowsKind{0};
std::atomic<bool> bNewerThanNT50{false};

uint8_t GetWindowsKind() {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  GetVersionExW(&info);
  // Major and minor, each cut to 16 bits, compare as one number.
  const uint32_t version = ((info.dwMajorVersion & 0xFFFF) << 16) | (info.dwMinorVersion & 0xFFFF);
  switch (info.dwPlatformId) {
    case VER_PLATFORM_WIN32s:
      return 1;
    case VER_PLATFORM_WIN32_WINDOWS:
      return version > 0x00040009 ? 2 : 1;
    case VER_PLATFORM_WIN32_NT:
      // 5.0 itself is not newer; the flag is only ever set, never cleared.
      if (version > 0x00050000) bNewerThanNT50 = true;
      return version < 0x00050000 ? 3 : 4;
    default:
      return 0;
  }
}

}  // namespace kelcommon
