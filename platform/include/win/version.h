// GetVersionExW. Its answer is configurable so that code classifying the
// Windows version can be run against every version it distinguishes; the
// default is a current Windows (10.0, NT platform).
#pragma once
#include "win/base.h"

inline constexpr DWORD VER_PLATFORM_WIN32s = 0;
inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char16_t szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOW) == 276);

// Fails with ERROR_INVALID_PARAMETER unless the size field is 276 or more.
KEL_PLATFORM_API BOOL GetVersionExW(OSVERSIONINFOW* info);

namespace win {
// The version GetVersionExW reports from now on, in this process.
KEL_PLATFORM_API void SetReportedVersion(DWORD major, DWORD minor, DWORD build, DWORD platformId);
}  // namespace win
