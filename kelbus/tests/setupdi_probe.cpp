// A program whose SetupAPI answers every device-information set request with
// INVALID_HANDLE_VALUE, the platform's failure answer (its own definitions
// take the place of the platform's for the whole process, the library's
// load-time scan included). The library must then find no boards and never
// use the invalid set: exit code 0 only when nothing touched it.
#include <cstdio>

#include "kelbus.h"
#include "win/setupapi.h"

namespace {
int setsUsed = 0;
}

HDEVINFO SetupDiGetClassDevsA(const GUID*, LPCSTR, HWND, DWORD) {
  SetLastError(ERROR_INVALID_PARAMETER);
  return INVALID_HANDLE_VALUE;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO, SP_DEVINFO_DATA*, const GUID*, DWORD,
                                 SP_DEVICE_INTERFACE_DATA*) {
  ++setsUsed;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO) {
  ++setsUsed;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

int main() {
  const uint32_t mask = GetDevices();
  std::printf("mask 0x%08X, invalid set used %d times\n", unsigned(mask), setsUsed);
  return mask == 0 && setsUsed == 0 ? 0 : 1;
}
