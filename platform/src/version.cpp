/*
 * Holds the version that GetVersionExW reports, starting at 10.0 build 19045 on the NT platform.
 * SetReportedVersion can replace it at any time. Each field is its own atomic and is stored and
 * loaded one at a time, not as one unit.
 */
#include "win/version.h"

#include <atomic>

namespace {
struct Reported {
  std::atomic<DWORD> major{10}, minor{0}, build{19045}, platformId{VER_PLATFORM_WIN32_NT};
};
Reported g_reported;
}  // namespace

namespace win {
void SetReportedVersion(DWORD major, DWORD minor, DWORD build, DWORD platformId) {
  g_reported.major = major;
  g_reported.minor = minor;
  g_reported.build = build;
  g_reported.platformId = platformId;
}
}  // namespace win

BOOL GetVersionExW(OSVERSIONINFOW* info) {
  if (info == nullptr || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  info->dwMajorVersion = g_reported.major;
  info->dwMinorVersion = g_reported.minor;
  info->dwBuildNumber = g_reported.build;
  info->dwPlatformId = g_reported.platformId;
  info->szCSDVersion[0] = 0;
  return TRUE;
}
