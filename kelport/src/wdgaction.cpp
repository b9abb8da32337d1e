/*
 * Turns a watchdog action into ExitWindowsEx flags; wafStop, or NT above 5.0, makes any exit a
 * reboot.
 */
#include "wdgaction.h"

#include "win/power.h"

namespace kelport {

uint32_t WDGExitFlags(uint32_t action, bool newerThanNT50) {
  const uint32_t mode = (action & wafStop) != 0 || newerThanNT50 ? EWX_REBOOT : EWX_SHUTDOWN;
  uint32_t flags = (action & wafShutdown) != 0 ? mode : 0;
  if ((action & wafForce) != 0) flags |= mode | EWX_FORCE;
  return flags;
}

}  // namespace kelport
