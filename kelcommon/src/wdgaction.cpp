/*
 * Maps a watchdog action to the flags for ExitWindowsEx and enables the privilege a shutdown
 * needs, on the NT kinds of Windows only.
 */
#include "kelcommon/wdgaction.h"

#include "kelcommon/winkind.h"
#include "win/handles.h"
#include "win/power.h"

namespace kelcommon {

uint32_t WDGExitFlags(uint32_t action, bool newerThanNT50) {
  // The stop bit or NT above 5.0 turns a shutdown into a reboot. Example: action 6 (shutdown and
  // force) on NT 5.1 gives EWX_REBOOT | EWX_FORCE. Action 1 alone gives 0, since only the shutdown
  // or force bits put the mode into the flags.
  const uint32_t mode = (action & wafStop) != 0 || newerThanNT50 ? EWX_REBOOT : EWX_SHUTDOWN;
  uint32_t flags = (action & wafShutdown) != 0 ? mode : 0;
  if ((action & wafForce) != 0) flags |= mode | EWX_FORCE;
  return flags;
}

void EnablePrivilege(const char* name) {
  if (WindowsKind != 3 && WindowsKind != 4) return;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // A failed lookup is not checked; the adjustment then simply has no effect.
  LookupPrivilegeValueA(nullptr, name, &privileges.Privileges[0].Luid);
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return;
  AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  CloseHandle(token);
}

}  // namespace kelcommon
