// Process-token privileges and ExitWindowsEx. Nothing here touches the
// machine: every call is recorded (in memory, and appended as one line to the
// file named by KEL_POWER_LOG, which is opened as every file written on an
// outside say-so: see win::OutputFile) and answers a configured result.
// Only with KEL_POWER_ACTIONS=1 does ExitWindowsEx really shut down or
// reboot.
#pragma once
#include <string>
#include <vector>

#include "win/base.h"

inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x20;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x2;
inline constexpr DWORD EWX_SHUTDOWN = 1;
inline constexpr DWORD EWX_REBOOT = 2;
inline constexpr DWORD EWX_FORCE = 4;

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};

KEL_PLATFORM_API HANDLE GetCurrentProcess();
KEL_PLATFORM_API BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token);
KEL_PLATFORM_API BOOL LookupPrivilegeValueA(LPCSTR systemName, LPCSTR name, LUID* luid);
KEL_PLATFORM_API BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll,
                                            TOKEN_PRIVILEGES* newState, DWORD bufferLength,
                                            TOKEN_PRIVILEGES* previousState, DWORD* returnLength);
KEL_PLATFORM_API BOOL ExitWindowsEx(DWORD flags, DWORD reason);

namespace win {
// The lines recorded so far in this process, e.g. "ExitWindowsEx flags=5
// reason=0": the most recent 1000.
KEL_PLATFORM_API std::vector<std::string> PowerCalls();
KEL_PLATFORM_API void ClearPowerCalls();
// What ExitWindowsEx answers: TRUE, or FALSE with `error`.
KEL_PLATFORM_API void SetExitWindowsResult(BOOL result, DWORD error);
}  // namespace win
